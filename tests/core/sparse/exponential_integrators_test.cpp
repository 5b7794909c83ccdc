// Core behaviour of the phi actions, ETDRK4 and the general operator's
// exponential that the Python surface does not reach: one Taylor stage against
// its dense polynomial, scratch-pool reuse across calls and steps, results and
// states left untouched on failure, and the core's own argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error_kind.hpp"
#include "csr_fixtures.hpp"
#include "dense_reference.hpp"
#include "foundation/expmv.hpp"
#include "foundation/pow2_scale.hpp"
#include "sparse/etdrk4.hpp"
#include "sparse/general_operator.hpp"
#include "sparse/phi.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

// Three-point Laplacian with reflecting ends, scaled by c: rows sum to 0.
NegLaplacianGenerator path_generator(std::uint64_t n, double c) {
  std::vector<std::uint64_t> rp = {0};
  std::vector<std::uint32_t> ci;
  std::vector<double> v;
  for (std::uint64_t i = 0; i < n; ++i) {
    double diag = 0.0;
    for (std::uint64_t j : {i - 1, i + 1}) {
      if (j >= n) continue;  // i - 1 wraps for i = 0
      ci.push_back(static_cast<std::uint32_t>(j));
      v.push_back(-c);
      diag += c;
    }
    ci.push_back(static_cast<std::uint32_t>(i));
    v.push_back(diag);
    rp.push_back(ci.size());
  }
  Result<SymmetricOperator> op = SymmetricOperator::from_csr(n, rp, ci, v, 0.0);
  EXPECT_TRUE(op.ok());
  return NegLaplacianGenerator(op.value().matrix());
}

std::vector<double> wave(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.7 * static_cast<double>(i)) * 0.9;
  return v;
}

bool all_emptied(const ScratchPool<double>& pool) {
  for (const std::vector<double>& b : pool.free_list())
    if (!b.empty()) return false;
  return true;
}

TEST(PhiTaylorStage, AppliesTheTaylorPolynomialOfTheAugmentedOperator) {
  // n = 2, L = [[2, -1], [-1, 2]]: B = [[tau A, v e1^T], [0, J]] on 5 entries.
  std::vector<std::uint64_t> rp = {0, 2, 4};
  std::vector<std::uint32_t> ci = {0, 1, 0, 1};
  std::vector<double> lv = {2.0, -1.0, -1.0, 2.0};
  Result<SymmetricOperator> op = SymmetricOperator::from_csr(2, rp, ci, lv, 0.0);
  ASSERT_TRUE(op.ok());
  const NegLaplacianGenerator gen(op.value().matrix());
  const std::vector<double> v = {3.0, -1.5};
  const double tau = 0.4;
  const std::uint32_t s = 3, m = 7;
  Dense b(5);
  b(0, 0) = -2.0L * tau, b(0, 1) = 1.0L * tau, b(1, 0) = 1.0L * tau, b(1, 1) = -2.0L * tau;
  b(0, 2) = v[0], b(1, 2) = v[1];
  b(2, 3) = 1.0L, b(3, 4) = 1.0L;
  const Dense x = testing::scaled(b, 1.0L / s);
  const std::vector<Real> start = {0.25L, -0.5L, 0.0L, 1.0L, 0.5L};
  // T_m(X) start = sum_{i <= m} X^i start / i!.
  std::vector<Real> want = start, term = start;
  for (std::uint32_t i = 1; i <= m; ++i) {
    term = testing::apply(x, term);
    for (Real& t : term) t /= static_cast<Real>(i);
    for (std::size_t j = 0; j < 5; ++j) want[j] += term[j];
  }
  std::vector<double> acc = {0.25, -0.5, 0.0, 1.0, 0.5}, work(5), prod(2);
  phi_taylor_stage(gen, v, tau, s, m, acc, work, prod);
  for (std::size_t j = 0; j < 5; ++j)
    EXPECT_NEAR(acc[j], static_cast<double>(want[j]), 1e-15 * std::fabs(static_cast<double>(want[j])) + 1e-16) << j;
}

TEST(PhiAction, OnePoolServesRepeatedCallsAndGetsEveryVectorBackEmptied) {
  const NegLaplacianGenerator gen = path_generator(50, 30.0);
  std::vector<double> v = wave(50);
  v[7] = 4.0;  // scaled by 4: a fourth work vector
  ScratchPool<double> pool;
  std::vector<double> first(50), again(50);
  for (std::uint64_t k = 0; k <= PHI_MAX; ++k) {
    ASSERT_TRUE(phi_action_into(gen, k, v, first, 0.3, pool).ok());
    const std::size_t vectors = pool.free_count();
    ASSERT_TRUE(phi_action_into(gen, k, v, again, 0.3, pool).ok());
    EXPECT_EQ(pool.free_count(), vectors) << "a second call allocates nothing new";
    EXPECT_TRUE(all_emptied(pool));
    EXPECT_EQ(first, again) << k;
    ScratchPool<double> fresh;
    ASSERT_TRUE(phi_action_into(gen, k, v, again, 0.3, fresh).ok());
    EXPECT_EQ(first, again) << "a used pool gives the same bits as a fresh one";
  }
  EXPECT_EQ(pool.free_count(), 4u);
}

TEST(PhiAction, FailureLeavesTheDestinationUntouched) {
  std::vector<std::uint64_t> rp = {0, 1};
  std::vector<std::uint32_t> ci = {0};
  std::vector<double> lv = {1000.0};
  Result<SymmetricOperator> op = SymmetricOperator::from_csr(1, rp, ci, lv, 0.0);
  ASSERT_TRUE(op.ok());
  const NegLaplacianGenerator gen(op.value().matrix());
  ScratchPool<double> pool;
  std::vector<double> dst = {-7.0};
  const std::vector<double> v = {1.0};
  const Status s = phi_action_into(gen, 0, v, dst, -1.0, pool);  // e^{1000}
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the result is not finite (overflow from finite input)");
  EXPECT_EQ(s.error().a, std::numeric_limits<double>::infinity());
  EXPECT_EQ(dst[0], -7.0);
  std::vector<double> rows(4, -7.0);
  ASSERT_FALSE(phi_action_rows(gen, 3, v, rows, -1.0, pool).ok());
  EXPECT_EQ(rows[0], -7.0);
}

TEST(Etdrk4Core, StepsReuseThePoolAndIntegrateKeepsTheStateOnFailure) {
  Result<Etdrk4> e = Etdrk4::create(path_generator(40, 100.0), 0.05);
  ASSERT_TRUE(e.ok());
  const std::vector<double> u = wave(40);
  std::vector<double> a(40), b(40);
  ScratchPool<double> pool;
  ASSERT_TRUE(e.value().step(u, a, pool).ok());
  EXPECT_TRUE(all_emptied(pool));
  // Vectors of n and n + 3 values share the pool, so it may grow over the
  // first few steps until every request finds a free vector; then it stops.
  for (int warm = 0; warm < 3; ++warm) ASSERT_TRUE(e.value().step(u, b, pool).ok());
  const std::size_t vectors = pool.free_count();
  for (int later = 0; later < 5; ++later) {
    ASSERT_TRUE(e.value().step(u, b, pool).ok());
    EXPECT_EQ(pool.free_count(), vectors) << "later steps allocate nothing new";
    EXPECT_EQ(a, b) << "a used pool gives the same bits as a fresh one";
  }
  EXPECT_TRUE(all_emptied(pool));

  std::vector<double> state = u;
  ASSERT_TRUE(e.value().integrate(state, 3, pool).ok());
  std::vector<double> stepped = u;
  for (int j = 0; j < 3; ++j) {
    ASSERT_TRUE(e.value().step(stepped, a, pool).ok());
    stepped = a;
  }
  EXPECT_EQ(state, stepped);

  // A state whose cube overflows: the step fails and integrate leaves u as it was.
  std::vector<double> big(40, 1e200);
  const std::vector<double> before = big;
  const Status s = e.value().integrate(big, 2, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the result is not finite (overflow from finite input)");
  EXPECT_EQ(big, before);
}

TEST(Etdrk4Core, CreateChecks) {
  Result<Etdrk4> empty = Etdrk4::create(path_generator(0, 1.0), 0.1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(classify_core_error(empty.error()).text(),
            "[OutOfDomain] the operator has N = 0 rows; Etdrk4 needs at least 1");
  for (double h : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    Result<Etdrk4> bad = Etdrk4::create(path_generator(3, 1.0), h);
    ASSERT_FALSE(bad.ok()) << h;
    EXPECT_STREQ(bad.error().text, "h must be finite and > 0");
  }
  EXPECT_TRUE(parse_etdrk4_nonlinearity("allen_cahn").has_value());
  EXPECT_FALSE(parse_etdrk4_nonlinearity("allen_cahn ").has_value());
}

struct ExpmvCheck {
  const char* name;
  double tau;
  std::size_t src_len;
  std::size_t dst_len;
  const char* text;
  double value;
};

class CsrExpmvChecks : public ::testing::TestWithParam<ExpmvCheck> {};

TEST_P(CsrExpmvChecks, FailWithTheirTextAndValueAndKeepDst) {
  const ExpmvCheck& c = GetParam();
  std::vector<std::uint64_t> rp = {0, 1, 2, 3};
  std::vector<std::uint32_t> ci = {1, 2, 0};
  std::vector<double> vals = {1.0, -2.0, 0.5};
  Result<GeneralOperator> op = GeneralOperator::from_csr(3, rp, ci, vals);
  ASSERT_TRUE(op.ok());
  const CsrExpmvChernoff step(op.value());
  std::vector<double> src(c.src_len, 1.0), dst(c.dst_len, -3.0);
  ScratchPool<double> pool;
  const Status s = step.apply_into(c.tau, src, dst, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, c.text);
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(s.error().a));
  else
    EXPECT_EQ(s.error().a, c.value);
  for (double d : dst) EXPECT_EQ(d, -3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CsrExpmvChecks,
    ::testing::Values(
        ExpmvCheck{"negative_tau", -1e-300, 3, 3, "tau must be finite and >= 0", -1e-300},
        ExpmvCheck{"nan_tau", std::nan(""), 3, 3, "tau must be finite and >= 0", std::nan("")},
        ExpmvCheck{"short_src", 1.0, 2, 3, "a vector does not hold one value per row of the operator", 2.0},
        ExpmvCheck{"long_dst", 1.0, 3, 4, "a vector does not hold one value per row of the operator", 4.0},
        ExpmvCheck{"beyond_table", 1e10, 3, 3,
                   "expmv step too large for the Taylor table: norm_bound*tau must be <= 3.54*4294967295", 2e10}),
    [](const ::testing::TestParamInfo<ExpmvCheck>& info) { return std::string(info.param.name); });

// The non-zero entries of a (row by row, columns increasing), not necessarily
// symmetric: the compressed rows dense_csr stores, nothing checks symmetry.
GeneralOperator general_of(const std::vector<std::vector<double>>& a) {
  const Laplacian<double> rows = testing::dense_csr(a);
  return GeneralOperator::from_csr(a.size(), rows.row_ptr, rows.col_idx, rows.vals).value();
}

// Sub-steps computed and the result of e^{-tA} v.
std::pair<std::uint32_t, std::vector<double>> taylor_run(const GeneralOperator& op, const std::vector<double>& v,
                                                         double t) {
  std::vector<double> out(v.size(), -1.0);
  ScratchPool<double> pool;
  std::uint32_t substeps = 0;
  const Status s = CsrExpmvChernoff(op).apply_into(t, v, out, pool, &substeps);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return {substeps, out};
}

bool all_positive_zeros(const std::vector<double>& y) {
  for (double x : y)
    if (x != 0.0 || std::signbit(x)) return false;
  return true;
}

// A drift on 6 nodes whose diagonal dominates every row by 1.
std::vector<std::vector<double>> dominated_drift() {
  std::vector<std::vector<double>> a(6, std::vector<double>(6, 0.0));
  for (std::size_t i = 0; i < 6; ++i) {
    a[i][i] = 2.5;
    if (i > 0) a[i][i - 1] = -1.0;
    if (i + 1 < 6) a[i][i + 1] = -0.5;
  }
  return a;
}

// A drift whose diagonal dominates every row (a_ii = 1 + sum_{j != i}
// |a_ij|) has ||e^{-tA}||_inf <= e^{-t}: its growth rate is the rounding
// allowance alone, so a state below the doubles ends the sub-steps with zeros
// and ten times the time costs no more.  Results that are doubles are
// computed in full (t = 500, against the long-double exponential).
TEST(GeneralOperatorCore, ADominatedDriftEndsItsSubStepsOnceTheStateLeavesTheDoubles) {
  const std::vector<std::vector<double>> a = dominated_drift();
  const GeneralOperator op = general_of(a);
  EXPECT_EQ(op.growth_rate(), kGrowthAllowance * op.norm_inf_bound());
  const std::vector<double> v = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  const auto [at_zero, y] = taylor_run(op, v, 1000.0);
  const auto [later, y_later] = taylor_run(op, v, 10000.0);
  EXPECT_TRUE(all_positive_zeros(y));
  EXPECT_TRUE(all_positive_zeros(y_later));
  EXPECT_LT(at_zero, expmv_params(op.norm_inf_bound(), 1000.0).value().s);
  EXPECT_LE(later, at_zero + at_zero / 4);

  Dense d(6);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) d(i, j) = -500.0L * a[i][j];
  const std::vector<Real> want = testing::apply(testing::expm(d), testing::widen(v));
  const std::vector<double> got = taylor_run(op, v, 500.0).second;
  Real err = 0.0L, big = 0.0L;
  for (std::size_t i = 0; i < 6; ++i) {
    err = std::fmax(err, std::fabs(static_cast<Real>(got[i]) - want[i]));
    big = std::fmax(big, std::fabs(want[i]));
  }
  EXPECT_GT(big, 0.0L);
  EXPECT_LT(static_cast<double>(err / big), 1e-9);
}

// The scaled entry of the Taylor step on the dominated drift: multiplied out
// once, its result at t = 500 is the plain entry's bit for bit; at t = 1000,
// where data of unit size end with zeros, data 2^1200 times as large give
// e^{-1000 A} v (about 1e-430, beyond the doubles but a long double) as
// out * 2^(E - 1200), against the long-double exponential.
TEST(GeneralOperatorCore, TheScaledEntryKeepsAResultBelowTheDoublesWithItsPower) {
  const std::vector<std::vector<double>> a = dominated_drift();
  const CsrExpmvChernoff step(general_of(a));
  const std::vector<double> v = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  ScratchPool<double> pool;
  auto scaled = [&](double t, Pow2Scale& scale) {
    std::vector<double> out(6, -1.0);
    const Status s = step.apply_scaled(t, v, out, scale, pool);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
    return out;
  };

  Pow2Scale unit;
  std::vector<double> mid = scaled(500.0, unit);
  scale_by_pow2_once(mid, unit.exponent);
  EXPECT_EQ(mid, taylor_run(step.op(), v, 500.0).second);

  Pow2Scale own;
  EXPECT_TRUE(all_positive_zeros(scaled(1000.0, own)));
  Pow2Scale big{1200, 0.0};
  const std::vector<double> out = scaled(1000.0, big);
  Dense d(6);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) d(i, j) = -1000.0L * a[i][j];
  const std::vector<Real> want = testing::apply(testing::expm(d), testing::widen(v));
  Real err = 0.0L, size = 0.0L;
  for (std::size_t i = 0; i < 6; ++i) {
    const Real got = std::ldexp(static_cast<Real>(out[i]), static_cast<int>(big.exponent - 1200));
    err = std::fmax(err, std::fabs(got - want[i]));
    size = std::fmax(size, std::fabs(want[i]));
  }
  EXPECT_LT(size, 1e-400L);
  EXPECT_LT(static_cast<double>(err / size), 1e-9);
}

// [[1, 5], [0, 1]] decays too (e^{-t} [[1, -5t], [0, 1]]), but its first row
// is not dominated: growth rate 4.  The state leaves the doubles near t = 790
// as the dominated drift's does, but the sub-steps go on until its decay
// outruns the growth e^{4 (2000 - t)} still allowed, near t = 1760 (88 % of
// them); for t = 700 every sub-step runs.
TEST(GeneralOperatorCore, AnUndominatedRowStepsOnWhileGrowthIsPossible) {
  const GeneralOperator op = general_of({{1.0, 5.0}, {0.0, 1.0}});
  EXPECT_EQ(op.growth_rate(), 4.0 + kGrowthAllowance * 6.0);
  const auto [substeps, y] = taylor_run(op, {1.0, 1.0}, 2000.0);
  EXPECT_GT(substeps, expmv_params(6.0, 2000.0).value().s / 100 * 85);
  EXPECT_TRUE(all_positive_zeros(y));
  EXPECT_EQ(taylor_run(op, {1.0, 1.0}, 700.0).first, expmv_params(6.0, 700.0).value().s);
}

TEST(GeneralOperatorCore, TransposeKeepsRowOrderAndMatvecSumsRepeats) {
  // Row 0: (0, 2) = 1, (0, 0) = 2, (0, 0) = 3; row 1: (1, 0) = 4; row 2: (2, 2) = 5.
  std::vector<std::uint64_t> rp = {0, 3, 4, 5};
  std::vector<std::uint32_t> ci = {2, 0, 0, 0, 2};
  std::vector<double> vals = {1.0, 2.0, 3.0, 4.0, 5.0};
  Result<GeneralOperator> op = GeneralOperator::from_csr(3, rp, ci, vals);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op.value().norm_inf_bound(), 6.0);
  EXPECT_EQ(op.value().nnz(), 5u);
  const std::vector<double> x = {1.0, 10.0, 100.0};
  std::vector<double> y(3);
  op.value().matvec(x, y);
  EXPECT_EQ(y, (std::vector<double>{105.0, 4.0, 500.0}));
  EXPECT_EQ(op.value().apply_transpose(x), (std::vector<double>{45.0, 0.0, 501.0}));
}

}  // namespace
}  // namespace quorvane
