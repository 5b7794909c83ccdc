#include "multid/frozen_weights.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "diffusion1d/septic_expansion.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/worker_pool.hpp"

namespace quorvane {

bool steps_by_frozen_rule(const DiffusionChernoff& k) {
  if (k.coeffs.uniform_a()) return true;
  if (k.coeffs.kind() == CoeffSource::Kind::Constant) return false;
  const std::optional<double> d1 = k.coeffs.fn(1).uniform_value();
  const std::optional<double> d2 = k.coeffs.fn(2).uniform_value();
  return d1 && d2 && *d1 == 0.0 && *d2 == 0.0;
}

namespace {

// One sample of the five-node rule, ω times the septic value at node offset
// q, as weights of the ten nodes first .. first + 9 around the node.
struct SampleTerms {
  double omega;
  std::int64_t first;
  double node_w[10];
};

void septic_sample(double omega, double q, bool weights, SampleTerms& t) {
  const double fl = std::floor(q);
  t.omega = omega;
  t.first = static_cast<std::int64_t>(fl) - 4;
  std::fill(std::begin(t.node_w), std::end(t.node_w), 0.0);
  if (!weights) return;
  const std::array<double, 8> basis = septic_basis(q - fl);
  double b[8];
  std::copy(basis.begin(), basis.end(), b);
  kSepticExpansion.add_node_weights(b, t.node_w);
}

// Offsets 0 .. kMaxNodeTaps of a sorted, duplicate-free merge.
std::uint32_t merge_offsets(const std::uint32_t* a, std::uint32_t na, const std::uint32_t* b, std::uint32_t nb,
                            std::uint32_t* out, std::uint32_t cap) {
  std::uint32_t i = 0, j = 0, n = 0;
  while (i < na || j < nb) {
    std::uint32_t v;
    if (j >= nb || (i < na && a[i] < b[j]))
      v = a[i++];
    else if (i >= na || b[j] < a[i])
      v = b[j++];
    else {
      v = a[i++];
      ++j;
    }
    if (n == cap) return cap + 1;
    out[n++] = v;
  }
  return n;
}

// The kernel's grid serves the axis: the same node positions and septic
// sampling of the axis (what its taps depend on).
bool kernel_on_axis(const DiffusionChernoff& k, const Grid1D<double>& axis) {
  return axis.interp.tag == InterpTag::SepticHermite && k.grid.n == axis.n && k.grid.xmin == axis.xmin &&
         k.grid.xmax == axis.xmax && axis.n >= 4;
}

}  // namespace

bool frozen_node_taps(double a, double tau, double h, bool weights, NodeTaps& out) {
  out.count = 0;
  if (!std::isfinite(a) || a < 0.0) return false;
  // Offsets in node units of the pairs ±2·sqrt(τ·a) and ±2·sqrt(3·a·τ).
  const double q1 = 2.0 * std::sqrt(a * tau) / h;
  const double q3 = 2.0 * std::sqrt(3.0 * a * tau) / h;
  if (!(q3 <= static_cast<double>(kMaxSweepReach) - 6.0) || !(q1 >= 0.0)) return false;  // also NaN
  // The samples at +q and their mirrors at −q: the septic rule is symmetric
  // under x -> −x, so the sample at −q reads the mirrored nodes with the
  // mirrored weights (formed once, for +q).
  SampleTerms samples[4];
  septic_sample(kFiveNodeW1, q1, weights, samples[0]);
  septic_sample(kFiveNodeW3, q3, weights, samples[2]);
  for (const int k : {0, 2}) {
    SampleTerms& m = samples[k + 1];
    m.omega = samples[k].omega;
    m.first = -samples[k].first - 9;
    for (int j = 0; j < 10; ++j) m.node_w[j] = samples[k].node_w[9 - j];
  }
  // Every |d| >= 1 a sample touches, increasing: the union of the samples'
  // windows folded onto d >= 1, each an interval [lo, hi].
  struct Span {
    std::int64_t lo, hi;
  };
  Span spans[4];
  for (int k = 0; k < 4; ++k) {
    const std::int64_t f = samples[k].first, l = f + 9;
    spans[k] = f >= 1 ? Span{f, l} : l <= -1 ? Span{-l, -f} : Span{1, std::max(-f, l)};
  }
  std::sort(spans, spans + 4, [](const Span& a, const Span& b) { return a.lo < b.lo; });
  // The merged intervals and the slot of each one's first offset.
  Span merged[4];
  std::uint32_t first_slot[4];
  int spans_count = 0;
  std::uint32_t count = 0;
  for (const Span& sp : spans) {
    if (spans_count > 0 && sp.lo <= merged[spans_count - 1].hi + 1) {
      Span& last = merged[spans_count - 1];
      if (sp.hi > last.hi) {
        count += static_cast<std::uint32_t>(sp.hi - last.hi);
        last.hi = sp.hi;
      }
      continue;
    }
    first_slot[spans_count] = count;
    merged[spans_count++] = sp;
    count += static_cast<std::uint32_t>(sp.hi - sp.lo + 1);
  }
  if (count > kMaxNodeTaps) return false;
  out.count = count;
  for (int k = 0; k < spans_count; ++k)
    for (std::int64_t d = merged[k].lo; d <= merged[k].hi; ++d)
      out.m[first_slot[k] + static_cast<std::uint32_t>(d - merged[k].lo)] = static_cast<std::uint32_t>(d);
  if (!weights) return true;
  // The weight of the node at offset d: ω times each sample's node weights,
  // added from zero in the order q1, −q1, q3, −q3 (for d and −d apart); then
  // Ŵ_m = (W_m + W_−m)/2.
  double plus[kMaxNodeTaps] = {}, minus[kMaxNodeTaps] = {};
  const auto slot = [&](std::int64_t m) {
    int k = 0;
    while (m > merged[k].hi) ++k;
    return first_slot[k] + static_cast<std::uint32_t>(m - merged[k].lo);
  };
  for (const SampleTerms& t : samples) {
    if (t.first >= 1) {
      // The window lies in one merged interval: consecutive slots.
      double* at = plus + slot(t.first);
      for (int j = 0; j < 10; ++j) at[j] += t.omega * t.node_w[j];
    } else if (t.first + 9 <= -1) {
      double* at = minus + slot(-t.first - 9);
      for (int j = 0; j < 10; ++j) at[9 - j] += t.omega * t.node_w[j];
    } else {
      for (int j = 0; j < 10; ++j) {
        const std::int64_t d = t.first + j;
        if (d > 0)
          plus[slot(d)] += t.omega * t.node_w[j];
        else if (d < 0)
          minus[slot(-d)] += t.omega * t.node_w[j];
      }
    }
  }
  for (std::uint32_t k = 0; k < count; ++k) out.w[k] = 0.5 * (plus[k] + minus[k]);
  return true;
}

std::optional<LineRule> LineRule::of(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis) {
  if (!steps_by_frozen_rule(k) || !kernel_on_axis(k, axis)) return std::nullopt;
  LineRule r;
  r.kernel_ = &k;
  r.tau_ = tau;
  r.h_ = axis.spacing();
  if (const std::optional<double> a = k.coeffs.uniform_a()) {
    // The constant stencil of the 1-D kernel, at any reach.
    if (!std::isfinite(*a) || *a < 0.0) return std::nullopt;
    StencilSample s[FixedStencil::kMaxSamples];
    const std::size_t count = constant_rule_samples(*a, tau, axis, kFiveNodeRule, s);
    const std::optional<FixedStencil> st =
        FixedStencil::of_septic_samples(std::span<const StencilSample>(s, count), kMaxSweepReach);
    if (!st || st->taps() > kMaxNodeTaps) return std::nullopt;
    NodeTaps t;
    t.count = static_cast<std::uint32_t>(st->taps());
    for (std::size_t j = 0; j < st->taps(); ++j) {
      t.m[j] = static_cast<std::uint32_t>(st->offsets()[j]);
      t.w[j] = st->weights()[j];
    }
    r.constant_ = t;
  }
  return r;
}

bool LineRule::taps(std::size_t p, bool weights, NodeTaps& out) const {
  if (constant_) {
    out = *constant_;
    return true;
  }
  const Result<double> a = kernel_->coeffs.a(kernel_->grid.node(p));
  return a.ok() && frozen_node_taps(*a, tau_, h_, weights, out);
}

namespace {

std::atomic<std::uint64_t> g_tables_built{0};

template <class V>
std::uint64_t capacity_bytes(const V& v) {
  return static_cast<std::uint64_t>(v.capacity()) * sizeof(typename V::value_type);
}

// The bytes of a table of these many weights, offsets, blocks and entry
// indices (TapTable::bytes), known before it is filled.
std::uint64_t table_bytes(std::size_t weights, std::size_t offsets, std::size_t blocks, std::size_t entry_begins) {
  return static_cast<std::uint64_t>(weights) * sizeof(double) +
         static_cast<std::uint64_t>(offsets) * sizeof(std::uint32_t) +
         static_cast<std::uint64_t>(blocks) * sizeof(TapBlock) +
         static_cast<std::uint64_t>(entry_begins) * sizeof(std::size_t);
}

}  // namespace

std::uint64_t tap_tables_built() noexcept { return g_tables_built.load(std::memory_order_relaxed); }

std::uint64_t TapChunk::bytes() const {
  return capacity_bytes(table.w) + capacity_bytes(table.offsets) + capacity_bytes(table.blocks) +
         capacity_bytes(table.entry_begin) + capacity_bytes(rules) + capacity_bytes(lanes) +
         capacity_bytes(plan.blocks) + capacity_bytes(plan.offsets);
}

std::uint64_t TapTable::bytes() const {
  return table_bytes(w.size(), offsets.size(), blocks.size(), entry_begin.size());
}

namespace {

// Lanes of a block at most (a sweep across takes lanes in panels of a
// multiple of this, so no block straddles two panels), and the taps a block
// may add to the most any of its lanes has before a new block starts.
constexpr std::uint32_t kMaxBlockLanes = 64;
constexpr std::uint32_t kBlockSlack = 2;

// Entries per chunk of the builds, so that a chunk is well under a
// millisecond of work.
constexpr std::size_t kNodesPerChunk = 4096;

using EntryPlan = TapEntryPlan;

// Sets the shape of a table of `lines` lines in `layout` on an axis of n
// nodes; returns the lanes an entry plans (one for a shared table).
std::size_t shape_table(TapTable& t, TapLayout layout, std::size_t lines, std::size_t n) {
  t.layout = layout;
  t.shared = layout == TapLayout::Across && lines == 1;
  t.entries = layout == TapLayout::Along ? lines : n;
  t.lanes = layout == TapLayout::Along ? n : (t.shared ? 0 : lines);
  return t.shared ? 1 : t.lanes;
}

// Appends entry e's planned blocks and offsets to t, its weights from w_base
// on (the caller sizes t.w).
void append_entry(TapTable& t, std::size_t e, const EntryPlan& p, std::size_t w_base) {
  t.entry_begin[e] = t.blocks.size();
  const std::size_t m_base = t.offsets.size();
  for (TapBlock b : p.blocks) {
    b.m_at += m_base;
    b.w_at += w_base;
    t.blocks.push_back(b);
  }
  t.offsets.insert(t.offsets.end(), p.offsets.begin(), p.offsets.end());
}

// Groups lanes 0 .. lanes − 1 into blocks of consecutive lanes over the
// union of their taps.  taps(l, scratch) gives lane l's taps (at least its
// offsets), formed in scratch or kept elsewhere, or null when it has none.
template <class Taps>
void plan_entry(std::size_t lanes, bool shared, const Taps& taps, EntryPlan& e) {
  e.blocks.clear();
  e.offsets.clear();
  e.weights = 0;
  e.reach = 0;
  e.ok = true;
  NodeTaps scratch;
  std::uint32_t uni[kMaxNodeTaps + kBlockSlack + 1], next[kMaxNodeTaps + kBlockSlack + 1];
  std::uint32_t nu = 0, most = 0;
  TapBlock cur;
  const auto close = [&] {
    cur.m_at = e.offsets.size();
    cur.taps = nu;
    cur.w_at = e.weights;
    e.offsets.insert(e.offsets.end(), uni, uni + nu);
    e.weights += static_cast<std::size_t>(nu) * (shared ? 1 : cur.lanes);
    if (nu > 0) e.reach = std::max(e.reach, uni[nu - 1]);
    e.blocks.push_back(cur);
  };
  for (std::size_t l = 0; l < lanes; ++l) {
    const NodeTaps* t = taps(l, scratch);
    if (t == nullptr) {
      e.ok = false;
      return;
    }
    if (l > 0 && cur.lanes < kMaxBlockLanes && l % kMaxBlockLanes != 0) {
      const std::uint32_t cap = std::max(most, t->count) + kBlockSlack;
      const std::uint32_t n = merge_offsets(uni, nu, t->m, t->count, next, cap);
      if (n <= cap) {
        std::copy(next, next + n, uni);
        nu = n;
        most = std::max(most, t->count);
        ++cur.lanes;
        continue;
      }
    }
    if (l > 0) close();
    cur = TapBlock{static_cast<std::uint32_t>(l), 1, 0, 0, 0};
    std::copy(t->m, t->m + t->count, uni);
    nu = t->count;
    most = t->count;
  }
  if (lanes > 0) close();
}

// Writes the weights of one entry's blocks (second pass): lane l's weight
// for each offset of its block's union, zero where the lane has no tap.
template <class Taps>
bool fill_entry(const TapBlock* blocks, std::size_t count, const std::uint32_t* offsets, double* w, bool shared,
                const Taps& taps) {
  NodeTaps scratch;
  for (std::size_t b = 0; b < count; ++b) {
    const TapBlock& blk = blocks[b];
    const std::uint32_t* m = offsets + blk.m_at;
    for (std::uint32_t l = 0; l < (shared ? 1u : blk.lanes); ++l) {
      const NodeTaps* t = taps(blk.first + l, scratch);
      if (t == nullptr) return false;
      const std::size_t stride = shared ? 1 : blk.lanes;
      std::uint32_t j = 0;
      for (std::uint32_t k = 0; k < blk.taps; ++k) {
        double v = 0.0;
        if (j < t->count && t->m[j] == m[k]) v = t->w[j++];
        w[blk.w_at + k * stride + l] = v;
      }
      if (j != t->count) return false;  // a tap outside the union: the offsets changed
    }
  }
  return true;
}

// Runs body(chunk) for every chunk on the pool (or on the calling thread),
// the calling thread polling for an interrupt between its chunks.
template <class Body>
Status for_chunks_polled(std::size_t chunks, bool pooled, const Body& body) {
  if (!pooled) {
    for (std::size_t c = 0; c < chunks; ++c) body(c);
    return ok_status();
  }
  const auto run = [](void* p, std::size_t c) { (*static_cast<const Body*>(p))(c); };
  const std::size_t threads = detail::on_pool_thread() ? 1 : thread_budget();
  return detail::run_chunks_polled(chunks, threads, run, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace

bool build_tap_chunk(TapLayout layout, std::span<const DiffusionChernoff> kernels, double tau,
                     const Grid1D<double>& axis, TapChunk& chunk) {
  if (kernels.empty()) return false;
  chunk.rules.clear();
  for (const DiffusionChernoff& k : kernels) {
    std::optional<LineRule> r = LineRule::of(k, tau, axis);
    if (!r) return false;
    chunk.rules.push_back(*r);
  }
  const std::vector<LineRule>& rules = chunk.rules;
  TapTable& table = chunk.table;
  const std::size_t lanes = shape_table(table, layout, rules.size(), axis.n);
  const bool shared = table.shared;
  table.reach = 0;
  table.entry_begin.assign(table.entries + 1, 0);
  table.blocks.clear();
  table.offsets.clear();
  table.w.clear();
  chunk.lanes.resize(lanes);
  const auto cached = [&](std::size_t l, NodeTaps&) -> const NodeTaps* { return &chunk.lanes[l]; };
  for (std::size_t e = 0; e < table.entries; ++e) {
    for (std::size_t l = 0; l < lanes; ++l) {
      const bool ok = layout == TapLayout::Along ? rules[e].taps(l, true, chunk.lanes[l])
                                                 : rules[l].taps(e, true, chunk.lanes[l]);
      if (!ok) return false;
    }
    plan_entry(lanes, shared, cached, chunk.plan);
    const std::size_t w_base = table.w.size();
    append_entry(table, e, chunk.plan, w_base);
    table.w.resize(w_base + chunk.plan.weights);
    table.reach = std::max(table.reach, chunk.plan.reach);
    const std::size_t b0 = table.entry_begin[e];
    if (!fill_entry(table.blocks.data() + b0, table.blocks.size() - b0, table.offsets.data(), table.w.data(), shared,
                    cached))
      return false;
  }
  table.entry_begin[table.entries] = table.blocks.size();
  return true;
}

Result<std::shared_ptr<const TapTable>> build_tap_table(TapLayout layout, std::span<const DiffusionChernoff> kernels,
                                                        double tau, const Grid1D<double>& axis,
                                                        const TapAdmit& admit, bool pooled) {
  using Table = std::shared_ptr<const TapTable>;
  if (kernels.empty()) return Table{};
  if (!pooled && !admit) {
    // One pass on the calling thread (build_tap_chunk forms the rules itself).
    TapChunk chunk;
    if (!build_tap_chunk(layout, kernels, tau, axis, chunk)) return Table{};
    g_tables_built.fetch_add(1, std::memory_order_relaxed);
    return Table(std::make_shared<const TapTable>(std::move(chunk.table)));
  }
  std::vector<LineRule> rules;
  rules.reserve(kernels.size());
  for (const DiffusionChernoff& k : kernels) {
    std::optional<LineRule> r = LineRule::of(k, tau, axis);
    if (!r) return Table{};
    rules.push_back(*r);
  }
  auto table = std::make_shared<TapTable>();
  const std::size_t lanes = shape_table(*table, layout, rules.size(), axis.n);
  const bool shared = table->shared;
  // taps(e, l, weights, t): lane l of entry e.
  const auto taps = [&](std::size_t e, std::size_t l, bool weights, NodeTaps& t) {
    return layout == TapLayout::Along ? rules[e].taps(l, weights, t) : rules[l].taps(e, weights, t);
  };
  const std::size_t entries = table->entries;
  const std::size_t per_chunk = std::max<std::size_t>(1, kNodesPerChunk / std::max<std::size_t>(lanes, 1));
  const std::size_t chunks = (entries + per_chunk - 1) / per_chunk;
  // Also before the first chunk: the workers may take every chunk of a short
  // pass before the calling thread polls between chunks.
  if (pooled) QV_TRY(poll_interrupt());
  std::vector<EntryPlan> plans(entries);
  QV_TRY(for_chunks_polled(chunks, pooled, [&](std::size_t c) {
    for (std::size_t e = c * per_chunk; e < std::min(entries, (c + 1) * per_chunk); ++e)
      plan_entry(
          lanes, shared,
          [&](std::size_t l, NodeTaps& t) -> const NodeTaps* { return taps(e, l, false, t) ? &t : nullptr; },
          plans[e]);
  }));
  std::size_t blocks = 0, offsets = 0, weights = 0;
  std::uint32_t reach = 0;
  for (const EntryPlan& p : plans) {
    if (!p.ok) return Table{};
    blocks += p.blocks.size();
    offsets += p.offsets.size();
    weights += p.weights;
    reach = std::max(reach, p.reach);
  }
  const std::uint64_t bytes = table_bytes(weights, offsets, blocks, entries + 1);
  if (admit && !admit(bytes)) return Table{};
  table->reach = reach;
  table->entry_begin.resize(entries + 1);
  table->blocks.reserve(blocks);
  table->offsets.reserve(offsets);
  std::size_t w_at = 0;
  for (std::size_t e = 0; e < entries; ++e) {
    EntryPlan& p = plans[e];
    append_entry(*table, e, p, w_at);
    w_at += p.weights;
    p = EntryPlan{};
  }
  table->entry_begin[entries] = table->blocks.size();
  plans = std::vector<EntryPlan>();
  table->w.resize(weights);
  std::atomic<bool> failed{false};
  QV_TRY(for_chunks_polled(chunks, pooled, [&](std::size_t c) {
    for (std::size_t e = c * per_chunk; e < std::min(entries, (c + 1) * per_chunk); ++e) {
      const std::size_t b0 = table->entry_begin[e];
      if (!fill_entry(table->blocks.data() + b0, table->entry_begin[e + 1] - b0, table->offsets.data(),
                      table->w.data(), shared,
                      [&](std::size_t l, NodeTaps& t) -> const NodeTaps* { return taps(e, l, true, t) ? &t : nullptr; }))
        failed.store(true, std::memory_order_relaxed);
    }
  }));
  if (failed.load()) return Table{};
  g_tables_built.fetch_add(1, std::memory_order_relaxed);
  return Table(std::move(table));
}

std::shared_ptr<const AxisTaps> axis_taps(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis) {
  const std::span<const DiffusionChernoff> one(&k, 1);
  Result<std::shared_ptr<const TapTable>> along = build_tap_table(TapLayout::Along, one, tau, axis, nullptr, false);
  Result<std::shared_ptr<const TapTable>> across = build_tap_table(TapLayout::Across, one, tau, axis, nullptr, false);
  if (!along.ok() || !across.ok() || !*along || !*across) return nullptr;
  auto t = std::make_shared<AxisTaps>();
  t->along = std::move(*along);
  t->across = std::move(*across);
  return t;
}

}  // namespace quorvane
