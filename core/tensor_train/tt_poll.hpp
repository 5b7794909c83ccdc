// Polling a tensor-train pass whose items are small.
//
// The steps' passes count their work on a WorkPoll (foundation/interrupt.hpp),
// which polls once per kWorkUnitsPerPoll units.  Where an item is a handful of
// entries (a row of a rank-1 core, a term of a transform along a short axis),
// counting each on the poll would cost about as much as the item, so the pass
// adds the units up locally and hands them on in grains.
#pragma once

#include <cstdint>

#include "foundation/result.hpp"

namespace quorvane {

// Units handed to the poll at once: far below a poll's work, so that two
// polls stay within one poll's work plus one grain.
inline constexpr std::uint64_t kTickGrain = 2048;

// A local count of a pass's units, handed to `poll` once per kTickGrain:
//   GrainedTick grain(poll);
//   for (each item) { ...; if (grain.add(units)) QV_TRY(grain.flush()); }
// add() only counts (no Status is made per item); flush() ticks the poll
// and returns its interrupt.
template <class Poll>
class GrainedTick {
 public:
  explicit GrainedTick(Poll& poll) noexcept : poll_(poll) {}
  // Adds the units of one item; true once a grain is full.
  bool add(std::uint64_t units) noexcept {
    pending_ += units;
    return pending_ >= kTickGrain;
  }
  Status flush() {
    const std::uint64_t done = pending_;
    pending_ = 0;
    return poll_.tick(done);
  }

 private:
  Poll& poll_;
  std::uint64_t pending_ = 0;
};

}  // namespace quorvane
