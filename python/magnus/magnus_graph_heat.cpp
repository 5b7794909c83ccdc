// The Python classes MagnusGraphHeat and MagnusGraphHeat6: time-dependent
// graph heat flow du/dt = -L(t) u by Magnus steps of order 4 and 6, with L(t)
// given by a Python callable lap_at_t, for one node signal or the columns of
// an [N, C] block (sampled per step, all columns in lock step).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_evolve.hpp"
#include "magnus/lap_provider.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/magnus6_step.hpp"
#include "magnus/magnus_lockstep.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_args.hpp"

namespace quorvane::py {

namespace {

// State shared by both Magnus classes. graph supplies the node count for argument checks and the
// base topology for the kernels. lap_at_t is the held callable, and dtype selects the
// single-precision path of MagnusGraphHeat; MagnusGraphHeat6 always stores F64.
struct MagnusHeatState {
  double rho_bar_max;
  GraphHandle<double> graph;  // the topology, or a path placeholder on the Laplacian's node count
  HeldLapAtT lap_at_t;
  bool convergence_check;
  Dtype dtype;

  // traverse and clear forward to the held callable. This lets the cyclic collector see and break
  // a cycle in which lap_at_t refers back to the instance.
  int traverse(visitproc visit, void* arg) const { return lap_at_t.traverse(visit, arg); }
  void clear() { lap_at_t.clear(); }
};

// The two classes share MagnusHeatState but have separate type specs, so each of their methods
// borrows through its own class.
struct MagnusGraphHeatClass : ClassBase<MagnusGraphHeatClass, MagnusHeatState> {
  static const ClassSpec& desc();
};
struct MagnusGraphHeat6Class : ClassBase<MagnusGraphHeat6Class, MagnusHeatState> {
  static const ClassSpec& desc();
};

// One signal in double precision: a kernel K (create(graph, provider,
// check, rho_bar_max)) over a provider of lap_at_t, lock released.
template <class K>
PyResult<Ref> evolve_f64(const MagnusHeatState& s, const SignalArgs& in) {
  // Each call makes a new slot, so a kept exception always comes from this call's samples. The
  // provider and run_with_provider share it.
  const auto slot = std::make_shared<CallbackErrorSlot>();
  const LaplacianProvider<double> provider = call_py_lap_at_t(s.lap_at_t.get(), slot);
  // out has the length of f0, and the kernel writes the evolved signal into it.
  std::vector<double> out(in.f0.size(), 0.0);
  // The kernel is created inside the body, so a creation failure takes the same route as a failed
  // step, and both can re-raise an exception that lap_at_t raised.
  QV_PY_TRY(run_with_provider(*slot, [&]() -> Status {
    QV_ASSIGN_OR_RETURN(const K kernel, K::create(s.graph, provider, s.convergence_check, s.rho_bar_max));
    return evolve_magnus(kernel, in.steps.n_steps, in.steps.t, std::span<const double>(in.f0), std::span<double>(out));
  }));
  return new_f64_array(out);
}

// The columns of an [N, C] array by the same steps, sampled per step.
template <class K>
PyResult<Ref> evolve_batched_f64(const MagnusHeatState& s, const StepArgs& steps, const F64Array2D& v) {
  // The step arguments are checked here because the batched path reads them through
  // convert_step_args instead of signal_args.
  QV_PY_TRY(check_step_args(steps));
  // nc is (rows, columns). The columns all advance in lock step and share every sample of
  // lap_at_t.
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s.graph->n_nodes, "f0", RowsOf::GraphNodes));
  const auto slot = std::make_shared<CallbackErrorSlot>();
  const LaplacianProvider<double> provider = call_py_lap_at_t(s.lap_at_t.get(), slot);
  // provider_phase runs each phase of evolve_block_in through run_with_provider over this call's
  // slot. A kernel is created inside each block call, and evolve_magnus_lockstep advances src into
  // dst.
  return evolve_block_in(provider_phase(*slot), v, nc.first, nc.second,
                         [&](std::span<const double> src, std::span<double> dst) -> Status {
                           QV_ASSIGN_OR_RETURN(const K kernel,
                                               K::create(s.graph, provider, s.convergence_check, s.rho_bar_max));
                           return evolve_magnus_lockstep(kernel, steps.n_steps, steps.t, src, dst);
                         });
}

// graph and laplacian are both optional, and resolve_base_graph handles the case where neither is
// given. lap_at_t and rho_bar_max must be passed by keyword.
constexpr Param kNewParams[] = {{"graph", kOptional},
                                {"laplacian", kOptional},
                                {"lap_at_t", kKwOnly},
                                {"rho_bar_max", kKwOnly},
                                {"convergence_check", kOptional | kKwOnly},
                                {"dtype", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"MagnusGraphHeat", "__new__", kNewParams};

// All arguments are read first and checked afterwards. As a result, a bad rho_bar_max is reported
// before an unknown dtype, and both before a missing or wrong graph.
PyResult<Ref> magnus_new(PyTypeObject* cls, const Args& args) {
  // Passing None for graph counts the same as leaving it out.
  PyObject* graph = args.given_not_none(0) ? args.get(0) : nullptr;
  QV_PY_ASSIGN(const std::optional<Shared<LaplacianState>> lap, optional_laplacian_arg(args, 1));
  PyObject* lap_at_t = args.get(2);
  QV_PY_ASSIGN(const double rho_bar_max, args.f64(3));
  QV_PY_ASSIGN(const bool convergence_check, args.boolean_or(4, true));
  QV_PY_ASSIGN(const std::string dtype_name, dtype_text(args, 5));
  QV_PY_TRY(check_rho_bar(rho_bar_max, "rho_bar_max"));
  QV_PY_ASSIGN(const Dtype dtype, parse_dtype(dtype_name));
  // The graph object and the Laplacian state go to resolve_base_graph together, and it chooses the
  // base topology between them.
  QV_PY_ASSIGN(GraphHandle<double> base, resolve_base_graph(graph, lap ? lap->get() : nullptr));
  return MagnusGraphHeatClass::create(
      cls, MagnusHeatState{rho_bar_max, std::move(base), HeldLapAtT(lap_at_t), convergence_check, dtype});
}

// The same parameter list serves evolve and evolve_batched of both classes. f0 is read as argument
// 2.
constexpr Param kEvolveParams[] = {{"t_final"}, {"n_steps", kRequired, 1}, {"f0"}};
constexpr ArgSpec kEvolveSpec{"MagnusGraphHeat", "evolve", kEvolveParams};
constexpr ArgSpec kBatchedSpec{"MagnusGraphHeat", "evolve_batched", kEvolveParams};

// One signal in single precision: the base graph, the bound, f0 and tau
// narrowed to float32, every sample narrowed value by value, float32 steps.
PyResult<Ref> evolve_f32(const MagnusHeatState& s, const SignalArgs& in) {
  const auto slot = std::make_shared<CallbackErrorSlot>();
  const LaplacianProvider<float> provider = call_py_lap_at_t_f32(s.lap_at_t.get(), slot);
  std::vector<float> out(in.f0.size(), 0.0f);
  QV_PY_TRY(run_with_provider(*slot, [&]() -> Status {
    QV_ASSIGN_OR_RETURN(Graph<float> g32, to_f32(*s.graph));
    QV_ASSIGN_OR_RETURN(const MagnusGraphHeatChernoff<float> kernel,
                        MagnusGraphHeatChernoff<float>::create(share_graph(std::move(g32)), provider,
                                                               s.convergence_check,
                                                               static_cast<float>(s.rho_bar_max)));
    WorkPoll poll;
    QV_ASSIGN_OR_RETURN(const std::vector<float> f0, values_to_f32(in.f0, poll));
    return evolve_magnus(kernel, in.steps.n_steps, in.steps.t, std::span<const float>(f0), std::span<float>(out));
  }));
  return new_f32_array(out);
}

// The evolution routine is chosen by the dtype fixed at construction. signal_args has already
// checked f0 against the node count.
PyResult<Ref> magnus_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<MagnusHeatState> s, MagnusGraphHeatClass::borrow_shared(self));
  QV_PY_ASSIGN(const SignalArgs in, signal_args(args, s->graph->n_nodes));
  if (s->dtype == Dtype::F32) return evolve_f32(*s, in);
  return evolve_f64<MagnusGraphHeatChernoff<double>>(*s, in);
}

// The step and array arguments are parsed before the f32 check, so an f32 instance with a bad
// argument reports the argument error first.
PyResult<Ref> magnus_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<MagnusHeatState> s, MagnusGraphHeatClass::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 2, rows_shape(s->graph->n_nodes)));
  if (s->dtype == Dtype::F32) return f32_batched_refused();
  return evolve_batched_f64<MagnusGraphHeatChernoff<double>>(*s, steps, v);
}

// A doc fragment shared by both classes' evolve and evolve_batched docstrings.
#define QV_LAP_AT_T_RAISES_DOC                                                                           \
  "    kind='`OutOfDomain`' if a step violates the convergence radius (tau * rho_bar_max\n"             \
  "    >= pi/2 with convergence_check), or a Laplacian returned by lap_at_t has another\n"               \
  "    node count than the graph.\n"                                                                     \
  "Exception\n"                                                                                          \
  "    Whatever lap_at_t raises ends the call with that exception; a result that is not\n"               \
  "    a Graph, GraphPath or Laplacian is a TypeError.\n"

// Method table of MagnusGraphHeat, ended by the null sentinel CPython requires.
PyMethodDef kMethods[] = {
    fastcall_method<kEvolveSpec, &magnus_evolve>(
        "evolve",
        "evolve($self, t_final, n_steps, f0)\n--\n\n"
        "Evolve f0 from t = 0 to t_final with n_steps Magnus K=4 steps (tau = t_final /\n"
        "n_steps).  Step k samples lap_at_t at k*tau + c1*tau and k*tau + c2*tau\n"
        "(c1,2 = 1/2 -+ sqrt(3)/6).  The interpreter lock is released during the steps\n"
        "and taken back for each call of lap_at_t.\n"
        "\n" QV_GRAPH_EVOLVE_PARAMS_DOC
        "f0 : numpy.ndarray or sequence of float\n"
        "    Node signal of length n_nodes.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64] or numpy.ndarray[float32]\n"
        "    float32 when dtype=\"f32\" was chosen (every sample is then rounded to float32\n"
        "    value by value, whatever its kind, and the steps run in single precision; a\n"
        "    sample value that is not finite in float32 is refused with kind='`NanInf`').\n"
        "\n" QV_GRAPH_EVOLVE_RAISES_DOC QV_LAP_AT_T_RAISES_DOC QV_INTERRUPT_RAISES_DOC("the instance is")),
    fastcall_method<kBatchedSpec, &magnus_evolve_batched>(
        "evolve_batched",
        QV_GRAPH_BATCHED_DOC("  Every step samples lap_at_t on the calling thread, as evolve\n"
                             "does (2*n_steps calls in all, whatever C), then advances all columns.\n"
                             "Only dtype=\"f64\" is supported: an f32 instance is refused with\n"
                             "kind='`OutOfDomain`'; use evolve() per channel for f32.")
            QV_LAP_AT_T_RAISES_DOC),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built once. MagnusGraphHeat has methods but no getters or repr, so its stored settings cannot be
// read back from Python.
const ClassSpec& MagnusGraphHeatClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "MagnusGraphHeat",
      "MagnusGraphHeat(graph=None, laplacian=None, *, lap_at_t, rho_bar_max, convergence_check=True, "
      "dtype=\"f64\")\n--\n\n"
      "Time-dependent graph heat equation du/dt = -L(t) u by fourth-order Magnus steps\n"
      "(two-point Gauss-Legendre samples, one commutator, degree-4 Taylor exponential).\n"
      "\n"
      "The topology is fixed; lap_at_t(t) gives the operator at absolute time t, whose edge\n"
      "weights may change.  For a time-independent operator GraphHeat4th is faster (no\n"
      "Python callback).\n"
      "\n"
      "Every step runs on the data brought to unit size by a power of two: s * f0 gives\n"
      "s times the result of f0 for s from 1e-300 to 1e300 (measured within 1e-15\n"
      "relative, also on graphs with weights of 1e12; with dtype=\"f32\" alike within the\n"
      "float32 range), and only a result beyond the double (float32) range is refused\n"
      "(kind='`NanInf`').\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "graph : Graph or GraphPath, optional\n"
      "    The fixed topology (wins when both graph and laplacian are given).\n"
      "laplacian : Laplacian, optional\n"
      "    Only its node count is used.\n"
      "lap_at_t : callable, keyword-only\n"
      "    lap_at_t(t: float) -> Graph, GraphPath or Laplacian with the graph's node count;\n"
      "    called twice per step.\n"
      "rho_bar_max : float, keyword-only\n"
      "    Upper bound on the Gershgorin bound of L(t) for all t, finite and > 0.\n"
      "convergence_check : bool, optional, keyword-only\n"
      "    When True (default) every step requires tau * rho_bar_max < pi/2.\n"
      "dtype : str or numpy float type, optional, keyword-only\n"
      "    \"f64\" (default) or \"f32\" (evolve in single precision, float32 result); also\n"
      "    numpy.float64 / numpy.float32 or their numpy.dtype.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if rho_bar_max <= 0 or not finite, dtype is not supported,\n"
      "    graph is not a Graph or GraphPath, or neither graph nor laplacian is given.\n"
      "TypeError\n"
      "    If laplacian is not a Laplacian.\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &magnus_new>, nullptr, nullptr});
  return s;
}

// Exposes the fourth-order class under the name MagnusGraphHeat.
QV_REGISTER_CLASS(MagnusGraphHeat, MagnusGraphHeatClass)

namespace {

// The same as the fourth-order parameters but without dtype, so this class cannot be asked for
// float32.
constexpr Param k6NewParams[] = {{"graph", kOptional},
                                 {"laplacian", kOptional},
                                 {"lap_at_t", kKwOnly},
                                 {"rho_bar_max", kKwOnly},
                                 {"convergence_check", kOptional | kKwOnly}};
constexpr ArgSpec k6NewSpec{"MagnusGraphHeat6", "__new__", k6NewParams};

// The Graph borrow only checks the type; its result is dropped, and the raw object goes to
// resolve_base_graph. A failed borrow is reported as an error on argument 0, before any other
// argument is read.
PyResult<Ref> magnus6_new(PyTypeObject* cls, const Args& args) {
  PyObject* graph = nullptr;
  if (args.given_not_none(0)) {
    // A Graph only (a GraphPath is refused by the conversion).
    PyResult<Shared<GraphState>> b = GraphClass::borrow_shared(args.get(0));
    if (!b.ok()) return args.argument_error(0, std::move(b).error());
    graph = args.get(0);
  }
  QV_PY_ASSIGN(const std::optional<Shared<LaplacianState>> lap, optional_laplacian_arg(args, 1));
  PyObject* lap_at_t = args.get(2);
  QV_PY_ASSIGN(const double rho_bar_max, args.f64(3));
  QV_PY_ASSIGN(const bool convergence_check, args.boolean_or(4, true));
  QV_PY_TRY(check_rho_bar(rho_bar_max, "rho_bar_max"));
  QV_PY_ASSIGN(GraphHandle<double> base, resolve_base_graph(graph, lap ? lap->get() : nullptr));
  // dtype is always stored as F64, so the evolve methods below do not branch on it.
  return MagnusGraphHeat6Class::create(
      cls, MagnusHeatState{rho_bar_max, std::move(base), HeldLapAtT(lap_at_t), convergence_check, Dtype::F64});
}

constexpr ArgSpec k6EvolveSpec{"MagnusGraphHeat6", "evolve", kEvolveParams};
constexpr ArgSpec k6BatchedSpec{"MagnusGraphHeat6", "evolve_batched", kEvolveParams};

// Always double precision, with the sixth-order kernel on the shared single-signal path.
PyResult<Ref> magnus6_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<MagnusHeatState> s, MagnusGraphHeat6Class::borrow_shared(self));
  QV_PY_ASSIGN(const SignalArgs in, signal_args(args, s->graph->n_nodes));
  return evolve_f64<MagnusGraphHeat6thChernoff>(*s, in);
}

// Has no f32 refusal, since this class never stores F32. The shared batched path runs the
// sixth-order kernel.
PyResult<Ref> magnus6_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<MagnusHeatState> s, MagnusGraphHeat6Class::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 2, rows_shape(s->graph->n_nodes)));
  return evolve_batched_f64<MagnusGraphHeat6thChernoff>(*s, steps, v);
}

// Method table of MagnusGraphHeat6, with the same layout and null sentinel as the fourth-order
// table.
PyMethodDef k6Methods[] = {
    fastcall_method<k6EvolveSpec, &magnus6_evolve>(
        "evolve",
        "evolve($self, t_final, n_steps, f0)\n--\n\n"
        "Evolve f0 from t = 0 to t_final with n_steps Magnus K=6 steps (tau = t_final /\n"
        "n_steps).  Step k samples lap_at_t at k*tau + c*tau for c = 1/2 - sqrt(15)/10,\n"
        "1/2 and 1/2 + sqrt(15)/10.  The interpreter lock is released during the steps and\n"
        "taken back for each call of lap_at_t.\n"
        "\n" QV_GRAPH_EVOLVE_PARAMS_DOC
        "f0 : numpy.ndarray or sequence of float\n"
        "    Node signal of length n_nodes.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    The signal at t_final.\n"
        "\n" QV_GRAPH_EVOLVE_RAISES_DOC QV_LAP_AT_T_RAISES_DOC QV_INTERRUPT_RAISES_DOC("the instance is")),
    fastcall_method<k6BatchedSpec, &magnus6_evolve_batched>(
        "evolve_batched",
        QV_GRAPH_BATCHED_DOC("  Every step samples lap_at_t on the calling thread, as evolve\n"
                             "does (3*n_steps calls in all, whatever C), then advances all columns.")
            QV_LAP_AT_T_RAISES_DOC),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built once, with methods and a constructor only, like the fourth-order spec.
const ClassSpec& MagnusGraphHeat6Class::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "MagnusGraphHeat6",
      "MagnusGraphHeat6(graph=None, laplacian=None, *, lap_at_t, rho_bar_max, convergence_check=True)\n--\n\n"
      "Time-dependent graph heat equation du/dt = -L(t) u by sixth-order Magnus steps\n"
      "(three-point Gauss-Legendre samples, nested commutators, degree-6 Taylor\n"
      "exponential), in double precision.\n"
      "\n"
      "The topology is fixed; lap_at_t(t) gives the operator at absolute time t, whose edge\n"
      "weights may change.  For a time-independent operator GraphHeat6 is faster (no\n"
      "Python callback).\n"
      "\n"
      "Every step runs on the data brought to unit size by a power of two: s * f0 gives\n"
      "s times the result of f0 for s from 1e-300 to 1e300 (measured within 1e-15\n"
      "relative, also on graphs with weights of 1e12), and only a result beyond the\n"
      "double range is refused (kind='`NanInf`').\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "graph : Graph, optional\n"
      "    The fixed topology (wins when both graph and laplacian are given).  A GraphPath\n"
      "    is refused.\n"
      "laplacian : Laplacian, optional\n"
      "    Only its node count is used.\n"
      "lap_at_t : callable, keyword-only\n"
      "    lap_at_t(t: float) -> Graph, GraphPath or Laplacian with the graph's node count;\n"
      "    called three times per step.\n"
      "rho_bar_max : float, keyword-only\n"
      "    Upper bound on the Gershgorin bound of L(t) for all t, finite and > 0.\n"
      "convergence_check : bool, optional, keyword-only\n"
      "    When True (default) every step requires tau * rho_bar_max < pi/2.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if rho_bar_max <= 0 or not finite, or neither graph nor\n"
      "    laplacian is given.\n"
      "TypeError\n"
      "    If graph is not a Graph or laplacian is not a Laplacian.\n",
      0, nullptr, k6Methods, nullptr, &new_entry<k6NewSpec, &magnus6_new>, nullptr, nullptr});
  return s;
}

// Exposes the sixth-order class under the name MagnusGraphHeat6.
QV_REGISTER_CLASS(MagnusGraphHeat6, MagnusGraphHeat6Class)

}  // namespace quorvane::py
