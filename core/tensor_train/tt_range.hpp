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
// A bound decides at once for almost every train: every slice G_k[:, i, :]
// has an operator norm at most its Frobenius norm, so |u[i]| is at most
// 2^exponent times the product over the cores of their largest slice norm.
// Only when that bound reaches 2^1024 are the partial chains searched, depth
// first and largest bound first, each pruned as soon as its norm times the
// bound of the cores after it stays below 2^1024: a chain that reaches the
// last core is an entry, computed as inner_separable computes it, and refused
// when it is not a double.  For a rank-1 train the bound is the largest entry
// itself; for rounded trains the search visits the partial chains whose norm
// is within the bound's slack of the top of the range, so its cost stays
// far below that of a step except for results whose largest entries lie
// within a factor of about sqrt(number of entries) of the largest double.
//
// Error contract:
//   check_entries_in_range   DomainViolation "the result is not finite
//       (overflow from finite input)" with +inf or -inf (the sign of the first
//       entry found beyond the range), or the interrupt of `poll`, ticked per
//       partial chain with the entries it computes.
//   write_train_exponent     the same, then writes: the exponent goes into the
//       last core (each value rounded once, so entries below the smallest
//       double become 0), and where that would overflow the last core, the
//       part beyond goes into the cores before it, which have room for it
//       whenever every entry is a double.  The cores are unchanged on failure.
// The cores must be finite (the evolvers check every step's output first).
#pragma once

#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

Status check_entries_in_range(const std::vector<TtCore>& cores, long long exponent, WorkPoll& poll);

Status write_train_exponent(std::vector<TtCore>& cores, long long exponent, WorkPoll& poll);

}  // namespace quorvane
