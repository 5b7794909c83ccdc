// Set-up work that must stop at an interrupt poll, for the tests of the
// builders that walk every node, edge or entry of their input.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane::testing {

// A builder of a size that passes many polls, and its name.
struct SetupCase {
  std::string name;
  std::function<Status()> build;
};

inline std::ostream& operator<<(std::ostream& os, const SetupCase& c) { return os << c.name; }

inline std::string setup_case_name(const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; }

// build() under a hook that asks to stop whenever it is asked, installed on
// this thread a poll interval before the build (so the first poll that reads
// the clock asks it).
inline Status build_under_stopping_hook(const std::function<Status()>& build) {
  const InterruptHook stop{[](void*) { return true; }, nullptr};
  const ScopedInterruptHook scope(stop);
  std::this_thread::sleep_for(kInterruptPollInterval + std::chrono::milliseconds(10));
  return build();
}

// The status of a builder's result (its value dropped).
inline Status status_of(const auto& result) { return result.ok() ? ok_status() : Status(result.error()); }

// The case builds without a hook, and ends with the interrupted error under a
// hook that asks to stop.
inline void expect_completes_and_stops_at_a_poll(const SetupCase& c) {
  ASSERT_TRUE(c.build().ok());
  const Status stopped = build_under_stopping_hook(c.build);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(is_interrupted(stopped.error()));
}

}  // namespace quorvane::testing
