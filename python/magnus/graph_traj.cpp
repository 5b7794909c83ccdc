// The Python class GraphTraj: a fixed-topology graph trajectory, one segment
// [0, t_horizon] whose Laplacian is the combinatorial Laplacian of the graph
// at every time.
#include <cmath>
#include <cstdint>
#include <string>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// Holds the trajectory's data. graph shares the handle held by the Graph argument, n_nodes is
// copied from it at creation, and n_segments is set to 1 by the constructor. No code here changes
// any field afterwards.
struct GraphTrajState {
  GraphHandle<double> graph;
  std::uint64_t n_nodes;
  double t_horizon;
  std::uint64_t n_segments;
};

// Ties GraphTrajState to the Python type described by desc(). Every accessor reaches the state
// through borrow_shared.
struct GraphTrajClass : ClassBase<GraphTrajClass, GraphTrajState> {
  static const ClassSpec& desc();
};

constexpr Param kNewParams[] = {{"graph"}, {"t_horizon"}};
constexpr ArgSpec kNewSpec{"GraphTraj", "__new__", kNewParams};

// Only a Graph is taken, because the borrow goes through GraphClass. Its failure is reported as an
// error on argument 0, before t_horizon is read.
PyResult<Ref> graph_traj_new(PyTypeObject* cls, const Args& args) {
  PyResult<Shared<GraphState>> g = GraphClass::borrow_shared(args.get(0));
  if (!g.ok()) return args.argument_error(0, std::move(g).error());
  QV_PY_ASSIGN(const double t_horizon, args.f64(1));
  // As in the other entry points, !(t_horizon > 0.0) refuses NaN and values of zero or below, and
  // isfinite then refuses +inf.
  if (!(t_horizon > 0.0) || !std::isfinite(t_horizon))
    return make_py_error(ReportKind::OutOfDomain, "t_horizon must be finite and > 0");
  const GraphHandle<double>& graph = g.value()->graph;
  // The node count is read once from the graph here. n_segments is fixed at 1, the only value this
  // constructor ever stores.
  return GraphTrajClass::create(cls, GraphTrajState{graph, graph->n_nodes, t_horizon, 1});
}

// Each getter borrows the shared state and wraps a newly created Python object with Ref::steal,
// which takes over its single reference.
PyResult<Ref> n_nodes_get(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphTrajState> s, GraphTrajClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n_nodes));
}

PyResult<Ref> t_horizon_get(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphTrajState> s, GraphTrajClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(s->t_horizon));
}

PyResult<Ref> n_segments_get(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphTrajState> s, GraphTrajClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n_segments));
}

// Builds the text from the three stored fields. The horizon goes through format_fixed with 4 as
// its precision argument, while the counts are printed as plain integers.
PyResult<Ref> graph_traj_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphTrajState> s, GraphTrajClass::borrow_shared(self));
  const std::string text = "GraphTraj(n_nodes=" + std::to_string(s->n_nodes) +
                           ", t_horizon=" + format_fixed(s->t_horizon, 4) +
                           ", n_segments=" + std::to_string(s->n_segments) + ")";
  // The explicit size keeps the length of the std::string as it is, instead of relying on a
  // terminating zero.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The getter table ends with an all-null entry, the sentinel CPython uses to find the end of a
// PyGetSetDef array.
PyGetSetDef kGetters[] = {
    getter_def<&n_nodes_get>("n_nodes", "Number of nodes in the trajectory's graph."),
    getter_def<&t_horizon_get>("t_horizon", "Total time horizon."),
    getter_def<&n_segments_get>("n_segments", "Number of segments (always 1 for the fixed-topology form)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// The spec is built once, in a function-local static. It has getters, a constructor and a repr,
// but no methods table, so the type offers no operations besides reading its fields.
const ClassSpec& GraphTrajClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphTraj",
      "GraphTraj(graph, t_horizon)\n--\n\n"
      "Fixed-topology graph trajectory.\n"
      "\n"
      "A graph heat operator over [0, t_horizon] that is piecewise smooth in time; this form has\n"
      "a single segment whose Laplacian is, at every time, the combinatorial Laplacian of\n"
      "graph.  Trajectories of several segments with weights given by Python callables are not\n"
      "offered: their Laplacian closures would have to be shared across worker threads.  The\n"
      "object is an immutable record of its node count, horizon and segment count.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "graph : Graph\n"
      "    The topology; its combinatorial Laplacian is assembled internally.\n"
      "t_horizon : float\n"
      "    Total horizon, finite and > 0.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if t_horizon is not finite or <= 0.\n"
      "TypeError\n"
      "    If graph is not a Graph (a GraphPath is not accepted) or t_horizon is not a number.\n",
      0, nullptr, nullptr, kGetters, &new_entry<kNewSpec, &graph_traj_new>, &repr_entry<&graph_traj_repr>,
      nullptr});
  return s;
}

// Exposes the class in the module under the name GraphTraj.
QV_REGISTER_CLASS(GraphTraj, GraphTrajClass)

}  // namespace quorvane::py
