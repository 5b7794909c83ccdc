// Steps over septic rows prepared once per step against the same point rules
// sampling node by node: bit for bit, for every kernel sampled through the
// septic rule, constant and variable coefficients, all eight boundary
// policies, sample reaches inside and beyond the prepared ghost band, and
// grids large enough to prepare the rows on several threads.  The drift
// kernel's transport sample of a varying drift reads the node drifts once per
// step; it is held to the same rule reading them node by node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "foundation/sampled_coeff.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

double var_a(double x) { return 1.0 + 0.5 * std::sin(3.0 * x); }
double var_ap(double x) { return 1.5 * std::cos(3.0 * x); }
double var_app(double x) { return -4.5 * std::sin(3.0 * x); }

// The step through prepared rows and the per-node reference of one kernel.
struct Paths {
  std::function<Status(double, const GridFn1D<double>&, GridFn1D<double>&, ScratchPool<double>&)> rows;
  std::function<Result<double>(const GridFn1D<double>&, std::size_t, double)> per_node;
};

template <class K>
Paths paths_of(K k) {
  return {[k](double tau, const GridFn1D<double>& s, GridFn1D<double>& d, ScratchPool<double>& p) {
            return k.apply_into_with_rows(tau, s, d, p);
          },
          [k](const GridFn1D<double>& f, std::size_t i, double tau) { return k.apply_at(f, i, tau); }};
}

// The drift kernel with its feet sampled by the septic rule, whose rows are
// prepared.
DriftReactionChernoff septic_feet(DriftReactionChernoff k) {
  k.feet = FootSampling::GridInterpolant;
  return k;
}

struct KernelCase {
  const char* name;
  Paths (*make)(const Grid1D<double>&);
};

const KernelCase kKernels[] = {
    {"second_unit", [](const Grid1D<double>& g) { return paths_of(DiffusionChernoff::unit(g)); }},
    {"second_constant",
     [](const Grid1D<double>& g) { return paths_of(DiffusionChernoff{CoeffSource::constant(0.6), g, 0.6}); }},
    {"second_variable",
     [](const Grid1D<double>& g) {
       return paths_of(DiffusionChernoff{CoeffSource::closures(make_coeff(&var_a), make_coeff(&var_ap),
                                                               make_coeff(&var_app)),
                                         g, 1.5});
     }},
    {"fourth_unit", [](const Grid1D<double>& g) { return paths_of(Diffusion4thChernoff::unit(g)); }},
    {"fourth_variable",
     [](const Grid1D<double>& g) {
       return paths_of(
           Diffusion4thChernoff::with_closures(g, make_coeff(&var_a), make_coeff(&var_ap), make_coeff(&var_app), 1.5));
     }},
    {"sixth_unit", [](const Grid1D<double>& g) { return paths_of(Diffusion6thChernoff::unit(g)); }},
    {"sixth_variable",
     [](const Grid1D<double>& g) {
       return paths_of(
           Diffusion6thChernoff::with_closures(g, make_coeff(&var_a), make_coeff(&var_ap), make_coeff(&var_app), 1.5));
     }},
    {"drift_constant",
     [](const Grid1D<double>& g) { return paths_of(septic_feet(DriftReactionChernoff::constant(g, 0.9, -0.4))); }},
    {"drift_variable",
     [](const Grid1D<double>& g) {
       return paths_of(septic_feet(shared_coeff_pair(std::make_unique<FnCoeff<double (*)(double)>>(&var_ap),
                                                     std::make_unique<FnCoeff<double (*)(double)>>(&var_a), g, 3.0)));
     }},
    // b = 1.5 cos 3x has a zero with b' < 0 at x = π/6.
    {"drift_variable_transport",
     [](const Grid1D<double>& g) {
       return paths_of(shared_coeff_pair(std::make_unique<FnCoeff<double (*)(double)>>(&var_ap),
                                         std::make_unique<FnCoeff<double (*)(double)>>(&var_a), g, 3.0));
     }},
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class PreparedRowsStep : public ::testing::TestWithParam<KernelCase> {};

TEST_P(PreparedRowsStep, IsBitIdenticalToSamplingNodeByNode) {
  for (const auto& [policy_name, policy] : testing::all_policies()) {
    // n = 5000 prepares its rows on several threads where the budget allows;
    // tau = 0.2 on the coarse grid reaches far beyond the prepared ghosts.
    for (const auto& [n, tau] : {std::pair<std::size_t, double>{5, 1e-3}, {23, 0.2}, {23, 2e-4}, {5000, 1e-7}}) {
      SCOPED_TRACE(::testing::Message() << policy_name << " n=" << n << " tau=" << tau);
      const Grid1D<double> g = testing::make_grid(-0.4, 1.3, n, policy);
      const GridFn1D<double> src{g, testing::random_values(n, 7u + static_cast<unsigned>(n))};
      const Paths p = GetParam().make(g);
      std::vector<double> want(n);
      for (std::size_t i = 0; i < n; ++i) {
        const Result<double> r = p.per_node(src, i, tau);
        ASSERT_TRUE(r.ok()) << r.error().display();
        want[i] = *r;
      }
      ScratchPool<double> pool;
      GridFn1D<double> dst;
      ASSERT_TRUE(p.rows(tau, src, dst, pool).ok());
      EXPECT_TRUE(same_bits(dst.values, want));
      // A second step reuses the pool's buffers.
      const std::size_t kept = pool.free_count();
      ASSERT_TRUE(p.rows(tau, src, dst, pool).ok());
      EXPECT_TRUE(same_bits(dst.values, want));
      EXPECT_EQ(pool.free_count(), kept);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PreparedRowsStep, ::testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

// Every exactly constant coefficient set takes the constant rule: a table of
// equal samples with zero derivative tables, the unit plain functions and the
// Constant kind step alike, bit for bit; a table with one differing sample
// does not count as constant.
TEST(ConstantCoefficientSets, AreRecognisedAndStepAlike) {
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, 40, BoundaryPolicy<double>::periodic());
  const GridFn1D<double> src{g, testing::random_values(40, 3u)};
  const auto table = [](std::vector<double> v) { return share_coeff(make_sampled_coeff(std::move(v), 0.0, 1.0)); };
  const CoeffSource sets[] = {
      CoeffSource::constant(1.0),
      CoeffSource::functions(&coef_one, &coef_zero, &coef_zero),
      CoeffSource::closures(table(std::vector<double>(40, 1.0)), table(std::vector<double>(40, 0.0)),
                            table(std::vector<double>(40, -0.0))),
      CoeffSource::closures(std::make_shared<const OneCoeff>(), std::make_shared<const ZeroCoeff>(),
                            std::make_shared<const ConstCoeff>(0.0)),
  };
  GridFn1D<double> want;
  ScratchPool<double> pool;
  ASSERT_TRUE(DiffusionChernoff::unit(g).apply_into(0.01, src, want, pool).ok());
  for (const CoeffSource& c : sets) {
    ASSERT_EQ(c.uniform_a(), 1.0);
    GridFn1D<double> got;
    ASSERT_TRUE((DiffusionChernoff{c, g, 1.0}).apply_into(0.01, src, got, pool).ok());
    EXPECT_TRUE(same_bits(got.values, want.values));
  }
  std::vector<double> bumped(40, 1.0);
  bumped[17] = 1.0 + 1e-15;
  EXPECT_FALSE(CoeffSource::closures(table(bumped), table(std::vector<double>(40, 0.0)),
                                     table(std::vector<double>(40, 0.0)))
                   .uniform_a());
  EXPECT_FALSE(CoeffSource::closures(table(std::vector<double>(40, 1.0)), table(std::vector<double>(40, 0.5)),
                                     table(std::vector<double>(40, 0.0)))
                   .uniform_a());
  EXPECT_FALSE(CoeffSource::functions(&coef_one, &coef_one, &coef_zero).uniform_a());
  EXPECT_EQ(CoeffSource::functions(&coef_one_half, &coef_zero, &coef_zero).uniform_a(), 0.5);
  // The fourth- and sixth-order kernels read their own plain functions too.
  EXPECT_EQ(Diffusion4thChernoff::unit(g).uniform_a(), 1.0);
  EXPECT_FALSE(Diffusion6thChernoff::with_closures(g, make_coeff(&var_a), make_coeff(&var_ap), make_coeff(&var_app), 1.5)
                   .uniform_a());
}

}  // namespace
}  // namespace quorvane
