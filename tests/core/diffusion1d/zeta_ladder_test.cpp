#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "dense_reference.hpp"
#include "diffusion1d/diffusion8_zeta8.hpp"
#include "foundation/grid_chebyshev.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using std::numbers::pi;
using testing::Step;
using testing::step_of;

struct Rung {
  const char* name;
  Step (*make)(const Grid1D<double>&);
  std::size_t buffers;  // pool buffers after one step
  double reduction;     // leading local error relative to the base's τ⁴ term
  // τ = 0 reproduces the state up to rounding, except through the zeta-8
  // base's Chebyshev sampling: the degree-64 interpolant of the (piecewise
  // polynomial) septic values differs from them at the grid nodes by its
  // interpolation error.
  double zero_step_tol;
};

// For u_t = u_xx the base step multiplies the mode cos(kx) by
// e^{-z}(1 + z³/30 + (13/840)z⁴ + …), z = k²τ.  Each rung's weights cancel
// the z³ term but not the z⁴ term: zeta-4 leaves −(13/840)z⁴/6, and
// the W = 16 and W = 64 rungs shrink that by 1/15 and 1/9 (−1/90, −1/810 of
// the base term).  So every rung converges at order 3 in τ, with the global
// error e^{-k²t}·t·k⁸τ³·(13/840)·reduction.
const Rung kRungs[] = {
    {"zeta4", [](const Grid1D<double>& g) { return step_of(Diffusion4thZeta4Chernoff::unit(g)); }, 3, 1.0 / 6.0, 1e-14},
    {"zeta6", [](const Grid1D<double>& g) { return step_of(Diffusion6thZeta6Chernoff::unit(g)); }, 6, 1.0 / 90.0, 1e-14},
    {"zeta8", [](const Grid1D<double>& g) { return step_of(Diffusion8thZeta8Chernoff::unit(g)); }, 9, 1.0 / 810.0, 1e-6},
};

class ZetaRung : public ::testing::TestWithParam<Rung> {};

TEST_P(ZetaRung, CosineModeErrorFollowsTheExtrapolatedLeadingTerm) {
  const auto g = testing::make_grid(0.0, 1.0, 201);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x); });
  const double t = 0.2, k = pi;
  const auto exact = testing::sample_on(g, [&](double x) { return std::exp(-k * k * t) * std::cos(k * x); });
  const Step step = GetParam().make(g);
  std::vector<double> errs;
  for (std::size_t n_steps : {4, 8, 16}) {
    auto u = testing::evolve(step, u0, t, n_steps);
    ASSERT_TRUE(u.ok()) << u.error().display();
    errs.push_back(testing::max_abs_diff(u->values, exact.values));
  }
  for (double p : testing::observed_orders(errs)) {
    EXPECT_GT(p, 2.85);
    EXPECT_LT(p, 3.3);
  }
  const double tau = t / 16.0;
  const double leading = std::exp(-k * k * t) * t * std::pow(k, 8) * std::pow(tau, 3) * (13.0 / 840.0) *
                         GetParam().reduction;
  EXPECT_NEAR(errs.back(), leading, 0.1 * leading);
}

TEST_P(ZetaRung, RefusesBadTauAndKeepsItsBuffersInThePool) {
  const auto g = testing::make_grid(0.0, 1.0, 40);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x) + 2.0; });
  // One pool kept over the calls, as an evolution loop keeps it.
  ScratchPool<double> pool;
  GridFn1D<double> dst;
  dst.values = {9.0, 9.0};
  const auto apply = [&](double tau) {
    switch (GetParam().buffers) {
      case 3: return Diffusion4thZeta4Chernoff::unit(g).apply_into(tau, u0, dst, pool);
      case 6: return Diffusion6thZeta6Chernoff::unit(g).apply_into(tau, u0, dst, pool);
      default: return Diffusion8thZeta8Chernoff::unit(g).apply_into(tau, u0, dst, pool);
    }
  };
  for (double bad : {-1e-310, -1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const Status s = apply(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
    EXPECT_EQ(dst.values, (std::vector<double>{9.0, 9.0}));
    EXPECT_EQ(pool.free_count(), 0u);
    EXPECT_EQ(pool.peak_len(), 0u);
  }
  ASSERT_TRUE(apply(-0.0).ok());
  EXPECT_EQ(dst.values.size(), g.n);
  EXPECT_EQ(pool.free_count(), GetParam().buffers);
  for (const auto& b : pool.free_list()) EXPECT_TRUE(b.empty());
  // Later steps reuse the same buffers.
  ASSERT_TRUE(apply(1e-3).ok());
  EXPECT_EQ(pool.free_count(), GetParam().buffers);
  // τ = 0 leaves the state as it is, up to rounding.
  ASSERT_TRUE(apply(0.0).ok());
  for (std::size_t i = 0; i < g.n; ++i) EXPECT_NEAR(dst.values[i], u0.values[i], GetParam().zero_step_tol);
}

INSTANTIATE_TEST_SUITE_P(Rungs, ZetaRung, ::testing::ValuesIn(kRungs),
                         [](const auto& info) { return std::string(info.param.name); });

// A failing base step ends the rung's step with its error; the destination
// is untouched and the buffers of the failing calls are released, so the pool
// keeps fewer than a successful step would leave.
TEST(ZetaLadder, FailingBaseStepEndsTheStepAndReleasesItsBuffers) {
  auto linear = testing::make_grid(0.0, 1.0, 40);
  linear.interp = InterpKind::linear();  // every direct sample fails
  const auto u0 = testing::sample_on(linear, [](double x) { return x; });
  auto zeta8 = Diffusion8thZeta8Chernoff::unit(testing::make_grid(0.0, 1.0, 40));
  zeta8.inner.inner.base.chebyshev_m = 7;  // the Chebyshev copy it samples fails
  struct Case {
    std::function<Status(GridFn1D<double>&, ScratchPool<double>&)> step;
    const char* message;
  };
  const Case cases[] = {
      {[&](GridFn1D<double>& d, ScratchPool<double>& p) {
         return Diffusion4thZeta4Chernoff::unit(linear).apply_into(1e-3, u0, d, p);
       },
       "feature not supported in this build: linear-interp (enable with --features linear-interp)"},
      {[&](GridFn1D<double>& d, ScratchPool<double>& p) {
         return Diffusion6thZeta6Chernoff::unit(linear).apply_into(1e-3, u0, d, p);
       },
       "feature not supported in this build: linear-interp (enable with --features linear-interp)"},
      {[&](GridFn1D<double>& d, ScratchPool<double>& p) { return zeta8.apply_into(1e-3, u0, d, p); },
       "domain violation: Chebyshev M must be in {8,16,32,64,128,256,512} (value = 7)"},
  };
  for (const Case& c : cases) {
    ScratchPool<double> pool;
    GridFn1D<double> dst;
    dst.values = {1.0};
    const Status s = c.step(dst, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), c.message);
    EXPECT_EQ(dst.values, std::vector<double>{1.0});
    EXPECT_EQ(pool.free_count(), 0u);
  }
}


// ---- step bound ----------------------------------------------------------------
//
// On a periodic grid with h = 1 each rung is a symmetric circulant operator:
// it multiplies cos(θj) by the cosine series of its response to a unit
// impulse.  Up to its bound on r = 2·sqrt(τ)/h that symbol stays within
// [−1, 1] for every θ ∈ (0, π]; just beyond the bound the rung amplifies the
// sawtooth mode (−1)^j, an exact eigenvector, which is what made long runs
// diverge.  The zeta-8 rung is checked over the septic base: with its
// Chebyshev base the step is not a circulant (see the zeta-8 step bounds).

struct BoundCase {
  const char* name;
  Step step;
  double bound;
};

constexpr const char* kBoundNames[] = {"zeta4", "zeta6", "zeta8"};

class ZetaStepBound : public ::testing::TestWithParam<std::size_t> {
 protected:
  static constexpr std::size_t kN = 256;
  static const Grid1D<double>& grid() {
    static const Grid1D<double> g =
        testing::make_grid(0.0, static_cast<double>(kN - 1), kN, BoundaryPolicy<double>::periodic());
    return g;
  }
  static BoundCase rung(std::size_t which) {
    const Grid1D<double>& g = grid();
    switch (which) {
      case 0:
        return {kBoundNames[0], step_of(Diffusion4thZeta4Chernoff::unit(g)), Diffusion4thZeta4Chernoff::kMaxStepRatio};
      case 1:
        return {kBoundNames[1], step_of(Diffusion6thZeta6Chernoff::unit(g)), Diffusion6thZeta6Chernoff::kMaxStepRatio};
      default:
        // The sawtooth onset of this rung over the septic base; the class's
        // bounds, over the Chebyshev base, are checked further below.
        return {kBoundNames[2], step_of(Diffusion8thZeta8Chernoff{Diffusion6thZeta6Chernoff::unit(g, false), g}),
                5.287};
    }
  }
  static double tau_of(double r) { return 0.25 * r * r; }  // h = 1

  // max over θ = π·m/2000, m = 1..2000, of |symbol| of one step at ratio r.
  static double max_abs_symbol(const Step& step, double r) {
    const auto impulse = testing::sample_on(grid(), [](double x) { return x == 0.0 ? 1.0 : 0.0; });
    GridFn1D<double> col;
    const Status st = step(tau_of(r), impulse, col);
    EXPECT_TRUE(st.ok());
    // The response must not wrap around the period, or the series would alias.
    for (std::size_t j = kN / 2 - 20; j < kN / 2 + 20; ++j) EXPECT_EQ(col.values[j], 0.0);
    double worst = 0.0;
    for (int m = 1; m <= 2000; ++m) {
      const double theta = pi * m / 2000.0;
      double s = 0.0;
      for (std::size_t j = 0; j < kN; ++j) {
        const double off = j <= kN / 2 ? static_cast<double>(j) : static_cast<double>(j) - kN;
        s += col.values[j] * std::cos(theta * off);
      }
      worst = std::max(worst, std::fabs(s));
    }
    return worst;
  }

  // The factor one step multiplies the sawtooth (−1)^j by.
  static double sawtooth_factor(const Step& step, double r) {
    const auto saw = testing::sample_on(grid(), [](double x) { return std::fmod(x, 2.0) == 0.0 ? 1.0 : -1.0; });
    GridFn1D<double> out;
    EXPECT_TRUE(step(tau_of(r), saw, out).ok());
    for (std::size_t j = 1; j < kN; ++j) EXPECT_NEAR(out.values[j], -out.values[j - 1], 1e-12);
    return out.values[0];
  }
};

TEST_P(ZetaStepBound, NoModeGrowsUpToTheBound) {
  const BoundCase c = rung(GetParam());
  std::vector<double> ratios;
  for (double r = 0.1; r < c.bound; r += 0.1) ratios.push_back(r);
  ratios.push_back(c.bound);
  for (double r : ratios) EXPECT_LE(max_abs_symbol(c.step, r), 1.0 + 1e-12) << c.name << " r = " << r;
  EXPECT_LE(std::fabs(sawtooth_factor(c.step, c.bound)), 1.0 + 1e-12) << c.name;
}

TEST_P(ZetaStepBound, TheSawtoothGrowsJustBeyondTheBound) {
  const BoundCase c = rung(GetParam());
  const double r = c.bound * 1.005;
  EXPECT_GT(max_abs_symbol(c.step, r), 1.0 + 1e-3) << c.name;
  EXPECT_GT(sawtooth_factor(c.step, r), 1.0 + 1e-3) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rungs, ZetaStepBound, ::testing::Values(0u, 1u, 2u),
                         [](const auto& info) { return std::string(kBoundNames[info.param]); });

TEST(ZetaStepBound, CheckRefusesOnlyBeyondTheBound) {
  const auto g = testing::make_grid(0.0, 1.0, 101);  // h = 0.01
  const auto rung = Diffusion4thZeta4Chernoff::unit(g);
  const double at_bound = 0.25 * std::pow(Diffusion4thZeta4Chernoff::kMaxStepRatio * 0.01, 2) * (1.0 - 1e-12);
  EXPECT_TRUE(rung.check_step_ratio(0.0).ok());
  EXPECT_TRUE(rung.check_step_ratio(at_bound).ok());
  const Status beyond = rung.check_step_ratio(at_bound * 1.01);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, ErrorKind::CflViolated);
  EXPECT_EQ(beyond.error().display(),
            "CFL violated for zeta-4 rung: tau = 1.807e-4, dx\u00b2 = 1.000e-4, \u2016a\u2016_\u221e = 1.000e0 "
            "(need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 2.675)");
}

// ---- zeta-8 step bounds ----------------------------------------------------------
//
// The zeta-8 rung samples through one Chebyshev interpolant, so its step is
// no circulant and its bounds are checked on the one-step matrix itself: the
// rung applied to unit vectors, eigenvalues in long double.

class ZetaEightBounds {
 public:
  ZetaEightBounds(std::size_t n, const BoundaryPolicy<double>& policy)
      : grid_(testing::make_grid(0.0, 1.0, n, policy)), rung_(Diffusion8thZeta8Chernoff::unit(grid_)) {}

  // Spectral radius of the step with 2·sqrt(τ)/h = r.
  double radius(double r) {
    const double h = grid_.spacing();
    const double tau = 0.25 * r * r * h * h;
    const testing::Dense m = testing::matrix_of(grid_.n, [&](const std::vector<double>& e, std::vector<double>& col) {
      GridFn1D<double> dst;
      EXPECT_TRUE(rung_.apply_into(tau, GridFn1D<double>{grid_, e}, dst, pool_).ok());
      col = std::move(dst.values);
    });
    return static_cast<double>(testing::spectral_radius(m));
  }

 private:
  Grid1D<double> grid_;
  Diffusion8thZeta8Chernoff rung_;
  ScratchPool<double> pool_;
};

struct ZetaEightGrid {
  std::size_t n;
  std::size_t policy;  // index into all_policies(): reflect, zero, periodic, linear
};

class ZetaEightStepBounds : public ::testing::TestWithParam<ZetaEightGrid> {};

// Between the bounds no mode grows, on every grid and policy.  Grids up to
// 129 nodes are checked at ratios across the range, larger ones at the two
// bounds.
TEST_P(ZetaEightStepBounds, NoModeGrowsBetweenTheBounds) {
  const auto [n, policy] = GetParam();
  const double lo = Diffusion8thZeta8Chernoff::kMinStepRatio;
  const double hi = Diffusion8thZeta8Chernoff::kMaxStepRatio;
  std::vector<double> ratios{lo, hi};
  if (n <= 129) ratios = {lo, 3.0, 4.0, hi};
  ZetaEightBounds bounds(n, testing::all_policies()[policy].policy);
  for (double r : ratios) {
    const double rho = bounds.radius(r);
    EXPECT_LE(rho, 1.0 + 1e-12) << "r = " << r << " rho - 1 = " << rho - 1.0;
  }
}

std::vector<ZetaEightGrid> zeta_eight_grids() {
  std::vector<ZetaEightGrid> grids;
  for (std::size_t n : {4u, 5u, 9u, 17u, 23u, 33u, 65u, 129u, 257u})
    for (std::size_t p = 0; p < 4; ++p) grids.push_back({n, p});
  return grids;
}

INSTANTIATE_TEST_SUITE_P(Grids, ZetaEightStepBounds, ::testing::ValuesIn(zeta_eight_grids()),
                         [](const auto& info) {
                           return std::string(testing::all_policies()[info.param.policy].name)
                               .append("_n")
                               .append(std::to_string(info.param.n));
                         });

// What the bounds keep out: below the lower one the sampling's round trip
// amplifies (on 10 to 200 nodes up to r = 0.59), above the upper one the
// sawtooth (from r = 5.197, 41 nodes).
TEST(ZetaEightStepBounds, ModesGrowOutsideTheBounds) {
  struct Row {
    std::size_t n;
    std::size_t policy;  // index into all_policies(): reflect, zero, periodic, linear
    double r;
  };
  for (const Row& row : {Row{17, 0, 0.3}, Row{27, 1, 0.45}, Row{48, 2, 0.4}, Row{80, 3, 0.4}, Row{41, 0, 5.25},
                         Row{23, 2, 5.3}}) {
    ZetaEightBounds bounds(row.n, testing::all_policies()[row.policy].policy);
    EXPECT_GT(bounds.radius(row.r), 1.0 + 1e-6)
        << testing::all_policies()[row.policy].name << " n = " << row.n << " r = " << row.r;
  }
}

// The class's check refuses steps outside [kMinStepRatio, kMaxStepRatio]
// (τ = 0 included) with the bound it missed, and accepts the bounds.
TEST(ZetaEightStepBounds, CheckRefusesStepsOutsideTheBounds) {
  const auto g = testing::make_grid(0.0, 1.0, 101);  // h = 0.01
  const auto rung = Diffusion8thZeta8Chernoff::unit(g);
  const auto tau_of = [](double r) { return 0.25 * r * r * 1e-4; };
  EXPECT_TRUE(rung.check_step_ratio(tau_of(Diffusion8thZeta8Chernoff::kMinStepRatio) * (1.0 + 1e-12)).ok());
  EXPECT_TRUE(rung.check_step_ratio(tau_of(Diffusion8thZeta8Chernoff::kMaxStepRatio) * (1.0 - 1e-12)).ok());
  struct Row {
    double tau;
    const char* text;
  };
  const Row rows[] = {
      {0.0,
       "CFL violated for zeta-8 rung: tau = 0.000e0, dx\u00b2 = 1.000e-4, \u2016a\u2016_\u221e = 1.000e0 "
       "(need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx >= 2.5)"},
      {tau_of(2.49),
       "CFL violated for zeta-8 rung: tau = 1.550e-4, dx\u00b2 = 1.000e-4, \u2016a\u2016_\u221e = 1.000e0 "
       "(need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx >= 2.5)"},
      {tau_of(5.01),
       "CFL violated for zeta-8 rung: tau = 6.275e-4, dx\u00b2 = 1.000e-4, \u2016a\u2016_\u221e = 1.000e0 "
       "(need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 5)"},
  };
  for (const Row& row : rows) {
    const Status s = rung.check_step_ratio(row.tau);
    ASSERT_FALSE(s.ok()) << row.tau;
    EXPECT_EQ(s.error().kind, ErrorKind::CflViolated);
    EXPECT_EQ(s.error().display(), row.text);
  }
}

}  // namespace
}  // namespace quorvane
