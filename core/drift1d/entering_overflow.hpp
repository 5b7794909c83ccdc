// Under the linear boundary policy, the refusal of an evolution whose
// answer at an end where data enter overflows, naming the largest time that
// passes.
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
// 1e308 (the largest double over 1.8, a margin for the scheme's own error
// so that a time that passes is one the steps carry out), the answer
// overflows and the evolution is refused before any step, as NanInf, rather
// than stepping until the values leave the doubles.  A constant's end slope
// is zero, so its value never grows this way (a uniform reaction scales it
// by e^(ct), which the steps themselves report if it overflows).  Ends where
// no data enter, or where the drift does not grow outwards (g <= 0, a drift
// equal at the end's three nodes among them), never refuse.
//
// The refusal names the time asked for and the largest that passes: the
// double below which no end refuses and just above which one does, found by
// bisecting the doubles with the predicate that refuses (entering_overflows,
// or entering_run_overflows for a schedule), so the time named is taken.
//
// The quantities are formed in logarithms from values scaled by powers of
// two, so no finite data, drift or reaction overflows the check itself.
// Nothing here allocates but the 1-D schedule check (one vector of its
// run's segments) or locks; the checks pass the errors of the coefficient
// callbacks and of interrupts through.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/core_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/passing_steps.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The refusal texts, {a} the time asked for and {b} the largest that
// passes; a run of a schedule's segments that begins after its first
// segment names that segment ({a}, counted from 0).
inline constexpr const char* kEnteringOverflow =
    "the result overflows: under the linear boundary the data entering at an end grow past 1e308 by t = {a} "
    "(t <= {b} passes)";
inline constexpr const char* kEnteringOverflowSchedule =
    "the result overflows: under the linear boundary the data entering at an end grow past 1e308 by t_final = {a} "
    "(t_final <= {b} passes)";
inline constexpr const char* kEnteringOverflowLaterRun =
    "the result overflows: under the linear boundary the data entering at an end grow past 1e308 in the "
    "segments from segment {a} on (counted from 0) in which they enter, from the values the segments before "
    "leave";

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

// Whether the data's own far-field value at `end` passes 1e308 by time t
// (never for t <= 0).
bool entering_overflows(const EnteringEnd& end, double t);

// largest_passing (passing_steps.hpp) of a check that may fail: the largest
// double below t at which overflows(s) -> Result<bool> is false, for a t at
// which it is true; the first error of a call is returned.
template <class Overflows>
Result<double> largest_passing_time(double t, const Overflows& overflows) {
  Status failed = ok_status();
  const double passing = largest_passing(t, [&](double s) {
    if (!failed.ok()) return true;
    Result<bool> r = overflows(s);
    if (!r.ok()) {
      failed = Err(r.error());
      return true;
    }
    return *r;
  });
  QV_TRY(failed);
  return passing;
}

// The time an evolution asked for t runs (most callers: t itself).
struct SameTime {
  double operator()(double t) const { return t; }
};

// The refusal of an evolution asked for t, which runs for time_of(t), at the
// ends that for_each_end(visit) hands to visit(const EnteringEnd&) -> Status
// (an error of either, an interrupt say, is returned as it is): where one
// overflows, DomainViolation kEnteringOverflow (NanInf) naming t and the
// largest t at which none does (largest_passing of the same test).
template <class TimeOf, class ForEachEnd>
Status check_entering_ends(double t, const TimeOf& time_of, const ForEachEnd& for_each_end) {
  if (!(t > 0.0)) return ok_status();
  const auto overflows = [&](double s) -> Result<bool> {
    const double time = time_of(s);
    bool any = false;
    QV_TRY(for_each_end([&](const EnteringEnd& e) -> Status {
      any = any || entering_overflows(e, time);
      return ok_status();
    }));
    return any;
  };
  QV_ASSIGN_OR_RETURN(const bool refused, overflows(t));
  if (!refused) return ok_status();
  QV_ASSIGN_OR_RETURN(const double passing, largest_passing_time(t, overflows));
  return Err(CoreError::refusal(Refused::NonFinite, kEnteringOverflow, t, passing));
}

// The two ends of a line, low then high.
using EnteringEnds = std::array<EnteringEnd, 2>;

// The coefficients at the two ends of a line of n >= 3 nodes (EnteringEnd's
// drift, reaction and spacing; data left zero) from drift_at(j) and
// reaction_at(j) -> Result<double> at node j (their errors pass through).
template <class DriftAt, class ReactionAt>
Result<EnteringEnds> entering_end_coefficients(std::size_t n, double h, const DriftAt& drift_at,
                                                            const ReactionAt& reaction_at) {
  EnteringEnds ends;
  for (const bool high : {false, true}) {
    const std::size_t at[3] = {high ? n - 1 : 0, high ? n - 2 : 1, high ? n - 3 : 2};
    EnteringEnd& e = ends[high ? 1 : 0];
    e.h = h;
    double* drift[3] = {&e.drift.end, &e.drift.next, &e.drift.third};
    double* reaction[3] = {&e.reaction.end, &e.reaction.next, &e.reaction.third};
    for (std::size_t k = 0; k < 3; ++k) {
      QV_ASSIGN_OR_RETURN(const double b, drift_at(at[k]));
      QV_ASSIGN_OR_RETURN(*reaction[k], reaction_at(at[k]));
      *drift[k] = high ? b : -b;
    }
  }
  return ends;
}

// The end values of column `column` of u (columns of n >= 3 values) at the
// low or the high end.
inline EndNodes column_end(std::span<const double> u, std::size_t n, std::size_t column, bool high) {
  const double* v = u.data() + column * n;
  return high ? EndNodes{v[n - 1], v[n - 2], v[n - 3]} : EndNodes{v[0], v[1], v[2]};
}

// The same for a 1-D evolution asked for t of the values u under the linear
// policy: one or more columns of one value per node of `grid` (n >= 3, each
// column an evolution of its own), the drift and the reaction at node j given
// by drift_at(j) and reaction_at(j) -> Result<double> (their errors pass
// through), each column run for time_of(t); the t named passes for every
// column.  Nothing for any other policy.
template <class DriftAt, class ReactionAt, class TimeOf = SameTime>
Status check_entering_overflow_1d(const Grid1D<double>& grid, std::span<const double> u, double t,
                                  const DriftAt& drift_at, const ReactionAt& reaction_at,
                                  const TimeOf& time_of = {}) {
  const std::size_t n = grid.n;
  if (grid.boundary.tag != BoundaryTag::Linear || !(t > 0.0) || n < 3 || u.empty() || u.size() % n != 0)
    return ok_status();
  QV_ASSIGN_OR_RETURN(EnteringEnds ends,
                      entering_end_coefficients(n, grid.spacing(), drift_at, reaction_at));
  const bool grows[2] = {entering_grows(ends[0]), entering_grows(ends[1])};
  if (!grows[0] && !grows[1]) return ok_status();
  const std::size_t columns = u.size() / n;
  return check_entering_ends(t, time_of, [&](const auto& visit) -> Status {
    WorkPoll poll;
    for (std::size_t k = 0; k < columns; ++k) {
      QV_TRY(poll.tick());
      for (const bool high : {false, true}) {
        if (!grows[high ? 1 : 0]) continue;
        EnteringEnd& e = ends[high ? 1 : 0];
        e.data = column_end(u, n, k, high);
        QV_TRY(visit(e));
      }
    }
    return ok_status();
  });
}

// The same for an evolution asked for t of the values u (x fastest) on a
// tensor grid under the linear policy (every axis's), the drift's component
// along axis d at node k given by drift_at(k, d) and the reaction by
// reaction_at(k): along each axis every line of nodes is a 1-D problem at its
// two ends.  The ends are visited polled per stride.
template <std::size_t D, class DriftAt, class ReactionAt>
Status check_entering_overflow_nd(const GridND<D>& grid, std::span<const double> u, double t,
                                  const DriftAt& drift_at, const ReactionAt& reaction_at) {
  if (!(t > 0.0) || u.size() != grid.len()) return ok_status();
  for (const Grid1D<double>& axis : grid.axes)
    if (axis.boundary.tag != BoundaryTag::Linear || axis.n < 3) return ok_status();
  const std::size_t total = u.size();
  return check_entering_ends(t, SameTime{}, [&](const auto& visit) -> Status {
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

// Whether the data's own far-field value at an end passes 1e308 within a
// run of segments in each of which data enter there (drift.end > 0): the
// end's value and slope (u, u_y), carried segment by segment by each one's
// far-field map e^(M_k t_k) (M as above), pass it at the end of some
// segment.  Only a run in which the drift grows outwards in some segment can
// refuse (as entering_overflows); a run of one segment is entering_overflows
// itself.  The maps are formed in long double, scaled by their growth, the
// growth summed in logarithms.
bool entering_run_overflows(const EndNodes& data, std::span<const EnteringSegment> run);

// The refusal, before segment `first` of a schedule asked for t_final whose
// `count` segments each run segment_time(t_final), of the 1-D evolution of
// the values u (one per node of `grid`, n >= 3) under the linear policy, of a
// run of segments that begins there at an end: its data's own answer passing
// 1e308 within the run (entering_run_overflows).  A run begins at `first`
// where data enter at that end in segment `first` and not in the segment
// before (every run from segment 0); a run that began earlier was checked
// then, with the values it started from.  Before the first segment the
// refusal is kEnteringOverflowSchedule, naming t_final and the largest
// t_final at which neither end's run refuses (largest_passing of the same
// test); before a later one, what enters depends on the steps before it, and
// the refusal is kEnteringOverflowLaterRun naming the segment.  Both are
// NanInf.  Segment k's drift and reaction at node j are drift_at(k, j) and
// reaction_at(k, j) -> Result<double> (their errors pass through).  Nothing
// for any other policy.
template <class DriftAt, class ReactionAt, class SegmentTime>
Status check_entering_overflow_schedule_1d(const Grid1D<double>& grid, std::span<const double> u,
                                           std::size_t first, std::size_t count, const DriftAt& drift_at,
                                           const ReactionAt& reaction_at, double t_final,
                                           const SegmentTime& segment_time) {
  const std::size_t n = grid.n;
  if (grid.boundary.tag != BoundaryTag::Linear || n < 3 || u.size() != n || first >= count) return ok_status();
  const auto segment = [&](std::size_t k) -> Result<EnteringEnds> {
    return entering_end_coefficients(
        n, grid.spacing(), [&](std::size_t j) { return drift_at(k, j); },
        [&](std::size_t j) { return reaction_at(k, j); });
  };
  std::vector<EnteringSegment> runs[2];
  EnteringEnds before{};
  if (first > 0) {
    QV_ASSIGN_OR_RETURN(before, segment(first - 1));
  }
  for (std::size_t k = first; k < count; ++k) {
    QV_ASSIGN_OR_RETURN(const EnteringEnds ends, segment(k));
    bool more = false;
    for (std::size_t side = 0; side < 2; ++side) {
      const bool begins = first == 0 || !(before[side].drift.end > 0.0);
      if (!begins || runs[side].size() != k - first) continue;
      if (!(ends[side].drift.end > 0.0)) continue;
      runs[side].push_back(EnteringSegment{ends[side], 0.0});
      more = true;
    }
    if (!more) break;
  }
  const EndNodes data[2] = {column_end(u, n, 0, false), column_end(u, n, 0, true)};
  const auto overflows = [&](double tf) -> Result<bool> {
    const double time = segment_time(tf);
    bool any = false;
    for (std::size_t side = 0; side < 2; ++side) {
      if (runs[side].empty()) continue;
      for (EnteringSegment& sg : runs[side]) sg.time = time;
      any = any || entering_run_overflows(data[side], runs[side]);
    }
    return any;
  };
  QV_ASSIGN_OR_RETURN(const bool refused, overflows(t_final));
  if (!refused) return ok_status();
  if (first > 0)
    return Err(CoreError::refusal(Refused::NonFinite, kEnteringOverflowLaterRun, static_cast<double>(first)));
  QV_ASSIGN_OR_RETURN(const double passing, largest_passing_time(t_final, overflows));
  return Err(CoreError::refusal(Refused::NonFinite, kEnteringOverflowSchedule, t_final, passing));
}

// check_entering_overflow_1d for the evolution of u over time t by the shift
// kernel, and by the drift-reaction kernel (u: one or more columns of n).
Status check_entering_overflow(const ShiftChernoff1D& kernel, double t, std::span<const double> u);
Status check_entering_overflow(const DriftReactionChernoff& kernel, double t, std::span<const double> u);

}  // namespace quorvane
