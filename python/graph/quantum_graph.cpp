// The Python classes QuantumGraph (an immutable metric graph from three
// factories) and QuantumGraphHeat (a heat-flow state on one, set, evolved and
// read back as one flat float64 array).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/gil.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/passing_steps.hpp"
#include "graph/graph_args.hpp"
#include "graph/metric_graph.hpp"
#include "graph/quantum_graph_heat.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Holds the graph through a shared pointer to const, so one graph serves any number of heat
// instances without a copy and cannot change under them.
struct QuantumGraphState {
  std::shared_ptr<const MetricGraph> graph;
};

struct QuantumGraphClass : ClassBase<QuantumGraphClass, QuantumGraphState> {
  static const ClassSpec& desc();
};

// The state of one heat instance: its kernel, the graph it came from, and the values, n_per_edge *
// n_edges of them.
struct QuantumGraphHeatState {
  std::shared_ptr<const QuantumGraphHeatChernoff> kernel;  // with its own copy of the graph
  std::shared_ptr<const MetricGraph> qgraph;               // the QuantumGraph's graph, kept alive
  std::vector<double> state;                               // flat: edge e at e·n_per_edge ..
  // Grid points per edge, taken from the graph's n_grid. With n_edges it fixes the state's length
  // and the offset of each edge in it.
  std::size_t n_per_edge = 0;
  // Besides sizing the state, this count decides in the destructor whether the frees run unlocked.
  std::size_t n_edges = 0;

  // The user-declared destructor would suppress the implicit moves, so they are defaulted here.
  // Declaring the moves deletes the copies, which leaves the state move-only.
  QuantumGraphHeatState() = default;
  QuantumGraphHeatState(QuantumGraphHeatState&&) noexcept = default;
  QuantumGraphHeatState& operator=(QuantumGraphHeatState&&) noexcept = default;
  ~QuantumGraphHeatState();
};

// Edges from which the last holder of a kernel frees it without the
// interpreter lock: the kernel keeps a step kernel and a grid per edge, and
// freeing those of a million edges takes over 100 ms (about 7 ms here).
constexpr std::size_t kUnlockedFreeEdges = std::size_t{1} << 16;

// Returns early, so the members are freed the usual way, unless all three hold: the state has at
// least 65536 edges, the lock count is positive, and this state owns the last reference to the
// kernel. A graph of 65535 edges always takes the early return.
QuantumGraphHeatState::~QuantumGraphHeatState() {
  // Only the instance's own state, dropped by its deallocation (the lock
  // held through the binding), is freed this way; a state dropped inside a
  // compute phase, or one whose kernel is still shared, is freed as usual.
  if (n_edges < kUnlockedFreeEdges || lock_hold_count() <= 0 || kernel.use_count() != 1) return;
  // The three frees below run while unlocked is in scope, starting with the kernel that holds the
  // per-edge data.
  const Unlocked unlocked;
  kernel.reset();
  qgraph.reset();
  // Swapping with an empty vector releases the buffer itself; clear() would keep its capacity.
  std::vector<double>().swap(state);
}

struct QuantumGraphHeatClass : ClassBase<QuantumGraphHeatClass, QuantumGraphHeatState> {
  static const ClassSpec& desc();
};

// Counts such as n_vertices and n_edges are unsigned 64-bit, so they go through the unsigned long
// long conversion.
PyResult<Ref> int_result(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }

// The length is passed explicitly, so the Python string has exactly the std::string's size.
PyResult<Ref> str_result(const std::string& s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Builds the graph without the interpreter lock (a build of millions of edges
// polls for Ctrl-C) and wraps it.
template <class Build>
PyResult<Ref> build_metric_graph(Build&& build) {
  // A failed or interrupted build becomes the Python error here, before any object is created.
  QV_PY_ASSIGN(MetricGraph g, compute(std::forward<Build>(build)));
  // The graph is moved into a shared pointer to const, so an instance never changes after
  // creation.
  return QuantumGraphClass::create(QuantumGraphState{std::make_shared<const MetricGraph>(std::move(g))});
}

// ---- QuantumGraph ---------------------------------------------------------------

constexpr Param kPathParams[] = {{"n_edges", kRequired, 1}, {"edge_length", kOptional}, {"n_grid", kOptional, 4}};
constexpr ArgSpec kPathSpec{"QuantumGraph", "path", kPathParams};
constexpr Param kStarParams[] = {{"n_arms", kRequired, 1}, {"edge_length", kOptional}, {"n_grid", kOptional, 4}};
constexpr ArgSpec kStarSpec{"QuantumGraph", "star", kStarParams};
constexpr Param kFromEdgesParams[] = {{"edges"}, {"n_grid", kOptional, 4}};
constexpr ArgSpec kFromEdgesSpec{"QuantumGraph", "from_edges", kFromEdgesParams};

// One body serves both path and star. Build is the MetricGraph factory chosen in the method table,
// and count is n_edges or n_arms.
template <Result<MetricGraph> (*Build)(std::uint64_t, double, std::size_t)>
PyResult<Ref> uniform_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::size_t count, args.usize(0));
  QV_PY_ASSIGN(const double edge_length, args.f64_or(1, 1.0));
  // edge_length defaults to 1.0 and n_grid to 32. All range checks are left to Build, which
  // reports them from inside compute.
  QV_PY_ASSIGN(const std::size_t n_grid, args.usize_or(2, 32));
  return build_metric_graph([&] { return Build(count, edge_length, n_grid); });
}

// n_grid is read first, then edges is held as float64. The multiple-of-3 check runs with the lock
// held, so a list of length 7 fails with OutOfDomain before any build starts.
PyResult<Ref> from_edges_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::size_t n_grid, args.usize_or(1, 32));
  QV_PY_ASSIGN(HeldF64 edges, hold_f64(args.get(0), [](PyObject* o) {
                 return f64_sequence_or_type_error(o, "edges must be a float64 array of triplets [va, vb, length, ...]");
               }));
  if (edges.size() % 3 != 0) return make_py_error(ReportKind::OutOfDomain, "edges array length must be divisible by 3");
  // The copy of the triplets is read in the build's compute phase.
  return build_metric_graph([&]() -> PyResult<MetricGraph> {
    // The values are taken inside the compute phase, so copying a large list also runs without the
    // lock.
    QV_PY_ASSIGN(const std::vector<double> values, take_values(edges));
    Result<MetricGraph> built = MetricGraph::from_triplets(values, n_grid);
    // For this error the field a holds the row k, with va at values[3k] and vb at values[3k + 1]:
    // row 2 checks values[6] and values[7]. The first label that fails gives the worded error; if
    // neither check fails, the core error is reported below.
    if (!built.ok() && built.error().text == kTripletLabelNotWhole) {
      // Worded with the row and the label, as Graph.from_edges words its indices.
      const auto k = static_cast<std::size_t>(built.error().a);
      QV_PY_TRY(check_float_index(values[3 * k], k, "va", "vertex label"));
      QV_PY_TRY(check_float_index(values[3 * k + 1], k, "vb", "vertex label"));
    }
    if (!built.ok()) return core_error_to_py(built.error());
    return std::move(built).value();
  });
}

PyResult<Ref> n_vertices_of(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphState> g, QuantumGraphClass::borrow_shared(self));
  return int_result(g->graph->n_vertices());
}

PyResult<Ref> n_edges_of(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphState> g, QuantumGraphClass::borrow_shared(self));
  return int_result(g->graph->n_edges());
}

PyResult<Ref> total_arc_length_of(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphState> g, QuantumGraphClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(g->graph->total_arc_length()));
}

// The first snprintf, with a null buffer and size 0, only measures the text. The second writes
// into the string, whose storage has room for the terminator at position size(). A total of 3
// becomes "3.0000".
PyResult<Ref> quantum_graph_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphState> g, QuantumGraphClass::borrow_shared(self));
  const double total = g->graph->total_arc_length();
  const int len = std::snprintf(nullptr, 0, "%.4f", total);
  std::string fixed(static_cast<std::size_t>(len), '\0');
  std::snprintf(fixed.data(), fixed.size() + 1, "%.4f", total);
  return str_result("QuantumGraph(n_vertices=" + std::to_string(g->graph->n_vertices()) +
                    ", n_edges=" + std::to_string(g->graph->n_edges()) + ", total_arc_length=" + fixed + ")");
}

// The docstring of path and star: count is the name of the counting argument, inserted into the
// parameter list and the Raises section.
#define QV_QG_UNIFORM_DOC(sig, what, count, count_doc)                                            \
  sig "\n--\n\n" what                                                                              \
      "\n"                                                                                         \
      "Parameters\n"                                                                               \
      "----------\n" count " : int\n"                                                              \
      "    " count_doc "\n"                                                                        \
      "edge_length : float, default 1.0\n"                                                         \
      "    Length of every edge, finite and > 0.\n"                                                \
      "n_grid : int, default 32\n"                                                                 \
      "    Grid points per edge, >= 4 (both end nodes included).\n"                                \
      "\n"                                                                                         \
      "Returns\n"                                                                                  \
      "-------\n"                                                                                  \
      "QuantumGraph\n"                                                                             \
      "\n"                                                                                         \
      "Raises\n"                                                                                   \
      "------\n"                                                                                   \
      "QuorvaneError\n"                                                                            \
      "    kind='`OutOfDomain`' if " count                                                         \
      " is 0 or >= 2**32, or edge_length is not finite and > 0.\n"                                 \
      "    kind='`GridMismatch`' if n_grid < 4.\n"                                                 \
      "OverflowError\n"                                                                            \
      "    If " count " or n_grid is negative.\n"

// All three entries are static factories; the spec of QuantumGraph sets no tp_new, so instances
// come only from them.
PyMethodDef kQuantumGraphMethods[] = {
    fastcall_method<kPathSpec, &uniform_body<&MetricGraph::path>>(
        "path",
        QV_QG_UNIFORM_DOC("path(n_edges, edge_length=1.0, n_grid=32)",
                          "Path graph: edges (i, i + 1) for i < n_edges, so edge i ends where edge i + 1\n"
                          "starts.  Vertices 0 and n_edges are leaves.\n",
                          "n_edges", "Number of edges (>= 1)."),
        METH_STATIC),
    fastcall_method<kStarSpec, &uniform_body<&MetricGraph::star>>(
        "star",
        QV_QG_UNIFORM_DOC("star(n_arms, edge_length=1.0, n_grid=32)",
                          "Star graph: edges (0, i + 1) for i < n_arms.  The hub, vertex 0, is the start\n"
                          "(x = 0) of every arm; the leaves are vertices 1 .. n_arms.\n",
                          "n_arms", "Number of arms (>= 1)."),
        METH_STATIC),
    fastcall_method<kFromEdgesSpec, &from_edges_body>(
        "from_edges",
        "from_edges(edges, n_grid=32)\n--\n\n"
        "Metric graph from a flat list of triplets [va, vb, length, ...].\n"
        "\n"
        "Edge k runs from vertex va (x = 0) to vertex vb (x = length).  Vertex labels are\n"
        "whole numbers >= 0 below 2**32 (a NaN, infinite, negative or fractional label is\n"
        "refused: it names no vertex); labels need not be contiguous and cost nothing: only\n"
        "vertices that an edge touches are stored, while n_vertices reports 1 + the largest\n"
        "label.  Parallel edges and loops (va == vb) are accepted; both ends of a loop take\n"
        "part in its vertex condition.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "edges : numpy.ndarray[float64] or sequence of float\n"
        "    One-dimensional, length a multiple of 3.\n"
        "n_grid : int, default 32\n"
        "    Grid points per edge, >= 4.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "QuantumGraph\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if the length is not a multiple of 3, a label is no whole\n"
        "    number >= 0 (\"edges row k: va = -1 is not a vertex label ...\", naming the\n"
        "    triplet), there are no edges, a length is not finite and > 0, or a label is\n"
        "    >= 2**32.\n"
        "    kind='`GridMismatch`' if n_grid < 4, or a length is too small to hold n_grid\n"
        "    distinct nodes.\n"
        "TypeError\n"
        "    If edges is not a one-dimensional array or sequence of numbers.\n",
        METH_STATIC),
    {nullptr, nullptr, 0, nullptr}};

#undef QV_QG_UNIFORM_DOC

// Read-only properties, read straight from the shared graph.
PyGetSetDef kQuantumGraphGetters[] = {
    getter_def<&n_vertices_of>("n_vertices", "Number of vertices in the metric graph."),
    getter_def<&n_edges_of>("n_edges", "Number of edges in the metric graph."),
    getter_def<&total_arc_length_of>("total_arc_length", "Sum of all edge lengths (total arc-length)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- QuantumGraphHeat -----------------------------------------------------------

constexpr Param kHeatNewParams[] = {{"qgraph"}};
constexpr ArgSpec kHeatNewSpec{"QuantumGraphHeat", "__new__", kHeatNewParams};
constexpr Param kSetStateParams[] = {{"u0"}};
constexpr ArgSpec kSetStateSpec{"QuantumGraphHeat", "set_state", kSetStateParams};
constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveSpec{"QuantumGraphHeat", "evolve", kEvolveParams};

// The graph pointer is copied out of the borrow, which keeps the graph alive through the unlocked
// build and afterwards in qgraph.
PyResult<Ref> heat_new(PyTypeObject* cls, const Args& args) {
  PyResult<Shared<QuantumGraphState>> qg = QuantumGraphClass::borrow_shared(args.get(0));
  if (!qg.ok()) return args.argument_error(0, std::move(qg).error());
  const std::shared_ptr<const MetricGraph> graph = qg.value()->graph;
  // The kernel and the state scale with the edge count: built without the
  // interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(QuantumGraphHeatState s, compute([&]() -> Result<QuantumGraphHeatState> {
                 // The kernel is built first, so if it fails nothing is allocated for the state.
                 QV_ASSIGN_OR_RETURN(QuantumGraphHeatChernoff kernel, QuantumGraphHeatChernoff::create(*graph));
                 QuantumGraphHeatState s;
                 s.n_per_edge = graph->n_grid();
                 s.n_edges = graph->n_edges();
                 // The product is bounded by MetricGraph::create; the state is refused
                 // when it exceeds the machine's memory.
                 require_memory(bytes_of(s.n_per_edge * s.n_edges, sizeof(double)));
                 WorkPoll poll;
                 // The zero state is filled in polled steps. On an interrupt the kernel and the
                 // partly built s are dropped together.
                 QV_ASSIGN_OR_RETURN(s.state, zeros_polled<double>(s.n_per_edge * s.n_edges, poll));
                 // The kernel and the graph are stored only after every step has succeeded; then s
                 // is moved out whole.
                 s.kernel = std::make_shared<const QuantumGraphHeatChernoff>(std::move(kernel));
                 s.qgraph = graph;
                 return s;
               }));
  // cls is passed on, so the instance gets the type the constructor was called on.
  return QuantumGraphHeatClass::create(cls, std::move(s));
}

// The conversion, the length check and the finiteness scan all come before the assignment at the
// end, so a failure leaves the state as it was. With 3 edges of 64 points the state has 192
// values, and a u0 of 191 values fails with GridMismatch.
PyResult<Ref> heat_set_state(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Exclusive<QuantumGraphHeatState> h, QuantumGraphHeatClass::borrow_exclusive(self));
  QV_PY_ASSIGN(std::vector<double> u0, f64_sequence_or_type_error(
                   args.get(0), floats_wanted("u0", format_integer(h->state.size()),
                                              "the state has " + format_integer(h->state.size()) + " values")));
  if (u0.size() != h->state.size())
    return make_py_error(ReportKind::GridMismatch, "u0 length " + format_integer(u0.size()) + ", expected " +
                                                       format_integer(h->state.size()));
  // The scan stops at the first non-finite value, and the message does not give its position.
  for (const double v : u0)
    if (!std::isfinite(v)) return make_py_error(ReportKind::NanInf, "u0 contains NaN or Inf");
  // u0 is moved in, so the converted values are not copied again.
  h->state = std::move(u0);
  return Ref::ref(Py_None);
}

// CflViolated unless the samples of a step of tau = t / n_steps stay within
// the shortest edge at a vertex of degree >= 2; the message names the
// smallest step count that passes, or says that none below 2^63 does.
PyResult<void> check_step_limit(const QuantumGraphHeatChernoff& kernel, double t, std::size_t n_steps) {
  // With t = 1 and 100 steps, tau = 0.01 and sqrt(tau) = 0.1.
  const double tau = t / static_cast<double>(n_steps);
  if (kernel.within_limit(tau)) return {};
  // A step passes while sqrt(t / n) stays within this length, so t / length^2 estimates the fewest
  // steps. That estimate goes to fewest_passing_steps together with the exact test: t = 1 and
  // length 0.01 give 10000.
  const double length = kernel.limit_length();
  const std::uint64_t need =
      fewest_passing_steps(t / (length * length), [&](double n) { return kernel.within_limit(t / n); });
  // The largest uint64 is the answer that means no count below 2^63 passes.
  const std::string advice = need != std::numeric_limits<std::uint64_t>::max()
                                 ? "use more steps (n_steps >= " + format_count(need) + ")"
                                 : "no n_steps below 2^63 passes for this t";
  return make_py_error(ReportKind::CflViolated,
                       "QuantumGraphHeat: sqrt(tau) = " + format_shortest(std::sqrt(tau)) + " exceeds " +
                           format_shortest(length) + ", the length of edge " + format_integer(kernel.limit_edge()) +
                           " (the shortest edge at a vertex of degree >= 2), beyond which the step's samples "
                           "would fold back; " + advice);
}

// The checks run in order, all before any work: n_steps == 0 first, then t, then the step limit.
// Only after them does the unlocked evolve run.
PyResult<Ref> heat_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Exclusive<QuantumGraphHeatState> h, QuantumGraphHeatClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 100));
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  // !(t >= 0.0) is also true for NaN, so NaN fails here without a separate test.
  if (!(t >= 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  const QuantumGraphHeatChernoff& kernel = *h->kernel;
  // A refused step count raises CflViolated before the state is read.
  QV_PY_TRY(check_step_limit(kernel, t, n_steps));
  const std::vector<double>& state = h->state;
  // evolve_flat reads the state through a reference and returns a new vector. The exclusive borrow
  // h is held through the compute phase.
  QV_PY_ASSIGN(std::vector<double> out, compute([&] { return kernel.evolve_flat(state, t, n_steps); }));
  // The state is replaced only on success, so an error or an interrupt inside compute leaves it
  // unchanged.
  h->state = std::move(out);
  return Ref::ref(Py_None);
}

// Returns a copy of the values, so later changes to the returned array do not reach the state.
PyResult<Ref> heat_values(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphHeatState> h, QuantumGraphHeatClass::borrow_shared(self));
  return new_f64_array(h->state);
}

// Serves len(). It equals n_per_edge * n_edges, the length that set_state requires.
PyResult<std::size_t> heat_len(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphHeatState> h, QuantumGraphHeatClass::borrow_shared(self));
  return h->state.size();
}

// Reports the two sizes, not the values.
PyResult<Ref> heat_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<QuantumGraphHeatState> h, QuantumGraphHeatClass::borrow_shared(self));
  return str_result("QuantumGraphHeat(n_edges=" + std::to_string(h->n_edges) +
                    ", n_per_edge=" + std::to_string(h->n_per_edge) + ")");
}

// Only set_state, evolve and values are methods here; construction goes through tp_new in the
// class spec.
PyMethodDef kHeatMethods[] = {
    fastcall_method<kSetStateSpec, &heat_set_state>(
        "set_state",
        "set_state($self, u0)\n--\n\n"
        "Replace the state by u0 in the flat layout: edge e's n_per_edge values at positions\n"
        "e*n_per_edge .. e*n_per_edge + n_per_edge - 1 (value i at x = i*length/(n_per_edge - 1)).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "u0 : numpy.ndarray[float64] or sequence of float\n"
        "    n_per_edge * n_edges finite values.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if len(u0) != len(self).\n"
        "    kind='`NanInf`' if u0 holds NaN or infinity.\n"
        "TypeError\n"
        "    If u0 is not a one-dimensional array or sequence of numbers.\n"
        "\n"
        "A failed call leaves the state unchanged.\n"),
    fastcall_method<kEvolveSpec, &heat_evolve>(
        "evolve",
        "evolve($self, t, n_steps=100)\n--\n\n"
        "Advance the state by time t as n_steps steps of tau = t/n_steps.\n"
        "\n"
        "The steps run with the interpreter lock released, on the calling thread.  On a path,\n"
        "afterwards the last value of edge e equals the first value of edge e + 1 exactly.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time, finite and >= 0 (t = 0 only joins the values at every vertex).\n"
        "n_steps : int, default 100\n"
        "    Number of steps, >= 1.  sqrt(t / n_steps) must not exceed the shortest edge at a\n"
        "    vertex of degree >= 2 (see the class notes on the step limit and on accuracy).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if n_steps == 0 (checked first), t is negative or not finite, or\n"
        "    sqrt(t/n_steps) spans 2**53 nodes of the finest grid.\n"
        "    kind='`CflViolated`' if sqrt(t/n_steps) exceeds the shortest edge at a vertex of\n"
        "    degree >= 2 (the message names the edge and the smallest n_steps that passes, or says\n"
        "    that none below 2**63 does).\n"
        "    kind='`NanInf`' if a step of finite values gives a non-finite one.\n" QV_INTERRUPT_RAISES_DOC(
            "the state is") "\n"
                            "A failed call leaves the state unchanged.\n"),
    noargs_method<&heat_values>("values",
                                "values($self)\n--\n\n"
                                "The state in the flat layout, as a new float64 array of length len(self).\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "numpy.ndarray[float64]\n"
                                "    A copy; changing it does not change the object.\n"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Designated initializers: fields not named keep their defaults. The spec is a function-local
// static, built once on the first call.
const ClassSpec& QuantumGraphClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "QuantumGraph",
      .doc = "A metric (quantum) graph: vertices joined by edges, edge e being the interval\n"
             "[0, length_e] carried by a uniform grid of n_grid points (both ends included).\n"
             "\n"
             "Instances come from the static factories ``path``, ``star`` and ``from_edges`` and\n"
             "never change; one graph may serve any number of ``QuantumGraphHeat`` instances.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kQuantumGraphMethods,
      .getters = kQuantumGraphGetters,
      .tp_repr = &repr_entry<&quantum_graph_repr>,
  });
  return s;
}

// tp_new runs heat_new with the qgraph argument, and mp_length makes len() work on instances.
const ClassSpec& QuantumGraphHeatClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "QuantumGraphHeat",
      .doc = "QuantumGraphHeat(qgraph)\n--\n\n"
             "Heat flow du/dt = 1/2 d2u/dx2 on every edge of a metric graph with Kirchhoff vertex\n"
             "conditions (continuity and zero total flux; zero flux at a leaf).\n"
             "\n"
             "The state starts at zero; ``set_state`` replaces it, ``evolve`` advances it and\n"
             "``values`` reads it back, all in the flat layout: edge e's n_per_edge values at\n"
             "e*n_per_edge .. e*n_per_edge + n_per_edge - 1, so a vertex met by k edge ends has k\n"
             "entries, which every step makes equal.\n"
             "\n"
             "One step of tau moves every edge by the Chernoff rule\n"
             "u_i <- u(x_i + s)/4 + u(x_i - s)/4 + u(x_i)/2, sampled (septic Hermite) on the edge's\n"
             "grid, as two half steps (s = sqrt(tau) each).  A sample beyond a leaf reflects (zero\n"
             "flux).  A sample beyond a vertex met by d >= 2 edge ends continues edge k by the\n"
             "Kirchhoff continuation u_k(-z) = (2/d) sum_j u_j(z) - u_k(z) (u_j(z): edge j's value at\n"
             "distance z from the vertex), so heat crosses the vertex inside the step.  After each\n"
             "half step the end values at such a vertex become one value: their mean weighted by\n"
             "each edge's grid spacing (the vertex's share of that edge's mass), corrected for the\n"
             "mass the continued samples moved.  The total mass, sum over the edges of\n"
             "h_e * (trapezoid weights) * u, is kept up to rounding for every choice of lengths and\n"
             "orientations.  When the edges form one evenly divided chain in turn (a path, or a\n"
             "cycle such as edges (0,1), (1,2), (2,0)) the half steps run on one grid over the whole\n"
             "chain (periodic for a cycle), which the vertex rule reproduces for any orientation.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "qgraph : QuantumGraph\n"
             "    The graph; the instance keeps it alive.\n"
             "\n"
             "Notes\n"
             "-----\n"
             "Accuracy: first order in tau = t/n_steps, second order in the grid spacing (the\n"
             "trapezoid mass the scheme keeps differs from the integral the flow keeps by O(h**2)).\n"
             "Measured against exact Kirchhoff eigenmodes at t = 0.2, largest error over all values.\n"
             "A 3-arm star with 64 points per arm and arms A cos(pi (1 - x)/2), A = 1, -1, 0:\n"
             "\n"
             "    n_steps    10      50     100     400    1600    6400\n"
             "    error    4.0e-4  7.9e-5  4.0e-5  9.9e-6  2.5e-6  6.2e-7\n"
             "\n"
             "Arms of lengths 1, 2, 3, one of them ending at the hub, first eigenmode:\n"
             "\n"
             "    n_grid, n_steps   32, 100   64, 400   128, 1600   256, 6400\n"
             "    error             4.4e-5    1.1e-5    2.7e-6      6.7e-7\n"
             "\n"
             "No step count resonates: the error falls in proportion to tau over the whole range\n"
             "above.\n"
             "\n"
             "Step limit: the samples of a step travel sqrt(tau) along the graph, and the\n"
             "continuation beyond a vertex follows the edges there only to their far ends (past\n"
             "them it folds back instead of following the graph).  So evolve refuses steps whose\n"
             "sqrt(tau) exceeds the shortest edge that meets a vertex of degree >= 2\n"
             "(kind='`CflViolated`', naming the n_steps that passes; the state is unchanged).  A\n"
             "path or cycle of equal edges (one combined grid) has no such limit.  Beyond the\n"
             "limit, largest error at t = 1 against a fine finite-element solution, a 0.01 edge\n"
             "among edges of lengths 1 to 2.5, 65 points per edge:\n"
             "\n"
             "    sqrt(tau) / 0.01            0.5     1       2       4       8\n"
             "    0.01 edge between vertices  3.8e-4  3.2e-4  6.3e-3  4.1e-2  0.22\n"
             "    0.01 edge to a leaf         2.4e-5  2.5e-5  2.6e-5  6.0e-5  2.4e-3\n"
             "\n"
             "Further out values grow without bound and the mass is lost (a 0.01 arm at\n"
             "sqrt(tau) = 1: +-5e20 after 100 steps).  Within the limit the total mass, sum over\n"
             "the edges of h_e * (trapezoid weights) * u, is kept to rounding (drift 3e-11 on a mass\n"
             "of 3.9 after 1e6 steps).  Short edges make the limit costly: a 0.01 edge needs\n"
             "tau <= 1e-4, so t = 100 takes 1e6 steps (about 70 s for three edges of 65 points on\n"
             "a busy machine; error 1.0e-4).  A tau whose sqrt(tau) spans 2**53 nodes of the\n"
             "finest grid is refused (kind='`OutOfDomain`').\n"
             "\n"
             "Within the limit, and on an equal chain at any step, a step damps a variation only\n"
             "if sqrt(tau) is well below its wavelength: on one grid a mode of wavelength w is\n"
             "multiplied by about ((1 + cos(2 pi sqrt(tau) / w)) / 2)**2 per step, which is 1 when\n"
             "sqrt(tau) is a multiple of w.  Path of three unit edges, 33 points per edge, data the\n"
             "sum of cos(k pi x / 3) for k = 0 ... 6 (shortest wavelength 1), largest error at t = 36:\n"
             "\n"
             "    sqrt(tau)    0.25     0.5      1      2      6\n"
             "    error        1.5e-10  5.5e-10  1.0    2.0    6.0\n"
             "\n"
             "(1 + cos(pi x / 3) alone, t = 3600 in the default 100 steps, sqrt(tau) = 6: error 1.0.)\n"
             "Keep sqrt(tau) at most a quarter of the shortest wavelength that should decay.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kHeatMethods,
      .tp_new = &new_entry<kHeatNewSpec, &heat_new>,
      .tp_repr = &repr_entry<&heat_repr>,
      .mp_length = &len_entry<&heat_len>,
  });
  return s;
}

}  // namespace quorvane::py

// Registers both classes under their Python names.
QV_REGISTER_CLASS(QuantumGraph, QuantumGraphClass)
QV_REGISTER_CLASS(QuantumGraphHeat, QuantumGraphHeatClass)
