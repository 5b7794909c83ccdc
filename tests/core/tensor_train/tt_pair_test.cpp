#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tensor_train/tt_pair.hpp"
#include "foundation/pow2_scale.hpp"
#include "tensor_train/tt_fourier.hpp"
#include "tt_fixtures.hpp"

namespace quorvane {
namespace {

using testing::distance;
using testing::frobenius;
using testing::random_core;
using testing::tt_full;

// The factor on cores 0 and 1 of a plain train: the powers of two it moves
// into the train's exponent go back into core 0.
Status apply_pair(std::vector<TtCore>& cores, const std::vector<double>& E, double eps) {
  long long exponent = 0;
  WorkPoll poll;
  QV_TRY(apply_pair_factor(cores, 0, 1, E, eps, exponent, poll));
  scale_by_pow2_once(cores[0].data, exponent);
  return ok_status();
}

TEST(PeriodicSymbols, FourPointAxis) {
  const AxisSymbols s = periodic_laplacian_symbols(4, 1.0);
  const double lambda[] = {0, -2, -4, -2}, mu[] = {0, 1, 0, -1};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(s.lambda[k], lambda[k], 1e-15);
    EXPECT_NEAR(s.mu[k], mu[k], 1e-15);
  }
}

std::vector<TtCore> two_rank_one_cores(std::size_t nj, std::size_t nk, std::mt19937_64& rng) {
  return {random_core(1, nj, 1, rng), random_core(1, nk, 1, rng)};
}

TEST(PairExpsym, RefusesSingularBlockAndKeepsConstantMode) {
  std::mt19937_64 rng(2);
  const std::vector<TtCore> cores = two_rank_one_cores(6, 5, rng);
  const Result<std::vector<double>> singular = pair_expsym(cores, 0, 1, 1.0, 1.0, 1.0, 0.1, 0.2, 0.25);
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(singular.error().text, kPairBlockNotSpd);
  EXPECT_EQ(singular.error().a, 0.0);
  const Result<std::vector<double>> near = pair_expsym(cores, 0, 1, 1.0, 1.0, 0.99, 0.1, 0.2, 0.25);
  ASSERT_TRUE(near.ok());
  ASSERT_EQ(near.value().size(), 30u);
  EXPECT_EQ(near.value()[0], 1.0);
}

// Without coupling the factor is the product of the one-axis heat factors, so
// two rank-1 cores stay rank 1, and the result matches the separable product.
TEST(ApplyPairFactor, UncoupledFactorKeepsRankOne) {
  std::mt19937_64 rng(3);
  const std::size_t nj = 7, nk = 6;
  const double hj = 0.3, hk = 0.2, tau = 0.01, cj = 0.8, ck = 1.3;
  std::vector<TtCore> cores = two_rank_one_cores(nj, nk, rng);
  const std::vector<double> before = tt_full(cores);
  const std::vector<double> E = pair_expsym(cores, 0, 1, cj, ck, 0.0, tau, hj, hk).value();
  ASSERT_TRUE(apply_pair(cores, E, 1e-12).ok());
  EXPECT_EQ(cores[0].r_right, 1u);
  // Dense reference: exp(tau c Delta_h) per axis by its eigen-decomposition.
  auto heat = [](std::size_t n, double h, double c, double tau) {
    std::vector<double> m(n * n, 0.0);
    const AxisSymbols s = periodic_laplacian_symbols(n, h);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k)
          m[i * n + j] += std::exp(tau * c * s.lambda[k]) * std::cos(2.0 * std::numbers::pi * double(k) * double(i + n - j) / double(n)) / double(n);
    return m;
  };
  const std::vector<double> Aj = heat(nj, hj, cj, tau), Ak = heat(nk, hk, ck, tau);
  std::vector<double> expected(nj * nk, 0.0);
  for (std::size_t i = 0; i < nj; ++i)
    for (std::size_t l = 0; l < nk; ++l)
      for (std::size_t p = 0; p < nj; ++p)
        for (std::size_t q = 0; q < nk; ++q) expected[i * nk + l] += Aj[i * nj + p] * Ak[l * nk + q] * before[p * nk + q];
  EXPECT_LE(distance(tt_full(cores), expected), 1e-14 * frobenius(expected));
}

TEST(ApplyPairFactor, WrongLengthIsRefusedAndStateUntouched) {
  std::mt19937_64 rng(4);
  std::vector<TtCore> cores{random_core(1, 4, 2, rng), random_core(2, 3, 1, rng)};
  const std::vector<TtCore> copy = cores;
  const Status st = apply_pair(cores, std::vector<double>(13, 1.0), 1e-12);
  ASSERT_FALSE(st.ok());
  EXPECT_STREQ(st.error().text, "the pair factor does not hold n_j * n_k values");
  EXPECT_EQ(st.error().a, 13.0);
  EXPECT_EQ(cores[0].data, copy[0].data);
  EXPECT_EQ(cores[1].data, copy[1].data);
}

TEST(ApplyPairFactor, ZeroCoresGiveRankOneWithUnitRightVector) {
  std::vector<TtCore> cores{TtCore{std::vector<double>(2 * 3 * 2, 0.0), 2, 3, 2},
                            TtCore{std::vector<double>(2 * 4 * 1, 0.0), 2, 4, 1}};
  ASSERT_TRUE(apply_pair(cores, std::vector<double>(12, 1.0), 1e-12).ok());
  EXPECT_EQ(cores[0].r_right, 1u);
  for (double x : cores[0].data) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(cores[1].data, (std::vector<double>{1.0, 0.0, 0.0, 0.0}));
}

// A coupled factor raises the bond rank; eps >= 1 cuts it back to 1, and at
// eps = 1e-12 the split keeps the transformed array.
TEST(ApplyPairFactor, CouplingRaisesRankAndEpsCutsIt) {
  std::mt19937_64 rng(5);
  for (const double eps : {1e-12, 1.0}) {
    std::vector<TtCore> cores = two_rank_one_cores(8, 8, rng);
    const std::vector<double> E = pair_expsym(cores, 0, 1, 1.0, 1.0, 0.6, 0.05, 0.2, 0.2).value();
    ASSERT_TRUE(apply_pair(cores, E, eps).ok());
    if (eps < 1.0)
      EXPECT_GT(cores[0].r_right, 1u);
    else
      EXPECT_EQ(cores[0].r_right, 1u);
    EXPECT_EQ(cores[1].r_left, cores[0].r_right);
  }
}

// A split at a tolerance at or below the rounding level (what a caller who
// wants no truncation passes) reproduces the pair it splits.  The identity
// factor (tau = 0) on a rank-deficient pair: M has 10 rows, 12 columns and
// rank 3, so the split meets directions at the rounding level, which must
// neither be kept as singular vectors nor break the reproduction; core k
// keeps orthonormal rows.
class SplitAtRoundingLevel : public ::testing::TestWithParam<double> {};

TEST_P(SplitAtRoundingLevel, ReproducesThePair) {
  std::mt19937_64 rng(11);
  std::vector<TtCore> cores{random_core(2, 5, 3, rng), random_core(3, 6, 2, rng)};
  const std::vector<double> before = tt_full(cores);
  ASSERT_TRUE(apply_pair(cores, std::vector<double>(30, 1.0), GetParam()).ok());
  EXPECT_LE(distance(tt_full(cores), before), 1e-14 * frobenius(before));
  const TtCore& k = cores[1];
  const std::size_t r = k.r_left, width = k.n * k.r_right;
  EXPECT_LE(r, 3u + 3u);  // the rank 3 and at most the rounding-level directions above eps
  for (std::size_t a = 0; a < r; ++a)
    for (std::size_t b = 0; b < r; ++b) {
      double dot = 0.0;
      for (std::size_t x = 0; x < width; ++x) dot += k.data[a * width + x] * k.data[b * width + x];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-13) << a << "," << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Tolerances, SplitAtRoundingLevel, ::testing::Values(0.0, -1.0, 1e-300, 1e-16, 1e-15),
                         [](const auto& info) {
                           return std::string(info.index == 0   ? "zero"
                                              : info.index == 1 ? "negative"
                                              : info.index == 2 ? "tiny"
                                              : info.index == 3 ? "below_epsilon"
                                                                : "rounding_level");
                         });

// A work-array size beyond size_t is a failed allocation, not a wrapped
// product that would allocate too little.
TEST(CheckedSize, OverflowIsAFailedAllocation) {
  EXPECT_EQ(checked_size(1u << 20, 1u << 20), std::size_t{1} << 40);
  EXPECT_THROW(checked_size(SIZE_MAX / 2, 3), std::bad_alloc);
}

}  // namespace
}  // namespace quorvane
