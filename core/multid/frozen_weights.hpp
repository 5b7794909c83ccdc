// Weight tables of diffusion kernels whose coefficient is frozen at each node.
//
// A DiffusionChernoff whose a' and a'' are known to be zero (the sampled axis
// kernels of axis_coeff_from_samples) steps node i by the five-node rule with
// the coefficient a(x_i) held fixed: samples at x_i, x_i ± 2·sqrt(τ·a(x_i))
// and x_i ± 2·sqrt(3·a(x_i)·τ), and no correction (it adds zero).  That is
// the constant-coefficient rule with a = a(x_i), so node i's step is a fixed
// stencil in the symmetric difference form of fixed_stencil.hpp:
//   out_i = u_i + Σ_{m=1..M} Ŵ_{m,i}·((u_{i+m} − u_i) + (u_{i−m} − u_i)),
// Ŵ_m = (W_m + W_−m)/2, W the node weights of the five septic samples at
// offsets 0, ±2·sqrt(τ·a)/h, ±2·sqrt(3·a·τ)/h node units (each sample's ten
// node weights formed from the septic basis in double, as the variable
// stencils of the 1-D kernels form them), Ŵ_{m,i} = 0 beyond the node's own
// reach.  These are the weights of the constant stencil of a(x_i) up to
// rounding (that one is built in long double).  Against the point rule
// sampled node by node (whose positions round with x_i) the step differs at
// rounding level only.  The weights depend on the step size, so a table is
// built once per step size and reused by every line and step that has it.
//
// A table exists only where every node's stencil does: the kernel frozen and
// not exactly constant (a constant one has its single stencil), the kernel's
// grid equal to the sweep's axis (ends, node count, septic sampling), every
// a(x_i) evaluated, finite and >= 0, and every node's reach at most
// min(kMaxFrozenReach, (n − 1)/2).  Otherwise there is none, and the sweep
// steps every line by the kernel's own 1-D step, which reports what it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Widest reach (in nodes) a frozen table holds; a wider node keeps the 1-D
// step line by line.
inline constexpr std::size_t kMaxFrozenReach = 64;

// Whether k's a' and a'' are known to be zero while a itself is not known
// constant: its step is the constant rule frozen at each node.
bool frozen_coefficient(const DiffusionChernoff& k);

// The weights Ŵ_1 .. Ŵ_M of the constant rule with coefficient a and step
// tau on `grid` into w[0 .. M), and M; none when a stencil node lies beyond
// max_reach (max_reach <= kMaxFrozenReach).
std::optional<std::size_t> frozen_node_weights(double a, double tau, const Grid1D<double>& grid,
                                               std::size_t max_reach, double* w);

// The weights of one line of n nodes (one kernel): node p's weight for offset
// m (1 <= m <= reach) at w[(m − 1)·n + p], zero beyond the node's own reach.
struct FrozenLine {
  std::size_t n = 0;
  std::size_t reach = 0;  // the largest over the nodes
  std::vector<std::uint32_t> node_reach;
  std::vector<double> w;

  double weight(std::size_t p, std::size_t m) const { return w[(m - 1) * n + p]; }
};

// The table of kernel k for step tau on the sweep's axis grid, or none (see
// the top of this file).  Coefficients are evaluated at the kernel's nodes.
std::shared_ptr<const FrozenLine> frozen_line(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis);

// The weights of a set of lines of one axis, one kernel per line, stored for
// sweeping `lanes` lines side by side: entry e holds reach[e] (the largest
// over its lanes) and the weights of offsets 1 .. reach[e] of its lanes at
// w[at[e] + (m − 1)·lanes + l], zero beyond a lane's own reach.
//   rows (a kernel per row, swept along the row): entry j = row j, its lanes
//     the row's nodes;
//   columns (a kernel per column, swept across the rows): entry j = node j of
//     every column, lane i = column i.
struct FrozenLines {
  std::size_t lanes = 0;
  std::vector<std::uint32_t> reach;
  std::vector<std::size_t> at;
  std::unique_ptr<double[]> w;  // entry e's weights from at[e] on

  std::size_t max_reach() const;
};

// The tables of the rows of a grid (kernels[j] steps row j of axis.n nodes)
// and of its columns (kernels[i] steps column i of axis.n nodes), or none
// (null) when a line has no frozen table.  Built in chunks of lines on the
// worker pool, each line writing its weights straight into its place in the
// table (the same values for every thread count; every weight is the one
// frozen_line gives for that line's kernel), so the build holds the table
// and four bytes per node besides (frozen_lines_build_bytes); an interrupt
// polled between chunks ends the build with its error.  The table's memory
// is allocated on the calling thread: a std::bad_alloc leaves the call.
Result<std::shared_ptr<const FrozenLines>> frozen_rows(std::span<const DiffusionChernoff> kernels, double tau,
                                                       const Grid1D<double>& axis);
Result<std::shared_ptr<const FrozenLines>> frozen_columns(std::span<const DiffusionChernoff> kernels, double tau,
                                                          const Grid1D<double>& axis);

// The bytes the row (or column) table of nodes·lines nodes would hold at
// most for step tau on `axis` with coefficients up to a_max: for the memory
// budget, decided before anything is built.
std::uint64_t frozen_lines_bytes_bound(std::size_t lines, double a_max, double tau, const Grid1D<double>& axis);
// The same with what the build holds besides the table (a reach per node).
std::uint64_t frozen_lines_build_bytes(std::size_t lines, double a_max, double tau, const Grid1D<double>& axis);

}  // namespace quorvane
