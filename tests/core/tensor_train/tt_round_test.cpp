#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "foundation/interrupt.hpp"
#include "tensor_train/jacobi_svd.hpp"
#include "tensor_train/tt_round.hpp"
#include "tt_fixtures.hpp"

namespace quorvane {
namespace {

using testing::bond_ranks;
using testing::distance;
using testing::frobenius;
using testing::random_core;
using testing::random_orthogonal;
using testing::tt_full;

// Core k (rl x n x rr) times the orthogonal matrix W (rr x rr) on its right
// bond, and W^T into core k+1 on its left bond: the array stays the same.
void mix_bond(TtCore& left, TtCore& right, const std::vector<double>& W) {
  const std::size_t R = left.r_right;
  std::vector<double> l(left.data.size(), 0.0), r(right.data.size(), 0.0);
  const std::size_t rows = left.r_left * left.n, width = right.n * right.r_right;
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t b = 0; b < R; ++b)
      for (std::size_t e = 0; e < R; ++e) l[i * R + b] += left.data[i * R + e] * W[e * R + b];
  for (std::size_t b = 0; b < R; ++b)
    for (std::size_t e = 0; e < R; ++e)
      for (std::size_t x = 0; x < width; ++x) r[b * width + x] += W[e * R + b] * right.data[e * width + x];
  left.data = std::move(l);
  right.data = std::move(r);
}

// d = 4, n = 10, ranks 10, right-orthonormal with the given bond-0 singular
// values spanning 14 decades, every bond then mixed by a random rotation so
// that no core is orthogonal any more.  A Gram-matrix rounding sees the
// eigenvalues sigma^2 only to about 1e-16 and so cannot resolve anything
// below about 1e-8; the rounding must keep every sigma above 1e-12 and drop
// only the 1e-14.
TEST(TtRound, HonoursToleranceFarBelowGramResolution) {
  std::mt19937_64 rng(20261214);
  const std::size_t n = 10, R = 10;
  const std::vector<double> sigma{1, 0.3, 1e-2, 1e-4, 3e-9, 1e-9, 3e-10, 1e-10, 3e-11, 1e-14};
  std::vector<TtCore> cores;
  // Core 0: an orthogonal matrix times diag(sigma).
  {
    const std::vector<double> Q = random_orthogonal(n, rng);
    TtCore c{std::vector<double>(n * R), 1, n, R};
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t b = 0; b < R; ++b) c.data[j * R + b] = Q[j * R + b] * sigma[b];
    cores.push_back(std::move(c));
  }
  // Cores 1 and 2: right unfoldings (10 x 100) with orthonormal rows, taken
  // from a 100 x 100 orthogonal matrix; core 3: a 10 x 10 orthogonal matrix.
  for (int k = 1; k <= 2; ++k) {
    const std::vector<double> Q = random_orthogonal(n * R, rng);
    cores.push_back(TtCore{std::vector<double>(Q.begin(), Q.begin() + static_cast<long>(R * n * R)), R, n, R});
  }
  {
    const std::vector<double> Q = random_orthogonal(n, rng);
    cores.push_back(TtCore{Q, R, n, 1});
  }
  const std::vector<double> before = tt_full(cores);
  for (std::size_t k = 0; k + 1 < cores.size(); ++k) mix_bond(cores[k], cores[k + 1], random_orthogonal(R, rng));
  ASSERT_LE(distance(tt_full(cores), before), 1e-14 * frobenius(before));

  tt_round(cores, 1e-12);
  const std::vector<double> after = tt_full(cores);
  EXPECT_LE(distance(after, before), 1e-12 * frobenius(before));
  EXPECT_EQ(cores[0].r_right, 9u);
}

// The sum x + x of a random train x with itself (block-diagonal cores): twice
// the ranks of x but its exact ranks.  Bond 0 has fewer rows (5) than
// columns (6), bond 3 the reverse; both are rank deficient.
struct DoubledTrain {
  std::vector<TtCore> x, sum;
};

DoubledTrain doubled_train() {
  std::mt19937_64 rng(7);
  const std::vector<std::size_t> n{5, 6, 4, 7, 3}, r{1, 3, 4, 4, 2, 1};
  DoubledTrain t;
  for (std::size_t k = 0; k < n.size(); ++k) t.x.push_back(random_core(r[k], n[k], r[k + 1], rng));
  const std::size_t d = n.size();
  for (std::size_t k = 0; k < d; ++k) {
    const std::size_t rl = k == 0 ? 1 : 2 * r[k], rr = k + 1 == d ? 1 : 2 * r[k + 1];
    TtCore c{std::vector<double>(rl * n[k] * rr, 0.0), rl, n[k], rr};
    for (std::size_t copy = 0; copy < 2; ++copy)
      for (std::size_t a = 0; a < r[k]; ++a)
        for (std::size_t j = 0; j < n[k]; ++j)
          for (std::size_t b = 0; b < r[k + 1]; ++b) {
            const std::size_t A = k == 0 ? a : a + copy * r[k], B = k + 1 == d ? b : b + copy * r[k + 1];
            c.at(A, j, B) = t.x[k].at(a, j, b);
          }
    t.sum.push_back(std::move(c));
  }
  return t;
}

// Rounding finds the exact ranks and keeps the array.
TEST(TtRound, SumOfTrainWithItselfReturnsToExactRanks) {
  DoubledTrain t = doubled_train();
  std::vector<double> twice = tt_full(t.x);
  for (double& v : twice) v *= 2.0;
  ASSERT_LE(distance(tt_full(t.sum), twice), 1e-13 * frobenius(twice));

  tt_round(t.sum, 1e-13);
  EXPECT_EQ(bond_ranks(t.sum), (std::vector<std::size_t>{3, 4, 4, 2}));
  EXPECT_LE(distance(tt_full(t.sum), twice), 1e-13 * frobenius(twice));
}

// The rounding is homogeneous: s times a train (here its middle core) rounds
// to s times its rounding, with the same ranks, for s from 1e-300 to 1e300,
// and bit for bit for a power of two (cores 0 .. d-2 unchanged, the last one
// times s).  An absolute threshold on the singular values, or sums of squares
// that leave the double range, break it at 1e-40 or 1e160.
class TtRoundScale : public ::testing::TestWithParam<double> {};

TEST_P(TtRoundScale, ScaledTrainRoundsToScaledRounding) {
  const double s = GetParam();
  std::vector<TtCore> base = doubled_train().sum, scaled = base;
  for (double& v : scaled[2].data) v *= s;
  tt_round(base, 1e-13);
  tt_round(scaled, 1e-13);
  ASSERT_EQ(bond_ranks(scaled), bond_ranks(base));
  std::vector<double> expected = tt_full(base), got = tt_full(scaled);
  for (double& v : got) v /= s;
  EXPECT_LE(distance(got, expected), 1e-14 * frobenius(expected));
  int e = 0;
  if (std::frexp(s, &e) == 0.5) {
    for (std::size_t k = 0; k + 1 < base.size(); ++k) EXPECT_EQ(scaled[k].data, base[k].data) << k;
    for (double& v : base.back().data) v *= s;
    EXPECT_EQ(scaled.back().data, base.back().data);
  }
}

INSTANTIATE_TEST_SUITE_P(FromTinyToHuge, TtRoundScale,
                         ::testing::Values(1e-300, 1e-40, 1e-32, 1e160, 1e300, std::ldexp(1.0, -1000),
                                           std::ldexp(1.0, 990)));

TEST(TtRound, OneCoreIsUnchanged) {
  std::mt19937_64 rng(1);
  std::vector<TtCore> cores{random_core(1, 6, 1, rng)};
  const std::vector<double> data = cores[0].data;
  tt_round(cores, 0.5);
  EXPECT_EQ(cores[0].data, data);
}

TEST(TtRound, RankOneStateIsNormalisedLeftToRight) {
  const std::vector<std::vector<double>> f{{3.0, 4.0}, {1.0, 2.0, 2.0}, {0.5, -1.5}};
  TtState s = TtState::from_slices(f);
  const std::vector<double> before = tt_full(s.cores);
  tt_round(s.cores, 1e-12);
  EXPECT_EQ(bond_ranks(s.cores), (std::vector<std::size_t>{1, 1}));
  for (std::size_t k = 0; k + 1 < s.cores.size(); ++k) EXPECT_NEAR(frobenius(s.cores[k].data), 1.0, 1e-15);
  EXPECT_NEAR(frobenius(s.cores.back().data), frobenius(before), 1e-14);
  EXPECT_LE(distance(tt_full(s.cores), before), 1e-15 * frobenius(before));
}

// Two cores joined by a bond of rank 3 whose third direction is exactly 0
// (a zero column of core 0), the others with singular values 2 and 1e-3.
std::vector<TtCore> bond_with_exact_zero() {
  TtCore left{std::vector<double>(4 * 3, 0.0), 1, 4, 3};
  left.at(0, 0, 0) = 2.0;
  left.at(0, 1, 1) = 1e-3;
  TtCore right{std::vector<double>(3 * 4, 0.0), 3, 4, 1};
  for (std::size_t e = 0; e < 3; ++e) right.at(e, e, 0) = 1.0;
  right.at(2, 3, 0) = 5.0;  // reachable only through the zero direction
  return {left, right};
}

struct EpsCase {
  const char* name;
  double eps;
  std::size_t rank;
};

class TtRoundEps : public ::testing::TestWithParam<EpsCase> {};

TEST_P(TtRoundEps, RankFollowsRelativeCut) {
  std::vector<TtCore> cores = bond_with_exact_zero();
  const std::vector<double> before = tt_full(cores);
  tt_round(cores, GetParam().eps);
  EXPECT_EQ(cores[0].r_right, GetParam().rank);
  EXPECT_EQ(cores[1].r_left, GetParam().rank);
  const double dropped = GetParam().rank == 1 ? 1e-3 : 0.0;
  EXPECT_NEAR(distance(tt_full(cores), before), dropped, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TtRoundEps,
    ::testing::Values(EpsCase{"ZeroKeepsPositiveDropsExactZero", 0.0, 2},
                      EpsCase{"BelowRatioKeepsBoth", 4e-4, 2}, EpsCase{"AboveRatioCutsToOne", 6e-4, 1},
                      EpsCase{"OneOrMoreCutsToOne", 1.0, 1}, EpsCase{"NegativeKeepsZeros", -1.0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A bond with more columns than rows whose rows are rank-deficient: core 0
// is 1 x 6 x 9 of rank 2, so 4 of the 6 directions the rounding finds lie at
// the rounding level.  At every eps that keeps them (eps <= 0 keeps all six)
// the train is reproduced, and a negative eps keeps the rank.
class WideDeficientBond : public ::testing::TestWithParam<double> {};

TEST_P(WideDeficientBond, IsReproducedAtEveryEps) {
  std::mt19937_64 rng(21);
  const TtCore b = random_core(1, 6, 2, rng), c = random_core(2, 1, 9, rng);
  TtCore left{std::vector<double>(6 * 9, 0.0), 1, 6, 9};
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t e = 0; e < 9; ++e)
      for (std::size_t q = 0; q < 2; ++q) left.at(0, j, e) += b.at(0, j, q) * c.at(q, 0, e);
  std::vector<TtCore> cores{left, random_core(9, 5, 1, rng)};
  const std::vector<double> before = tt_full(cores);
  tt_round(cores, GetParam());
  EXPECT_LE(distance(tt_full(cores), before), 1e-14 * frobenius(before));
  if (GetParam() < 0.0) {
    EXPECT_EQ(cores[0].r_right, 6u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tolerances, WideDeficientBond, ::testing::Values(-1.0, 0.0, 1e-300, 1e-16, 1e-15),
                         [](const auto& info) {
                           return std::string(info.index == 0   ? "negative"
                                              : info.index == 1 ? "zero"
                                              : info.index == 2 ? "tiny"
                                              : info.index == 3 ? "below_epsilon"
                                                                : "rounding_level");
                         });

TEST(TtRound, AllZeroStateEndsRankOneAndZero) {
  std::vector<TtCore> cores{TtCore{std::vector<double>(6, 0.0), 1, 3, 2}, TtCore{std::vector<double>(2 * 4 * 2, 0.0), 2, 4, 2},
                            TtCore{std::vector<double>(4, 0.0), 2, 2, 1}};
  tt_round(cores, 1e-12);
  EXPECT_EQ(bond_ranks(cores), (std::vector<std::size_t>{1, 1}));
  for (const TtCore& c : cores) {
    EXPECT_EQ(c.data.size(), c.r_left * c.n * c.r_right);
    for (double x : c.data) EXPECT_EQ(x, 0.0);
  }
}

// Ties keep index order and values end descending, for the insertion sort
// (up to 20 entries) and the merge sort (longer) alike.
class SortIndices : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SortIndices, DescendingAndStable) {
  const std::size_t len = GetParam();
  std::vector<double> values(len);
  for (std::size_t i = 0; i < len; ++i) values[i] = static_cast<double>((i * 7) % 5);  // many ties
  std::vector<std::size_t> idx(len);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  sort_indices_by_value_desc(idx, values);
  for (std::size_t i = 1; i < len; ++i) {
    ASSERT_GE(values[idx[i - 1]], values[idx[i]]);
    if (values[idx[i - 1]] == values[idx[i]]) {
      EXPECT_LT(idx[i - 1], idx[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(InsertionAndMerge, SortIndices, ::testing::Values(2, 20, 21, 64),
                         [](const auto& info) { return std::to_string(info.param) + "entries"; });

// One-sided Jacobi recovers graded singular values to about 1e-16 * sigma_max
// (a Gram matrix would lose everything below 1e-8).
TEST(OneSidedJacobi, GradedSingularValues) {
  std::mt19937_64 rng(3);
  const std::size_t k = 8;
  const std::vector<double> s{1, 1e-3, 1e-6, 1e-9, 1e-11, 1e-13, 1e-15, 0.0};
  const std::vector<double> U = random_orthogonal(k, rng), V = random_orthogonal(k, rng);
  std::vector<double> m(k * k, 0.0);  // column-major U diag(s) V^T
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t e = 0; e < k; ++e) m[i + j * k] += U[i * k + e] * s[e] * V[j * k + e];
  NoWorkPoll to_the_end;
  std::vector<double> r = householder_r(m, k, k, to_the_end).value();
  std::vector<double> v(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) v[i + i * k] = 1.0;
  ASSERT_TRUE(one_sided_jacobi(r.data(), k, k, v.data(), k, to_the_end).ok());
  std::vector<double> got = column_norms(r.data(), k, k);
  std::sort(got.begin(), got.end(), std::greater<>());
  for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(got[i], s[i], 4e-16) << i;
}

}  // namespace
}  // namespace quorvane
