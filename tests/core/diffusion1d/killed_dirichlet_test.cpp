/*
 * Checks the killed-node step of a*u'' + b*u' against a dense reference that applies the Cayley
 * form (I − τ/2·L)⁻¹(I + τ/2·L) to a central-difference matrix L whose killed rows are zero. Other
 * tests cover sine modes scaled by the Cayley factor, a zero step, killed values staying fixed and
 * not reaching the interior, short destinations, refused inputs that leave the destination
 * untouched, invalid killed lists, and coefficient failures. The helpers report creation errors
 * through non-fatal ADD_FAILURE.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "diffusion1d/killed_dirichlet.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

// Diffusion coefficient between 0.5 and 1.1, so it stays positive across the grid.
CoeffFn var_a() {
  return CoeffFn::closure(make_coeff([](double x) { return 0.8 + 0.3 * std::cos(2.0 * x); }));
}
// Linear drift that changes sign at x = 0.8, inside the [−1, 1.5] grid used below.
CoeffFn var_b() {
  return CoeffFn::closure(make_coeff([](double x) { return 0.5 * x - 0.4; }));
}
CoeffFn constant(double c) { return CoeffFn::closure(std::make_shared<const ConstCoeff>(c)); }

using K = KilledDirichletChernoff;

Grid1D<double> make_grid(double xmin, double xmax, std::size_t n) {
  Result<Grid1D<double>> g = Grid1D<double>::create(xmin, xmax, n);
  if (!g.ok()) ADD_FAILURE() << g.error().display();
  return *g;
}

// The killed list is moved into create; the returned kernel keeps its own copy.
K make_kernel(const Grid1D<double>& g, std::vector<std::size_t> killed, CoeffFn a, CoeffFn b) {
  Result<K> k = K::create(g, std::move(killed), a, b);
  if (!k.ok()) ADD_FAILURE() << k.error().display();
  return *k;
}

// Dense central-difference generator of a*u'' + b*u' with every coupling to a
// killed node or beyond either end dropped; killed rows are zero.
Dense generator(const K& k) {
  const std::size_t n = k.grid.n;
  // Spacing is taken in the wider Real type, e.g. (1.5 − (−1))/10 = 0.25 for the 11-node grid.
  const Real h = (static_cast<Real>(k.grid.xmax) - k.grid.xmin) / (n - 1);
  Dense m(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Killed rows stay all zero, so both Cayley matrices have identity rows there and hold those
    // values fixed.
    if (k.is_killed(i)) continue;
    const double x = static_cast<double>(i) * static_cast<double>(h) + k.grid.xmin;
    const Real a = *k.a(x), b = *k.b(x);
    // The diagonal is kept even at an unkilled end; its missing outside neighbour just contributes
    // nothing.
    m(i, i) = -2 * a / (h * h);
    // Example with a = 1, b = 0, h = 0.25: each off-diagonal is 16 and the diagonal is −32.
    if (i > 0 && !k.is_killed(i - 1)) m(i, i - 1) = a / (h * h) - b / (2 * h);
    if (i + 1 < n && !k.is_killed(i + 1)) m(i, i + 1) = a / (h * h) + b / (2 * h);
  }
  return m;
}

struct KilledCase {
  const char* name;
  std::vector<std::size_t> killed;
};

class KilledDirichletAgainstDenseCayley : public ::testing::TestWithParam<KilledCase> {};

TEST_P(KilledDirichletAgainstDenseCayley, ThreeSteps) {
  const std::size_t n = 11;
  const Grid1D<double> g = make_grid(-1.0, 1.5, n);
  const K k = make_kernel(g, GetParam().killed, var_a(), var_b());
  std::vector<double> u0(n);
  for (std::size_t i = 0; i < n; ++i) u0[i] = 1.0 + std::sin(0.9 * static_cast<double>(i));

  const double tau = 0.03;  // tau/h^2 = 0.48: far from the explicit stability limit
  const Dense l = generator(k);
  // lhs = I − τ/2·L and rhs = I + τ/2·L: one Crank–Nicolson step is lhs⁻¹·rhs.
  const Dense lhs = testing::plus(Dense::identity(n), testing::scaled(l, -tau / 2));
  const Dense rhs = testing::plus(Dense::identity(n), testing::scaled(l, tau / 2));

  GridFn1D<double> cur{g, u0}, next{g, std::vector<double>(n, 0.0)};
  std::vector<Real> want = testing::widen(u0);
  ScratchPool<double> pool;
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(k.apply_into(tau, cur, next, pool).ok());
    std::swap(cur, next);
    // The reference advances in Real precision alongside the kernel's double-precision step.
    want = testing::solve(lhs, testing::apply(rhs, want));
  }
  EXPECT_LT(testing::max_rel_diff(cur.values, want), 1e-13);
  // Exact equality holds because killed rows are identity rows in both matrices.
  for (std::size_t i : GetParam().killed) EXPECT_EQ(cur.values[i], u0[i]) << i;
  // Every step returns its work buffers, so after three steps the pool holds seven free ones.
  EXPECT_EQ(pool.free_count(), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    KilledSets, KilledDirichletAgainstDenseCayley,
    ::testing::Values(KilledCase{"ends", {0, 10}}, KilledCase{"ends_and_interior", {0, 4, 10}},
                      // Ends not killed: the missing outside neighbours count as 0.
                      KilledCase{"interior_only", {3}}, KilledCase{"none", {}},
                      KilledCase{"adjacent_pair", {5, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a = 1, b = 0 and killed ends, sin(π·m·i/20) vanishes at both ends and is an eigenvector of
// the interior second difference.
TEST(KilledDirichlet, SineModesScaleByTheCayleyFactor) {
  const std::size_t n = 21;
  const Grid1D<double> g = make_grid(0.0, 2.0, n);
  const K k = make_kernel(g, {0, n - 1}, constant(1.0), constant(0.0));
  const double h = 0.1, tau = 0.004, r = tau / 2;
  for (int mode : {1, 4, 19}) {
    std::vector<double> u(n);
    for (std::size_t i = 0; i < n; ++i) u[i] = std::sin(std::numbers::pi * mode * static_cast<double>(i) / (n - 1));
    // Mode 1: sin²(π/40) ≈ 0.00616 gives λ ≈ −2.46 and a factor near 0.990; mode 19 gives λ ≈
    // −397.5 and a factor near 0.114.
    const double lambda = -(4 / (h * h)) * std::pow(std::sin(std::numbers::pi * mode / (2.0 * (n - 1))), 2);
    const double factor = (1 + r * lambda) / (1 - r * lambda);
    GridFn1D<double> dst{g, std::vector<double>(n, 0.0)};
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(tau, GridFn1D<double>{g, u}, dst, pool).ok());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(dst.values[i], factor * u[i], 1e-14) << mode;
  }
}

// −0.0 passes the "finite and >= 0" check, and both zeros must give back the source bit for bit.
TEST(KilledDirichlet, ZeroStepReturnsTheSourceExactly) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 6);
  const K k = make_kernel(g, {0, 5}, var_a(), var_b());
  const GridFn1D<double> u{g, {3.0, -1.0, 0.25, 7.5, 2.0, -4.0}};
  for (double tau : {0.0, -0.0}) {
    GridFn1D<double> dst{g, std::vector<double>(6, 0.0)};
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(tau, u, dst, pool).ok());
    EXPECT_EQ(dst.values, u.values);
  }
}

// The step is linear, and couplings to killed nodes are dropped. A source that is nonzero only at
// the killed ends must therefore give the same interior as an all-zero source.
TEST(KilledDirichlet, KilledEndValueStaysAndDoesNotLeakIntoTheInterior) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 8);
  const K k = make_kernel(g, {0, 7}, var_a(), var_b());
  std::vector<double> u(8, 0.0), v(8, 0.0);
  u[0] = 5.0;
  u[7] = -2.0;
  // Destinations are prefilled with 1 so that every node must be overwritten.
  GridFn1D<double> du{g, std::vector<double>(8, 1.0)}, dv{g, std::vector<double>(8, 1.0)};
  ScratchPool<double> pool;
  ASSERT_TRUE(k.apply_into(0.01, GridFn1D<double>{g, u}, du, pool).ok());
  ASSERT_TRUE(k.apply_into(0.01, GridFn1D<double>{g, v}, dv, pool).ok());
  EXPECT_EQ(du.values[0], 5.0);
  EXPECT_EQ(du.values[7], -2.0);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(du.values[i], dv.values[i]) << i;
}

// A three-value destination receives exactly the first three values of the full six-node result,
// and its length is unchanged.
TEST(KilledDirichlet, WritesOnlyThePrefixThatFitsTheDestination) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 6);
  const K k = make_kernel(g, {}, constant(1.0), constant(0.0));
  GridFn1D<double> shorter{g, {9.0, 9.0, 9.0}}, full{g, std::vector<double>(6, 0.0)};
  const GridFn1D<double> u{g, {1, 2, 3, 4, 5, 6}};
  ScratchPool<double> pool;
  ASSERT_TRUE(k.apply_into(0.01, u, shorter, pool).ok());
  ASSERT_TRUE(k.apply_into(0.01, u, full, pool).ok());
  ASSERT_EQ(shorter.values.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(shorter.values[i], full.values[i]);
}

// One refused call: step size, source length, constant diffusion value, and the full expected
// error text.
struct Refusal {
  const char* name;
  double tau;
  std::size_t src_len;
  double a;  // coefficient value
  std::string display;
};

class KilledDirichletRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(KilledDirichletRefusal, LeavesTheDestinationAlone) {
  const Refusal& c = GetParam();
  // Grid [0, 3] with n = 4: h = 1.
  const Grid1D<double> g = make_grid(0.0, 3.0, 4);
  // Only node 3 is killed, so node 0's pivot is 1 + τ·a·2/h² with zero drift.
  const K k = make_kernel(g, {3}, constant(c.a), constant(0.0));
  GridFn1D<double> dst{g, {7.0, 7.0, 7.0, 7.0}};
  ScratchPool<double> pool;
  const Status st = k.apply_into(c.tau, GridFn1D<double>{g, std::vector<double>(c.src_len, 1.0)},
                                 dst, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), c.display);
  // The destination keeps its prefilled 7s on every refusal, including the singular pivot found
  // during the solve.
  EXPECT_EQ(dst.values, (std::vector<double>(4, 7.0)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledDirichletRefusal,
    ::testing::Values(
        Refusal{"negative_tau", -0.5, 4, 1.0,
                "domain violation: tau must be finite and >= 0 (value = -0.5)"},
        Refusal{"nan_tau", std::numeric_limits<double>::quiet_NaN(), 4, 1.0,
                "domain violation: tau must be finite and >= 0 (value = NaN)"},
        Refusal{"infinite_tau", std::numeric_limits<double>::infinity(), 4, 1.0,
                "domain violation: tau must be finite and >= 0 (value = inf)"},
        Refusal{"short_source", 0.1, 3, 1.0,
                "domain violation: the source does not hold one value per grid node (value = 3)"},
        // a = -1, tau = 1: node 0's pivot 1 - (1/2)*2 is exactly 0.
        Refusal{"singular_pivot", 1.0, 4, -1.0,
                "domain violation: a 1 x 1 block of the step is singular (det = 0) (value = 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KilledDirichlet, CreateRefusesKilledListsThatBreakTheBinarySearch) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 5);
  for (const std::vector<std::size_t>& bad :
       {std::vector<std::size_t>{3, 1}, std::vector<std::size_t>{2, 2}, std::vector<std::size_t>{0, 5}}) {
    const Result<K> k = K::create(g, bad, constant(1.0), constant(0.0));
    ASSERT_FALSE(k.ok());
    EXPECT_STREQ(k.error().text,
                 "the killed nodes must be strictly ascending and below the node count");
  }
}

TEST(KilledDirichlet, FailingCoefficientEndsTheStepWithItsError) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 6);
  const CoeffFn failing = CoeffFn::closure(make_coeff(
      [](double x) -> Result<double> { return x > 0.5 ? Result<double>(coeff_eval_failed(x)) : 1.0; }));
  const K k = make_kernel(g, {0, 5}, constant(1.0), failing);
  GridFn1D<double> dst{g, std::vector<double>(6, 7.0)};
  ScratchPool<double> pool;
  const Status st = k.apply_into(0.01, GridFn1D<double>{g, std::vector<double>(6, 1.0)}, dst, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is_coeff_eval_failure(st.error()));
  // The destination is left untouched even though the failure comes after some nodes have been
  // evaluated.
  EXPECT_EQ(dst.values, std::vector<double>(6, 7.0));
}

}  // namespace
}  // namespace quorvane
