// The reference of the multi-D sweep suites: a sweep by its definition, every
// grid line of one axis copied out, stepped by a 1-D kernel's own apply_into
// and copied back; and the two comparisons the suites make against it (the
// same bits, or agreement at rounding level).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane::testing {

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Largest |a − b| over the largest |b|.
inline double relative_gap(const std::vector<double>& a, const std::vector<double>& b) {
  double gap = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    gap = std::max(gap, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  return gap / scale;
}

// One sweep by its definition: each line of `axis` (0 = x, 1 = y, 2 = z) of a
// box of extents n (x fastest) copied out, stepped by kernel_of(start,
// line).apply_into on the axis grid (start: the flat index of the line's first
// node; line: the line's number in the order of their starts), copied back.
template <class KernelOf>
std::vector<double> sweep_by_lines(const KernelOf& kernel_of, const std::vector<double>& v,
                                   const std::array<std::size_t, 3>& n, int axis, const Grid1D<double>& grid,
                                   double tau) {
  const std::size_t stride = axis == 0 ? 1 : axis == 1 ? n[0] : n[0] * n[1];
  const std::size_t len = n[static_cast<std::size_t>(axis)];
  std::vector<double> out(v.size(), 0.0);
  std::size_t line_no = 0;
  for (std::size_t start = 0; start < v.size(); ++start) {
    // A line starts at every node whose index along the axis is 0.
    if ((start / stride) % len != 0) continue;
    GridFn1D<double> line{grid, std::vector<double>(len)};
    for (std::size_t k = 0; k < len; ++k) line.values[k] = v[start + k * stride];
    GridFn1D<double> stepped;
    ScratchPool<double> pool;
    EXPECT_TRUE(kernel_of(start, line_no++).apply_into(tau, line, stepped, pool).ok());
    for (std::size_t k = 0; k < len; ++k) out[start + k * stride] = stepped.values[k];
  }
  return out;
}

}  // namespace quorvane::testing
