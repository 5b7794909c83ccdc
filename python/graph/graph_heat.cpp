// The Python classes GraphHeat, GraphHeat4th and GraphHeat6: the graph heat
// flow du/dt = -L u by truncated-Taylor steps of orders 1, 4 and 6, for one
// node signal (evolve) or the columns of an [N, C] block (evolve_batched).
#include <cmath>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_evolve.hpp"
#include "graph/graph_heat.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// ---- GraphHeat ------------------------------------------------------------------------

// Stability limits of the Taylor steps of orders 1, 4 and 6 on the real axis:
// |Σ_{k<=K} (−x)^k/k!| <= 1 for 0 <= x <= limit.
constexpr double kOrder1Limit = 2.0;
// Each limit is compared with tau * rho_bar in check_step_bound, and the same figures also appear
// as text in the docstrings ("2", "2.785", "3.553"), so changing a constant means changing those
// strings too. For order 1 the polynomial is 1 − x, and |1 − x| <= 1 holds exactly for 0 <= x <=
// 2, which gives kOrder1Limit.
constexpr double kOrder4Limit = 2.785;
constexpr double kOrder6Limit = 3.553;

// Splices the limit into the CflViolated paragraph of a Raises section by string-literal
// concatenation, so it must be given a literal such as "2", not one of the double constants above.
#define QV_STEP_BOUND_DOC(limit)                                                                        \
  "    kind='`CflViolated`' if tau * rho_bar > " limit ", the stability limit of the step (the\n"        \
  "    state is unchanged; use more steps).\n"

// Per-instance state of GraphHeat, reached by each call through borrow_shared. The f64 path runs
// the stored kernel. The f32 path reads graph, plus the kernel's Laplacian when laplacian_supplied
// is set.
struct GraphHeatState {
  GraphHandle<double> graph;
  GraphHeatChernoff<double> kernel;
  bool laplacian_supplied;  // the operator came from a Laplacian object
  // F64 or F32. F32 switches evolve to the single-precision routine and makes evolve_batched
  // refuse.
  Dtype dtype;
  // Checked finite and > 0 at construction. Every evolve and evolve_batched call tests tau *
  // rho_bar against kOrder1Limit with it.
  double rho_bar;
};

struct GraphHeatClass : ClassBase<GraphHeatClass, GraphHeatState> {
  static const ClassSpec& desc();
};

// Indices match the reads in graph_heat_new: graph 0, laplacian 1, rho_bar 2, dtype 3. Both graph
// slots are optional here, and the case where neither is usable is refused in the body instead.
constexpr Param kGraphHeatNewParams[] = {
    {"graph", kOptional}, {"laplacian", kOptional}, {"rho_bar", kKwOnly}, {"dtype", kOptional | kKwOnly}};
constexpr ArgSpec kGraphHeatNewSpec{"GraphHeat", "__new__", kGraphHeatNewParams};

// Reads and validates rho_bar and dtype before looking at the graph arguments, so a bad rho_bar is
// reported even when no graph is given. laplacian= wins whenever it is given and not None, and
// graph= is then never examined.
PyResult<Ref> graph_heat_new(PyTypeObject* cls, const Args& args) {
  // rho_bar has no default: args.f64(2) needs a value.
  QV_PY_ASSIGN(const double rho_bar, args.f64(2));
  QV_PY_ASSIGN(const std::string dtype_name, dtype_text(args, 3));
  QV_PY_TRY(check_rho_bar(rho_bar, "rho_bar"));
  QV_PY_ASSIGN(const Dtype dtype, parse_dtype(dtype_name));
  PyObject* source = nullptr;
  // A None laplacian= falls through to graph=, so laplacian=None, graph=g uses g.
  if (args.given_not_none(1)) {
    source = args.get(1);
  } else if (args.given_not_none(0)) {
    source = args.get(0);
  } else {
    // Reached when both slots are absent or None.
    return make_py_error(ReportKind::OutOfDomain, "GraphHeat requires graph= or laplacian=");
  }
  // Whatever kind of object was chosen, the result carries both a graph handle and a Laplacian
  // handle, which go into the state below.
  QV_PY_ASSIGN(GraphAndLaplacian gl, laplacian_from_graph_arg(source));
  // Any source other than a Graph or GraphPath that laplacian_from_graph_arg accepted counts as a
  // supplied operator. The f32 path then hands that Laplacian to the single-precision routine
  // instead of null.
  const bool supplied = !GraphClass::is_instance(source) && !GraphPathClass::is_instance(source);
  return GraphHeatClass::create(
      cls, GraphHeatState{std::move(gl.graph), GraphHeatChernoff<double>{std::move(gl.laplacian), false}, supplied,
                          dtype, rho_bar});
}

// One parameter list serves evolve and evolve_batched of all three heat classes: t_final, n_steps
// and f0 at indices 0, 1 and 2.
constexpr Param kEvolveParams[] = {{"t_final"}, {"n_steps", kRequired, 1}, {"f0"}};
constexpr ArgSpec kGraphHeatEvolveSpec{"GraphHeat", "evolve", kEvolveParams};
constexpr ArgSpec kGraphHeatBatchedSpec{"GraphHeat", "evolve_batched", kEvolveParams};

// Validates the arguments and the step bound, then dispatches on dtype. F32 runs
// evolve_graph_heat_f32 and returns a float32 array. F64 runs the stored first-order kernel
// through evolve_signal into a float64 result.
PyResult<Ref> graph_heat_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GraphHeatState> s, GraphHeatClass::borrow_shared(self));
  // signal_args reads t_final, n_steps and f0, with f0 sized against the graph's node count.
  QV_PY_ASSIGN(const SignalArgs in, signal_args(args, s->graph->n_nodes));
  const double t = in.steps.t;
  const std::uint32_t n_steps = in.steps.n_steps;
  // A t_final beyond float32's range is refused by the single-precision
  // evolution itself ("t must be finite and >= 0"), before any step.
  if (s->dtype == Dtype::F64 || std::isfinite(static_cast<float>(t)))
    QV_PY_TRY(check_step_bound("GraphHeat", t, n_steps, s->rho_bar, kOrder1Limit));
  const std::vector<double>& f0 = in.f0;
  // The graph handle is copied outside the lambda. The operator handle is copied only when the
  // Laplacian was supplied; otherwise a null pointer goes to evolve_graph_heat_f32.
  if (s->dtype == Dtype::F32) {
    const GraphHandle<double> graph = s->graph;
    const LaplacianHandle<double> supplied = s->laplacian_supplied ? s->kernel.laplacian : nullptr;
    QV_PY_ASSIGN(const std::vector<float> out,
                 compute([&] { return evolve_graph_heat_f32(*graph, supplied.get(), f0, t, n_steps); }));
    return new_f32_array(out);
  }
  // These locals are what the lambda captures by reference, and they live until evolve_signal
  // returns, independent of later reads of s.
  const GraphHeatChernoff<double> kernel = s->kernel;
  const GraphHandle<double> graph = s->graph;
  // evolve_signal supplies the input and output spans. evolve_signal_into applies n_steps
  // first-order steps over the span [0, t] from in into out.
  return evolve_signal(f0, [&](std::span<const double> in, std::span<double> out) {
    return evolve_signal_into(kernel, graph, n_steps, t, in, out);
  });
}

// The array is extracted before the f32 refusal and before check_step_args. For an f32 instance, a
// malformed array is therefore reported ahead of the refusal, and the refusal ahead of bad step
// arguments.
PyResult<Ref> graph_heat_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GraphHeatState> s, GraphHeatClass::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  // f0 sits at index 2 with n_nodes rows expected. check_f0_2d below enforces the shape and yields
  // the pair of dimensions handed to evolve_block.
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_any(args, 2, rows_shape(s->graph->n_nodes)));
  if (s->dtype == Dtype::F32) return f32_batched_refused();
  QV_PY_TRY(check_step_args(steps));
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->graph->n_nodes, "f0", RowsOf::GraphNodes));
  // By this point the instance is F64, so the bound is applied unconditionally, with no float32
  // exemption as in evolve.
  QV_PY_TRY(check_step_bound("GraphHeat", steps.t, steps.n_steps, s->rho_bar, kOrder1Limit));
  const double t = steps.t;
  const std::uint32_t n_steps = steps.n_steps;
  const GraphHeatChernoff<double> kernel = s->kernel;
  const GraphHandle<double> graph = s->graph;
  // evolve_block hands the block to the lambda as source and destination spans. The same kernel,
  // step count and t are applied to all of it.
  return evolve_block(v, nc.first, nc.second, [&](std::span<const double> src, std::span<double> dst) {
    return evolve_batched(kernel, graph, n_steps, src, t, dst);
  });
}

// Each fastcall_method pairs an ArgSpec with its body. The "2" in both docstrings repeats
// kOrder1Limit, and the table ends in the all-null sentinel that CPython uses to find its end.
PyMethodDef kGraphHeatMethods[] = {
    fastcall_method<kGraphHeatEvolveSpec, &graph_heat_evolve>(
        "evolve",
        "evolve($self, t_final, n_steps, f0)\n--\n\n"
        "Evolve f0 to t = t_final with n_steps first-order Chernoff steps\n"
        "f <- f - tau L f, tau = t_final / n_steps, with the interpreter lock released.\n"
        "\n" QV_GRAPH_EVOLVE_PARAMS_DOC
        "f0 : numpy.ndarray or sequence of float\n"
        "    Node signal of length n_nodes.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64] or numpy.ndarray[float32]\n"
        "    The evolved signal; float32 when dtype=\"f32\" was set at construction (the steps\n"
        "    then run in single precision).\n"
        "\n" QV_GRAPH_EVOLVE_RAISES_DOC_WITH(QV_STEP_BOUND_DOC("2")) QV_INTERRUPT_RAISES_DOC("the instance is")),
    fastcall_method<kGraphHeatBatchedSpec, &graph_heat_evolve_batched>(
        "evolve_batched",
        QV_GRAPH_BATCHED_DOC_RAISING("  Only dtype=\"f64\" is supported: an f32 instance is refused\n"
                                     "with kind='`OutOfDomain`'; use evolve() per channel for f32.",
                                     QV_STEP_BOUND_DOC("2"))),
    {nullptr, nullptr, 0, nullptr}};

// ---- GraphHeat4th and GraphHeat6 ----------------------------------------------------------

struct TaylorHeatState {
  // Unlike GraphHeatState, this keeps the bare Laplacian handle and builds a kernel from it on
  // each call. n_nodes is copied from the Laplacian at construction and sizes every f0 check.
  LaplacianHandle<double> laplacian;
  GraphHandle<double> graph;
  std::uint64_t n_nodes;
  double rho_bar;
};

// Kernel, kName and kLimit are the traits the taylor_heat_* templates read. The two classes
// therefore differ only in kernel type, error name and stability limit.
struct GraphHeat4thClass : ClassBase<GraphHeat4thClass, TaylorHeatState> {
  using Kernel = GraphHeat4thChernoff<double>;
  static constexpr const char* kName = "GraphHeat4th";
  static constexpr double kLimit = kOrder4Limit;
  static const ClassSpec& desc();
};
struct GraphHeat6Class : ClassBase<GraphHeat6Class, TaylorHeatState> {
  using Kernel = GraphHeat6thChernoff<double>;
  static constexpr const char* kName = "GraphHeat6";
  static constexpr double kLimit = kOrder6Limit;
  static const ClassSpec& desc();
};

// laplacian comes first and graph second here, the opposite positional order from GraphHeat's
// kGraphHeatNewParams.
constexpr Param kTaylorNewParams[] = {{"laplacian", kOptional}, {"graph", kOptional}, {"rho_bar", kKwOnly}};
constexpr ArgSpec kGraphHeat4thNewSpec{"GraphHeat4th", "__new__", kTaylorNewParams};
constexpr ArgSpec kGraphHeat6NewSpec{"GraphHeat6", "__new__", kTaylorNewParams};
constexpr ArgSpec kGraphHeat4thEvolveSpec{"GraphHeat4th", "evolve", kEvolveParams};
constexpr ArgSpec kGraphHeat4thBatchedSpec{"GraphHeat4th", "evolve_batched", kEvolveParams};
constexpr ArgSpec kGraphHeat6EvolveSpec{"GraphHeat6", "evolve", kEvolveParams};
constexpr ArgSpec kGraphHeat6BatchedSpec{"GraphHeat6", "evolve_batched", kEvolveParams};

// Each optional argument is borrowed as its exact class, through LaplacianClass or GraphClass
// rather than the wider laplacian_from_graph_arg used by GraphHeat. A wrong type is reported as an
// argument error naming its position, before rho_bar is even read.
template <class Cls>
PyResult<Ref> taylor_heat_new(PyTypeObject* cls, const Args& args) {
  std::optional<Shared<LaplacianState>> lap;
  if (args.given_not_none(0)) {
    PyResult<Shared<LaplacianState>> b = LaplacianClass::borrow_shared(args.get(0));
    if (!b.ok()) return args.argument_error(0, std::move(b).error());
    lap.emplace(std::move(b).value());
  }
  std::optional<Shared<GraphState>> graph;
  if (args.given_not_none(1)) {
    PyResult<Shared<GraphState>> b = GraphClass::borrow_shared(args.get(1));
    if (!b.ok()) return args.argument_error(1, std::move(b).error());
    graph.emplace(std::move(b).value());
  }
  QV_PY_ASSIGN(const double rho_bar, args.f64(2));
  QV_PY_TRY(check_rho_bar(rho_bar, "rho_bar"));
  // Each argument left out or None reaches resolve_laplacian_and_graph as null. The case where
  // both are null is not tested in this function.
  QV_PY_ASSIGN(GraphAndLaplacian gl,
               resolve_laplacian_and_graph(lap ? lap->get() : nullptr, graph ? graph->get() : nullptr));
  // Read before gl.laplacian is moved into the new state below.
  const std::uint64_t n = gl.laplacian->n_nodes;
  return Cls::create(cls, TaylorHeatState{std::move(gl.laplacian), std::move(gl.graph), n, rho_bar});
}

// Checks tau * rho_bar against Cls::kLimit before any work. With t_final = 1 and rho_bar = 4,
// n_steps = 1 gives 4, which both orders refuse. n_steps = 2 gives 2, which GraphHeat4th (2.785)
// and GraphHeat6 (3.553) accept, as does GraphHeat, whose limit 2 is reached but not exceeded.
template <class Cls>
PyResult<Ref> taylor_heat_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<TaylorHeatState> s, Cls::borrow_shared(self));
  QV_PY_ASSIGN(const SignalArgs in, signal_args(args, s->n_nodes));
  QV_PY_TRY(check_step_bound(Cls::kName, in.steps.t, in.steps.n_steps, s->rho_bar, Cls::kLimit));
  // A fresh kernel is built from the shared Laplacian handle on every call, since the state holds
  // only the handle.
  const typename Cls::Kernel kernel{s->laplacian};
  const GraphHandle<double> graph = s->graph;
  return evolve_signal(in.f0, [&](std::span<const double> f0, std::span<double> out) {
    return evolve_signal_into(kernel, graph, in.steps.n_steps, in.steps.t, f0, out);
  });
}

// Same order of checks as GraphHeat.evolve_batched without the dtype refusal: array extraction,
// step arguments, 2-D shape, then the stability bound.
template <class Cls>
PyResult<Ref> taylor_heat_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<TaylorHeatState> s, Cls::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_any(args, 2, rows_shape(s->n_nodes)));
  QV_PY_TRY(check_step_args(steps));
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->n_nodes, "f0", RowsOf::GraphNodes));
  QV_PY_TRY(check_step_bound(Cls::kName, steps.t, steps.n_steps, s->rho_bar, Cls::kLimit));
  const double t = steps.t;
  const std::uint32_t n_steps = steps.n_steps;
  const typename Cls::Kernel kernel{s->laplacian};
  const GraphHandle<double> graph = s->graph;
  return evolve_block(v, nc.first, nc.second, [&](std::span<const double> src, std::span<double> dst) {
    return evolve_batched(kernel, graph, n_steps, src, t, dst);
  });
}

// Backs the GraphHeat6.n_nodes property. Only GraphHeat6 is given a getter table; GraphHeat4th
// passes null in that slot of its spec.
PyResult<Ref> graph_heat6_n_nodes(PyObject* self) {
  QV_PY_ASSIGN(Shared<TaylorHeatState> s, GraphHeat6Class::borrow_shared(self));
  // PyLong_FromUnsignedLongLong returns a new reference, which Ref::steal takes over without
  // adding another.
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n_nodes));
}

// Shared evolve docstring for the order-4 and order-6 classes. order and limit are spliced-in
// string literals, and limit must agree with the class's kLimit.
#define QV_TAYLOR_EVOLVE_DOC(order, limit)                                                              \
  "evolve($self, t_final, n_steps, f0)\n--\n\n"                                                          \
  "Evolve f0 to t = t_final with n_steps order-" order " Chernoff steps (tau = t_final /\n"              \
  "n_steps), with the interpreter lock released.\n"                                                      \
  "\n" QV_GRAPH_EVOLVE_PARAMS_DOC                                                                        \
  "f0 : numpy.ndarray or sequence of float\n"                                                            \
  "    Node signal of length n_nodes.\n"                                                                 \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  "numpy.ndarray[float64]\n"                                                                             \
  "\n" QV_GRAPH_EVOLVE_RAISES_DOC_WITH(QV_STEP_BOUND_DOC(limit)) QV_INTERRUPT_RAISES_DOC("the instance is")

// "2.785" repeats kOrder4Limit in both docstrings.
PyMethodDef kGraphHeat4thMethods[] = {
    fastcall_method<kGraphHeat4thEvolveSpec, &taylor_heat_evolve<GraphHeat4thClass>>(
        "evolve", QV_TAYLOR_EVOLVE_DOC("4", "2.785")),
    fastcall_method<kGraphHeat4thBatchedSpec, &taylor_heat_evolve_batched<GraphHeat4thClass>>(
        "evolve_batched", QV_GRAPH_BATCHED_DOC_RAISING("", QV_STEP_BOUND_DOC("2.785"))),
    {nullptr, nullptr, 0, nullptr}};

// "3.553" repeats kOrder6Limit in both docstrings.
PyMethodDef kGraphHeat6Methods[] = {
    fastcall_method<kGraphHeat6EvolveSpec, &taylor_heat_evolve<GraphHeat6Class>>(
        "evolve", QV_TAYLOR_EVOLVE_DOC("6", "3.553")),
    fastcall_method<kGraphHeat6BatchedSpec, &taylor_heat_evolve_batched<GraphHeat6Class>>(
        "evolve_batched", QV_GRAPH_BATCHED_DOC_RAISING("", QV_STEP_BOUND_DOC("3.553"))),
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kGraphHeat6Getters[] = {getter_def<&graph_heat6_n_nodes>("n_nodes", "Number of nodes the kernel acts on."),
                                    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Parameters and Raises text shared by the GraphHeat4th and GraphHeat6 class docstrings.
#define QV_TAYLOR_CLASS_PARAMS_DOC                                                                       \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "laplacian : Laplacian, optional\n"                                                                    \
  "    The operator L_G (shared, not copied); takes precedence over graph.\n"                            \
  "graph : Graph, optional\n"                                                                            \
  "    Topology whose combinatorial Laplacian is assembled (a GraphPath is refused).\n"                  \
  "rho_bar : float, keyword-only\n"                                                                      \
  "    Bound on the spectral radius of L_G, finite and > 0 (laplacian.spectral_bound, the\n"            \
  "    Gershgorin bound, is one).  evolve and evolve_batched refuse a step with tau * rho_bar\n"        \
  "    beyond the stability limit.  A rho_bar below the true spectral radius is the caller's\n"         \
  "    responsibility: steps are then checked against it and may still grow the signal.\n"             \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if rho_bar <= 0 or not finite, or neither graph nor laplacian\n"            \
  "    is given.\n"                                                                                      \
  "TypeError\n"                                                                                          \
  "    If laplacian is not a Laplacian or graph not a Graph.\n"

}  // namespace

// Built once, on the first call, as a function-local static. The constructor slot binds
// kGraphHeatNewSpec to graph_heat_new, and no getters are given.
const ClassSpec& GraphHeatClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphHeat",
      "GraphHeat(graph=None, laplacian=None, *, rho_bar, dtype=\"f64\")\n--\n\n"
      "Order-1 graph heat state: du/dt = -L u by the Chernoff step f <- f - tau L f.\n"
      "\n"
      "n_steps controls the accuracy (error O(tau)).  On the real axis the step is stable\n"
      "for tau * lambda_max <= 2 (lambda_max <= laplacian.spectral_bound): evolve and\n"
      "evolve_batched refuse a step with tau * rho_bar > 2 (kind='`CflViolated`').  The\n"
      "interpreter lock is released during evolve and evolve_batched.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "graph : Graph, GraphPath or Laplacian, optional\n"
      "    Topology (its combinatorial Laplacian is assembled) or the operator itself.\n"
      "laplacian : Laplacian, Graph or GraphPath, optional\n"
      "    Takes precedence over graph, which is then not examined.\n"
      "rho_bar : float, keyword-only\n"
      "    Bound on the spectral radius of the Laplacian, finite and > 0\n"
      "    (laplacian.spectral_bound, the Gershgorin bound, is one); steps with\n"
      "    tau * rho_bar > 2 are refused.  A rho_bar below the true spectral radius is the\n"
      "    caller's responsibility: steps are then checked against it and may still grow\n"
      "    the signal.\n"
      "dtype : str or numpy float type, optional, keyword-only\n"
      "    \"f64\" (default) or \"f32\" (also numpy.float64 / numpy.float32 or their numpy.dtype):\n"
      "    with \"f32\" evolve runs the kernel in single precision (a supplied Laplacian is\n"
      "    rounded to float32 entry by entry) and returns float32.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if rho_bar <= 0 or not finite, dtype is not supported, an\n"
      "    argument is of another type, or neither graph nor laplacian is given.\n"
      "TypeError\n"
      "    If rho_bar is not a number or dtype not a str.\n",
      0, nullptr, kGraphHeatMethods, nullptr, &new_entry<kGraphHeatNewSpec, &graph_heat_new>, nullptr, nullptr});
  return s;
}

// Same construction path as GraphHeat6, through taylor_heat_new, but with no getter table.
const ClassSpec& GraphHeat4thClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphHeat4th",
      "GraphHeat4th(laplacian=None, graph=None, *, rho_bar)\n--\n\n"
      "Order-4 graph heat equation: S4(tau) f = sum_{k=0}^{4} (-tau L_G)^k / k! f.\n"
      "\n"
      "Four sparse products per step.  n_steps controls the accuracy (error O(tau^4)); on\n"
      "the real axis the step is stable for tau * lambda_max <= 2.785 (lambda_max <=\n"
      "laplacian.spectral_bound): evolve and evolve_batched refuse a step with\n"
      "tau * rho_bar > 2.785 (kind='`CflViolated`').\n"
      "\n" QV_TAYLOR_CLASS_PARAMS_DOC,
      0, nullptr, kGraphHeat4thMethods, nullptr, &new_entry<kGraphHeat4thNewSpec, &taylor_heat_new<GraphHeat4thClass>>,
      nullptr, nullptr});
  return s;
}

// The only heat spec with a getter table, kGraphHeat6Getters.
const ClassSpec& GraphHeat6Class::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphHeat6",
      "GraphHeat6(laplacian=None, graph=None, *, rho_bar)\n--\n\n"
      "Order-6 graph heat equation: S6(tau) f = sum_{k=0}^{6} (-tau L_G)^k / k! f.\n"
      "\n"
      "Six sparse products per step with two ping-pong scratch buffers: zero heap alloc in\n"
      "steady state.  f64 only.  n_steps controls the accuracy (error O(tau^6)); on the real\n"
      "axis the step is stable for tau * lambda_max <= 3.553 (lambda_max <=\n"
      "laplacian.spectral_bound): evolve and evolve_batched refuse a step with\n"
      "tau * rho_bar > 3.553 (kind='`CflViolated`').\n"
      "\n" QV_TAYLOR_CLASS_PARAMS_DOC,
      0, nullptr, kGraphHeat6Methods, kGraphHeat6Getters, &new_entry<kGraphHeat6NewSpec, &taylor_heat_new<GraphHeat6Class>>,
      nullptr, nullptr});
  return s;
}

// Each registration ties a Python name to the class whose desc() supplies its spec.
QV_REGISTER_CLASS(GraphHeat, GraphHeatClass)
QV_REGISTER_CLASS(GraphHeat4th, GraphHeat4thClass)
QV_REGISTER_CLASS(GraphHeat6, GraphHeat6Class)

}  // namespace quorvane::py
