/*
 * Computes exp(−tau·T) for a tridiagonal block by Padé [13/13] with scaling and squaring, all on
 * fixed 18 × 18 row-major arrays. expm_small_dense builds A, picks s from its largest absolute row
 * sum through pade13_scaling, and scales A by 2^−s. It then forms U and V from A², A⁴ and A⁶ with
 * the kB coefficients, and solves Q⁻¹P with mat_inv_lu. Finally it squares the result s times. The
 * only error path is mat_inv_lu's near-singular pivot, passed up unchanged.
 */
#include "graph/expm_small.hpp"

#include <cmath>

namespace quorvane {

namespace {

constexpr std::size_t N = kSmallDim;
// Norm of the scaled matrix up to which no scaling is applied.
constexpr double kTheta13 = 5.371920351148152;

// Padé [13/13] coefficients of the exponential scaled to integers,
// b_j = (26 - j)! / (j! (13 - j)!).
constexpr double kB[14] = {64764752532480000.0, 32382376266240000.0, 7771770303897600.0, 1187353796428800.0,
                           129060195264000.0,   10559470521600.0,    670442572800.0,     33522128640.0,
                           1323241920.0,        40840800.0,          960960.0,           16380.0,
                           182.0,               1.0};

// Infinity norm. It drives both the scaling choice and the singularity tolerance of mat_inv_lu.
double max_abs_row_sum(const Small18& m) {
  double best = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < N; ++j) s += std::abs(m[i * N + j]);
    if (s > best) best = s;
  }
  return best;
}

Small18 identity() {
  Small18 m{};
  for (std::size_t i = 0; i < N; ++i) m[i * N + i] = 1.0;
  return m;
}

}  // namespace

// Each row is built in a local buffer before it is stored, so c may be the same array as a, but
// not as b.
void small_product(const Small18& a, const Small18& b, Small18& c) {
  for (std::size_t i = 0; i < N; ++i) {
    double row[N] = {};
    for (std::size_t j = 0; j < N; ++j) {
      const double aij = a[i * N + j];
      for (std::size_t l = 0; l < N; ++l) row[l] += aij * b[j * N + l];
    }
    for (std::size_t l = 0; l < N; ++l) c[i * N + l] = row[l];
  }
}

void small_combination(double c, const Small18& a, double d, const Small18& b, Small18& out) {
  for (std::size_t k = 0; k < N * N; ++k) out[k] = b[k] * d + a[k] * c;
}

int pade13_scaling(double nu) {
  if (nu <= kTheta13) return 0;
  // Starts at 2·kTheta13. For nu = 12: 12 > 10.74 doubles the bound to 21.49, and s = 2 is
  // returned. A NaN nu never satisfies the test, so it gives 63.
  double bound = 10.743840702296303;
  int s = 1;
  while (s < 63 && !(nu <= bound)) {
    bound *= 2.0;
    ++s;
  }
  return s;
}

Result<Small18> mat_inv_lu(Small18 q) {
  // Pivot tolerance: 64 machine epsilons times the norm of q.
  const double h = max_abs_row_sum(q) * 2.220446049250313e-16 * 64.0;
  std::size_t perm[N];
  for (std::size_t i = 0; i < N; ++i) perm[i] = i;
  for (std::size_t l = 0; l < N; ++l) {
    std::size_t r = l;
    for (std::size_t row = l + 1; row < N; ++row)
      if (std::abs(q[row * N + l]) >= std::abs(q[r * N + l])) r = row;
    const double pivot = q[r * N + l];
    if (h > std::abs(pivot))
      return Err(CoreError::domain_violation("a small matrix of the step is near-singular", 0.0));
    if (r != l) {
      for (std::size_t c = 0; c < N; ++c) std::swap(q[l * N + c], q[r * N + c]);
      std::swap(perm[l], perm[r]);
    }
    const double inv = 1.0 / pivot;
    for (std::size_t row = l + 1; row < N; ++row) {
      const double f = q[row * N + l] * inv;
      q[row * N + l] = f;
      for (std::size_t c = l + 1; c < N; ++c) q[row * N + c] -= f * q[l * N + c];
    }
  }
  Small18 out{};
  double x[N];
  // Each column m of the inverse comes from a forward solve with unit-diagonal L, then a back
  // solve with U. The right-hand side is the permuted identity column.
  for (std::size_t m = 0; m < N; ++m) {
    for (std::size_t i = 0; i < N; ++i) {
      double v = perm[i] == m ? 1.0 : 0.0;
      for (std::size_t j = 0; j < i; ++j) v -= q[i * N + j] * x[j];
      x[i] = v;
    }
    for (std::size_t i = N; i-- > 0;) {
      double v = x[i];
      for (std::size_t j = i + 1; j < N; ++j) v -= q[i * N + j] * x[j];
      x[i] = v / q[i * N + i];
    }
    for (std::size_t i = 0; i < N; ++i) out[i * N + m] = x[i];
  }
  return out;
}

Result<Small18> expm_small_dense(const Coef18& alpha, const Coef18& beta, double tau, std::size_t k) {
  Small18 a{};
  // Only the leading k × k block is filled. With k = 0, A is zero, s is 0, and the result is V⁻¹V,
  // the identity.
  for (std::size_t j = 0; j < k; ++j) a[j * N + j] = alpha[j] * (-tau);
  for (std::size_t j = 0; j + 1 < k; ++j) a[j * N + j + 1] = a[(j + 1) * N + j] = beta[j + 1] * (-tau);

  const int s = pade13_scaling(max_abs_row_sum(a));
  // A power of two, so the scaling only shifts exponents.
  const double scale = std::ldexp(1.0, -s);
  for (double& v : a) v *= scale;

  Small18 a2, a4, a6;
  small_product(a, a, a2);
  small_product(a2, a2, a4);
  small_product(a2, a4, a6);
  const Small18 id = identity();

  Small18 t1, t2, t3, t4, t5, t6;
  // U = A (A6 ((A6 + b11 A4) + b9 A2) + ((b7 A6 + b5 A4) + (b3 A2 + b1 I)))
  small_combination(1.0, a6, kB[11], a4, t1);
  small_combination(1.0, t1, kB[9], a2, t2);
  small_product(a6, t2, t3);
  small_combination(kB[7], a6, kB[5], a4, t4);
  small_combination(kB[3], a2, kB[1], id, t5);
  small_combination(1.0, t4, 1.0, t5, t6);
  small_combination(1.0, t3, 1.0, t6, t1);
  Small18 u;
  small_product(a, t1, u);
  // V = A6 ((b12 A6 + b10 A4) + b8 A2) + ((b6 A6 + b4 A4) + (b2 A2 + b0 I))
  small_combination(kB[12], a6, kB[10], a4, t1);
  small_combination(1.0, t1, kB[8], a2, t2);
  small_product(a6, t2, t3);
  small_combination(kB[6], a6, kB[4], a4, t4);
  small_combination(kB[2], a2, kB[0], id, t5);
  small_combination(1.0, t4, 1.0, t5, t6);
  Small18 v;
  small_combination(1.0, t3, 1.0, t6, v);

  Small18 p, q;
  // P = V + U and Q = V − U; exp(A) ≈ Q⁻¹P.
  small_combination(1.0, v, 1.0, u, p);
  small_combination(1.0, v, -1.0, u, q);
  QV_ASSIGN_OR_RETURN(const Small18 qinv, mat_inv_lu(q));
  Small18 r;
  small_product(qinv, p, r);
  // exp(A) = exp(A/2^s)^(2^s), so s squarings undo the scaling.
  for (int i = 0; i < s; ++i) {
    small_product(r, r, t1);
    r = t1;
  }
  return r;
}

}  // namespace quorvane
