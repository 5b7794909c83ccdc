// Shared bodies of the graph evolutions: the t_final / n_steps checks, one
// node signal evolved by n_steps steps of a kernel, and an [N, C] block evolved
// column by column by the batched driver.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/entry.hpp"
#include "foundation/core_error.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_batched.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

// OutOfDomain "{name} must be finite and >= 0" unless t is (-0.0 passes),
// `name` the argument as the signature spells it ("t_final").
inline PyResult<void> check_t_final(double t, std::string_view name) {
  if (!(t >= 0.0) || !std::isfinite(t))
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + " must be finite and >= 0");
  return {};
}

// OutOfDomain "n_steps must be >= 1" for 0.
inline PyResult<void> check_n_steps(std::uint64_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  return {};
}

// OutOfDomain "{name} must be finite and > 0" unless it is ("rho_bar").
inline PyResult<void> check_rho_bar(double rho_bar, std::string_view name) {
  if (!(rho_bar > 0.0) || !std::isfinite(rho_bar))
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + " must be finite and > 0");
  return {};
}

#define QV_GRAPH_EVOLVE_PARAMS_DOC                                                                       \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "t_final : float\n"                                                                                    \
  "    Final time, finite and >= 0.\n"                                                                   \
  "n_steps : int\n"                                                                                      \
  "    Number of steps of size t_final / n_steps (>= 1); it controls the accuracy.\n"

// CflViolated unless tau * rho_bar <= limit, tau = t_final / n_steps: the
// step of a class whose stability interval on the real axis is [0, limit],
// checked against the caller's bound rho_bar on the spectral radius.
inline PyResult<void> check_step_bound(const char* cls, double t, std::uint32_t n_steps, double rho_bar,
                                       double limit) {
  const double tau = t / static_cast<double>(n_steps);
  const double product = tau * rho_bar;
  if (product <= limit) return {};
  return make_py_error(ReportKind::CflViolated,
                       std::string(cls) + ": tau * rho_bar = " + format_shortest(product) +
                           " exceeds the stability limit " + format_shortest(limit) + " (tau = " +
                           format_shortest(tau) + ", rho_bar = " + format_shortest(rho_bar) +
                           "); use more steps");
}

#define QV_GRAPH_EVOLVE_RAISES_DOC QV_GRAPH_EVOLVE_RAISES_DOC_WITH("")

// The same with `extra` lines of QuorvaneError kinds after the NanInf one.
#define QV_GRAPH_EVOLVE_RAISES_DOC_WITH(extra)                                                          \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if t_final is negative or not finite, or n_steps is 0.\n"                    \
  "    kind='`GridMismatch`' if the length of f0 differs from the node count.\n"                         \
  "    kind='`NanInf`' if the result would not be finite (NaN/inf in f0, or a step\n"                    \
  "    beyond the stability limit that overflows).\n" extra                                              \
  "TypeError\n"                                                                                          \
  "    If f0 is not a sequence of numbers.\n"                                                            \
  "OverflowError\n"                                                                                      \
  "    If n_steps is negative or >= 2**32.\n"

#define QV_GRAPH_BATCHED_DOC(extra) QV_GRAPH_BATCHED_DOC_RAISING(extra, "")

// The same with `raises` lines of QuorvaneError kinds after the NanInf one.
#define QV_GRAPH_BATCHED_DOC_RAISING(extra, raises)                                                     \
  "evolve_batched($self, t_final, n_steps, f0)\n--\n\n"                                                  \
  "Evolve every column of f0 (shape [N, C]) by n_steps steps, with a single release\n"                   \
  "of the interpreter lock.\n"                                                                           \
  "\n"                                                                                                   \
  "The columns are gathered into one contiguous block, evolved on worker threads (at\n"                  \
  "most the thread budget) and scattered back; column c of the result equals\n"                          \
  "evolve(t_final, n_steps, f0[:, c]) bit for bit, whatever the layout of f0 or the\n"                   \
  "number of threads." extra "\n"                                                                        \
  "\n" QV_GRAPH_EVOLVE_PARAMS_DOC                                                                        \
  "f0 : numpy.ndarray[float64]\n"                                                                        \
  "    Shape (N, C): N = the node count, C >= 1 columns, any strides.\n"                                 \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  "numpy.ndarray[float64]\n"                                                                             \
  "    New C-ordered array of shape (N, C).\n"                                                           \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if t_final is negative or not finite, n_steps is 0, f0 has no\n"             \
  "    column, or the operator has no node.\n"                                                         \
  "    kind='`GridMismatch`' if f0 is not 2-D or has another row count.\n"                               \
  "    kind='`NanInf`' if a result would not be finite.\n" raises                                        \
  "TypeError\n"                                                                                          \
  "    If f0 is not a float64 array.\n" QV_INTERRUPT_RAISES_DOC("f0 is")

// OutOfDomain "evolve_batched requires dtype="f64"; use evolve() per channel for f32".
inline PendingError f32_batched_refused() {
  return make_py_error(ReportKind::OutOfDomain,
                       "evolve_batched requires dtype=\"f64\"; use evolve() per channel for f32");
}

// t_final and n_steps (arguments 0 and 1) of an evolve-style method.
struct StepArgs {
  double t;
  std::uint32_t n_steps;
};
// The conversions: a float t_final, an unsigned 32-bit n_steps (argument
// errors naming them; OverflowError outside the range).
inline PyResult<StepArgs> convert_step_args(const Args& args) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::uint32_t n_steps, args.u32(1));
  return StepArgs{t, n_steps};
}
// The checks, t_final first.
inline PyResult<void> check_step_args(const StepArgs& s) {
  QV_PY_TRY(check_t_final(s.t, "t_final"));
  return check_n_steps(s.n_steps);
}

// The arguments of evolve(t_final, n_steps, f0): converted and checked, then
// f0, one value per node (extract_node_floats), and its length against
// n_nodes (check_f0_len).
struct SignalArgs {
  StepArgs steps;
  std::vector<double> f0;
};
inline PyResult<SignalArgs> signal_args(const Args& args, std::uint64_t n_nodes) {
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  QV_PY_TRY(check_step_args(steps));
  QV_PY_ASSIGN(std::vector<double> f0, extract_node_floats(args.get(2), "f0", "", n_nodes));
  QV_PY_TRY(check_f0_len(f0.size(), n_nodes, "f0"));
  return SignalArgs{steps, std::move(f0)};
}

// One node signal f0 (the graph's node count of values) evolved to t by
// n_steps steps of `kernel` into out: the same column loop as the batched
// driver, so a column of evolve_batched equals it bit for bit.
template <class K>
Status evolve_signal_into(const K& kernel, const GraphHandle<double>& graph, std::uint64_t n_steps, double t,
                          std::span<const double> f0, std::span<double> out) {
  ScratchPool<double> pool;
  GraphSignal<double> a = GraphSignal<double>::zeros(graph);
  GraphSignal<double> b = GraphSignal<double>::zeros(graph);
  return evolve_column(kernel, n_steps, f0, t / static_cast<double>(n_steps), out, a, b, pool);
}

// Runs body(f0, out) -> Status with the lock released and returns out as a
// new float64 array.
template <class Body>
PyResult<Ref> evolve_signal(const std::vector<double>& f0, Body body) {
  std::vector<double> out(f0.size(), 0.0);
  QV_PY_TRY(compute([&]() -> Status { return body(std::span<const double>(f0), std::span<double>(out)); }));
  return new_f64_array(out);
}

// With the shape (N, C) already checked: the columns of v gathered into a
// column block, a zeroed result block, then body(src, dst) -> Status, all in
// one phase run by phase(fn) (fn() -> Status without the lock: compute, or
// run_with_provider for kernels over Python callables), the gather and the
// zeros polled a stride of work at a time; dst is then scattered into a new
// [N, C] array (a compute phase of its own when large).
template <class Phase, class Body>
PyResult<Ref> evolve_block_in(Phase phase, const F64Array2D& v, std::size_t n, std::size_t c, Body body) {
  std::vector<double> dst;
  QV_PY_TRY(phase([&]() -> Status {
    WorkPoll poll;
    QV_ASSIGN_OR_RETURN(const std::vector<double> src, gather_columns(v, n, c, poll));
    QV_ASSIGN_OR_RETURN(dst, zeros_polled<double>(src.size(), poll));
    return body(std::span<const double>(src), std::span<double>(dst));
  }));
  return scatter_columns(dst.data(), dst.size(), n, c);
}

// evolve_block_in with compute as the phase.
template <class Body>
PyResult<Ref> evolve_block(const F64Array2D& v, std::size_t n, std::size_t c, Body body) {
  return evolve_block_in([](auto&& fn) { return compute(fn); }, v, n, c, std::move(body));
}

}  // namespace quorvane::py
