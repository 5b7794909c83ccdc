#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/sample.hpp"
#include "sample_test_util.hpp"

namespace quorvane {
namespace {

using testing_util::make_fn;
using testing_util::near_rel;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> v(n);
  for (double& e : v) e = u(rng);
  return v;
}

// ---- boundary policies under sampling outside [xmin, xmax] --------------------

struct PolicyCase {
  std::string name;
  BoundaryPolicy<double> policy;
};

// Node value at index i of an n-node function, written out per policy from its
// definition (independent of the library's index helpers).
double extended_value(const BoundaryPolicy<double>& p, const std::vector<double>& v, std::int64_t i, double h) {
  const std::int64_t n = static_cast<std::int64_t>(v.size());
  if (i >= 0 && i < n) return v[i];
  auto mirror = [&](std::int64_t j) {
    while (j < 0 || j >= n) j = j < 0 ? -j : 2 * (n - 1) - j;
    return j;
  };
  const double d = i < 0 ? static_cast<double>(-i) : static_cast<double>(i - (n - 1));
  switch (p.tag) {
    case BoundaryTag::Reflect: return v[mirror(i)];
    case BoundaryTag::Zero: return 0.0;
    case BoundaryTag::Periodic: return v[((i % n) + n) % n];
    case BoundaryTag::Linear:
      if (i < 0) return v[0] - d * (-3.0 * v[0] + 4.0 * v[1] - v[2]) / 2.0;
      return v[n - 1] + d * (3.0 * v[n - 1] - 4.0 * v[n - 2] + v[n - 3]) / 2.0;
    case BoundaryTag::Constant: return p.p0;
    case BoundaryTag::Clamp: return i < 0 ? v[0] : v[n - 1];
    case BoundaryTag::Robin: return std::exp(-2.0 * p.p0 / p.p1 * d * h) * v[mirror(i)];
    case BoundaryTag::OddReflect: return -v[mirror(i)];
  }
  return 0.0;
}

class SamplingPolicy : public ::testing::TestWithParam<PolicyCase> {};

// Sampling outside the grid equals sampling inside a wider grid whose extra
// nodes carry the policy's values: the policy alone decides the function
// outside [xmin, xmax], for every interpolation kind.
TEST_P(SamplingPolicy, OutsideEqualsSamplingOfExplicitlyExtendedGrid) {
  const BoundaryPolicy<double> policy = GetParam().policy;
  const std::size_t n = 9;
  const std::int64_t pad = 40;
  const double xmin = 0.0, xmax = 2.0;
  const double h = (xmax - xmin) / static_cast<double>(n - 1);
  const std::vector<double> v = random_values(n, 11);

  std::vector<double> ext;
  for (std::int64_t i = -pad; i < static_cast<std::int64_t>(n) + pad; ++i) ext.push_back(extended_value(policy, v, i, h));
  Grid1D<double> ge = Grid1D<double>::create(xmin - pad * h, xmax + pad * h, ext.size()).value();
  Grid1D<double> g = Grid1D<double>::create(xmin, xmax, n, policy).value();

  for (InterpKind kind : {InterpKind::septic_hermite(), InterpKind::octonic(), InterpKind::cubic_hermite()}) {
    g.interp = kind;
    ge.interp = kind;
    const GridFn1D<double> f = GridFn1D<double>::create(g, v).value();
    const GridFn1D<double> fe = GridFn1D<double>::create(ge, ext).value();
    for (double x : {-6.1, -3.3, -1.0, -0.26, -0.01, 0.13, 1.1, 1.99, 2.0, 2.07, 2.5, 4.4, 7.3}) {
      const double ref = sample_f64(fe, x).value();
      EXPECT_TRUE(near_rel(sample_f64(f, x).value(), ref, 1e-11)) << GetParam().name << " kind " << int(kind.tag) << " x " << x;
      EXPECT_TRUE(near_rel(sample(f, x).value(), ref, 1e-11)) << GetParam().name << " kind " << int(kind.tag) << " x " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllPolicies, SamplingPolicy,
    ::testing::Values(PolicyCase{"reflect", BoundaryPolicy<double>::reflect()},
                      PolicyCase{"zero", BoundaryPolicy<double>::zero()},
                      PolicyCase{"periodic", BoundaryPolicy<double>::periodic()},
                      PolicyCase{"linear", BoundaryPolicy<double>::linear()},
                      PolicyCase{"constant", BoundaryPolicy<double>::constant(7.0)},
                      PolicyCase{"clamp", BoundaryPolicy<double>::clamp()},
                      PolicyCase{"robin", BoundaryPolicy<double>::robin(1.0, 2.0)},
                      PolicyCase{"odd_reflect", BoundaryPolicy<double>::odd_reflect()}),
    [](const auto& info) { return info.param.name; });

TEST(Sampling, LinearPolicyExtendsAStraightLine) {
  GridFn1D<double> f = make_fn(-1.0, 1.0, 11, [](double x) { return 3.0 * x - 0.5; }, BoundaryPolicy<double>::linear());
  for (double x : {-50.0, -3.7, -1.2, 1.4, 9.9, 123.0})
    EXPECT_TRUE(near_rel(sample_f64(f, x).value(), 3.0 * x - 0.5, 1e-12)) << x;
}

// ---- local coordinates ------------------------------------------------------

// Sampling at local coordinate r = x − xmin is the sampling at x, bit for bit,
// for every rule, policy and sampler copy; and at local coordinates a grid far
// from 0 samples as the same grid shifted to 0 (whose positions x = r the
// sampler sees unrounded), while at positions x the far grid's coordinates
// round the samples off the shifted grid's.
TEST_P(SamplingPolicy, LocalCoordinatesSampleAsPositionsAndIgnoreTheGridsOffset) {
  const BoundaryPolicy<double> policy = GetParam().policy;
  const std::size_t n = 11;
  const std::vector<double> v = random_values(n, 5);
  const double far = 0x1p24;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> ur(-4.0, 5.0);
  bool rounded_apart = false;
  for (const InterpKind kind : {InterpKind::septic_hermite(), InterpKind::octonic(), InterpKind::cubic_hermite()}) {
    Grid1D<double> g = Grid1D<double>::create(-0.3, 0.7, n, policy).value();
    g.interp = kind;
    const GridFn1D<double> f{g, v};
    GridFn1D<double> at_far = f, at_zero = f;
    at_far.grid.xmin = far;
    at_far.grid.xmax = far + 1.0;
    at_zero.grid.xmin = 0.0;
    at_zero.grid.xmax = 1.0;
    for (int k = 0; k < 200; ++k) {
      const double r = ur(rng);
      const double x = g.xmin + r;
      ASSERT_EQ(bits(sample_local_f64(f, x - g.xmin).value()), bits(sample_f64(f, x).value())) << x;
      ASSERT_EQ(bits(sample_local(f, x - g.xmin).value()), bits(sample(f, x).value())) << x;
      const double want = sample_local_f64(at_zero, r).value();
      ASSERT_EQ(bits(sample_local_f64(at_far, r).value()), bits(want)) << r;
      ASSERT_EQ(bits(sample_f64(at_zero, r).value()), bits(want)) << r;
      if (bits(sample_f64(at_far, far + r).value()) != bits(want)) rounded_apart = true;
    }
  }
  EXPECT_TRUE(rounded_apart);
}

TEST(Sampling, LocalCoordinatesInSinglePrecisionAndDualNumbers) {
  // The same identity over the other float types of the generic sampler.
  const std::vector<double> v = random_values(9, 2);
  const Grid1D<float> gf{-0.25f, 1.75f, 9, BoundaryPolicy<float>::reflect(), InterpKind::septic_hermite()};
  const GridFn1D<float> ff{gf, std::vector<float>(v.begin(), v.end())};
  using D = Dual<double>;
  const Grid1D<D> gd{D{-0.25, 1.0}, D{1.75, 0.5}, 9, BoundaryPolicy<D>::reflect(), InterpKind::octonic()};
  std::vector<D> vd;
  for (double e : v) vd.push_back(D{e, -e});
  const GridFn1D<D> fd{gd, vd};
  for (double x = -3.0; x < 5.0; x += 0.173) {
    const float xf = static_cast<float>(x);
    EXPECT_EQ(sample_local(ff, xf - gf.xmin).value(), sample(ff, xf).value()) << x;
    const D xd{x, 0.25};
    const D a = sample_local(fd, xd - gd.xmin).value(), b = sample(fd, xd).value();
    EXPECT_EQ(bits(a.value), bits(b.value)) << x;
    EXPECT_EQ(bits(a.derivative), bits(b.derivative)) << x;
  }
}

// ---- generic vs double copy --------------------------------------------------

TEST(Sampling, GenericAndDoubleCopyAreBitIdenticalForSepticAndOctonic) {
  const std::vector<BoundaryPolicy<double>> policies = {
      BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::zero(),     BoundaryPolicy<double>::periodic(),
      BoundaryPolicy<double>::linear(),  BoundaryPolicy<double>::constant(-1.5), BoundaryPolicy<double>::clamp(),
      BoundaryPolicy<double>::robin(0.3, 1.7), BoundaryPolicy<double>::odd_reflect()};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> ux(-4.0, 5.0);
  for (const auto& p : policies) {
    Grid1D<double> g = Grid1D<double>::create(-0.7, 1.3, 13, p).value();
    for (InterpKind kind : {InterpKind::septic_hermite(), InterpKind::octonic()}) {
      g.interp = kind;
      const GridFn1D<double> f = GridFn1D<double>::create(g, random_values(13, 5)).value();
      for (int k = 0; k < 2000; ++k) {
        const double x = ux(rng);
        ASSERT_EQ(bits(sample(f, x).value()), bits(sample_f64(f, x).value()))
            << "policy " << int(p.tag) << " kind " << int(kind.tag) << " x " << x;
      }
    }
  }
}

TEST(Sampling, CubicFormsAgreeUpToRounding) {
  Grid1D<double> g = Grid1D<double>::create(0.0, 1.0, 12).value();
  g.interp = InterpKind::cubic_hermite();
  const GridFn1D<double> f = GridFn1D<double>::create(g, random_values(12, 9)).value();
  for (double x = -0.5; x < 1.5; x += 0.0137)
    EXPECT_TRUE(near_rel(sample(f, x).value(), sample_f64(f, x).value(), 1e-14)) << x;
}

// Beyond the int64 range the generic rule uses cell 0, the double copy
// saturates; both stay defined (no overflow) and t = 0 there.
TEST(Sampling, PositionsBeyondIndexRange) {
  GridFn1D<double> f = make_fn(0.0, 3.0, 4, [](double x) { return 10.0 + x; }, BoundaryPolicy<double>::clamp());
  EXPECT_EQ(sample(f, 1e300).value(), 10.0);    // cell 0, t = 0
  EXPECT_EQ(sample_f64(f, 1e300).value(), 13.0);  // cell saturates high: clamp reads the last node
  EXPECT_EQ(sample_f64(f, -1e300).value(), 10.0);
  f.grid.boundary = BoundaryPolicy<double>::reflect();
  for (double x : {1e19, -1e19, 1e300, -1e300}) {
    EXPECT_TRUE(std::isfinite(sample_f64(f, x).value()));
    EXPECT_EQ(sample(f, x).value(), 10.0);
  }
}

// ---- kinds that fail -------------------------------------------------------------

TEST(Sampling, LinearKindIsUnsupportedForEveryPosition) {
  GridFn1D<double> f = make_fn(0.0, 1.0, 5, [](double x) { return x; });
  f.grid.interp = InterpKind::linear();
  for (double x : {0.5, std::nan(""), -1e9}) {
    for (const Result<double>& r : {sample(f, x), sample_f64(f, x)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
      EXPECT_STREQ(r.error().text, "linear-interp (enable with --features linear-interp)");
      EXPECT_EQ(r.error().display(),
                "feature not supported in this build: linear-interp (enable with --features linear-interp)");
    }
  }
}

// ---- dual numbers ------------------------------------------------------------------

using D1 = Dual<double>;
using D2 = Dual<D1>;

template <class F>
GridFn1D<F> lift(const GridFn1D<double>& f) {
  Grid1D<F> g = Grid1D<F>::create(lit<F>(f.grid.xmin), lit<F>(f.grid.xmax), f.grid.n).value();
  g.interp = f.grid.interp;
  switch (f.grid.boundary.tag) {
    case BoundaryTag::Robin: g.boundary = BoundaryPolicy<F>::robin(lit<F>(f.grid.boundary.p0), lit<F>(f.grid.boundary.p1)); break;
    case BoundaryTag::Constant: g.boundary = BoundaryPolicy<F>::constant(lit<F>(f.grid.boundary.p0)); break;
    default: g.boundary.tag = f.grid.boundary.tag;
  }
  std::vector<F> v;
  for (double e : f.values) v.push_back(lit<F>(e));
  return GridFn1D<F>::create(g, std::move(v)).value();
}

class DualSampling : public ::testing::TestWithParam<InterpKind> {};

// A dual position gives the derivative of the interpolant in x, checked
// against a central difference of the double sampler; the value part is the
// double result bit for bit.
TEST_P(DualSampling, PositionDerivativeMatchesCentralDifference) {
  GridFn1D<double> f = make_fn(-1.0, 2.0, 14, [](double x) { return std::sin(2.0 * x) + 0.3 * x * x; },
                               BoundaryPolicy<double>::robin(0.5, 1.5));
  f.grid.interp = GetParam();
  const GridFn1D<D1> fd = lift<D1>(f);
  const double e = 1e-6;
  for (double x : {-1.7, -0.93, 0.111, 0.77, 1.5, 2.2, 3.9}) {
    const D1 r = sample(fd, D1{x, 1.0}).value();
    EXPECT_EQ(r.value, sample(f, x).value());
    const double fdiff = (sample(f, x + e).value() - sample(f, x - e).value()) / (2.0 * e);
    EXPECT_TRUE(near_rel(r.derivative, fdiff, 1e-7)) << "x " << x;
  }
}

// Seeding one node value: the derivative is the sample of the unit vector
// (the sampler is linear in the node values), also through the boundary.
TEST_P(DualSampling, NodeValueDerivativeIsSampleOfUnitVector) {
  GridFn1D<double> f = make_fn(0.0, 1.0, 10, [](double x) { return std::exp(x); }, BoundaryPolicy<double>::linear());
  f.grid.interp = GetParam();
  for (std::size_t k : {0, 1, 4, 9}) {
    GridFn1D<D1> fd = lift<D1>(f);
    fd.values[k].derivative = 1.0;
    GridFn1D<double> unit = f;
    std::fill(unit.values.begin(), unit.values.end(), 0.0);
    unit.values[k] = 1.0;
    for (double x : {-0.4, 0.05, 0.5, 0.97, 1.3})
      EXPECT_TRUE(near_rel(sample(fd, D1{x, 0.0}).value().derivative, sample(unit, x).value(), 1e-13)) << k << " " << x;
  }
}

// Dual<Dual>: seeding both infinitesimals with the position direction gives
// the second derivative, checked against a central difference of the first.
TEST_P(DualSampling, SecondDerivativeFromNestedDuals) {
  GridFn1D<double> f = make_fn(0.0, 3.0, 16, [](double x) { return std::cos(x) * x; }, BoundaryPolicy<double>::periodic());
  f.grid.interp = GetParam();
  const GridFn1D<D1> f1 = lift<D1>(f);
  const GridFn1D<D2> f2 = lift<D2>(f);
  const double e = 1e-6;
  for (double x : {-0.77, 0.3, 1.234, 2.9, 3.5}) {  // off the nodes: the cubic is only C1
    const D2 r = sample(f2, D2{D1{x, 1.0}, D1{1.0, 0.0}}).value();
    const double first = sample(f1, D1{x, 1.0}).value().derivative;
    EXPECT_EQ(r.value.derivative, first);
    EXPECT_EQ(r.derivative.value, first);
    const double second_fd =
        (sample(f1, D1{x + e, 1.0}).value().derivative - sample(f1, D1{x - e, 1.0}).value().derivative) / (2.0 * e);
    EXPECT_TRUE(near_rel(r.derivative.derivative, second_fd, 1e-6)) << "x " << x;
  }
}

std::string kind_name(const ::testing::TestParamInfo<InterpKind>& info) {
  switch (info.param.tag) {
    case InterpTag::SepticHermite: return "septic";
    case InterpTag::Octonic: return "octonic";
    default: return "cubic";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DualSampling,
                         ::testing::Values(InterpKind::septic_hermite(), InterpKind::octonic(),
                                           InterpKind::cubic_hermite()),
                         kind_name);

// ---- single precision ------------------------------------------------------------------

// The float instance computes in single precision: close to the double result
// at float accuracy, not at double accuracy, and node positions formed in
// float hit the stored float values exactly.
TEST(FloatSampling, ComputesInSinglePrecision) {
  GridFn1D<double> fd = make_fn(0.0, 1.0, 11, [](double x) { return std::sin(3.0 * x); });
  Grid1D<float> g = Grid1D<float>::create(0.0f, 1.0f, 11).value();
  std::vector<float> v;
  for (double e : fd.values) v.push_back(static_cast<float>(e));
  const GridFn1D<float> f = GridFn1D<float>::create(g, v).value();
  double worst = 0.0;
  for (float x = -0.3f; x < 1.3f; x += 0.01f) {
    const float r = sample(f, x).value();
    worst = std::fmax(worst, std::fabs(static_cast<double>(r) - sample(fd, static_cast<double>(x)).value()));
  }
  EXPECT_LT(worst, 1e-5);
  EXPECT_GT(worst, 1e-12);  // float rounding is visible
  const float h = (1.0f - 0.0f) / 10.0f;
  int hits = 0;
  for (std::size_t k = 0; k < 11; ++k) {
    const float x = static_cast<float>(k) * h;
    if (std::floor(x / h) == x / h) {
      EXPECT_EQ(sample(f, x).value(), v[k]) << k;
      ++hits;
    }
  }
  EXPECT_GE(hits, 3);
}

}  // namespace
}  // namespace quorvane
