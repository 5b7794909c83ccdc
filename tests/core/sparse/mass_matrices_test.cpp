// The dense Cholesky factor, the consistent-mass congruence operator (its
// spectral bound, products and evolution on the three paths against the
// analytic modes of the linear-element pair) and the lumped congruence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "csr_fixtures.hpp"
#include "foundation/pow2_scale.hpp"
#include "graph/graph_krylov.hpp"
#include "graph/implicit_euler.hpp"
#include "sparse/lumped_mass.hpp"
#include "sparse/mass_k_operator.hpp"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SymmetricOperator csr_operator(const std::vector<std::vector<double>>& a) {
  const Laplacian<double> l = testing::dense_csr(a);
  return SymmetricOperator::from_csr(a.size(), l.row_ptr, l.col_idx, l.vals, 0.0).value();
}

// Linear finite elements on (0, 1) with Dirichlet ends, h = 1/(n+1):
// K = tridiag(-1, 2, -1)/h, M = h/6 tridiag(1, 4, 1).  Generalised
// eigenpairs: s_k(j) = sin(j k pi h), lambda_k = (6/h^2)(1 - cos(k pi h))/(2 + cos(k pi h)).
struct LinearElements {
  std::size_t n;
  double h;
  std::vector<std::vector<double>> k, m;
  explicit LinearElements(std::size_t n_) : n(n_), h(1.0 / static_cast<double>(n_ + 1)) {
    k.assign(n, std::vector<double>(n, 0.0));
    m.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
      k[i][i] = 2.0 / h;
      m[i][i] = 4.0 * h / 6.0;
      if (i + 1 < n) {
        k[i][i + 1] = k[i + 1][i] = -1.0 / h;
        m[i][i + 1] = m[i + 1][i] = h / 6.0;
      }
    }
  }
  std::vector<double> m_flat() const {
    std::vector<double> f;
    for (const auto& row : m) f.insert(f.end(), row.begin(), row.end());
    return f;
  }
  double lambda(std::size_t kk) const {
    const double c = std::cos(static_cast<double>(kk) * std::numbers::pi * h);
    return 6.0 / (h * h) * (1.0 - c) / (2.0 + c);
  }
  std::vector<double> mode(std::size_t kk) const {
    std::vector<double> s(n);
    for (std::size_t j = 0; j < n; ++j)
      s[j] = std::sin(static_cast<double>((j + 1) * kk) * std::numbers::pi * h);
    return s;
  }
};

std::vector<double> times_r(const TriangularFactor& f, const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<double> y(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) y[i] += f.entries()[i * n + j] * x[j];
  return y;
}

std::vector<double> random_spd(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(n * n), m(n * n, 0.0);
  for (double& x : b) x = u(rng);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) m[i * n + j] += b[i * n + k] * b[j * n + k];
      if (i == j) m[i * n + j] += 0.5;
    }
  return m;
}

TEST(TriangularFactor, FactorsSolvesAndIgnoresTheLowerTriangle) {
  const std::size_t n = 9;
  const std::vector<double> m = random_spd(n, 1);
  const TriangularFactor f = TriangularFactor::cholesky(m, n).value();
  const auto r = f.entries();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (i > j) {
        EXPECT_EQ(r[i * n + j], 0.0);
      }
      double rtr = 0.0;
      for (std::size_t k = 0; k < n; ++k) rtr += r[k * n + i] * r[k * n + j];
      EXPECT_NEAR(rtr, m[i * n + j], 1e-13 * std::abs(m[i * n + i]));
    }
  // R x = y and R^T y = b are inverted by the two solves.
  std::vector<double> x(n), y(n), back(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(1.0 + static_cast<double>(i));
  const std::vector<double> rx = times_r(f, x);
  f.solve_upper(rx, back);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-12);
  f.solve_lower(x, y);  // R^T y = x
  for (std::size_t j = 0; j < n; ++j) {
    double rty = 0.0;
    for (std::size_t i = 0; i <= j; ++i) rty += r[i * n + j] * y[i];
    EXPECT_NEAR(rty, x[j], 1e-12);
  }
  // Garbage (even NaN) below the diagonal changes nothing.
  std::vector<double> garbage = m;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) garbage[i * n + j] = (i + j) % 2 ? kNaN : -7.0;
  const TriangularFactor g = TriangularFactor::cholesky(garbage, n).value();
  for (std::size_t p = 0; p < n * n; ++p) EXPECT_EQ(g.entries()[p], r[p]);
}

struct PivotCase {
  const char* name;
  std::vector<double> m;  // 3 x 3
  double row;             // the row of the refused pivot
  double pivot;           // NaN: expect a NaN pivot
};

class RefusedPivots : public ::testing::TestWithParam<PivotCase> {};

TEST_P(RefusedPivots, AreReportedWithTheirValue) {
  const PivotCase& c = GetParam();
  const Result<TriangularFactor> f = TriangularFactor::cholesky(c.m, 3);
  ASSERT_FALSE(f.ok());
  EXPECT_STREQ(f.error().text, kMassNotDefinite);
  EXPECT_EQ(f.error().a, c.row);
  if (std::isnan(c.pivot))
    EXPECT_TRUE(std::isnan(f.error().b));
  else
    EXPECT_EQ(f.error().b, c.pivot);
  // A pivot that is not finite is reported as such.
  EXPECT_EQ(classify_core_error(f.error()).kind, std::isfinite(c.pivot) ? ReportKind::OutOfDomain : ReportKind::NanInf);
}

TEST(RefusedPivots, NameTheRowAndThePivot) {
  const Result<TriangularFactor> f = TriangularFactor::cholesky(std::vector<double>{1, 2, 0, 2, 1, 0, 0, 0, 1}, 3);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(classify_core_error(f.error()).text(),
            "[OutOfDomain] m_dense is not positive definite: its Cholesky pivot in row 1 is -3");
}

INSTANTIATE_TEST_SUITE_P(
    Cholesky, RefusedPivots,
    ::testing::Values(PivotCase{"zero_first_pivot", {0, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0.0},
                      PivotCase{"indefinite", {1, 2, 0, 2, 1, 0, 0, 0, 1}, 1, -3.0},
                      PivotCase{"negative_zero", {1, 0, 0, 0, -0.0, 0, 0, 0, 1}, 1, 0.0},
                      PivotCase{"nan_on_the_diagonal", {1, 0, 0, 0, 1, 0, 0, 0, kNaN}, 2, kNaN},
                      PivotCase{"nan_in_the_upper_triangle", {1, 0, kNaN, 0, 1, 0, 0, 0, 1}, 2, kNaN},
                      PivotCase{"inf_in_the_upper_triangle", {1, kInf, 0, 0, 1, 0, 0, 0, 1}, 1, -kInf},
                      PivotCase{"inf_on_the_diagonal", {kInf, 0, 0, 0, 1, 0, 0, 0, 1}, 0, kInf}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TriangularFactor, RefusesAWrongLengthAndAcceptsTheEmptyMatrix) {
  const std::vector<double> eight(8, 1.0);
  EXPECT_FALSE(TriangularFactor::cholesky(eight, 3).ok());
  EXPECT_FALSE(TriangularFactor::cholesky(eight, 0).ok());
  const Result<TriangularFactor> empty = TriangularFactor::cholesky({}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->n(), 0u);
}

// The bound must cover the spectrum (the Chebyshev path expands on [0, rho]):
// checked against the analytic top eigenvalue of the linear-element pair, where
// an estimate through a few inverse iterations on M falls below it.
TEST(MassKOperator, SpectralBoundCoversTheLinearElementSpectrum) {
  for (std::size_t n : {50, 101}) {
    const LinearElements fe(n);
    const MassKOperator op = MassKOperator::from_k_and_mass(csr_operator(fe.k), fe.m_flat()).value();
    const double lambda_max = fe.lambda(n);
    EXPECT_GE(op.spectral_bound(), lambda_max) << n;
    EXPECT_LE(op.spectral_bound(), 1.5 * lambda_max) << n;
  }
}

TEST(MassKOperator, IdentityAndScaledIdentityMasses) {
  const std::vector<std::vector<double>> k = {{2, -1, 0, 0}, {-1, 3, -2, 0}, {0, -2, 2.5, 0}, {0, 0, 0, 0.5}};
  const SymmetricOperator ks = csr_operator(k);
  std::vector<double> eye(16, 0.0), three(16, 0.0);
  for (std::size_t i = 0; i < 4; ++i) {
    eye[i * 5] = 1.0;
    three[i * 5] = 3.0;
  }
  const MassKOperator id = MassKOperator::from_k_and_mass(ks, eye).value();
  const MassKOperator c = MassKOperator::from_k_and_mass(ks, three).value();
  EXPECT_EQ(id.spectral_bound(), ks.lambda_max_bound());
  EXPECT_NEAR(c.spectral_bound(), ks.lambda_max_bound() / 3.0, 1e-15 * ks.lambda_max_bound());
  // M = I: A^ x = K x exactly.
  const std::vector<double> x = {0.3, -1.25, 2.0, 0.75};
  std::vector<double> y(4), want(4), z(4), w(4);
  id.apply(x, y, z, w);
  ks.matrix()->matvec(x, want);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(y[i], want[i]);
}

TEST(MassKOperator, ProductsAreSymmetricAndTheZeroVectorMapsToZero) {
  const LinearElements fe(30);
  std::vector<double> m = fe.m_flat();
  const std::vector<double> extra = random_spd(30, 4);
  for (std::size_t p = 0; p < m.size(); ++p) m[p] += 0.01 * extra[p];  // a dense mass
  const MassKOperator op = MassKOperator::from_k_and_mass(csr_operator(fe.k), m).value();
  std::vector<double> x(30), y(30), ax(30), ay(30), z(30), w(30), zero(30, 0.0), out(30);
  for (std::size_t i = 0; i < 30; ++i) {
    x[i] = std::sin(0.7 * static_cast<double>(i));
    y[i] = std::cos(1.3 * static_cast<double>(i) + 0.2);
  }
  op.apply(x, ax, z, w);
  op.apply(y, ay, z, w);
  double xay = 0.0, axy = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < 30; ++i) {
    xay += x[i] * ay[i];
    axy += ax[i] * y[i];
    scale += std::abs(x[i] * ay[i]);
  }
  EXPECT_NEAR(xay, axy, 1e-12 * scale);
  op.apply(zero, out, z, w);
  for (double v : out) EXPECT_EQ(v, 0.0);
}

// The operator without its cached diagonal: the implicit path then applies it
// to n unit vectors on every call.
struct WithoutStoredDiagonal {
  const MassKOperator* op;
  mutable std::vector<double> z, w;
  std::uint64_t dim() const { return op->dim(); }
  double spectral_bound() const { return op->spectral_bound(); }
  void apply(std::span<const double> x, std::span<double> y) const { op->apply(x, y, z, w); }
};

TEST(MassKOperator, CachedDiagonalGivesTheSameImplicitStepBitForBit) {
  const LinearElements fe(40);
  const MassKOperator op = MassKOperator::from_k_and_mass(csr_operator(fe.k), fe.m_flat()).value();
  const std::vector<double> v = fe.mode(3);
  std::vector<double> a(40), b(40);
  ScratchPool<double> pool;
  {
    const MassKProducts cached(op, pool);
    ASSERT_TRUE(implicit_euler_action(cached, v, a, 0.01, 1e-10, 20, std::nullopt, pool).ok());
  }
  const WithoutStoredDiagonal plain{&op, std::vector<double>(40), std::vector<double>(40)};
  ASSERT_TRUE(implicit_euler_action(plain, v, b, 0.01, 1e-10, 20, std::nullopt, pool).ok());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(a[i], b[i]) << i;
}

// v = R s_k is an eigenvector of A^ with eigenvalue lambda_k, so
// exp(-t A^) v = e^{-t lambda_k} v and the implicit path gives (1 + u lambda_k)^{-n} v.
TEST(MassKOperator, EvolvesTheAnalyticModesOnEveryPath) {
  for (std::size_t n : {50, 101}) {
    const LinearElements fe(n);
    const MassKOperator op = MassKOperator::from_k_and_mass(csr_operator(fe.k), fe.m_flat()).value();
    const double t = 1e-3;
    for (std::size_t mode : {std::size_t{1}, n / 2, n}) {
      const std::vector<double> v = times_r(op.factor(), fe.mode(mode));
      double vnorm = 0.0;
      for (double x : v) vnorm = std::max(vnorm, std::abs(x));
      const double lam = fe.lambda(mode);
      struct Case {
        ExpmvPath path;
        double factor;
        double tol;
      };
      ExpmvPath cheb, lanczos, implicit;
      lanczos.tag = ExpmvPath::Tag::Lanczos;
      lanczos.m_max = 18;
      implicit.tag = ExpmvPath::Tag::Implicit;
      implicit.n_steps = 100;
      const Case cases[] = {{cheb, std::exp(-t * lam), 1e-9},
                            {lanczos, std::exp(-t * lam), 1e-9},
                            {implicit, std::pow(1.0 + t / 100.0 * lam, -100.0), 1e-8}};
      for (const Case& c : cases) {
        std::vector<double> out(n, 0.0);
        ScratchPool<double> pool;
        ASSERT_TRUE(mass_k_evolve(op, c.path, 1e-12, v, out, t, pool).ok());
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_NEAR(out[i], c.factor * v[i], c.tol * vnorm)
              << "n=" << n << " mode=" << mode << " path=" << static_cast<int>(c.path.tag) << " i=" << i;
      }
    }
  }
}

// K's Gershgorin bound is 0, so A^ (congruent to K) is positive
// semidefinite and its growth rate is the rounding allowance alone: a state
// below the doubles ends the sub-steps.  The lowest linear-element mode on 4
// nodes decays as e^{-10.2 t} and leaves the doubles near t = 73; on the
// Chebyshev path (whose result, accurate to tol |v|, is zeros by t = 100)
// t = 1000 then costs no more than t = 100 (without the end, ten times as
// much), and mass_k_evolve returns those zeros.
TEST(MassKOperator, ADecayedStateEndsTheSubSteps) {
  const LinearElements fe(4);
  const MassKOperator op = MassKOperator::from_k_and_mass(csr_operator(fe.k), fe.m_flat()).value();
  EXPECT_EQ(op.growth_rate(), growth_rate_above(0.0, op.spectral_bound()));
  struct Counting : WithoutStoredDiagonal {
    mutable std::uint64_t applications = 0;
    void apply(std::span<const double> x, std::span<double> y) const {
      ++applications;
      WithoutStoredDiagonal::apply(x, y);
    }
  };
  const ExpmvPath cheb;
  const std::vector<double> v = times_r(op.factor(), fe.mode(1));
  std::uint64_t counts[2] = {0, 0};
  const double times[2] = {100.0, 1000.0};
  for (int k = 0; k < 2; ++k) {
    const Counting counting{{&op, std::vector<double>(4), std::vector<double>(4)}};
    std::vector<double> out(4, -1.0), evolved(4, -1.0);
    ScratchPool<double> pool;
    ASSERT_TRUE(krylov_expmv(counting, cheb, 1e-10, SpectrumBounds{op.spectral_floor(), op.growth_rate()}, v, out,
                             times[k], pool)
                    .ok());
    ASSERT_TRUE(mass_k_evolve(op, cheb, 1e-10, v, evolved, times[k], pool).ok());
    counts[k] = counting.applications;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(out[i] == 0.0 && !std::signbit(out[i])) << times[k];
      EXPECT_TRUE(evolved[i] == 0.0 && !std::signbit(evolved[i])) << times[k];
    }
  }
  EXPECT_LE(counts[1], counts[0] + counts[0] / 4);
}

TEST(LumpedCongruence, ScalesEveryStoredEntryAndKeepsThePattern) {
  const std::vector<std::vector<double>> k = {{2, -1, 0}, {-1, 3, -2}, {0, -2, 2}};
  const SymmetricOperator ks = csr_operator(k);
  const std::vector<double> masses = {4.0, 0.25, 9.0};
  const LaplacianHandle<double> a = lumped_congruence(ks, masses).value();
  const Laplacian<double>& kl = *ks.matrix();
  EXPECT_EQ(a->row_ptr, kl.row_ptr);
  EXPECT_EQ(a->col_idx, kl.col_idx);
  EXPECT_EQ(a->kind, LaplacianKind::GeneralSymmetric);
  const double d[] = {2.0, 0.5, 3.0};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::uint64_t p = kl.row_ptr[i]; p < kl.row_ptr[i + 1]; ++p)
      EXPECT_EQ(a->vals[p], kl.vals[p] / (d[i] * d[kl.col_idx[p]]));
  // Row sums of |A^|: 2/4 + 1/1, 1/1 + 3/0.25 + 2/1.5, 2/1.5 + 2/9.
  EXPECT_DOUBLE_EQ(a->rho_bar, 1.0 + 12.0 + 2.0 / 1.5);
}

TEST(LumpedCongruence, RefusesBadMassesAndOverflow) {
  const SymmetricOperator ks = csr_operator({{2, -1}, {-1, 2}});
  struct Bad {
    std::vector<double> masses;
    const char* text;
    double value;
  };
  const Bad cases[] = {
      {{1.0}, "m_diag does not hold one mass per row", 1.0},
      {{1.0, 0.0}, "every mass in m_diag must be finite and > 0", 0.0},
      {{-2.0, kNaN}, "every mass in m_diag must be finite and > 0", -2.0},
      {{1.0, kInf}, "every mass in m_diag must be finite and > 0", kInf},
      {{1e-320, 1e-320}, "the result is not finite (overflow from finite input)", kInf},
  };
  for (const Bad& c : cases) {
    const auto r = lumped_congruence(ks, c.masses);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_STREQ(r.error().text, c.text);
    EXPECT_EQ(r.error().a, c.value) << c.text;
  }
}

}  // namespace
}  // namespace quorvane
