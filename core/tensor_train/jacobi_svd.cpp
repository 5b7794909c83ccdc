#include "tensor_train/jacobi_svd.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

constexpr std::size_t kInsertionSortLimit = 20;
constexpr int kMaxSweeps = 100;
constexpr double kRotationThreshold = 1e-14;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

}  // namespace

void sort_indices_by_value_desc(std::vector<std::size_t>& indices, const std::vector<double>& values) {
  auto before = [&values](std::size_t i, std::size_t j) { return values[i] > values[j]; };
  if (indices.size() <= kInsertionSortLimit) {
    for (std::size_t a = 1; a < indices.size(); ++a) {
      const std::size_t key = indices[a];
      std::size_t b = a;
      while (b > 0 && before(key, indices[b - 1])) {
        indices[b] = indices[b - 1];
        --b;
      }
      indices[b] = key;
    }
    return;
  }
  std::stable_sort(indices.begin(), indices.end(), before);
}

namespace {

// One Householder step on the row-major rows x cols matrix w: the reflector
// that maps column j (rows j..) onto alpha e_j, applied to columns j+1 ..;
// column j becomes (alpha, 0, ...).  Every column accumulates its product
// with the reflector in row order, vectorised along the rows.  x, dot and f
// are work arrays (rows, cols, cols).  A zero column is left as it is
// (alpha = 0).  Ticks `poll` once per row of each pass over the remaining
// columns.
template <class Poll>
Status householder_step(std::vector<double>& w, std::size_t rows, std::size_t cols, std::size_t j,
                        std::vector<double>& x, std::vector<double>& dot, std::vector<double>& f, double& alpha,
                        Poll& poll) {
  alpha = 0.0;
  for (std::size_t i = j; i < rows; ++i) x[i] = w[i * cols + j];
  // Norm of x[j..rows) scaled by its largest entry, so that entries far from
  // 1 neither overflow nor underflow when squared.
  double scale = 0.0;
  for (std::size_t i = j; i < rows; ++i) scale = std::max(scale, std::fabs(x[i]));
  if (scale == 0.0) return ok_status();  // nothing to eliminate; the reflection is the identity
  double ss = 0.0;
  for (std::size_t i = j; i < rows; ++i) {
    const double y = x[i] / scale;
    ss += y * y;
  }
  const double norm = scale * std::sqrt(ss);
  // alpha takes the sign opposite to x[j], so v0 = x[j] - alpha never cancels.
  alpha = x[j] >= 0.0 ? -norm : norm;
  const double v0 = x[j] - alpha;
  const double vtv = -2.0 * alpha * v0;  // = |v|^2 with v = (v0, x[j+1..])
  x[j] = v0;
  const std::size_t c0 = j + 1;
  const std::uint64_t row_units = cols - j;
  if (c0 == cols) {  // the last column: no columns left to reflect
    w[j * cols + j] = alpha;
    for (std::size_t i = j + 1; i < rows; ++i) w[i * cols + j] = 0.0;
    return ok_status();
  }
  for (std::size_t c = c0; c < cols; ++c) dot[c] = 0.0;
  for (std::size_t i = j; i < rows; ++i) {
    const double xi = x[i];
    const double* row = w.data() + i * cols;
    for (std::size_t c = c0; c < cols; ++c) dot[c] += xi * row[c];
    QV_TRY(poll.tick(row_units));
  }
  for (std::size_t c = c0; c < cols; ++c) f[c] = (dot[c] + dot[c]) / vtv;
  for (std::size_t i = j; i < rows; ++i) {
    const double xi = x[i];
    double* row = w.data() + i * cols;
    for (std::size_t c = c0; c < cols; ++c) row[c] -= f[c] * xi;
    QV_TRY(poll.tick(row_units));
  }
  w[j * cols + j] = alpha;
  for (std::size_t i = j + 1; i < rows; ++i) w[i * cols + j] = 0.0;
  return ok_status();
}

// Row-major copy of a column-major rows x cols matrix.
template <class Poll>
Result<std::vector<double>> row_major(const std::vector<double>& a, std::size_t rows, std::size_t cols, Poll& poll) {
  std::vector<double> w(rows * cols);
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t i = 0; i < rows; ++i) w[i * cols + c] = a[i + c * rows];
    QV_TRY(poll.tick(rows));
  }
  return w;
}

}  // namespace

template <class Poll>
Result<std::vector<double>> householder_r(const std::vector<double>& a, std::size_t rows, std::size_t cols,
                                          Poll& poll) {
  // Row-major working copy: the products with each reflector and its updates
  // run along contiguous rows for all remaining columns at once.
  QV_ASSIGN_OR_RETURN(std::vector<double> w, row_major(a, rows, cols, poll));
  std::vector<double> x(rows), dot(cols), f(cols);
  double alpha = 0.0;
  for (std::size_t j = 0; j < cols; ++j) QV_TRY(householder_step(w, rows, cols, j, x, dot, f, alpha, poll));
  std::vector<double> r(cols * cols, 0.0);
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t i = 0; i <= c; ++i) r[i + c * cols] = w[i * cols + c];
  return r;
}

template <class Poll>
Result<PivotedQr> householder_qrcp(const std::vector<double>& a, std::size_t rows, std::size_t cols, double rel_tol,
                                   Poll& poll) {
  PivotedQr out;
  out.perm.resize(cols);
  for (std::size_t c = 0; c < cols; ++c) out.perm[c] = c;
  QV_ASSIGN_OR_RETURN(std::vector<double> w, row_major(a, rows, cols, poll));
  auto tail_norm = [&](std::size_t c, std::size_t from) {
    double ss = 0.0;
    for (std::size_t i = from; i < rows; ++i) ss += w[i * cols + c] * w[i * cols + c];
    return std::sqrt(ss);
  };
  std::vector<double> pn(cols), orig(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    pn[c] = orig[c] = tail_norm(c, 0);
    QV_TRY(poll.tick(rows));
  }
  std::vector<double> x(rows), dot(cols), f(cols);
  const std::size_t steps = std::min(rows, cols);
  double r00 = 0.0;
  std::size_t j = 0;
  for (; j < steps; ++j) {
    double rest = 0.0;
    for (std::size_t c = j; c < cols; ++c) rest += pn[c] * pn[c];
    rest = std::sqrt(rest);
    if (rest == 0.0 || (j > 0 && rest <= rel_tol * r00)) break;
    // Pivot: the remaining column of largest partial norm.
    std::size_t best = j;
    for (std::size_t c = j + 1; c < cols; ++c)
      if (pn[c] > pn[best]) best = c;
    if (best != j) {
      for (std::size_t i = 0; i < rows; ++i) std::swap(w[i * cols + j], w[i * cols + best]);
      std::swap(pn[j], pn[best]);
      std::swap(orig[j], orig[best]);
      std::swap(out.perm[j], out.perm[best]);
    }
    double alpha = 0.0;
    QV_TRY(householder_step(w, rows, cols, j, x, dot, f, alpha, poll));
    const std::size_t c0 = j + 1;
    if (j == 0) r00 = std::fabs(alpha);
    // Downdate the partial norms; recompute where cancellation ate the digits.
    for (std::size_t c = c0; c < cols; ++c) {
      if (pn[c] == 0.0) continue;
      const double ratio = std::fabs(w[j * cols + c]) / pn[c];
      const double keep = std::max(0.0, (1.0 - ratio) * (1.0 + ratio));
      const double rel = pn[c] / orig[c];
      if (keep * rel * rel <= 1.4901161193847656e-08) {
        pn[c] = orig[c] = tail_norm(c, c0);
        QV_TRY(poll.tick(rows - c0));
      } else {
        pn[c] *= std::sqrt(keep);
      }
    }
  }
  out.rank = j;
  out.r.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(j * cols));
  return out;
}

template <class Poll>
Status one_sided_jacobi(double* m, std::size_t rows, std::size_t cols, double* v, std::size_t v_rows, Poll& poll) {
  // A column whose squared norm is at most eps^2 times the squared Frobenius
  // norm (which the rotations keep) is rounding noise of the larger columns:
  // rotating it cannot move any singular value above eps * |M|, and its
  // direction is itself noise, so a pair with such a column would be rotated
  // forever (shrinking it towards underflow) without ever testing orthogonal.
  const double negligible = jacobi_noise_level(m, rows * cols);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < cols; ++p) {
      for (std::size_t q = p + 1; q < cols; ++q) {
        double* mp = m + p * rows;
        double* mq = m + q * rows;
        double alpha = 0.0, beta = 0.0, gamma = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
          alpha += mp[i] * mp[i];
          beta += mq[i] * mq[i];
          gamma += mp[i] * mq[i];
        }
        QV_TRY(poll.tick(rows));
        if (alpha <= negligible || beta <= negligible) continue;
        // sqrt(alpha)*sqrt(beta) rather than sqrt(alpha*beta): the product of
        // two squared norms overflows or underflows long before either does.
        if (std::fabs(gamma) / (std::sqrt(alpha) * std::sqrt(beta)) <= kRotationThreshold) continue;
        const double zeta = (beta - alpha) / (gamma + gamma);
        const double t = zeta >= 0.0 ? 1.0 / (zeta + std::sqrt(zeta * zeta + 1.0))
                                     : 1.0 / (zeta - std::sqrt(zeta * zeta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t i = 0; i < rows; ++i) {
          const double x = mp[i], y = mq[i];
          mp[i] = c * x - s * y;
          mq[i] = y * c + x * s;
        }
        double* vp = v + p * v_rows;
        double* vq = v + q * v_rows;
        for (std::size_t i = 0; i < v_rows; ++i) {
          const double x = vp[i], y = vq[i];
          vp[i] = c * x - s * y;
          vq[i] = y * c + x * s;
        }
        QV_TRY(poll.tick(rows + v_rows));
        rotated = true;
      }
    }
    if (!rotated) return ok_status();
  }
  return ok_status();
}

double jacobi_noise_level(const double* m, std::size_t count) {
  double frobenius2 = 0.0;
  for (std::size_t k = 0; k < count; ++k) frobenius2 += m[k] * m[k];
  return (kEpsilon * kEpsilon) * frobenius2;
}

std::vector<double> column_sq_norms(const double* m, std::size_t rows, std::size_t cols) {
  std::vector<double> out(cols);
  for (std::size_t p = 0; p < cols; ++p) {
    double ss = 0.0;
    for (std::size_t i = 0; i < rows; ++i) ss += m[i + p * rows] * m[i + p * rows];
    out[p] = ss;
  }
  return out;
}

std::vector<double> column_norms(const double* m, std::size_t rows, std::size_t cols) {
  std::vector<double> out = column_sq_norms(m, rows, cols);
  for (double& v : out) v = std::sqrt(v);
  return out;
}

// The polled forms (the evolvers' steps) and the forms that run to their end.
template Result<std::vector<double>> householder_r(const std::vector<double>&, std::size_t, std::size_t, WorkPoll&);
template Result<std::vector<double>> householder_r(const std::vector<double>&, std::size_t, std::size_t, NoWorkPoll&);
template Result<PivotedQr> householder_qrcp(const std::vector<double>&, std::size_t, std::size_t, double, WorkPoll&);
template Result<PivotedQr> householder_qrcp(const std::vector<double>&, std::size_t, std::size_t, double,
                                            NoWorkPoll&);
template Status one_sided_jacobi(double*, std::size_t, std::size_t, double*, std::size_t, WorkPoll&);
template Status one_sided_jacobi(double*, std::size_t, std::size_t, double*, std::size_t, NoWorkPoll&);

}  // namespace quorvane
