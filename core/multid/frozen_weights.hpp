// Per-node taps of diffusion kernels whose coefficient is frozen at each node.
//
// A DiffusionChernoff whose a' and a'' are known to be zero (the sampled axis
// kernels of axis_coeff_from_samples) steps node i by the five-node rule with
// the coefficient a(x_i) held fixed: samples at x_i, x_i ± 2·sqrt(τ·a(x_i))
// and x_i ± 2·sqrt(3·a(x_i)·τ), and no correction (it adds zero).  That is
// the constant-coefficient rule with a = a(x_i), so node i's step is a fixed
// stencil in the symmetric difference form of fixed_stencil.hpp:
//   out_i = u_i + Σ_m Ŵ_{m,i}·((u_{i+m} − u_i) + (u_{i−m} − u_i)),
// Ŵ_m = (W_m + W_−m)/2, W the node weights of the five septic samples at
// offsets 0, ±q1, ±q3 node units, q1 = 2·sqrt(τ·a)/h, q3 = 2·sqrt(3·a·τ)/h
// (each sample's ten node weights formed from the septic basis in double, as
// the variable stencils of the 1-D kernels form them).
//
// The taps of a node are held by sample, not densely: a sample at offset q
// reads the ten nodes floor(q) − 4 .. floor(q) + 5, so a node has at most two
// windows of ten offsets |m| (one per pair ±q1, ±q3), wherever they lie: its
// taps and its weights do not grow with the step size.  Offsets beyond a
// short axis are read from the boundary policy's ghost values, as the
// node-by-node rule reads them.  A kernel whose coefficient is exactly
// constant has the taps of its constant stencil (built in long double), so
// that its lines get the bits of the stencil route.
//
// Every node's value is its sum over its taps by increasing m, from zero; a
// tap whose weight is zero for that node adds an exact zero.  So the routes
// that sweep lanes side by side over the union of their taps (TapBlock) give
// each node the bits of its own taps, whatever the grouping, the worker count
// or the instruction set.  Against the point rule sampled node by node (whose
// positions round with x_i) the step differs at rounding level only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Widest offset a sweep reads (in nodes); a step whose samples reach further
// keeps the 1-D step line by line.
inline constexpr std::size_t kMaxSweepReach = std::size_t{1} << 15;

// Taps of one node at most: two pairs of samples, each reading ten offsets
// (eleven when a sample falls on a node).
inline constexpr std::size_t kMaxNodeTaps = 24;

// Whether k's step is the constant rule frozen at each node: its a' and a''
// are known to be zero, or its a is exactly constant.
bool steps_by_frozen_rule(const DiffusionChernoff& k);

// The taps of one node: offsets m[0 .. count) increasing (m >= 1) and their
// weights.
struct NodeTaps {
  std::uint32_t count = 0;
  std::uint32_t m[kMaxNodeTaps] = {};
  double w[kMaxNodeTaps] = {};
};

// The taps of the frozen rule with coefficient a and step tau on spacing h
// (every offset a sample window touches, in order, weights zero where the
// samples cancel); false when a is not finite and >= 0 or a sample lies
// beyond kMaxSweepReach.  With `weights` false only the offsets are set.
bool frozen_node_taps(double a, double tau, double h, bool weights, NodeTaps& out);

// One kernel's rule on a sweep's axis for one step size: the taps of each of
// its nodes.
class LineRule {
 public:
  // None unless k steps by the frozen rule (steps_by_frozen_rule), its grid
  // serves the axis (the same ends and node count, septic sampling) and a
  // constant coefficient has a stencil within kMaxSweepReach.
  static std::optional<LineRule> of(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis);
  // Node p's taps; false when its coefficient does not evaluate to a finite
  // value >= 0 or its samples reach beyond kMaxSweepReach.
  bool taps(std::size_t p, bool weights, NodeTaps& out) const;

 private:
  const DiffusionChernoff* kernel_ = nullptr;
  double tau_ = 0.0;
  double h_ = 1.0;
  std::optional<NodeTaps> constant_;
};

// Lanes swept side by side over the union of their taps: lanes [first,
// first + lanes) of an entry, offsets at TapTable::offsets[m_at ..
// m_at + taps), the weight of tap k for lane l at w[w_at + k·lanes + l] (a
// block of a shared table holds one weight per tap, at w[w_at + k]).
struct TapBlock {
  std::uint32_t first = 0;
  std::uint32_t lanes = 0;
  std::uint32_t taps = 0;
  std::size_t m_at = 0;
  std::size_t w_at = 0;
};

// The allocator of a table's weights: sizing the vector leaves new elements
// unwritten, since the fill pass writes every weight (zero where a lane has
// no tap).  Zeroing them first would be a serial pass over the whole table
// (most of its bytes: 0.9 GB at 2048^2 with sqrt(tau)/h = 5) before the
// parallel, polled fill.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
  using value_type = T;
  UnwrittenAllocator() noexcept = default;
  template <class U>
  UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialised: a double keeps whatever the memory held
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using TapWeights = std::vector<double, UnwrittenAllocator<double>>;

// How the entries and lanes of a table map onto the lines of a sweep:
//   Along: entry e = line e (or every line when there is one entry), its
//     lanes the line's nodes (rows, swept along);
//   Across: entry j = node j of every line, lane i = line i (columns, swept
//     across the rows); with one kernel every line shares one block per
//     entry (shared).
enum class TapLayout : std::uint8_t { Along, Across };

// The taps of a set of lines of one axis, kernels[e] stepping line e (or one
// kernel for every line).
struct TapTable {
  TapLayout layout = TapLayout::Along;
  bool shared = false;
  std::size_t entries = 0;
  std::size_t lanes = 0;  // lanes of an entry (0 for a shared table)
  std::uint32_t reach = 0;  // the largest offset
  std::vector<std::size_t> entry_begin;  // entries + 1 indices into blocks
  std::vector<TapBlock> blocks;
  std::vector<std::uint32_t> offsets;
  TapWeights w;

  std::uint64_t bytes() const;
};

// The table of `kernels` in `layout` for step tau on the sweep's axis grid,
// or null when a line has no frozen rule (LineRule::of) or a node no taps.
// Built in two passes over chunks of entries (a chunk's result does not
// depend on the thread that ran it): the offsets first, which fix the blocks
// and the table's size in bytes; then, if admit (when given) accepts that
// size (else null), the weights into their places.  With `pooled` the chunks
// run on the worker pool, the calling thread polling for an interrupt
// between chunks, whose error ends the build; without, on the calling
// thread and unpolled (a chunk of a caller's own polled loop).  A
// std::bad_alloc leaves the call.
using TapAdmit = std::function<bool(std::uint64_t bytes)>;
Result<std::shared_ptr<const TapTable>> build_tap_table(TapLayout layout, std::span<const DiffusionChernoff> kernels,
                                                        double tau, const Grid1D<double>& axis,
                                                        const TapAdmit& admit = nullptr, bool pooled = true);

// The tables build_tap_table has returned in this process so far (not the
// chunks of streamed sweeps): a step whose tables are kept adds none.
std::uint64_t tap_tables_built() noexcept;

// The blocks of one entry and their offsets while a table is planned:
// m_at relative to the entry's offsets, w_at to its weights.
struct TapEntryPlan {
  std::vector<TapBlock> blocks;
  std::vector<std::uint32_t> offsets;
  std::size_t weights = 0;
  std::uint32_t reach = 0;
  bool ok = true;
};

// A table built on one thread in one pass, every lane's taps formed once and
// kept while its entry is planned and filled; the memory of the vectors is
// kept between builds (a streamed sweep's buffer of one worker), so that
// chunk after chunk reuses it.
struct TapChunk {
  TapTable table;
  std::vector<LineRule> rules;
  std::vector<NodeTaps> lanes;
  TapEntryPlan plan;

  // The memory its vectors hold (their capacities).
  std::uint64_t bytes() const;
};
// The table of build_tap_table into chunk.table; false when a line has no
// frozen rule or a node no taps.
bool build_tap_chunk(TapLayout layout, std::span<const DiffusionChernoff> kernels, double tau,
                     const Grid1D<double>& axis, TapChunk& chunk);

// The per-axis tables of one kernel for step tau: along (the rows of an X
// sweep) and across (the lines of a Y or Z sweep), both null when the kernel
// has none.
struct AxisTaps {
  std::shared_ptr<const TapTable> along;
  std::shared_ptr<const TapTable> across;
};
std::shared_ptr<const AxisTaps> axis_taps(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis);

}  // namespace quorvane
