/*
 * Checks two truncated-exponential diffusion kernels, one using the three-point stencil and one
 * the five-point stencil, against a dense reference. The reference builds the kernel's
 * divergence-form stencil as a matrix of Real entries, folding out-of-range neighbours back
 * through the boundary policy, then applies p(τL) with p the degree-4 Taylor polynomial of exp.
 * Typed tests run both kernels through the Second and Fourth traits: stepping under each boundary
 * policy, keeping constants, the zero step, refusal order and pool accounting. Parameterised tests
 * pin the strict CFL limits with their exact messages and check that a periodic cosine mode is
 * scaled by p(τλ).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "diffusion1d/truncated_exp.hpp"
#include "diffusion1d/truncated_exp4.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

double unit_coeff(double) { return 1.0; }
double var_coeff(double x) { return 1.0 + 0.4 * std::sin(2.0 * x); }  // in [0.6, 1.4]

// A grid the factory refuses is reported as a non-fatal failure showing the error's display text.
Grid1D<double> make_grid(double xmin, double xmax, std::size_t n, BoundaryPolicy<double> bc) {
  Result<Grid1D<double>> g = Grid1D<double>::create(xmin, xmax, n, bc);
  if (!g.ok()) ADD_FAILURE() << g.error().display();
  return *g;
}

// Smooth but neither constant nor symmetric, e.g. u[0] = 1 and u[1] = e^{-0.2} + 0.3·sin 1.3 ≈
// 1.107, so every stencil weight affects the result.
std::vector<double> bumpy(std::size_t n) {
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i)
    u[i] = std::exp(-0.2 * static_cast<double>(i)) + 0.3 * std::sin(1.3 * static_cast<double>(i));
  return u;
}

// Node that an out-of-range index j stands for under each policy (|offset| <= 2,
// n >= 4), or nothing for the zero policy.
std::optional<std::size_t> ghost(std::ptrdiff_t j, std::size_t n, BoundaryTag tag) {
  const auto nn = static_cast<std::ptrdiff_t>(n);
  if (j >= 0 && j < nn) return static_cast<std::size_t>(j);
  switch (tag) {
    case BoundaryTag::Reflect:
      // Reflect mirrors about the end node without repeating it: j = -1 maps to 1, j = -2 to 2,
      // and j = n maps to n - 2.
      return static_cast<std::size_t>(j < 0 ? -j : 2 * (nn - 1) - j);
    case BoundaryTag::Periodic:
      // Periodic wraps around: for n = 4, j = -2 gives (−2 + 4) % 4 = 2 and j = 5 gives 1. Adding
      // n first keeps the operand non-negative for offsets down to -2.
      return static_cast<std::size_t>((j + nn) % nn);
    default:
      // Under the zero policy the ghost value is 0, so its weight is simply dropped.
      return std::nullopt;
  }
}

// Dense matrix of the three-point (five_point = false) or five-point
// divergence-form stencil, coefficient at the same midpoints as the kernels.
Dense stencil_matrix(const Grid1D<double>& g, double (*a)(double), bool five_point) {
  const std::size_t n = g.n;
  const double dx = g.spacing();
  Dense m(n);
  auto add = [&](std::size_t i, std::ptrdiff_t j, Real w) {
    // Weights of ghost neighbours fold onto the node they stand for. Under reflect, row 0's left
    // weight lands on node 1 alongside its right weight.
    if (auto k = ghost(j, n, g.boundary.tag)) m(i, *k) += w / (static_cast<Real>(dx) * dx);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) * dx + g.xmin;
    const auto ii = static_cast<std::ptrdiff_t>(i);
    if (!five_point) {
      // The midpoints x ± dx/2 are written as (2x ± dx)·0.5 so that, for a variable a, the
      // coefficient is sampled at the same points as the kernels. The row sums to zero, so
      // constants are annihilated wherever no weight is dropped.
      const Real ar = a((2.0 * x + dx) * 0.5), al = a((2.0 * x - dx) * 0.5);
      add(i, ii + 1, ar);
      add(i, ii, -ar - al);
      add(i, ii - 1, al);
    } else {
      const Real a32 = a(x + 1.5 * dx), a12 = a(x + 0.5 * dx), am12 = a(x - 0.5 * dx),
                 am32 = a(x - 1.5 * dx);
      // With c = 5/4 and e = 1/12, a ≡ 1 gives the weights (−1/12, 4/3, −5/2, 4/3, −1/12)/dx², the
      // fourth-order Laplacian. This row also sums to zero.
      const Real c = 1.25L, e = 1.0L / 12;
      add(i, ii + 1, c * a12 + e * a32);
      add(i, ii, -c * a12 - c * am12);
      add(i, ii - 1, c * am12 + e * am32);
      add(i, ii + 2, -e * a32);
      add(i, ii - 2, -e * am32);
    }
  }
  return m;
}

// p(tau*L) with p the degree-4 Taylor polynomial of exp.
Dense taylor4(const Dense& l, double tau) {
  const Dense z = testing::scaled(l, tau);
  Dense sum = Dense::identity(l.n), term = Dense::identity(l.n);
  // Each pass turns term into z^k/k! by multiplying by z and dividing by k, so sum becomes I + z +
  // z²/2 + z³/6 + z⁴/24.
  for (int k = 1; k <= 4; ++k) {
    term = testing::scaled(term * z, 1.0L / k);
    sum = testing::plus(sum, term);
  }
  return sum;
}

// The CFL condition is written as kCflTau·tau·‖a‖ < kCflDx2·dx², matching the comments on each
// trait.
struct Second {
  using Kernel = TruncatedExpDiffusionChernoff;
  static constexpr bool kFivePoint = false;
  static constexpr double kCflTau = 2.0, kCflDx2 = 1.0;  // 2 tau |a| < dx^2
};
struct Fourth {
  using Kernel = TruncatedExp4thDiffusionChernoff;
  static constexpr bool kFivePoint = true;
  static constexpr double kCflTau = 8.0, kCflDx2 = 3.0;  // 8 tau |a| < 3 dx^2
};

template <class S>
class TruncatedExpKernels : public ::testing::Test {};
using KernelTypes = ::testing::Types<Second, Fourth>;
class KernelNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kFivePoint ? "FivePoint" : "ThreePoint";
  }
};
TYPED_TEST_SUITE(TruncatedExpKernels, KernelTypes, KernelNames);

// Each run takes three steps with the stencil's variable coefficient, under reflect, periodic and
// zero boundaries. n = 4 exercises rows where both ghost offsets of the five-point stencil fall
// outside the grid.
TYPED_TEST(TruncatedExpKernels, ThreeStepsMatchTheMatrixPolynomialForEachBoundary) {
  using K = typename TypeParam::Kernel;
  for (std::size_t n : {4u, 13u}) {
    for (const BoundaryPolicy<double> bc :
         {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic(),
          BoundaryPolicy<double>::zero()}) {
      const Grid1D<double> g = make_grid(0.0, 2.0, n, bc);
      const double dx = g.spacing();
      const K k{g, &var_coeff, 1.4};
      // 90% of the CFL limit for the bound 1.4.
      const double tau = 0.9 * TypeParam::kCflDx2 * dx * dx / (TypeParam::kCflTau * 1.4);
      const Dense p = taylor4(stencil_matrix(g, &var_coeff, TypeParam::kFivePoint), tau);

      GridFn1D<double> cur{g, bumpy(n)}, next{g, {}};
      std::vector<Real> want = testing::widen(cur.values);
      ScratchPool<double> pool;
      for (int step = 0; step < 3; ++step) {
        const Status st = k.apply_into(tau, cur, next, pool);
        ASSERT_TRUE(st.ok()) << st.error().display();
        std::swap(cur, next);
        want = testing::apply(p, want);
      }
      ASSERT_EQ(cur.values.size(), n);
      EXPECT_LT(testing::max_rel_diff(cur.values, want), 1e-12)
          << "n=" << n << " policy=" << static_cast<int>(bc.tag);
      // Four buffers after three steps: each step gives back the four work vectors it borrowed,
      // and reuse keeps the pool from growing beyond that.
      EXPECT_EQ(pool.free_count(), 4u);
    }
  }
}

TYPED_TEST(TruncatedExpKernels, ConstantStateStaysUnderReflectAndPeriodicButLeaksUnderZero) {
  using K = typename TypeParam::Kernel;
  // On 11 nodes over [0, 1], dx² = 0.01. The limits for bound 1.4 are about 3.6e-3 (three-point)
  // and 2.7e-3 (five-point).
  const double tau = 1e-3;  // dx = 0.1: well inside both CFL limits
  for (const BoundaryPolicy<double> bc :
       {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic()}) {
    const Grid1D<double> g = make_grid(0.0, 1.0, 11, bc);
    GridFn1D<double> dst{g, {}};
    ScratchPool<double> pool;
    ASSERT_TRUE((K{g, &var_coeff, 1.4}).apply_into(tau, GridFn1D<double>{g, std::vector<double>(11, 2.5)},
                                                  dst, pool)
                    .ok());
    // Zero row sums leave a constant fixed, up to rounding of the Taylor terms.
    for (double v : dst.values) EXPECT_NEAR(v, 2.5, 1e-13);
  }
  const Grid1D<double> g = make_grid(0.0, 1.0, 11, BoundaryPolicy<double>::zero());
  GridFn1D<double> dst{g, {}};
  ScratchPool<double> pool;
  ASSERT_TRUE((K{g, &unit_coeff, 1.0}).apply_into(tau, GridFn1D<double>{g, std::vector<double>(11, 2.5)},
                                                 dst, pool)
                  .ok());
  // With a ≡ 1 and the zero policy, the three-point row 0 gives τ·Lu₀ = 1e-3·(2.5 − 5)/0.01 =
  // −0.25, so the end nodes drop below 2.4 and the total loses mass.
  EXPECT_LT(dst.values.front(), 2.4);
  EXPECT_LT(dst.values.back(), 2.4);
  EXPECT_LT(std::accumulate(dst.values.begin(), dst.values.end(), 0.0), 11 * 2.5 - 0.2);
}

TYPED_TEST(TruncatedExpKernels, ZeroStepReturnsTheSource) {
  using K = typename TypeParam::Kernel;
  const Grid1D<double> g = make_grid(-0.5, 0.7, 9, BoundaryPolicy<double>::reflect());
  const GridFn1D<double> u{g, bumpy(9)};
  // tau = −0.0 must count as a zero step rather than be refused as negative.
  for (double tau : {0.0, -0.0}) {
    GridFn1D<double> dst{g, {}};
    ScratchPool<double> pool;
    ASSERT_TRUE((K{g, &var_coeff, 1.4}).apply_into(tau, u, dst, pool).ok());
    ASSERT_EQ(dst.values.size(), 9u);
    // The five-point step reads node values directly; the three-point step
    // samples them, which may round.
    for (std::size_t i = 0; i < 9; ++i) {
      if (TypeParam::kFivePoint)
        EXPECT_EQ(dst.values[i], u.values[i]);
      else
        EXPECT_NEAR(dst.values[i], u.values[i], 1e-15);
    }
  }
}

struct Refusal {
  const char* name;
  double tau;
  double bound;
  const char* what;
};

template <class S>
void expect_refusal(const Refusal& c) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 11, BoundaryPolicy<double>::reflect());
  // A one-value dst and an empty pool let the test prove that a refusal writes nothing and borrows
  // no buffer.
  GridFn1D<double> dst{g, {8.0}};
  ScratchPool<double> pool;
  const Status st = (typename S::Kernel{g, &unit_coeff, c.bound})
                        .apply_into(c.tau, GridFn1D<double>{g, bumpy(11)}, dst, pool);
  ASSERT_FALSE(st.ok()) << c.name;
  EXPECT_EQ(st.error().kind, ErrorKind::DomainViolation) << c.name;
  EXPECT_STREQ(st.error().text, c.what) << c.name;
  EXPECT_EQ(dst.values, std::vector<double>{8.0}) << c.name;
  EXPECT_EQ(pool.free_count(), 0u) << c.name;
}

TYPED_TEST(TruncatedExpKernels, BadTauOrBoundIsRefusedBeforeAnyWork) {
  constexpr const char* kTau = "tau must be finite and >= 0";
  constexpr const char* kBound = "a_norm_bound must be finite and > 0";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases pin the order of the checks. tau is validated first, so NaN tau with a zero bound
  // reports the tau message. A bound of 0, −0, negative, NaN or infinite is refused even when tau
  // = 0.
  for (const Refusal& c : {
           Refusal{"negative", -1e-6, 1.0, kTau},
           Refusal{"negative_subnormal", -std::numeric_limits<double>::denorm_min(), 1.0, kTau},
           Refusal{"nan", nan, 1.0, kTau},
           Refusal{"inf", inf, 1.0, kTau},
           // tau is checked before the bound
           Refusal{"nan_and_zero_bound", nan, 0.0, kTau},
           Refusal{"zero_bound_zero_tau", 0.0, 0.0, kBound},
           Refusal{"negative_zero_bound", 0.0, -0.0, kBound},
           Refusal{"negative_bound", 1e-6, -1.0, kBound},
           Refusal{"nan_bound", 1e-6, nan, kBound},
           Refusal{"inf_bound", 1e-6, inf, kBound},
       })
    expect_refusal<TypeParam>(c);
}

TYPED_TEST(TruncatedExpKernels, LinearInterpolationKindFailsWithUnsupported) {
  using K = typename TypeParam::Kernel;
  Grid1D<double> g = make_grid(0.0, 1.0, 11, BoundaryPolicy<double>::reflect());
  g.interp = InterpKind::linear();
  GridFn1D<double> dst{g, {}};
  ScratchPool<double> pool;
  // Linear interpolation is rejected for both kernels with ErrorKind::Unsupported.
  const Status st = (K{g, &unit_coeff, 1.0}).apply_into(1e-4, GridFn1D<double>{g, bumpy(11)}, dst, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Unsupported);
  // A failed step releases its four work vectors instead of giving them back.
  EXPECT_EQ(pool.free_count(), 0u);
}

// dx = 0.01 on [0, 1] with n = 101; the limits are tau < dx^2/2 (three-point)
// and tau < 3 dx^2/8 (five-point).
struct CflCase {
  const char* name;
  double tau;
  bool three_point_ok;
  bool five_point_ok;
  const char* tau_text;  // tau as the refusal prints it
};

// Each kernel's refusal states the condition it checks: 2·tau·‖a‖ < dx² for
// the three-point stencil, 8·tau·‖a‖ < 3·dx² for the five-point one.
std::string cfl_refusal(const char* tau_text, bool five_point) {
  // Numbers appear with four significant digits in scientific form, e.g. dx² = 1e-4 prints as
  // 1.000e-4.
  return std::string("CFL violated for truncated-exp K=4: tau = ") + tau_text +
         ", dx\u00b2 = 1.000e-4, \u2016a\u2016_\u221e = 1.000e0 (need " +
         (five_point ? "8\u00b7tau\u00b7\u2016a\u2016_\u221e < 3\u00b7dx\u00b2"
                     : "2\u00b7tau\u00b7\u2016a\u2016_\u221e < dx\u00b2") +
         ")";
}

class TruncatedExpCfl : public ::testing::TestWithParam<CflCase> {};

// Both kernels take the same tau. Any refusal carries tau, dx² and the declared bound in the
// error's a, b and c fields.
TEST_P(TruncatedExpCfl, StrictLimitsWithTheExactMessage) {
  const CflCase& c = GetParam();
  const Grid1D<double> g = make_grid(0.0, 1.0, 101, BoundaryPolicy<double>::reflect());
  const GridFn1D<double> u{g, bumpy(101)};
  GridFn1D<double> dst3{g, {}}, dst5{g, {}};
  ScratchPool<double> pool;
  const Status st3 = TruncatedExpDiffusionChernoff{g, &unit_coeff, 1.0}.apply_into(c.tau, u, dst3, pool);
  const Status st5 = TruncatedExp4thDiffusionChernoff{g, &unit_coeff, 1.0}.apply_into(c.tau, u, dst5, pool);
  EXPECT_EQ(st3.ok(), c.three_point_ok);
  EXPECT_EQ(st5.ok(), c.five_point_ok);
  for (const Status* st : {&st3, &st5}) {
    if (st->ok()) continue;
    EXPECT_EQ(st->error().kind, ErrorKind::CflViolated);
    EXPECT_EQ(st->error().a, c.tau);
    EXPECT_EQ(st->error().b, 0.01 * 0.01);  // dx^2, also for the five-point limit
    EXPECT_EQ(st->error().c, 1.0);
  }
  if (!st3.ok()) {
    EXPECT_EQ(st3.error().display(), cfl_refusal(c.tau_text, false));
  }
  if (!st5.ok()) {
    EXPECT_EQ(st5.error().display(), cfl_refusal(c.tau_text, true));
  }
}

// dx² for the 101-node grid on [0, 1]. The equality cases below land exactly on a limit, and the
// strict inequality refuses them.
const double kDx2 = 0.01 * 0.01;

// 3.75e-5 = 3·dx²/8 is refused only by the five-point kernel. 4.5e-5 lies between the two limits.
// 5e-5 = dx²/2 is refused by both.
INSTANTIATE_TEST_SUITE_P(Limits, TruncatedExpCfl,
                         ::testing::Values(CflCase{"well_inside", 1e-5, true, true, ""},
                                           CflCase{"five_point_equality", 3 * kDx2 / 8, true, false, "3.750e-5"},
                                           CflCase{"between_limits", 4.5e-5, true, false, "4.500e-5"},
                                           CflCase{"three_point_equality", kDx2 / 2, false, false, "5.000e-5"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TruncatedExpCflBound, TheDeclaredBoundScalesTheLimit) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 101, BoundaryPolicy<double>::reflect());
  const GridFn1D<double> u{g, bumpy(101)};
  GridFn1D<double> dst{g, {}};
  ScratchPool<double> pool;
  // tau = 1e-5 passes with bound 1 but not with bound 5 (2*1e-5*5 = dx^2).
  const Status st = TruncatedExpDiffusionChernoff{g, &unit_coeff, 5.0}.apply_into(1e-5, u, dst, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::CflViolated);
  EXPECT_EQ(st.error().c, 5.0);
}

// With a == 1 and a periodic grid, u_j = cos(theta j), theta = 2 pi k / n, is an
// eigenvector of both stencils; one step multiplies it by p(tau*lambda).
struct ModeCase {
  bool five_point;
  int k;
};

class TruncatedExpPeriodicModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TruncatedExpPeriodicModes, StepMultipliesByTheTaylorPolynomial) {
  const std::size_t n = 24;
  const Grid1D<double> g = make_grid(0.0, 1.0, n, BoundaryPolicy<double>::periodic());
  const double dx = g.spacing();
  const double theta = 2 * std::numbers::pi * GetParam().k / static_cast<double>(n);
  std::vector<double> u(n);
  for (std::size_t j = 0; j < n; ++j) u[j] = std::cos(theta * static_cast<double>(j));
  double lambda, tau;
  GridFn1D<double> dst{g, {}};
  ScratchPool<double> pool;
  Status st = ok_status();
  if (GetParam().five_point) {
    // The five-point symbol: for k = 12, theta = π, so λ = (−32 − 2 − 30)/(12dx²) = −16/(3dx²).
    // With tau = 0.3dx², z = −1.6, inside the limit tau < 0.375dx².
    lambda = (32 * std::cos(theta) - 2 * std::cos(2 * theta) - 30) / (12 * dx * dx);
    tau = 0.3 * dx * dx;
    st = TruncatedExp4thDiffusionChernoff{g, &unit_coeff, 1.0}.apply_into(tau, GridFn1D<double>{g, u}, dst, pool);
  } else {
    // The three-point symbol −4/dx²·sin²(πk/n). For k = 12 it is −4/dx², so z = −1.8 and p(z) = 1
    // − 1.8 + 1.62 − 0.972 + 0.4374 = 0.2854.
    lambda = -(4 / (dx * dx)) * std::pow(std::sin(std::numbers::pi * GetParam().k / static_cast<double>(n)), 2);
    tau = 0.45 * dx * dx;
    st = TruncatedExpDiffusionChernoff{g, &unit_coeff, 1.0}.apply_into(tau, GridFn1D<double>{g, u}, dst, pool);
  }
  ASSERT_TRUE(st.ok()) << st.error().display();
  // z = tau·lambda does not depend on dx, so the expected factor depends only on k and the
  // stencil.
  const double z = tau * lambda;
  const double p = 1 + z + z * z / 2 + z * z * z / 6 + z * z * z * z / 24;
  for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(dst.values[j], p * u[j], 1e-12) << j;
}

INSTANTIATE_TEST_SUITE_P(Modes, TruncatedExpPeriodicModes,
                         ::testing::Values(ModeCase{false, 1}, ModeCase{false, 7}, ModeCase{false, 12},
                                           ModeCase{true, 1}, ModeCase{true, 7}, ModeCase{true, 12}),
                         [](const auto& info) {
                           return std::string(info.param.five_point ? "five_point_k" : "three_point_k") +
                                  std::to_string(info.param.k);
                         });

}  // namespace
}  // namespace quorvane
