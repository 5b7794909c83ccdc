// Adaptive time stepping of a 1-D Chernoff function by step doubling with a
// proportional-integral (PI) step-size controller.
//
// AdaptivePiIntegrator<K> advances a grid function over a time t > 0 by
// substeps it chooses itself.  An attempt of size h from the last accepted
// values u runs three steps of the kernel F = K:
//
//   A = F(h) u,      C = F(h/2) F(h/2) u,
//
// estimates the local error by err = max_i |C_i − A_i| / (2^p − 1), p the
// kernel's order (so /3 for the second-order kernels and undivided for the
// first-order shift kernel), and accepts C when
//
//   err <= tol = tol_abs + tol_rel · max(‖u‖∞, ‖A‖∞).
//
// The next substep is h·fac clamped to [h·fac_min, h·fac_max] with
//   accepted:  fac = safety · (tol/err')^k_i · (err_prev/err')^k_p,  then err_prev = err'
//   rejected:  fac = safety · (tol/err')^k_i
// where err' = max(err, 1e-300) and (k_i, k_p) = (0.35, 0.2) for p = 2,
// (0.7, 0.4) for p = 1.  Every call starts with h = t/100 (t itself where
// t/100 is at or below the resolution below) and err_prev = 1; an attempt
// never steps past t (its size is min(h, t − elapsed)), and the call ends
// once t − elapsed <= max(2^-52·t, 8 units of the smallest double), that
// resolution: a t at or below it returns u unchanged.  Norms and the
// maximum difference skip NaN entries.
//
// Error contract of evolve (on failure u holds the values of the last accepted
// substep; a caller that keeps its state on failure evolves a copy):
//   t not finite or <= 0               DomainViolation "t must be finite and > 0" (value t)
//   a kernel step fails                that error, unchanged; except a step
//                                      beyond the kernel's step limit (a
//                                      CflViolated naming a passing step),
//                                      which counts as a rejected attempt and
//                                      caps every later attempt at that step
//   an interrupt between attempts      interrupted_error()
//   under the linear policy, an answer that overflows at an end where data
//   enter (check_entering_overflow, entering_overflow.hpp): NanInf
//   kEnteringOverflow naming t and the largest t that passes, before the
//   first attempt
//   AdaptiveStepRejected {last_tau, last_err, steps_attempted}:
//     max_substeps attempts (accepted and rejected together) without reaching
//       t: last_tau is the size proposed for the next attempt, last_err the
//       estimate of the last attempt;
//     an attempt whose size is at or below max(2^-52·t, 8 units of the
//       smallest double), which could not advance the time representably
//       (repeated rejections shrink the size there) or, for a subnormal t,
//       could no longer be scaled by the controller, fails before any step:
//       last_tau is that size, last_err the estimate of the attempt before it
//       (1 when there is none), steps_attempted the attempts made before it.
//
// Memory: the workspace (three grid functions) is made at the first call from
// the values given and kept; it and the scratch pool serve every attempt of
// every call, so after the first call an attempt allocates nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "drift1d/entering_overflow.hpp"
#include "drift1d/named_kernel.hpp"
#include "foundation/chernoff.hpp"
#include "foundation/core_error.hpp"
#include "foundation/end_line.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Exponents of the controller and the divisor of the step-doubling estimate
// for a kernel of temporal order p: the difference of one step and two half
// steps is (2^p − 1) times the error of the two half steps.
struct PiGains {
  double k_i;
  double k_p;
  double err_divisor;
};
inline constexpr PiGains pi_gains_for_order(std::size_t order) {
  return order == 1 ? PiGains{0.7, 0.4, 1.0} : PiGains{0.35, 0.2, 3.0};
}

// Refusal of tolerances that no attempt could meet: tol_abs, then tol_rel,
// finite and >= 0 (DomainViolation "tol_abs must be finite and >= 0" /
// "tol_rel must be finite and >= 0" with the value), then tol_abs + tol_rel > 0
// (DomainViolation "tol_abs + tol_rel must be > 0" with the sum).  A zero
// tol_abs with a positive tol_rel is pure relative control.
Status check_pi_tolerances(double tol_abs, double tol_rel);

// The three work grid functions of one integrator.
struct AdaptivePiWorkspace {
  GridFn1D<double> big;   // A = F(h) u
  GridFn1D<double> half;  // F(h/2) u
  GridFn1D<double> two;   // C = F(h/2) F(h/2) u
};

template <class K>
struct AdaptivePiIntegrator {
  K kernel;
  std::optional<AdaptivePiWorkspace> workspace{};
  ScratchPool<double> scratch{};
  double tol_abs = 1e-6;
  double tol_rel = 1e-4;
  double safety = 0.9;
  double fac_min = 0.2;
  double fac_max = 5.0;
  std::uint64_t max_substeps = 100000;
  double k_i = 0.35;
  double k_p = 0.2;
  double err_divisor = 3.0;
  double err_prev = 1.0;
  // The lines beyond the ends that the values of the last successful call
  // leave (a kernel that carries them, chernoff.hpp): the next call starts
  // from them.
  EndSlopes lines{};

  // The integrator of `kernel` with the given tolerances (not checked: see
  // check_pi_tolerances) and the gains of the kernel's order.
  static AdaptivePiIntegrator create(K kernel, double tol_abs, double tol_rel) {
    const PiGains g = pi_gains_for_order(kernel.order());
    AdaptivePiIntegrator it{std::move(kernel)};
    it.tol_abs = tol_abs;
    it.tol_rel = tol_rel;
    it.k_i = g.k_i;
    it.k_p = g.k_p;
    it.err_divisor = g.err_divisor;
    return it;
  }

  // u := S(t) u (see the top of this file), in place; u's grid is the grid
  // every step runs on.
  Status evolve(double t, GridFn1D<double>& u) {
    if (!std::isfinite(t) || !(t > 0.0)) return Err(CoreError::domain_violation("t must be finite and > 0", t));
    err_prev = 1.0;
    if constexpr (requires { check_entering_overflow(kernel, t, std::span<const double>(u.values)); })
      QV_TRY(check_entering_overflow(kernel, t, std::span<const double>(u.values)));
    // The time resolution at t: 2^-52·t, and at least eight units of the
    // smallest double, below which the controller's factors (0.9, 0.2, 5)
    // cannot scale a size any more (0.9 times four units rounds back to four
    // units): for a subnormal t the sizes would otherwise settle at a few
    // units and crawl through the whole attempt budget.  A t at or below it
    // is no time a step can take: u stays as it is, as every fixed-step
    // class returns its data for such a t.
    const double eps = std::fmax(0x1p-52 * t, 8.0 * std::numeric_limits<double>::denorm_min());
    if (t <= eps) return ok_status();
    if (!workspace) workspace.emplace(AdaptivePiWorkspace{u, u, u});
    AdaptivePiWorkspace& w = *workspace;
    // The lines beyond the ends that a kernel carrying them through its
    // steps carries (chernoff.hpp, run_step), from the last call's.  They
    // become `lines` only where the call succeeds: a caller keeps its state
    // on failure, and with it the lines it had.
    EndSlopes run_lines = lines;
    // The first attempt is t / 100, or the whole of t where a hundredth of
    // it is below the resolution.
    double h = t / 100.0 > eps ? t / 100.0 : t;
    if (max_substeps == 0) return Err(CoreError::adaptive_step_rejected(h, 1.0, 0));
    double elapsed = 0.0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    double last_err = 1.0;
    // The longest step the kernel takes, once it has refused a longer one
    // naming a step that passes (its step limit).
    double h_cap = std::numeric_limits<double>::infinity();
    for (;;) {
      const double rest = t - elapsed;
      double h_try = std::isnan(h) ? rest : (h < rest ? h : rest);
      if (h_try > h_cap) h_try = h_cap;
      if (h_try <= eps) return Err(CoreError::adaptive_step_rejected(h_try, last_err, accepted + rejected));
      QV_TRY(poll_interrupt());
      // Each attempt starts from the lines of the last accepted values; C's
      // become the run's on acceptance.
      EndSlopes big_lines = run_lines;
      EndSlopes two_lines = run_lines;
      Status tried = run_step(kernel, h_try, u, w.big, scratch, big_lines);
      if (tried.ok()) tried = run_step(kernel, h_try / 2.0, u, w.half, scratch, two_lines);
      if (tried.ok()) tried = run_step(kernel, h_try / 2.0, w.half, w.two, scratch, two_lines);
      if (!tried.ok()) {
        const CoreError& e = tried.error();
        const bool limit = e.kind == ErrorKind::CflViolated && e.cfl_form == CflForm::StepLimit && e.d > 0.0 &&
                           e.d < h_try;
        if (!limit) return tried;
        // A step beyond the kernel's limit: rejected, and no later attempt
        // goes beyond the step it names.
        h_cap = e.d;
        h = e.d;
        ++rejected;
        if (accepted + rejected >= max_substeps)
          return Err(CoreError::adaptive_step_rejected(h, last_err, accepted + rejected));
        continue;
      }
      double e = 0.0;
      double norm_u = 0.0;
      double norm_a = 0.0;
      const std::size_t n = u.values.size();
      for (std::size_t i = 0; i < n; ++i) {
        const double a = w.big.values[i];
        const double d = std::fabs(w.two.values[i] - a);
        const double ui = std::fabs(u.values[i]);
        const double ai = std::fabs(a);
        // Comparisons with NaN are false: NaN entries are skipped.
        if (d > e) e = d;
        if (ui > norm_u) norm_u = ui;
        if (ai > norm_a) norm_a = ai;
      }
      const double err = e / err_divisor;
      const double tol = tol_abs + tol_rel * std::fmax(norm_u, norm_a);
      const double err_g = std::fmax(err, 1e-300);
      const bool accept = err <= tol;
      double fac;
      if (accept) {
        const double p_i = std::pow(tol / err_g, k_i);
        const double p_p = std::pow(err_prev / err_g, k_p);
        fac = safety * p_i * p_p;
        err_prev = err_g;
      } else {
        fac = safety * std::pow(tol / err_g, k_i);
      }
      const double lo = h_try * fac_min;
      const double hi = h_try * fac_max;
      if (accept) {
        // u := C; the old buffer becomes the next attempt's destination.
        std::swap(u.values, w.two.values);
        run_lines = two_lines;
        elapsed += h_try;
        if (t - elapsed <= eps) {
          lines = run_lines;
          return ok_status();
        }
        ++accepted;
      } else {
        ++rejected;
      }
      const double next = h_try * fac;
      h = std::isnan(next) ? next : (next < lo ? lo : (hi < next ? hi : next));
      last_err = err;
      if (accepted + rejected >= max_substeps)
        return Err(CoreError::adaptive_step_rejected(h, err, accepted + rejected));
    }
  }
};

// One integrator over one of the named kernels; the variable-coefficient
// shift kernel is the ShiftChernoff1D form with table coefficients.
using AdaptiveKernel =
    std::variant<AdaptivePiIntegrator<DiffusionChernoff>, AdaptivePiIntegrator<Diffusion4thChernoff>,
                 AdaptivePiIntegrator<Diffusion6thChernoff>, AdaptivePiIntegrator<DriftReactionChernoff>,
                 AdaptivePiIntegrator<ShiftChernoff1D>>;

inline AdaptiveKernel adaptive_kernel(NamedKernel kernel, double tol_abs, double tol_rel) {
  return std::visit(
      [&](auto& k) -> AdaptiveKernel {
        using K = std::decay_t<decltype(k)>;
        return AdaptivePiIntegrator<K>::create(std::move(k), tol_abs, tol_rel);
      },
      kernel);
}

// u := S(t) u with the integrator in force.
inline Status evolve_adaptive(AdaptiveKernel& integrator, double t, GridFn1D<double>& u) {
  return std::visit([&](auto& it) { return it.evolve(t, u); }, integrator);
}

}  // namespace quorvane
