#include "tensor_train/tt_round.hpp"

#include <cmath>
#include <numeric>

#include "foundation/core_error.hpp"
#include "foundation/interrupt.hpp"
#include "tensor_train/jacobi_svd.hpp"
#include "tensor_train/tt_poll.hpp"
#include "tensor_train/tt_scale.hpp"

namespace quorvane {

namespace {

// A kept direction whose singular value is at most this fraction of the
// bond's largest gets a zero column in core k (dividing by it would only
// magnify rounding).
constexpr double kDivisionThreshold = 1e-30;

template <class Poll>
Status round_bond(TtCore& left, TtCore& right, double eps, long long& exponent, Poll& poll) {
  const std::size_t m = left.r_left * left.n;
  const std::size_t R = left.r_right;
  if (m == 0 || R == 0) return ok_status();
  // The bond is decomposed near unit size (tt_scale_exponent: cores beyond
  // 2^+-64 are scaled by powers of two, which go into `exponent`).  The new
  // core k, A U / sigma', does not depend on the scale; the new core k+1
  // stays at the scale of the scaled data.  So sums of squares neither
  // overflow nor underflow, the thresholds below are relative to the bond's
  // size, and ordinary data keep their bits.
  bring_near_unit(left.data, exponent);
  bring_near_unit(right.data, exponent);
  const std::vector<double>& A = left.data;  // row-major m x R

  // Right singular vectors V (R x R or R x m, column-major) and sigma.
  std::vector<double> V, sigma;
  if (m >= R) {
    // Columns of the triangular factor of A = QR.
    std::vector<double> work(m * R);
    for (std::size_t e = 0; e < R; ++e) {
      for (std::size_t row = 0; row < m; ++row) work[row + e * m] = A[row * R + e];
      QV_TRY(poll.tick(m));
    }
    QV_ASSIGN_OR_RETURN(work, householder_r(work, m, R, poll));
    V.assign(R * R, 0.0);
    for (std::size_t e = 0; e < R; ++e) V[e + e * R] = 1.0;
    QV_TRY(one_sided_jacobi(work.data(), R, R, V.data(), R, poll));
    sigma = column_norms(work.data(), R, R);
  } else {
    // More columns than rows: at most m singular values are non-zero, and R
    // columns in an m-dimensional space can never all become orthogonal.  The
    // m columns of A^T are orthogonalised instead, A^T W = M; then
    // A = W M^T, sigma are the norms of M's columns and M / sigma its right
    // singular vectors (columns with sigma = 0 stay 0).
    // A column at the rounding level of A (which the Jacobi leaves
    // unrotated) is no singular vector: it is not orthogonal to the others,
    // and divided by its norm it would give a unit column of V along the kept
    // ones, so that A U U^T counted those directions twice.  It carries at
    // most eps |A|: its column of V stays 0 as well (its singular value is
    // kept, as every other, so that the rank follows eps alone).
    std::vector<double> work(A.begin(), A.end());  // A^T, R x m column-major
    std::vector<double> W(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) W[i + i * m] = 1.0;
    const double noise = jacobi_noise_level(work.data(), R * m);
    QV_TRY(one_sided_jacobi(work.data(), R, m, W.data(), m, poll));
    const std::vector<double> sq = column_sq_norms(work.data(), R, m);
    sigma.resize(m);
    for (std::size_t c = 0; c < m; ++c) sigma[c] = std::sqrt(sq[c]);
    V.assign(R * m, 0.0);
    for (std::size_t c = 0; c < m; ++c)
      if (sigma[c] > 0.0 && sq[c] > noise)
        for (std::size_t e = 0; e < R; ++e) V[e + c * R] = work[e + c * R] / sigma[c];
  }
  const std::size_t K = sigma.size();

  std::vector<std::size_t> order(K);
  std::iota(order.begin(), order.end(), std::size_t{0});
  sort_indices_by_value_desc(order, sigma);
  const double s0 = sigma[order[0]];
  const double cut = s0 > 0.0 ? eps * s0 : 0.0;
  std::size_t r = 0;
  for (std::size_t i = 0; i < K; ++i)
    if (sigma[order[i]] > cut) ++r;
  if (r == 0) r = 1;

  // U (R x r, row-major) and the sorted singular values.
  std::vector<double> U(R * r), s(r);
  for (std::size_t c = 0; c < r; ++c) {
    s[c] = sigma[order[c]];
    for (std::size_t e = 0; e < R; ++e) U[e * r + c] = V[e + order[c] * R];
  }

  // Core k: A U / sigma', each entry summed over e ascending.
  std::vector<double> next(m * r, 0.0);
  GrainedTick grain(poll);
  for (std::size_t row = 0; row < m; ++row) {
    double* out = next.data() + row * r;
    for (std::size_t e = 0; e < R; ++e) {
      const double a = A[row * R + e];
      const double* u = U.data() + e * r;
      for (std::size_t c = 0; c < r; ++c) out[c] += a * u[c];
    }
    for (std::size_t c = 0; c < r; ++c) out[c] = s[c] > kDivisionThreshold * s0 ? out[c] / s[c] : 0.0;
    if (grain.add(R * r)) QV_TRY(grain.flush());
  }

  // Core k+1: diag(sigma') U^T G_{k+1}, each entry summed over e ascending.
  const std::size_t width = right.n * right.r_right;
  std::vector<double> merged(r * width, 0.0);
  if (right.r_left == R) {
    for (std::size_t c = 0; c < r; ++c) {
      double* out = merged.data() + c * width;
      for (std::size_t e = 0; e < R; ++e) {
        const double b = s[c] * U[e * r + c];
        const double* g = right.data.data() + e * width;
        for (std::size_t x = 0; x < width; ++x) out[x] += b * g[x];
        if (grain.add(width)) QV_TRY(grain.flush());
      }
    }
  }

  left.data = std::move(next);
  left.r_right = r;
  right.data = std::move(merged);
  right.r_left = r;
  return ok_status();
}

}  // namespace

template <class Poll>
Status tt_round(std::vector<TtCore>& cores, double eps, long long& exponent, Poll& poll) {
  if (cores.size() < 2) return ok_status();
  for (std::size_t k = 0; k + 1 < cores.size(); ++k) QV_TRY(round_bond(cores[k], cores[k + 1], eps, exponent, poll));
  return ok_status();
}

template Status tt_round(std::vector<TtCore>&, double, long long&, WorkPoll&);

void tt_round(std::vector<TtCore>& cores, double eps) {
  long long exponent = 0;
  NoWorkPoll runs_to_its_end;
  if (const Status s = tt_round(cores, eps, exponent, runs_to_its_end); !s.ok()) expect_failed("tt_round", s.error());
  if (!cores.empty()) scale_by_pow2_once(cores.back().data, exponent);
}

}  // namespace quorvane
