// Helpers shared by the sampling test suites.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "foundation/grid_fn.hpp"

namespace quorvane::testing_util {

// |a - b| <= tol * max(1, |b|); NaN only matches NaN.
inline ::testing::AssertionResult near_rel(double a, double b, double tol) {
  // Handled first because any comparison with NaN is false, so NaN against NaN would otherwise
  // fail the tolerance test below.
  if (std::isnan(a) || std::isnan(b)) {
    if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b;
  }
  // Absolute tolerance while |b| <= 1, relative above it: b = 1000 and tol = 1e-12 allow a
  // difference of 1e-9.
  const double scale = std::fmax(1.0, std::fabs(b));
  if (std::fabs(a - b) <= tol * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b << " (diff " << a - b << ", tol " << tol * scale << ")";
}

// Samples f at each of the n grid nodes and wraps the values in a grid function over that same
// grid.
inline GridFn1D<double> make_fn(double xmin, double xmax, std::size_t n, const std::function<double(double)>& f,
                                BoundaryPolicy<double> policy = BoundaryPolicy<double>::reflect()) {
  Grid1D<double> g = Grid1D<double>::create(xmin, xmax, n, policy).value();
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = f(g.node(i));
  return GridFn1D<double>::create(g, std::move(v)).value();
}

}  // namespace quorvane::testing_util
