// Under the linear boundary policy, the refusal of an evolution whose
// answer at an end where data enter overflows.
//
// Beyond an end the linear policy continues the data, the drift and the
// reaction by their lines, so the problem solved there is the far-field one:
// in the outward coordinate y (y = x − xmax at the high end, xmin − x at the
// low end) the end's value u and slope p = u_y follow
//
//   (u, p)' = M (u, p),   M = c I + N,   N = [[0, b], [c', g]],
//
// b the drift's outward component at the end, g = b_y its outward slope, c
// the reaction and c' = c_y its outward slope.  Data enter where b > 0;
// where also g > 0 the drift stretches the entering line, and the part of
// (u, p) on N's growing eigenvector grows by e^(g t) faster than the end's
// value: [e^(Nt)]_01 carries the data's own slope into the value.  Where
// that value, u(t) = [e^(Mt) (u, p)]_0 of the data's own end line, passes
// the largest double by e^20 or more (a margin for the scheme's own error),
// the answer overflows and the evolution is refused before any step, as
// NanInf, rather than stepping until the values leave the doubles.  A
// constant's end slope is zero, so its value never grows this way (a
// uniform reaction scales it by e^(ct), which the steps themselves report
// if it overflows).  Ends where no data enter, or where the drift does not
// grow outwards (g <= 0, a drift equal at the end's three nodes among them),
// never refuse.
//
// The quantities are formed in logarithms from values scaled by powers of
// two, so no finite data, drift or reaction overflows the check itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/core_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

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

// Whether `end` can overflow at all: data enter there and the drift grows
// outwards.
bool entering_grows(const EnteringEnd& end);

// Whether the data's own far-field value at `end` overflows by time t >= 0.
bool entering_overflows(const EnteringEnd& end, double t);

// The refusal of an evolution over time t at the ends that
// for_each_end(visit) hands to visit(const EnteringEnd&) -> Status (an error
// of either, an interrupt say, is returned as it is): where one overflows,
// DomainViolation kEnteringOverflow with an infinite value (NanInf).
template <class ForEachEnd>
Status check_entering_ends(double t, const ForEachEnd& for_each_end) {
  if (!(t > 0.0)) return ok_status();
  bool overflows = false;
  QV_TRY(for_each_end([&](const EnteringEnd& e) -> Status {
    overflows = overflows || entering_overflows(e, t);
    return ok_status();
  }));
  if (overflows) return Err(CoreError::domain_violation(kEnteringOverflow, std::numeric_limits<double>::infinity()));
  return ok_status();
}

// The same for a 1-D evolution of the values u (one per node of `grid`, n >=
// 3) over time t under the linear policy, the drift and the reaction at node
// j given by drift_at(j) and reaction_at(j) -> Result<double> (their errors
// pass through); nothing for any other policy.
template <class DriftAt, class ReactionAt>
Status check_entering_growth_1d(const Grid1D<double>& grid, std::span<const double> u, double t,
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
  return check_entering_ends(t, [&](const auto& visit) -> Status {
    for (std::size_t k = 0; k < count; ++k) QV_TRY(visit(ends[k]));
    return ok_status();
  });
}

// The same for an evolution of the values u (x fastest) on a tensor grid
// over time t under the linear policy (every axis's), the drift's component
// along axis d at node k given by drift_at(k, d) and the reaction by
// reaction_at(k): along each axis every line of nodes is a 1-D problem at its
// two ends.  The ends are visited polled per stride.
template <std::size_t D, class DriftAt, class ReactionAt>
Status check_entering_growth_nd(const GridND<D>& grid, std::span<const double> u, double t, const DriftAt& drift_at,
                                const ReactionAt& reaction_at) {
  if (!(t > 0.0) || u.size() != grid.len()) return ok_status();
  for (const Grid1D<double>& axis : grid.axes)
    if (axis.boundary.tag != BoundaryTag::Linear || axis.n < 3) return ok_status();
  const std::size_t total = u.size();
  return check_entering_ends(t, [&](const auto& visit) -> Status {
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
  });
}

// A schedule's segments at one end: the coefficients of segment k at the
// end (EnteringEnd's drift, reaction and spacing; its data unused) and the
// time its steps cover.
struct EnteringSegment {
  EnteringEnd end;
  double time = 0.0;
};

// Whether the data's own far-field value at an end overflows within a run
// of segments in each of which data enter there (drift.end > 0): the end's
// value and slope (u, u_y), carried segment by segment by each one's
// far-field map e^(M_k t_k) (M as above), pass the largest double by e^20
// at the end of some segment.  Only a run in which the drift grows outwards
// in some segment can refuse (as entering_overflows); a run of one segment
// is entering_overflows itself.  The maps are formed in long double, scaled
// by their growth, the growth summed in logarithms.
bool entering_run_overflows(const EndNodes& data, std::span<const EnteringSegment> run);

// The refusal, before segment `first` of a schedule of `count` segments of
// the 1-D evolution of the values u (one per node of `grid`, n >= 3) under
// the linear policy, of a run of segments that begins there at an end: its
// data's own answer overflowing within the run (entering_run_overflows), as
// DomainViolation kEnteringOverflow with an infinite value (NanInf).  A run
// begins at `first` where data enter at that end in segment `first` and
// not in the segment before (every run from segment 0); a run that began
// earlier was checked then, with the values it started from.  Segment k's
// drift and reaction at node j are drift_at(k, j) and reaction_at(k, j) ->
// Result<double> (their errors pass through), its time time_of(k).  Nothing
// for any other policy.
template <class DriftAt, class ReactionAt, class TimeOf>
Status check_entering_schedule_1d(const Grid1D<double>& grid, std::span<const double> u, std::size_t first,
                                  std::size_t count, const DriftAt& drift_at, const ReactionAt& reaction_at,
                                  const TimeOf& time_of) {
  const std::size_t n = grid.n;
  if (grid.boundary.tag != BoundaryTag::Linear || n < 3 || u.size() != n || first >= count) return ok_status();
  std::vector<EnteringSegment> run;
  for (const bool high : {false, true}) {
    const std::size_t at[3] = {high ? n - 1 : 0, high ? n - 2 : 1, high ? n - 3 : 2};
    const auto segment = [&](std::size_t k) -> Result<EnteringSegment> {
      EnteringSegment sg;
      sg.end.h = grid.spacing();
      sg.time = time_of(k);
      double* drift[3] = {&sg.end.drift.end, &sg.end.drift.next, &sg.end.drift.third};
      double* reaction[3] = {&sg.end.reaction.end, &sg.end.reaction.next, &sg.end.reaction.third};
      for (std::size_t m = 0; m < 3; ++m) {
        QV_ASSIGN_OR_RETURN(const double b, drift_at(k, at[m]));
        QV_ASSIGN_OR_RETURN(*reaction[m], reaction_at(k, at[m]));
        *drift[m] = high ? b : -b;
      }
      return sg;
    };
    if (first > 0) {
      QV_ASSIGN_OR_RETURN(const EnteringSegment before, segment(first - 1));
      if (before.end.drift.end > 0.0) continue;
    }
    run.clear();
    for (std::size_t k = first; k < count; ++k) {
      QV_ASSIGN_OR_RETURN(const EnteringSegment sg, segment(k));
      if (!(sg.end.drift.end > 0.0)) break;
      run.push_back(sg);
    }
    const EndNodes data{u[at[0]], u[at[1]], u[at[2]]};
    if (!run.empty() && entering_run_overflows(data, run))
      return Err(CoreError::domain_violation(kEnteringOverflow, std::numeric_limits<double>::infinity()));
  }
  return ok_status();
}

// check_entering_growth_1d for the evolution of u over time t by the shift
// kernel, and by the drift-reaction kernel.
Status check_entering_growth(const ShiftChernoff1D& kernel, double t, std::span<const double> u);
Status check_entering_growth(const DriftReactionChernoff& kernel, double t, std::span<const double> u);

}  // namespace quorvane
