// Reverse-mode gradient of an evolution by the shift rule with per-node
// coefficient arrays:
//
//   u^{k+1}_j = e^{τc_j}·[¼u^k(x_j + h_j) + ¼u^k(x_j − h_j) + ½ũ^k(x_j + 2b_jτ)],
//   h_j = 2√(a_jτ), k = 0 … N − 1, u^k(·) the grid interpolant of the node values
// and ũ^k(·) their transport sample (transport_row.hpp; u^k where 2b_jτ
// = 0, the sample then lying on its node): the step of ShiftChernoff1D,
// shift1d.hpp, reaction factor included, each node's value computed by its
// shift_step_value (the kernel's bits on the same node coefficients).
// Under the linear policy the samples beyond the ends read the lines the
// step reads: off u^k where no data enter (the one-sided slope, or a secant
// where the data there are one line), and where data enter the line read
// once from u^0 and carried by the steps' own map on a line (the own foot's,
// shift_line_carry, shift1d.hpp, taking the part e^{−2τa/h²} of it beside a
// diffusion and the rest off u^k); Fᵀ transposes that map: each sample's
// weights on the two slopes are scattered through the slope its step read,
// and the cotangent of a carried slope runs back through the steps beside
// λ.  At the nodes where that step takes
// the diffusion pair convex (a b that varies) the two diffusion samples are
// the pair's, ∂/∂a their slope in the displacement.
//
// Given λ_N = ∂J/∂u^N, shift1d_coeff_gradient returns, for θ one of a, b, c,
//   out_i = Σ_{k=N..1} λ_k[i] · ∂u^k[i]/∂θ_i,   λ_{k−1} = Fᵀλ_k,
// where the slopes inside ∂/∂a and ∂/∂b are central differences of u^k and
// ũ^k with half-width 10⁻⁴·dx (ũ^k is a polynomial in each cell, so away
// from the nodes this is its slope to rounding), plus, under the linear
// policy where data enter, the carried lines' own dependence on the three
// end nodes of a, b and c.  Fᵀ is applied exactly by scattering
// every node's cotangent, times its reaction factor, over the nodes its three
// samples were interpolated from (the sampler rows).
//
// Error contract (first failing check wins, each a DomainViolation):
//   any array length != grid.n
//       "an array does not hold one value per grid node", value the length
//   τ not finite or not > 0
//       "tau = t / n_steps must be finite and > 0", value τ
//   wrt = a and some a_i <= 0 (−0 included)
//       "with wrt=\"a\", a must be > 0 at every node (the derivative in a is
//       undefined at a <= 0); a node has a = ", value a_i (shown)
//   wrt = b or c and some a_i < 0 (or NaN)
//       "a must be >= 0 at every node; a node has a = ", value a_i (shown)
//   under the linear policy, an answer of the forward evolution that
//       overflows at an end where data enter (entering_overflow.hpp):
//       DomainViolation kEnteringOverflow (NanInf) naming t = tau n_steps
//       and the largest t that passes, before any step
//   under the linear policy, b varying: a step whose forward drift sample
//       is not its own foot x + 2bτ (shift_foot_substeps, shift1d.hpp: the
//       forward step integrates its characteristic, which is not
//       differentiated here, or refuses the step): CflViolated naming the
//       largest step whose forward foot is its own (check_shift_own_foot)
//   under the linear policy, c varying: a step whose reaction changes too
//       much along its reach (check_shift_reaction, as the forward step)
//   a sampling error: passed on unchanged;
//   a non-finite gradient: "the result is not finite (overflow from finite input)" with the
//   first such entry (out is then partly meaningless);
//   an interrupt, polled between steps of both sweeps.
// The sign checks run before any forward step.
//
// Memory: the trajectory is not stored.  About √N checkpoints are kept; each
// segment between two of them is recomputed once and walked backwards, so the
// result equals the stored-trajectory sweep bit for bit.  The sampler rows
// depend only on a, b, τ and the grid and are built once per call.  Working
// memory is about (2√N + 6)·n values plus 3n rows of 20 pairs; a size that
// does not fit the address space is refused with std::bad_alloc before any
// allocation.  Serial, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/checkpoints.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

enum class ShiftCoeff : std::uint8_t { A = 0, B = 1, C = 2 };

// The weights with which sampling on `grid` combines node values at x: at
// most 20 (node, weight) pairs.
// Under the linear policy a sample may also read the lines beyond the ends
// that its step reads (end_line.hpp): their slopes' weights.
struct SamplerRow {
  static constexpr std::size_t kMax = 20;
  std::size_t len = 0;
  std::size_t node[kMax]{};
  double weight[kMax]{};
  double slope_lo = 0.0;
  double slope_hi = 0.0;
};

// The row of a sample at local coordinate r = x − xmin (the form in which the
// steps place their samples, sample.hpp).  Candidates i₀ − 6 … i₀ + 7 (i₀ =
// ⌊r/dx⌋, saturated to int64; every index sum saturates), folded into [0, n)
// by Reflect or Periodic and dropped for Zero and Linear, then the end nodes
// 0, 1, 2, n − 1, n − 2, n − 3, each listed once; each weight is the sample at
// r of the unit vector of its node.  `probe` is a grid function of n zeros on
// the sampling grid; it is all zeros again afterwards (a length other than n
// is an internal fault).
Result<SamplerRow> sampler_row_local(GridFn1D<double>& probe, double r);

// sampler_row_local for a sample a step takes: a position beyond the
// representable grid range is refused first (step_range.hpp).
Result<SamplerRow> step_sampler_row_local(GridFn1D<double>& probe, double r);

// next = Fᵀλ for the step from u with coefficient arrays a, b, c (length n
// each) and step τ, its drift sample at x + 2bτ: under the linear policy
// beside a drift that varies, the forward step's sample where the forward
// step keeps its own foot (check_shift_own_foot, shift1d.hpp), which
// shift1d_coeff_gradient checks; under the linear policy the transpose of
// the map that step applies to u, the slopes of the lines beyond the ends
// read off u as the step reads them (the one-sided slope or a secant, two
// different linear maps).  next is overwritten; probe as for
// sampler_row_local, on `grid`.
Status shift1d_adjoint_step(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                            std::span<const double> c, double tau, std::span<const double> u,
                            std::span<const double> lambda, std::span<double> next, GridFn1D<double>& probe);

// The gradient described at the top of this file, written into out.
Status shift1d_coeff_gradient(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                              std::span<const double> c, double tau, std::uint64_t n_steps, ShiftCoeff wrt,
                              std::span<const double> u0, std::span<const double> dj_du_n, std::span<double> out);

}  // namespace quorvane
