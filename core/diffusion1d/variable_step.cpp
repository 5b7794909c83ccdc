#include "diffusion1d/variable_step.hpp"

#include <algorithm>
#include <cmath>

#include "diffusion1d/septic_expansion.hpp"
#include "foundation/boundary.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

std::shared_ptr<VariableStepCache> new_variable_step_cache() {
  return std::make_shared<VariableStepCache>(kKeptStepSizes);
}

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
  error_.reset();
  coeffs_ = {0.0, 0.0, 0.0};
}

void NodeWeights::sample(double p, double w) {
  // A position beyond the representable grid range fails the node as the
  // point rule's sample does (step_sample_local).
  const Grid1D<double>& g = *grid_;
  if (!error_) {
    if (Status st = check_sample_local(g, p); !st.ok()) {
      error_ = st.error();
      buildable_ = false;
    }
  }
  if (!buildable_) return;
  // The cell and fraction exactly as the septic sampler computes them.
  const double h = g.spacing();
  const double s = p / h;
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
  kSepticExpansion.add_node_weights(b, node_w);
  double* at = w_ + kOrigin + (c - 4);
  for (int j = 0; j < 10; ++j) at[j] += node_w[j];
}

// ---- applying the stencil ----------------------------------------------------------

std::uint64_t VariableStencil::bytes() const {
  std::uint64_t b = blocks_.capacity() * sizeof(Block) + parts_.capacity() * sizeof(std::vector<double>);
  for (const std::vector<double>& p : parts_) b += p.capacity() * sizeof(double);
  return b;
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

// Where a block reads its node values: values (node values_first on) for
// interior blocks, else a band holding nodes band_first .. with ghost values.
struct BlockSource {
  const double* values;
  std::int64_t values_first;
  std::int64_t interior_begin;  // blocks [interior_begin, interior_end) read values
  std::int64_t interior_end;
  const double* left;  // nodes left_first ..
  std::int64_t left_first;
  const double* right;  // nodes right_first ..
  std::int64_t right_first;

  const double* at(std::size_t blk, std::size_t i0) const {
    const std::int64_t b = static_cast<std::int64_t>(blk);
    const std::int64_t i = static_cast<std::int64_t>(i0);
    if (b >= interior_begin && b < interior_end) return values + (i - values_first);
    if (b < interior_begin) return left + (i - left_first);
    return right + (i - right_first);
  }
};

struct BlockRange {
  const VariableStencil::Block* blocks;
  const std::vector<double>* parts;
  std::size_t n;
  const BlockSource* src;
  double* out;  // node out_first at out[0]
  std::int64_t out_first;
};

template <std::size_t B>
[[gnu::always_inline]] inline void blocks_loop(const BlockRange& r, std::size_t b0, std::size_t b1) {
  for (std::size_t blk = b0; blk < b1; ++blk) {
    const VariableStencil::Block& b = r.blocks[blk];
    const std::size_t i0 = blk * B;
    block_step<B>(r.src->at(blk, i0), r.parts[b.part].data() + b.at, b.lo, b.width,
                  r.out + (static_cast<std::int64_t>(i0) - r.out_first), std::min(B, r.n - i0));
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

void run_blocks(StencilIsa isa, const BlockRange& r, std::size_t b0, std::size_t b1) {
  switch (isa) {
    case StencilIsa::Avx512:
      return blocks_avx512(r, b0, b1);
    case StencilIsa::Avx2:
      return blocks_avx2(r, b0, b1);
    case StencilIsa::Baseline:
      break;
  }
  blocks_baseline(r, b0, b1);
}

// Which blocks of a step over n nodes read the state directly: those whose
// every node's band lies in [0, n) for the widest band; the others read a
// left or right band with ghost values (one band for all when none does).
struct Zones {
  std::int64_t interior_begin;
  std::int64_t interior_end;
  std::int64_t left_first;
  std::int64_t left_len;
  std::int64_t right_first;
  std::int64_t right_len;
};

Zones zones_of(std::int64_t n, std::int64_t n_blocks, std::int64_t lowest, std::int64_t highest) {
  const std::int64_t b = static_cast<std::int64_t>(kB);
  std::int64_t ib = (-lowest + b - 1) / b;
  std::int64_t ie = n - b - highest >= 0 ? (n - b - highest) / b + 1 : 0;
  if (ie <= ib) ib = ie = n_blocks;
  Zones z;
  z.interior_begin = ib;
  z.interior_end = ie;
  z.left_first = lowest;
  z.left_len = std::max<std::int64_t>(ib * b + highest - lowest, 0);
  z.right_first = ie * b + lowest;
  z.right_len = ie < n_blocks ? n - 1 + highest - z.right_first + 1 : 0;
  return z;
}

// Fewest nodes per worker of a threaded step: a node costs about a
// nanosecond per tap.
constexpr std::uint64_t kMinNodesPerWorker = 8192;

// Steps per round of the multi-step run, and the fewest nodes of one chunk of
// its pipeline (a chunk's weights stay in cache for the round's steps).
constexpr std::size_t kRoundSteps = 8;
constexpr std::int64_t kChunkNodes = 1024;

std::int64_t round_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }

}  // namespace

void VariableStencil::step(const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const {
  const std::size_t n = n_;
  dst.values.resize(n, 0.0);
  if (n == 0) return;
  const std::size_t n_blocks = blocks_.size();
  const Zones z = zones_of(static_cast<std::int64_t>(n), static_cast<std::int64_t>(n_blocks), lowest_, highest_);
  PooledVector<double> left(pool, static_cast<std::size_t>(z.left_len));
  PooledVector<double> right(pool, static_cast<std::size_t>(z.right_len));
  const double h = src.grid.spacing();
  for (std::int64_t k = 0; k < z.left_len; ++k)
    left[static_cast<std::size_t>(k)] = node_value(src.grid.boundary, src.values.data(), n, z.left_first + k, h);
  for (std::int64_t k = 0; k < z.right_len; ++k)
    right[static_cast<std::size_t>(k)] = node_value(src.grid.boundary, src.values.data(), n, z.right_first + k, h);
  const BlockSource source{src.values.data(), 0, z.interior_begin, z.interior_end, left.data(), z.left_first,
                           right.data(), z.right_first};
  const BlockRange range{blocks_.data(), parts_.data(), n, &source, dst.values.data(), 0};
  const StencilIsa isa = best_stencil_isa();
  const std::uint64_t per_worker = std::max<std::uint64_t>(parallel_threshold(), kMinNodesPerWorker) / kBlock;
  parallel_ranges(n_blocks, per_worker, [&](std::size_t b0, std::size_t b1) { run_blocks(isa, range, b0, b1); });
}

// ---- several steps in one pass -------------------------------------------------------
//
// A round of T steps runs region by region: a worker copies its region of the
// state, widened by T bands on each side, into a private buffer and runs the T
// steps there as a pipeline over chunks of the window, step k one chunk behind
// step k − 1, so that a chunk's weights serve all T steps while they are in
// cache.  Step k covers the region widened by T − k bands (so the last covers
// the region itself), two private buffers alternate, and the lag of one chunk
// (at least a band wide) lets step k read step k − 1's chunk c + 1 before
// step k + 1 overwrites chunk c.  Ghost values at the ends of the grid come
// from the policy applied to the private values of the end's first E nodes,
// which the window holds at that end; a policy whose ghosts come from the
// other end (periodic) keeps the step-by-step path.  Every node value is
// formed by block_step from the same inputs as a single step forms it, so
// the result is the same bits as T single steps, whatever the regions.

struct VariableStencil::Pipeline {
  const VariableStencil* s;
  const BoundaryPolicy<double>* policy;
  double h;
  std::int64_t n;
  std::int64_t band_l;     // −lowest rounded up to whole blocks
  std::int64_t band_r;     // highest rounded up to whole blocks
  std::int64_t end_nodes;  // E: the nodes of an end that its ghosts read
  std::int64_t chunk;
  Zones zones;
  StencilIsa isa;

  // Doubles of private storage one region of `region_nodes` nodes needs.
  std::int64_t storage(std::int64_t region_nodes) const {
    return 2 * window_bound(region_nodes) +
           static_cast<std::int64_t>(kRoundSteps) * (zones.left_len + zones.right_len);
  }

  std::int64_t window_bound(std::int64_t region_nodes) const {
    return std::max(region_nodes, round_up(end_nodes, static_cast<std::int64_t>(kB))) +
           static_cast<std::int64_t>(kB) + static_cast<std::int64_t>(kRoundSteps) * (band_l + band_r);
  }

  // `steps` (at most kRoundSteps) steps of in (n values) over the nodes
  // [r0, r1) (r0 on a block boundary) into out (node 0 at out[0]), in the
  // private storage p (storage(r1 − r0) doubles).
  void region(std::size_t steps, const double* in, double* out, std::int64_t r0, std::int64_t r1, double* p) const {
    const std::int64_t T = static_cast<std::int64_t>(steps);
    const std::int64_t b = static_cast<std::int64_t>(kB);
    // A region at an end reaches over that end's E nodes, whose values give
    // the ghosts of every step.
    const std::int64_t e0 = r1 == n ? std::min(r0, (n - end_nodes) / b * b) : r0;
    const std::int64_t e1 = r0 == 0 ? std::max(r1, std::min(n, round_up(end_nodes, b))) : r1;
    const std::int64_t w0 = std::max<std::int64_t>(0, e0 - T * band_l);
    const std::int64_t w1 = std::min<std::int64_t>(n, e1 + T * band_r);
    const std::int64_t wlen = window_bound(r1 - r0);
    double* bufs[2] = {p, p + wlen};
    double* left_bands = p + 2 * wlen;
    double* right_bands = left_bands + T * zones.left_len;
    std::copy(in + w0, in + w1, bufs[0]);
    const std::int64_t n_chunks = (w1 - w0 + chunk - 1) / chunk;
    const std::int64_t left_zone_end = zones.interior_begin * b;  // nodes below read the left band
    const std::int64_t right_zone_begin = zones.interior_end * b;  // nodes from here read the right band
    for (std::int64_t t = 0; t < n_chunks + T - 1; ++t) {
      for (std::int64_t k = 1; k <= T; ++k) {
        const std::int64_t c = t - (k - 1);
        if (c < 0 || c >= n_chunks) continue;
        const std::int64_t lo_k = std::max<std::int64_t>(0, e0 - (T - k) * band_l);
        const std::int64_t hi_k = std::min<std::int64_t>(n, e1 + (T - k) * band_r);
        const std::int64_t c0 = std::max(lo_k, w0 + c * chunk);
        const std::int64_t c1 = std::min(hi_k, w0 + (c + 1) * chunk);
        if (c0 >= c1) continue;
        const double* src = bufs[(k - 1) % 2];
        double* dst = bufs[k % 2];
        double* left = left_bands + (k - 1) * zones.left_len;
        double* right = right_bands + (k - 1) * zones.right_len;
        // Step k's ghost bands, from step k − 1's values, before the first
        // chunk with a block that reads them.
        if (c0 == lo_k && lo_k < left_zone_end) fill_band(true, src, w0, zones.left_first, zones.left_len, left);
        if (c1 > right_zone_begin && (c0 <= right_zone_begin || c0 == lo_k))
          fill_band(false, src, w0, zones.right_first, zones.right_len, right);
        const BlockSource source{src, w0, zones.interior_begin, zones.interior_end, left, zones.left_first,
                                 right, zones.right_first};
        const BlockRange range{s->blocks_.data(), s->parts_.data(), static_cast<std::size_t>(n), &source, dst, w0};
        run_blocks(isa, range, static_cast<std::size_t>(c0 / b), static_cast<std::size_t>((c1 + b - 1) / b));
      }
    }
    const double* last = bufs[T % 2];
    std::copy(last + (r0 - w0), last + (r1 - w0), out + r0);
  }

  // band[k] = the value of node first + k of a step whose values (node w0 at
  // src[0]) cover the window; ghosts from the policy applied to the E nodes
  // of the nearer end, which it reads relative to that end.
  // The left band is filled only by steps whose range starts at node 0, so
  // the window starts there too (w0 = 0); the right band's window ends at n.
  void fill_band(bool left_end, const double* src, std::int64_t w0, std::int64_t first, std::int64_t len,
                 double* band) const {
    const std::size_t e = static_cast<std::size_t>(end_nodes);
    const double* tail = src + (n - end_nodes - w0);
    for (std::int64_t k = 0; k < len; ++k) {
      const std::int64_t j = first + k;
      if (left_end) {
        band[k] = node_value(*policy, src, e, j, h);
      } else if (j >= n - end_nodes) {
        band[k] = node_value(*policy, tail, e, j - (n - end_nodes), h);
      } else {
        // Nodes left of the window lie below what the region's blocks read.
        band[k] = j >= w0 ? src[j - w0] : 0.0;
      }
    }
  }
};

Status VariableStencil::steps(std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b,
                              ScratchPool<double>& pool) const {
  const std::int64_t n = static_cast<std::int64_t>(n_);
  b.values.resize(n_, 0.0);
  const std::int64_t bl = round_up(-lowest_, static_cast<std::int64_t>(kBlock));
  const std::int64_t br = round_up(highest_, static_cast<std::int64_t>(kBlock));
  const std::int64_t e = highest_ - lowest_ + static_cast<std::int64_t>(kBlock) + 8;
  const bool local_ghosts = a.grid.boundary.tag != BoundaryTag::Periodic;
  if (!local_ghosts || n < 2 * e) {
    for (std::size_t k = 1; k <= n_steps; ++k) {
      QV_TRY(poll_interrupt());
      step(k % 2 == 1 ? a : b, k % 2 == 1 ? b : a, pool);
    }
    return check_all_finite(n_steps % 2 == 1 ? b.values : a.values);
  }
  Pipeline pipe{this,
                &a.grid.boundary,
                a.grid.spacing(),
                n,
                bl,
                br,
                e,
                std::max({kChunkNodes, round_up(e, static_cast<std::int64_t>(kBlock)), bl + br + 2 * static_cast<std::int64_t>(kBlock)}),
                zones_of(n, static_cast<std::int64_t>(blocks_.size()), lowest_, highest_),
                best_stencil_isa()};
  // Regions of whole blocks (region r: blocks r·chunk .. of the plan, at
  // least per_worker blocks except the last, which ends at n), each with its
  // private storage, taken once.
  const std::size_t n_blocks = blocks_.size();
  const std::uint64_t per_worker = std::max<std::uint64_t>(parallel_threshold(), kMinNodesPerWorker) / kBlock;
  const ChunkPlan plan = plan_chunks(n_blocks, detail::on_pool_thread() ? 1 : thread_budget(), per_worker);
  const std::int64_t per_region = pipe.storage(static_cast<std::int64_t>(plan.chunk * kBlock));
  PooledVector<double> scratch(pool, static_cast<std::size_t>(per_region) * plan.chunks);
  struct Round {
    const Pipeline* pipe;
    std::size_t steps;
    const double* in;
    double* out;
    double* scratch;
    std::int64_t per_region;
    std::size_t chunk;
    std::size_t n_blocks;
    static void run(void* ctx, std::size_t r) {
      const Round* x = static_cast<const Round*>(ctx);
      const std::size_t b0 = r * x->chunk;
      const std::size_t b1 = std::min(x->n_blocks, b0 + x->chunk);
      x->pipe->region(x->steps, x->in, x->out, static_cast<std::int64_t>(b0 * kBlock),
                      std::min<std::int64_t>(x->pipe->n, static_cast<std::int64_t>(b1 * kBlock)),
                      x->scratch + static_cast<std::size_t>(x->per_region) * r);
    }
  };
  GridFn1D<double>* bufs[2] = {&a, &b};
  std::size_t done = 0;
  int cur = 0;
  while (done < n_steps) {
    QV_TRY(poll_interrupt());
    Round round{&pipe, std::min(kRoundSteps, n_steps - done), bufs[cur]->values.data(),
                bufs[1 - cur]->values.data(), scratch.data(), per_region, plan.chunk, n_blocks};
    if (plan.inline_run())
      Round::run(&round, 0);
    else
      detail::run_chunks(plan.chunks, plan.workers, &Round::run, &round);
    done += round.steps;
    cur = 1 - cur;
  }
  // The result belongs in b after an odd count of steps, in a after an even one.
  GridFn1D<double>& result = n_steps % 2 == 1 ? b : a;
  if (bufs[cur] != &result) std::swap(a.values, b.values);
  return check_all_finite(result.values);
}

}  // namespace quorvane
