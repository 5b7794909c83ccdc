// The coupled two-component step: the 2x2 inverse and exponential, the block
// elimination against a dense solve and against the plain block Thomas
// elimination at moderate steps, its limit at steps beyond any scale, the line
// sweeps against the 1-D step, workspace reuse and the error contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel_fixtures.hpp"
#include "multid/matrix_diffusion.hpp"

namespace quorvane {
namespace {

using testing::random_values;

// Checks the two-component step of MatrixDiffusionChernoff, and of its 2-D and 3-D forms, against
// references built here from scratch. Those references are a long-double series for the 2x2
// exponential, a dense pivoted solve, an unscaled block Thomas elimination and a closed-form
// large-step limit. Each reference wraps its diffusion solve between two per-node reaction factors
// exp(tau/2 C), uses spacing h = (xmax - xmin) / (n - 1) and reflects the ends by clamping the
// neighbour index to the node itself. States interleave the components, with node k at 2k and 2k +
// 1. The tests pass a caller-owned MatrixStepWorkspace into each apply_into, and the error tests
// also check what the destination holds after a refusal.
Grid1D<double> axis(double lo, double hi, std::size_t n) { return testing::make_grid(lo, hi, n); }

// memcmp compares the raw bytes, so this is stricter than ==: -0.0 differs from 0.0, and equal NaN
// bit patterns count as equal.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Entrywise max norm of p - q, used as an absolute error.
double max_abs_diff(const Mat2& p, const Mat2& q) {
  return std::max({std::fabs(p.m00 - q.m00), std::fabs(p.m01 - q.m01), std::fabs(p.m10 - q.m10),
                   std::fabs(p.m11 - q.m11)});
}

// ---- mat_inv_m2 ----------------------------------------------------------------------

TEST(MatInvM2, InverseTimesMatrixIsIdentity) {
  // The cases are a symmetric block, a rotation with det 1, a block with a 1e-8 pivot (det = 5e-8
  // - 6) and a mixed-sign general block.
  const Mat2 cases[] = {{2.0, 1.0, 1.0, 3.0}, {0.0, 1.0, -1.0, 0.0}, {1e-8, 2.0, 3.0, 5.0}, {-4.0, 0.5, 7.0, 2.5}};
  for (const Mat2& p : cases) {
    Result<Mat2> inv = mat_inv_m2(p);
    ASSERT_TRUE(inv.ok());
    const Mat2 q = *inv;
    // Row-by-column product p q, entries in the order m00, m01, m10, m11.
    const Mat2 prod{p.m00 * q.m00 + p.m01 * q.m10, p.m00 * q.m01 + p.m01 * q.m11, p.m10 * q.m00 + p.m11 * q.m10,
                    p.m10 * q.m01 + p.m11 * q.m11};
    // Identity entries are of order one, so an absolute 1e-14 bound is effectively relative.
    EXPECT_LT(max_abs_diff(prod, Mat2{1.0, 0.0, 0.0, 1.0}), 1e-14) << p.m00 << " " << p.m01;
  }
  // Exact on a matrix whose inverse is representable.
  Result<Mat2> inv = mat_inv_m2(Mat2{2.0, 0.0, 0.0, 4.0});
  ASSERT_TRUE(inv.ok());
  // 1/2 and 1/4 are exact binary fractions, so exact equality is required, not nearness.
  EXPECT_EQ(inv->m00, 0.5);
  EXPECT_EQ(inv->m11, 0.25);
}

TEST(MatInvM2, ExactlySingularBlocksFail) {
  // Rank one (4 - 4 = 0), all zero, a signed zero with a zero lower row (det = -0.0, which
  // compares equal to 0), and a zero second column whose 1e300 entry still gives det exactly 0.
  const Mat2 singular[] = {{1.0, 2.0, 2.0, 4.0}, {0.0, 0.0, 0.0, 0.0}, {-0.0, 3.0, 0.0, 5.0}, {3.0, 0.0, 1e300, 0.0}};
  for (const Mat2& p : singular) {
    Result<Mat2> inv = mat_inv_m2(p);
    ASSERT_FALSE(inv.ok());
    EXPECT_STREQ(inv.error().text, "a 2 x 2 block of the step is singular (det = 0)");
    // The reported value is the determinant itself, and -0.0 also passes this equality.
    EXPECT_EQ(inv.error().a, 0.0);
  }
  // A NaN determinant is not refused: the inverse is NaN.
  Result<Mat2> nan_inv = mat_inv_m2(Mat2{std::nan(""), 1.0, 1.0, 1.0});
  // NaN compares unequal to 0, so only an exact zero determinant is refused.
  ASSERT_TRUE(nan_inv.ok());
  EXPECT_TRUE(std::isnan(nan_inv->m00));
}

// For s = 1e200 the product 2s * 3s is 6e400 and overflows; for s = 1e-200 it underflows to zero.
// A correct inverse therefore has to survive both ends.
TEST(MatInvM2, BlocksAtTheEndsOfTheRangeInvert) {
  // det of the unscaled entries would overflow (1e400) or underflow (1e-400).
  for (const double s : {1e200, 1e-200, 1e300, 1e-300}) {
    const Mat2 p{2.0 * s, 1.0 * s, 1.0 * s, 3.0 * s};
    Result<Mat2> inv = mat_inv_m2(p);
    ASSERT_TRUE(inv.ok()) << s;
    // inverse of [[2, 1], [1, 3]] is [[3, -1], [-1, 2]] / 5, divided by s.
    const double r = 1.0 / (5.0 * s);
    // Each entry is divided by its expected value, so the 1e-15 bound is relative at every scale.
    EXPECT_NEAR(inv->m00 / (3.0 * r), 1.0, 1e-15) << s;
    EXPECT_NEAR(inv->m01 / (-r), 1.0, 1e-15) << s;
    EXPECT_NEAR(inv->m11 / (2.0 * r), 1.0, 1e-15) << s;
  }
}

// ---- exp_m2 --------------------------------------------------------------------------

// exp(m) by scaling and squaring of a 30-term Taylor series in long double.
Mat2 exp_reference(const Mat2& m) {
  using L = long double;
  // Entrywise 1-norm. It bounds the matrix norm and so decides how far to scale down.
  const L norm = std::fabs(L(m.m00)) + std::fabs(L(m.m01)) + std::fabs(L(m.m10)) + std::fabs(L(m.m11));
  // Choose the smallest s with norm / 2^s <= 0.25. For norm = 2 this gives s = 3, because 2/8 =
  // 0.25 is not > 0.25.
  int s = 0;
  while (std::ldexp(norm, -s) > 0.25L) ++s;
  // ldexp by a power of two is exact, so the scaling adds no rounding.
  L a[4] = {std::ldexp(L(m.m00), -s), std::ldexp(L(m.m01), -s), std::ldexp(L(m.m10), -s), std::ldexp(L(m.m11), -s)};
  L sum[4] = {1, 0, 0, 1}, term[4] = {1, 0, 0, 1};
  // With a scaled norm at most 0.25, the 30th term is below 0.25^30 / 30!, far under long double
  // precision.
  for (int k = 1; k <= 30; ++k) {
    // term_k = term_{k-1} a / k, so term holds a^k / k! and sum the partial series.
    const L t[4] = {(term[0] * a[0] + term[1] * a[2]) / k, (term[0] * a[1] + term[1] * a[3]) / k,
                    (term[2] * a[0] + term[3] * a[2]) / k, (term[2] * a[1] + term[3] * a[3]) / k};
    for (int i = 0; i < 4; ++i) term[i] = t[i], sum[i] += t[i];
  }
  // exp(a)^(2^s) = exp(2^s a), so s squarings undo the 2^-s scaling.
  for (int k = 0; k < s; ++k) {
    const L q[4] = {sum[0] * sum[0] + sum[1] * sum[2], sum[0] * sum[1] + sum[1] * sum[3],
                    sum[2] * sum[0] + sum[3] * sum[2], sum[2] * sum[1] + sum[3] * sum[3]};
    for (int i = 0; i < 4; ++i) sum[i] = q[i];
  }
  // Rounded to double only here, after all work in long double.
  return {double(sum[0]), double(sum[1]), double(sum[2]), double(sum[3])};
}

// A named 2x2 matrix for the parameterised exponential test; name becomes the test suffix.
struct ExpCase {
  const char* name;
  Mat2 m;
};

class ExpM2 : public ::testing::TestWithParam<ExpCase> {};

// The error bound scales with the largest reference entry, so growing exponentials such as
// diagonal's e^2 are judged relatively.
TEST_P(ExpM2, MatchesTheSeries) {
  const Mat2 m = GetParam().m;
  const Mat2 ref = exp_reference(m);
  const double scale = std::max({std::fabs(ref.m00), std::fabs(ref.m01), std::fabs(ref.m10), std::fabs(ref.m11)});
  EXPECT_LT(max_abs_diff(exp_m2(m), ref), 1e-14 * scale);
}

// The trailing comments give each case's eigenvalue structure: repeated, Jordan, real distinct,
// complex, and a complex pair near zero.
INSTANTIATE_TEST_SUITE_P(
    Branches, ExpM2,
    ::testing::Values(ExpCase{"zero", {0.0, 0.0, 0.0, 0.0}},                      // double eigenvalue
                      ExpCase{"scalar", {0.7, 0.0, 0.0, 0.7}},                    // double eigenvalue
                      ExpCase{"nilpotent_shift", {0.3, 2.0, 0.0, 0.3}},           // Jordan block
                      ExpCase{"symmetric_coupling", {0.0, 0.8, 0.8, 0.0}},        // real pair
                      ExpCase{"diagonal", {-1.5, 0.0, 0.0, 2.0}},                 // real pair
                      ExpCase{"general_real", {0.4, -1.2, 0.3, -2.0}},            // real pair
                      ExpCase{"rotation", {0.0, -1.1, 1.1, 0.0}},                 // complex pair
                      ExpCase{"spiral", {-0.5, -2.0, 3.0, 0.25}},                 // complex pair
                      ExpCase{"tiny_complex", {1e-3, -1e-3, 1e-3, 1e-3}}),        // complex, small
    [](const auto& info) { return std::string(info.param.name); });

// The closed forms are exp([[0, c], [c, 0]]) = [[cosh c, sinh c], [sinh c, cosh c]] and exp([[0,
// -w], [w, 0]]) = rotation by w.
TEST(ExpM2, ClosedFormsAtSymmetricCouplingAndRotation) {
  const double c = 0.35;
  const Mat2 r = exp_m2(Mat2{0.0, c, c, 0.0});
  EXPECT_NEAR(r.m00, std::cosh(c), 1e-15);
  EXPECT_NEAR(r.m01, std::sinh(c), 1e-15);
  const double w = 2.5;
  const Mat2 q = exp_m2(Mat2{0.0, -w, w, 0.0});
  EXPECT_NEAR(q.m00, std::cos(w), 1e-15);
  EXPECT_NEAR(q.m10, std::sin(w), 1e-15);
  EXPECT_NEAR(q.m01, -std::sin(w), 1e-15);
  // exp(0) is exactly the identity.
  const Mat2 id = exp_m2(Mat2{});
  EXPECT_EQ(id.m00, 1.0);
  EXPECT_EQ(id.m01, 0.0);
  EXPECT_EQ(id.m10, 0.0);
  EXPECT_EQ(id.m11, 1.0);
}

// ---- the 1-D step against a dense reference ----------------------------------------------

// Solves the dense system m x = b (row-major, size N) by Gaussian elimination
// with partial pivoting.
std::vector<double> dense_solve(std::vector<double> m, std::vector<double> b) {
  // m is n x n in row-major order with n = b.size(); both are taken by value and overwritten
  // during elimination.
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    // Partial pivoting: pick the row at or below c with the largest magnitude in column c.
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(m[r * n + c]) > std::fabs(m[p * n + c])) p = r;
    // Whole rows are swapped. Columns left of c are already zero in both rows.
    for (std::size_t k = 0; k < n; ++k) std::swap(m[c * n + k], m[p * n + k]);
    std::swap(b[c], b[p]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = m[r * n + c] / m[c * n + c];
      // Starts at k = c because entries left of c are zero in rows below the pivot.
      for (std::size_t k = c; k < n; ++k) m[r * n + k] -= f * m[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  // Unsigned countdown: r-- > 0 visits r = n - 1 down to 0 and stops without wrapping.
  for (std::size_t r = n; r-- > 0;) {
    double s = b[r];
    for (std::size_t k = r + 1; k < n; ++k) s -= m[r * n + k] * x[k];
    x[r] = s / m[r * n + r];
  }
  return x;
}

// Fields that vary in x, with a non-diagonal A, a first-order B and a C with a
// complex spectrum.
Mat2 field_a(double x) { return {1.0 + 0.5 * std::sin(x), 0.2 * x, 0.1, 0.8 + 0.3 * x * x}; }
// B varies with x; C has a coupling that grows with x.
Mat2 field_b(double x) { return {0.4 * std::cos(x), -0.3, 0.2 * x, 0.1}; }
Mat2 field_c(double x) { return {-0.2, -1.0 - x, 0.7, 0.1 * x}; }

// Wraps the three fields as callbacks that write the block at x. A failed construction is
// recorded, and *k is then taken.
MatrixDiffusionChernoff general_kernel(const Grid1D<double>& g) {
  auto k = MatrixDiffusionChernoff::with_fields(
      g, [](double x, Mat2& m) { m = field_a(x); }, [](double x, Mat2& m) { m = field_b(x); },
      [](double x, Mat2& m) { m = field_c(x); });
  EXPECT_TRUE(k.ok());
  return *k;
}

// R(tau/2), then the dense Crank-Nicolson solve of (I - tau/2 L) w = (I + tau/2 L) v with
// the reflecting ghosts folded into the end rows, then R(tau/2).
std::vector<double> dense_step(const Grid1D<double>& g, double tau, const std::vector<double>& u) {
  // N = 2n unknowns, with components interleaved per node.
  const std::size_t n = g.n, N = 2 * n;
  const double h = (g.xmax - g.xmin) / double(n - 1);
  std::vector<double> lmat(N * N, 0.0);
  // Adds s times m into the 2x2 block at block row `row`, block column `col` of the dense operator
  // L.
  auto add_block = [&](std::size_t row, std::size_t col, const Mat2& m, double s) {
    lmat[(2 * row) * N + 2 * col] += s * m.m00;
    lmat[(2 * row) * N + 2 * col + 1] += s * m.m01;
    lmat[(2 * row + 1) * N + 2 * col] += s * m.m10;
    lmat[(2 * row + 1) * N + 2 * col + 1] += s * m.m11;
  };
  for (std::size_t k = 0; k < n; ++k) {
    const double x = double(k) * h + g.xmin;
    const Mat2 a = field_a(x), b = field_b(x);
    // Clamping reflects the ends. At k = 0, km = 0, so the A row reads (u1 - u0)/h^2 and the B row
    // (u1 - u0)/(2h). The two calls then add into the same diagonal block.
    const std::size_t km = k == 0 ? 0 : k - 1, kp = k + 1 == n ? n - 1 : k + 1;
    add_block(k, kp, a, 1.0 / (h * h));
    add_block(k, k, a, -2.0 / (h * h));
    add_block(k, km, a, 1.0 / (h * h));
    add_block(k, kp, b, 1.0 / (2 * h));
    add_block(k, km, b, -1.0 / (2 * h));
  }
  std::vector<double> v(N);
  std::vector<Mat2> r(n);
  // First reaction half step: v_k = exp(tau/2 C_k) u_k, with the exponential from the long-double
  // reference.
  for (std::size_t k = 0; k < n; ++k) {
    const Mat2 c = field_c(double(k) * h + g.xmin);
    r[k] = exp_reference(Mat2{0.5 * tau * c.m00, 0.5 * tau * c.m01, 0.5 * tau * c.m10, 0.5 * tau * c.m11});
    v[2 * k] = r[k].m00 * u[2 * k] + r[k].m01 * u[2 * k + 1];
    v[2 * k + 1] = r[k].m10 * u[2 * k] + r[k].m11 * u[2 * k + 1];
  }
  std::vector<double> lhs(N * N), rhs(N, 0.0);
  // Forms I - tau/2 L on the left and (I + tau/2 L) v on the right in a single pass.
  for (std::size_t i = 0; i < N; ++i) {
    rhs[i] = v[i];
    for (std::size_t j = 0; j < N; ++j) {
      lhs[i * N + j] = (i == j ? 1.0 : 0.0) - 0.5 * tau * lmat[i * N + j];
      rhs[i] += 0.5 * tau * lmat[i * N + j] * v[j];
    }
  }
  // Dense pivoted solve of the Crank-Nicolson system.
  const std::vector<double> w = dense_solve(lhs, rhs);
  std::vector<double> out(N);
  // Second reaction half step, using the same factor r_k.
  for (std::size_t k = 0; k < n; ++k) {
    out[2 * k] = r[k].m00 * w[2 * k] + r[k].m01 * w[2 * k + 1];
    out[2 * k + 1] = r[k].m10 * w[2 * k] + r[k].m11 * w[2 * k + 1];
  }
  return out;
}

TEST(MatrixDiffusionStep, GeneralFieldsMatchTheDenseCrankNicolsonStep) {
  // n = 5 is the smallest grid the constructor accepts, as ConstructionErrors checks.
  for (const std::size_t n : {5u, 9u, 40u}) {
    const Grid1D<double> g = axis(-0.5, 1.5, n);
    const MatrixDiffusionChernoff k = general_kernel(g);
    const std::vector<double> u = random_values(2 * n, unsigned(n));
    for (const double tau : {1e-3, 0.05, 0.4}) {
      MatrixStepWorkspace ws;
      std::vector<double> got(2 * n);
      ASSERT_TRUE(k.apply_into(tau, u, g, got, ws).ok());
      const std::vector<double> ref = dense_step(g, tau, u);
      // Absolute 1e-12 across all three step sizes.
      for (std::size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(got[i], ref[i], 1e-12) << "n=" << n << " tau=" << tau;
    }
  }
}

// Both 0.0 and -0.0 pass the tau check, and either must return the input unchanged to the bit.
TEST(MatrixDiffusionStep, ZeroStepReturnsTheSourceBitForBit) {
  const Grid1D<double> g = axis(0.0, 2.0, 11);
  const std::vector<double> u = random_values(22, 3);
  for (const double tau : {0.0, -0.0}) {
    // One kernel from create and one with x-varying fields, so both construction paths are
    // covered.
    for (const MatrixDiffusionChernoff& k : {*MatrixDiffusionChernoff::create(g, 1.3, 0.7), general_kernel(g)}) {
      MatrixStepWorkspace ws;
      std::vector<double> out(22);
      ASSERT_TRUE(k.apply_into(tau, u, g, out, ws).ok());
      EXPECT_TRUE(same_bits(out, u));
    }
  }
}

// Sizes go 40, 7, 23, 5, so the shared workspace both shrinks and grows between calls.
TEST(MatrixDiffusionStep, ReusedWorkspaceGivesTheSameBits) {
  // One workspace across grids of different sizes and kernels against a fresh one per step.
  MatrixStepWorkspace shared;
  for (const std::size_t n : {40u, 7u, 23u, 5u}) {
    const Grid1D<double> g = axis(0.0, 1.0, n);
    const std::vector<double> u = random_values(2 * n, unsigned(n) + 10);
    for (const MatrixDiffusionChernoff& k : {general_kernel(g), *MatrixDiffusionChernoff::create(g, 0.6, -1.1)}) {
      std::vector<double> a(2 * n), b(2 * n);
      MatrixStepWorkspace fresh;
      // The shared workspace still holds data from earlier grids and kernels; identical bits show
      // that stale contents do not leak into a step.
      ASSERT_TRUE(k.apply_into(0.01, u, g, a, shared).ok());
      ASSERT_TRUE(k.apply_into(0.01, u, g, b, fresh).ok());
      EXPECT_TRUE(same_bits(a, b)) << n;
    }
  }
}

// ---- moderate steps: the plain block Thomas elimination ----------------------------------------

// The step as first built: right-hand side v + tau/2 (A d2 v + B d1 v), pivots
// D_k - L_k G_{k-1}, unscaled 2x2 inverses.  Exact in exact arithmetic; its
// rounding grows like eps * tau |A| / h^2, so it serves as a reference up to
// tau |A| / (2 h^2) = 1e3.
std::vector<double> thomas_step(const Grid1D<double>& g, double tau, const std::vector<double>& u,
                                Mat2 (*fa)(double), Mat2 (*fb)(double), Mat2 (*fc)(double)) {
  // Same layout and ends as dense_step, but solved as a block tridiagonal system.
  const std::size_t n = g.n;
  const double h = (g.xmax - g.xmin) / double(n - 1), half = 0.5 * tau;
  // gg = tau / (2h^2) is the g in the tolerances and test names; q = tau / (4h) weights the
  // centred B difference.
  const double gg = half / (h * h), q = half / (2.0 * h);
  auto mm = [](const Mat2& p, const Mat2& r) {
    return Mat2{p.m00 * r.m00 + p.m01 * r.m10, p.m00 * r.m01 + p.m01 * r.m11, p.m10 * r.m00 + p.m11 * r.m10,
                p.m10 * r.m01 + p.m11 * r.m11};
  };
  auto mv = [](const Mat2& p, double a, double b) {
    return std::pair{p.m00 * a + p.m01 * b, p.m10 * a + p.m11 * b};
  };
  // Returns id I + sa a + sb b, the building block for every block of I - tau/2 L.
  auto lin = [](const Mat2& a, double sa, const Mat2& b, double sb, double id) {
    return Mat2{id + sa * a.m00 + sb * b.m00, sa * a.m01 + sb * b.m01, sa * a.m10 + sb * b.m10,
                id + sa * a.m11 + sb * b.m11};
  };
  // Plain determinant with no scaling and no zero check, as the header comment describes.
  auto inv = [](const Mat2& p) {
    const double s = 1.0 / (p.m00 * p.m11 - p.m01 * p.m10);
    return Mat2{p.m11 * s, -p.m01 * s, -p.m10 * s, p.m00 * s};
  };
  std::vector<Mat2> a(n), b(n), r(n), gk(n);
  std::vector<double> v(2 * n), rhs(2 * n), y(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const double x = double(k) * h + g.xmin;
    a[k] = fa(x), b[k] = fb(x);
    const Mat2 c = fc(x);
    r[k] = exp_reference(Mat2{half * c.m00, half * c.m01, half * c.m10, half * c.m11});
    std::tie(v[2 * k], v[2 * k + 1]) = mv(r[k], u[2 * k], u[2 * k + 1]);
  }
  // Explicit half: rhs = v + tau/2 (A d2 v + B d1 v). At the ends the clamped index makes d2
  // one-sided, for example (v1 - v0)/h^2 at k = 0.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t km = k == 0 ? 0 : k - 1, kp = k + 1 == n ? n - 1 : k + 1;
    double d2[2], d1[2];
    for (int c = 0; c < 2; ++c) {
      d2[c] = (v[2 * kp + c] - 2.0 * v[2 * k + c] + v[2 * km + c]) / (h * h);
      d1[c] = (v[2 * kp + c] - v[2 * km + c]) / (2.0 * h);
    }
    const auto [ad0, ad1] = mv(a[k], d2[0], d2[1]);
    const auto [bd0, bd1] = mv(b[k], d1[0], d1[1]);
    rhs[2 * k] = v[2 * k] + half * (ad0 + bd0);
    rhs[2 * k + 1] = v[2 * k + 1] + half * (ad1 + bd1);
  }
  // Off-diagonal blocks of I - tau/2 L: lower = -gg A + q B and upper = -gg A - q B.
  auto lower = [&](std::size_t k) { return lin(a[k], -gg, b[k], q, 0.0); };
  auto upper = [&](std::size_t k) { return lin(a[k], -gg, b[k], -q, 0.0); };
  // The end diagonals absorb the reflected neighbour: I + gg A ± q B. Interior diagonals are I +
  // 2gg A = I + tau/h^2 A.
  auto diag = [&](std::size_t k) {
    if (k == 0) return lin(a[k], gg, b[k], q, 1.0);
    if (k + 1 == n) return lin(a[k], gg, b[k], -q, 1.0);
    return lin(a[k], tau / (h * h), b[k], 0.0, 1.0);
  };
  // Forward elimination starts with G_0 = D_0^{-1} U_0 and y_0 = D_0^{-1} rhs_0.
  Mat2 pinv = inv(diag(0));
  gk[0] = mm(pinv, upper(0));
  std::tie(y[0], y[1]) = mv(pinv, rhs[0], rhs[1]);
  for (std::size_t k = 1; k < n; ++k) {
    const Mat2 l = lower(k), lg = mm(l, gk[k - 1]), d = diag(k);
    // Pivot D_k - L_k G_{k-1}. Its plain inverse is where the rounding grows like eps gg |A| at
    // large g.
    pinv = inv(Mat2{d.m00 - lg.m00, d.m01 - lg.m01, d.m10 - lg.m10, d.m11 - lg.m11});
    // The last row has no upper block, so gk[n-1] is never filled.
    if (k + 1 < n) gk[k] = mm(pinv, upper(k));
    const auto [ly0, ly1] = mv(l, y[2 * k - 2], y[2 * k - 1]);
    std::tie(y[2 * k], y[2 * k + 1]) = mv(pinv, rhs[2 * k] - ly0, rhs[2 * k + 1] - ly1);
  }
  // Back substitution x_k = y_k - G_k x_{k+1} for k = n-2 down to 0. The last y is already x.
  for (std::size_t k = n - 1; k-- > 0;) {
    const auto [g0, g1] = mv(gk[k], y[2 * k + 2], y[2 * k + 3]);
    y[2 * k] -= g0, y[2 * k + 1] -= g1;
  }
  std::vector<double> out(2 * n);
  // Second reaction half step.
  for (std::size_t k = 0; k < n; ++k) std::tie(out[2 * k], out[2 * k + 1]) = mv(r[k], y[2 * k], y[2 * k + 1]);
  return out;
}

Mat2 scalar_a(double) { return {0.7, 0.0, 0.0, 0.7}; }
Mat2 zero_field(double) { return {}; }
Mat2 coupling_c(double) { return {0.0, 0.4, 0.4, 0.0}; }

// Function pointers let the same fields drive both the kernel's callbacks and thomas_step.
struct ThomasCase {
  const char* name;
  Mat2 (*a)(double);
  Mat2 (*b)(double);
  Mat2 (*c)(double);
};

class MatrixStepModerate : public ::testing::TestWithParam<ThomasCase> {};

TEST_P(MatrixStepModerate, AgreesWithThePlainEliminationUpToG1e3) {
  const ThomasCase& fc = GetParam();
  for (const std::size_t n : {5u, 40u, 101u}) {
    const Grid1D<double> g = axis(-0.5, 1.5, n);
    // Same spacing as the kernel's grid, needed to turn g into tau.
    const double h = (g.xmax - g.xmin) / double(n - 1);
    auto k = MatrixDiffusionChernoff::with_fields(
        g, [f = fc.a](double x, Mat2& m) { m = f(x); }, [f = fc.b](double x, Mat2& m) { m = f(x); },
        [f = fc.c](double x, Mat2& m) { m = f(x); });
    ASSERT_TRUE(k.ok());
    const std::vector<double> u = random_values(2 * n, unsigned(n) + 40);
    // tau / (2 h^2) from 1e-6 to 1e3 (|A| is of order one).
    for (const double gt : {1e-6, 1e-2, 1.0, 30.0, 1e3}) {
      const double tau = gt * 2.0 * h * h;
      MatrixStepWorkspace ws;
      std::vector<double> got(2 * n);
      ASSERT_TRUE(k->apply_into(tau, u, g, got, ws).ok());
      const std::vector<double> ref = thomas_step(g, tau, u, fc.a, fc.b, fc.c);
      // The tolerance is relative to the largest reference entry, since the reaction factors can
      // grow the state.
      double scale = 0.0;
      for (const double x : ref) scale = std::max(scale, std::fabs(x));
      for (std::size_t i = 0; i < 2 * n; ++i)
        EXPECT_NEAR(got[i], ref[i], 1e-12 * scale) << fc.name << " n=" << n << " g=" << gt << " i=" << i;
    }
  }
}

// general uses the x-varying fields. built_in uses A = 0.7 I, B = 0 and a symmetric coupling 0.4.
INSTANTIATE_TEST_SUITE_P(Fields, MatrixStepModerate,
                         ::testing::Values(ThomasCase{"general", field_a, field_b, field_c},
                                           ThomasCase{"built_in", scalar_a, zero_field, coupling_c}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- steps beyond every scale -------------------------------------------------------------

// As tau -> infinity the Crank-Nicolson step w of v satisfies L (w + v) = 0
// and keeps the functionals that L's transpose annihilates.  With B = 0 these
// are sum_k A_k^{-1} v_k, and w + v is constant: w_k = 2 c - v_k with
// c = (sum_j A_j^{-1})^{-1} sum_j A_j^{-1} v_j.  Reaction half steps wrap it.
std::vector<double> limit_step(const Grid1D<double>& g, double tau, const std::vector<double>& u) {
  // Closed-form limit with B = 0. tau here is only the reaction time, which the caller passes as 1
  // or 0.
  const std::size_t n = g.n;
  const double h = (g.xmax - g.xmin) / double(n - 1);
  auto inv = [](const Mat2& p) {
    const double s = 1.0 / (p.m00 * p.m11 - p.m01 * p.m10);
    return Mat2{p.m11 * s, -p.m01 * s, -p.m10 * s, p.m00 * s};
  };
  std::vector<Mat2> r(n);
  std::vector<double> v(2 * n);
  // Accumulates sum_k A_k^{-1} and s = sum_k A_k^{-1} v_k over all nodes.
  Mat2 sum_inv{};
  double s0 = 0.0, s1 = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = double(k) * h + g.xmin;
    const Mat2 c = field_c(x), ai = inv(field_a(x));
    r[k] = exp_reference(Mat2{0.5 * tau * c.m00, 0.5 * tau * c.m01, 0.5 * tau * c.m10, 0.5 * tau * c.m11});
    v[2 * k] = r[k].m00 * u[2 * k] + r[k].m01 * u[2 * k + 1];
    v[2 * k + 1] = r[k].m10 * u[2 * k] + r[k].m11 * u[2 * k + 1];
    sum_inv = Mat2{sum_inv.m00 + ai.m00, sum_inv.m01 + ai.m01, sum_inv.m10 + ai.m10, sum_inv.m11 + ai.m11};
    s0 += ai.m00 * v[2 * k] + ai.m01 * v[2 * k + 1];
    s1 += ai.m10 * v[2 * k] + ai.m11 * v[2 * k + 1];
  }
  // c = (sum A^{-1})^{-1} s, the constant that w + v must equal, divided by two.
  const Mat2 si = inv(sum_inv);
  const double c0 = si.m00 * s0 + si.m01 * s1, c1 = si.m10 * s0 + si.m11 * s1;
  std::vector<double> out(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // w_k = 2c - v_k, then the second reaction half step.
    const double w0 = 2.0 * c0 - v[2 * k], w1 = 2.0 * c1 - v[2 * k + 1];
    out[2 * k] = r[k].m00 * w0 + r[k].m01 * w1;
    out[2 * k + 1] = r[k].m10 * w0 + r[k].m11 * w1;
  }
  return out;
}

TEST(MatrixDiffusionStep, StepsBeyondEveryScaleReachTheLimitOfCrankNicolson) {
  // A(x) not symmetric and varying, B = 0, C with a complex spectrum;
  // tau / (2 h^2) from 1e30 to beyond the double range.
  for (const std::size_t n : {5u, 33u, 200u}) {
    const Grid1D<double> g = axis(-0.5, 1.5, n);
    const double h = (g.xmax - g.xmin) / double(n - 1);
    for (const double gt : {1e30, 1e100, 1e300, std::numeric_limits<double>::infinity()}) {
      // For the infinite g case, tau is taken as 1e308, because gt * 2h^2 would be infinite and
      // refused.
      const double tau = std::isinf(gt) ? 1e308 : gt * 2.0 * h * h;
      // The reaction C / tau acts for time one (none at the largest tau, where
      // C / tau would be subnormal).
      const double cs = tau > 1e300 ? 0.0 : 1.0 / tau;
      auto k = MatrixDiffusionChernoff::with_fields(
          g, [](double x, Mat2& m) { m = field_a(x); }, [](double, Mat2&) {},
          [cs](double x, Mat2& m) {
            const Mat2 c = field_c(x);
            m = Mat2{cs * c.m00, cs * c.m01, cs * c.m10, cs * c.m11};
          });
      ASSERT_TRUE(k.ok());
      const std::vector<double> u = random_values(2 * n, unsigned(n) + 70);
      MatrixStepWorkspace ws;
      std::vector<double> got(2 * n);
      ASSERT_TRUE(k->apply_into(tau, u, g, got, ws).ok()) << n << " " << gt;
      // tau * cs is 1, or 0 at the largest step, so the reference uses the unscaled C over unit
      // time.
      const std::vector<double> ref = limit_step(g, tau * cs, u);
      for (std::size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(got[i], ref[i], 1e-12) << "n=" << n << " g=" << gt;
    }
  }
}

// With B = 0 and zero reaction, constants lie in the kernel of L. Here h = 0.01 and a = tau =
// 1e300 put tau a / (2h^2) far past the double range, yet the output must equal the input exactly.
TEST(MatrixDiffusionStep, ConstantsStayBitForBitAtEveryStepSize) {
  const Grid1D<double> g = axis(0.0, 1.0, 101);
  std::vector<double> p;
  // 101 nodes of the pair (0.3, -1.7).
  for (std::size_t k = 0; k < 101; ++k) p.insert(p.end(), {0.3, -1.7});
  for (const double a : {1.0, 1e100, 1e160, 1e300})
    for (const double tau : {1e-9, 1.0, 1e9, 1e300}) {
      const MatrixDiffusionChernoff k = *MatrixDiffusionChernoff::create(g, a, 0.0);
      MatrixStepWorkspace ws;
      std::vector<double> out(202);
      ASSERT_TRUE(k.apply_into(tau, p, g, out, ws).ok()) << a << " " << tau;
      EXPECT_TRUE(same_bits(out, p)) << a << " " << tau;
    }
}

// ---- errors -------------------------------------------------------------------------------

TEST(MatrixDiffusionStep, ConstructionErrors) {
  // Four nodes are refused, and the error value carries the node count.
  auto small = MatrixDiffusionChernoff::create(axis(0.0, 1.0, 4), 1.0, 0.0);
  ASSERT_FALSE(small.ok());
  EXPECT_STREQ(small.error().text, "MatrixDiffusionChernoff requires grid.n >= 5 (5-pt stencil)");
  EXPECT_EQ(small.error().a, 4.0);
  EXPECT_TRUE(MatrixDiffusionChernoff::create(axis(0.0, 1.0, 5), 1.0, 0.0).ok());
  // Both NaN and infinity are refused, and in each case the error value is NaN.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto k = MatrixDiffusionChernoff::create(axis(0.0, 1.0, 5), bad, 0.0);
    ASSERT_FALSE(k.ok());
    EXPECT_STREQ(k.error().text, "a_ij_field at grid centre returned non-finite entry");
    EXPECT_TRUE(std::isnan(k.error().a));
  }
}

// Six nodes, one more than the minimum.
TEST(MatrixDiffusionStep, RefusedTauLeavesTheDestinationUnwritten) {
  const Grid1D<double> g = axis(0.0, 1.0, 6);
  const MatrixDiffusionChernoff k = *MatrixDiffusionChernoff::create(g, 1.0, 0.5);
  const std::vector<double> u = random_values(12, 4);
  const double inf = std::numeric_limits<double>::infinity();
  // Even -1e-300 is refused, while -0.0 was accepted in the zero-step test.
  for (const double tau : {-1e-300, -1.0, std::nan(""), inf, -inf}) {
    MatrixStepWorkspace ws;
    std::vector<double> out(12, 7.0);
    const Status s = k.apply_into(tau, u, g, out, ws);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
    // Compared as bytes, so the NaN and the signed infinities must be reported exactly as given.
    EXPECT_TRUE(std::memcmp(&s.error().a, &tau, sizeof tau) == 0);
    // The destination still holds its fill of 7.0 after the refusal.
    EXPECT_EQ(out, std::vector<double>(12, 7.0));
  }
}

TEST(MatrixDiffusionStep, SingularPivotBlockFailsAndLeavesTheDestinationUnwritten) {
  // h = 1 and tau = 1 give g = 1/2, so A = -2 I makes the first diagonal block exactly 0.
  const Grid1D<double> g = axis(0.0, 4.0, 5);
  const MatrixDiffusionChernoff k = *MatrixDiffusionChernoff::create(g, -2.0, 0.0);
  MatrixStepWorkspace ws;
  std::vector<double> out(10, 7.0);
  const Status s = k.apply_into(1.0, random_values(10, 5), g, out, ws);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "a 2 x 2 block of the step is singular (det = 0)");
  // The error value is the zero determinant.
  EXPECT_EQ(s.error().a, 0.0);
  EXPECT_EQ(out, std::vector<double>(10, 7.0));
}

// ---- line sweeps ----------------------------------------------------------------------------

TEST(MatrixSweep, EveryLineOfA2DSweepIsThe1DStep) {
  // The flat index of node (i, j) is j nx + i, with x fastest; each node holds two adjacent
  // values.
  const std::size_t nx = 7, ny = 9;
  const Grid1D<double> gx = axis(-1.0, 2.0, nx), gy = axis(0.0, 1.5, ny);
  const MatrixDiffusionChernoff kx = *MatrixDiffusionChernoff::create(gx, 0.8, 0.4);
  const MatrixDiffusionChernoff ky = general_kernel(gy);
  const std::vector<double> u = random_values(2 * nx * ny, 6);
  const double tau = 0.03;

  std::vector<double> swept = u;
  MatrixStepWorkspace ws;
  // Y leg: each x index i yields a column of ny nodes spaced nx apart, stepped in place.
  ASSERT_TRUE(matrix_sweep_lines(swept, ky, MatrixLines{1, 0, nx, 1, nx}, tau, ws).ok());
  for (std::size_t i = 0; i < nx; ++i) {
    std::vector<double> column(2 * ny), stepped(2 * ny);
    for (std::size_t j = 0; j < ny; ++j) {
      column[2 * j] = u[2 * (j * nx + i)];
      column[2 * j + 1] = u[2 * (j * nx + i) + 1];
    }
    MatrixStepWorkspace fresh;
    ASSERT_TRUE(ky.apply_into(tau, column, gy, stepped, fresh).ok());
    for (std::size_t j = 0; j < ny; ++j) {
      // Exact equality: a swept line must match the 1-D step bit for bit.
      EXPECT_EQ(swept[2 * (j * nx + i)], stepped[2 * j]);
      EXPECT_EQ(swept[2 * (j * nx + i) + 1], stepped[2 * j + 1]);
    }
  }

  // The rows of the X leg likewise.
  std::vector<double> rows = u;
  // X leg: each row is a contiguous run of nx nodes. The workspace is reused from the Y sweep.
  ASSERT_TRUE(matrix_sweep_lines(rows, kx, MatrixLines{ny, nx, 1, 0, 1}, tau, ws).ok());
  for (std::size_t j = 0; j < ny; ++j) {
    std::vector<double> row(u.begin() + 2 * j * nx, u.begin() + 2 * (j + 1) * nx), stepped(2 * nx);
    MatrixStepWorkspace fresh;
    ASSERT_TRUE(kx.apply_into(tau, row, gx, stepped, fresh).ok());
    EXPECT_TRUE(same_bits(std::vector<double>(rows.begin() + 2 * j * nx, rows.begin() + 2 * (j + 1) * nx), stepped));
  }
}

TEST(MatrixSweep, ConstantStatesGainExpOfTauCInEveryDimension) {
  // The diffusion leaves constants alone; the reaction, shared between the legs, acts for tau.
  const double c = 0.9, tau = 0.2, p0 = 0.3, p1 = -1.2;
  // exp(tau [[0, c], [c, 0]]) has cosh on the diagonal and sinh off it. Here c tau = 0.18.
  const double ch = std::cosh(c * tau), sh = std::sinh(c * tau);
  const double e0 = ch * p0 + sh * p1, e1 = sh * p0 + ch * p1;
  auto check = [&](const std::vector<double>& v) {
    for (std::size_t i = 0; i < v.size(); i += 2) {
      EXPECT_NEAR(v[i], e0, 1e-14);
      EXPECT_NEAR(v[i + 1], e1, 1e-14);
    }
  };
  const Grid1D<double> gx = axis(0.0, 1.0, 6), gy = axis(0.0, 2.0, 5), gz = axis(-1.0, 1.0, 7);
  std::vector<double> p1d, p2d, p3d;
  // 6, 6 x 5 = 30 and 6 x 5 x 7 = 210 nodes for the three grids.
  for (std::size_t i = 0; i < 6; ++i) p1d.insert(p1d.end(), {p0, p1});
  for (std::size_t i = 0; i < 30; ++i) p2d.insert(p2d.end(), {p0, p1});
  for (std::size_t i = 0; i < 210; ++i) p3d.insert(p3d.end(), {p0, p1});
  MatrixStepWorkspace ws;
  // The 1-D destination is pre-sized. The 2-D one starts empty and the 3-D one starts with the
  // wrong length.
  MatrixGridFn1D d1 = MatrixGridFn1D::zeros(gx);
  ASSERT_TRUE(MatrixDiffusionChernoff::create(gx, 1.0, c)->apply_into(tau, MatrixGridFn1D{gx, p1d}, d1, ws).ok());
  check(d1.values);
  MatrixGridFn2D d2;
  ASSERT_TRUE(MatrixDiffusionChernoff2D::create(gx, gy, 1.0, c)->apply_into(tau, MatrixGridFn2D{gx, gy, p2d}, d2, ws).ok());
  check(d2.values);
  MatrixGridFn3D d3{gx, gy, gz, std::vector<double>(5, 1.0)};  // resized to src's length
  ASSERT_TRUE(MatrixDiffusionChernoff3D::create(gx, gy, gz, 1.0, c)
                  ->apply_into(tau, MatrixGridFn3D{gx, gy, gz, p3d}, d3, ws)
                  .ok());
  // The 3-D call must have resized its destination to the source's length.
  ASSERT_EQ(d3.values.size(), p3d.size());
  check(d3.values);
}

TEST(MatrixSweep, AnEvolutionPreparedOnceEqualsStepByStepApplication) {
  // evolve_matrix_state prepares its plans at the first step only; every step
  // applied afresh (prepare included) gives the same bits.
  const Grid1D<double> gx = axis(0.0, 1.0, 7), gy = axis(-1.0, 2.0, 6), gz = axis(0.0, 0.5, 5);
  const double tau = 0.07;
  // Steps a copy three times through apply_into, each time into a fresh copy of the current state
  // so sizes match, then compares with three steps of evolve_matrix_state.
  auto check = [&](const auto& kernel, auto state) {
    auto by_steps = state;
    MatrixStepWorkspace ws;
    for (int k = 0; k < 3; ++k) {
      auto next = by_steps;
      ASSERT_TRUE(kernel.apply_into(tau, by_steps, next, ws).ok());
      by_steps = next;
    }
    Result<decltype(state)> evolved = evolve_matrix_state(kernel, state, tau, 3);
    ASSERT_TRUE(evolved.ok());
    EXPECT_TRUE(same_bits(evolved->values, by_steps.values));
  };
  // The three dimensions use grids of 7, 7 x 6 and 7 x 6 x 5 nodes, each with two values per node.
  check(*MatrixDiffusionChernoff::create(gx, 0.9, 0.6), MatrixGridFn1D{gx, random_values(14, 21)});
  check(*MatrixDiffusionChernoff2D::create(gx, gy, 0.9, 0.6), MatrixGridFn2D{gx, gy, random_values(84, 22)});
  check(*MatrixDiffusionChernoff3D::create(gx, gy, gz, 0.9, 0.6),
        MatrixGridFn3D{gx, gy, gz, random_values(420, 23)});
}

TEST(MatrixSweep, LiftedStepReportsHalfTheRefusedTau) {
  const Grid1D<double> gx = axis(0.0, 1.0, 5), gy = axis(0.0, 1.0, 6);
  const MatrixDiffusionChernoff2D k = *MatrixDiffusionChernoff2D::create(gx, gy, 1.0, 0.0);
  const MatrixGridFn2D src{gx, gy, random_values(60, 8)};
  MatrixGridFn2D dst;
  MatrixStepWorkspace ws;
  // The 2-D step is refused at tau = -2.
  const Status s = k.apply_into(-2.0, src, dst, ws);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  // The reported value is -1.0, half the tau given.
  EXPECT_EQ(s.error().a, -1.0);
  // dst started empty and, after the refusal, holds exactly the bits of the source.
  EXPECT_TRUE(same_bits(dst.values, src.values));
}

}  // namespace
}  // namespace quorvane
