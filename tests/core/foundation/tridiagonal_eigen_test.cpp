#include "foundation/tridiagonal_eigen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "case_names.hpp"

namespace quorvane {
namespace {

using Real = long double;

struct Matrix {
  std::string name;
  std::vector<double> diagonal;
  std::vector<double> off_diagonal;
};

// Eigenvalues of the symmetric tridiagonal (d, e) below x: the negative
// pivots of the LDLᵀ factorisation of T − xI (Sturm count), in long double.
std::size_t count_below(const std::vector<Real>& d, const std::vector<Real>& e, Real x) {
  std::size_t count = 0;
  Real pivot = 1.0L;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const Real coupling = i == 0 ? 0.0L : e[i - 1] * e[i - 1] / pivot;
    pivot = d[i] - x - coupling;
    if (pivot == 0.0L) pivot = -std::numeric_limits<Real>::min();
    if (pivot < 0.0L) ++count;
  }
  return count;
}

// All eigenvalues in ascending order by bisection on the Sturm count.
std::vector<Real> bisected_eigenvalues(const std::vector<Real>& d, const std::vector<Real>& e) {
  Real radius = 0.0L;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const Real off = (i > 0 ? std::fabs(e[i - 1]) : 0.0L) + (i + 1 < d.size() ? std::fabs(e[i]) : 0.0L);
    radius = std::max(radius, std::fabs(d[i]) + off);
  }
  std::vector<Real> values(d.size());
  for (std::size_t k = 0; k < d.size(); ++k) {
    Real lo = -radius - 1.0L, hi = radius + 1.0L;
    for (int it = 0; it < 200; ++it) {
      const Real mid = 0.5L * (lo + hi);
      (count_below(d, e, mid) > k ? hi : lo) = mid;
    }
    values[k] = 0.5L * (lo + hi);
  }
  return values;
}

std::vector<Matrix> matrices() {
  std::vector<Matrix> out;
  // Pseudo-random entries in [-1, 1].
  {
    Matrix m{"random40", {}, {}};
    unsigned state = 12345u;
    const auto next = [&] {
      state = state * 1103515245u + 12345u;
      return static_cast<double>((state >> 8) & 0xFFFF) / 32767.5 - 1.0;
    };
    for (int i = 0; i < 40; ++i) m.diagonal.push_back(next());
    for (int i = 0; i < 39; ++i) m.off_diagonal.push_back(next());
    out.push_back(m);
  }
  // The zero-flux unit-diffusion operator (h = 0.1): r off the diagonal, −2r
  // inside, −r at the ends; eigenvalues −4r·sin²(πk/(2n)).
  {
    Matrix m{"zero_flux33", std::vector<double>(33, -200.0), std::vector<double>(32, 100.0)};
    m.diagonal.front() = m.diagonal.back() = -100.0;
    out.push_back(m);
  }
  // Wilkinson's W21+: pairs of eigenvalues agreeing to many digits.
  {
    Matrix m{"wilkinson21", {}, std::vector<double>(20, 1.0)};
    for (int i = 0; i < 21; ++i) m.diagonal.push_back(std::fabs(10.0 - i));
    out.push_back(m);
  }
  // Two equal blocks split by a zero coupling: every eigenvalue twice.
  {
    Matrix m{"split_twins", {3.0, -1.0, 2.0, 3.0, -1.0, 2.0}, {0.5, 1.5, 0.0, 0.5, 1.5}};
    out.push_back(m);
  }
  // Entries graded over twelve orders of magnitude.
  {
    Matrix m{"graded", {}, {}};
    for (int i = 0; i < 25; ++i) m.diagonal.push_back(std::pow(10.0, 0.5 * i - 6.0));
    for (int i = 0; i < 24; ++i) m.off_diagonal.push_back(0.3 * std::pow(10.0, 0.5 * i - 6.0));
    out.push_back(m);
  }
  out.push_back(Matrix{"one", {-2.5}, {}});
  out.push_back(Matrix{"two", {1.0, 4.0}, {2.0}});
  return out;
}

template <class T>
class TridiagonalEigenTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TridiagonalEigenTest, FloatTypes, testing::FloatTypeNames);

// Against the bisected eigenvalues, the residual A·v − λ·v and the
// orthonormality of the vectors, all evaluated in long double on the entries
// as rounded to T.
TYPED_TEST(TridiagonalEigenTest, ValuesAndVectorsDecomposeTheMatrix) {
  using T = TypeParam;
  const Real eps = std::numeric_limits<T>::epsilon();
  for (const Matrix& m : matrices()) {
    SCOPED_TRACE(m.name);
    const std::size_t n = m.diagonal.size();
    std::vector<T> d(m.diagonal.begin(), m.diagonal.end()), e(m.off_diagonal.begin(), m.off_diagonal.end());
    const auto r = symmetric_tridiagonal_eigen<T>(d, e);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->values.size(), n);
    ASSERT_EQ(r->vectors.size(), n * n);
    const std::vector<Real> dl(d.begin(), d.end()), el(e.begin(), e.end());
    Real norm = 0.0L;
    for (std::size_t i = 0; i < n; ++i)
      norm = std::max(norm, std::fabs(dl[i]) + (i > 0 ? std::fabs(el[i - 1]) : 0.0L) +
                                (i + 1 < n ? std::fabs(el[i]) : 0.0L));
    const Real tol = 4.0L * static_cast<Real>(n) * eps * norm;
    const std::vector<Real> reference = bisected_eigenvalues(dl, el);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) {
        EXPECT_LE(r->values[k - 1], r->values[k]);
      }
      EXPECT_NEAR(static_cast<Real>(r->values[k]), reference[k], tol) << k;
      const T* v = r->vectors.data() + k * n;
      for (std::size_t i = 0; i < n; ++i) {
        Real av = dl[i] * v[i];
        if (i > 0) av += el[i - 1] * v[i - 1];
        if (i + 1 < n) av += el[i] * v[i + 1];
        EXPECT_NEAR(av, static_cast<Real>(r->values[k]) * v[i], tol) << k << ", " << i;
      }
      for (std::size_t l = 0; l <= k; ++l) {
        Real dot = 0.0L;
        for (std::size_t i = 0; i < n; ++i) dot += static_cast<Real>(v[i]) * r->vectors[l * n + i];
        EXPECT_NEAR(dot, k == l ? 1.0L : 0.0L, 4.0L * static_cast<Real>(n) * eps) << k << ", " << l;
      }
    }
  }
}

TYPED_TEST(TridiagonalEigenTest, ZeroFluxOperatorHasItsCosineSpectrum) {
  using T = TypeParam;
  const std::size_t n = 33;
  const Matrix m = matrices()[1];
  std::vector<T> d(m.diagonal.begin(), m.diagonal.end()), e(m.off_diagonal.begin(), m.off_diagonal.end());
  const auto r = symmetric_tridiagonal_eigen<T>(d, e);
  ASSERT_TRUE(r.ok());
  const Real pi = std::numbers::pi_v<Real>;
  for (std::size_t k = 0; k < n; ++k) {
    // Ascending: the most negative first.
    const Real s = std::sin(pi * static_cast<Real>(n - 1 - k) / (2.0L * n));
    EXPECT_NEAR(static_cast<Real>(r->values[k]), -400.0L * s * s, 400.0L * 8.0L * std::numeric_limits<T>::epsilon())
        << k;
  }
  // The null vector is the constant, to within ε·‖A‖ over the gap to the
  // next eigenvalue (‖A‖∞ = 400, gap 400·sin²(π/(2n))).
  const T* v = r->vectors.data() + (n - 1) * n;
  const double gap = 400.0 * std::pow(std::sin(std::numbers::pi / (2.0 * n)), 2);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_NEAR(std::fabs(static_cast<double>(v[i])), 1.0 / std::sqrt(static_cast<double>(n)),
                2.0 * std::numeric_limits<T>::epsilon() * 400.0 / gap);
}

TEST(TridiagonalEigen, RefusesMismatchedLengthsAndNonFiniteEntries) {
  const std::vector<double> d{1.0, 2.0, 3.0};
  const auto short_off = symmetric_tridiagonal_eigen<double>(d, std::vector<double>{1.0});
  ASSERT_FALSE(short_off.ok());
  EXPECT_STREQ(short_off.error().text, "the off-diagonal must have n - 1 entries");
  EXPECT_EQ(short_off.error().a, 1.0);
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    const auto r = symmetric_tridiagonal_eigen<double>(d, std::vector<double>{1.0, bad});
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "the tridiagonal matrix's entries must be finite");
  }
  const auto empty = symmetric_tridiagonal_eigen<double>({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.empty());
}

}  // namespace
}  // namespace quorvane
