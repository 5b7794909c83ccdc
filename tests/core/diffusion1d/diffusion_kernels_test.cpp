// The three diffusion point-rule kernels (second, fourth and sixth order in
// space), run over whole grids through their apply_into.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "foundation/coeff.hpp"
#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "kernel_fixtures.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {
namespace {

using testing::Step;
using testing::step_of;
using std::numbers::pi;

// How one diffusion kernel is built for the cases below.
struct DiffusionCase {
  std::string name;
  Step (*unit)(const Grid1D<double>&);
  Step (*closures)(const Grid1D<double>&, SharedCoeff, SharedCoeff, SharedCoeff);
  Step (*constant)(const Grid1D<double>&, double);
  // On u_t = u_xx the rule's symbol for the mode cos(kx) exceeds e^{-k²τ}
  // first at the moment of order 2p+2 of its nodes: by excess·k^(2p+2)·τ^(p+1)
  // (moments 96τ³ against the Gaussian's 120τ³ for the five-node rule,
  // 1824τ⁴ against 1680τ⁴ for the seven-node rule).  Over t/τ steps that is a
  // global error e^{-k²t}·t·excess·k^(2p+2)·τ^p, order p in τ.
  int unit_time_order;
  double excess;
};

const DiffusionCase kCases[] = {
    {"second",
     [](const Grid1D<double>& g) { return step_of(DiffusionChernoff::unit(g)); },
     [](const Grid1D<double>& g, SharedCoeff a, SharedCoeff ap, SharedCoeff app) {
       return step_of(DiffusionChernoff{CoeffSource::closures(a, ap, app), g, 2.0});
     },
     [](const Grid1D<double>& g, double a) { return step_of(DiffusionChernoff{CoeffSource::constant(a), g, a}); },
     2, 24.0 / 720.0},
    {"fourth",
     [](const Grid1D<double>& g) { return step_of(Diffusion4thChernoff::unit(g)); },
     [](const Grid1D<double>& g, SharedCoeff a, SharedCoeff ap, SharedCoeff app) {
       return step_of(Diffusion4thChernoff::with_closures(g, a, ap, app, 2.0));
     },
     [](const Grid1D<double>& g, double a) {
       auto k = Diffusion4thChernoff::unit(g);
       k.coeffs = CoeffSource::constant(a);
       return step_of(k);
     },
     2, 24.0 / 720.0},
    {"sixth",
     [](const Grid1D<double>& g) { return step_of(Diffusion6thChernoff::unit(g)); },
     [](const Grid1D<double>& g, SharedCoeff a, SharedCoeff ap, SharedCoeff app) {
       return step_of(Diffusion6thChernoff::with_closures(g, a, ap, app, 2.0));
     },
     [](const Grid1D<double>& g, double a) {
       auto k = Diffusion6thChernoff::unit(g);
       k.coeffs = CoeffSource::constant(a);
       return step_of(k);
     },
     3, 144.0 / 40320.0},
};

class DiffusionKernel : public ::testing::TestWithParam<DiffusionCase> {};

// a(x) = 1 + 0.5 cos(πx) on [0, 1]: a' vanishes at both ends, so the
// zero-flux reference and the reflecting boundary describe the same problem.
double var_a(double x) { return 1.0 + 0.5 * std::cos(pi * x); }
double var_ap(double x) { return -0.5 * pi * std::sin(pi * x); }
double var_app(double x) { return -0.5 * pi * pi * std::cos(pi * x); }

TEST_P(DiffusionKernel, CosineModeDecaysWithTheSchemesTimeOrder) {
  const auto g = testing::make_grid(0.0, 1.0, 201);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x); });
  const double t = 0.2;
  const Step step = GetParam().unit(g);
  std::vector<double> errs;
  for (std::size_t n_steps : {5, 10, 20, 40}) {
    auto u = testing::evolve(step, u0, t, n_steps);
    ASSERT_TRUE(u.ok()) << u.error().display();
    const auto exact = testing::sample_on(g, [&](double x) { return std::exp(-pi * pi * t) * std::cos(pi * x); });
    errs.push_back(testing::max_abs_diff(u->values, exact.values));
  }
  const int order = GetParam().unit_time_order;
  for (double p : testing::observed_orders(errs)) {
    EXPECT_GT(p, order - 0.1);
    EXPECT_LT(p, order + 0.3);
  }
  // The finest run sits in the asymptotic regime: its error is the leading
  // term above to within 10% (the next term is smaller by a factor ~k²τ).
  const double k = pi, tau = t / 40.0;
  const double leading =
      std::exp(-k * k * t) * t * GetParam().excess * std::pow(k, 2 * order + 2) * std::pow(tau, order);
  EXPECT_NEAR(errs.back(), leading, 0.1 * leading);
}

TEST_P(DiffusionKernel, VariableCoefficientMatchesConservativeReference) {
  const std::size_t n = 101;
  const double t = 0.05;
  const auto g = testing::make_grid(0.0, 1.0, n);
  const auto u0f = [](double x) { return std::cos(pi * x) + 0.5 * std::cos(2.0 * pi * x); };
  static const auto ref = testing::conservative_reference(var_a, 1.5, u0f, 0.0, 1.0, n, t);
  const Step step = GetParam().closures(g, make_coeff(var_a), make_coeff(var_ap), make_coeff(var_app));
  std::vector<double> errs;
  // Fewer than about 70 steps lie outside the stability region of the
  // fourth-order kernel's variable step (refused).
  for (std::size_t n_steps : {80, 160, 320}) {
    auto u = testing::evolve(step, testing::sample_on(g, u0f), t, n_steps);
    ASSERT_TRUE(u.ok()) << u.error().display();
    errs.push_back(testing::max_abs_diff(u->values, ref));
  }
  // Variable coefficients: every kernel is second order in τ; the reference
  // is accurate to far below the errors measured here.
  for (double p : testing::observed_orders(errs)) {
    EXPECT_GT(p, 1.9);
    EXPECT_LT(p, 2.4);
  }
  EXPECT_LT(errs.back(), 1e-4);
}

TEST_P(DiffusionKernel, ConstantStateIsKeptAndZeroStepReturnsTheNodeValues) {
  const auto g = testing::make_grid(-1.0, 2.0, 41);
  const Step forms[] = {GetParam().unit(g), GetParam().constant(g, 0.7),
                        GetParam().closures(g, make_coeff(var_a), make_coeff(var_ap), make_coeff(var_app))};
  for (const Step& step : forms) {
    GridFn1D<double> out;
    // The weights sum to 1 and every difference of a constant is 0.
    const auto flat = testing::sample_on(g, [](double) { return 3.7; });
    ASSERT_TRUE(step(0.01, flat, out).ok());
    for (double v : out.values) EXPECT_NEAR(v, 3.7, 8e-15);
    // τ = 0 puts every rule node on x and multiplies the correction by 0.
    const auto wavy = testing::sample_on(g, [](double x) { return std::sin(3.0 * x) + 2.0; });
    ASSERT_TRUE(step(0.0, wavy, out).ok());
    for (std::size_t i = 0; i < g.n; ++i) EXPECT_NEAR(out.values[i], wavy.values[i], 8e-15);
  }
}

TEST_P(DiffusionKernel, UnitFunctionsStepLikeTheConstantOne) {
  const auto g = testing::make_grid(0.0, 1.0, 33);
  const auto u0 = testing::sample_on(g, [](double x) { return std::exp(-20.0 * (x - 0.3) * (x - 0.3)); });
  GridFn1D<double> a, b;
  ASSERT_TRUE(GetParam().unit(g)(0.003, u0, a).ok());
  ASSERT_TRUE(GetParam().constant(g, 1.0)(0.003, u0, b).ok());
  EXPECT_EQ(a.values, b.values);
}

TEST_P(DiffusionKernel, CoefficientCheckRefusesNegativeAndNonFiniteValues) {
  const auto g = testing::make_grid(0.0, 1.0, 11);
  const auto u0 = testing::sample_on(g, [](double x) { return 1.0 + x; });
  const double tau = 0.01;
  for (double bad : {-1.0, -1e-310, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    GridFn1D<double> out;
    // Constant coefficient: the first node fails, at x = xmin.
    Status s = GetParam().constant(g, bad)(tau, u0, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::DomainViolation);
    EXPECT_STREQ(s.error().text, "a(x) must be finite and >= 0; it is not at x = ");
    EXPECT_EQ(s.error().a, 0.0);
    // Variable coefficient, bad beyond x = 0.5, a' ≡ 0.1: the value reported
    // is the drifted centre x + (τ/2)·0.1 of the first failing node (x = 0.5
    // drifts past 0.5).
    auto a = make_coeff([bad](double x) { return x > 0.5 ? bad : 1.0; });
    s = GetParam().closures(g, a, make_coeff([](double) { return 0.1; }), make_coeff(coef_zero))(tau, u0, out);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "a(x) must be finite and >= 0; it is not at x = ");
    EXPECT_EQ(s.error().a, 0.5 + (tau / 2.0) * 0.1);
  }
  // −0.0 passes: all nodes collapse onto x.
  GridFn1D<double> out;
  ASSERT_TRUE(GetParam().constant(g, -0.0)(tau, u0, out).ok());
  for (std::size_t i = 0; i < g.n; ++i) EXPECT_NEAR(out.values[i], u0.values[i], 4e-16 * 2.0);
}

TEST_P(DiffusionKernel, FailingCoefficientClosureFailsTheStep) {
  // Large enough for the driver to fan out over threads on a multi-core host.
  const auto g = testing::make_grid(0.0, 1.0, 9001);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x); });
  const auto failing = make_coeff([](double x) -> Result<double> {
    if (x > 0.5) return Err(coeff_eval_failed(x));
    return 1.0 + x;
  });
  const auto ok = make_coeff([](double) { return 1.0; });
  for (int which = 0; which < 2; ++which) {
    const Step step = which == 0 ? GetParam().closures(g, failing, ok, ok) : GetParam().closures(g, ok, failing, ok);
    GridFn1D<double> out;
    const Status s = step(1e-4, u0, out);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_coeff_eval_failure(s.error())) << s.error().display();
    EXPECT_GT(s.error().a, 0.5);
  }
}

TEST_P(DiffusionKernel, SamplingErrorIsPassedOnUnchanged) {
  auto g = testing::make_grid(0.0, 1.0, 16);
  g.interp = InterpKind::linear();
  const auto u0 = testing::sample_on(g, [](double x) { return x; });
  for (const Step& step : {GetParam().unit(g), GetParam().constant(g, 1.0)}) {
    GridFn1D<double> out;
    const Status s = step(0.01, u0, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "feature not supported in this build: linear-interp (enable with --features linear-interp)");
  }
}

TEST(DiffusionKernels, ThreadedStepsAreBitIdenticalToInline) {
  const auto g = testing::make_grid(0.0, 1.0, 3001);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x) + 0.2 * std::sin(7.0 * x); });
  const auto a = make_coeff(var_a), ap = make_coeff(var_ap), app = make_coeff(var_app);
  testing::expect_threading_invariant(DiffusionChernoff{CoeffSource::closures(a, ap, app), g, 2.0}, 1e-3, u0);
  testing::expect_threading_invariant(DiffusionChernoff::unit(g), 1e-3, u0);
  testing::expect_threading_invariant(Diffusion4thChernoff::with_closures(g, a, ap, app, 2.0), 1e-3, u0);
  testing::expect_threading_invariant(Diffusion4thChernoff::unit(g).with_octonic_sampling(), 1e-3, u0);
  testing::expect_threading_invariant(Diffusion6thChernoff::with_closures(g, a, ap, app, 2.0), 1e-3, u0);
}

// The sampling options make the step sample a copy of the source on the
// kernel's grid with the option's interpolant: an invalid Chebyshev degree
// surfaces as the sampler's error, and valid options agree with the default
// septic sampling to within interpolation accuracy on a smooth state.
TEST(Diffusion4thSampling, OptionsSampleThroughTheirInterpolant) {
  const auto g = testing::make_grid(0.0, 1.0, 101);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x); });
  const auto unit = Diffusion4thChernoff::unit(g);
  GridFn1D<double> plain, cheb, oct, bad;
  ASSERT_TRUE(step_of(unit)(2e-3, u0, plain).ok());
  ASSERT_TRUE(step_of(unit.with_chebyshev_sampling(64))(2e-3, u0, cheb).ok());
  ASSERT_TRUE(step_of(unit.with_octonic_sampling())(2e-3, u0, oct).ok());
  EXPECT_LT(testing::max_abs_diff(cheb.values, plain.values), 1e-8);
  EXPECT_LT(testing::max_abs_diff(oct.values, plain.values), 1e-8);
  EXPECT_NE(cheb.values, plain.values);
  EXPECT_NE(oct.values, plain.values);

  const Status s = step_of(unit.with_chebyshev_sampling(7))(2e-3, u0, bad);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "Chebyshev M must be in {8,16,32,64,128,256,512}");
  EXPECT_EQ(s.error().a, 7.0);
  // Octonic wins when both options are set.
  GridFn1D<double> both;
  ASSERT_TRUE(step_of(unit.with_chebyshev_sampling(7).with_octonic_sampling())(2e-3, u0, both).ok());
  EXPECT_EQ(both.values, oct.values);
}

// With Chebyshev sampling, apply_into computes the interpolant's node values
// once per step; the result must equal, bit for bit, the driver sampling the
// Chebyshev copy of the source per sample (through the kernel's substitute),
// inside the interval and through each policy's outside rule.
TEST(Diffusion4thSampling, CachedChebyshevNodesMatchPerSampleChebyshev) {
  for (const auto& policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::linear(),
                             BoundaryPolicy<double>::periodic(), BoundaryPolicy<double>::clamp(),
                             BoundaryPolicy<double>::odd_reflect()}) {
    const auto g = testing::make_grid(-1.0, 2.0, 61, policy);
    const auto u0 = testing::sample_on(g, [](double x) { return std::exp(-x * x) + 0.1 * x; });
    const auto a = make_coeff([](double x) { return 1.0 + 0.2 * std::sin(x); });
    const auto ap = make_coeff([](double x) { return 0.2 * std::cos(x); });
    const auto app = make_coeff([](double x) { return -0.2 * std::sin(x); });
    for (const Diffusion4thChernoff& k : {Diffusion4thChernoff::unit(g).with_chebyshev_sampling(64),
                                          Diffusion4thChernoff::with_closures(g, a, ap, app, 1.2)
                                              .with_chebyshev_sampling(16)}) {
      GridFn1D<double> cached, per_sample;
      ASSERT_TRUE(step_of(k)(0.02, u0, cached).ok());
      ASSERT_TRUE(parallel_apply_into_1d(k, 0.02, u0, per_sample).ok());
      EXPECT_EQ(cached.values, per_sample.values);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DiffusionKernel, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane
