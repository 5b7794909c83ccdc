#include "tensor_train/jacobi_svd.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

constexpr std::size_t kInsertionSortLimit = 20;
constexpr int kMaxSweeps = 100;
constexpr double kRotationThreshold = 1e-14;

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

std::vector<double> householder_r(std::vector<double>& a, std::size_t rows, std::size_t cols) {
  for (std::size_t j = 0; j < cols; ++j) {
    double* x = a.data() + j * rows;
    // Norm of x[j..rows) scaled by its largest entry, so that entries far from
    // 1 neither overflow nor underflow when squared.
    double scale = 0.0;
    for (std::size_t i = j; i < rows; ++i) scale = std::max(scale, std::fabs(x[i]));
    if (scale == 0.0) continue;  // nothing to eliminate; the reflection is the identity
    double ss = 0.0;
    for (std::size_t i = j; i < rows; ++i) {
      const double y = x[i] / scale;
      ss += y * y;
    }
    const double norm = scale * std::sqrt(ss);
    // alpha takes the sign opposite to x[j], so v0 = x[j] - alpha never cancels.
    const double alpha = x[j] >= 0.0 ? -norm : norm;
    const double v0 = x[j] - alpha;
    const double vtv = -2.0 * alpha * v0;  // = |v|^2 with v = (v0, x[j+1..])
    for (std::size_t c = j + 1; c < cols; ++c) {
      double* y = a.data() + c * rows;
      double w = v0 * y[j];
      for (std::size_t i = j + 1; i < rows; ++i) w += x[i] * y[i];
      const double f = (w + w) / vtv;
      y[j] -= f * v0;
      for (std::size_t i = j + 1; i < rows; ++i) y[i] -= f * x[i];
    }
    x[j] = alpha;
  }
  std::vector<double> r(cols * cols, 0.0);
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t i = 0; i <= c; ++i) r[i + c * cols] = a[i + c * rows];
  return r;
}

void one_sided_jacobi(double* m, std::size_t rows, std::size_t cols, double* v, std::size_t v_rows) {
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
        // sqrt(alpha)*sqrt(beta) rather than sqrt(alpha*beta): the product of
        // two squared norms overflows or underflows long before either does.
        const double scale = std::sqrt(alpha) * std::sqrt(beta);
        if (scale == 0.0 || std::fabs(gamma) / scale <= kRotationThreshold) continue;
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
        rotated = true;
      }
    }
    if (!rotated) return;
  }
}

std::vector<double> column_norms(const double* m, std::size_t rows, std::size_t cols) {
  std::vector<double> out(cols);
  for (std::size_t p = 0; p < cols; ++p) {
    double ss = 0.0;
    for (std::size_t i = 0; i < rows; ++i) ss += m[i + p * rows] * m[i + p * rows];
    out[p] = std::sqrt(ss);
  }
  return out;
}

}  // namespace quorvane
