// edge_weight_grad and edge_weight_grad_batched: dJ/dw for node pairs of a
// fixed graph whose heat flow is integrated by fourth-order Magnus steps, by
// the discrete adjoint-state method.
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_evolve.hpp"
#include "magnus/adjoint_gradient.hpp"
#include "magnus/edge_weight_sensitivity.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// "all_edges" (every undirected edge once, rows in order, i < j) or a
// sequence of (int, int) tuples; indices are checked by the computation,
// where it first uses them (after the forward sweep), and a bad pair is
// refused naming its entry (pair_refusal).
PyResult<std::vector<IndexPair>> parse_edge_params(PyObject* params, const Graph<double>& graph) {
  // A string argument must be exactly "all_edges". The comparison uses the length returned by the
  // UTF-8 conversion, so any longer or shorter text fails the match.
  if (PyUnicode_Check(params)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(params, &len);
    // A string that cannot be encoded as UTF-8 leaves a Python error set, and that error is
    // fetched and returned instead of a new one.
    if (text == nullptr) return PendingError::fetch();
    // The pair list is built from the graph here, so its order is rows in order with i < j.
    if (std::string_view(text, static_cast<std::size_t>(len)) == "all_edges") return all_edge_pairs(graph);
    return make_py_error(ReportKind::OutOfDomain, "params string must be \"all_edges\"");
  }
  // Anything that is not a string is parsed as node pairs against n_nodes, with this message on a
  // malformed entry. Out-of-range or equal indices are found later, after the forward sweep.
  return node_pairs_or(params, "params", graph.n_nodes,
                       "params must be a list of (int, int) node pairs or \"all_edges\"");
}

// The scalar arguments at t_at, t_at + 1, t_at + 2 and their checks.
struct StepArgs {
  // Holds the checked scalars so both bindings share one validation path. With t = 1.0 and n_steps
  // = 4, tau() is 0.25, and with rho_bar = 5 the product 1.25 stays under pi/2, about 1.571.
  double t;
  std::uint32_t n_steps;
  double rho_bar;
  // The division relies on step_args having refused n_steps = 0 through check_n_steps.
  double tau() const { return t / static_cast<double>(n_steps); }
};

// Reads three consecutive arguments starting at t_at, so both parameter tables keep t, n_steps and
// rho_bar adjacent, and both callers pass 4. All three are converted before any is range-checked,
// so a type error on rho_bar is reported ahead of a negative t.
PyResult<StepArgs> step_args(const Args& args, std::size_t t_at) {
  QV_PY_ASSIGN(const double t, args.f64(t_at));
  QV_PY_ASSIGN(const std::uint32_t n_steps, args.u32(t_at + 1));
  QV_PY_ASSIGN(const double rho_bar, args.f64(t_at + 2));
  QV_PY_TRY(check_t_final(t, "t"));
  QV_PY_TRY(check_n_steps(n_steps));
  QV_PY_TRY(check_rho_bar(rho_bar, "rho_bar"));
  return StepArgs{t, n_steps, rho_bar};
}

// ---- edge_weight_grad --------------------------------------------------------------

constexpr Param kParams[] = {{"graph", kOptional},  {"a", kOptional},       {"u0", kKwOnly},
                             {"dj_du_n", kKwOnly},  {"t", kKwOnly},         {"n_steps", kKwOnly, 1},
                             {"rho_bar", kKwOnly},  {"params", kKwOnly}};
constexpr ArgSpec kSpec{nullptr, "edge_weight_grad", kParams};

// Refusals come in this order: the step scalars, then a non-None a, then the graph, then the two
// signals, then params. Pair indices are checked only inside the computation.
PyResult<Ref> edge_weight_grad_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const StepArgs s, step_args(args, 4));
  // Any a other than None is refused before the graph is resolved.
  if (args.given_not_none(1))
    return make_py_error(ReportKind::OutOfDomain,
                         "edge_weight_grad: a != None (varcoef path not yet implemented; pass a=None)");
  QV_PY_ASSIGN(const GraphHandle<double> graph, resolve_base_graph(args.get(0), nullptr));
  QV_PY_ASSIGN(const std::vector<double> u0, extract_node_floats(args.get(2), "u0", "", graph->n_nodes));
  QV_PY_ASSIGN(const std::vector<double> dj, extract_node_floats(args.get(3), "dj_du_n", "", graph->n_nodes));
  // Both signals must carry exactly one value per node.
  QV_PY_TRY(check_f0_len(u0.size(), graph->n_nodes, "u0"));
  QV_PY_TRY(check_f0_len(dj.size(), graph->n_nodes, "dj_du_n"));
  QV_PY_ASSIGN(const std::vector<IndexPair> pairs, parse_edge_params(args.get(7), *graph));
  // One parameter per entry of pairs, in params order. grad has that length and starts at zero
  // before adjoint_state_gradient writes into it.
  const EdgeWeightSensitivity sens(pairs);
  std::vector<double> grad(sens.n_params(), 0.0);
  // The kernel build and both sweeps run inside compute. On any failure grad is not returned, so
  // the caller never sees a partial result.
  QV_PY_TRY(compute([&]() -> PyResult<void> {
    const Status done = [&]() -> Status {
      // The kernel is built from the graph and rho_bar. Its error returns early from the inner
      // lambda and goes through the same pair_refusal mapping below.
      QV_ASSIGN_OR_RETURN(const MagnusGraphHeatChernoff<double> kernel, edge_weight_kernel(graph, s.rho_bar));
      // A scratch pool for this call only, dropped when the inner lambda returns.
      ScratchPool<double> pool;
      return adjoint_state_gradient(kernel, u0, s.n_steps, dj, sens, s.tau(), grad, pool);
    }();
    // Converts the core error into a Python error and names the offending entry of params when the
    // error comes from a pair.
    if (!done.ok()) return pair_refusal(done.error(), pairs, graph->n_nodes, "params");
    return {};
  }));
  return new_f64_array(grad);
}

// ---- edge_weight_grad_batched -----------------------------------------------------

constexpr Param kBatchedParams[] = {{"graph", kOptional},       {"a", kOptional},     {"u0_cols", kKwOnly},
                                    {"dj_du_n_cols", kKwOnly},  {"t", kKwOnly},       {"n_steps", kKwOnly, 1},
                                    {"rho_bar", kKwOnly},       {"params", kKwOnly}};
constexpr ArgSpec kBatchedSpec{nullptr, "edge_weight_grad_batched", kBatchedParams};

PyResult<Ref> edge_weight_grad_batched_body(PyObject*, const Args& args) {
  // Unlike edge_weight_grad, the 2-D arrays are extracted before the step scalars, so an argument
  // that is not a float64 array is reported first.
  QV_PY_ASSIGN(const F64Array2D u0, extract_f64_array_2d(args, 2));
  QV_PY_ASSIGN(const F64Array2D dj, extract_f64_array_2d(args, 3));
  QV_PY_ASSIGN(const StepArgs s, step_args(args, 4));
  if (args.given_not_none(1))
    return make_py_error(ReportKind::OutOfDomain, "edge_weight_grad_batched: a != None (varcoef path not yet implemented)");
  QV_PY_ASSIGN(const GraphHandle<double> graph, resolve_base_graph(args.get(0), nullptr));
  // Each array must have one row per graph node. The returned pair describes its layout and is
  // handed on to gather_columns.
  QV_PY_ASSIGN(const auto u0_nc, check_f0_2d(u0, graph->n_nodes, "u0_cols", RowsOf::GraphNodes));
  QV_PY_ASSIGN(const auto dj_nc, check_f0_2d(dj, graph->n_nodes, "dj_du_n_cols", RowsOf::GraphNodes));
  // A dj_du_n_cols whose shape differs from u0_cols is refused before any work starts.
  QV_PY_TRY(check_same_shape("dj_du_n_cols", dj_nc, "u0_cols", u0_nc));
  QV_PY_ASSIGN(const std::vector<IndexPair> pairs, parse_edge_params(args.get(7), *graph));
  const EdgeWeightSensitivity sens(pairs);
  QV_PY_ASSIGN(const std::vector<double> grad, compute([&]() -> PyResult<std::vector<double>> {
                 Result<std::vector<double>> r = [&]() -> Result<std::vector<double>> {
                   // One poll object is shared by both gathers.
                   WorkPoll poll;
                   // The strided columns are copied into std::vector buffers before the batched
                   // adjoint runs on them.
                   QV_ASSIGN_OR_RETURN(const std::vector<double> u0_cols,
                                       gather_columns(u0, u0_nc.first, u0_nc.second, poll));
                   QV_ASSIGN_OR_RETURN(const std::vector<double> dj_cols,
                                       gather_columns(dj, dj_nc.first, dj_nc.second, poll));
                   return adjoint_state_gradient_batched(graph, u0_cols, dj_cols, sens, s.tau(), s.n_steps,
                                                         s.rho_bar);
                 }();
                 // Errors go through the same pair_refusal mapping as the single-column path. Its
                 // Python error is then unwrapped into this lambda's result type.
                 if (!r.ok()) {
                   PyResult<void> refused = pair_refusal(r.error(), pairs, graph->n_nodes, "params");
                   return std::move(refused).error();
                 }
                 return std::move(r).value();
               }));
  // The summed gradient, one value per pair in params order.
  return new_f64_array(grad);
}

// Shared docstring fragments, spliced into both function docstrings by string-literal
// concatenation so the two texts stay identical.
#define QV_EDGE_WEIGHT_GRAPH_PARAMS_DOC                                                                  \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "graph : Graph or GraphPath, default None\n"                                                           \
  "    The fixed-topology graph (N nodes); required (None is refused).\n"                                \
  "a : None, optional\n"                                                                                 \
  "    Reserved for a variable-coefficient path; must be None (unit timescale).\n"

#define QV_EDGE_WEIGHT_STEP_PARAMS_DOC                                                                   \
  "t : float, keyword-only\n"                                                                            \
  "    Total evolution time, finite and >= 0.\n"                                                         \
  "n_steps : int, keyword-only\n"                                                                        \
  "    Number of fourth-order Magnus steps of length t / n_steps (>= 1).\n"                              \
  "rho_bar : float, keyword-only\n"                                                                      \
  "    Upper bound on the Gershgorin bound of the graph's Laplacian, finite and > 0; a step\n"           \
  "    with (t / n_steps) * rho_bar >= pi/2 is refused (convergence radius).\n"                          \
  "params : \"all_edges\" or sequence of (int, int), keyword-only\n"                                     \
  "    The weights to differentiate: explicit node pairs (i, j), i != j, each < N (a pair\n"             \
  "    that is not an edge gives the derivative of adding it; (j, i) equals (i, j)), or\n"               \
  "    \"all_edges\" for every undirected edge once, rows in order, i < j.\n"

// `extra`: lines of QuorvaneError kinds after the NanInf one.
#define QV_EDGE_WEIGHT_RAISES_DOC(extra)                                                                 \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if t is negative or not finite, n_steps is 0, rho_bar is not\n"              \
  "    finite and > 0, a is not None, graph is not a Graph or GraphPath, params is another\n"            \
  "    string or not a sequence of (int, int) tuples, a pair has an index >= N or i == j\n"              \
  "    (found after the forward sweep; the message names the entry of params), or a step\n"             \
  "    leaves the convergence radius.\n"                                                                 \
  "    kind='`GridMismatch`' if the signals do not have N values.\n"                                     \
  "    kind='`NanInf`' if the gradient would not be finite.\n" extra                                     \
  "MemoryError\n"                                                                                        \
  "    If the checkpoints of the backward sweep cannot be held.\n"

// The docstring is assembled from the shared fragments. The empty extra argument adds no further
// Raises lines.
PyMethodDef kEdgeWeightGradDef = fastcall_method<kSpec, &edge_weight_grad_body>(
    "edge_weight_grad",
    "edge_weight_grad(graph=None, a=None, *, u0, dj_du_n, t, n_steps, rho_bar, params)\n--\n\n"
    "dJ/dw for node pairs of a graph, by the discrete adjoint-state method.\n"
    "\n"
    "The heat flow du/dt = -L u (L the graph's combinatorial Laplacian) is integrated by\n"
    "n_steps fourth-order Magnus steps, u_n = T(Omega)^n u0; the result is the exact gradient of\n"
    "J(u_n) for that discrete map.  The caller gives dj_du_n = dJ/du_n (u_n - target for\n"
    "J = 1/2 ||u_n - target||^2).  The backward sweep keeps about sqrt(n_steps) checkpoints\n"
    "and recomputes each segment once; its cost is linear in n_steps * (edges + pairs).  Runs\n"
    "with the interpreter lock released.\n"
    "\n"
    "The gradient is bilinear in u0 and dj_du_n: both sweeps run on them brought to unit size\n"
    "by powers of two, so scaling u0 or dj_du_n by s (1e-300 to 1e300) scales the gradient by s\n"
    "(measured within 1e-15 relative, also on graphs with weights of 1e12); only a gradient\n"
    "beyond the double range is refused.\n"
    "\n"
    QV_EDGE_WEIGHT_GRAPH_PARAMS_DOC
    "u0 : numpy.ndarray[float64] or sequence of float, keyword-only\n"
    "    Initial signal, N values.\n"
    "dj_du_n : numpy.ndarray[float64] or sequence of float, keyword-only\n"
    "    Terminal sensitivity dJ/du_n, N values.\n"
    QV_EDGE_WEIGHT_STEP_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    dJ/dw for each pair, in the order of params.\n"
    "\n"
    QV_EDGE_WEIGHT_RAISES_DOC("")
    "TypeError\n"
    "    If u0 or dj_du_n is not a sequence of numbers.\n"
    QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC);

// Passes one extra OutOfDomain line for the column and shape checks that only the batched call
// makes.
PyMethodDef kEdgeWeightGradBatchedDef = fastcall_method<kBatchedSpec, &edge_weight_grad_batched_body>(
    "edge_weight_grad_batched",
    "edge_weight_grad_batched(graph=None, a=None, *, u0_cols, dj_du_n_cols, t, n_steps, rho_bar, params)\n--\n\n"
    "dJ/dw summed over C channels, the columns of [N, C] arrays.\n"
    "\n"
    "The columns run on worker threads (at most the thread budget); each column's gradient is\n"
    "kept apart and the sum is formed in column order, so the result equals calling\n"
    "edge_weight_grad once per column and summing in order, to the last bit.\n"
    "\n"
    QV_EDGE_WEIGHT_GRAPH_PARAMS_DOC
    "u0_cols : numpy.ndarray[float64], keyword-only\n"
    "    Initial signals, shape (N, C), C >= 1, any strides.\n"
    "dj_du_n_cols : numpy.ndarray[float64], keyword-only\n"
    "    Terminal sensitivities dJ_c/du_n, the shape of u0_cols.\n"
    QV_EDGE_WEIGHT_STEP_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    sum_c dJ_c/dw for each pair, in the order of params.\n"
    "\n"
    QV_EDGE_WEIGHT_RAISES_DOC("    kind='`OutOfDomain`' also if u0_cols has no column or dj_du_n_cols another shape.\n")
    "TypeError\n"
    "    If u0_cols or dj_du_n_cols is not a 2-D float64 array.\n"
    QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC);

}  // namespace

}  // namespace quorvane::py

// Registration sits outside the quorvane::py namespace, so both definitions are named with their
// full qualification.
QV_REGISTER_FUNCTION(edge_weight_grad, quorvane::py::kEdgeWeightGradDef)
QV_REGISTER_FUNCTION(edge_weight_grad_batched, quorvane::py::kEdgeWeightGradBatchedDef)
