#include "foundation/fixed_stencil.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/boundary.hpp"
#include "foundation/double_lanes.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/merged_taps.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {

namespace {

// Weights by integer offset, merged as they are added.
class WeightList {
 public:
  void add(std::int64_t m, long double w) { merge_or_append(m_, w_, count_, m, w); }
  std::size_t count() const { return count_; }
  std::int64_t offset(std::size_t k) const { return m_[k]; }
  long double weight(std::size_t k) const { return w_[k]; }

 private:
  std::size_t count_ = 0;
  std::array<std::int64_t, FixedStencil::kMaxTaps> m_{};
  std::array<long double, FixedStencil::kMaxTaps> w_{};
};

// Adds scale · (row at node c) to the weights: the row's table from its most
// negative offset, divided by its divisor.
template <std::size_t N>
void add_row(WeightList& list, const fd_detail::RowTable<N>& row, std::int64_t c, long double scale) {
  constexpr std::int64_t kHalf = static_cast<std::int64_t>(N / 2);
  for (std::size_t j = 0; j < N; ++j) {
    if (row.c[j] == 0.0) continue;
    list.add(c + static_cast<std::int64_t>(j) - kHalf,
             scale * static_cast<long double>(row.c[j]) / static_cast<long double>(row.divisor));
  }
}

// Adds ω times the septic value at node offset q (as a combination of node
// values) to the weights.
void add_septic_sample(WeightList& list, long double omega, long double q) {
  const long double fl = std::floor(q);
  const std::int64_t c = static_cast<std::int64_t>(fl);
  const std::array<long double, 8> b = septic_basis(q - fl);
  list.add(c, omega * b[0]);
  list.add(c + 1, omega * b[4]);
  add_row(list, fd_detail::kD1_9pt, c, omega * b[1]);
  add_row(list, fd_detail::kD2_7pt, c, omega * b[2]);
  add_row(list, fd_detail::kD3_7pt, c, omega * b[3]);
  add_row(list, fd_detail::kD1_9pt, c + 1, omega * b[5]);
  add_row(list, fd_detail::kD2_7pt, c + 1, omega * b[6]);
  add_row(list, fd_detail::kD3_7pt, c + 1, omega * b[7]);
}

// Where the loop reads: the centre of node i and its neighbours at ±m_k.
// One line: u + i, u + i ± m_k.
struct LineTaps {
  const double* u;
  const std::int64_t* m;
  const double* centre(std::size_t i) const { return u + i; }
  const double* plus(std::size_t k, std::size_t i) const { return u + i + m[k]; }
  const double* minus(std::size_t k, std::size_t i) const { return u + i - m[k]; }
};
// Parallel lines: node i of the output row has its centre at c + i and its
// neighbours at plus[k] + i, minus[k] + i.
struct AcrossTaps {
  const double* c;
  const double* const* p;
  const double* const* q;
  const double* centre(std::size_t i) const { return c + i; }
  const double* plus(std::size_t k, std::size_t i) const { return p[k] + i; }
  const double* minus(std::size_t k, std::size_t i) const { return q[k] + i; }
};

// Nodes [i, i + L·U) as U vectors of L lanes with their sums in registers.
template <int L, int U, class Taps>
[[gnu::always_inline]] inline void stencil_block(const double* w, std::size_t taps, const Taps& at, double* out,
                                                 std::size_t i) {
  using V = typename DoubleLanes<L>::type;
  V c[U], acc[U];
  const double* cp = at.centre(i);
  for (int u = 0; u < U; ++u) {
    __builtin_memcpy(&c[u], cp + u * L, sizeof(V));
    acc[u] = V{};
  }
  for (std::size_t k = 0; k < taps; ++k) {
    const double wk = w[k];
    const double* up = at.plus(k, i);
    const double* um = at.minus(k, i);
    for (int u = 0; u < U; ++u) {
      V a, b;
      __builtin_memcpy(&a, up + u * L, sizeof(V));
      __builtin_memcpy(&b, um + u * L, sizeof(V));
      acc[u] = acc[u] + wk * ((a - c[u]) + (b - c[u]));
    }
  }
  for (int u = 0; u < U; ++u) {
    const V r = c[u] + acc[u];
    __builtin_memcpy(out + i + u * L, &r, sizeof(V));
  }
}

// The loop over `count` nodes: blocks of U vectors of L lanes, then of two
// and of one, then single nodes.  Every node's value is formed by the same
// operations in the same order whatever the block, the lane count and the
// instruction set.
template <int L, int U, class Taps>
[[gnu::always_inline]] inline void stencil_loop(const FixedStencil& st, const Taps& at, double* out,
                                                std::size_t count) {
  const std::size_t taps = st.taps();
  const double* w = st.weights();
  constexpr std::size_t kBlock = static_cast<std::size_t>(L) * U;
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) stencil_block<L, U>(w, taps, at, out, i);
  if constexpr (U > 2)
    for (; i + 2 * L <= count; i += 2 * L) stencil_block<L, 2>(w, taps, at, out, i);
  for (; i + L <= count; i += L) stencil_block<L, 1>(w, taps, at, out, i);
  for (; i < count; ++i) stencil_block<1, 1>(w, taps, at, out, i);
}

template <class Taps>
void stencil_baseline(const FixedStencil& st, const Taps& at, double* out, std::size_t count) {
  stencil_loop<2, 4>(st, at, out, count);
}
template <class Taps>
__attribute__((target("avx2"))) void stencil_avx2(const FixedStencil& st, const Taps& at, double* out,
                                                  std::size_t count) {
  stencil_loop<4, 4>(st, at, out, count);
}
template <class Taps>
__attribute__((target("avx512f"))) void stencil_avx512(const FixedStencil& st, const Taps& at, double* out,
                                                       std::size_t count) {
  stencil_loop<8, 4>(st, at, out, count);
}

template <class Taps>
void run_stencil(StencilIsa isa, const FixedStencil& s, const Taps& at, double* out, std::size_t count) {
  switch (isa) {
    case StencilIsa::Avx512:
      return stencil_avx512(s, at, out, count);
    case StencilIsa::Avx2:
      return stencil_avx2(s, at, out, count);
    case StencilIsa::Baseline:
      break;
  }
  stencil_baseline(s, at, out, count);
}

}  // namespace

std::optional<FixedStencil> FixedStencil::of_septic_samples(std::span<const StencilSample> samples,
                                                            std::size_t max_reach) {
  if (samples.size() > kMaxSamples) return std::nullopt;
  const long double limit = static_cast<long double>(max_reach) + 6.0L;
  for (const StencilSample& s : samples)
    if (!(std::fabs(s.offset) <= limit)) return std::nullopt;  // also NaN
  WeightList w;
  for (const StencilSample& s : samples) add_septic_sample(w, s.weight, s.offset);
  // Ŵ_m = (W_m + W_−m)/2 for m >= 1; W_0 is implied by the difference form.
  WeightList sym;
  for (std::size_t k = 0; k < w.count(); ++k) {
    const std::int64_t m = w.offset(k);
    if (m != 0) sym.add(m < 0 ? -m : m, 0.5L * w.weight(k));
  }
  FixedStencil out;
  for (std::size_t k = 0; k < sym.count(); ++k) {
    const double wd = static_cast<double>(sym.weight(k));
    if (wd == 0.0) continue;
    out.offsets_[out.taps_] = sym.offset(k);
    out.weights_[out.taps_] = wd;
    ++out.taps_;
    out.reach_ = std::max(out.reach_, static_cast<std::size_t>(sym.offset(k)));
  }
  if (out.reach_ > max_reach) return std::nullopt;
  // Taps by increasing offset (the order of the sum).
  std::array<std::size_t, kMaxTaps> order{};
  for (std::size_t k = 0; k < out.taps_; ++k) order[k] = k;
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(out.taps_),
            [&](std::size_t a, std::size_t b) { return out.offsets_[a] < out.offsets_[b]; });
  FixedStencil sorted = out;
  for (std::size_t k = 0; k < out.taps_; ++k) {
    sorted.offsets_[k] = out.offsets_[order[k]];
    sorted.weights_[k] = out.weights_[order[k]];
  }
  return sorted;
}

bool stencil_isa_supported(StencilIsa isa) {
  switch (isa) {
    case StencilIsa::Baseline:
      return true;
    case StencilIsa::Avx2:
      return __builtin_cpu_supports("avx2");
    case StencilIsa::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

StencilIsa best_stencil_isa() {
  static const StencilIsa best = stencil_isa_supported(StencilIsa::Avx512) ? StencilIsa::Avx512
                                 : stencil_isa_supported(StencilIsa::Avx2) ? StencilIsa::Avx2
                                                                           : StencilIsa::Baseline;
  return best;
}

namespace {

// Chosen while the library is loaded, by one thread: a fork can then never
// copy the choice half made (a child would wait for its guard for ever).
[[maybe_unused]] const StencilIsa g_isa_at_load = best_stencil_isa();

}  // namespace

void apply_fixed_stencil(StencilIsa isa, const FixedStencil& s, const double* u, double* out, std::size_t count) {
  run_stencil(isa, s, LineTaps{u, s.offsets()}, out, count);
}

void apply_fixed_stencil_across(StencilIsa isa, const FixedStencil& s, const double* centre,
                                const double* const* plus, const double* const* minus, double* out,
                                std::size_t count) {
  run_stencil(isa, s, AcrossTaps{centre, plus, minus}, out, count);
}

namespace {

// Bands of at most this many values are built on the stack of the thread
// that needs them.
constexpr std::size_t kStackBand = 256;

// The values at nodes first .. first + len − 1 of src, ghosts from its policy.
void fill_band(const GridFn1D<double>& src, std::int64_t first, std::size_t len, double* band) {
  const std::size_t n = src.values.size();
  const double h = src.grid.spacing();
  for (std::size_t k = 0; k < len; ++k)
    band[k] = node_value(src.grid.boundary, src.values.data(), n, first + static_cast<std::int64_t>(k), h);
}

// Nodes [b, e) of the stencil over src into out.  Nodes [0, reach) read the
// left band (nodes −reach .. 2·reach − 1), nodes [n − reach, n) the right band
// (n − 2·reach .. n + reach − 1), the others the source itself; with
// 2·reach < n both bands hold real nodes beyond their ghosts.  lu and ru point
// at nodes 0 and n − reach of the bands, or are null, in which case a band
// the range needs is built here (3·reach <= kStackBand).
void stencil_range(const FixedStencil& s, StencilIsa isa, const GridFn1D<double>& src, double* out, std::size_t b,
                   std::size_t e, const double* lu, const double* ru) {
  const std::size_t n = src.values.size();
  const std::size_t reach = s.reach();
  const double* values = src.values.data();
  if (reach == 0) {
    apply_fixed_stencil(isa, s, values + b, out + b, e - b);
    return;
  }
  const std::int64_t r = static_cast<std::int64_t>(reach);
  const std::size_t inner_end = n - reach;
  double band[kStackBand];
  if (b < reach) {
    if (lu == nullptr) {
      fill_band(src, -r, 3 * reach, band);
      lu = band + reach;
    }
    const std::size_t end = std::min(e, reach);
    apply_fixed_stencil(isa, s, lu + b, out + b, end - b);
    b = end;
  }
  if (b < e && b < inner_end) {
    const std::size_t end = std::min(e, inner_end);
    apply_fixed_stencil(isa, s, values + b, out + b, end - b);
    b = end;
  }
  if (b < e) {
    if (ru == nullptr) {
      fill_band(src, static_cast<std::int64_t>(n) - 2 * r, 3 * reach, band);
      ru = band + reach;
    }
    apply_fixed_stencil(isa, s, ru + (b - inner_end), out + b, e - b);
  }
}

}  // namespace

void fixed_stencil_step(const FixedStencil& s, const GridFn1D<double>& src, GridFn1D<double>& dst,
                        ScratchPool<double>& pool) {
  const std::size_t n = src.values.size();
  const std::size_t reach = s.reach();
  dst.values.resize(n, 0.0);
  const StencilIsa isa = best_stencil_isa();
  double* out = dst.values.data();
  const std::size_t len = 3 * reach;
  if (len <= kStackBand) {
    parallel_ranges_1d(
        n, [&](std::size_t b, std::size_t e) { stencil_range(s, isa, src, out, b, e, nullptr, nullptr); },
        kStencilMinNodesPerWorker);
    return;
  }
  // Long bands are built once, in buffers from the pool.
  std::vector<double> left = pool.take(len);
  std::vector<double> right = pool.take(len);
  const std::int64_t r = static_cast<std::int64_t>(reach);
  fill_band(src, -r, len, left.data());
  fill_band(src, static_cast<std::int64_t>(n) - 2 * r, len, right.data());
  const double* lu = left.data() + reach;
  const double* ru = right.data() + reach;
  parallel_ranges_1d(
      n, [&](std::size_t b, std::size_t e) { stencil_range(s, isa, src, out, b, e, lu, ru); },
      kStencilMinNodesPerWorker);
  for (std::vector<double>* v : {&left, &right}) {
    v->clear();
    pool.give(std::move(*v));
  }
}

std::size_t stencil_workers(std::size_t n, std::size_t budget, std::uint64_t threshold) {
  const std::uint64_t per = std::max<std::uint64_t>(threshold, kStencilMinNodesPerWorker);
  return std::max<std::size_t>(1, plan_chunks(n, budget, per).workers);
}

namespace {

// The steps of one evolution as a wavefront (detail::run_wavefront): the n
// nodes cut into `chunks` near-equal chunks, chunk k of step p read from
// bufs[p % 2] and written into bufs[(p + 1) % 2].  A chunk reads only its
// own nodes and `reach` nodes on either side, folded at the ends (the ring
// neighbour covers the periodic fold), so with every chunk at least
// 2·reach + 1 nodes long its step depends on the chunks next to it alone.
struct StepWave {
  const FixedStencil* s;
  StencilIsa isa;
  GridFn1D<double>* bufs[2];
  std::size_t n;
  std::size_t chunks;

  static void step_chunk(void* ctx, std::uint64_t p, std::size_t k) {
    const auto* w = static_cast<const StepWave*>(ctx);
    const std::size_t b = k * w->n / w->chunks;
    const std::size_t e = (k + 1) * w->n / w->chunks;
    stencil_range(*w->s, w->isa, *w->bufs[p % 2], w->bufs[(p + 1) % 2]->values.data(), b, e, nullptr, nullptr);
  }
};

// Chunks of a wavefront over n nodes for `workers` threads: at least six per
// worker and otherwise about 4096 nodes each (a few microseconds of work, so
// that a chunk held by a preempted thread blocks little), each at least
// max(2·reach + 1, 512) nodes.
std::size_t wave_chunks(std::size_t n, std::size_t workers, std::size_t reach) {
  const std::size_t min_len = std::max<std::size_t>(2 * reach + 1, 512);
  const std::size_t most = std::max<std::size_t>(n / min_len, 1);
  return std::min(std::max(6 * workers, n / 4096), most);
}

}  // namespace

Status fixed_stencil_steps(const FixedStencil& s, std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b,
                           ScratchPool<double>& pool) {
  const std::size_t n = a.values.size();
  b.values.resize(n, 0.0);
  const std::size_t workers =
      detail::on_pool_thread() ? 1 : stencil_workers(n, thread_budget(), parallel_threshold());
  const std::size_t chunks = wave_chunks(n, workers, s.reach());
  if (workers <= 1 || chunks < 2 || 3 * s.reach() > kStackBand) {
    for (std::size_t k = 1; k <= n_steps; ++k) {
      QV_TRY(poll_interrupt());
      fixed_stencil_step(s, k % 2 == 1 ? a : b, k % 2 == 1 ? b : a, pool);
    }
  } else {
    StepWave wave{&s, best_stencil_isa(), {&a, &b}, n, chunks};
    QV_TRY(detail::run_wavefront(n_steps, chunks, workers, &StepWave::step_chunk, &wave));
  }
  return check_all_finite(n_steps % 2 == 1 ? b.values : a.values);
}

}  // namespace quorvane
