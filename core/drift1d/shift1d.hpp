// The universal first-order Chernoff function of L = a(x)∂² + b(x)∂ + c(x)
// on a uniform 1-D grid:
//
//   (F(τ)f)(x) = e^{τc(x)} · [¼ f(x + 2√(a(x)τ)) + ¼ f(x − 2√(a(x)τ)) + ½ f(x + 2b(x)τ)].
//
// The two symmetric samples carry the diffusion, the third the drift and the
// factor the reaction; a(x) = 0 is allowed and gives a pure drift-reaction
// step.  Consistent of order 1.
//
// The drift sample is the transport sample (transport_sample.hpp) for every
// a: the data it carries leave through the end the drift points away from,
// and the policy's transport value enters at the other.  With a = 0 the step
// converges as τ → 0 to the limits of drift_reaction.hpp (reflect: u0(min(x +
// bt, xmax)) for b > 0; zero: 0 beyond; periodic: on the period n·h; linear:
// the policy's line beyond), and no step grows a state exponentially.  With a
// small a the step behaves as with a = 0, so the sample does not switch at
// a = 0: with the grid's interpolant u0 = cos πx + x/2 (largest value 1.01)
// grew to 2.2 with a = 1e-4 and to 6.55 with a = 0 (33 nodes, b = 0.5, t = 10,
// 10⁵ steps).  The two diffusion samples keep the grid's
// interpolant, whose mirrored ghosts under reflect give the zero-flux
// condition, except beside a drift that varies at a node whose drift sample
// is convex by choice (the two-node rule near a zero of b, or the end value
// held), and at a node on a zero of such a drift: there they are the convex
// pair of transport_sample.hpp (diffusion_pair_sample_local), so the node's
// row stays convex.  A drift sample that does not move (2b(x)τ = 0) lies on its
// node, where both give the node's value up to rounding; it is taken by the
// grid's interpolant, so a drift-free step gives the bits it always gave.
//
// The reaction multiplies the averaged samples, so with c <= 0 the factor
// lies in (0, 1] and no mode of the step grows whatever τ (one-step spectral
// radius at most that of the step with c = 0).  Adding τc·f(x) to the average
// instead would grow for τ|c| > 2 and, with a drift, at any τ on modes whose
// average is near −f(x).  A step with τc = 0 (c = 0 or τ = 0) returns the
// average plus (τc)·f(x) = ±0, the form every reaction-free result of the
// rule has had (signed zeros included).
//
// Error contract of the point rule (apply_at), per node at x = h·i + xmin:
//   a(x) NaN, infinite or negative (−0 passes)
//       DomainViolation "a(x) must be finite and >= 0 (Theorem 6: inf a > 0)", value x
//   a sampling or coefficient-evaluation error: passed on unchanged.
// b and c are not looked at by the rule; the builders of the state classes
// refuse non-finite ones before a kernel is made.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/sampled_coeff.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/transport_sample.hpp"

namespace quorvane {

inline constexpr const char* kShiftBadDiffusion = "a(x) must be finite and >= 0 (Theorem 6: inf a > 0)";

// The reaction factor of one step at a node, tau_c = τ·c(x): e^{τc}, and
// exactly 1 for τc = 0.
inline double shift_reaction_factor(double tau_c) { return tau_c == 0.0 ? 1.0 : std::exp(tau_c); }

// The node's new value from its averaged samples `avg` and its own value fi
// (see the top of this file).
inline double shift_react(double tau_c, double fi, double avg) {
  return tau_c == 0.0 ? tau_c * fi + avg : std::exp(tau_c) * avg;
}

struct ShiftChernoff1D {
  std::optional<CustomCoeffs<3>> coeffs{};  // (a, b, c); absent = the plain fields below
  Grid1D<double> grid{};
  PlainCoeff a = &coef_zero;
  PlainCoeff b = &coef_zero;
  PlainCoeff c = &coef_zero;
  double c_norm_bound = 0.0;  // growth bound carried for callers; not read by the rule

  // Constant a, b, c as three shared closures; bound (|a| + |b|) + |c|.
  static ShiftChernoff1D constant(const Grid1D<double>& grid, double a, double b, double c);
  // Built-in plain functions (for example a = coef_one_half, b = c = coef_zero).
  static ShiftChernoff1D builtin(const Grid1D<double>& grid, PlainCoeff a, PlainCoeff b, PlainCoeff c,
                                 double bound);

  // F(τ)f at node i: a, b, c evaluated at the node (all three before the check
  // of a), then the samples at x + d, x − d and x + 2bτ, d = 2√(aτ).  Pure;
  // safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The reach the step driver checks before a step (step_range.hpp):
  // max(2√(aτ), 2|b|τ) for a and b known to be constant (a finite and >= 0, b
  // finite); none otherwise, every sample then being checked as it is taken.
  std::optional<double> step_reach(double tau) const;

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;

  std::size_t order() const { return 1; }

  // Whether b is known to be one value everywhere: its drift samples then all
  // take the shape of a constant drift (transport_sample.hpp), and no other
  // node's b is read.
  bool uniform_drift() const;

  // apply_at with b at node j given by node_drift(j) -> Result<double> (the
  // shape of the drift sample reads it).
  template <class NodeDrift>
  Result<double> apply_at_with(const GridFn1D<double>& f, std::size_t i, double tau,
                               const NodeDrift& node_drift) const;

  // b at node j (the plain or custom b at grid.node(j)).
  Result<double> drift_at_node(std::size_t j) const;

};

// A kernel over three shared closures (a, b, c), own plain fields coef_zero,
// with `bound` recorded unchecked.  Null closures are an internal fault.
ShiftChernoff1D shared_coeff_triple(SharedCoeff a, SharedCoeff b, SharedCoeff c, double bound,
                                    const Grid1D<double>& grid);

// The same for three constants-or-tables, each moved into its own shared
// closure.
ShiftChernoff1D const_or_sampled_coeffs(ConstOrSampled a, ConstOrSampled b, ConstOrSampled c,
                                        const Grid1D<double>& grid, double bound);

// (‖a‖∞ + ‖b‖∞) + ‖c‖∞ of three constants-or-tables.
double schedule_segment_bound(const ConstOrSampled& a, const ConstOrSampled& b, const ConstOrSampled& c);

}  // namespace quorvane
