// Thread-count independence of the chart kernels, which spread their nodes
// over the worker pool.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// run() -> Result<std::vector<double>> under the thread budgets 1, 3 and 8;
// expects success and the same bits from every budget and returns the values
// (empty on failure).
template <class Run>
std::vector<double> same_for_every_budget(const Run& run) {
  std::vector<std::vector<double>> runs;
  for (const std::size_t budget : {1, 3, 8}) {
    parallel1d_thread_override = budget;
    Result<std::vector<double>> r = run();
    parallel1d_thread_override.reset();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    runs.push_back(std::move(r).value());
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
  return runs[0];
}

}  // namespace quorvane
