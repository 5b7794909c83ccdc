#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "foundation/coeff.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "foundation/parallel1d.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::step_of;

GridFn1D<double> smooth_state(const Grid1D<double>& g) {
  return testing::sample_on(g, [](double x) { return std::cos(2.0 * x) + 0.3 * x; });
}

struct ConstCase {
  const char* name;
  double b, c, tau;
};

class DriftReactionConstant : public ::testing::TestWithParam<ConstCase> {};

// Without drift (or with τ = 0) the foot is the node itself, so the result is
// the node value times exp(τc) ((τ/2)·(c + c) = τc is exact), up to the
// rounding of the node position inside the sampler.
TEST_P(DriftReactionConstant, NoDriftScalesNodeValuesExactly) {
  const auto [name, b, c, tau] = GetParam();
  const auto g = testing::make_grid(-1.0, 1.0, 21);
  const auto u0 = smooth_state(g);
  GridFn1D<double> out;
  ASSERT_TRUE(step_of(DriftReactionChernoff::constant(g, b, c))(tau, u0, out).ok());
  for (std::size_t i = 0; i < g.n; ++i) EXPECT_NEAR(out.values[i], u0.values[i] * std::exp(tau * c), 1e-14) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriftReactionConstant,
                         ::testing::Values(ConstCase{"still", 0.0, 0.0, 0.3}, ConstCase{"decay", 0.0, -1.5, 0.2},
                                           ConstCase{"growth", 0.0, 2.0, 0.05},
                                           ConstCase{"zero_step_with_drift", 3.0, 7.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriftReaction, ConstantDriftShiftsTheState) {
  const auto g = testing::make_grid(0.0, 2.0, 401);
  const auto u0f = [](double x) { return std::sin(3.0 * x); };
  const double beta = 0.8, tau = 0.05;
  GridFn1D<double> out;
  ASSERT_TRUE(step_of(DriftReactionChernoff::constant(g, beta, 0.0))(tau, testing::sample_on(g, u0f), out).ok());
  for (std::size_t i = 0; i < g.n; ++i) {
    const double x = g.node(i);
    if (x + tau * beta > 2.0) continue;  // beyond the end the boundary policy decides
    EXPECT_NEAR(out.values[i], u0f(x + tau * beta), 1e-10) << x;
  }
}

// u_t = βx·u_x + γx²·u: the characteristic from x is X(s) = x·e^{βs}, so
// u(t, x) = u0(x e^{βt})·exp(γx²(e^{2βt} − 1)/(2β)).  β < 0 keeps every foot
// inside [−1, 1] and carries information outwards, so the interpolation error
// that the reflecting ends cause in the last few cells (the state has a slope
// there) never reaches |x| <= 0.9, where the error is measured.  The midpoint
// characteristic and the trapezoidal reaction make the step second order in τ.
// The data spread apart from the zero of the drift at x = 0, where the feet
// are sampled by the two-node rule (transport_shape.hpp): an O(h²) error
// there (4.5e-5 on 401 nodes) that 1601 nodes put below the time error.
TEST(DriftReaction, LinearDriftAndQuadraticReactionConvergeAtSecondOrder) {
  const double beta = -0.7, gamma = 0.5, t = 1.0;
  const auto g = testing::make_grid(-1.0, 1.0, 1601);
  const auto u0f = [](double x) { return std::exp(-4.0 * x * x) + 0.2 * x; };
  const auto exact = testing::sample_on(g, [&](double x) {
    return u0f(x * std::exp(beta * t)) * std::exp(gamma * x * x * std::expm1(2.0 * beta * t) / (2.0 * beta));
  });
  const auto closures = CustomCoeffs<2>::closures({make_coeff([&](double x) { return beta * x; }),
                                                   make_coeff([&](double x) { return gamma * x * x; })});
  DriftReactionChernoff k;
  k.coeffs = closures;
  k.grid = g;
  std::vector<double> errs;
  for (std::size_t n_steps : {8, 16, 32, 64}) {
    auto u = testing::evolve(step_of(k), testing::sample_on(g, u0f), t, n_steps);
    ASSERT_TRUE(u.ok()) << u.error().display();
    double err = 0.0;
    for (std::size_t i = 0; i < g.n; ++i)
      if (std::fabs(g.node(i)) <= 0.9) err = std::max(err, std::fabs(u->values[i] - exact.values[i]));
    errs.push_back(err);
  }
  for (double p : testing::observed_orders(errs)) {
    EXPECT_GT(p, 1.85);
    EXPECT_LT(p, 2.3);
  }
  EXPECT_LT(errs.back(), 1e-4);
}

extern "C" double c_abi_drift(double x) { return -0.3 * x; }
extern "C" double c_abi_reaction(double x) { return 0.1 * x; }

TEST(DriftReaction, AllCoefficientFormsAgree) {
  const auto g = testing::make_grid(-1.0, 1.0, 64);
  const auto u0 = smooth_state(g);
  DriftReactionChernoff builtin;
  builtin.grid = g;
  builtin.b = [](double x) { return -0.3 * x; };
  builtin.c = [](double x) { return 0.1 * x; };
  DriftReactionChernoff c_form = builtin;
  c_form.b = &coef_zero;  // must not be consulted once custom coefficients are set
  c_form.c = &coef_zero;
  c_form.coeffs = CustomCoeffs<2>::c_abi({&c_abi_drift, &c_abi_reaction});
  DriftReactionChernoff closures = c_form;
  closures.coeffs = CustomCoeffs<2>::closures({make_coeff(c_abi_drift), make_coeff(c_abi_reaction)});
  GridFn1D<double> a, b, c;
  ASSERT_TRUE(step_of(builtin)(0.1, u0, a).ok());
  ASSERT_TRUE(step_of(c_form)(0.1, u0, b).ok());
  ASSERT_TRUE(step_of(closures)(0.1, u0, c).ok());
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.values, c.values);
  EXPECT_NE(a.values, u0.values);
}

TEST(DriftReaction, ThreadedStepIsBitIdenticalToInline) {
  const auto g = testing::make_grid(-1.0, 1.0, 5001);
  const auto u0 = smooth_state(g);
  DriftReactionChernoff k;
  k.grid = g;
  k.coeffs = CustomCoeffs<2>::closures({make_coeff([](double x) { return std::sin(3.0 * x); }),
                                        make_coeff([](double x) { return -x * x; })});
  testing::expect_threading_invariant(k, 0.05, u0);
}

TEST(DriftReaction, FailingCoefficientClosureFailsTheStep) {
  const auto g = testing::make_grid(0.0, 1.0, 9001);
  const auto u0 = smooth_state(g);
  const auto failing = make_coeff([](double x) -> Result<double> {
    if (x > 0.75) return Err(coeff_eval_failed(x));
    return 0.1;
  });
  const auto fine = make_coeff([](double) { return 0.0; });
  for (int which = 0; which < 2; ++which) {
    DriftReactionChernoff k;
    k.grid = g;
    k.coeffs = which == 0 ? CustomCoeffs<2>::closures({failing, fine}) : CustomCoeffs<2>::closures({fine, failing});
    GridFn1D<double> out;
    const Status s = step_of(k)(0.01, u0, out);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_coeff_eval_failure(s.error())) << s.error().display();
  }
}

}  // namespace
}  // namespace quorvane
