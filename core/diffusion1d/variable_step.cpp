#include "diffusion1d/variable_step.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/boundary.hpp"
#include "foundation/fd_stencils.hpp"

namespace quorvane {

std::shared_ptr<VariableStepCache> new_variable_step_cache() { return std::make_shared<VariableStepCache>(); }

std::array<const void*, 3> closure_identity(const CoeffSource& c) {
  if (c.kind() != CoeffSource::Kind::Closures) return {};
  return {c.fn(0).shared().get(), c.fn(1).shared().get(), c.fn(2).shared().get()};
}

// ---- the stability check -----------------------------------------------------------

double stencil_l1(const CorrectionStencils& s, int k) {
  const double* c = k == 1 ? s.d1 : k == 2 ? s.d2 : s.d3;
  double sum = 0.0;
  for (std::size_t j = 0; j < 2 * s.half + 1; ++j) sum += std::fabs(c[j]);
  return sum;
}

double correction_weight(const CorrectionStencils& s, double tau, double eps, const NodeCoeffs& c) {
  const double w3 = std::fabs(c.a0 * c.a1) * stencil_l1(s, 3) / (eps * eps * eps);
  const double w2 = std::fabs(c.a0 * c.a2) * stencil_l1(s, 2) / (2.0 * eps * eps);
  const double w1 = std::fabs(c.a1 * c.a2) * stencil_l1(s, 1) / (4.0 * eps);
  return tau * tau * (w3 + w2 + w1);
}

double round_down_to_printed(double v) {
  if (!(v > 0.0) || !std::isfinite(v)) return v;
  // A hair below v first, so that the decimal read back cannot round above it.
  const double w = v * (1.0 - 1e-9);
  const double scale = std::pow(10.0, std::floor(std::log10(w)) - 3.0);
  double d = std::floor(w / scale) * scale;
  while (d > w) d = std::nextafter(d, 0.0);
  return d;
}

double varying_ratio_limit(std::size_t n) {
  return std::min(kVaryingRatioLimit, 0.5 * static_cast<double>(n - 1));
}

void VariableStepCheck::node(double x, const NodeCoeffs& c) {
  // Where a' and a'' vanish the rules add no correction.  A coefficient the
  // rule refuses (negative or not finite) is left for the rule to report.
  if (c.a1 == 0.0 && c.a2 == 0.0) return;
  if (!std::isfinite(c.a0) || !std::isfinite(c.a1) || !std::isfinite(c.a2) || c.a0 < 0.0) return;
  const double w = correction_weight(stencils, tau, eps, c);
  const double r = 2.0 * std::sqrt(tau * c.a0) / spacing;
  const double ew = w / kCorrectionWeightLimit;
  const double er = r / ratio_limit;
  if (ew >= er && ew > worst.excess) worst = {ew, CflForm::CorrectionWeight, x, w, kCorrectionWeightLimit};
  if (er > ew && er > worst.excess) worst = {er, CflForm::VaryingRatio, x, r, ratio_limit};
}

// ---- the accumulator of the build --------------------------------------------------

void NodeWeights::reset(std::size_t i) {
  for (std::int64_t m = lo_; m <= hi_; ++m) w_[static_cast<std::size_t>(m + kOrigin)] = 0.0;
  i_ = static_cast<std::int64_t>(i);
  lo_ = 0;
  hi_ = 0;
  buildable_ = true;
  coeffs_ = {0.0, 0.0, 0.0};
}

namespace {

// The septic value at fraction t of cell c as weights of its ten nodes
// c − 4 .. c + 5: row k of this table holds the nodes' coefficients of the
// k-th term of septic_basis (the value, D1, D2, D3 at c, then at c + 1).
struct SepticExpansion {
  double e[8][10] = {};

  template <std::size_t N>
  void put(int term, const fd_detail::RowTable<N>& row, int centre) {
    constexpr int kHalf = static_cast<int>(N / 2);
    for (std::size_t j = 0; j < N; ++j)
      e[term][centre - kHalf + static_cast<int>(j)] = row.c[j] / row.divisor;
  }

  SepticExpansion() {
    e[0][4] = 1.0;
    put(1, fd_detail::kD1_9pt, 4);
    put(2, fd_detail::kD2_7pt, 4);
    put(3, fd_detail::kD3_7pt, 4);
    e[4][5] = 1.0;
    put(5, fd_detail::kD1_9pt, 5);
    put(6, fd_detail::kD2_7pt, 5);
    put(7, fd_detail::kD3_7pt, 5);
  }
};

const SepticExpansion kSeptic;

}  // namespace

void NodeWeights::sample(double p, double w) {
  if (!buildable_) return;
  // The cell and fraction exactly as the septic sampler computes them.
  const Grid1D<double>& g = *grid_;
  const double h = (g.xmax - g.xmin) / static_cast<double>(g.n - 1);
  const double s = (p - g.xmin) / h;
  const double fl = std::floor(s);
  const double rel = fl - static_cast<double>(i_);
  constexpr double kReach = static_cast<double>(VariableStencil::kMaxWidth - 6);
  if (!std::isfinite(s) || !(std::fabs(rel) <= kReach)) {
    buildable_ = false;
    return;
  }
  const std::int64_t c = static_cast<std::int64_t>(rel);
  const std::int64_t lo = std::min(lo_, c - 4);
  const std::int64_t hi = std::max(hi_, c + 5);
  if (hi - lo + 1 > VariableStencil::kMaxWidth) {
    buildable_ = false;
    return;
  }
  lo_ = lo;
  hi_ = hi;
  const std::array<long double, 8> lb = septic_basis(static_cast<long double>(s - fl));
  double b[8];
  for (int k = 0; k < 8; ++k) b[k] = w * static_cast<double>(lb[k]);
  double node_w[10] = {};
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 10; ++j) node_w[j] += b[k] * kSeptic.e[k][j];
  double* at = w_ + kOrigin + (c - 4);
  for (int j = 0; j < 10; ++j) at[j] += node_w[j];
}

// ---- the cache ---------------------------------------------------------------------

std::shared_ptr<const VariableStepPlan> VariableStepCache::find(double tau,
                                                                const std::array<const void*, 3>& coefficients) const {
  std::lock_guard<std::mutex> lk(m_);
  if (plan_ && plan_->tau == tau && plan_->coefficients == coefficients) return plan_;
  return nullptr;
}

void VariableStepCache::store(std::shared_ptr<const VariableStepPlan> plan) {
  std::lock_guard<std::mutex> lk(m_);
  plan_ = std::move(plan);
}

// ---- applying the stencil ----------------------------------------------------------

std::size_t VariableStencil::weight_count() const {
  std::size_t total = 0;
  for (const std::vector<double>& p : parts_) total += p.size();
  return total;
}

double VariableStencil::weight(std::size_t i, std::int64_t m) const {
  const Block& b = blocks_[i / kBlock];
  if (m == 0 || m < b.lo || m >= b.lo + b.width) return 0.0;
  return parts_[b.part][b.at + static_cast<std::size_t>(m - b.lo) * kBlock + i % kBlock];
}

namespace {

// One block: u points at the value of the block's first node, w at its
// weights [width][kBlock].  Every lane is formed by the same operations in
// the same order, so a partial block (the scalar loop) gives the bits a full
// one gives.
template <std::size_t B>
[[gnu::always_inline]] inline void block_step(const double* u, const double* w, std::int64_t lo, std::int64_t width,
                                              double* out, std::size_t lanes) {
  if (lanes == B) {
    double c[B], acc[B];
    for (std::size_t b = 0; b < B; ++b) {
      c[b] = u[b];
      acc[b] = 0.0;
    }
    for (std::int64_t k = 0; k < width; ++k) {
      const std::int64_t m = lo + k;
      if (m == 0) continue;
      const double* wk = w + static_cast<std::size_t>(k) * B;
      const double* up = u + m;
      for (std::size_t b = 0; b < B; ++b) acc[b] = acc[b] + wk[b] * (up[b] - c[b]);
    }
    for (std::size_t b = 0; b < B; ++b) out[b] = c[b] + acc[b];
    return;
  }
  for (std::size_t b = 0; b < lanes; ++b) {
    const double c = u[b];
    double acc = 0.0;
    for (std::int64_t k = 0; k < width; ++k) {
      const std::int64_t m = lo + k;
      if (m == 0) continue;
      acc = acc + w[static_cast<std::size_t>(k) * B + b] * (u[static_cast<std::ptrdiff_t>(b) + m] - c);
    }
    out[b] = c + acc;
  }
}

// Where a block reads its node values: the source for interior blocks, else
// a band holding nodes band_first .. (ghosts from the boundary policy).
struct BlockSource {
  const double* values;
  std::size_t interior_begin;  // blocks [interior_begin, interior_end) read values
  std::size_t interior_end;
  const double* left;  // nodes left_first ..
  std::int64_t left_first;
  const double* right;  // nodes right_first ..
  std::int64_t right_first;

  const double* at(std::size_t blk, std::size_t i0) const {
    if (blk >= interior_begin && blk < interior_end) return values + i0;
    if (blk < interior_begin) return left + (static_cast<std::int64_t>(i0) - left_first);
    return right + (static_cast<std::int64_t>(i0) - right_first);
  }
};

struct BlockRange {
  const VariableStencil::Block* blocks;
  const std::vector<double>* parts;
  std::size_t n;
  const BlockSource* src;
  double* out;
};

template <std::size_t B>
[[gnu::always_inline]] inline void blocks_loop(const BlockRange& r, std::size_t b0, std::size_t b1) {
  for (std::size_t blk = b0; blk < b1; ++blk) {
    const VariableStencil::Block& b = r.blocks[blk];
    const std::size_t i0 = blk * B;
    block_step<B>(r.src->at(blk, i0), r.parts[b.part].data() + b.at, b.lo, b.width, r.out + i0,
                  std::min(B, r.n - i0));
  }
}

constexpr std::size_t kB = VariableStencil::kBlock;

void blocks_baseline(const BlockRange& r, std::size_t b0, std::size_t b1) { blocks_loop<kB>(r, b0, b1); }
__attribute__((target("avx2"))) void blocks_avx2(const BlockRange& r, std::size_t b0, std::size_t b1) {
  blocks_loop<kB>(r, b0, b1);
}
__attribute__((target("avx512f"))) void blocks_avx512(const BlockRange& r, std::size_t b0, std::size_t b1) {
  blocks_loop<kB>(r, b0, b1);
}

// Values of nodes first .. first + len − 1 of src, ghosts from its policy.
void fill_nodes(const GridFn1D<double>& src, std::int64_t first, std::size_t len, double* out) {
  const std::size_t n = src.values.size();
  const double h = src.grid.spacing();
  for (std::size_t k = 0; k < len; ++k)
    out[k] = node_value(src.grid.boundary, src.values.data(), n, first + static_cast<std::int64_t>(k), h);
}

// Fewest nodes per worker of a threaded step: a node costs about a
// nanosecond per tap.
constexpr std::uint64_t kMinNodesPerWorker = 8192;

}  // namespace

void VariableStencil::step(const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const {
  const std::size_t n = n_;
  dst.values.resize(n, 0.0);
  if (n == 0) return;
  const std::size_t n_blocks = blocks_.size();
  const std::int64_t sn = static_cast<std::int64_t>(n);
  const std::int64_t sb = static_cast<std::int64_t>(kBlock);
  // Interior blocks: every node's band lies in [0, n) for the widest band.
  std::int64_t ib = (-lowest_ + sb - 1) / sb;
  std::int64_t ie = sn - sb - highest_ >= 0 ? (sn - sb - highest_) / sb + 1 : 0;
  if (ie <= ib) ib = ie = static_cast<std::int64_t>(n_blocks);  // none: one band for all
  const std::int64_t left_first = lowest_;
  const std::int64_t left_len = ib * sb + highest_ - lowest_;
  const std::int64_t right_first = ie * sb + lowest_;
  const std::int64_t right_len = ie < static_cast<std::int64_t>(n_blocks) ? sn - 1 + highest_ - right_first + 1 : 0;
  PooledVector<double> left(pool, static_cast<std::size_t>(std::max<std::int64_t>(left_len, 0)));
  PooledVector<double> right(pool, static_cast<std::size_t>(right_len));
  fill_nodes(src, left_first, left.size(), left.data());
  fill_nodes(src, right_first, right.size(), right.data());
  const BlockSource source{src.values.data(), static_cast<std::size_t>(ib), static_cast<std::size_t>(ie),
                           left.data(), left_first, right.data(), right_first};
  const BlockRange range{blocks_.data(), parts_.data(), n, &source, dst.values.data()};
  const StencilIsa isa = best_stencil_isa();
  const std::uint64_t per_worker = std::max<std::uint64_t>(parallel_threshold(), kMinNodesPerWorker) / kBlock;
  parallel_ranges(n_blocks, per_worker, [&](std::size_t b0, std::size_t b1) {
    switch (isa) {
      case StencilIsa::Avx512:
        return blocks_avx512(range, b0, b1);
      case StencilIsa::Avx2:
        return blocks_avx2(range, b0, b1);
      case StencilIsa::Baseline:
        break;
    }
    blocks_baseline(range, b0, b1);
  });
}

}  // namespace quorvane
