/*
 * Checks that evolve_manifold gives the same values under every worker-thread budget, on each of
 * three chart backends. Each case puts a 64 × 64 grid over its own chart ranges and samples a
 * positive, non-constant start field. It then runs three steps of size 0.02 through
 * same_for_every_budget, which re-runs the evolution under budgets 1, 3 and 8 and compares the
 * bits. Finally it checks that the result differs from the start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

#include "hypoelliptic/manifold.hpp"
#include "hypoelliptic/thread_budgets.hpp"

namespace quorvane {
namespace {

// One backend under test: its printable name, its kind, and the ranges of the two chart
// coordinates.
struct Case {
  const char* name;
  ManifoldKind kind;
  double lo0, hi0, lo1, hi1;
};

class ManifoldThreads : public ::testing::TestWithParam<Case> {};

// The chart rows are spread over the worker pool; the values must not
// depend on how many threads computed them.
TEST_P(ManifoldThreads, ResultIsTheSameForEveryThreadBudget) {
  const Case c = GetParam();
  const std::size_t n = 64;
  const Grid2D<double> grid{Grid1D<double>::create(c.lo0, c.hi0, n).value(),
                            Grid1D<double>::create(c.lo1, c.hi1, n).value()};
  std::vector<double> u0(n * n);
  // cos(0.11 k) + 2 stays in [1, 3] and changes from node to node, so every row of the chart
  // carries different data.
  for (std::size_t k = 0; k < u0.size(); ++k) u0[k] = std::cos(0.11 * static_cast<double>(k)) + 2.0;
  const ManifoldBackend backend{c.kind, 1.5, true};
  const std::vector<double> u = same_for_every_budget([&] { return evolve_manifold(backend, grid, u0, 3, 0.02); });
  // This guards against a kernel that returns its input unchanged, which would trivially be the
  // same for every budget.
  EXPECT_NE(u, u0);
}

// The test names come from Case::name (for example ManifoldThreads/…/Sphere). The Sphere ranges
// are [0, π] × [0, 2π] and the Hyperbolic ones are [-1.1, 1.1] on both axes.
INSTANTIATE_TEST_SUITE_P(Backends, ManifoldThreads,
                         ::testing::Values(Case{"Torus", ManifoldKind::Torus, 0.0, 1.0, 0.0, 1.0},
                                           Case{"Sphere", ManifoldKind::Sphere, 0.0, std::numbers::pi, 0.0,
                                                2.0 * std::numbers::pi},
                                           Case{"Hyperbolic", ManifoldKind::Hyperbolic, -1.1, 1.1, -1.1, 1.1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
