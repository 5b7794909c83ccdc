#include "multid/resolvent_jump_nd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "diffusion1d/contour_rule.hpp"
#include "diffusion1d/resolvent_jump.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/tridiagonal_eigen.hpp"

namespace quorvane {

namespace {

constexpr const char* kAddress = "the grid's {a} nodes need work arrays beyond the address space";
constexpr const char* kLength = "g does not hold one value per grid node";

// A t so small that the contour's points overflow (NanInf, a = t, b =
// m_nodes, c = the smallest t of four digits that passes).
constexpr const char* kUnsolvableNode =
    "t = {a} is too small for m_nodes = {b}: the contour's points overflow; t >= {c} passes";

// Whether every point of the contour rule of m nodes at time t is finite.
bool contour_finite(double t, std::size_t m) {
  for (std::size_t k = 0; k < m; ++k) {
    const ContourNode node = parabolic_contour_node(t, m, k);
    if (!(std::isfinite(node.z.re) && std::isfinite(node.z.im) && std::isfinite(node.w.re) &&
          std::isfinite(node.w.im)))
      return false;
  }
  return true;
}

// The smallest t of four significant digits whose contour points are all
// finite, for a refused t (the points grow like m/t, so every larger t
// passes too): bisection on log t, then rounded up to four digits.
double smallest_contour_time(double refused, std::size_t m) {
  double lo = refused, hi = 1.0;
  while (!contour_finite(hi, m)) hi *= 2.0;
  for (int i = 0; i < 200 && hi > lo * (1.0 + 1e-12); ++i) {
    const double mid = std::exp(0.5 * (std::log(lo) + std::log(hi)));
    (contour_finite(mid, m) ? hi : lo) = mid;
  }
  const int exponent = static_cast<int>(std::floor(std::log10(hi))) - 3;
  char text[32];
  for (double digits = std::ceil(hi / std::pow(10.0, exponent));; digits += 1.0) {
    std::snprintf(text, sizeof text, "%.0fe%d", digits, exponent);
    const double value = std::strtod(text, nullptr);
    if (value >= hi && contour_finite(value, m)) return value;
  }
}

// The most doubles one array may hold (its byte count fits in a ptrdiff_t).
constexpr std::size_t kMaxDoubles = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);

// a·b, or false when it does not fit in a size_t.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Multiply-adds a worker should get at least, and a batch between two
// interrupt polls at most (a few milliseconds on one core).
constexpr std::size_t kWorkPerWorker = std::size_t{1} << 17;
constexpr std::size_t kWorkPerBatch = std::size_t{1} << 23;

// fn(begin, end) over [0, items) in batches of about kWorkPerBatch operations
// (work_per_item each; at least one item per thread of the budget), polling
// the interrupt before every batch and spreading each batch over the worker
// pool.  fn's values may not depend on the cut.
template <class Fn>
Status batched_ranges(std::size_t items, std::size_t work_per_item, const Fn& fn) {
  const std::size_t work = std::max<std::size_t>(work_per_item, 1);
  const std::size_t per_worker = std::max<std::size_t>(kWorkPerWorker / work, 1);
  const std::size_t per_batch = std::max<std::size_t>(kWorkPerBatch / work, thread_budget());
  for (std::size_t first = 0; first < items; first += per_batch) {
    QV_TRY(poll_interrupt());
    const std::size_t count = std::min(per_batch, items - first);
    parallel_ranges(count, per_worker, [&](std::size_t begin, std::size_t end) { fn(first + begin, first + end); });
  }
  return ok_status();
}

// The zero-flux unit-diffusion operator of one axis (r = 1/h² off the
// diagonal, −2r inside and −r at the two ends), diagonalised.
Result<AxisEigenbasis> axis_eigenbasis(const Grid1D<double>& axis) {
  const std::size_t n = axis.n;
  const double h = axis.spacing();
  const double r = 1.0 / (h * h);
  std::vector<double> diagonal(n, -2.0 * r), off_diagonal(n - 1, r);
  diagonal.front() = -r;
  diagonal.back() = -r;
  QV_ASSIGN_OR_RETURN(TridiagonalEigen<double> eigen,
                      symmetric_tridiagonal_eigen<double>(diagonal, off_diagonal));
  AxisEigenbasis basis;
  basis.n = n;
  basis.values = std::move(eigen.values);
  basis.rows = std::move(eigen.vectors);
  basis.columns.resize(n * n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < n; ++i) basis.columns[i * n + k] = basis.rows[k * n + i];
  return basis;
}

// out[a, k, b] = Σ_i M[k, i]·in[a, i, b] for the data viewed as (inner, n,
// outer) with a fastest, M given row-major (m_rows[k·n + i]) and column-major
// (m_cols[i·n + k]).  Every output value is the sum over i ascending of the
// products, started from the i = 0 product, whichever loop form serves it.
Status transform_axis(const double* m_rows, const double* m_cols, std::size_t n, std::size_t inner,
                      std::size_t outer, const double* in, double* out) {
  if (inner == 1) {
    // Lines contiguous: for each line, out = Σ_i in[i]·(column i of M),
    // over blocks of outputs kept in registers.
    return batched_ranges(outer, n * n, [=](std::size_t begin, std::size_t end) {
      constexpr std::size_t kBlock = 8;
      for (std::size_t b = begin; b < end; ++b) {
        const double* src = in + b * n;
        double* dst = out + b * n;
        std::size_t k0 = 0;
        for (; k0 + kBlock <= n; k0 += kBlock) {
          double acc[kBlock];
          for (std::size_t kk = 0; kk < kBlock; ++kk) acc[kk] = src[0] * m_cols[k0 + kk];
          for (std::size_t i = 1; i < n; ++i) {
            const double v = src[i];
            const double* col = m_cols + i * n + k0;
            for (std::size_t kk = 0; kk < kBlock; ++kk) acc[kk] += v * col[kk];
          }
          for (std::size_t kk = 0; kk < kBlock; ++kk) dst[k0 + kk] = acc[kk];
        }
        for (std::size_t k = k0; k < n; ++k) {
          double acc = src[0] * m_cols[k];
          for (std::size_t i = 1; i < n; ++i) acc += src[i] * m_cols[i * n + k];
          dst[k] = acc;
        }
      }
    });
  }
  // Columns of `inner` contiguous values: out[:, k, b] = Σ_i M[k, i]·in[:, i, b],
  // in blocks of rows that stay in the first-level cache.
  return batched_ranges(n * outer, inner * n, [=](std::size_t begin, std::size_t end) {
    constexpr std::size_t kBlock = 256;
    for (std::size_t item = begin; item < end; ++item) {
      const std::size_t k = item % n, b = item / n;
      const double* m = m_rows + k * n;
      const double* src = in + b * n * inner;
      double* dst = out + (b * n + k) * inner;
      for (std::size_t a0 = 0; a0 < inner; a0 += kBlock) {
        const std::size_t len = std::min(kBlock, inner - a0);
        double* d = dst + a0;
        const double* s0 = src + a0;
        for (std::size_t a = 0; a < len; ++a) d[a] = m[0] * s0[a];
        for (std::size_t i = 1; i < n; ++i) {
          const double c = m[i];
          const double* s = src + i * inner + a0;
          for (std::size_t a = 0; a < len; ++a) d[a] += c * s[a];
        }
      }
    }
  });
}

// One contour node as the node sums use it.  Where every denominator z − λ
// over the spectrum has a normal squared magnitude, Re(w/(z − λ)) is
// (w.re·(z.re − λ) + w.im·z.im)/((z.re − λ)² + z.im²), exactly cdiv_scaled's
// plain formula; elsewhere cdiv_scaled itself serves.
struct NodeTerm {
  Cplx z;
  Cplx w;
  double w_im_z_im;
  double z_im_sq;
  bool plain;
};

// values[p] *= Re Σ_k w_k/(z_k − λ_p), λ_p the sum of the axis eigenvalues of
// node p, for the lines [begin, end) of nx values (line L has the eigenvalue
// sum line_values[L] of the slower axes).
void scale_lines(std::span<const NodeTerm> nodes, const double* x_values, std::size_t nx, const double* line_values,
                 std::size_t begin, std::size_t end, double* values) {
  constexpr std::size_t kBlock = 64;
  for (std::size_t line = begin; line < end; ++line) {
    const double offset = line_values[line];
    double* v = values + line * nx;
    for (std::size_t i0 = 0; i0 < nx; i0 += kBlock) {
      const std::size_t len = std::min(kBlock, nx - i0);
      double lambda[kBlock], sum[kBlock];
      for (std::size_t i = 0; i < len; ++i) {
        lambda[i] = x_values[i0 + i] + offset;
        sum[i] = 0.0;
      }
      for (const NodeTerm& node : nodes) {
        if (node.plain) {
          for (std::size_t i = 0; i < len; ++i) {
            const double re = node.z.re - lambda[i];
            sum[i] += (node.w.re * re + node.w_im_z_im) / (re * re + node.z_im_sq);
          }
        } else {
          for (std::size_t i = 0; i < len; ++i) sum[i] += cdiv_scaled(node.w, Cplx{node.z.re - lambda[i], node.z.im}).re;
        }
      }
      for (std::size_t i = 0; i < len; ++i) v[i0 + i] *= sum[i];
    }
  }
}

}  // namespace

template <std::size_t D>
Result<SeparableResolventJump<D>> SeparableResolventJump<D>::create(const std::array<double, D>& lo,
                                                                    const std::array<double, D>& hi,
                                                                    const std::array<std::size_t, D>& n,
                                                                    std::size_t m_nodes) {
  std::array<Grid1D<double>, D> axes;
  for (std::size_t d = 0; d < D; ++d) {
    QV_ASSIGN_OR_RETURN(axes[d], Grid1D<double>::create(lo[d], hi[d], n[d]));
  }
  if (m_nodes < kContourMinNodes)
    return Err(CoreError::refusal(Refused::Value, kMinNodesMessage, static_cast<double>(m_nodes)));
  if (m_nodes > kContourMaxNodes)
    return Err(CoreError::refusal(Refused::Value, kMaxNodesMessage, static_cast<double>(m_nodes)));
  // N and every n_d² must be addressable as arrays of doubles, checked before
  // anything is allocated.
  std::size_t size = 1;
  bool fits = true;
  for (std::size_t d = 0; d < D; ++d) {
    std::size_t square = 0;
    fits = fits && checked_mul(size, n[d], size) && checked_mul(n[d], n[d], square) && square <= kMaxDoubles;
  }
  if (!fits || size > kMaxDoubles) {
    double nodes = 1.0;
    for (std::size_t d = 0; d < D; ++d) nodes *= static_cast<double>(n[d]);
    return Err(CoreError::refusal(Refused::Value, kAddress, nodes));
  }
  std::array<AxisEigenbasis, D> bases;
  for (std::size_t d = 0; d < D; ++d) {
    QV_ASSIGN_OR_RETURN(bases[d], axis_eigenbasis(axes[d]));
  }
  return SeparableResolventJump(axes, m_nodes, size, std::move(bases));
}

template <std::size_t D>
Result<std::vector<double>> SeparableResolventJump<D>::jump(double t, std::span<const double> g) const {
  QV_TRY(check_jump_time(t));
  if (m_nodes_ < kContourMinNodes)
    return Err(CoreError::refusal(Refused::Value, kMinNodesMessage, static_cast<double>(m_nodes_)));
  if (g.size() != size_) return Err(CoreError::domain_violation(kLength, static_cast<double>(g.size())));

  // The nodes, each classified once for the whole spectrum: every λ lies in
  // [−bound, bound], so |z − λ|² lies in [z.im², (|z.re| + bound)² + z.im²].
  double bound = 0.0;
  for (const AxisEigenbasis& b : bases_) bound += std::max(std::fabs(b.values.front()), std::fabs(b.values.back()));
  std::vector<NodeTerm> nodes(m_nodes_);
  if (!contour_finite(t, m_nodes_))
    return Err(CoreError::refusal(Refused::NonFinite, kUnsolvableNode, t, static_cast<double>(m_nodes_),
                                  smallest_contour_time(t, m_nodes_)));
  for (std::size_t k = 0; k < m_nodes_; ++k) {
    const ContourNode node = parabolic_contour_node(t, m_nodes_, k);
    const double reach = std::fabs(node.z.re) + bound;
    const double im_sq = node.z.im * node.z.im;
    const bool plain = std::isnormal(im_sq) && reach < 1e150 && std::fabs(node.z.im) < 1e150;
    nodes[k] = NodeTerm{node.z, node.w, node.w.im * node.z.im, im_sq, plain};
  }

  // u holds the zero-mean rest of g until the sum is done; work alternates with it.
  const std::size_t total = size_;
  std::vector<double> u(total), work(total);
  const double mean = split_off_mean(g, u);

  // Into the eigenbasis, axis by axis (x first), then back in reverse order;
  // with an even number of transforms the result ends in u.
  std::array<std::size_t, D> inner{}, outer{};
  for (std::size_t d = 0; d < D; ++d) {
    inner[d] = d == 0 ? 1 : inner[d - 1] * bases_[d - 1].n;
    outer[d] = total / (inner[d] * bases_[d].n);
  }
  double* from = u.data();
  double* to = work.data();
  for (std::size_t d = 0; d < D; ++d) {
    const AxisEigenbasis& b = bases_[d];
    QV_TRY(transform_axis(b.rows.data(), b.columns.data(), b.n, inner[d], outer[d], from, to));
    std::swap(from, to);
  }

  // The eigenvalue sums of the slower axes, one per line of nx values.
  const std::size_t nx = bases_[0].n;
  const std::size_t lines = total / nx;
  std::vector<double> line_values(lines);
  for (std::size_t line = 0; line < lines; ++line) {
    std::size_t rest = line;
    double sum = 0.0;
    for (std::size_t d = 1; d < D; ++d) {
      sum += bases_[d].values[rest % bases_[d].n];
      rest /= bases_[d].n;
    }
    line_values[line] = sum;
  }
  QV_TRY(batched_ranges(lines, m_nodes_ * nx * 4, [&, coefficients = from](std::size_t begin, std::size_t end) {
    scale_lines(nodes, bases_[0].values.data(), nx, line_values.data(), begin, end, coefficients);
  }));

  for (std::size_t d = D; d-- > 0;) {
    const AxisEigenbasis& b = bases_[d];
    QV_TRY(transform_axis(b.columns.data(), b.rows.data(), b.n, inner[d], outer[d], from, to));
    std::swap(from, to);
  }
  const double kept = mean * contour_constant_factor(t, m_nodes_);
  for (std::size_t p = 0; p < total; ++p) u[p] = kept + u[p];
  // Non-finite input flows through; only finite input must give a finite result.
  if (check_all_finite(g).ok()) QV_TRY(check_all_finite(u));
  return u;
}

template class SeparableResolventJump<2>;
template class SeparableResolventJump<3>;

}  // namespace quorvane
