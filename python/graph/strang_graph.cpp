// The Python class StrangGraph: the palindromic Strang split
// S(tau) = A(tau/2) o B(tau) o A(tau/2) of the unit-weight graph heat flow on a
// two-coloured edge set, built from a Graph by one of two factories.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "foundation/passing_steps.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_evolve.hpp"
#include "graph/strang_graph.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Per-instance data shared by the factories, evolve, order, n_nodes and repr; every method reads
// it through borrow_shared.
struct StrangGraphState {
  // Copied from graph->n_nodes when the instance is built, so evolve, the n_nodes getter and repr
  // read it here rather than through the graph.
  std::uint64_t n_nodes;
  // The same handle the split was built from; evolve passes it, together with the split, to
  // evolve_signal_into on every call.
  GraphHandle<double> graph;
  // The two-class colouring, with rho_a, rho_b and the stability test; it is fixed for the life of
  // the instance.
  StrangSplitGraph split;
};

// A Python class with no new entry in its spec, so instances come only from the from_path and
// from_cycle factories.
struct StrangGraphClass : ClassBase<StrangGraphClass, StrangGraphState> {
  static const ClassSpec& desc();
};

// Both factories take the single argument graph, so their two specs share this parameter list.
constexpr Param kFactoryParams[] = {{"graph"}};
constexpr ArgSpec kFromPathSpec{"StrangGraph", "from_path", kFactoryParams};
constexpr ArgSpec kFromCycleSpec{"StrangGraph", "from_cycle", kFactoryParams};

// Build chooses the colouring (new_bipartite_path or new_bipartite_cycle). A failing Result, such
// as the OutOfDomain error for too few nodes that the docstrings list, is raised by QV_PY_ASSIGN
// and no instance is created.
template <Result<StrangSplitGraph> (*Build)(const Graph<double>&)>
PyResult<Ref> factory(PyObject*, const Args& args) {
  // Fails when the argument is not a Graph (the docs note that a GraphPath is refused);
  // argument_error ties that failure to position 0.
  PyResult<Shared<GraphState>> g = GraphClass::borrow_shared(args.get(0));
  if (!g.ok()) return args.argument_error(0, std::move(g).error());
  // This local handle is what the compute lambda reads and what the new state keeps, so the built
  // split and the stored graph come from the same object.
  const GraphHandle<double> graph = g.value()->graph;
  // The colouring walks every edge and assembles two Laplacians: without the
  // interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(StrangSplitGraph split, compute([&] { return Build(*graph); }));
  return StrangGraphClass::create(StrangGraphState{graph->n_nodes, graph, std::move(split)});
}

// CflViolated unless both sub-step factors are contractions at tau =
// t / n_steps; the message names the smallest step count that passes, or says
// that no 32-bit count does.
PyResult<void> check_strang_step(const StrangSplitGraph& split, double t, std::uint32_t n_steps) {
  // Worked example on a path, where tau_max = 1: t = 3 with n_steps = 2 gives tau = 1.5.
  const double tau = t / static_cast<double>(n_steps);
  // A stable step returns at once; the search for a passing count and the message are built only
  // on failure.
  if (split.is_stable(tau)) return {};
  const double limit = split.tau_limit();  // finite: some class has an edge
  // The search starts at t / limit and tests each candidate count with the same is_stable
  // predicate, at tau = t / n. So the count it names is one the stability test accepts. In the
  // path example above the search starts from 3 / 1 = 3.
  const std::uint64_t need = fewest_passing_steps(t / limit, [&](double n) { return split.is_stable(t / n); });
  // n_steps is converted to a 32-bit unsigned value, so a needed count above its maximum cannot be
  // supplied at all, and the advice says so instead of naming a count.
  const std::string advice = need <= std::numeric_limits<std::uint32_t>::max()
                                 ? "use more steps (n_steps >= " + format_count(need) + ")"
                                 : "no n_steps below 2^32 passes for this t_final";
  // The message carries tau, the limit and both rho values, so the caller can see which class
  // bound is binding.
  return make_py_error(ReportKind::CflViolated,
                       "StrangGraph: tau = " + format_shortest(tau) + " exceeds the stability limit " +
                           format_shortest(limit) + " of the order-2 sub-steps (tau/2 * rho_A <= 2 and tau * rho_B <= 2, rho_A = " +
                           format_shortest(split.rho_a) + ", rho_B = " + format_shortest(split.rho_b) + "); " + advice);
}

constexpr Param kEvolveParams[] = {{"t_final"}, {"n_steps", kRequired, 1}, {"f0"}};
constexpr ArgSpec kEvolveSpec{"StrangGraph", "evolve", kEvolveParams};

// Every check runs before any work: step arguments (OutOfDomain), f0 conversion, the f0 length
// (GridMismatch), then stability (CflViolated). A refused call therefore computes nothing.
PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<StrangGraphState> s, StrangGraphClass::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  QV_PY_TRY(check_step_args(steps));
  const double t = steps.t;
  const std::uint32_t n_steps = steps.n_steps;
  QV_PY_ASSIGN(const std::vector<double> f0, extract_node_floats(args.get(2), "f0", "", s->n_nodes));
  // The length is compared again after extraction, and a mismatch is reported with both counts,
  // for example "f0 length 7, expected 8".
  if (f0.size() != s->n_nodes)
    return make_py_error(ReportKind::GridMismatch,
                         "f0 length " + format_integer(f0.size()) + ", expected " + format_integer(s->n_nodes));
  QV_PY_TRY(check_strang_step(s->split, t, n_steps));
  // The lambda reads these local copies of the split and the graph handle. They are taken before
  // evolve_signal runs the steps, which the docstring says happens with the interpreter lock
  // released.
  const StrangSplitGraph split = s->split;
  const GraphHandle<double> graph = s->graph;
  // evolve_signal supplies the input and output spans; the n_steps palindromic steps of size t /
  // n_steps are left to evolve_signal_into.
  return evolve_signal(f0, [&](std::span<const double> in, std::span<double> out) {
    return evolve_signal_into(split, graph, n_steps, t, in, out);
  });
}

PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<StrangGraphState> s, StrangGraphClass::borrow_shared(self));
  // Reports whatever split.order() returns; the docstring ties the value 2 to commutativity
  // holding.
  return Ref::steal(PyLong_FromUnsignedLong(s->split.order()));
}

PyResult<Ref> n_nodes_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<StrangGraphState> s, StrangGraphClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n_nodes));
}

PyResult<Ref> repr_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<StrangGraphState> s, StrangGraphClass::borrow_shared(self));
  // For a 40-node path this yields "StrangGraph(n_nodes=40, order=2)".
  const std::string text =
      "StrangGraph(n_nodes=" + std::to_string(s->n_nodes) + ", order=" + std::to_string(s->split.order()) + ")";
  return Ref::steal(PyUnicode_FromString(text.c_str()));
}

// Shared Raises section for both factories; only the OutOfDomain condition text differs between
// them.
#define QV_STRANG_FACTORY_RAISES_DOC(condition)                                                         \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if " condition ".\n"                                                         \
  "TypeError\n"                                                                                          \
  "    If graph is not a Graph (a GraphPath is refused).\n"

// METH_STATIC makes both factories callable on the class itself; the table ends with the required
// all-null sentinel.
PyMethodDef kMethods[] = {
    fastcall_method<kFromPathSpec, &factory<&StrangSplitGraph::new_bipartite_path>>(
        "from_path",
        "from_path(graph)\n--\n\n"
        "Build from a path graph via the even/odd edge-parity 2-colouring: edges\n"
        "(0,1), (2,3), ... form A and (1,2), (3,4), ... form B.  Requires n_nodes >= 2.  Any\n"
        "Graph is accepted and coloured by the same rule; its edge weights are not used.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "\n"
        "Returns\n"
        "-------\n"
        "StrangGraph\n"
        "\n" QV_STRANG_FACTORY_RAISES_DOC("n_nodes < 2"),
        METH_STATIC),
    fastcall_method<kFromCycleSpec, &factory<&StrangSplitGraph::new_bipartite_cycle>>(
        "from_cycle",
        "from_cycle(graph)\n--\n\n"
        "Build from an even-length cycle graph via the edge-parity colouring (two classes of\n"
        "n/2 edges).  Requires n_nodes >= 4 and n_nodes % 2 == 0.  The edge weights are not\n"
        "used.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "\n"
        "Returns\n"
        "-------\n"
        "StrangGraph\n"
        "\n" QV_STRANG_FACTORY_RAISES_DOC("n_nodes < 4 or n_nodes is odd"),
        METH_STATIC),
    fastcall_method<kEvolveSpec, &evolve_body>(
        "evolve",
        "evolve($self, t_final, n_steps, f0)\n--\n\n"
        "Evolve f0 to t = t_final with n_steps Strang steps, with the interpreter lock\n"
        "released.\n"
        "\n"
        "Steps beyond the stability limit tau_max = min(4 / rho_A, 2 / rho_B) are refused\n"
        "(rho_A, rho_B: bounds on the largest eigenvalues of L_A and L_B; tau_max = 1 for a\n"
        "path, 2/3 for an even cycle).  Up to tau_max no mode grows, but at tau_max the top\n"
        "mode is not damped; use tau <= tau_max / 2 for accuracy (see the class notes).\n"
        "\n" QV_GRAPH_EVOLVE_PARAMS_DOC
        "f0 : numpy.ndarray or sequence of float\n"
        "    Node signal of length n_nodes.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New array of length n_nodes.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t_final is negative or not finite, or n_steps is 0.\n"
        "    kind='`GridMismatch`' if the length of f0 differs from n_nodes.\n"
        "    kind='`CflViolated`' if tau = t_final / n_steps exceeds tau_max (the message names the\n"
        "    smallest n_steps that passes, or says that none below 2**32 does; nothing is computed).\n"
        "    kind='`NanInf`' if the result would not be finite.\n"
        "TypeError\n"
        "    If f0 is not numeric (\"f0 must be a numpy.ndarray[float64] or a sequence of 8 floats\n"
        "    (one per node)\" on 8 nodes).\n"
        "OverflowError\n"
        "    If n_steps is negative or >= 2**32.\n" QV_INTERRUPT_RAISES_DOC("the instance is")),
    noargs_method<&order_body>("order",
                               "order($self)\n--\n\n"
                               "Return approximation order (2 when commutativity holds)."),
    {nullptr, nullptr, 0, nullptr}};

// n_nodes is given only a getter, so it is read-only from Python.
PyGetSetDef kGetters[] = {getter_def<&n_nodes_body>("n_nodes", "Number of nodes in the graph."),
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Built once on first call (function-local static) and then reused. The spec supplies methods, the
// getter and a custom repr but no constructor entry.
const ClassSpec& StrangGraphClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "StrangGraph",
      "Palindromic Strang split for graph heat Chernoff kernels.\n"
      "\n"
      "One step is S(tau) f = A(tau/2) o B(tau) o A(tau/2) f on node signals, where the\n"
      "graph's edges are split by edge parity into two classes (a 2-colouring) and A(s),\n"
      "B(s) are the order-2 Taylor steps of exp(-s L_A), exp(-s L_B).  L_A and L_B are the\n"
      "combinatorial Laplacians of the two classes with unit weights: the graph's edge\n"
      "weights are not used, and the split approximates the unit-weight flow\n"
      "exp(-t (L_A + L_B)) with order 2.\n"
      "\n"
      "Build with from_path (path-graph colouring) or from_cycle (even-length cycle\n"
      "colouring).  The state is a flat float64 node signal of length n_nodes.  Raises\n"
      "QuorvaneError of kind='`OutOfDomain`' when the graph is too small for the chosen\n"
      "factory.\n"
      "\n"
      "Notes\n"
      "-----\n"
      "Step limit: the factor 1 - x + x^2/2 of a sub-step is a contraction only for\n"
      "0 <= x <= 2, x = s * lambda over the eigenvalues lambda of L_A (s = tau/2) and L_B\n"
      "(s = tau).  evolve therefore refuses tau > tau_max = min(4 / rho_A, 2 / rho_B) with\n"
      "kind='`CflViolated`', where rho_X = max over the class's edges of d_u + d_v (degrees\n"
      "within the class) bounds the largest eigenvalue of L_X.  The bound is exact for a path\n"
      "(both classes are matchings: rho = 2, tau_max = 1), an even cycle (each class holds\n"
      "one 3-node path: rho = 3, tau_max = 2/3) and a star.  Beyond tau_max the top mode\n"
      "grows (on a path by 1 - 2 tau + 2 tau^2 > 1 per B sub-step).\n"
      "\n"
      "Accuracy: at tau_max the top mode is not damped.  Largest error over random,\n"
      "alternating and point data on Graph.path(40) against the exact unit-weight flow,\n"
      "relative to max|f0|:\n"
      "\n"
      "    tau / tau_max     1      0.75     0.5     0.25    0.125\n"
      "    t = 3           0.67    0.19    5.0e-2  9.0e-3  2.0e-3\n"
      "    t = 18          0.80    6.3e-2  1.9e-2  3.6e-3  8.1e-4\n"
      "    t = 90          0.84    3.0e-2  8.8e-3  1.7e-3  3.8e-4\n"
      "\n"
      "So choose n_steps for tau <= tau_max / 2 (error a few percent of max|f0| or less,\n"
      "then falling as tau^2).\n",
      0, nullptr, kMethods, kGetters, nullptr, &repr_entry<&repr_body>, nullptr});
  return s;
}

// Registers the class with the module under the Python name StrangGraph.
QV_REGISTER_CLASS(StrangGraph, StrangGraphClass)

}  // namespace quorvane::py
