// The serial diffusion step on doubles and on dual numbers: the constant-
// coefficient five-node formula, the variable-coefficient rule against the
// parallel point rule, the exact θ-derivative of the dual step, and the
// error contract.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion_serial.hpp"
#include "foundation/coeff.hpp"
#include "foundation/sample.hpp"
#include "foundation/scratch_pool.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::make_grid;
using testing::random_values;

Grid1D<double> with_interp(Grid1D<double> g, InterpKind k) {
  g.interp = k;
  return g;
}

DiffusionChernoff constant_kernel(const Grid1D<double>& grid, double theta) {
  return DiffusionChernoff{CoeffSource::closures(std::make_shared<const ConstCoeff>(theta),
                                                 std::make_shared<const ZeroCoeff>(),
                                                 std::make_shared<const ZeroCoeff>()),
                           grid, theta};
}

struct InterpCase {
  const char* name;
  InterpKind kind;
};
class SerialFiveNode : public ::testing::TestWithParam<InterpCase> {};

// With a ≡ θ and a' ≡ a'' ≡ 0 every drift move is zero and the correction
// adds nothing: the step is the five-node formula itself, bit for bit, its
// samples taken at the local coordinates r_i ± h of the nodes (sample.hpp).
TEST_P(SerialFiveNode, ConstantCoefficientIsTheFiveNodeFormula) {
  const Grid1D<double> grid = with_interp(make_grid(-1.0, 2.0, 37), GetParam().kind);
  const GridFn1D<double> src{grid, random_values(37, 5)};
  for (const double theta : {0.37, 2.5}) {
    for (const double tau : {1e-4, 0.02, 0.7}) {
      GridFn1D<double> dst;
      ASSERT_TRUE(constant_kernel(grid, theta).apply_into_serial(src, tau, dst).ok());
      ASSERT_EQ(dst.values.size(), 37u);
      const double r1 = std::sqrt(theta * tau), r3 = std::sqrt(3.0 * theta * tau);
      const double h1 = r1 + r1, h3 = r3 + r3;
      for (std::size_t i = 0; i < 37; ++i) {
        const double x = local_node(grid, i);
        const auto u = [&](double p) { return *sample_local(src, p); };
        const double want =
            (7.0 / 12.0 * u(x) + 3.0 / 16.0 * (u(x + h1) + u(x - h1))) + 1.0 / 48.0 * (u(x + h3) + u(x - h3));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(dst.values[i]), std::bit_cast<std::uint64_t>(want))
            << "node " << i << " theta " << theta << " tau " << tau;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Interp, SerialFiveNode,
                         ::testing::Values(InterpCase{"cubic", InterpKind::cubic_hermite()},
                                           InterpCase{"septic", InterpKind::septic_hermite()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A variable coefficient takes the drift moves and the τ² correction; the
// parallel step runs the same rule (its correction terms summed in another
// order), so the two agree to rounding.
TEST(SerialStep, VariableCoefficientMatchesParallelRule) {
  const Grid1D<double> grid = make_grid(0.0, 3.0, 61);
  const DiffusionChernoff k{
      CoeffSource::closures(make_coeff([](double x) { return 1.0 + 0.5 * std::sin(x); }),
                            make_coeff([](double x) { return 0.5 * std::cos(x); }),
                            make_coeff([](double x) { return -0.5 * std::sin(x); })),
      grid, 1.5};
  const GridFn1D<double> src = testing::sample_on(grid, [](double x) { return std::exp(-x) * std::cos(2.0 * x); });
  for (const double tau : {1e-3, 0.05}) {
    GridFn1D<double> serial, parallel{grid, std::vector<double>(61, 0.0)};
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into_serial(src, tau, serial).ok());
    // The point rule in parallel (apply_into refuses the longer step: it lies
    // outside the stability region of the variable step).
    ASSERT_TRUE(k.apply_into_with_rows(tau, src, parallel, pool).ok());
    for (std::size_t i = 0; i < 61; ++i)
      EXPECT_NEAR(serial.values[i], parallel.values[i], 1e-13 * std::fabs(parallel.values[i]) + 1e-15) << i;
  }
}

// The dual step with a = (θ, 1) is d(F_θ u)/dθ for fixed u: compare with a
// central difference of the double step in θ.
TEST(SerialStep, DualStepIsTheThetaDerivative) {
  const Grid1D<double> grid = with_interp(make_grid(0.0, 1.0, 41), InterpKind::cubic_hermite());
  const std::vector<double> u = random_values(41, 11);
  const GridFn1D<double> src{grid, u};
  const double theta = 0.6;
  for (const double tau : {2e-4, 0.01, 0.3}) {
    const DiffusionChernoffDual dual{GenericCoeffs<Dual<double>>::constant(Dual<double>{theta, 1.0}),
                                     lift_grid<Dual<double>>(grid), theta};
    std::vector<double> t;
    DualStepWork work;
    ASSERT_TRUE(dual.apply_into_serial(u, tau, t, work).ok());
    ASSERT_EQ(t.size(), 41u);
    const double h = 1e-6 * theta;
    GridFn1D<double> up, dn;
    ASSERT_TRUE(constant_kernel(grid, theta + h).apply_into_serial(src, tau, up).ok());
    ASSERT_TRUE(constant_kernel(grid, theta - h).apply_into_serial(src, tau, dn).ok());
    double scale = 0.0;
    for (double v : t) scale = std::fmax(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0);
    for (std::size_t i = 0; i < 41; ++i)
      EXPECT_NEAR(t[i], (up.values[i] - dn.values[i]) / (2.0 * h), 1e-6 * scale) << "tau " << tau << " node " << i;
  }
}

TEST(SerialStep, ErrorContract) {
  const Grid1D<double> grid = make_grid(0.0, 1.0, 8);
  const GridFn1D<double> src{grid, random_values(8, 3)};
  const DiffusionChernoff unit = DiffusionChernoff::unit(grid);
  GridFn1D<double> dst;

  // τ first, also for an empty source; −0.0 passes.
  const GridFn1D<double> empty{grid, {}};
  auto e = unit.apply_into_serial(empty, -1.0, dst);
  ASSERT_FALSE(e.ok());
  EXPECT_STREQ(e.error().text, "tau must be finite and >= 0");
  ASSERT_TRUE(unit.apply_into_serial(empty, 0.1, dst).ok());
  EXPECT_TRUE(dst.values.empty());
  ASSERT_TRUE(unit.apply_into_serial(src, -0.0, dst).ok());
  for (const double bad : {-1e-300, std::nan(""), double{INFINITY}}) {
    auto r = unit.apply_into_serial(src, bad, dst);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "tau must be finite and >= 0");
  }

  // a < 0 fails at node 0 with the drifted centre; no partial result.
  const DiffusionChernoff negative{
      CoeffSource::closures(std::make_shared<const ConstCoeff>(-1.0), std::make_shared<const ZeroCoeff>(),
                            std::make_shared<const ZeroCoeff>()),
      grid, 1.0};
  auto r = negative.apply_into_serial(src, 0.01, dst);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, kEllipticityMessage);
  EXPECT_EQ(r.error().a, 0.0);
  EXPECT_TRUE(dst.values.empty());

  // a ≡ 0 is accepted: all five samples sit at the node.
  ASSERT_TRUE(constant_kernel(grid, 0.0).apply_into_serial(src, 0.01, dst).ok());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(dst.values[i], src.values[i], 1e-15);

  // The dual form checks τ the same way.
  const DiffusionChernoffDual dual{GenericCoeffs<Dual<double>>::constant(Dual<double>{1.0, 1.0}),
                                   lift_grid<Dual<double>>(grid), 1.0};
  std::vector<double> t;
  DualStepWork work;
  auto d = dual.apply_into_serial(src.values, -1e-300, t, work);
  ASSERT_FALSE(d.ok());
  EXPECT_STREQ(d.error().text, "tau must be finite and >= 0");
}

}  // namespace
}  // namespace quorvane
