// Under the linear boundary policy, the refusals of an evolution whose answer
// at an end where data enter is not determined at double precision, or
// overflows.
//
// Beyond an end the linear policy continues the data, the drift and the
// reaction by their lines, so the problem solved there is the far-field one:
// in the outward coordinate y (y = x − xmax at the high end, xmin − x at the
// low end) the end's value u and slope p = u_y follow
//
//   (u, p)' = M (u, p),   M = c I + N,   N = [[0, b], [c', g]],
//
// b the drift's outward component at the end, g = b_y its outward slope, c
// the reaction and c' = c_y its outward slope.  Data enter where b > 0; where
// also g > 0 the drift stretches the entering line, and the part of (u, p)
// on N's growing eigenvector grows by e^(g t) faster than the end's value:
// [e^(Nt)]_01 carries a slope into the value.  A slope the data's own line
// has is carried so, and so is the rounding every step makes in the end's
// slope: a share of the values' size a step, and more the more cells the
// end's feet move.  Over n steps of tau = t / n, with beta = b / (g h) the
// cells the end's drift moves while the line stretches by e, that rounding
// carried to t is at most
//
//   R(t) = kRoundingMargin · 2^-52 · |u|max · e^(ct) / h ·
//          (|[e^(Nt)]_01| + (b / h + 1 / tau) sum_(j<n) tau |[e^(N j tau)]_01|),
//
// the three terms the rounding of the data's own end slope, the rounding
// that grows with the cells the feet move and the rounding every step
// makes, each step's carried over the steps after it (for a complex pair of
// eigenvalues the sum is bounded by the integral of the envelope).
// Measured on the drift classes (6,840 runs of constant data beside drifts
// that grow where data enter, linear and curved, with and without a uniform
// reaction and a diffusion, 17 to 1025 nodes, both ends, 0.02 to 30 cells a
// step and the adaptive substeps), what they do stays within 5.9 times
// R / kRoundingMargin, and within 27 times it beside a reaction that varies
// where data enter (DriftReaction1D and the 2-D class, 17 to 257 nodes):
// kRoundingMargin = 32.
// The answer's size at t is at least S(t) = max(|u(t)|, |u|max · e^(min(c,0) t)),
// u(t) = [e^(Mt) (u, p)]_0 the data's own far-field end value.  At time t an
// end is
//   - undetermined where R(t) > kDeterminedShare · S(t): the data are flat or
//     nearly flat there (their own slope not far above the rounding of it),
//     and the stretched rounding outgrows the answer;
//   - overflowing where it is not undetermined and |u(t)| exceeds the
//     largest double by e^20 or more (a margin for the scheme's own error);
//   - determined otherwise.
// A constant's value does not grow: its end slope is zero, so it is
// undetermined once the stretched rounding passes a millionth of it, never
// an overflow; data with a slope at the end (sin pi x + x/2 beside b = 400x)
// are determined until their answer overflows.  A uniform reaction scales
// the answer and the rounding alike and moves no limit.  Ends where no data
// enter, or where the drift does not grow outwards (g <= 0, a drift equal at
// the end's three nodes among them), are always determined.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/core_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Share of the answer's size up to which the stretched rounding may reach.
inline constexpr double kDeterminedShare = 1e-6;
// Factor on the measured rounding of the end's slope (see the top of this file).
inline constexpr double kRoundingMargin = 32.0;

inline constexpr const char* kEnteringUndetermined =
    "the answer is not determined at double precision at this t: under the linear boundary the drift grows "
    "outwards at an end where data enter, and the data there are too flat for their own slope to outweigh "
    "the rounding the drift stretches (beyond 1e-6 of the answer); it is determined for t <= ";
inline constexpr const char* kEnteringOverflow =
    "the result overflows: under the linear boundary the data entering at an end grow past the largest double "
    "by the end of the evolution";

// A quantity at an end node and the two nodes inward of it.
struct EndNodes {
  double end = 0.0;
  double next = 0.0;
  double third = 0.0;
};

// One end of a line of nodes of spacing h: the data, the drift's outward
// component (the drift at a high end, its negative at a low end) and the
// reaction there.
struct EnteringEnd {
  EndNodes data;
  EndNodes drift;
  EndNodes reaction;
  double h = 1.0;
};

enum class EnteringFate { Determined, Undetermined, Overflows };

// The fate of an evolution over time t >= 0 in `steps` steps (>= 1) at
// `end`, for data whose largest magnitude is `size` (see the top of this
// file).
EnteringFate entering_fate(const EnteringEnd& end, double size, double t, std::size_t steps);

// Whether `end` can refuse any t: data enter there and the drift grows
// outwards.
bool entering_grows(const EnteringEnd& end);

// The largest time in [0, t) at which `end` is determined (in as many
// steps), for a t at which it is not.
double entering_limit(const EnteringEnd& end, double size, double t, std::size_t steps);

// The refusal of an evolution over time t in `steps` steps of data of
// largest magnitude `size` at the ends that for_each_end(visit) hands to
// visit(const EnteringEnd&) -> Status (an error of either, an interrupt say,
// is returned as it is): where an end is undetermined, DomainViolation
// kEnteringUndetermined shown with the largest t of four significant digits
// at which every end is determined (OutOfDomain at the Python boundary);
// else, where one overflows, DomainViolation kEnteringOverflow with an
// infinite value (NanInf).
template <class ForEachEnd>
Status check_entering_ends(double t, std::size_t steps, double size, const ForEachEnd& for_each_end) {
  if (!(t > 0.0) || !(size > 0.0)) return ok_status();
  bool undetermined = false;
  bool overflows = false;
  QV_TRY(for_each_end([&](const EnteringEnd& e) -> Status {
    const EnteringFate fate = entering_fate(e, size, t, steps);
    undetermined = undetermined || fate == EnteringFate::Undetermined;
    overflows = overflows || fate == EnteringFate::Overflows;
    return ok_status();
  }));
  if (undetermined) {
    // The smallest of the ends' limits: an end determined at the limit so
    // far found needs no search.
    double limit = t;
    QV_TRY(for_each_end([&](const EnteringEnd& e) -> Status {
      if (entering_fate(e, size, limit, steps) != EnteringFate::Determined)
        limit = entering_limit(e, size, limit, steps);
      return ok_status();
    }));
    Status failed = ok_status();
    const auto passes = [&](double s) {
      bool all = true;
      const Status st = for_each_end([&](const EnteringEnd& e) -> Status {
        all = all && entering_fate(e, size, s, steps) == EnteringFate::Determined;
        return ok_status();
      });
      if (!st.ok()) failed = st;
      return st.ok() && all;
    };
    double named = four_digit_passing(limit, passes);
    QV_TRY(failed);
    if (!(named > 0.0)) named = limit;
    return Err(CoreError::domain_violation_shown(kEnteringUndetermined, named));
  }
  if (overflows) return Err(CoreError::domain_violation(kEnteringOverflow, std::numeric_limits<double>::infinity()));
  return ok_status();
}

// The same for a 1-D evolution of the values u (one per node of `grid`, n >=
// 3) over time t in `steps` steps under the linear policy, the drift and the reaction at node j given by
// drift_at(j) and reaction_at(j) -> Result<double> (their errors pass
// through); nothing for any other policy.  The values are scanned for their
// size only where an end can refuse, polled per stride.
template <class DriftAt, class ReactionAt>
Status check_entering_growth_1d(const Grid1D<double>& grid, std::span<const double> u, double t, std::size_t steps,
                                const DriftAt& drift_at, const ReactionAt& reaction_at) {
  const std::size_t n = grid.n;
  if (grid.boundary.tag != BoundaryTag::Linear || !(t > 0.0) || n < 3 || u.size() != n) return ok_status();
  EnteringEnd ends[2];
  std::size_t count = 0;
  for (const bool high : {false, true}) {
    const std::size_t at[3] = {high ? n - 1 : 0, high ? n - 2 : 1, high ? n - 3 : 2};
    EnteringEnd e;
    e.h = grid.spacing();
    double* drift[3] = {&e.drift.end, &e.drift.next, &e.drift.third};
    double* reaction[3] = {&e.reaction.end, &e.reaction.next, &e.reaction.third};
    for (std::size_t k = 0; k < 3; ++k) {
      QV_ASSIGN_OR_RETURN(const double b, drift_at(at[k]));
      QV_ASSIGN_OR_RETURN(*reaction[k], reaction_at(at[k]));
      *drift[k] = high ? b : -b;
    }
    e.data = EndNodes{u[at[0]], u[at[1]], u[at[2]]};
    if (entering_grows(e)) ends[count++] = e;
  }
  if (count == 0) return ok_status();
  double size = 0.0;
  WorkPoll poll;
  for (double v : u) {
    size = std::fmax(size, std::fabs(v));
    QV_TRY(poll.tick());
  }
  return check_entering_ends(t, steps, size, [&](const auto& visit) -> Status {
    for (std::size_t k = 0; k < count; ++k) QV_TRY(visit(ends[k]));
    return ok_status();
  });
}

// The same for an evolution of the values u (x fastest) on a tensor grid
// over time t in `steps` steps under the linear policy (every axis's), the drift's component along axis d
// at node k given by drift_at(k, d) and the reaction by reaction_at(k): along
// each axis every line of nodes is a 1-D problem at its two ends.  The ends
// are visited polled per stride, and the values scanned for their size only
// where an end can refuse.
template <std::size_t D, class DriftAt, class ReactionAt>
Status check_entering_growth_nd(const GridND<D>& grid, std::span<const double> u, double t, std::size_t steps,
                                const DriftAt& drift_at, const ReactionAt& reaction_at) {
  if (!(t > 0.0) || u.size() != grid.len()) return ok_status();
  for (const Grid1D<double>& axis : grid.axes)
    if (axis.boundary.tag != BoundaryTag::Linear || axis.n < 3) return ok_status();
  const std::size_t total = u.size();
  // visit(end) for each end of a line along an axis that can refuse.
  const auto for_each_end = [&](const auto& visit) -> Status {
    WorkPoll poll;
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t n = grid.axes[d].n;
      const std::size_t s = grid.stride(d);
      const std::size_t outer = total / (s * n);
      for (std::size_t hi = 0; hi < outer; ++hi) {
        for (std::size_t lo = 0; lo < s; ++lo) {
          const std::size_t first = lo + hi * s * n;
          for (const bool high : {false, true}) {
            QV_TRY(poll.tick());
            const std::size_t at[3] = {first + s * (high ? n - 1 : 0), first + s * (high ? n - 2 : 1),
                                       first + s * (high ? n - 3 : 2)};
            EnteringEnd e;
            e.h = grid.axes[d].spacing();
            const double sign = high ? 1.0 : -1.0;
            e.drift = EndNodes{sign * drift_at(at[0], d), sign * drift_at(at[1], d), sign * drift_at(at[2], d)};
            if (!entering_grows(e)) continue;
            e.reaction = EndNodes{reaction_at(at[0]), reaction_at(at[1]), reaction_at(at[2])};
            e.data = EndNodes{u[at[0]], u[at[1]], u[at[2]]};
            QV_TRY(visit(e));
          }
        }
      }
    }
    return ok_status();
  };
  bool grows = false;
  QV_TRY(for_each_end([&](const EnteringEnd&) -> Status {
    grows = true;
    return ok_status();
  }));
  if (!grows) return ok_status();
  double size = 0.0;
  WorkPoll poll;
  for (double v : u) {
    size = std::fmax(size, std::fabs(v));
    QV_TRY(poll.tick());
  }
  return check_entering_ends(t, steps, size, for_each_end);
}

// check_entering_growth_1d for the evolution of u over time t in `steps`
// steps by the shift kernel, and by the drift-reaction kernel.
Status check_entering_growth(const ShiftChernoff1D& kernel, double t, std::size_t steps, std::span<const double> u);
Status check_entering_growth(const DriftReactionChernoff& kernel, double t, std::size_t steps,
                             std::span<const double> u);
// The same for an integrator that chooses its steps: its first step is t /
// 100, and beside flat data it lengthens them to the kernel's step limit,
// so the steps counted are 100 (beyond that limit the rounding of the feet's
// move outweighs that of the step count).  The adaptive integrator calls it
// before its first attempt, whose many small steps would otherwise run into
// the stretched rounding or the overflow.
inline constexpr std::size_t kAdaptiveCountedSteps = 100;
template <class K>
  requires requires(const K& k, double t, std::span<const double> u) { check_entering_growth(k, t, std::size_t{1}, u); }
Status check_entering_growth(const K& kernel, double t, const GridFn1D<double>& u) {
  return check_entering_growth(kernel, t, kAdaptiveCountedSteps, std::span<const double>(u.values));
}

}  // namespace quorvane
