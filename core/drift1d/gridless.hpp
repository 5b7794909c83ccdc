// The gridless Chernoff step of ∂_t u = a·u_xx + b·u_x + c·u (constant a, b, c)
// on a signed Dirac measure: every atom (x, w) is replaced by three children
//   (x + h, w/4), (x − h, w/4), (x + k, w/2),   h = 2√(aτ), k = 2bτ,
// atoms that share a cell of a uniform histogram are then merged into one atom
// at their weighted mean (the WeightedVoronoi reduction, at most voronoi_cap
// atoms; GaussianBackground skips it), and finally every weight is multiplied
// by the reaction factor τc + 1 (only when c ≠ 0).
//
// The reduction runs when the 3n children outnumber the cap.  Over the range
// [lo, hi] of the positions, widened by pad = 1e-9·(hi − lo) + 1e-300 at both
// ends, the children fall into B = min(cap, voronoi_bins_per_axis(cap, 1))
// equal cells; a cell keeps one atom (S/W, W) with W its total weight and S
// its first moment, or none when W cancels to exactly 0.  Total weight and
// first moment are thereby kept; the atom order is the cell order.
//
// Error contract of step (DomainViolation {what, value}):
//   τ finite, >= 0 (−0 passes)  "tau must be finite and >= 0" (τ)
//   a >= 0                      "a must be >= 0" (a)
//   c >= 0 or τ·|c| <= 1        "tau * |c| must be <= 1 for c < 0" (τ): the
//                               reaction factor 1 + τc would be negative
//                               (measure_state.hpp)
//   cap >= 1 (WeightedVoronoi)  "voronoi_cap must be >= 1" (0)
//   when merging, every child weight and every cell sum W finite
//                               "a weight is not finite after the Voronoi reduction"
//                               (the first non-finite one)
//   every resulting position and weight finite (an overflowing reaction factor
//   or position): the non-finite-result error of foundation/finite.hpp.
//   An interrupt, polled every 4096 atoms (or cells) of each pass over them.
// The result is built aside: on any failure dst is left as it was.  src and
// dst may be the same measure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drift1d/measure_state.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Cells per axis of a cap spread over d dimensions: 1 when cap or d is 0, else
// max(1, ⌊cap^(1/d)⌋) with the power taken in double precision and converted
// to an unsigned integer with saturation (negative or NaN → 0, too large → the
// largest value).
std::uint64_t voronoi_bins_per_axis(std::uint64_t cap, std::uint64_t d) noexcept;

enum class GridlessReduction : std::uint8_t { WeightedVoronoi, GaussianBackground };

struct GridlessEvolver {
  GridlessReduction reduction = GridlessReduction::WeightedVoronoi;
  std::uint64_t voronoi_cap = 64;  // read only by WeightedVoronoi
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;

  // One step of size tau from src into dst (contract above).  Allocates the
  // 3n children, and when merging two arrays of B cells and the merged list.
  Status step(const MeasureState& src, MeasureState& dst, double tau) const;

  // n_steps steps of size t_final / n_steps applied to state, alternating
  // between two work measures; polls for interrupts between steps.  state is
  // replaced only when every step succeeded.  n_steps >= 1 and t_final are
  // the caller's checks; a step's error is returned as it is.
  Status evolve(MeasureState& state, double t_final, std::uint64_t n_steps) const;

  // Atom count after one step from n atoms, as an upper bound: 3n when nothing
  // merges (GaussianBackground, or 3n <= cap), else the cap.  Saturating.
  std::uint64_t count_after_step(std::uint64_t n) const noexcept;
  // True when no step of n_steps steps from n atoms builds more than kMaxAtoms
  // children.  Follows the counts until they settle, so any n_steps is cheap.
  bool steps_within_atom_limit(std::uint64_t n, std::uint64_t n_steps) const noexcept;
};

}  // namespace quorvane
