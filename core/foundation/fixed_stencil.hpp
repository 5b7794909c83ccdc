// A rule that samples every node of a uniform grid at the same offsets, each
// through the septic Hermite rule, as one fixed convolution stencil.
//
// With a constant coefficient a point rule samples node i at x_i + δ_k with
// weights ω_k that do not depend on i.  The septic value at x_i + δ_k is a
// fixed linear combination of the node values i + c_k − 4 .. i + c_k + 5
// (c_k = ⌊δ_k/h⌋, boundary policy values beyond the ends), so the rule is
//   out_i = Σ_m W_m u_{i+m},   Σ_m W_m = 1.
// The weights are built once, in long double, from the offsets in node units,
// and applied in the symmetric difference form
//   out_i = u_i + Σ_{m>=1} Ŵ_m·((u_{i+m} − u_i) + (u_{i−m} − u_i)),
//   Ŵ_m = (W_m + W_{−m})/2,
// which keeps constants exactly and loses less to cancellation than the
// plain sum.  Against the rule sampled node by node (whose positions round
// with x_i) it differs at rounding level only.
//
// The stencil loop exists as a baseline build and as AVX2 and AVX-512 builds
// chosen at run time; all evaluate the same operations in the same order per
// node (no contraction into fused multiply-adds), so their results agree bit
// for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// One sample of a rule: weight ω and offset δ/h in node units.
struct StencilSample {
  long double weight;
  long double offset;
};

class FixedStencil {
 public:
  // Samples beyond this count are refused (the rules here take 7 at most).
  static constexpr std::size_t kMaxSamples = 8;
  static constexpr std::size_t kMaxTaps = 10 * kMaxSamples;

  // The stencil of the samples (each offset finite), or none when there are
  // more than kMaxSamples or its reach exceeds max_reach nodes.
  static std::optional<FixedStencil> of_septic_samples(std::span<const StencilSample> samples,
                                                       std::size_t max_reach);

  // M: the largest |m| with a non-zero weight (0 for the identity).
  std::size_t reach() const { return reach_; }
  // Taps m >= 1 with their weights Ŵ_m, by increasing m.
  std::size_t taps() const { return taps_; }
  const std::int64_t* offsets() const { return offsets_.data(); }
  const double* weights() const { return weights_.data(); }

 private:
  std::size_t reach_ = 0;
  std::size_t taps_ = 0;
  std::array<std::int64_t, kMaxTaps> offsets_{};
  std::array<double, kMaxTaps> weights_{};
};

// The degree-7 Hermite basis at fraction t of a cell, in F (long double for
// the stencils built here, double for the per-node weights of frozen
// coefficients): the weights of the value and of the rows D1, D2, D3
// (fd_stencils.hpp) at the cell's left node, then the same four at its right
// node.
template <class F>
std::array<F, 8> septic_basis(F t) {
  const F t2 = t * t, t3 = t2 * t, t4 = t2 * t2;
  const F s = F(1) - t;
  return {
      (((F(20) * t - F(70)) * t + F(84)) * t - F(35)) * t4 + F(1),
      (((F(10) * t - F(36)) * t + F(45)) * t - F(20)) * t4 + t,
      F(0.5) * ((((F(4) * t - F(15)) * t + F(20)) * t - F(10)) * t4 + t2),
      t3 * (s * s) * (s * s) / F(6),
      (((F(70) - F(20) * t) * t - F(84)) * t + F(35)) * t4,
      (((F(10) * t - F(34)) * t + F(39)) * t - F(15)) * t4,
      (((F(13) - F(4) * t) * t - F(14)) * t + F(5)) * (F(0.5) * t4),
      -t4 * (s * s) * s / F(6),
  };
}

// Instruction-set builds of the stencil loop.
enum class StencilIsa : std::uint8_t { Baseline, Avx2, Avx512 };
bool stencil_isa_supported(StencilIsa isa);
// The widest build this processor runs (checked once).
StencilIsa best_stencil_isa();

// out[k] = the stencil at u[k] for k in [0, count), u readable over
// [−reach, count + reach); out must not overlap u.  The build `isa` must be
// supported.
void apply_fixed_stencil(StencilIsa isa, const FixedStencil& s, const double* u, double* out, std::size_t count);

// out[b] for b in [0, count) = the stencil applied across parallel lines:
//   centre[b] + Σ_k Ŵ_k·((plus[k][b] − centre[b]) + (minus[k][b] − centre[b])),
// plus[k] and minus[k] holding the lines' nodes at +m_k and −m_k from the
// centre row (k = 0 .. taps − 1).  Each value is formed exactly as
// apply_fixed_stencil forms the value of a node whose neighbours hold the
// same values.  out overlaps none of the inputs.
void apply_fixed_stencil_across(StencilIsa isa, const FixedStencil& s, const double* centre,
                                const double* const* plus, const double* const* minus, double* out,
                                std::size_t count);

// Fewest nodes per worker of a threaded stencil step or evolution (the
// driver's threshold applies when it is larger): a stencil node costs a few
// nanoseconds, so below this a worker saves less than its hand-over costs.
inline constexpr std::uint64_t kStencilMinNodesPerWorker = 32768;

// dst = the stencil over src (n nodes, 2·reach < n), ghost values from src's
// boundary policy; in parallel with at least kStencilMinNodesPerWorker nodes
// per worker, bit-identical for every thread count.  dst is resized to n.  The two bands of 3·reach
// values around the ends are on the stack, or for a long reach two buffers
// from pool, given back empty.
void fixed_stencil_step(const FixedStencil& s, const GridFn1D<double>& src, GridFn1D<double>& dst,
                        ScratchPool<double>& pool);

// Workers of a stencil evolution over n nodes: the driver's plan with the
// threshold raised to kStencilMinNodesPerWorker; at least 1.
std::size_t stencil_workers(std::size_t n, std::size_t budget, std::uint64_t threshold);

// n_steps stencil steps alternating a -> b (odd steps), b -> a (even steps),
// so the result is in b for odd n_steps and in a for even ones, as the step
// loop of the Chernoff functions leaves it.  With more than one worker the
// nodes are cut into chunks of a few thousand nodes and all steps of the call
// run as one wavefront (detail::run_wavefront): a chunk takes its next step as
// soon as it and its two neighbours have taken the previous one, whoever
// runs it, so no step waits for a whole previous step and a preempted worker
// holds up only the chunks next to its own.  Each chunk's step is the one of
// fixed_stencil_step, so the bits do not depend on the thread count or the
// timing.  The calling thread polls for an interrupt between its chunks and
// while it waits; once it stops, every worker leaves at its next chunk and the
// call returns the interrupt's error, a and b then holding a mix of steps.
// The result is checked once at the end (a NaN or inf from finite input
// spreads through every later step).
Status fixed_stencil_steps(const FixedStencil& s, std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b,
                           ScratchPool<double>& pool);

}  // namespace quorvane
