// The Python class VarCoefMagnusGraph: graph heat flow with a time-dependent
// node coefficient, du/dt = -sqrt(a(t)) L(t) sqrt(a(t)) u, by fourth-order
// Magnus steps, L(t) and a(t) given by Python callables, for one node signal
// (from any start time) or the columns of an [N, C] block (sampled per step,
// all columns in lock step); and the bound estimate compute_rho_bar.
#include <cmath>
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
#include "magnus/magnus_lockstep.hpp"
#include "magnus/node_weight_provider.hpp"
#include "magnus/var_coef_magnus_step.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {


// Per-instance state: the node count, the two held callables and the bounds handed to every
// kernel. traverse and clear cover both callables, so the garbage collector can see cycles through
// them and break them.
struct VarCoefMagnusState {
  std::uint32_t n_nodes;
  HeldLapAtT lap_at_t;
  // a_at_t is held with the same holder type as lap_at_t; only get, traverse and clear are used on
  // it.
  HeldLapAtT a_at_t;
  // Both bounds are checked to be finite and > 0 at construction, then passed unchanged to each
  // kernel.
  double rho_bar_max;
  double a_sup_max;
  // Passed to every kernel; the constructor defaults it to true.
  bool convergence_check;

  int traverse(visitproc visit, void* arg) const {
    // Returns the first non-zero visit result without visiting a_at_t, as the traversal protocol
    // requires.
    if (int r = lap_at_t.traverse(visit, arg)) return r;
    return a_at_t.traverse(visit, arg);
  }
  void clear() {
    lap_at_t.clear();
    a_at_t.clear();
  }
};

struct VarCoefMagnusGraphClass : ClassBase<VarCoefMagnusGraphClass, VarCoefMagnusState> {
  static const ClassSpec& desc();
};

// The kernel of one call over providers whose callable failures go to `slot`.
struct CallKernel {
  // Each call gets a fresh slot shared by both providers, so the first callback to fail is the
  // exception re-raised, and no kept error carries over into another call.
  std::shared_ptr<CallbackErrorSlot> slot = std::make_shared<CallbackErrorSlot>();
  LaplacianProvider<double> lap;
  NodeWeightProvider<double> a;
};
// Both providers are built from the callables held at this moment; "a_at_t" is the name the
// TypeError reports for a bad result.
CallKernel call_providers(const VarCoefMagnusState& s) {
  CallKernel k;
  k.lap = call_py_lap_at_t(s.lap_at_t.get(), k.slot);
  k.a = call_py_node_weights(s.a_at_t.get(), k.slot, "a_at_t");
  return k;
}
// Creation can fail, so callers invoke this inside run_with_provider, where a creation failure is
// reported on the same path as a step failure.
Result<VarCoefMagnusGraphHeatChernoff<double>> make_kernel(const VarCoefMagnusState& s, const CallKernel& k) {
  return VarCoefMagnusGraphHeatChernoff<double>::create(s.n_nodes, k.lap, k.a, s.rho_bar_max, s.a_sup_max,
                                                        s.convergence_check);
}

// Zero is refused here; values outside the 32-bit range are already refused by args.u32.
PyResult<void> check_n_nodes(std::uint64_t n) {
  if (n == 0) return make_py_error(ReportKind::OutOfDomain, "n_nodes must be >= 1");
  return {};
}

// n_nodes is the only positional parameter; the other five are keyword-only, and only
// convergence_check may be omitted.
constexpr Param kNewParams[] = {{"n_nodes", kRequired, 1},
                                {"lap_at_t", kKwOnly},
                                {"a_at_t", kKwOnly},
                                {"rho_bar_max", kKwOnly},
                                {"a_sup_max", kKwOnly},
                                {"convergence_check", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"VarCoefMagnusGraph", "__new__", kNewParams};

// Validates n_nodes, then rho_bar_max through check_rho_bar, then a_sup_max. The callables are
// only stored here, neither called nor type-checked.
PyResult<Ref> var_coef_magnus_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t n_nodes, args.u32(0));
  PyObject* lap_at_t = args.get(1);
  PyObject* a_at_t = args.get(2);
  QV_PY_ASSIGN(const double rho_bar_max, args.f64(3));
  QV_PY_ASSIGN(const double a_sup_max, args.f64(4));
  QV_PY_ASSIGN(const bool convergence_check, args.boolean_or(5, true));
  QV_PY_TRY(check_n_nodes(n_nodes));
  QV_PY_TRY(check_rho_bar(rho_bar_max, "rho_bar_max"));
  // Writing the test as a negation also refuses NaN, because a_sup_max > 0.0 is false for NaN.
  if (!(a_sup_max > 0.0) || !std::isfinite(a_sup_max))
    return make_py_error(ReportKind::OutOfDomain, "a_sup_max must be > 0 and finite");
  // The state takes new holders for both callables and keeps them until clear.
  return VarCoefMagnusGraphClass::create(cls, VarCoefMagnusState{n_nodes, HeldLapAtT(lap_at_t), HeldLapAtT(a_at_t),
                                                                 rho_bar_max, a_sup_max, convergence_check});
}

// t_start is read at index 3 and is keyword-only.
constexpr Param kEvolveParams[] = {{"t_final"}, {"n_steps", kRequired, 1}, {"f0"}, {"t_start", kOptional | kKwOnly}};
constexpr ArgSpec kEvolveSpec{"VarCoefMagnusGraph", "evolve", kEvolveParams};
// The batched form has no t_start, so its steps always start at time 0.
constexpr Param kBatchedParams[] = {{"t_final"}, {"n_steps", kRequired, 1}, {"f0"}};
constexpr ArgSpec kBatchedSpec{"VarCoefMagnusGraph", "evolve_batched", kBatchedParams};

PyResult<Ref> var_coef_magnus_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<VarCoefMagnusState> s, VarCoefMagnusGraphClass::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  // t_start defaults to 0.0 and is checked for finiteness only after the step arguments pass their
  // checks.
  QV_PY_ASSIGN(const double t_start, args.f64_or(3, 0.0));
  QV_PY_TRY(check_step_args(steps));
  if (!std::isfinite(t_start)) return make_py_error(ReportKind::OutOfDomain, "t_start must be finite");
  // f0 is converted against n_nodes and its length is checked again, so a wrong-length signal is
  // refused before any callback runs.
  QV_PY_ASSIGN(const std::vector<double> f0, extract_node_floats(args.get(2), "f0", "", s->n_nodes));
  QV_PY_TRY(check_f0_len(f0.size(), s->n_nodes, "f0"));
  // Providers are built only after every argument is valid, so no callable is ever called for a
  // call that is refused.
  const CallKernel k = call_providers(*s);
  std::vector<double> out(f0.size(), 0.0);
  // run_with_provider is given the slot, so a coeff_eval_failed status from a callback comes back
  // out as the kept Python exception.
  QV_PY_TRY(run_with_provider(*k.slot, [&]() -> Status {
    QV_ASSIGN_OR_RETURN(const VarCoefMagnusGraphHeatChernoff<double> kernel, make_kernel(*s, k));
    // Offsets every sample time by t_start. For example, t_final = 1, n_steps = 4 and t_start = 2
    // give tau = 0.25, with steps starting at 2, 2.25, 2.5 and 2.75.
    const TimeShiftedStepper<VarCoefMagnusGraphHeatChernoff<double>> shifted(kernel, t_start);
    return evolve_magnus(shifted, steps.n_steps, steps.t, std::span<const double>(f0), std::span<double>(out));
  }));
  return new_f64_array(out);
}

PyResult<Ref> var_coef_magnus_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<VarCoefMagnusState> s, VarCoefMagnusGraphClass::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  // The block is read with n_nodes rows; check_f0_2d validates it and returns the pair passed
  // unchanged to evolve_block_in.
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 2, rows_shape(s->n_nodes)));
  QV_PY_TRY(check_step_args(steps));
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->n_nodes, "f0", RowsOf::GraphNodes));
  const CallKernel k = call_providers(*s);
  // provider_phase wraps the same slot, so a callback exception raised during the block run is
  // re-raised as in evolve.
  return evolve_block_in(provider_phase(*k.slot), v, nc.first, nc.second,
                         [&](std::span<const double> src, std::span<double> dst) -> Status {
                           QV_ASSIGN_OR_RETURN(const VarCoefMagnusGraphHeatChernoff<double> kernel,
                                               make_kernel(*s, k));
                           return evolve_magnus_lockstep(kernel, steps.n_steps, steps.t, src, dst);
                         });
}

// Unlike the constructor, lap_at_t and a_at_t are positional here, and n_samples is the only
// keyword-only parameter.
constexpr Param kRhoParams[] = {{"lap_at_t"}, {"a_at_t"}, {"t0"}, {"t1"}, {"n_nodes", kRequired, 1},
                                {"n_samples", kOptional | kKwOnly, 1}};
constexpr ArgSpec kRhoSpec{"VarCoefMagnusGraph", "compute_rho_bar", kRhoParams};

// The largest Gershgorin bound of L(t_i) and sqrt of the largest a_i(t_j)
// over t_i = (i / n_samples)(t1 - t0) + t0, i < n_samples.  Every sample is
// checked like a step's (node count, coefficient count), so the bounds are
// those of what the kernel would see.
PyResult<Ref> var_coef_magnus_compute_rho_bar(PyObject*, const Args& args) {
  // The callables at indices 0 and 1 are not converted; their results are checked only when each
  // sample is taken.
  QV_PY_ASSIGN(const double t0, args.f64(2));
  QV_PY_ASSIGN(const double t1, args.f64(3));
  QV_PY_ASSIGN(const std::uint32_t n_nodes, args.u32(4));
  QV_PY_ASSIGN(const std::uint32_t n_samples, args.u32_or(5, 32));
  QV_PY_TRY(check_n_nodes(n_nodes));
  // Zero samples would leave both maxima at their starting value of 0.
  if (n_samples == 0) return make_py_error(ReportKind::OutOfDomain, "n_samples must be >= 1");
  const auto slot = std::make_shared<CallbackErrorSlot>();
  const LaplacianProvider<double> lap = call_py_lap_at_t(args.get(0), slot);
  const NodeWeightProvider<double> a = call_py_node_weights(args.get(1), slot, "a_at_t");
  // Both maxima start at 0, so the results are never negative. A NaN sample fails every >
  // comparison and so never replaces a maximum.
  double rho = 0.0, alpha = 0.0;
  QV_PY_TRY(run_with_provider(*slot, [&]() -> Status {
    for (std::uint32_t i = 0; i < n_samples; ++i) {
      // Polled once per sample, so a long sampling loop can be interrupted.
      QV_TRY(poll_interrupt());
      // For example, t0 = 0, t1 = 1 and n_samples = 4 give t = 0, 0.25, 0.5 and 0.75; with t1 < t0
      // the samples move downward from t0.
      const double t = (static_cast<double>(i) / static_cast<double>(n_samples)) * (t1 - t0) + t0;
      QV_ASSIGN_OR_RETURN(const LaplacianHandle<double> l, lap->at(t));
      // A Laplacian with a node count other than n_nodes is refused here, just as a step would
      // refuse it.
      QV_TRY(check_sample_nodes(*l, n_nodes));
      if (l->rho_bar > rho) rho = l->rho_bar;
      // a_at_t is called after lap_at_t at the same t, so a failure in lap_at_t means a_at_t is
      // not called for that sample.
      QV_ASSIGN_OR_RETURN(const std::vector<double> w, a->at(t));
      QV_TRY(check_sample_weights(w.size(), n_nodes));
      // alpha keeps the largest raw coefficient, and the square root is taken once at the end; a
      // largest entry of 4 gives 2.
      for (const double x : w)
        if (x > alpha) alpha = x;
    }
    return ok_status();
  }));
  Ref r = Ref::steal(PyFloat_FromDouble(rho));
  if (!r) return PendingError::fetch();
  Ref s = Ref::steal(PyFloat_FromDouble(std::sqrt(alpha)));
  if (!s) return PendingError::fetch();
  // PyTuple_Pack takes its own references, so r and s release theirs on return.
  return Ref::steal(PyTuple_Pack(2, r.get(), s.get()));
}

PyResult<Ref> var_coef_magnus_n_nodes(PyObject* self) {
  QV_PY_ASSIGN(Shared<VarCoefMagnusState> s, VarCoefMagnusGraphClass::borrow_shared(self));
  // n_nodes fits in 32 bits, which unsigned long can always hold.
  return Ref::steal(PyLong_FromUnsignedLong(s->n_nodes));
}

// Error text shared by the evolve and evolve_batched docstrings.
#define QV_VAR_COEF_MAGNUS_RAISES_DOC                                                                    \
  "    kind='`OutOfDomain`' if a step violates the convergence radius (tau * rho_bar_max *\n"           \
  "    a_sup_max**2 >= pi/2 with convergence_check; the message reports rho_bar_max *\n"                 \
  "    a_sup_max**2 as the bound), a Laplacian returned by lap_at_t has another node count\n"            \
  "    than n_nodes, a_at_t returns another number of values, or a value of a_at_t is 0 or\n"            \
  "    negative (kind='`NanInf`' for a NaN or infinite value).\n"                                        \
  "Exception\n"                                                                                          \
  "    Whatever lap_at_t or a_at_t raises ends the call with that exception; a result of\n"              \
  "    lap_at_t that is not a Graph, GraphPath or Laplacian, or of a_at_t that is not a\n"               \
  "    sequence of floats, is a TypeError.\n"

// compute_rho_bar is registered with METH_STATIC, so it needs no instance, and its first argument
// is ignored.
PyMethodDef kMethods[] = {
    fastcall_method<kEvolveSpec, &var_coef_magnus_evolve>(
        "evolve",
        "evolve($self, t_final, n_steps, f0, *, t_start=0.0)\n--\n\n"
        "Evolve f0 from t_start to t_start + t_final with n_steps Magnus K=4 steps (tau =\n"
        "t_final / n_steps), with the interpreter lock released.\n"
        "\n"
        "Step k starts at t_k = k*tau + t_start and samples lap_at_t and then a_at_t at\n"
        "c1*tau + t_k and t_k + c2*tau (c1,2 = 1/2 -+ sqrt(3)/6): four callback calls, each\n"
        "taking the interpreter lock back.  A non-zero t_start continues a trajectory\n"
        "stitched from an earlier call.\n"
        "\n" QV_GRAPH_EVOLVE_PARAMS_DOC
        "f0 : numpy.ndarray or sequence of float\n"
        "    Node signal of length n_nodes.\n"
        "t_start : float, optional, keyword-only\n"
        "    Absolute start time, finite (default 0.0).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    The signal at t_start + t_final.\n"
        "\n" QV_GRAPH_EVOLVE_RAISES_DOC
        "    kind='`OutOfDomain`' if t_start is not finite.\n" QV_VAR_COEF_MAGNUS_RAISES_DOC
            QV_INTERRUPT_RAISES_DOC("the instance is")),
    fastcall_method<kBatchedSpec, &var_coef_magnus_evolve_batched>(
        "evolve_batched",
        QV_GRAPH_BATCHED_DOC("  Every step samples lap_at_t and a_at_t on the calling thread,\n"
                             "as evolve does with t_start = 0 (four calls per step, whatever C), then\n"
                             "advances all columns.") QV_VAR_COEF_MAGNUS_RAISES_DOC),
    fastcall_method<kRhoSpec, &var_coef_magnus_compute_rho_bar>(
        "compute_rho_bar",
        "compute_rho_bar(lap_at_t, a_at_t, t0, t1, n_nodes, *, n_samples=32)\n--\n\n"
        "Estimate (rho_bar_max, a_sup_max) over [t0, t1] from n_samples equispaced times\n"
        "t_i = (i / n_samples) * (t1 - t0) + t0, i = 0 .. n_samples - 1 (t0 is sampled, t1\n"
        "is not).  The tuple can be passed straight to the constructor.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "lap_at_t : callable\n"
        "    As for the constructor; called once per sample time.\n"
        "a_at_t : callable\n"
        "    As for the constructor; called once per sample time, after lap_at_t.\n"
        "t0, t1 : float\n"
        "    Ends of the interval (any order).\n"
        "n_nodes : int\n"
        "    Node count (>= 1) every sample must have.\n"
        "n_samples : int, optional, keyword-only\n"
        "    Number of sample times (>= 1, default 32).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple of float\n"
        "    (the largest Gershgorin bound of the sampled Laplacians, sqrt of the largest\n"
        "    sampled coefficient); a NaN never replaces a running maximum.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if n_nodes or n_samples is 0, or a sample has another node\n"
        "    count or coefficient count than n_nodes.\n"
        "Exception\n"
        "    Whatever a callable raises; a TypeError for a result of the wrong type.\n",
        METH_STATIC),
    {nullptr, nullptr, 0, nullptr}};

// The class exposes one read-only attribute, n_nodes.
PyGetSetDef kGetters[] = {getter_def<&var_coef_magnus_n_nodes>("n_nodes", "Number of nodes the kernel acts on."),
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// A function-local static builds the spec on the first call, and every later call returns the same
// object; construction goes through new_entry with kNewSpec.
const ClassSpec& VarCoefMagnusGraphClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "VarCoefMagnusGraph",
      "VarCoefMagnusGraph(n_nodes, *, lap_at_t, a_at_t, rho_bar_max, a_sup_max, convergence_check=True)\n--\n\n"
      "Variable-coefficient, time-dependent graph heat equation du/dt = -L_a(t) u with\n"
      "L_a(t) = sqrt(a(t)) L_G(t) sqrt(a(t)), by fourth-order Magnus steps.\n"
      "\n"
      "Each step samples both L_G and a at the two Gauss-Legendre points of the step\n"
      "(four callback calls, each taking the interpreter lock back), forms the generator\n"
      "from the two congruence-scaled samples and one commutator, and applies its\n"
      "degree-4 Taylor exponential.  Convergence radius: tau * rho_bar_max * a_sup_max**2\n"
      "< pi/2.  Double precision.\n"
      "\n"
      "Every step runs on the data brought to unit size by a power of two: s * f0 gives\n"
      "s times the result of f0 for s from 1e-300 to 1e300 (measured within 1e-15\n"
      "relative, also on graphs with weights of 1e12), and only a result beyond the\n"
      "double range is refused (kind='`NanInf`').\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "n_nodes : int\n"
      "    Node count (>= 1); every Laplacian returned by lap_at_t must have it, every\n"
      "    result of a_at_t that many values.\n"
      "lap_at_t : callable, keyword-only\n"
      "    lap_at_t(t: float) -> Graph, GraphPath or Laplacian at absolute time t; row\n"
      "    pointers and column indices must not change with t.\n"
      "a_at_t : callable, keyword-only\n"
      "    a_at_t(t: float) -> numpy.ndarray[float64] or sequence of n_nodes floats, every\n"
      "    entry finite and > 0.\n"
      "rho_bar_max : float, keyword-only\n"
      "    Upper bound on the Gershgorin bound of L_G(t) over the integration interval,\n"
      "    finite and > 0.\n"
      "a_sup_max : float, keyword-only\n"
      "    Upper bound on sqrt(max_i a_i(t)) over the interval, finite and > 0.\n"
      "convergence_check : bool, optional, keyword-only\n"
      "    When True (default) every call requires tau * rho_bar_max * a_sup_max**2 < pi/2.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if n_nodes is 0, rho_bar_max or a_sup_max is not finite\n"
      "    and > 0.\n"
      "OverflowError\n"
      "    If n_nodes is negative or >= 2**32.\n",
      0, nullptr, kMethods, kGetters, &new_entry<kNewSpec, &var_coef_magnus_new>, nullptr, nullptr});
  return s;
}

QV_REGISTER_CLASS(VarCoefMagnusGraph, VarCoefMagnusGraphClass)

}  // namespace quorvane::py
