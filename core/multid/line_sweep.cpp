#include "multid/line_sweep.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <optional>

#include "foundation/boundary.hpp"
#include "foundation/double_lanes.hpp"

namespace quorvane {

std::size_t strang_worker_count(std::size_t n, std::size_t processors) {
  return std::max<std::size_t>(1, std::min(n / 16, std::max<std::size_t>(processors, 1)));
}

std::size_t strang_worker_count(std::size_t n) { return strang_worker_count(n, query_available_threads()); }

namespace {

// The calling thread's line pool, made on its first use.  A plain pointer
// (no thread-local object with a constructor or destructor), so that the
// thread-local storage of a thread is all reserved when the thread is made
// and nothing is allocated for it later, where glibc could only abort: the
// pool itself is allocated by line_worker_pool, whose std::bad_alloc reaches
// the caller, and freed at the thread's end through a pthread key.
thread_local constinit ScratchPool<double>* t_line_pool = nullptr;

void free_line_pool(void* pool) { delete static_cast<ScratchPool<double>*>(pool); }

// The key whose destructor frees a thread's pool when the thread ends, made
// while the library is loaded.  Without a key (the process has used them
// all) the pools of threads that end are not freed: at most kLinePoolBytes
// each.
struct LinePoolKey {
  pthread_key_t key{};
  bool made = false;
};
const LinePoolKey g_line_pool_key = [] {
  LinePoolKey k;
  k.made = pthread_key_create(&k.key, &free_line_pool) == 0;
  return k;
}();

}  // namespace

ScratchPool<double>& line_worker_pool() {
  if (ScratchPool<double>* p = t_line_pool) return *p;
  auto pool = std::make_unique<ScratchPool<double>>();
  pool->limit_free(kLinePoolBytes / sizeof(double));
  // pthread_setspecific allocates only for keys beyond the first 32 of the
  // process; its failure is an allocation failure of this call.
  if (g_line_pool_key.made && pthread_setspecific(g_line_pool_key.key, pool.get()) != 0) throw std::bad_alloc();
  t_line_pool = pool.release();
  return *t_line_pool;
}

namespace {

bool kept_size(std::size_t values) { return values >= kKeptBlockMin / sizeof(double); }

// The large buffers of the fan-out chunk the calling thread runs (null
// outside one, FanOutBuffers::Claim).
thread_local constinit ScratchPool<double>* t_chunk_buffers = nullptr;

}  // namespace

std::vector<double> take_work_buffer(std::size_t n) {
  if (!kept_size(n)) return line_worker_pool().take(n);
  if (ScratchPool<double>* chunk = t_chunk_buffers) {
    for (const std::vector<double>& b : chunk->free_list())
      if (b.capacity() >= n) return chunk->take(n);
  }
  std::optional<std::vector<double>> kept = kept_memory().take<std::vector<double>>(n);
  std::vector<double> v = kept ? std::move(*kept) : std::vector<double>{};
  if (!kept) v.reserve(n);
  v.resize(n);
  return v;
}

void give_work_buffer(std::vector<double> v) {
  if (!kept_size(v.capacity())) {
    line_worker_pool().give(std::move(v));
  } else if (ScratchPool<double>* chunk = t_chunk_buffers) {
    chunk->give(std::move(v));
  } else {
    keep_work_array(std::move(v));
  }
}

AxisLines x_rows(const Box& box) { return AxisLines{box.nx, 1, 1, box.ny * box.nz, box.nx}; }
AxisLines y_lines(const Box& box) { return AxisLines{box.ny, box.nx, box.nx, box.nz, box.nx * box.ny}; }
AxisLines z_lines(const Box& box) { return AxisLines{box.nz, box.nx * box.ny, box.nx * box.ny, 1, box.size()}; }

namespace detail {

Blocks split_blocks(std::size_t count, std::size_t workers) {
  if (count == 0) return Blocks{0, 0};
  const std::size_t w = std::max<std::size_t>(workers, 1);
  const std::size_t per = count / w + (count % w != 0 ? 1 : 0);
  return Blocks{per, count / per + (count % per != 0 ? 1 : 0)};
}

}  // namespace detail

namespace {

// Values per row piece of the row-form sweep: the 2·reach + 1 rows a piece
// reads stay in cache while it is swept down the lines.
constexpr std::size_t kPanel = 512;

// Chunks of a stencil fan-out: about four per worker, so that a worker that
// starts late or is preempted holds up little of the sweep.
constexpr std::size_t kChunksPerWorker = 4;

// The large work buffers of one fan-out's chunks: a slot per participant,
// which a chunk claims while it runs (its buffers then come from the slot,
// take_work_buffer), filled from the store on first use and given back to
// it when the fan-out ends, so that the store is asked a few times per
// fan-out rather than per chunk and no buffer stays with a thread.
class FanOutBuffers {
 public:
  explicit FanOutBuffers(std::size_t participants) : slots_(participants) {}
  ~FanOutBuffers() {
    for (Slot& s : slots_)
      for (std::vector<double>& v : s.buffers.release_free()) keep_work_array(std::move(v));
  }
  FanOutBuffers(const FanOutBuffers&) = delete;
  FanOutBuffers& operator=(const FanOutBuffers&) = delete;

 private:
  struct Slot {
    std::atomic<bool> busy{false};
    ScratchPool<double> buffers;
  };
  std::vector<Slot> slots_;

 public:
  // A free slot for the calling thread while it lives (none when every slot
  // is busy: the store then serves the chunk directly).
  class Claim {
   public:
    explicit Claim(FanOutBuffers& b) : previous_(t_chunk_buffers) {
      for (Slot& s : b.slots_) {
        bool busy = false;
        if (s.busy.compare_exchange_strong(busy, true, std::memory_order_acquire)) {
          slot_ = &s;
          break;
        }
      }
      t_chunk_buffers = slot_ != nullptr ? &slot_->buffers : nullptr;
    }
    ~Claim() {
      t_chunk_buffers = previous_;
      if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    ScratchPool<double>* previous_;
    Slot* slot_ = nullptr;
  };
};

// body(begin, end) over [0, count): on the calling thread for one worker,
// else in consecutive chunks on the pool, their large buffers from one
// FanOutBuffers.
template <class Body>
void fan_out(std::size_t count, std::size_t workers, const Body& body) {
  if (workers <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  const detail::Blocks blocks = detail::split_blocks(count, kChunksPerWorker * workers);
  FanOutBuffers buffers(workers);
  auto chunk = [&](std::size_t b) {
    const FanOutBuffers::Claim claim(buffers);
    const std::size_t begin = b * blocks.per_block;
    body(begin, std::min(count, begin + blocks.per_block));
  };
  detail::run_blocks(blocks, workers, chunk);
}

// The node whose value a ghost node g of a line of n nodes takes unchanged
// under the policy (mirror, period or end), if the policy is of that kind.
std::optional<std::size_t> ghost_alias(const BoundaryPolicy<double>& policy, std::int64_t g, std::size_t n) {
  switch (policy.tag) {
    case BoundaryTag::Reflect:
      return mirror_index(g, n);
    case BoundaryTag::Periodic:
      return periodic_index(g, n);
    case BoundaryTag::Clamp:
      return g < 0 ? std::size_t{0} : n - 1;
    default:
      return std::nullopt;
  }
}

// Values of the ghost rows an across walk of `reach` rows over lanes of
// `panel` values holds: none where the policy takes every ghost unchanged
// from a node (ghost_alias).
std::size_t ghost_value_count(const Grid1D<double>& grid, std::size_t n, std::size_t reach, std::size_t panel) {
  return ghost_alias(grid.boundary, -1, n) ? 0 : 2 * reach * panel;
}

// A work buffer (take_work_buffer) for one scope, given back with its
// length (the next take of that length fills nothing).
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t n) : v_(take_work_buffer(n)) {}
  ~LineBuffer() {
    try {
      give_work_buffer(std::move(v_));
    } catch (const std::bad_alloc&) {
      // The line pool's free list could not grow: the buffer is released.
    }
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  double* data() { return v_.data(); }

 private:
  std::vector<double> v_;
};

// A row of n nodes copied between `reach` ghost values on either side, from
// the grid's policy.  A ghost that is a node's value unchanged (ghost_alias)
// is copied from that node, found once per padded row; the others are formed
// by node_value.
class PaddedRow {
 public:
  PaddedRow(const Grid1D<double>& grid, std::size_t n, std::size_t reach)
      : grid_(grid), n_(n), reach_(reach), h_(grid.spacing()), padded_(n + 2 * reach),
        more_(reach > kAliasSlots ? 2 * reach : 0) {
    std::int64_t* left = reach > kAliasSlots ? more_.data() : left_;
    std::int64_t* right = reach > kAliasSlots ? more_.data() + reach : right_;
    for (std::size_t k = 0; k < reach_; ++k) {
      left[k] = alias_or_none(static_cast<std::int64_t>(k) - static_cast<std::int64_t>(reach_));
      right[k] = alias_or_none(static_cast<std::int64_t>(n + k));
    }
    left_at_ = left;
    right_at_ = right;
  }
  PaddedRow(const PaddedRow&) = delete;
  PaddedRow& operator=(const PaddedRow&) = delete;

  // The first real node of the padded copy (the same address for every row).
  double* centre() { return padded_.data() + reach_; }

  // Copies row u, ghosts included.
  void fill(const double* u) {
    double* p = padded_.data();
    for (std::size_t k = 0; k < reach_; ++k) {
      const std::int64_t g_left = static_cast<std::int64_t>(k) - static_cast<std::int64_t>(reach_);
      const std::int64_t g_right = static_cast<std::int64_t>(n_ + k);
      const std::int64_t a_left = left_at_[k];
      const std::int64_t a_right = right_at_[k];
      p[k] = a_left >= 0 ? u[a_left] : node_value(grid_.boundary, u, n_, g_left, h_);
      p[n_ + reach_ + k] = a_right >= 0 ? u[a_right] : node_value(grid_.boundary, u, n_, g_right, h_);
    }
    std::copy_n(u, n_, p + reach_);
  }

 private:
  // Ghosts whose source node is found once per padded row: on the stack up
  // to this reach, else in more_.
  static constexpr std::size_t kAliasSlots = 64;

  std::int64_t alias_or_none(std::int64_t g) const {
    const std::optional<std::size_t> a = ghost_alias(grid_.boundary, g, n_);
    return a ? static_cast<std::int64_t>(*a) : -1;
  }

  const Grid1D<double>& grid_;
  std::size_t n_;
  std::size_t reach_;
  double h_;
  LineBuffer padded_;
  std::int64_t left_[kAliasSlots] = {};
  std::int64_t right_[kAliasSlots] = {};
  std::vector<std::int64_t> more_;
  const std::int64_t* left_at_ = nullptr;
  const std::int64_t* right_at_ = nullptr;
};

// Steps rows of n nodes by a stencil through a padded copy (PaddedRow), then
// one pass of the stencil.  The values equal the bands of
// fixed_stencil_step, so each row gets the 1-D step's bits.
class RowStepper {
 public:
  RowStepper(const FixedStencil& s, const Grid1D<double>& grid, std::size_t n)
      : s_(s), n_(n), isa_(best_stencil_isa()), row_(grid, n, s.reach()) {}

  void step(const double* u, double* out) {
    row_.fill(u);
    apply_fixed_stencil(isa_, s_, row_.centre(), out, n_);
  }

 private:
  const FixedStencil& s_;
  std::size_t n_;
  StencilIsa isa_;
  PaddedRow row_;
};

void rows_sweep(const FixedStencil& s, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                double* dst, std::size_t workers) {
  fan_out(lines.count(), workers, [&](std::size_t begin, std::size_t end) {
    RowStepper rows(s, grid, lines.length);
    for (std::size_t r = begin; r < end; ++r) rows.step(src + lines.start(r), dst + lines.start(r));
  });
}

// The work items of a sweep across (lines.stride > 1): an outer block and a
// range of rows in it, about kChunksPerWorker items per worker.
struct AcrossItems {
  std::size_t parts = 1;  // row ranges per outer block
  std::size_t rows_per_part = 0;

  AcrossItems(const AxisLines& lines, std::size_t workers) {
    if (workers > 1)
      parts = std::min(lines.length,
                       std::max<std::size_t>(1, (kChunksPerWorker * workers + lines.outer - 1) / lines.outer));
    rows_per_part = (lines.length + parts - 1) / parts;
  }
};

// Walks the rows of a sweep across, in pieces of at most `panel` lanes:
// piece [c0, c0 + pw) of outer block o holds row g of the lines' n nodes
// (−reach <= g < n + reach) at src + o·outer_step + g·row_step + c0 for a
// real row; a ghost row beyond an end is the real row whose values it takes
// unchanged (ghost_alias), else formed by the grid's policy into a row of
// `values` (2·reach·panel doubles).  `ghost` holds the 2·reach ghost row
// pointers: slots 0 .. reach − 1 for the rows −reach .. −1, reach .. 2·reach − 1
// for n .. n + reach − 1.
class AcrossWalk {
 public:
  AcrossWalk(const Grid1D<double>& grid, const AxisLines& lines, std::size_t reach, std::size_t panel,
             const double** ghost, double* values)
      : grid_(grid), lines_(lines), n_(lines.length), row_step_(lines.stride), reach_(reach), panel_(panel),
        r_(static_cast<std::int64_t>(reach)), h_(grid.spacing()), ghost_(ghost), values_(values) {}

  // visit(o, j, c0, pw) for every row j of the items [begin, end) of `items`
  // and every piece of it, rows in order within a piece; row(g) reads the
  // rows of the piece being visited.
  template <class Visit>
  void rows(const AcrossItems& items, std::size_t begin, std::size_t end, const double* src, const Visit& visit) {
    for (std::size_t it = begin; it < end; ++it) {
      const std::size_t o = it / items.parts, j0 = (it % items.parts) * items.rows_per_part;
      if (j0 >= n_) continue;
      const std::size_t j1 = std::min(n_, j0 + items.rows_per_part);
      const bool left = j0 < reach_, right = j1 + reach_ > n_;
      for (std::size_t c0 = 0; c0 < lines_.width; c0 += panel_) {
        const std::size_t pw = std::min(panel_, lines_.width - c0);
        load(src + o * lines_.outer_step, c0, pw, left, right);
        for (std::size_t j = j0; j < j1; ++j) visit(o, j, c0, pw);
      }
    }
  }

  const double* row(std::int64_t g) const {
    if (g < 0) return ghost_[static_cast<std::size_t>(g + r_)];
    if (static_cast<std::size_t>(g) >= n_) return ghost_[reach_ + static_cast<std::size_t>(g) - n_];
    return base_ + static_cast<std::size_t>(g) * row_step_ + c0_;
  }

 private:
  // Lanes [c0, c0 + pw) of the block at `base`; the ghost rows before the
  // first row are filled when `left`, those after the last when `right`.
  void load(const double* base, std::size_t c0, std::size_t pw, bool left, bool right) {
    base_ = base;
    c0_ = c0;
    for (std::int64_t k = 0; k < r_; ++k) {
      if (left) fill(static_cast<std::size_t>(k), k - r_, pw);
      if (right) fill(reach_ + static_cast<std::size_t>(k), static_cast<std::int64_t>(n_) + k, pw);
    }
  }

  void fill(std::size_t slot, std::int64_t g, std::size_t pw) {
    if (const std::optional<std::size_t> a = ghost_alias(grid_.boundary, g, n_)) {
      ghost_[slot] = base_ + *a * row_step_ + c0_;
      return;
    }
    double* row = values_ + slot * pw;
    for (std::size_t c = 0; c < pw; ++c) {
      const double* line = base_ + c0_ + c;
      row[c] = node_value_at(grid_.boundary, [&](std::size_t k) { return line[k * row_step_]; }, n_, g, h_);
    }
    ghost_[slot] = row;
  }

  const Grid1D<double>& grid_;
  const AxisLines& lines_;
  std::size_t n_;
  std::size_t row_step_;
  std::size_t reach_;
  std::size_t panel_;
  std::int64_t r_;
  double h_;
  const double** ghost_;
  double* values_;
  const double* base_ = nullptr;
  std::size_t c0_ = 0;
};

// Row pointers of up to this many ghost rows live on the stack.
constexpr std::size_t kStackGhostRows = 128;

// The rows of an across sweep (lines.stride > 1) of src: row j of outer block
// o is out[j, :] = the stencil over rows j ± m_k, rows beyond the ends filled
// from grid's boundary policy.  Rows are computed in pieces of at most kPanel
// values (whole rows when `whole_rows`), each written at sink.target(o, j,
// c0); with whole rows sink.finish(o, j) follows every row.  Each chunk of
// the fan-out makes its own sink by make_sink().
template <class MakeSink>
void across_rows(const FixedStencil& s, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                 std::size_t workers, bool whole_rows, const MakeSink& make_sink) {
  const StencilIsa isa = best_stencil_isa();
  const std::size_t n = lines.length, row_step = lines.stride;
  const std::size_t panel = whole_rows ? lines.width : std::min(kPanel, lines.width);
  const std::size_t reach = s.reach(), taps = s.taps();
  const std::int64_t* m = s.offsets();
  const AcrossItems items(lines, workers);
  fan_out(lines.outer * items.parts, workers, [&](std::size_t begin, std::size_t end) {
    auto sink = make_sink();
    LineBuffer ghost_values(ghost_value_count(grid, n, reach, panel));
    std::array<const double*, kStackGhostRows> ghost_small{};
    std::vector<const double*> ghost_big(2 * reach > kStackGhostRows ? 2 * reach : 0);
    AcrossWalk walk(grid, lines, reach, panel, 2 * reach > kStackGhostRows ? ghost_big.data() : ghost_small.data(),
                    ghost_values.data());
    std::array<const double*, FixedStencil::kMaxTaps> plus{}, minus{};
    // Distance of the row m_k away, for rows whose taps are all real rows.
    std::array<std::size_t, FixedStencil::kMaxTaps> tap_step{};
    for (std::size_t k = 0; k < taps; ++k) tap_step[k] = static_cast<std::size_t>(m[k]) * row_step;
    walk.rows(items, begin, end, src, [&](std::size_t o, std::size_t j, std::size_t c0, std::size_t pw) {
      const std::int64_t jj = static_cast<std::int64_t>(j);
      const double* centre = walk.row(jj);
      if (j >= reach && j + reach < n) {
        for (std::size_t k = 0; k < taps; ++k) {
          plus[k] = centre + tap_step[k];
          minus[k] = centre - tap_step[k];
        }
      } else {
        for (std::size_t k = 0; k < taps; ++k) {
          plus[k] = walk.row(jj + m[k]);
          minus[k] = walk.row(jj - m[k]);
        }
      }
      apply_fixed_stencil_across(isa, s, centre, plus.data(), minus.data(), sink.target(o, j, c0), pw);
      if (whole_rows) sink.finish(o, j);
    });
  });
}

// Writes every piece into its place in dst.
struct DirectSink {
  double* dst;
  const AxisLines* lines;
  double* target(std::size_t o, std::size_t j, std::size_t c0) const {
    return dst + o * lines->outer_step + j * lines->stride + c0;
  }
  void finish(std::size_t, std::size_t) const {}
};

void across_sweep(const FixedStencil& s, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                  double* dst, std::size_t workers) {
  across_rows(s, lines, grid, src, workers, false, [&] { return DirectSink{dst, &lines}; });
}

// ---- the frozen route ---------------------------------------------------------------

// The inputs of one output row of a frozen step: the centre values c, the
// values m nodes ahead (p[m − 1]) and behind (q[m − 1]), and the weights of
// offsets 1 .. M: per lane (wl[m − 1][b]) or one for every lane (ws[m − 1]).
struct FrozenTaps {
  const double* c;
  const double* const* p;
  const double* const* q;
  const double* const* wl;
  const double* ws;
  std::size_t m;
};

// Lanes [i, i + L·U) as U vectors: out = c + Σ_k w_k·((p_k − c) + (q_k − c)),
// the sum from k = 1 up, from zero: the operations of the fixed stencil.
template <int L, int U, bool kLaneWeights>
[[gnu::always_inline]] inline void frozen_block(const FrozenTaps& t, double* out, std::size_t i) {
  using V = typename DoubleLanes<L>::type;
  V c[U], acc[U];
  for (int u = 0; u < U; ++u) {
    __builtin_memcpy(&c[u], t.c + i + u * L, sizeof(V));
    acc[u] = V{};
  }
  for (std::size_t k = 0; k < t.m; ++k) {
    const double* up = t.p[k] + i;
    const double* uq = t.q[k] + i;
    for (int u = 0; u < U; ++u) {
      V a, b, w;
      __builtin_memcpy(&a, up + u * L, sizeof(V));
      __builtin_memcpy(&b, uq + u * L, sizeof(V));
      if constexpr (kLaneWeights)
        __builtin_memcpy(&w, t.wl[k] + i + u * L, sizeof(V));
      else
        w = V{} + t.ws[k];
      acc[u] = acc[u] + w * ((a - c[u]) + (b - c[u]));
    }
  }
  for (int u = 0; u < U; ++u) {
    const V r = c[u] + acc[u];
    __builtin_memcpy(out + i + u * L, &r, sizeof(V));
  }
}

template <int L, bool kLaneWeights>
[[gnu::always_inline]] inline void frozen_loop(const FrozenTaps& t, double* out, std::size_t count) {
  constexpr std::size_t kBlock = static_cast<std::size_t>(L) * 4;
  std::size_t i = 0;
  // Several vectors at once where the lanes allow: each their own chain of
  // additions (the lanes' values do not depend on the grouping).
  for (; i + kBlock <= count; i += kBlock) frozen_block<L, 4, kLaneWeights>(t, out, i);
  if (i + 2 * L <= count) {
    frozen_block<L, 2, kLaneWeights>(t, out, i);
    i += 2 * L;
  }
  for (; i + L <= count; i += L) frozen_block<L, 1, kLaneWeights>(t, out, i);
  if constexpr (L > 2) {
    if (i + 2 <= count) {
      frozen_block<2, 1, kLaneWeights>(t, out, i);
      i += 2;
    }
  }
  for (; i < count; ++i) frozen_block<1, 1, kLaneWeights>(t, out, i);
}

template <bool W>
void frozen_baseline(const FrozenTaps& t, double* out, std::size_t count) {
  frozen_loop<2, W>(t, out, count);
}
template <bool W>
__attribute__((target("avx2"))) void frozen_avx2(const FrozenTaps& t, double* out, std::size_t count) {
  frozen_loop<4, W>(t, out, count);
}
template <bool W>
__attribute__((target("avx512f"))) void frozen_avx512(const FrozenTaps& t, double* out, std::size_t count) {
  frozen_loop<8, W>(t, out, count);
}

// out[0 .. count) of one output row; every lane formed alike whatever the
// instruction set.
void frozen_row(StencilIsa isa, const FrozenTaps& t, double* out, std::size_t count) {
  const bool lanes = t.wl != nullptr;
  switch (isa) {
    case StencilIsa::Avx512:
      return lanes ? frozen_avx512<true>(t, out, count) : frozen_avx512<false>(t, out, count);
    case StencilIsa::Avx2:
      return lanes ? frozen_avx2<true>(t, out, count) : frozen_avx2<false>(t, out, count);
    case StencilIsa::Baseline:
      break;
  }
  lanes ? frozen_baseline<true>(t, out, count) : frozen_baseline<false>(t, out, count);
}

// Values of formed ghost rows a worker of a tap sweep across holds at most
// (beyond, its pieces narrow down to 64 lanes).
constexpr std::size_t kGhostValues = std::size_t{1} << 20;

// Up to this many taps a block's pointers live on the stack.
constexpr std::size_t kTapSlots = 64;

// Steps rows (lines of stride 1) by an Along table: each row between its
// `reach` ghost values on either side (PaddedRow), then one frozen row per
// block of its entry (entry 0 for every row when the table has one).
void taps_along(const TapTable& t, const AxisLines& lines, const Grid1D<double>& grid, const double* src, double* dst,
                std::size_t workers) {
  const std::size_t n = lines.length;
  const StencilIsa isa = best_stencil_isa();
  fan_out(lines.count(), workers, [&](std::size_t begin, std::size_t end) {
    PaddedRow row(grid, n, t.reach);
    double* centre = row.centre();
    const double* p[kTapSlots];
    const double* q[kTapSlots];
    const double* wl[kTapSlots];
    for (std::size_t r = begin; r < end; ++r) {
      row.fill(src + lines.start(r));
      const std::size_t e = t.entries == 1 ? 0 : r;
      double* out = dst + lines.start(r);
      for (std::size_t b = t.entry_begin[e]; b < t.entry_begin[e + 1]; ++b) {
        const TapBlock& blk = t.blocks[b];
        const double* c = centre + blk.first;
        const std::uint32_t* m = t.offsets.data() + blk.m_at;
        const double* w = t.w.data() + blk.w_at;
        for (std::uint32_t k = 0; k < blk.taps; ++k) {
          p[k] = c + m[k];
          q[k] = c - m[k];
          wl[k] = w + static_cast<std::size_t>(k) * blk.lanes;
        }
        frozen_row(isa, FrozenTaps{c, p, q, wl, nullptr, blk.taps}, out + blk.first, blk.lanes);
      }
    }
  });
}

// Steps lines of stride > 1 by an Across table: row j of every outer block
// is one frozen row per block of entry j over the lines' nodes j ± m, rows
// beyond the ends from the policy; rows in pieces of at most kPanel values
// (a multiple of the blocks' lane count, so no block straddles two pieces).
void taps_across(const TapTable& t, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                 double* dst, std::size_t workers) {
  const StencilIsa isa = best_stencil_isa();
  const std::size_t reach = t.reach;
  // Pieces narrow enough that their formed ghost rows stay within
  // kGhostValues values (a multiple of the blocks' 64 lanes).
  std::size_t panel = std::min(kPanel, lines.width);
  if (ghost_value_count(grid, lines.length, reach, panel) > kGhostValues)
    panel = std::min(panel, std::max<std::size_t>(64, kGhostValues / (2 * reach) / 64 * 64));
  const AcrossItems items(lines, workers);
  fan_out(lines.outer * items.parts, workers, [&](std::size_t begin, std::size_t end) {
    LineBuffer ghost_values(ghost_value_count(grid, lines.length, reach, panel));
    const double* ghost_small[2 * kTapSlots];
    std::vector<const double*> ghost_big(2 * reach > 2 * kTapSlots ? 2 * reach : 0);
    AcrossWalk walk(grid, lines, reach, panel, 2 * reach > 2 * kTapSlots ? ghost_big.data() : ghost_small,
                    ghost_values.data());
    const double* p[kTapSlots];
    const double* q[kTapSlots];
    const double* wl[kTapSlots];
    walk.rows(items, begin, end, src, [&](std::size_t o, std::size_t j, std::size_t c0, std::size_t pw) {
      const std::int64_t jj = static_cast<std::int64_t>(j);
      double* out = dst + o * lines.outer_step + j * lines.stride;
      for (std::size_t b = t.entry_begin[j]; b < t.entry_begin[j + 1]; ++b) {
        const TapBlock& blk = t.blocks[b];
        if (!t.shared && (blk.first < c0 || blk.first >= c0 + pw)) continue;
        const std::size_t lane = t.shared ? 0 : blk.first - c0;
        const std::uint32_t* m = t.offsets.data() + blk.m_at;
        const double* w = t.w.data() + blk.w_at;
        for (std::uint32_t k = 0; k < blk.taps; ++k) {
          p[k] = walk.row(jj + m[k]) + lane;
          q[k] = walk.row(jj - m[k]) + lane;
          wl[k] = w + static_cast<std::size_t>(k) * blk.lanes;
        }
        const FrozenTaps taps{walk.row(jj) + lane, p, q, t.shared ? nullptr : wl, t.shared ? w : nullptr, blk.taps};
        frozen_row(isa, taps, out + c0 + lane, t.shared ? pw : blk.lanes);
      }
    });
  });
}

}  // namespace

std::uint64_t sweep_plans_bytes(std::span<const SweepPlan> plans) {
  std::uint64_t bytes = plans.size() * sizeof(SweepPlan);
  for (std::size_t k = 0; k < plans.size(); ++k) {
    const AxisTaps* t = plans[k].taps.get();
    bool seen = false;
    for (std::size_t q = 0; q < k; ++q) seen = seen || plans[q].taps.get() == t;
    if (t == nullptr || seen) continue;
    bytes += sizeof(AxisTaps) + (t->along ? t->along->bytes() : 0) + (t->across ? t->across->bytes() : 0);
  }
  return bytes;
}

std::size_t sweep_reach_limit(const Grid1D<double>& grid) {
  return ghost_alias(grid.boundary, -1, std::max<std::size_t>(grid.n, 1)) ? kMaxSweepReach : kMaxValueGhostReach;
}

std::size_t stencil_sweep_workers(std::size_t nodes, std::size_t workers) {
  return workers <= 1 ? 1 : stencil_workers(nodes, workers, parallel_threshold());
}

void stencil_sweep(const FixedStencil& s, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                   double* dst, std::size_t workers) {
  workers = stencil_sweep_workers(lines.count() * lines.length, workers);
  if (lines.stride == 1)
    rows_sweep(s, lines, grid, src, dst, workers);
  else
    across_sweep(s, lines, grid, src, dst, workers);
}

void tap_sweep(const TapTable& t, const AxisLines& lines, const Grid1D<double>& grid, const double* src, double* dst,
               std::size_t workers) {
  workers = stencil_sweep_workers(lines.count() * lines.length, workers);
  if (lines.stride == 1)
    taps_along(t, lines, grid, src, dst, workers);
  else
    taps_across(t, lines, grid, src, dst, workers);
}

void stencil_strang2d(const FixedStencil& sx, const FixedStencil& sy, const Grid2D<double>& grid, const double* f,
                      double* mid, double* out, std::size_t workers) {
  const Box box{grid.nx(), grid.ny(), 1};
  const std::size_t nx = box.nx;
  // Each worker hands its rows over twice per step (the x sweep, then the y
  // sweep with its x half step): it needs twice the nodes of a single sweep to
  // pay for that, or two workers at 256 x 256 run slower than one.
  workers = stencil_sweep_workers(box.size() / 2, workers);
  rows_sweep(sx, x_rows(box), grid.x, f, mid, workers);
  // Row j of the Y sweep, then its X half step into out.
  struct Sink {
    std::size_t nx;
    double* out;
    RowStepper x;
    LineBuffer row{nx};
    double* target(std::size_t, std::size_t, std::size_t c0) { return row.data() + c0; }
    void finish(std::size_t, std::size_t j) { x.step(row.data(), out + j * nx); }
  };
  across_rows(sy, y_lines(box), grid.y, mid, workers, true, [&] { return Sink{nx, out, {sx, grid.x, nx}}; });
}

void stencil_strang3d(const FixedStencil& sx, const FixedStencil& sy, const FixedStencil& sz, const Grid3D<double>& grid,
                      const double* f, double* mid, double* out, std::size_t workers) {
  const Box box{grid.nx(), grid.ny(), grid.nz()};
  const Box plane_box{box.nx, box.ny, 1};
  const std::size_t plane = box.nx * box.ny;
  const AxisLines rows = x_rows(plane_box), cols = y_lines(plane_box);
  workers = stencil_sweep_workers(box.size(), workers);
  // Plane k of mid: the X, then the Y half step of plane k of f.
  fan_out(box.nz, workers, [&](std::size_t begin, std::size_t end) {
    LineBuffer t(plane);
    for (std::size_t k = begin; k < end; ++k) {
      rows_sweep(sx, rows, grid.x, f + k * plane, t.data(), 1);
      across_sweep(sy, cols, grid.y, t.data(), mid + k * plane, 1);
    }
  });
  // Plane k of the Z sweep of mid, then its Y and X half steps into out.
  struct Sink {
    const FixedStencil& sx;
    const FixedStencil& sy;
    const Grid3D<double>& grid;
    const AxisLines& rows;
    const AxisLines& cols;
    std::size_t plane;
    double* out;
    LineBuffer z_plane{plane};
    LineBuffer t{plane};
    double* target(std::size_t, std::size_t, std::size_t c0) { return z_plane.data() + c0; }
    void finish(std::size_t, std::size_t k) {
      across_sweep(sy, cols, grid.y, z_plane.data(), t.data(), 1);
      rows_sweep(sx, rows, grid.x, t.data(), out + k * plane, 1);
    }
  };
  across_rows(sz, z_lines(box), grid.z, mid, workers, true,
              [&] { return Sink{sx, sy, grid, rows, cols, plane, out}; });
}

}  // namespace quorvane
