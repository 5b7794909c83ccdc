#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/grid_chebyshev.hpp"
#include "foundation/sample.hpp"
#include "sample_test_util.hpp"

namespace quorvane {
namespace {

using testing_util::make_fn;
using testing_util::near_rel;

GridFn1D<double> cheb_fn(BoundaryPolicy<double> policy, std::size_t m, std::uint8_t override_ = 0) {
  GridFn1D<double> f = make_fn(-1.0, 2.0, 41, [](double x) { return std::sin(1.3 * x) + 0.2 * x; }, policy);
  f.grid.interp = InterpKind::chebyshev(m, override_);
  return f;
}

double s64(const GridFn1D<double>& f, double x) { return sample_f64(f, x).value(); }
double sgen(const GridFn1D<double>& f, double x) { return sample(f, x).value(); }

TEST(ChebyshevSampling, DegreeMustBeAPowerOfTwoFrom8To512) {
  for (std::size_t m : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{100}, std::size_t{1024}}) {
    const GridFn1D<double> f = cheb_fn(BoundaryPolicy<double>::reflect(), m);
    for (const Result<double>& r : {sample(f, 0.5), sample_f64(f, 0.5), sample_f64(f, std::nan(""))}) {
      ASSERT_FALSE(r.ok()) << m;
      EXPECT_EQ(r.error().kind, ErrorKind::DomainViolation);
      EXPECT_STREQ(r.error().text, "Chebyshev M must be in {8,16,32,64,128,256,512}");
      EXPECT_EQ(r.error().a, static_cast<double>(m));
    }
  }
  for (std::size_t m : {8, 16, 32, 64, 128, 256, 512}) {
    EXPECT_TRUE(sample(cheb_fn(BoundaryPolicy<double>::reflect(), m), 0.5).ok()) << m;
    EXPECT_TRUE(sample_f64(cheb_fn(BoundaryPolicy<double>::reflect(), m), 0.5).ok()) << m;
  }
}

// Inside, the interpolant of the septic values converges to the function (a
// cosine whose even extension about both ends is what Reflect supplies, so the
// septic values are accurate up to the ends), and a position on a Chebyshev
// point returns the septic value there exactly.
TEST(ChebyshevSampling, InsideInterpolatesSepticValuesAndSnapsToNodes) {
  const double pi = std::numbers::pi;
  GridFn1D<double> even = make_fn(-1.0, 2.0, 41, [&](double x) { return std::cos(2.0 * pi * (x + 1.0) / 3.0); });
  even.grid.interp = InterpKind::chebyshev(64, 0);
  for (double x : {-1.0, -0.77, 0.0, 0.5, 1.333, 2.0}) {
    EXPECT_TRUE(near_rel(s64(even, x), std::cos(2.0 * pi * (x + 1.0) / 3.0), 1e-8)) << x;
  }
  // xmin and xmax are inside, not sent to the Zero rule.
  const GridFn1D<double> f = cheb_fn(BoundaryPolicy<double>::zero(), 64);
  EXPECT_TRUE(near_rel(s64(f, -1.0), f.values[0], 1e-12));
  EXPECT_TRUE(near_rel(s64(f, 2.0), f.values[40], 1e-12));
  std::vector<double> nodes(65);
  chebyshev_node_values_f64(f.values.data(), f.grid, 64, nodes.data());
  const double* t = chebyshev_reference_nodes(64);
  const double mid = (f.grid.xmin + f.grid.xmax) * 0.5, half = (f.grid.xmax - f.grid.xmin) * 0.5;
  for (std::size_t i = 0; i <= 64; i += 7) {
    const double xi = t[i] * half + mid;
    EXPECT_EQ(s64(f, xi), nodes[i]) << i;
    EXPECT_EQ(s64(f, xi), septic_hermite_sample_f64(f.values.data(), f.grid, xi)) << i;
  }
}

struct OutsideCase {
  std::string name;
  BoundaryPolicy<double> policy;
};

class ChebyshevOutside : public ::testing::TestWithParam<OutsideCase> {};

// Outside rules by policy, at distances within one period and several periods
// away; both double members agree up to rounding.
TEST_P(ChebyshevOutside, RuleByPolicy) {
  const GridFn1D<double> f = cheb_fn(GetParam().policy, 32);
  const double xmin = -1.0, xmax = 2.0, len = 3.0;
  // Reference values inside come from the same function: the policy also
  // shapes the septic values near the ends.
  const GridFn1D<double>& inside_ref = f;
  for (double delta : {1e-3, 0.4, 1.7}) {
    const double below = xmin - delta, above = xmax + delta;
    double want_below = 0.0, want_above = 0.0;
    switch (GetParam().policy.tag) {
      case BoundaryTag::Reflect:
      case BoundaryTag::Robin:
        want_below = sgen(inside_ref, xmin + delta);
        want_above = sgen(inside_ref, xmax - delta);
        break;
      case BoundaryTag::OddReflect:
        want_below = -sgen(inside_ref, xmin + delta);
        want_above = -sgen(inside_ref, xmax - delta);
        break;
      case BoundaryTag::Periodic:
        want_below = sgen(inside_ref, xmax - delta);
        want_above = sgen(inside_ref, xmin + delta);
        break;
      case BoundaryTag::Zero:
        break;
      case BoundaryTag::Constant:
        want_below = want_above = 7.0;
        break;
      case BoundaryTag::Clamp:
        want_below = septic_hermite_sample_f64(f.values.data(), f.grid, xmin);
        want_above = septic_hermite_sample_f64(f.values.data(), f.grid, xmax);
        break;
      case BoundaryTag::Linear:
        GTEST_SKIP() << "covered by the straight-line and secant tests";
    }
    for (const auto& [x, want] : {std::pair{below, want_below}, std::pair{above, want_above}}) {
      EXPECT_TRUE(near_rel(s64(f, x), want, 1e-12)) << GetParam().name << " x " << x;
      EXPECT_TRUE(near_rel(sgen(f, x), want, 1e-12)) << GetParam().name << " x " << x;
      // Several whole periods further out fold back to the same point.
      const double period = GetParam().policy.tag == BoundaryTag::Periodic ? len : 2.0 * len;
      const double far = x + (x > xmax ? 3.0 : -3.0) * period;
      EXPECT_TRUE(near_rel(s64(f, far), want, 1e-9)) << GetParam().name << " far " << far;
      EXPECT_TRUE(near_rel(sgen(f, far), want, 1e-9)) << GetParam().name << " far " << far;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, ChebyshevOutside,
                         ::testing::Values(OutsideCase{"reflect", BoundaryPolicy<double>::reflect()},
                                           OutsideCase{"robin", BoundaryPolicy<double>::robin(2.0, 0.5)},
                                           OutsideCase{"odd_reflect", BoundaryPolicy<double>::odd_reflect()},
                                           OutsideCase{"periodic", BoundaryPolicy<double>::periodic()},
                                           OutsideCase{"zero", BoundaryPolicy<double>::zero()},
                                           OutsideCase{"constant", BoundaryPolicy<double>::constant(7.0)},
                                           OutsideCase{"clamp", BoundaryPolicy<double>::clamp()}),
                         [](const auto& info) { return info.param.name; });

TEST(ChebyshevSampling, LinearPolicyReproducesAStraightLineEverywhere) {
  GridFn1D<double> f = make_fn(0.0, 4.0, 17, [](double x) { return 2.5 - 1.5 * x; }, BoundaryPolicy<double>::linear());
  f.grid.interp = InterpKind::chebyshev(16, 0);
  for (double x : {-30.0, -0.2, 0.0, 1.1, 3.99, 4.0, 4.3, 55.0}) {
    EXPECT_TRUE(near_rel(s64(f, x), 2.5 - 1.5 * x, 1e-12)) << x;
    EXPECT_TRUE(near_rel(sgen(f, x), 2.5 - 1.5 * x, 1e-12)) << x;
  }
}

// Just beyond xmax the Linear rule continues the secant through the two
// outermost Chebyshev points with their septic values (not the interpolant).
TEST(ChebyshevSampling, LinearPolicyContinuesTheOuterSecant) {
  const std::size_t m = 8;
  const GridFn1D<double> f = cheb_fn(BoundaryPolicy<double>::linear(), m);
  const double mid = 0.5, half = 1.5;
  const double xa = mid + half, xb = mid + half * std::cos(std::numbers::pi / m);
  const double fa = septic_hermite_sample_f64(f.values.data(), f.grid, xa);
  const double fb = septic_hermite_sample_f64(f.values.data(), f.grid, xb);
  const double ya = mid - half, yb = mid + half * std::cos((m - 1) * std::numbers::pi / m);
  const double ga = septic_hermite_sample_f64(f.values.data(), f.grid, ya);
  const double gb = septic_hermite_sample_f64(f.values.data(), f.grid, yb);
  for (double d : {0.01, 0.5, 3.0}) {
    EXPECT_TRUE(near_rel(s64(f, 2.0 + d), (2.0 + d - xa) * (fa - fb) / (xa - xb) + fa, 1e-13)) << d;
    EXPECT_TRUE(near_rel(sgen(f, -1.0 - d), (-1.0 - d - ya) * (ga - gb) / (ya - yb) + ga, 1e-13)) << d;
  }
}

TEST(ChebyshevSampling, BoundaryOverrideReplacesThePolicy) {
  // Override 3 (zero) on a reflecting grid; 0 keeps reflect.
  EXPECT_EQ(s64(cheb_fn(BoundaryPolicy<double>::reflect(), 16, 3), -1.5), 0.0);
  EXPECT_NE(s64(cheb_fn(BoundaryPolicy<double>::reflect(), 16, 0), -1.5), 0.0);
  // Override 2 (periodic) on a zero grid folds periodically; 1 (reflect) mirrors.
  const GridFn1D<double> periodic = cheb_fn(BoundaryPolicy<double>::zero(), 16, 2);
  EXPECT_TRUE(near_rel(s64(periodic, 2.3), s64(periodic, -0.7), 1e-12));
  const GridFn1D<double> mirrored = cheb_fn(BoundaryPolicy<double>::zero(), 16, 1);
  EXPECT_TRUE(near_rel(sgen(mirrored, 2.3), sgen(mirrored, 1.7), 1e-12));
  // Any other override value keeps the grid's own policy with its payload.
  EXPECT_EQ(s64(cheb_fn(BoundaryPolicy<double>::constant(-4.0), 16, 9), 5.0), -4.0);
}

// The two pieces a caching kernel uses, at local coordinate r = x - xmin,
// reproduce the sampler bit for bit.
TEST(ChebyshevSampling, NodeValuesPlusInterpolateEqualsSampler) {
  for (const auto& policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic(),
                             BoundaryPolicy<double>::linear(), BoundaryPolicy<double>::clamp(),
                             BoundaryPolicy<double>::odd_reflect()}) {
    const GridFn1D<double> f = cheb_fn(policy, 32);
    double nodes64[33];
    double nodesgen[33];
    chebyshev_node_values_local_f64(f.values.data(), f.grid, 32, nodes64);
    chebyshev_node_values_local(f.values.data(), f.grid, 32, nodesgen);
    for (double x = -5.0; x < 6.0; x += 0.173) {
      const double r = x - f.grid.xmin;
      const double a = chebyshev_interpolate_local_f64(f.values.data(), f.grid, 32, nodes64, r);
      const double b = chebyshev_interpolate_local(f.values.data(), f.grid, 32, nodesgen, r);
      EXPECT_EQ(a, s64(f, x)) << x;
      EXPECT_EQ(b, sgen(f, x)) << x;
      if (x >= -1.0 && x <= 2.0) {
        EXPECT_EQ(a, b) << x;  // inside, the two members coincide
      }
    }
  }
}

// On [2^24, 2^24 + 1] with 101 nodes the coordinates' ulp is 1.9e-7 of a
// cell: Chebyshev points and folds formed from the coordinates would be that
// far off.  Located from r = x - xmin, every sample equals the one of the same
// grid shifted to [0, 1] at r, inside and outside, under every policy, and
// through both members and the node-value pieces.
TEST(ChebyshevSampling, FarGridSamplesAsTheShiftedGrid) {
  const double lo = 16777216.0;
  for (const auto& policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic(),
                             BoundaryPolicy<double>::linear(), BoundaryPolicy<double>::clamp(),
                             BoundaryPolicy<double>::odd_reflect(), BoundaryPolicy<double>::zero()}) {
    GridFn1D<double> near = make_fn(0.0, 1.0, 101, [](double r) { return std::sin(7.0 * r) + r * r; }, policy);
    GridFn1D<double> far = near;
    far.grid = Grid1D<double>::create(lo, lo + 1.0, 101, policy).value();
    far.grid.interp = near.grid.interp = InterpKind::chebyshev(64, 0);
    double nodes_far[65], nodes_near[65];
    chebyshev_node_values_local_f64(far.values.data(), far.grid, 64, nodes_far);
    chebyshev_node_values_f64(near.values.data(), near.grid, 64, nodes_near);
    for (double r = -2.3; r < 3.4; r += 0.0137) {
      EXPECT_EQ(sample_local_f64(far, r).value(), sample_f64(near, r).value()) << r;
      EXPECT_EQ(sample_local(far, r).value(), sample(near, r).value()) << r;
      EXPECT_EQ(chebyshev_interpolate_local_f64(far.values.data(), far.grid, 64, nodes_far, r),
                chebyshev_interpolate_f64(near.values.data(), near.grid, 64, nodes_near, r))
          << r;
    }
  }
}

TEST(ChebyshevSampling, DualPositionGivesDerivativeOfInterpolant) {
  const GridFn1D<double> f = cheb_fn(BoundaryPolicy<double>::odd_reflect(), 16);
  Grid1D<Dual<double>> g = Grid1D<Dual<double>>::create({-1.0, 0.0}, {2.0, 0.0}, f.grid.n).value();
  g.boundary = BoundaryPolicy<Dual<double>>::odd_reflect();
  g.interp = f.grid.interp;
  std::vector<Dual<double>> v;
  for (double e : f.values) v.push_back({e, 0.0});
  const GridFn1D<Dual<double>> fd = GridFn1D<Dual<double>>::create(g, v).value();
  const double e = 1e-6;
  for (double x : {-3.2, -0.6, 0.9, 1.95, 2.8}) {
    const Dual<double> r = sample(fd, Dual<double>{x, 1.0}).value();
    EXPECT_EQ(r.value, sgen(f, x));
    EXPECT_TRUE(near_rel(r.derivative, (sgen(f, x + e) - sgen(f, x - e)) / (2.0 * e), 1e-7)) << x;
  }
}

TEST(ChebyshevSampling, FloatMemberChecksDegreeAndApproximates) {
  Grid1D<float> g = Grid1D<float>::create(0.0f, 1.0f, 21).value();
  std::vector<float> v(21);
  // cos(pi x) is even about both ends, so the default Reflect keeps it smooth.
  for (std::size_t i = 0; i < 21; ++i) v[i] = std::cos(std::numbers::pi_v<float> * static_cast<float>(i) / 20.0f);
  g.interp = InterpKind::chebyshev(7, 0);
  EXPECT_FALSE(sample(GridFn1D<float>::create(g, v).value(), 0.5f).ok());
  g.interp = InterpKind::chebyshev(16, 0);
  const GridFn1D<float> f = GridFn1D<float>::create(g, v).value();
  for (float x : {0.0f, 0.31f, 0.77f, 1.0f}) EXPECT_NEAR(sample(f, x).value(), std::cos(std::numbers::pi_v<float> * x), 2e-5) << x;
}

}  // namespace
}  // namespace quorvane
