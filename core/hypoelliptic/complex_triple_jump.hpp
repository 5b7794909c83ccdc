// The complex-time triple jump for the sub-Laplacian heat flow of the
// five-dimensional filiform group.
//
// K(c) is the palindromic Strang step
//     K(c) = X1(c/4) ∘ X2(c/2) ∘ X1(c/4)
// built from two Gaussian substeps: X1(s) smooths along axis 0 (generator
// ∂/∂x0), X2(s) smooths along the flow of the second generator.  For a real
// s > 0 a substep averages the grid function over the shifts √(2s)·ξ_k of the
// 32-point Gauss–Hermite rule, a centred Gaussian of variance s.  The triple
// jump
//     Ψ(τ) = K(γ⋆τ) ∘ K((1 − 2γ⋆)τ) ∘ K(γ⋆τ),
//     γ⋆ = 1/(2 + 2^{1/3}·e^{iπ/3}) = 0.3243964040201712 − 0.1345862724908067·i,
// cancels the third-order splitting error of K with sub-times whose real
// parts are all positive (a real coefficient would make the middle sub-time
// negative, which a heat step cannot take).  The price is a complex shift
// σ = √(2s): the real part moves the sample point, the imaginary part is
// handled by a Taylor expansion of f(p − i·ξ·Im σ) around the real point p,
//     f(p) − i·δ·f'(p) − ½·δ²·f''(p),   δ = ξ·Im σ,
// with the derivatives taken from the grid: differences of the interpolant
// around p whose step is one grid spacing, or |δ| where the shift is wider
// (a one-spacing step would amplify grid-scale content by (δ/h)² in every
// substep).  The quadratic term keeps each complex substep's real diffusion
// right to second order in the shift; with the linear term alone (the cell
// slope, kept reachable as ShiftTerms::linear for comparisons) every substep
// diffuses (Im σ)²/4 too much, 5–7 % over a whole step whatever τ is.
//
// The step approximates exp(τ/4·(X1² + X2²)): a substep exp(s·X²) is realised
// as a Gaussian average of variance s.  Measured on cos(2πx0) and cos(2πx1)
// against that heat flow, one step's excess diffusion stays below 0.15 % for
// τ = 0.04 … 0.005, and its error falls like τ² (first order over a fixed
// time): the composition is designed for order four, the truncated expansion
// of the imaginary shift leaves (ξ·Im σ)³ and higher terms.
//
// Layout: N = n0·n1·n2·n3·n4 values, axis 0 fastest, node (i0, …, i4) at
// i0 + n0·(i1 + n1·(i2 + n2·(i3 + n3·i4))); node coordinates xmin_a + i_a·h_a,
// h_a = (xmax_a − xmin_a)/(n_a − 1).  Only each axis's xmin, xmax and n are
// read; points outside the box take the values of the nearest face.
//
// Chart range: points outside the box take the values of its nearest face,
// a stand-in for the data beyond the chart that is harmless only while the
// samples stay near the box.  A step is refused (CflViolated, step-limit
// form, naming a τ that passes) when some substep takes its samples farther
// than one box width from their node along its generator's axis: ξ_max·Re σ
// > xmax − xmin on axis 0 for the X1 substeps or on axis 1 for the X2
// substeps, ξ_max = 7.1258 the outermost Gauss–Hermite node.  The binding
// substep is the middle X2 one (Re σ = 0.6299·√τ), so the limit is
// τ <= (box width)²/20.15 for equal axes; with the same box on every axis
// its samples along axes 2 to 4 (moved by x0·r and its powers, r the shift)
// are not bounded by it.  Beyond the limit the result tends to the face
// values (apply_real(1e20, cos x0) on [-π, π]^5 gave −1 at every node).
// Within it, a step whose X2 samples along axes 2 to 4 would lie beyond the
// representable grid range (their displacement, up to r³·|x0|/6 + …, not
// finite or 2^52 cells or more; boxes far from the origin or of huge width)
// is refused with step_range.hpp's OutOfDomain error.
//
// Errors: τ NaN, infinite or < 0 (−0.0 passes) → DomainViolation
// "tau must be finite and >= 0" (value τ); a τ
// beyond the chart range → CflViolated (above); a
// sub-time with a non-finite or negative real part or a non-finite imaginary
// part → DomainViolation "ComplexTripleJump: complex sub-time must have
// Re(c) >= 0" (value Re c; cannot fire after the τ check); a non-finite
// input value (or part) → "all values must be finite (no NaN/Inf)" with the
// first such value, before any work; a result that is not finite → "the
// result is not finite (overflow from finite input)" with the first
// non-finite part in index order (real part before imaginary part).
// Interrupts are polled between blocks of lines of every substep (a few tens
// of milliseconds of work each).  Each call takes three complex
// buffers of N values; an allocation failure is std::bad_alloc.  The
// substeps spread their nodes over the thread budget; every node's value is
// computed by the same arithmetic on any thread, so results do not depend on
// the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "foundation/complex_pair.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/result.hpp"
#include "hypoelliptic/vector_fields.hpp"

namespace quorvane {


// The principal square root, with the signed-zero and axis cases exact:
// (a, 0) with a ≥ +0 → (√a, 0); (a, ±0) with a < 0 → (0, ±√−a);
// (0, b ≠ 0) → √(|b|/2)·(1, sign b); otherwise √(hypot)·(cos φ/2, sin φ/2).
Cplx complex_sqrt(Cplx w);

// Five axes and their complex node values.
struct CplxGridFn5 {
  std::array<Grid1D<double>, 5> axes{};
  std::vector<Cplx> values;

  // n0·n1·n2·n3·n4; SIZE_MAX when the product overflows.
  std::size_t len() const;

  // Every axis needs n ≥ 2 and a finite spacing > 0 ("CplxGridFn5: every
  // axis needs n >= 2 nodes and a finite spacing > 0", value the axis's n);
  // then the values must number len() ("CplxGridFn5: values.len() must equal
  // the product of the axis sizes", value the length).
  static Result<CplxGridFn5> create(const std::array<Grid1D<double>, 5>& axes, std::vector<Cplx> values);
  // The same axes with values (u_k, 0).
  static CplxGridFn5 from_real(const GridFnND<double, 5>& u);
};

// Which terms of the Taylor expansion in the imaginary shift the substeps use.
enum class ShiftTerms {
  quadratic,  // f − i·δ·f' − ½·δ²·f'': the step's own realisation
  linear,     // f − i·δ·f' only; over-diffuses, kept to measure against
};

// dst = X1(s) src (generator ∂/∂x0); dst has src.len() entries and must not
// alias src.values.  s = 0 (both parts zero) copies.  Per node: for each
// Gauss–Hermite node ξ_k, p = x0 − Re σ·ξ_k is read by linear interpolation
// along axis 0 with its cell's slope (quadratic terms: the central
// differences of the interpolant with step max(cell, |δ|), the slope taking
// that step only where |δ| exceeds the cell); p at or beyond an end reads
// that end's value with slope and curvature zero.
void complex_x1_substep(Cplx s, const CplxGridFn5& src, std::span<Cplx> dst,
                        ShiftTerms terms = ShiftTerms::quadratic);

// dst = X2(s) src: for each ξ_k the point is moved by the time −Re σ·ξ_k flow
// of the field (0, 1, x0, x2, x3) in closed form and sampled five-linearly;
// the derivative along the field's axis-1/axis-2 part,
// D = ∂1 f + x0·∂2 f, comes from central differences with one grid spacing,
// and D² from the second difference along the direction (1, x0) of axes 1
// and 2 with step max(axis-1 spacing, |δ|) (D too takes that step where |δ|
// exceeds the spacing).  The corrections are skipped where
// |ξ_k·Im σ| < 1e-30.  Same size and aliasing rules as complex_x1_substep.
void complex_x2_substep(Cplx s, const CplxGridFn5& src, std::span<Cplx> dst,
                        ShiftTerms terms = ShiftTerms::quadratic);

// Five-linear interpolation of src at p over the 32 corners of the cell; a
// coordinate at or beyond an end of its axis takes that end (fraction 0).
Cplx sample_cplx_5d(const std::array<double, 5>& p, const CplxGridFn5& src);

// The sub-time factors γ⋆, 1 − 2γ⋆, γ⋆ in the order the steps use them.
inline constexpr std::array<Cplx, 3> kTripleJumpFactors{{{0.3243964040201712, -0.1345862724908067},
                                                          {0.35120719195965755, 0.2691725449816134},
                                                          {0.3243964040201712, -0.1345862724908067}}};

// |2γ³ + m³| for the factor γ and the middle factor m (m = 1 − 2γ for a
// consistent table; the cubic 2γ³ + (1 − 2γ)³ = 0 makes the composition
// cancel the third-order error).
double triple_jump_residual(Cplx gamma, Cplx middle);

// True iff the tabulated factors solve the cubic to 1e-12, the middle factor
// is 1 − 2γ⋆ to rounding, and both real parts are > 0.
bool verify_gamma_star_table(Cplx gamma, Cplx middle);
bool verify_gamma_star();

// The largest τ that check_chart_range accepts on these axes.
double max_chart_tau(const std::array<Grid1D<double>, 5>& axes);
// CflViolated (step-limit form, naming a τ that passes both checks) unless τ
// is within the chart range; then the representable-range refusal of the
// X2 samples along axes 2 to 4.
Status check_chart_range(double tau, const std::array<Grid1D<double>, 5>& axes);

struct ComplexTripleJump {
  CarnotFields fields;  // the filiform set; carried to describe the operator, not evaluated
  ShiftTerms terms = ShiftTerms::quadratic;

  // Ψ(τ)ψ on ψ's axes; ψ is not modified.
  Result<CplxGridFn5> apply(double tau, const CplxGridFn5& psi) const;
  // Re Ψ(τ)(u + 0·i) on u's grid, bit for bit the real part of
  // apply(τ, CplxGridFn5::from_real(u)).
  Result<GridFnND<double, 5>> apply_real(double tau, const GridFnND<double, 5>& u) const;

 private:
  // The three K steps on `cur` (the state, replaced by the result).
  Status run(double tau, const std::array<Grid1D<double>, 5>& axes, std::vector<Cplx>& cur) const;
};

}  // namespace quorvane
