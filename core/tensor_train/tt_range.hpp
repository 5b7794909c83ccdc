// The end of an evolve: a train kept as cores * 2^exponent (tt_scale.hpp) is
// checked against the double range on its true scale, and the exponent is
// written into its cores.
//
// An entry of the represented array is a chain of products of core slices,
// u[i] = G_0[:, i_0, :] ... G_{d-1}[:, i_{d-1}, :] * 2^exponent.  The train's
// norm or its last core may lie far beyond the largest double while every
// entry is one (the norm exceeds the largest entry by up to the square root of
// the number of entries), so the check is made on the entries, as
// TtState.inner_separable computes them: the chain from core 0 with each
// partial product brought to unit size by a power of two.
//
// A bound decides at once for almost every train.  One pass over the cores,
// from the last to the first, bounds the entries that continue a partial
// chain through core k by sum_a |v_a| s_k[a] (s_k >= 0, one value per left
// index; the absolute values of the cores propagated from the right, with a
// slack for the rounding of the chain's sums of a few units in the last
// place per core).  Only when the bound of the whole train reaches 2^1024 are
// the partial chains searched, depth first and largest bound first, each
// pruned as soon as its bound stays below 2^1024: a chain that reaches the
// last core is an entry, computed as inner_separable computes it, and refused
// when it is not a double.  Where every rank from a core on is 1, the chain of
// the largest magnitudes is the largest entry of all the chains below it
// (rounding to nearest is monotone), so one chain decides them: a rank-1
// train is decided with one pass over its slices however close its entries
// lie to the largest double, and a search never descends past the last bond
// of rank above 1.  For a rank-1 train the bound is the largest entry up to
// the slack (about d (r + 8) 2^-52 relative), so the search runs only for
// entries within that of the largest double.  For higher ranks the bound
// exceeds the largest entry by the cancellation and the misaligned maxima of
// the cores' absolute values, and the search visits the partial chains whose
// bound lies within that factor of 2^1024: one pass over the slices where the
// largest entries stand out, but up to all n^d chains where every entry lies
// there.  So the search has a budget: it multiplies at most 64 slices per
// slice of the train (each costing r_left * r_right products, what a rounding
// spends per slice), about 64 passes over the train, a fixed multiple of one
// step at any number of axes.  A train it cannot decide within that is
// refused as undecided, never accepted, and the refusal names the power of
// two by which the state, scaled, passes at once (its bound then lies below
// 2^1024).  A verdict is never wrong: a train is accepted only where its bound
// or its computed entries show every entry to be a double, refused as
// overflowing only on an entry found beyond the range.  Measured: rank-1
// trains and TtCoupledEvolver results (ranks up to 3, 7 axes of 6 points)
// whose largest entry lies within 1e-10 of the top, at most one pass over the
// slices; nearly flat data (1 + 1e-4 cos) after a coupled step (ranks 3),
// entries at 0.9 times the largest double: refused after the budget, one
// TtEvolver step then costing 6 to 8 times the step at scale 1, and passing
// at once scaled by 2^-5 on 8 or 9 axes of 8 points, 2^-7 on 12 and 2^-8 on
// 16 axes of 3 points (the bound's excess over the largest entry).  That
// excess grows with the number of axes, so such a train is refused already
// where its largest entry lies well below the top: the largest accepted is
// about 2^-3 of the largest double on 8 axes of 8 points, 2^-3.4 on 9,
// 2^-5.3 on 12, 2^-6.5 on 14, 2^-8.2 on 16; on axes of 3 points 2^-5.5 on
// 16, 2^-7.8 on 20 and 2^-9.9 on 24.  range_search_visits counts the slices
// the search multiplies (n per partial chain it expands).
//
// Error contract:
//   check_entries_in_range   DomainViolation "the result is not finite
//       (overflow from finite input)" with +inf or -inf (the sign of the first
//       entry found beyond the range); DomainViolation kRangeUndecided, shown
//       with the factor that passes (a power of two below 1), when the search
//       spends its budget without a verdict; or the interrupt of `poll`,
//       ticked per row of the bound pass and per partial chain with the
//       entries it computes.  Allocates a copy of the cores at unit size and one set of
//       work arrays per core.
//   write_train_exponent     the same, then writes: the exponent goes into the
//       last core (each value rounded once, so entries below the smallest
//       double become 0), and where that would overflow the last core, the
//       part beyond goes into the cores before it, which have room for it
//       whenever every entry is a double.  The cores are unchanged on failure.
// The cores must be finite (the evolvers check every step's output first).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

// The refusal of a train whose entries the bounded search could not show to
// be doubles; the value shown after it is the power of two by which the
// state, scaled before its evolve, passes at once.
inline constexpr const char* kRangeUndecided =
    "the entries of the result could not be shown to lie within the double range: their bound reaches "
    "the largest double, which it can for entries a factor below it that grows with the number of axes "
    "(about 2^8 on 16 axes of nearly flat data), and too many of them lie under it to be searched at a "
    "bounded cost; the state scaled by this factor or less passes at once: ";

Status check_entries_in_range(const std::vector<TtCore>& cores, long long exponent, WorkPoll& poll);

// The number of core slices the range search has multiplied on the calling
// thread since it started (n per partial chain it expands; the bound pass,
// one pass over the cores per check, is not counted).  For tests that the
// search's cost stays that of a pass over the train.
std::uint64_t range_search_visits() noexcept;

Status write_train_exponent(std::vector<TtCore>& cores, long long exponent, WorkPoll& poll);

}  // namespace quorvane
