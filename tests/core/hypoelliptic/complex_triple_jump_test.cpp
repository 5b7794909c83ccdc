#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "foundation/parallel1d.hpp"
#include "hypoelliptic/complex_triple_jump.hpp"

namespace quorvane {
namespace {

using Axes = std::array<Grid1D<double>, 5>;

Grid1D<double> axis(double lo, double hi, std::size_t n) { return Grid1D<double>{lo, hi, n}; }

Axes uniform_axes(double lo, double hi, std::size_t n) {
  return {axis(lo, hi, n), axis(lo, hi, n), axis(lo, hi, n), axis(lo, hi, n), axis(lo, hi, n)};
}

double node(const Grid1D<double>& g, std::size_t i) {
  return g.xmin + static_cast<double>(i) * ((g.xmax - g.xmin) / static_cast<double>(g.n - 1));
}

// Values of f at every node, axis 0 fastest.
template <class F>
CplxGridFn5 tabulate(const Axes& axes, F f) {
  std::vector<Cplx> v;
  std::array<std::size_t, 5> i{};
  const std::size_t n = axes[0].n * axes[1].n * axes[2].n * axes[3].n * axes[4].n;
  v.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t rest = k;
    std::array<double, 5> x{};
    for (std::size_t a = 0; a < 5; ++a) {
      i[a] = rest % axes[a].n;
      rest /= axes[a].n;
      x[a] = node(axes[a], i[a]);
    }
    v.push_back(f(x));
  }
  Result<CplxGridFn5> g = CplxGridFn5::create(axes, std::move(v));
  if (!g.ok()) ADD_FAILURE() << g.error().text;
  return std::move(g).value();
}

CplxGridFn5 random_grid(const Axes& axes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  return tabulate(axes, [&](const std::array<double, 5>&) { return Cplx{u(rng), u(rng)}; });
}

GridFnND<double, 5> real_part(const CplxGridFn5& g) {
  GridND<5> grid{};
  grid.axes = g.axes;
  GridFnND<double, 5> out{grid, std::vector<double>(g.values.size())};
  for (std::size_t k = 0; k < g.values.size(); ++k) out.values[k] = g.values[k].re;
  return out;
}

const ComplexTripleJump kStep{filiform_n5_fields()};

// ---- complex square root --------------------------------------------------------

struct SqrtCase {
  const char* name;
  Cplx w, root;
};

class ComplexSqrt : public ::testing::TestWithParam<SqrtCase> {};

TEST_P(ComplexSqrt, PrincipalRootWithSignedZeros) {
  const SqrtCase& c = GetParam();
  const Cplx r = complex_sqrt(c.w);
  EXPECT_NEAR(r.re, c.root.re, 1e-15);
  EXPECT_NEAR(r.im, c.root.im, 1e-15);
  EXPECT_EQ(std::signbit(r.im), std::signbit(c.root.im));
  // The root squares back to w.
  EXPECT_NEAR(r.re * r.re - r.im * r.im, c.w.re, 1e-14);
  EXPECT_NEAR(2.0 * r.re * r.im, c.w.im, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComplexSqrt,
    ::testing::Values(SqrtCase{"positive_real", {4.0, 0.0}, {2.0, 0.0}},
                      SqrtCase{"positive_real_minus_zero", {4.0, -0.0}, {2.0, -0.0}},
                      SqrtCase{"negative_real", {-4.0, 0.0}, {0.0, 2.0}},
                      SqrtCase{"negative_real_minus_zero", {-4.0, -0.0}, {0.0, -2.0}},
                      SqrtCase{"positive_imaginary", {0.0, 2.0}, {1.0, 1.0}},
                      SqrtCase{"negative_imaginary", {0.0, -2.0}, {1.0, -1.0}},
                      SqrtCase{"first_quadrant", {3.0, 4.0}, {2.0, 1.0}},
                      SqrtCase{"second_quadrant", {-3.0, 4.0}, {1.0, 2.0}},
                      SqrtCase{"third_quadrant", {-3.0, -4.0}, {1.0, -2.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- gamma* --------------------------------------------------------------------

struct GammaCase {
  const char* name;
  Cplx gamma, middle;
  bool valid;
};

class GammaStar : public ::testing::TestWithParam<GammaCase> {};

TEST_P(GammaStar, TableCheckAcceptsOnlyTheComplexRoot) {
  const GammaCase& c = GetParam();
  EXPECT_EQ(verify_gamma_star_table(c.gamma, c.middle), c.valid);
}

const double kRealRoot = 1.0 / (2.0 - std::cbrt(2.0));  // the real root: its middle factor is negative

INSTANTIATE_TEST_SUITE_P(
    Cases, GammaStar,
    ::testing::Values(GammaCase{"tabulated", kTripleJumpFactors[0], kTripleJumpFactors[1], true},
                      GammaCase{"conjugate_root",
                                {kTripleJumpFactors[0].re, -kTripleJumpFactors[0].im},
                                {kTripleJumpFactors[1].re, -kTripleJumpFactors[1].im},
                                true},
                      GammaCase{"real_root", {kRealRoot, 0.0}, {1.0 - 2.0 * kRealRoot, 0.0}, false},
                      GammaCase{"perturbed", {0.3243964040201712 + 1e-9, -0.1345862724908067},
                                {0.35120719195965755 - 2e-9, 0.2691725449816134}, false},
                      GammaCase{"inconsistent_middle", kTripleJumpFactors[0], {0.3512071919596, 0.2691725449816}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GammaStar, TableHoldsAndIsPalindromic) {
  EXPECT_TRUE(verify_gamma_star());
  EXPECT_LT(triple_jump_residual(kTripleJumpFactors[0], kTripleJumpFactors[1]), 1e-15);
  // The sub-times add up to tau.
  double re = 0.0, im = 0.0;
  for (const Cplx& f : kTripleJumpFactors) re += f.re, im += f.im;
  EXPECT_NEAR(re, 1.0, 1e-15);
  EXPECT_NEAR(im, 0.0, 1e-15);
}

// ---- sampling --------------------------------------------------------------------

TEST(SampleCplx5d, ReproducesMultilinearDataAndClampsToTheFaces) {
  const Axes axes{axis(-1.0, 1.0, 5), axis(0.0, 2.0, 4), axis(-2.0, 0.0, 6), axis(0.0, 1.0, 4), axis(1.0, 3.0, 5)};
  // Multilinear in the coordinates: five-linear interpolation is exact.
  const auto f = [](const std::array<double, 5>& x) {
    return Cplx{1.0 + x[0] * x[1] - 2.0 * x[2] * x[3] * x[4] + x[0] * x[1] * x[2] * x[3] * x[4], x[4] - x[0] * x[3]};
  };
  const CplxGridFn5 g = tabulate(axes, f);
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    std::array<double, 5> p{};
    for (std::size_t a = 0; a < 5; ++a)
      p[a] = std::uniform_real_distribution<double>(axes[a].xmin, axes[a].xmax)(rng);
    const Cplx s = sample_cplx_5d(p, g), e = f(p);
    EXPECT_NEAR(s.re, e.re, 1e-13);
    EXPECT_NEAR(s.im, e.im, 1e-13);
  }
  // Outside the box every coordinate takes its nearest face.
  const std::array<double, 5> outside{-7.0, 0.5, 4.0, -3.0, 1.5};
  const std::array<double, 5> face{-1.0, 0.5, 0.0, 0.0, 1.5};
  EXPECT_EQ(sample_cplx_5d(outside, g), sample_cplx_5d(face, g));
}

// ---- grid function -------------------------------------------------------------

TEST(CplxGridFn5, CreateChecksAxesThenLength) {
  Axes axes = uniform_axes(0.0, 1.0, 3);
  Result<CplxGridFn5> wrong_length = CplxGridFn5::create(axes, std::vector<Cplx>(242));
  ASSERT_FALSE(wrong_length.ok());
  EXPECT_STREQ(wrong_length.error().text, "the values must number the product of the grid's axis sizes");
  EXPECT_EQ(wrong_length.error().a, 242.0);
  axes[3] = axis(0.0, 1.0, 1);
  Result<CplxGridFn5> one_node = CplxGridFn5::create(axes, std::vector<Cplx>(81));
  ASSERT_FALSE(one_node.ok());
  EXPECT_STREQ(one_node.error().text, "every axis needs at least 2 nodes and a finite spacing > 0");
  axes[3] = axis(-1e308, 1e308, 3);
  EXPECT_FALSE(CplxGridFn5::create(axes, std::vector<Cplx>(243)).ok());
}

// ---- the step: identities and errors -------------------------------------------

class ZeroTau : public ::testing::TestWithParam<double> {};

TEST_P(ZeroTau, ReturnsTheInputExactly) {
  const CplxGridFn5 psi = random_grid(uniform_axes(-1.0, 1.0, 4), 11);
  Result<CplxGridFn5> r = kStep.apply(GetParam(), psi);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().values, psi.values);
  Result<GridFnND<double, 5>> real = kStep.apply_real(GetParam(), real_part(psi));
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real.value().values, real_part(psi).values);
}

INSTANTIATE_TEST_SUITE_P(Signs, ZeroTau, ::testing::Values(0.0, -0.0),
                         [](const auto& info) { return std::string(std::signbit(info.param) ? "minus0" : "plus0"); });

struct BadTau {
  const char* name;
  double tau;
};

class RefusedTau : public ::testing::TestWithParam<BadTau> {};

TEST_P(RefusedTau, FailsBeforeAnyWork) {
  const CplxGridFn5 psi = random_grid(uniform_axes(-1.0, 1.0, 4), 3);
  for (const bool real : {false, true}) {
    const CoreError e = real ? kStep.apply_real(GetParam().tau, real_part(psi)).error()
                             : kStep.apply(GetParam().tau, psi).error();
    EXPECT_STREQ(e.text, "tau must be finite and >= 0");
    const double v = e.a;
    if (std::isnan(GetParam().tau))
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_EQ(v, GetParam().tau);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTau,
                         ::testing::Values(BadTau{"negative", -1e-3}, BadTau{"tiny_negative", -5e-324},
                                           BadTau{"nan", std::numeric_limits<double>::quiet_NaN()},
                                           BadTau{"inf", std::numeric_limits<double>::infinity()},
                                           BadTau{"minus_inf", -std::numeric_limits<double>::infinity()}),
                         [](const auto& info) { return std::string(info.param.name); });

class ConstantData : public ::testing::TestWithParam<ShiftTerms> {};

TEST_P(ConstantData, IsKeptForEveryTau) {
  const ComplexTripleJump step{filiform_n5_fields(), GetParam()};
  const CplxGridFn5 psi = tabulate(uniform_axes(-2.0, 3.0, 5), [](const auto&) { return Cplx{2.5, -1.25}; });
  for (const double tau : {1e-6, 0.05, 1.0, 1.24}) {  // up to the step limit 5²/20.15
    Result<CplxGridFn5> r = step.apply(tau, psi);
    ASSERT_TRUE(r.ok());
    for (const Cplx& v : r.value().values) {
      // The weights sum to sqrt(pi) up to rounding; slopes and differences vanish.
      ASSERT_NEAR(v.re, 2.5, 1e-13) << "tau " << tau;
      ASSERT_NEAR(v.im, -1.25, 1e-13) << "tau " << tau;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Terms, ConstantData, ::testing::Values(ShiftTerms::quadratic, ShiftTerms::linear),
                         [](const auto& info) {
                           return std::string(info.param == ShiftTerms::quadratic ? "quadratic" : "linear");
                         });

TEST(ComplexTripleJump, RealEntryIsTheRealPartOfTheComplexStep) {
  const CplxGridFn5 psi = random_grid(uniform_axes(-1.0, 1.0, 4), 5);
  const GridFnND<double, 5> u = real_part(psi);
  Result<CplxGridFn5> full = kStep.apply(0.15, CplxGridFn5::from_real(u));
  Result<GridFnND<double, 5>> re = kStep.apply_real(0.15, u);
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(re.ok());
  for (std::size_t k = 0; k < u.values.size(); ++k) ASSERT_EQ(re.value().values[k], full.value().values[k].re);
  // A complex step of real data has a non-trivial imaginary part (the sub-times are complex).
  double im = 0.0;
  for (const Cplx& v : full.value().values) im = std::max(im, std::fabs(v.im));
  EXPECT_GT(im, 1e-6);
}

TEST(ComplexTripleJump, OverflowingResultIsRefused) {
  // Alternating +-1e308 along axis 0: the cell slopes overflow.
  const CplxGridFn5 psi = tabulate(uniform_axes(0.0, 1.0, 4), [](const std::array<double, 5>& x) {
    return Cplx{std::fmod(std::round(x[0] * 3.0), 2.0) == 0.0 ? 1e308 : -1e308, 0.0};
  });
  Result<CplxGridFn5> r = kStep.apply(0.045, psi);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, "the result is not finite (overflow from finite input)");
  EXPECT_FALSE(std::isfinite(r.error().a));
}

TEST(ComplexTripleJump, ThreadCountDoesNotChangeTheResult) {
  const Axes axes{axis(-1.0, 1.0, 16), axis(-1.0, 1.0, 8), axis(-1.0, 1.0, 8), axis(-1.0, 1.0, 8),
                  axis(-1.0, 1.0, 4)};
  const CplxGridFn5 psi = random_grid(axes, 17);
  Result<CplxGridFn5> threaded = kStep.apply(0.19, psi);
  parallel1d_thread_override = 1;
  Result<CplxGridFn5> serial = kStep.apply(0.19, psi);
  parallel1d_thread_override.reset();
  ASSERT_TRUE(threaded.ok());
  ASSERT_TRUE(serial.ok());
  EXPECT_EQ(threaded.value().values, serial.value().values);
}

// ---- the step limit ------------------------------------------------------------

// The largest real shift of the step, Re σ·ξ_max over its substeps, along
// axis 0 (X1, σ = √(γτ/2)) and axis 1 (X2, σ = √(γτ)), γ the sub-time
// factors, recomputed here from the principal roots.
double shift_factor(bool middle_substep) {
  double best = 0.0;
  for (const std::complex<double> g : {std::complex<double>(0.3243964040201712, -0.1345862724908067),
                                       std::complex<double>(0.35120719195965755, 0.2691725449816134)})
    best = std::max(best, std::sqrt(middle_substep ? g : 0.5 * g).real());
  return best * 7.125813909830728;
}

struct LimitCase {
  const char* name;
  double width0, width1;  // axes 0 and 1; the others as axis 1
};

class StepLimit : public ::testing::TestWithParam<LimitCase> {};

// A step whose samples reach farther than one box width from their node
// along axis 0 or 1 is refused before any work, by apply and apply_real
// alike, and the message names a step that passes.
TEST_P(StepLimit, RefusesShiftsBeyondTheBoxWidth) {
  const LimitCase c = GetParam();
  const Axes axes{axis(0.0, c.width0, 4), axis(-c.width1, 0.0, 4), axis(0.0, c.width1, 4), axis(0.0, c.width1, 4),
                  axis(0.0, c.width1, 4)};
  const double r0 = c.width0 / shift_factor(false), r1 = c.width1 / shift_factor(true);
  const double expected = std::min(r0 * r0, r1 * r1);
  const double limit = max_chart_tau(axes);
  EXPECT_NEAR(limit, expected, 1e-14 * expected);
  EXPECT_TRUE(check_chart_range(limit, axes).ok());
  const CplxGridFn5 psi = tabulate(axes, [](const auto&) { return Cplx{1.0, 0.0}; });
  for (const double tau : {std::nextafter(limit, INFINITY), 4.0 * limit, std::numeric_limits<double>::max()}) {
    for (const bool real : {false, true}) {
      const CoreError e = real ? kStep.apply_real(tau, real_part(psi)).error() : kStep.apply(tau, psi).error();
      ASSERT_EQ(e.kind, ErrorKind::CflViolated) << tau;
      EXPECT_EQ(e.cfl_form, CflForm::StepLimit);
      EXPECT_EQ(e.a, tau);
      EXPECT_TRUE(check_chart_range(e.d, axes).ok());
      EXPECT_GT(e.d, 0.999 * limit);
    }
  }
  Result<CplxGridFn5> at_limit = kStep.apply(limit, psi);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().debug();
}

INSTANTIATE_TEST_SUITE_P(Boxes, StepLimit,
                         ::testing::Values(LimitCase{"equal", 2.0, 2.0}, LimitCase{"narrow_axis0", 0.5, 8.0},
                                           LimitCase{"narrow_axis1", 8.0, 0.5}, LimitCase{"tiny", 1e-150, 1e-150}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a box of huge coordinates the X2 flow would move samples along axes 2
// to 4 beyond the double range (r³·x0/6) long before the chart limit: such
// steps are refused as unrepresentable, and the named step passes both.
TEST(StepLimit, FlowSamplesBeyondTheDoubleRangeAreRefused) {
  const Axes axes = uniform_axes(0.0, 1e150, 4);
  const double limit = max_chart_tau(axes);
  EXPECT_LT(limit, 1e-3 * (1e150 / shift_factor(true)) * (1e150 / shift_factor(true)));
  const CplxGridFn5 psi = tabulate(axes, [](const auto&) { return Cplx{1.0, 0.0}; });
  Result<GridFnND<double, 5>> at_limit = kStep.apply_real(limit, real_part(psi));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().debug();
  for (const double v : at_limit.value().values) ASSERT_NEAR(v, 1.0, 1e-13);
  const CoreError beyond = kStep.apply_real(std::nextafter(limit, INFINITY), real_part(psi)).error();
  EXPECT_EQ(beyond.kind, ErrorKind::StepOutOfRange);
  const CoreError far = check_chart_range(std::numeric_limits<double>::max(), axes).error();
  ASSERT_EQ(far.kind, ErrorKind::CflViolated);
  EXPECT_TRUE(check_chart_range(far.d, axes).ok());
}

TEST(StepLimit, MessageNamesThePassingStep) {
  const Axes axes = uniform_axes(-std::numbers::pi, std::numbers::pi, 4);
  EXPECT_EQ(check_chart_range(1e20, axes).error().display(),
            "CFL violated for complex triple jump (samples within one box width of their node along axes 0 "
            "and 1): tau = 1.000e20 (tau <= 1.959e0 passes)");
}

// Up to the limit the step follows exp(τ/4·∂²) on the lowest modes of the box
// away from its faces (the faces stand in for the data beyond them): one
// step on cos(kπx) along axis 0 or 1, box [-1, 1], 801 nodes along that axis.
TEST(StepLimit, InteriorErrorUpToTheLimit) {
  for (const std::size_t dir : {std::size_t{0}, std::size_t{1}}) {
    Axes axes{};
    for (std::size_t a = 0; a < 5; ++a) axes[a] = a == dir ? axis(-1.0, 1.0, 801) : axis(-1.0, 1.0, 2);
    const double limit = max_chart_tau(axes);
    EXPECT_NEAR(limit, 4.0 / 20.148, 1e-3);
    for (const double k : {std::numbers::pi, 2.0 * std::numbers::pi}) {
      const CplxGridFn5 psi = tabulate(axes, [&](const std::array<double, 5>& x) { return Cplx{std::cos(k * x[dir]), 0.0}; });
      for (const double tau : {0.1, limit}) {
        Result<GridFnND<double, 5>> r = kStep.apply_real(tau, real_part(psi));
        ASSERT_TRUE(r.ok());
        const std::size_t stride = dir == 0 ? 1 : 2;
        double err = 0.0;
        for (std::size_t i = 0; i < 801; ++i) {
          const double x = node(axes[dir], i);
          if (std::fabs(x) <= 0.5)
            err = std::max(err, std::fabs(r.value().values[i * stride] - std::exp(-k * k * tau / 4.0) * std::cos(k * x)));
        }
        // Measured: 6.3e-4 / 5.9e-4 (k = π) and 2.9e-3 / 3.7e-3 (k = 2π) at τ = 0.1; 4.5e-3 / 6.7e-3 and
        // 1.5e-2 / 2.3e-2 at the limit (axis 0 / axis 1).
        const double bound = (tau == 0.1 ? 1e-3 : 1e-2) * (k > 4.0 ? 4.0 : 1.0);
        EXPECT_LT(err, bound) << "axis " << dir << " k " << k << " tau " << tau;
      }
    }
  }
}

// ---- substeps ------------------------------------------------------------------

TEST(ComplexSubsteps, MiddleSubstepLeavesDataAlongAxis0Alone) {
  const CplxGridFn5 psi =
      tabulate(uniform_axes(-1.0, 1.0, 6), [](const std::array<double, 5>& x) { return Cplx{std::cos(3.0 * x[0]), x[0]}; });
  std::vector<Cplx> out(psi.values.size());
  complex_x2_substep({0.01, -0.02}, psi, out);
  for (std::size_t k = 0; k < out.size(); ++k) {
    ASSERT_NEAR(out[k].re, psi.values[k].re, 1e-14);
    ASSERT_NEAR(out[k].im, psi.values[k].im, 1e-14);
  }
}

// For a real s the middle substep is the Gaussian average of f along the
// flow of (0, 1, x0, x2, x3): on data that are polynomials of the
// coordinates the 32-point rule is exact, and f(x3) = x3 gains x0·s/2, f = x4
// gains x2·s/2 (the flow's quadratic terms), f = x2 is unchanged.
TEST(ComplexSubsteps, MiddleSubstepAveragesAlongTheFlow) {
  const Axes axes = uniform_axes(-4.0, 4.0, 5);  // nodes -4, -2, 0, 2, 4
  const double s = 0.01;                          // shifts up to 7.2·sqrt(2s) ~ 1.0 stay inside
  struct Case {
    int coordinate;
    double (*expected)(const std::array<double, 5>&, double);
  };
  const Case cases[] = {
      {2, [](const std::array<double, 5>& x, double) { return x[2]; }},
      {3, [](const std::array<double, 5>& x, double s_) { return x[3] + 0.5 * s_ * x[0]; }},
      {4, [](const std::array<double, 5>& x, double s_) { return x[4] + 0.5 * s_ * x[2]; }},
  };
  for (const Case& c : cases) {
    const CplxGridFn5 psi = tabulate(axes, [&](const std::array<double, 5>& x) { return Cplx{x[c.coordinate], 0.0}; });
    std::vector<Cplx> out(psi.values.size());
    complex_x2_substep({s, 0.0}, psi, out);
    // Node (i0, 2, 2, 2, 2) for x0 = -2, 0, 2: the shifted points stay in the box.
    for (std::size_t i0 : {1u, 2u, 3u}) {
      const std::size_t k = i0 + 5 * (2 + 5 * (2 + 5 * (2 + 5 * 2)));
      const std::array<double, 5> x{node(axes[0], i0), 0.0, 0.0, 0.0, 0.0};
      EXPECT_NEAR(out[k].re, c.expected(x, s), 1e-14) << "coordinate x" << c.coordinate << " at x0 = " << x[0];
    }
  }
  // Off the centre, with x2 != 0 as well: f = x3 at (2, 0, 2, 0, 0) gains x0·s/2.
  const CplxGridFn5 psi = tabulate(axes, [](const std::array<double, 5>& x) { return Cplx{x[3], 0.0}; });
  std::vector<Cplx> out(psi.values.size());
  complex_x2_substep({s, 0.0}, psi, out);
  const std::size_t k = 3 + 5 * (2 + 5 * (3 + 5 * (2 + 5 * 2)));
  EXPECT_NEAR(out[k].re, 0.5 * s * 2.0, 1e-14);
}

// The complex Gaussian average of a quadratic is exact to all orders in the
// shift once the quadratic term is kept: E[(x − σξ)²] = x² + σ²/2 = x² + s.
// With the linear term alone the real part misses −(Im σ)²/2, i.e. the
// substep over-diffuses by (Im σ)²/2 in x².  Along axis 0 (X1) and axis 1
// (the middle substep) on a fine axis through the centre node.
class QuadraticData : public ::testing::TestWithParam<std::size_t> {};

TEST_P(QuadraticData, ComplexAverageIsExactWithTheQuadraticTerm) {
  const std::size_t dir = GetParam();
  Axes axes{};
  for (std::size_t a = 0; a < 5; ++a) axes[a] = a == dir ? axis(-4.0, 4.0, 4001) : axis(0.0, 1.0, 2);
  const CplxGridFn5 psi = tabulate(axes, [&](const std::array<double, 5>& x) { return Cplx{x[dir] * x[dir], 0.0}; });
  const Cplx s{0.05, -0.04};
  const Cplx sigma = complex_sqrt({2.0 * s.re, 2.0 * s.im});
  const std::size_t centre = dir == 0 ? 2000 : 2000 * 2;  // x = 0 (shifts reach 2.5)
  for (const ShiftTerms terms : {ShiftTerms::quadratic, ShiftTerms::linear}) {
    std::vector<Cplx> out(psi.values.size());
    if (dir == 0)
      complex_x1_substep(s, psi, out, terms);
    else
      complex_x2_substep(s, psi, out, terms);
    const double missing = terms == ShiftTerms::linear ? 0.5 * sigma.im * sigma.im : 0.0;
    EXPECT_NEAR(out[centre].re, s.re + missing, 1e-5) << (terms == ShiftTerms::linear ? "linear" : "quadratic");
    // The linear term's one-cell slope x_i + x_{i+1} is 2p + O(h): O(Im σ·h) in the imaginary part.
    const double im_tol = terms == ShiftTerms::linear ? 2e-4 : 1e-5;
    EXPECT_NEAR(out[centre].im, s.im, im_tol) << (terms == ShiftTerms::linear ? "linear" : "quadratic");
  }
}

INSTANTIATE_TEST_SUITE_P(Axes, QuadraticData, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "axis" + std::to_string(info.param); });

// ---- convergence to the heat flow ----------------------------------------------

// Effective diffusion time of one step on the mode cos(kx) along `dir` (axis 0
// or axis 1), fine along that axis on [-1, 1] and two nodes on the others: the
// step's real output is fitted as m·cos(kx) on |x| <= 1/2 (away from the
// ends, whose flat extension differs from the mode's even one), and
// T = -ln(m)/k².  The heat flow the step approximates is exp(τ/4·(X1² + X2²))
// (each substep exp(s·X²) is a Gaussian average of variance s), so the exact
// T is τ/4.
struct Fit {
  double t_eff;
  double residual;  // max |result - m·cos| on the fitted nodes
};

Fit effective_time(std::size_t dir, std::size_t n_fine, double k, double tau, ShiftTerms terms) {
  Axes axes{};
  for (std::size_t a = 0; a < 5; ++a) axes[a] = a == dir ? axis(-1.0, 1.0, n_fine) : axis(0.0, 1.0, 2);
  const CplxGridFn5 psi = tabulate(axes, [&](const std::array<double, 5>& x) { return Cplx{std::cos(k * x[dir]), 0.0}; });
  const ComplexTripleJump step{filiform_n5_fields(), terms};
  Result<GridFnND<double, 5>> r = step.apply_real(tau, real_part(psi));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text;
    return {};
  }
  const std::size_t stride = dir == 0 ? 1 : 2;
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < n_fine; ++i) {
    const double x = node(axes[dir], i);
    if (std::fabs(x) > 0.5) continue;
    const double c = std::cos(k * x);
    num += r.value().values[i * stride] * c;
    den += c * c;
  }
  const double m = num / den;
  double residual = 0.0;
  for (std::size_t i = 0; i < n_fine; ++i) {
    const double x = node(axes[dir], i);
    if (std::fabs(x) > 0.5) continue;
    residual = std::max(residual, std::fabs(r.value().values[i * stride] - m * std::cos(k * x)));
  }
  return {-std::log(m) / (k * k), residual};
}

// On cos(2πx) along axis 0 (the axis-0 substeps) and along axis 1 (the middle
// substeps): with the quadratic term the excess diffusion of one step stays
// below 0.1 % for τ = 0.04 … 0.005; with the linear term alone it is 5–7 %
// at every τ, so that step does not converge to the heat flow.  The grid
// (1601 nodes) adds about 2h²/τ of relative excess, which is the floor the
// quadratic column reaches at the small τ.
class HeatFlowExcess : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HeatFlowExcess, QuadraticTermRemovesTheExcessDiffusion) {
  const std::size_t dir = GetParam();
  const std::size_t n_fine = 1601;
  const double k = 2.0 * std::numbers::pi;
  for (const double tau : {0.04, 0.02, 0.01, 0.005}) {
    const double exact = tau / 4.0;
    const Fit q = effective_time(dir, n_fine, k, tau, ShiftTerms::quadratic);
    const Fit l = effective_time(dir, n_fine, k, tau, ShiftTerms::linear);
    const double excess_q = q.t_eff / exact - 1.0, excess_l = l.t_eff / exact - 1.0;
    EXPECT_LT(std::fabs(excess_q), 0.002) << "tau " << tau;
    EXPECT_GT(excess_l, 0.05) << "tau " << tau;
    EXPECT_LT(excess_l, 0.08) << "tau " << tau;
    // The output is still the mode: nothing grows from the ends or the grid
    // scale (a one-cell difference step there grows to 1e-1 at τ = 0.04).
    EXPECT_LT(q.residual, 1e-4) << "tau " << tau;
  }
}

INSTANTIATE_TEST_SUITE_P(Axes, HeatFlowExcess, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "axis" + std::to_string(info.param); });

// The order of the step: on cos(4πx0) with 3201 nodes (grid floor about 2h²/τ
// = 4e-5 relative at τ = 0.01) the one-step error |T − τ/4| falls like τ²,
// i.e. the step is first order over a fixed time, not fourth: the Taylor
// expansion of the imaginary shift stops at (ξ·Im σ)².
TEST(HeatFlowOrder, OneStepErrorFallsLikeTauSquared) {
  const double k = 4.0 * std::numbers::pi;
  double previous = 0.0;
  for (const double tau : {0.04, 0.02, 0.01}) {
    const Fit q = effective_time(0, 3201, k, tau, ShiftTerms::quadratic);
    const double err = std::fabs(q.t_eff - tau / 4.0);
    const double exponent = previous > 0.0 ? std::log2(previous / err) : 0.0;
    if (previous > 0.0) {
      EXPECT_GT(exponent, 1.7) << "tau " << tau;
      EXPECT_LT(exponent, 2.5) << "tau " << tau;
    }
    previous = err;
  }
}

}  // namespace
}  // namespace quorvane
