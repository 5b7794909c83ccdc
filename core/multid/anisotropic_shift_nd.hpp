// The anisotropic shift step on D-dimensional tensor grids: a Chernoff
// function of  u_t = A(x):D^2 u + b(x).grad u + c(x) u.
//
// One step replaces the value at every grid node x by a Gauss-Hermite
// quadrature of the previous state shifted along the Cholesky factor of the
// diffusion tensor, after the drift's transport pass T (below; the identity
// without a drift):
//
//   F(tau)u(x) = Q(tau)(T(tau)u)(x),
//   Q(tau)v(x) = (exp(c(x) tau) * norm) * sum_q w_q * v~(x + 2 sqrt(tau) L(x) xi_q),
//
// A(x) = L(x) L(x)^T, (xi_q, w_q) a quadrature rule for the weight e^(-|xi|^2)
// whose weights sum to pi^(D/2), norm = pi^(-D/2), and v~ the tensor cubic
// (Catmull-Rom) interpolant of the grid values, its taps outside the grid
// resolved by each axis's boundary policy (GridND::axis_stencil / tensor_eval).
// The sample points are formed from the nodes' local coordinates (x - lo =
// i*h per axis) and located there (axis_stencil_local), the coefficients read
// at the node coordinates: a grid far from 0 samples as the same grid at 0.
//
// ShiftQuadratureKernel<D> is that step for any node set; two rules use it:
//   AnisotropicShiftChernoffND<D>  the tensor 5-point Gauss-Hermite rule (5^D
//                                  nodes), coefficients from callables;
//   SmolyakGridND (smolyak.hpp)    a sparse node set in six dimensions.
// A unit kernel (A = I, b = 0, c = 0) stores no factors: L = I is used
// directly, which gives the same sample points as the factor of the identity.
//
// A kernel with a drift splits the step, F(tau) = Q(tau) T(tau): the
// transport pass T takes every node's value at its foot x + tau b(x) by the
// tensor product of the axes' transport samples (transport_row.hpp), then
// the quadrature Q above runs with b = 0 on the transported values.  The
// quadrature's own interpolant is the wrong sample for the drift where the
// diffusion is small: its taps beyond an end (the mirror of reflect, the line
// of linear) are values the data never left behind, so data cannot leave
// through the outflow end and each step adds an error that does not shrink
// with tau.  With A = 1e-12 I, b = (0.5, 0) on 33 x 5 nodes, the drift
// sampled by that interpolant, the combined step's error grows from 0.51 to
// 0.59 (reflect), 1.0 to 1.34 (periodic) and 2 to 3.4 (linear) between 10
// and 10^4 steps to t = 10.  The transport sample leaves
// the data free to leave and gives the inflow end the policy's transport
// value (reflect: the end value held; zero: 0; periodic: wrap; linear: the
// policy's line); the quadrature keeps the mirrored taps under reflect, the
// zero-flux condition of the diffusion.  For constant coefficients the two
// parts commute in the continuum, and with A = 0 T alone is the limit the
// step follows as A -> 0.  A node whose drift moves it by exactly 0 keeps its
// value (and an axis it does not move along keeps the node's index), so a
// kernel whose drift is 0 everywhere gives the bits of one without a drift.
//
// A drift that differs between nodes (tabulate_coefficients finds it, for
// D = 2 and 3) takes convex rows in both passes near its zeros:
// shift_varying_drift.hpp says why and what they are.  A drift equal at every
// node keeps the quadrature and the transport rows above.
//
// Under the linear policy (every axis's, D <= 3) beyond an edge the state
// continues by its line, U + δ·P (edge_lines_nd.hpp), and a step reads it so
// that its rounding is a few roundings of the data's size, never multiplied
// by the cells its feet move beyond an edge where the data there are one
// line: each pass reads the slope P of every edge line once, from its own
// source, by read_end_slope over the cells it reads beyond that end (T: the
// end node's foot; Q: the end node's samples), so that a step's feet read
// the line the step before set with the rounding of its values divided by
// the span; T's rows are anchored in the tensor contraction, and Q is the
// node's own value plus the weighted differences of its samples from it
// (independent of the rule's weights' sum), a sample a cell or more beyond
// an edge reading the line there directly.  Where data enter, the line's
// slope is read once and carried from step to step (CarriedEdgeLines,
// edge_lines_nd.hpp: the transport pass's far-field map, the diffusion's
// change, kept in the part the diffusion leaves it), so that it is never
// read again off values a step set beside it.  Equal values give that value
// exactly, so a constant stays that constant (times e^{ct} under a uniform
// reaction, one factor at every node) in every route.  Reflect, zero and
// periodic keep the passes above.
//
// Error contract of AnisotropicShiftChernoffND:
//   create / unit: fewer than 5^D nodes -> kTooFewNodes2D or kTooFewNodes3D
//     (CoreError::refusal, reported as GridMismatch: "the grid has 4 x 6 = 24
//     nodes; the step needs at least 25"); a Cholesky pivot that is not > 0 (NaN included) -> DomainViolation
//     kNotSpdMessage (value: the first failing pivot of the first failing
//     node, flat order; CoreError::b: that node's flat index, axis 0 fastest);
//     create polls for an interrupt between nodes (then interrupted_error()).
//   apply_into: tau not finite or negative -> DomainViolation
//     "tau must be finite and >= 0"
//     (value: tau; -0.0 passes).  A sample position beyond the representable
//     grid range on its axis (step_range.hpp) fails the step, and so does,
//     with a drift that varies, a lattice row reaching that far (a diffusion
//     tensor singular by rounding, whose lattice vectors grow without end;
//     condition numbers up to 1e16 step).  Nothing else
//     fails; a non-finite sample gives a non-finite output value.
//
// Unit kernels (A = I, b = 0, c = 0): every sample point is x + 2 sqrt(tau) xi_q,
// so along axis d its coordinate takes one of (grid nodes) x (distinct xi_q[d])
// values, and the contraction of node q at every grid point is the
// composition of one-dimensional passes: pass d replaces each value by the
// sum over the taps of the axis-d stencil of its row (for the coordinate
// xi_q[d]), axis 0 first.  Point by point these are the operations, in order,
// of the contraction above.  A step therefore builds the stencil of each
// (row, coordinate) pair once (ShiftStepWork), and for each node q in order
// runs the passes over whole arrays and adds w_q times the result into the
// destination, which holds the running sum of every point.  Two shortcuts
// keep the bits: a tap of weight zero is left out (it would add a +-0
// product to a sum that starts at +0.0, which changes nothing as long as no
// product is 0 * inf or 0 * NaN), and a pass whose every row is one tap of
// weight 1 (xi_q[d] = 0 on nodes that divide exactly) is skipped (it would
// only turn -0.0 into +0.0, which the next sum does anyway).  Most of the 533
// nodes of the Smolyak set have at most three non-zero coordinates, so a node
// costs a few passes over the array instead of 4^D taps per point.  This
// route is taken only when every source value is finite with |v| <= 1e300
// (partial sums then stay finite); the full contraction point by point runs
// otherwise, and for kernels with factors, drift or reaction.
//
// Threading: the points of a pass (or of a step by the full contraction, or of
// the transport pass) are
// independent, so they are spread over the worker pool in tickets of
// contiguous points; every point is computed by the same operations on any
// thread, so the values do not depend on the thread count.  The calling
// thread polls its interrupt hook between the passes, or between its tickets
// on the full contraction (a step of a large six-dimensional grid takes
// seconds); an interrupted step returns the interrupt's error with the
// destination partly written.  The callables are called concurrently and must
// only read shared data.  A step allocates nothing per node (stencils and the
// contraction buffer live on the stack; the stencil table and the two arrays
// of the passes in the caller's ShiftStepWork, kept across steps).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/finite.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"
#include "foundation/transport_row.hpp"
#include "multid/edge_lines_nd.hpp"
#include "multid/shift_varying_drift.hpp"

namespace quorvane {

// Under the linear policy, the largest tau times the kernel's entering
// growth rate (FarEdges::entering_growth_rate) a step takes, and the step's
// name in the refusal beyond it.  A step whose entering lines grow faster
// than the diffusion across the edge and the moves along it tie them to the
// data and to each other takes that growth whole before they act, and beside
// a drift and data random node to node its answer leaves the one that more
// steps converge to: |b| <= 0.1 at 13 x 17 nodes, A = diag(0.02, 0.03)
// U(0.5, 1.5) (the rate 7.5 to 12.5 over 10 draws), t = 3.31, up to 1.5e8
// times it in one to ten steps.  Below this reach every step count of 39
// of 40 draws (|b| <= 0.1, A from 1e-12 to 0.1 I, 2-D) lies within 0.82 to
// 1.97 times the answer of 3,000 steps (9^3 nodes in 3-D: within 1.21); the
// bound holds each step's growth of the lines, not the run: in the 40th
// (A = 0.1 I) the count named lies 14 times off, where the diffusion beside
// the linear edge grows rough data on its own (b = 0 as well).
inline constexpr double kEnteringGrowthReach = 0.25;
inline constexpr const char* kEnteringGrowthStep =
    "a step under the linear boundary beside an edge where data enter (tau times the rate at which the entering "
    "lines grow away from the data and the lines beside them at most 0.25)";

// The 5-point Gauss-Hermite rule for the weight e^(-xi^2) (weights sum to
// sqrt(pi)), as stored decimals.
inline constexpr std::array<double, 5> kGaussHermite5Nodes = {-2.020182870456086, -0.958572464613819, 0.0,
                                                              0.958572464613819, 2.020182870456086};
inline constexpr std::array<double, 5> kGaussHermite5Weights = {0.019953242059046, 0.393619323152241,
                                                                0.945308720482942, 0.393619323152241,
                                                                0.019953242059046};

// pi^(-D/2) for the tensor rules: 1/pi for D = 2, 1/(sqrt(pi)*pi) for D = 3
// (formed in that order).
template <std::size_t D>
double inverse_pi_power_half();

// 5^D, the node count of the tensor rule and the smallest accepted grid.
template <std::size_t D>
constexpr std::size_t pow5() {
  std::size_t p = 1;
  for (std::size_t d = 0; d < D; ++d) p *= 5;
  return p;
}

// A lower-triangular factor L with A = L L^T, column by column: entry (r, c)
// at l[c*D + r]; entries above the diagonal are 0.
template <std::size_t D>
struct CholeskyFactor {
  std::array<double, D * D> l{};

  double at(std::size_t r, std::size_t c) const { return l[c * D + r]; }
  // Component r of a quadrature point xi taken through the factor (xi[r]
  // itself with no factor), summed over the factor's entries in order.
  template <class Point>
  static double shift_of(const CholeskyFactor* f, const Point& xi, std::size_t r) {
    if (f == nullptr) return xi[r];
    double shift = 0.0;
    for (std::size_t c = 0; c < D; ++c) shift = shift + f->l[c * D + r] * xi[c];
    return shift;
  }
  static CholeskyFactor identity() {
    CholeskyFactor f;
    for (std::size_t d = 0; d < D; ++d) f.l[d * D + d] = 1.0;
    return f;
  }
};

// The refusals of a grid with fewer nodes than the step's tensor rule has
// points (5^D): a, b (, c) the axes' node counts, then their product.
inline constexpr const char* kTooFewNodes2D = "the grid has {a} x {b} = {c} nodes; the step needs at least 25";
inline constexpr const char* kTooFewNodes3D = "the grid has {a} x {b} x {c} = {d} nodes; the step needs at least 125";

// The refusal of a diffusion tensor that is not SPD at a node, and the advice
// it ends with: A = 0 (pure transport) has no Cholesky factor, so a small SPD
// A takes its place.
inline constexpr const char* kNotSpdMessage =
    "the diffusion tensor A is not SPD at a grid node; pure transport needs a small SPD A, e.g. 1e-12\u00b7I";
inline constexpr const char* kNotSpdAdvice = "pure transport needs a small SPD A, e.g. 1e-12\u00b7I";

// The lower Cholesky factor of the symmetric matrix of a's lower triangle (a
// column by column; entries above the diagonal are never read).  Column c:
// pivot p = a(c,c) - l(c,0)^2 - ... - l(c,c-1)^2 subtracted in that order,
// l(c,c) = sqrt(p), then l(r,c) = (a(r,c) - l(r,0)l(c,0) - ... ) / l(c,c) for
// r > c.  A pivot that is not > 0 fails (kNotSpdMessage, value the pivot).
template <std::size_t D>
Result<CholeskyFactor<D>> cholesky_lower(const std::array<double, D * D>& a) {
  CholeskyFactor<D> f;
  for (std::size_t c = 0; c < D; ++c) {
    double p = a[c * D + c];
    for (std::size_t j = 0; j < c; ++j) p = p - f.l[j * D + c] * f.l[j * D + c];
    // A NaN pivot (an overflow earlier in the column) is refused too: its
    // factor would make every step NaN.
    if (!(p > 0.0)) return Err(CoreError::domain_violation(kNotSpdMessage, p));
    const double lcc = std::sqrt(p);
    f.l[c * D + c] = lcc;
    for (std::size_t r = c + 1; r < D; ++r) {
      double s = a[c * D + r];
      for (std::size_t j = 0; j < c; ++j) s = s - f.l[j * D + r] * f.l[j * D + c];
      f.l[c * D + r] = s / lcc;
    }
  }
  return f;
}

// Coordinates of the node with flat index k (axis 0 fastest): x_d = lo_d +
// i_d * h_d, h_d = (hi_d - lo_d)/(n_d - 1); axis_node_coord for one axis.
// Its local coordinates x_d - lo_d = i_d * h_d: the samples of a step are
// placed from these (sample.hpp), its coefficients read at node_coords.
inline double axis_node_local(const Grid1D<double>& a, std::size_t i) {
  return static_cast<double>(i) * a.spacing();
}
inline double axis_node_coord(const Grid1D<double>& a, std::size_t i) { return a.node(i); }

namespace detail {
// of(axis grid, index along the axis) for every axis of the node with flat
// index k.
template <std::size_t D, class PerAxis>
std::array<double, D> per_axis_of_node(const GridND<D>& grid, std::size_t k, const PerAxis& of) {
  std::array<double, D> x{};
  for (std::size_t d = 0; d < D; ++d) {
    const Grid1D<double>& a = grid.axes[d];
    const std::size_t i = k % a.n;
    k /= a.n;
    x[d] = of(a, i);
  }
  return x;
}
}  // namespace detail

template <std::size_t D>
std::array<double, D> node_coords(const GridND<D>& grid, std::size_t k) {
  return detail::per_axis_of_node(grid, k, axis_node_coord);
}
template <std::size_t D>
std::array<double, D> node_local_coords(const GridND<D>& grid, std::size_t k) {
  return detail::per_axis_of_node(grid, k, axis_node_local);
}

// Flat index of the node nearest to x: per axis, (n - 1)*((x_d - lo)/(hi - lo))
// rounded half away from zero, saturated to a signed 64-bit integer (NaN ->
// 0) and clamped to [0, n - 1] (index 0 on an axis of one node).  At a node's
// own coordinates it is that node.
template <std::size_t D>
std::size_t nearest_node_index(const GridND<D>& grid, const std::array<double, D>& x) {
  std::size_t k = 0;
  std::size_t stride = 1;
  for (std::size_t d = 0; d < D; ++d) {
    const Grid1D<double>& a = grid.axes[d];
    std::size_t i = 0;
    if (a.n > 1) {
      const double f = std::round((static_cast<double>(a.n) - 1.0) * ((x[d] - a.xmin) / (a.xmax - a.xmin)));
      const std::int64_t j = to_index_saturating(f);
      const std::int64_t top = static_cast<std::int64_t>(a.n - 1);
      i = static_cast<std::size_t>(j < 0 ? 0 : (j > top ? top : j));
    }
    k += i * stride;
    stride *= a.n;
  }
  return k;
}

// The taps of one axis stencil that a contraction reads: flat offsets
// (node index * stride) and weights, in stencil order.
struct AxisTaps {
  std::array<std::size_t, 4> offset{};
  std::array<double, 4> weight{};
  std::size_t count = 0;
};

namespace detail {

// The contraction over the m axes ax[0 .. m-1] (in increasing axis order)
// from `origin`: along ax[0] each partial sum from 0.0 in tap order of the
// weights times value(v at the tap), then axis by axis upwards the same over
// the partial sums.
template <std::size_t D, class Value>
double contract_axes(const std::array<const AxisTaps*, D>& ax, std::size_t m, std::size_t origin, const double* v,
                     const Value& value) {
  constexpr std::size_t kMax = std::size_t{1} << (2 * (D - 1));  // 4^(D-1)
  std::array<std::size_t, kMax> base;
  std::array<double, kMax> r;
  // Offsets of every tap combination of ax[1 .. m-1], ax[1] fastest.
  std::size_t len = 1;
  base[0] = origin;
  for (std::size_t a = m; a-- > 1;) {
    const AxisTaps& s = *ax[a];
    for (std::size_t j = len; j-- > 0;) {
      const std::size_t b = base[j];
      for (std::size_t k = s.count; k-- > 0;) base[j * s.count + k] = b + s.offset[k];
    }
    len *= s.count;
  }
  const AxisTaps& s0 = *ax[0];
  for (std::size_t c = 0; c < len; ++c) {
    double sum = 0.0;
    for (std::size_t k = 0; k < s0.count; ++k) sum = sum + s0.weight[k] * value(v[base[c] + s0.offset[k]]);
    r[c] = sum;
  }
  for (std::size_t a = 1; a < m; ++a) {
    const AxisTaps& s = *ax[a];
    len /= s.count;
    for (std::size_t c = 0; c < len; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < s.count; ++k) sum = sum + s.weight[k] * r[c * s.count + k];
      r[c] = sum;
    }
  }
  return r[0];
}

}  // namespace detail

// sum over the taps of every axis of the products of the weights times the
// value at base offset + the taps' offsets, contracted axis by axis from axis
// 0 upwards: every partial sum starts at 0.0 and adds weight*value tap by tap
// in tap order, which are the operations, in order, of GridND<D>::tensor_eval
// over the same node stencils.  Each count is 1..4.  An axis with one tap of
// weight 1 only passes its values on (0.0 + 1*x is x for every x but -0.0,
// and no partial sum is -0.0), so it shifts the offsets and its pass is left
// out; along axis 0 the pass turns -0.0 into +0.0, which is kept.
template <std::size_t D>
double contract_taps(const std::array<const AxisTaps*, D>& st, const double* v) {
  std::array<const AxisTaps*, D> ax;
  std::size_t m = 0;
  std::size_t origin = 0;
  for (std::size_t a = 0; a < D; ++a) {
    if (st[a]->count == 1 && st[a]->weight[0] == 1.0)
      origin += st[a]->offset[0];
    else
      ax[m++] = st[a];
  }
  const bool pass_inner = st[0]->count == 1 && st[0]->weight[0] == 1.0;
  if (m == 0) return 0.0 + v[origin];
  // With pass_inner the values read are 0.0 + v (what a one-tap pass of
  // weight 1 along axis 0 makes of them).
  if (pass_inner) return detail::contract_axes<D>(ax, m, origin, v, [](double x) { return 0.0 + x; });
  return detail::contract_axes<D>(ax, m, origin, v, [](double x) { return x; });
}

// Σ over the taps of every axis of the products of the weights times the
// value at the taps' offsets less ref, contracted axis by axis from axis 0
// upwards, each partial sum from 0.0 in tap order: equal values give
// exactly 0 whatever the weights' sum.  Each count is 1..4.
template <std::size_t D>
double contract_taps_less(const std::array<const AxisTaps*, D>& st, const double* v, double ref) {
  return detail::contract_axes<D>(st, D, 0, v, [ref](double x) { return x - ref; });
}

// The value of the tensor stencils st (one per axis) over f's values: exactly
// GridND<D>::tensor_eval(f, D, st, 0).  When every tap names a node the sum is
// contracted by contract_taps over all taps; otherwise the recursion itself
// runs.
template <std::size_t D>
double evaluate_stencils(const GridFnND<double, D>& f, const std::array<AxisStencil, D>& st) {
  std::array<AxisTaps, D> taps;
  std::array<const AxisTaps*, D> ptrs;
  for (std::size_t a = 0; a < D; ++a) {
    const AxisStencil& s = st[a];
    if (s.count == 0 || s.count > 4) return GridND<D>::tensor_eval(f, D, st.data(), 0);
    for (std::size_t k = 0; k < s.count; ++k) {
      if (s.terms[k].kind != StencilKind::Node) return GridND<D>::tensor_eval(f, D, st.data(), 0);
      taps[a].offset[k] = s.terms[k].index() * s.stride;
      taps[a].weight[k] = s.weights[k];
    }
    taps[a].count = s.count;
    ptrs[a] = &taps[a];
  }
  return contract_taps<D>(ptrs, f.values.data());
}

// The work buffers of the steps, kept by the caller across the steps of one
// evolution so that a step allocates nothing after the first.
struct ShiftStepWork {
  std::vector<AxisTaps> taps;        // axis d, grid index i, coordinate c
  std::vector<unsigned char> moves;  // axis d, coordinate c: some row is not one tap of weight 1
  std::vector<double> a, b;          // the arrays between two passes
  std::vector<double> transported;   // the transport pass's values (kernels with a drift)
  std::vector<std::uint8_t> two_node;  // per node, bit r: its transport row along axis r has two nodes
  // The integrated transport feet of a drift that varies (ShiftVaryingDrift,
  // its KeptFeet layout) for the kernel feet_owner and the step feet_tau:
  // held from the process's store (kept_feet), or in `feet` where the store
  // keeps none.
  std::vector<double> feet;
  const void* feet_owner = nullptr;
  double feet_tau = 0.0;
  std::shared_ptr<const KeptFeet> kept_feet;
  // Under the linear policy, the lines beyond the edges of the pass in hand
  // (edge_lines_nd.hpp), read from its source; the lines where data enter
  // that the run carries into its next step, and those a step carries past
  // its transport pass.
  EdgeLines lines;
  CarriedEdgeLines carried;
  CarriedEdgeLines carry_next;
};

// A transport row as a row of edge_lines_nd.hpp on an axis of n nodes: a
// line row's weights on the end's value and slope, any other its nodes.
inline TapRow tap_row_of(const TransportRow& r, std::size_t n) {
  if (r.line) return TapRow::line(n, r.node[0] != 0, r.weight[0], r.weight[1]);
  TapRow t;
  t.count = r.count;
  for (std::size_t k = 0; k < r.count; ++k) {
    t.node[k] = r.node[k];
    t.weight[k] = r.weight[k];
  }
  t.anchored = r.anchored;
  t.anchor = r.anchor;
  return t;
}

// A row times f.
inline TapRow scaled(TapRow row, double f) {
  row.factor = f;
  return row;
}

// The quadrature's cubic (Catmull-Rom) sample at local coordinate r on an
// axis of the linear policy, as a row of edge_lines_nd.hpp: the weights of
// GridND::axis_stencil_local on the nodes i - 1 .. i + 2 of the sample's cell
// i, a tap beyond an end read on that end's line, anchored at the cell's
// node (equal values give that value).  A sample a cell or more beyond an
// end, every tap on the line, reads the line there directly (the cubic
// reproduces a line): the end value plus the distance times the slope.
inline TapRow cubic_line_row(const Grid1D<double>& g, double r) {
  const double h = g.spacing();
  const double p = r / h;
  const double fl = qfloor(p);
  const std::int64_t i = std::clamp<std::int64_t>(to_index_saturating(fl), INT64_MIN + 1, INT64_MAX - 2);
  const std::size_t n = g.n;
  const auto last = static_cast<std::int64_t>(n - 1);
  if (i + 2 <= 0) return TapRow::line(n, false, 1.0, -p);
  if (i - 1 >= last) return TapRow::line(n, true, 1.0, p - static_cast<double>(last));
  const double t = p - fl;
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double w[4] = {(2.0 * t2 - t - t3) / 2.0, (3.0 * t3 - 5.0 * t2 + 2.0) / 2.0, (4.0 * t2 + t - 3.0 * t3) / 2.0,
                       (t3 - t2) / 2.0};
  TapRow row;
  for (std::int64_t k = 0; k < 4; ++k) row.add_tap(i - 1 + k, w[k], n);
  const auto own = static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last));
  row.anchored = true;
  for (std::size_t k = 0; k < row.count; ++k)
    if (row.node[k] == own) row.anchor = static_cast<std::uint8_t>(k);
  return row;
}

// Σ over the tensor product of the rows of the values at the flat offsets
// Σ_d node_d·stride_d, axis 0 innermost and the last axis outermost, each
// partial sum in row order (transport_row_value along axis 0).  A row with no
// nodes makes the value its empty_value (beyond an end under Zero: 0).
template <std::size_t D>
double contract_transport_rows(const std::array<TransportRow, D>& given, const std::array<std::size_t, D>& strides,
                               const double* v) {
  std::array<TransportRow, D> rows;
  for (std::size_t d = 0; d < D; ++d) {
    if (given[d].count == 0) return given[d].empty_value;
    rows[d] = plain_row(given[d]);
  }
  const auto along = [&](const auto& self, std::size_t d, std::size_t base) -> double {
    const TransportRow& r = rows[d];
    if (d == 0) {
      double acc = r.weight[0] * v[base + r.node[0]];
      for (std::size_t k = 1; k < r.count; ++k) acc = acc + r.weight[k] * v[base + r.node[k]];
      return acc;
    }
    double acc = r.weight[0] * self(self, d - 1, base + r.node[0] * strides[d]);
    for (std::size_t k = 1; k < r.count; ++k) acc = acc + r.weight[k] * self(self, d - 1, base + r.node[k] * strides[d]);
    return acc;
  };
  return along(along, D - 1, 0);
}

namespace detail {

// Points per worker of one pass: a few taps per point, so a thread needs
// thousands of them to pay for itself.
inline constexpr std::uint64_t kPassPointsPerWorker = 16384;

// out[j] (or out[j] + w * out-value with Accumulate) for the points j in
// [begin, end) of one run of points that share the row of the pass axis,
// whose taps t sit at j - row_base + t.offset[k].
template <std::size_t Count, bool Accumulate>
void pass_run(const AxisTaps& t, std::size_t row_base, const double* in, double* out, double w, std::size_t begin,
              std::size_t end) {
  for (std::size_t j = begin; j < end; ++j) {
    double sum = 0.0;
    for (std::size_t k = 0; k < Count; ++k) sum = sum + t.weight[k] * in[j - row_base + t.offset[k]];
    if constexpr (Accumulate)
      out[j] = out[j] + w * sum;
    else
      out[j] = sum;
  }
}

// One pass along an axis of n rows `stride` points apart over the points
// [begin, end): rows[i] are the taps of row i.
template <bool Accumulate>
void axis_pass(const AxisTaps* rows, std::size_t row_step, std::size_t n, std::size_t stride, const double* in,
               double* out, double w, std::size_t begin, std::size_t end) {
  std::size_t row = (begin / stride) % n;
  for (std::size_t j = begin; j < end;) {
    const std::size_t run_end = std::min(end, (j / stride + 1) * stride);
    const AxisTaps& t = rows[row * row_step];
    const std::size_t row_base = row * stride;
    switch (t.count) {
      case 1: pass_run<1, Accumulate>(t, row_base, in, out, w, j, run_end); break;
      case 2: pass_run<2, Accumulate>(t, row_base, in, out, w, j, run_end); break;
      case 3: pass_run<3, Accumulate>(t, row_base, in, out, w, j, run_end); break;
      default: pass_run<4, Accumulate>(t, row_base, in, out, w, j, run_end); break;
    }
    j = run_end;
    row = row + 1 == n ? 0 : row + 1;
  }
}

// Tap reads (or the like: a drift read of an integrated foot, a lattice
// row's tap) per ticket of a pass over the nodes: every pass of a step costs
// 5 to 20 ns a unit, so a ticket is a few milliseconds of one core's work in
// every phase of a step, and the calling thread, which polls between its
// tickets and stops the pass once the tickets in flight end, sees Ctrl-C
// within that stride (times the machine's load) whatever the phase.
inline constexpr std::uint64_t kTapsPerTicket = std::uint64_t{1} << 19;

// dst[k] = value_at(k) for every node k < n, spread over the worker pool
// for a point rule reading about `taps` values per node: at least 2^20 tap
// reads per worker, so small grids stay inline, and at most about
// kTapsPerTicket per ticket.  The first error stored ends the pass (dst then
// partly written).
//
// With a State: value_at(k, state), state default-made on the worker's
// stack for each range of nodes it takes: a memo the pass keeps from one
// node to the next and that ends with the range.
template <class State = void, class ValueAt>
Status for_each_node(std::size_t n, std::uint64_t taps, std::span<double> dst, const ValueAt& value_at) {
  const std::uint64_t per_worker = taps >= (std::uint64_t{1} << 20) ? 1 : (std::uint64_t{1} << 20) / (taps + 1);
  const auto per_ticket = static_cast<std::size_t>(std::max<std::uint64_t>(1, kTapsPerTicket / (taps + 1)));
  if constexpr (std::is_void_v<State>) {
    return fill_polled(dst.first(n), per_worker, per_ticket, value_at);
  } else {
    FirstErrorCell slot;
    QV_TRY(parallel_ranges_polled(n, per_worker, per_ticket, [&](std::size_t begin, std::size_t end) {
      State state{};
      for (std::size_t k = begin; k < end; ++k) {
        Result<double> v = value_at(k, state);
        if (!v.ok()) return slot.store_first(v.error());
        dst[k] = *v;
      }
    }));
    if (auto e = slot.take_error()) return Err(*e);
    return ok_status();
  }
}

// The transported value at node k of grid, its drift b: the tensor
// contraction of one transport row per axis, the node's own index along the
// axes it does not move along and row_at(r, i, y) -> Result<TransportRow>
// along the others (i its index along axis r, y the foot's local coordinate
// there: foot_at(r, i, local) -> double, local the node's own; by default
// b_r·tau + local).
template <std::size_t D, class RowAt>
Result<double> transported_by(const GridND<D>& grid, std::size_t k, const std::array<double, D>& b, double tau,
                              const GridFnND<double, D>& src, const RowAt& row_at) {
  return transported_by<D>(grid, k, b, tau, src, row_at,
                           [&](std::size_t r, std::size_t, double local) { return b[r] * tau + local; });
}

namespace detail {

// Whether a step of tau moves a node along any axis.
template <std::size_t D>
bool moves_along_any(const std::array<double, D>& b, double tau) {
  bool moves = false;
  for (std::size_t r = 0; r < D; ++r) moves = moves || b[r] * tau != 0.0;
  return moves;
}

// The row along each axis of node k's foot: the node itself along an axis
// it does not move along (b_r·tau = 0), else row_at(r, i, y) at the foot's
// checked position y = foot_at(r, i, local).
template <std::size_t D, class Row, class RowAt, class FootAt>
Status foot_rows(const GridND<D>& grid, std::size_t k, const std::array<double, D>& b, double tau,
                 const GridFnND<double, D>& src, const RowAt& row_at, const FootAt& foot_at,
                 std::array<Row, D>& rows) {
  const std::array<double, D> local = node_local_coords(grid, k);
  std::size_t rest = k;
  for (std::size_t r = 0; r < D; ++r) {
    const Grid1D<double>& axis = src.grid.axes[r];
    const std::size_t i = rest % axis.n;
    rest /= axis.n;
    if (b[r] * tau == 0.0) {
      rows[r].count = 1;
      rows[r].node[0] = i;
      rows[r].weight[0] = 1.0;
      continue;
    }
    const double y = foot_at(r, i, local[r]);
    QV_TRY(check_sample_local(axis, y));
    QV_ASSIGN_OR_RETURN(rows[r], row_at(r, i, y));
  }
  return ok_status();
}

}  // namespace detail

template <std::size_t D, class RowAt, class FootAt>
Result<double> transported_by(const GridND<D>& grid, std::size_t k, const std::array<double, D>& b, double tau,
                              const GridFnND<double, D>& src, const RowAt& row_at, const FootAt& foot_at) {
  if (!detail::moves_along_any<D>(b, tau)) return src.values[k];
  std::array<TransportRow, D> rows;
  QV_TRY(detail::foot_rows<D>(grid, k, b, tau, src, row_at, foot_at, rows));
  std::array<std::size_t, D> strides;
  for (std::size_t r = 0; r < D; ++r) strides[r] = src.grid.stride(r);
  return contract_transport_rows<D>(rows, strides, src.values.data());
}

// transported_by under the linear policy: row_at(r, i, y) ->
// Result<TapRow> along the axes the node moves along, its own index along
// the others, contracted with the edge lines' slopes from `lines`.
template <std::size_t D, class RowAt, class FootAt>
Result<double> transported_on_lines(const GridND<D>& grid, std::size_t k, const std::array<double, D>& b, double tau,
                                    const GridFnND<double, D>& src, const EdgeLines& lines, const RowAt& row_at,
                                    const FootAt& foot_at) {
  if (!detail::moves_along_any<D>(b, tau)) return src.values[k];
  std::array<TapRow, D> rows;
  QV_TRY(detail::foot_rows<D>(grid, k, b, tau, src, row_at, foot_at, rows));
  std::array<const TapRow*, D> ptrs;
  for (std::size_t r = 0; r < D; ++r) ptrs[r] = &rows[r];
  return contract_edge_rows<D, TapRow>(ptrs, src.grid, src.values.data(), lines);
}

template <std::size_t D, class RowAt>
Result<double> transported_on_lines(const GridND<D>& grid, std::size_t k, const std::array<double, D>& b, double tau,
                                    const GridFnND<double, D>& src, const EdgeLines& lines, const RowAt& row_at) {
  return transported_on_lines<D>(grid, k, b, tau, src, lines, row_at,
                                 [&](std::size_t r, std::size_t, double local) { return b[r] * tau + local; });
}

// The slopes of `carried` moved by the diffusion of the step's quadrature
// pass: each carried edge line's slope plus the one-sided slope (end_slope)
// of what the pass changed at its three end nodes beyond the node's
// reaction factor, dst_j − e^{τc_j}·src_j (c_j = reaction_at(node)).  So
// the line beyond an edge where data enter follows the far-field problem
// there, u_nn = 0 at the edge and, differentiated along the normal, P_t =
// b'P + c'U + cP + (A u_nnn and the tangential terms): the transport and the
// reaction carry it by the far-field map, and the diffusion moves it as it
// moves the data beside it (the end slope of the pass's change is that
// A u_nnn to the order of the grid's end slope).  The next pass keeps the
// part e^{−2τA_nn/h²} of it (A_nn = diffusion_at(end node, d), h the
// spacing along d) and reads the rest off its source: the diffusion ties
// the line to the data beside it at the rate it spreads across a cell,
// so where it spreads a cell a step or more the line is the data's (the
// far-field condition of the method of lines, which reads the slope off the
// data at every instant), and where it is small the line is the far-field
// problem's, carried.  Carried whole beside a diffusion that crosses cells
// faster than the entering data grow, the line follows its own growth
// e^{b'τ} away from the data's where the drift's end slope b' is the
// rounding of a drift that varies node to node (|b| <= 0.1 random on 13 x
// 17 nodes, A = 0.1 I: 31.7, 4.5, 2.8, 3.2 at 100 to 30,000 steps, where
// relaxed it converges to 1.016).
template <std::size_t D, class ReactionAt, class DiffusionAt>
void add_diffusion_to_lines(const GridND<D>& grid, const FarEdges& edges, double tau, const double* src,
                            const double* dst, const ReactionAt& reaction_at, const DiffusionAt& diffusion_at,
                            CarriedEdgeLines& carried) {
  for (std::size_t d = 0; d < D; ++d) {
    const std::size_t n = grid.axes[d].n;
    const std::size_t stride = grid.stride(d);
    const double h = grid.axes[d].spacing();
    for (std::size_t side = 0; side < 2; ++side) {
      std::vector<double>& keep = carried.keep[2 * d + side];
      std::vector<double>& slope = carried.slope[2 * d + side];
      for (std::size_t l = 0; l < keep.size(); ++l) {
        if (!(keep[l] > 0.0)) continue;
        const std::size_t first = edges.first_node(d, l);
        double change[3];
        for (std::size_t j = 0; j < 3; ++j) {
          const std::size_t k = first + (side != 0 ? n - 1 - j : j) * stride;
          change[j] = dst[k] - std::exp(reaction_at(k) * tau) * src[k];
        }
        slope[l] = slope[l] + end_slope(change[0], change[1], change[2]);
        const std::size_t end = first + (side != 0 ? n - 1 : 0) * stride;
        keep[l] = std::exp(-(2.0 * tau) * (diffusion_at(end, d) / (h * h)));
      }
    }
  }
}

// The lines beyond the edges where data enter as a step's transport pass
// leaves them (edge_lines_nd.hpp): for every edge line along axis d whose
// end data enter (edges), the end node's value U and the line's slope P as
// the pass moves them along the edge (the end node's transport rows along
// the other axes, row_at(k, r, i, y) -> Result<TapRow> at its foot
// foot_at(k, r, i, local), contracted over `lines`'s tables with the end's
// value, then its slope, in place of the row along d), carried over tau by
// the far-field problem's map there: P' = m10·h·U + m11·P per cell.  The
// slope so carried is the line's whatever the values the step sets beside
// it, so a slope read once is never read again off them.  `out` holds
// every entering line's slope; polled for an interrupt.
template <std::size_t D, class DriftAt, class RowAt, class FootAt>
Status carry_entering_lines(const GridND<D>& grid, const FarEdges& edges, double tau, const GridFnND<double, D>& src,
                            const EdgeLines& lines, const DriftAt& drift_at, const RowAt& row_at,
                            const FootAt& foot_at, CarriedEdgeLines& out) {
  WorkPoll poll;
  for (std::size_t end = 0; end < CarriedEdgeLines::kEnds; ++end) out.keep[end].clear();
  for (std::size_t d = 0; d < D; ++d) {
    const Grid1D<double>& axis = grid.axes[d];
    const double h = axis.spacing();
    const std::size_t count = edges.lines(d);
    for (std::size_t side = 0; side < 2; ++side) {
      const bool high = side != 0;
      std::vector<double>& slope = out.slope[2 * d + side];
      std::vector<double>& keep = out.keep[2 * d + side];
      for (std::size_t l = 0; l < count; ++l) {
        const FarEdge& e = edges.end(d, high, l);
        if (!e.enters) continue;
        QV_TRY(poll.tick(8));
        if (keep.empty()) {
          keep.assign(count, 0.0);
          slope.assign(count, 0.0);
        }
        const std::size_t k = edges.first_node(d, l) + (high ? (axis.n - 1) * grid.stride(d) : 0);
        const std::array<double, D> b = drift_at(k);
        std::array<TapRow, D> rows;
        QV_TRY(detail::foot_rows<D>(
            grid, k, b, tau, src, [&](std::size_t r, std::size_t i, double y) { return row_at(k, r, i, y); },
            [&](std::size_t r, std::size_t i, double local) { return foot_at(k, r, i, local); }, rows));
        std::array<const TapRow*, D> ptrs;
        for (std::size_t r = 0; r < D; ++r) ptrs[r] = &rows[r];
        rows[d] = TapRow::line(axis.n, high, 1.0, 0.0);
        const double u = contract_edge_rows<D, TapRow>(ptrs, src.grid, src.values.data(), lines);
        rows[d] = TapRow{};
        rows[d].slope = 1.0;
        rows[d].high = high;
        const double p = contract_edge_rows<D, TapRow>(ptrs, src.grid, src.values.data(), lines);
        const FarFieldMap m = edge_far_field_map(e, tau);
        slope[l] = (m.m10 * h) * u + m.m11 * p;
        keep[l] = 1.0;
      }
    }
  }
  return ok_status();
}

}  // namespace detail

// The shift step for one node set.  grid: the node geometry (coordinates of
// the output nodes); factors: one per node, or empty for L = I; drift and
// reaction: empty for b = 0, c = 0.  nodes/weights: the quadrature rule, norm
// its normalisation.  Immutable after construction; shared by reference.
template <std::size_t D>
class ShiftQuadratureKernel {
 public:
  using Point = typename ShiftVaryingDrift<D>::Point;
  using DriftFn = typename ShiftVaryingDrift<D>::DriftFn;
  using ReactionFn = typename ShiftVaryingDrift<D>::ReactionFn;
  // The dimensions whose drift may differ between nodes (the others step
  // every drift as one equal at every node).
  static constexpr bool kVaryingDims = D == 2 || D == 3;

  ShiftQuadratureKernel() = default;
  ShiftQuadratureKernel(GridND<D> grid, std::vector<CholeskyFactor<D>> factors, DriftFn drift,
                        ReactionFn reaction, std::vector<Point> nodes, std::vector<double> weights, double norm)
      : grid_(std::move(grid)),
        factors_(std::move(factors)),
        drift_(std::move(drift)),
        reaction_(std::move(reaction)),
        nodes_(std::move(nodes)),
        weights_(std::move(weights)),
        norm_(norm) {
    if (factors_.empty() && !drift_ && !reaction_) index_coordinates();
    if constexpr (D <= EdgeLines::kMaxDims)
      linear_ = std::ranges::all_of(grid_.axes, [](const auto& a) { return a.boundary.tag == BoundaryTag::Linear; });
  }

  const GridND<D>& grid() const { return grid_; }
  const std::vector<Point>& nodes() const { return nodes_; }
  const std::vector<double>& weights() const { return weights_; }
  bool unit_diffusion() const { return factors_.empty(); }

  // dst[k] = F(tau) src at node k for every k < src.values.size().  tau is
  // finite and >= 0 (checked by the caller); src has one value per node of
  // grid() and dst at least as many.  src and dst must not overlap.  A sample
  // position beyond the representable range of its axis fails the step (on
  // the full contraction the first failure stored, dst then partly written;
  // on the passes before any value is written), and so does an interrupt.
  // `work` holds the table and arrays of a unit kernel between steps.
  // Under the linear policy the lines work.carried holds are those of src
  // when this kernel's step before, with the same work, wrote src (or a
  // run set them for src: evolve_shift_steps); otherwise the step reads
  // them from src.  A step leaves there the lines of dst.
  Status apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work) const {
    if (!(work.carried.owner == this && work.carried.values == src.values.data())) work.carried.clear();
    const Status st = step_into(tau, src, dst, work);
    if (st.ok()) {
      work.carried.owner = this;
      work.carried.values = dst.data();
    }
    return st;
  }

 private:
  Status step_into(double tau, const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work) const {
    const std::size_t n = src.values.size();
    if (n == 0) return ok_status();
    if (has_still_ && tau <= still_tau_) {
      // A step that moves nothing by more than the data's rounding returns
      // them (the lines carried as they are).
      return detail::for_each_node(n, 1, dst, [&](std::size_t k) { return Result<double>(src.values[k]); });
    }
    if (drift_ && linear_ && tau * entering_rate_ > kEnteringGrowthReach) return Err(entering_growth_refusal(tau));
    if (drift_) {
      if constexpr (kVaryingDims) {
        if (varying_.active() && !varying_.negligible(grid_, tau))
          return varying_.step(grid_, factors_, tau, src, dst, work, linear_ ? &far_edges_ : nullptr);
      }
      // T into the work array, then Q from it (see the top of this file).
      work.transported.resize(n);
      const CarriedEdgeLines* carried = nullptr;
      if (linear_) {
        QV_TRY(transport_pass_linear(tau, src, std::span<double>(work.transported), work.lines, &work.carried));
        if constexpr (D <= EdgeLines::kMaxDims) {
          if (far_edges_.entering()) {
            QV_TRY(detail::carry_entering_lines<D>(
                grid_, far_edges_, tau, src, work.lines, [&](std::size_t k) { return drift_at_node(k); },
                [&](std::size_t, std::size_t r, std::size_t, double y) -> Result<TapRow> {
                  return tap_row_of(transport_row_local(src.grid.axes[r], y), src.grid.axes[r].n);
                },
                [&](std::size_t k, std::size_t r, std::size_t, double local) {
                  return drift_at_node(k)[r] * tau + local;
                },
                work.carry_next));
            carried = &work.carry_next;
          }
        }
      } else {
        QV_TRY(transport_pass(tau, src, std::span<double>(work.transported)));
      }
      GridFnND<double, D> moved{src.grid, std::move(work.transported)};
      const Status st = quadrature_step(tau, moved, dst, work);
      work.transported = std::move(moved.values);
      QV_TRY(st);
      if (carried != nullptr) {
        if constexpr (D <= EdgeLines::kMaxDims)
          detail::add_diffusion_to_lines<D>(
              grid_, far_edges_, tau, work.transported.data(), dst.data(),
              [&](std::size_t k) { return reaction_ ? reaction_(node_coords(grid_, k)) : 0.0; },
              [&](std::size_t k, std::size_t d) { return diffusion_of(k, d); }, work.carry_next);
        std::swap(work.carried, work.carry_next);
      }
      return ok_status();
    }
    return quadrature_step(tau, src, dst, work);
  }

 public:
  // Reads the drift at every node once: equal at every node, it keeps that
  // one value; otherwise it keeps the drift and the reaction of every node
  // (D + 1 doubles per node) and marks the nodes that take the two-node
  // transport rows (shift_varying_drift.hpp).  The steps then do not call
  // the callables.  Called once by the kernel's maker, before the kernel is
  // shared; polls for an interrupt.  Without it (or for D other than 2 and
  // 3, where it does nothing), a kernel with a drift calls the callable at
  // every node of every step and steps as one whose drift is equal at every
  // node.
  // `tables` (ShiftNodeTables): the drift and the reaction at every node
  // where the caller holds them, read in place of the callables.
  // Under the linear policy it also reads, at the ends of the edge lines
  // where data enter, whether the reaction varies there (FarEdges,
  // edge_lines_nd.hpp): feet beyond such an end take the far-field value.
  // `factor_rows`: find_still_step's rows, where the caller has them.
  Status tabulate_coefficients(const ShiftNodeTables& tables = {},
                               const std::optional<std::array<double, D>>& factor_rows = {}) {
    QV_TRY(tabulate_drift(tables));
    if constexpr (D <= EdgeLines::kMaxDims) {
      if (linear_ && drift_) {
        const std::size_t n = grid_.len();
        const double* table = tables.reaction && tables.reaction->size() == n ? tables.reaction->data() : nullptr;
        far_edges_.tabulate(
            grid_, [&](std::size_t k, std::size_t d) { return drift_at_node(k)[d]; },
            [&](std::size_t k) {
              if (!reaction_) return 0.0;
              return table != nullptr ? table[k] : reaction_(node_coords(grid_, k));
            });
        // The reaction at every node, which the feet on lines with a far end
        // integrate along their paths.
        if (far_edges_.any()) {
          WorkPoll poll;
          node_reaction_.resize(n);
          for (std::size_t k = 0; k < n; ++k) {
            QV_TRY(poll.tick());
            node_reaction_[k] = table != nullptr ? table[k] : reaction_(node_coords(grid_, k));
          }
        }
        entering_rate_ = far_edges_.entering_growth_rate(
            grid_, [&](std::size_t k, std::size_t d) { return diffusion_of(k, d); },
            [&](std::size_t k, std::size_t d) { return drift_at_node(k)[d]; });
      }
    }
    return find_still_step(tables, factor_rows);
  }

  // The still step: the largest tau at which every sample of the
  // quadrature (or lattice row), every transport foot and every reaction
  // factor moves by at most 2^-54 of a cell (of 1 for the factor), so that
  // the step changes each value by less than 2^-54 of its differences from
  // its neighbours; a step at or below it returns its source (a step of a
  // subnormal size costs a copy, where its products would run through
  // subnormal arithmetic at many times a step's cost; a step of 0 returns
  // the data exactly).  From the factors' rows and the quadrature points,
  // the drift at every node (or its one value) and the reaction at every
  // node (`tables` where given); none for a kernel whose drift its callable
  // gives at every step.  `rows`: per axis r the largest Σ_c |L(r, c)| over
  // the nodes' factors, where the caller found it as it made them (none:
  // read here).  Polls for an interrupt.
  Status find_still_step(const ShiftNodeTables& tables = {}, const std::optional<std::array<double, D>>& rows = {}) {
    constexpr double kStill = 0x1p-54;
    has_still_ = false;
    const std::size_t n = grid_.len();
    double xi = 0.0;
    for (const Point& p : nodes_)
      for (double v : p) xi = std::fmax(xi, std::fabs(v));
    // The largest of v and m, a NaN taken (which makes the step never still).
    const auto larger = [](double m, double v) { return v > m || std::isnan(v) ? v : m; };
    WorkPoll poll;
    std::array<double, D> row = rows ? *rows : std::array<double, D>{};
    std::array<double, D> moves{};
    for (std::size_t k = 0; k < n && !factors_.empty() && !rows; ++k) {
      QV_TRY(poll.tick());
      for (std::size_t r = 0; r < D; ++r) {
        double sum = 0.0;
        for (std::size_t c = 0; c <= r; ++c) sum += std::fabs(factors_[k].at(r, c));
        row[r] = larger(row[r], sum);
      }
    }
    if (factors_.empty()) row.fill(1.0);
    if (drift_) {
      if constexpr (kVaryingDims) {
        if (uniform_drift_) {
          for (std::size_t r = 0; r < D; ++r) moves[r] = std::fabs((*uniform_drift_)[r]);
        } else if (varying_.active()) {
          moves = varying_.largest_drift();
        } else {
          return ok_status();
        }
      } else {
        return ok_status();
      }
    }
    double largest_c = 0.0;
    if (reaction_) {
      const double* table = tables.reaction && tables.reaction->size() == n ? tables.reaction->data() : nullptr;
      for (std::size_t k = 0; k < n; ++k) {
        QV_TRY(poll.tick());
        largest_c = larger(largest_c, std::fabs(table != nullptr ? table[k] : reaction_(node_coords(grid_, k))));
      }
    }
    double tau = largest_c > 0.0 || std::isnan(largest_c) ? kStill / largest_c : HUGE_VAL;
    const auto smaller = [](double t, double v) { return v < t || std::isnan(v) ? v : t; };
    for (std::size_t r = 0; r < D; ++r) {
      const double h = grid_.axes[r].spacing();
      // 2 sqrt(tau)·row·xi <= kStill·h, and tau·|b| <= kStill·h.
      const double root = (kStill * h) / (2.0 * (row[r] * xi));
      tau = smaller(tau, root * root);
      if (moves[r] > 0.0 || std::isnan(moves[r])) tau = smaller(tau, (kStill * h) / moves[r]);
    }
    still_tau_ = tau;
    has_still_ = true;
    return ok_status();
  }

 private:
  Status tabulate_drift(const ShiftNodeTables& tables) {
    if constexpr (kVaryingDims) {
      if (!drift_) return ok_status();
      if (tables.drift_zero) {
        uniform_drift_ = Point{};
        return ok_status();
      }
      const std::size_t n = grid_.len();
      WorkPoll poll;
      const double* table = tables.drift && tables.drift->size() == n * D ? tables.drift->data() : nullptr;
      const auto drift_of = [&](std::size_t k) {
        if (table == nullptr) return drift_point(k);
        Point b{};
        for (std::size_t r = 0; r < D; ++r) b[r] = table[k * D + r];
        return b;
      };
      const Point first = n > 0 ? drift_of(0) : Point{};
      bool varying = false;
      for (std::size_t k = 1; k < n && !varying; ++k) {
        QV_TRY(poll.tick());
        varying = !(drift_of(k) == first);
      }
      if (!varying) {
        uniform_drift_ = first;
        return ok_status();
      }
      return varying_.tabulate(grid_, factors_, drift_, reaction_, tables, poll);
    } else {
      return ok_status();
    }
  }

 public:

  Status apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst) const {
    ShiftStepWork work;
    return apply_into(tau, src, dst, work);
  }

  // The value at node k of the quadrature step Q (4^D taps per quadrature
  // node, the drift not applied), whatever the kernel: the reference of the
  // short route.
  Result<double> full_at_node(std::size_t k, double tau, const GridFnND<double, D>& src) const {
    return at_node(k, tau, std::sqrt(tau) + std::sqrt(tau), src);
  }

  // The transport pass T of a kernel with a drift equal at every node:
  // dst[k] = the tensor transport sample of src at node k's foot (node_local
  // + tau·b per axis), in the shape of a constant drift (transport_row.hpp).
  // A foot beyond the representable range of its axis fails the pass (the
  // first failure stored; dst then partly written), and so does an
  // interrupt.
  Status transport_pass(double tau, const GridFnND<double, D>& src, std::span<double> dst) const {
    std::uint64_t taps = 1;
    for (std::size_t d = 0; d < D; ++d) taps *= TransportRow::kMax;
    return detail::for_each_node(src.values.size(), taps, dst,
                                 [&](std::size_t k) { return transported_at(k, tau, src); });
  }

  // Whether the drift differs between nodes (a NaN never matches), as
  // tabulate_coefficients found (D = 2 and 3 only).
  bool varying_drift() const {
    if constexpr (kVaryingDims)
      return varying_.active();
    else
      return false;
  }

 private:
  // Q(tau): the quadrature of the top of this file with b = 0.
  // `carried`: under linear, the lines where data enter as the transport
  // pass left them (none: every line read from src).
  Status quadrature_step(double tau, const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work,
                         const CarriedEdgeLines* carried = nullptr) const {
    const double s = std::sqrt(tau) + std::sqrt(tau);
    if (linear_) return quadrature_step_linear(tau, s, src, dst, work.lines, carried);
    QV_ASSIGN_OR_RETURN(const bool by_passes, build_taps(tau, s, src, work));
    if (by_passes) return unit_step(tau, src, dst, work);
    const std::uint64_t taps = static_cast<std::uint64_t>(nodes_.size()) << (2 * D);
    return detail::for_each_node(src.values.size(), taps, dst, [&](std::size_t k) { return at_node(k, tau, s, src); });
  }

  // Under the linear policy (every axis's): the passes read the lines beyond
  // the edges once a pass (edge_lines_nd.hpp), each edge line over the cells
  // the pass reads beyond it, and form every sample so that equal values
  // give that value.

  // T: the transport rows of transported_at, a line row reading its edge
  // line's slope from `lines`, each row anchored in the contraction.  An
  // edge line reads its slope over the cells its end node's foot moves
  // beyond that end.
  Status transport_pass_linear(double tau, const GridFnND<double, D>& src, std::span<double> dst, EdgeLines& lines,
                               const CarriedEdgeLines* carried) const {
    if constexpr (D <= EdgeLines::kMaxDims) {
      lines.read(grid_, src.values.data(), [&](std::size_t d, bool high, std::size_t first) {
        const Grid1D<double>& axis = grid_.axes[d];
        const std::size_t end = first + (high ? (axis.n - 1) * grid_.stride(d) : 0);
        const double b = drift_at_node(end)[d];
        const double cells = (high ? b : -b) * tau / axis.spacing();
        return cells > 0.0 ? cells : 0.0;
      }, carried);
      std::uint64_t taps = 1;
      for (std::size_t d = 0; d < D; ++d) taps *= TransportRow::kMax;
      return detail::for_each_node(src.values.size(), taps, dst, [&](std::size_t k) -> Result<double> {
        const Point b = drift_at_node(k);
        // The reaction along the path of the first axis the node moves along
        // whose line has a far end (FarEdges): the far-field value beyond
        // that end, the trapezoidal rule along the path elsewhere.
        std::size_t reaction_axis = D;
        if (far_edges_.any())
          for (std::size_t r = 0; r < D && reaction_axis == D; ++r)
            if (b[r] * tau != 0.0 && far_edges_.on_far_line(r, k)) reaction_axis = r;
        return detail::transported_on_lines<D>(
            grid_, k, b, tau, src, lines, [&](std::size_t r, std::size_t i, double y) -> Result<TapRow> {
              const Grid1D<double>& axis = src.grid.axes[r];
              const TransportRow row = transport_row_local(axis, y);
              if (r != reaction_axis) return tap_row_of(row, axis.n);
              const double ck = node_reaction_[k];
              const double h = axis.spacing();
              if (row.line) {
                const bool high = row.node[0] != 0;
                if (const FarEdge* e = far_edges_.at(r, high, k)) {
                  const PlainFarFoot f = plain_far_foot(*e, row.weight[1], h, tau, ck);
                  return far_field_row(*e, axis.n, high, h, f.sigma, f.inside, tau, ck);
                }
              }
              const std::size_t stride = grid_.stride(r);
              const std::size_t line = k - i * stride;
              const double cy = line_coefficient_at(axis.n, h, y,
                                                    [&](std::size_t j) { return node_reaction_[line + j * stride]; });
              return scaled(tap_row_of(row, axis.n), path_factor((tau / 2.0) * (ck + cy), tau, ck));
            });
      });
    } else {
      return transport_pass(tau, src, dst);
    }
  }

  // Q: at every node its own value plus the weighted differences of its
  // samples from it (quadrature_at_linear), the taps beyond an edge on the
  // edge line's line from `lines`, each edge line read over the cells the
  // samples of its end node reach beyond that end (its cubic's taps two
  // more).
  Status quadrature_step_linear(double tau, double s, const GridFnND<double, D>& src, std::span<double> dst,
                                EdgeLines& lines, const CarriedEdgeLines* carried) const {
    if constexpr (D <= EdgeLines::kMaxDims) {
      lines.read(grid_, src.values.data(), [&](std::size_t d, bool high, std::size_t first) {
        const Grid1D<double>& axis = grid_.axes[d];
        const std::size_t end = first + (high ? (axis.n - 1) * grid_.stride(d) : 0);
        const CholeskyFactor<D>* L = factors_.empty() ? nullptr : &factors_[end];
        double reach = 0.0;
        for (const Point& xi : nodes_) {
          double shift = xi[d];
          if (L != nullptr) {
            shift = 0.0;
            for (std::size_t c = 0; c < D; ++c) shift = shift + L->l[c * D + d] * xi[c];
          }
          reach = std::fmax(reach, std::fabs(shift));
        }
        return reach * s / axis.spacing() + 2.0;
      }, carried);
      // A sample builds its rows as well: about twice a tap read a tap.
      const std::uint64_t taps = static_cast<std::uint64_t>(nodes_.size()) << (2 * D + 1);
      return detail::for_each_node(src.values.size(), taps, dst,
                                   [&](std::size_t k) { return quadrature_at_linear(k, tau, s, src, lines); });
    } else {
      return detail::for_each_node(src.values.size(), static_cast<std::uint64_t>(nodes_.size()) << (2 * D), dst,
                                   [&](std::size_t k) { return at_node(k, tau, s, src); });
    }
  }

  // Q at node k under the linear policy: exp(c tau) (v_k + norm Σ_q w_q
  // (S_q − v_k)), S_q the tensor of the axes' cubic rows (cubic_line_row) at
  // the sample point: equal values give v_k exactly, whatever the weights'
  // sum, and a uniform reaction is one factor at every node.
  Result<double> quadrature_at_linear(std::size_t k, double tau, double s, const GridFnND<double, D>& src,
                                      const EdgeLines& lines) const {
    const Point x = node_coords(grid_, k);
    const Point local = node_local_coords(grid_, k);
    const double c = reaction_ ? reaction_(x) : 0.0;
    const double e = std::exp(c * tau);
    const CholeskyFactor<D>* L = factors_.empty() ? nullptr : &factors_[k];
    const double vk = src.values[k];
    std::array<TapRow, D> rows;
    std::array<const TapRow*, D> ptrs;
    std::array<AxisTaps, D> taps;
    std::array<const AxisTaps*, D> tap_ptrs;
    for (std::size_t r = 0; r < D; ++r) {
      ptrs[r] = &rows[r];
      tap_ptrs[r] = &taps[r];
      taps[r].count = 4;
    }
    std::array<double, D> at{};
    double sum = 0.0;
    for (std::size_t q = 0; q < nodes_.size(); ++q) {
      const Point& xi = nodes_[q];
      bool inside = true;
      for (std::size_t r = 0; r < D; ++r) {
        const double shift = CholeskyFactor<D>::shift_of(L, xi, r);
        const double y = shift * s + local[r];
        QV_TRY(check_sample_local(src.grid.axes[r], y));
        at[r] = y;
        // The cubic's taps i - 1 .. i + 2 all nodes of the grid: its weights
        // on them (GridND::axis_stencil_local's).
        const Grid1D<double>& axis = src.grid.axes[r];
        const double p = y / axis.spacing();
        const double fl = qfloor(p);
        if (!(fl >= 1.0 && fl + 2.0 <= static_cast<double>(axis.n - 1))) {
          inside = false;
          continue;
        }
        const double t = p - fl;
        const double t2 = t * t;
        const double t3 = t2 * t;
        const std::size_t stride = src.grid.stride(r);
        const auto first = (static_cast<std::size_t>(fl) - 1) * stride;
        AxisTaps& a = taps[r];
        a.weight = {(2.0 * t2 - t - t3) / 2.0, (3.0 * t3 - 5.0 * t2 + 2.0) / 2.0, (4.0 * t2 + t - 3.0 * t3) / 2.0,
                    (t3 - t2) / 2.0};
        a.offset = {first, first + stride, first + 2 * stride, first + 3 * stride};
      }
      double diff;
      if (inside) {
        diff = contract_taps_less<D>(tap_ptrs, src.values.data(), vk);
      } else {
        for (std::size_t r = 0; r < D; ++r) rows[r] = cubic_line_row(src.grid.axes[r], at[r]);
        diff = contract_edge_rows<D, TapRow>(ptrs, src.grid, src.values.data(), lines) - vk;
      }
      sum = sum + weights_[q] * diff;
    }
    return e * (vk + norm_ * sum);
  }

  // The refusal of a step of size tau beyond kEnteringGrowthReach /
  // entering_rate_, naming the largest step (four digits) that passes it and,
  // beside a drift that varies, the long-step rule.
  CoreError entering_growth_refusal(double tau) const {
    const double limit = kEnteringGrowthReach / entering_rate_;
    const double passing = four_digit_passing(limit, [&](double t) {
      if (!(t * entering_rate_ <= kEnteringGrowthReach)) return false;
      if constexpr (kVaryingDims)
        if (varying_.active()) return varying_.long_steps_pass(t);
      return true;
    });
    return CoreError::cfl_step_limit(kEnteringGrowthStep, tau, passing);
  }

  // A(d, d) at node k, from its factor (1 without factors).
  double diffusion_of(std::size_t k, std::size_t d) const {
    if (factors_.empty()) return 1.0;
    double a = 0.0;
    for (std::size_t c = 0; c <= d; ++c) a += factors_[k].at(d, c) * factors_[k].at(d, c);
    return a;
  }

  // The drift callable at node k.
  Point drift_point(std::size_t k) const {
    Point b{};
    drift_(node_coords(grid_, k), b);
    return b;
  }

  // The drift at node k: from the table, the one value, or (a kernel not
  // tabulated) the callable.
  Point drift_at_node(std::size_t k) const {
    if (uniform_drift_) return *uniform_drift_;
    if (!varying_.has_drift_table()) return drift_point(k);
    return varying_.drift_at(k);
  }

  // The transported value at node k under a drift equal at every node
  // (transport_pass).
  Result<double> transported_at(std::size_t k, double tau, const GridFnND<double, D>& src) const {
    return detail::transported_by<D>(grid_, k, drift_at_node(k), tau, src,
                                     [&](std::size_t r, std::size_t, double y) -> Result<TransportRow> {
                                       return transport_row_local(src.grid.axes[r], y);
                                     });
  }

  Result<double> at_node(std::size_t k, double tau, double s, const GridFnND<double, D>& src) const {
    const Point x = node_coords(grid_, k);
    const Point local = node_local_coords(grid_, k);
    const double c = reaction_ ? reaction_(x) : 0.0;
    const double e = std::exp(c * tau);
    const CholeskyFactor<D>* L = factors_.empty() ? nullptr : &factors_[k];
    std::array<AxisStencil, D> st;
    double sum = 0.0;
    for (std::size_t q = 0; q < nodes_.size(); ++q) {
      const Point& xi = nodes_[q];
      for (std::size_t r = 0; r < D; ++r) {
        const double shift = CholeskyFactor<D>::shift_of(L, xi, r);
        // The drift is the transport pass's (b = 0 here: 0·tau + x_r is x_r).
        const double y = shift * s + local[r];
        QV_TRY(check_sample_local(src.grid.axes[r], y));
        st[r] = src.grid.axis_stencil_local(r, src.grid.interp, y);
      }
      sum = sum + weights_[q] * evaluate_stencils(src, st);
    }
    return (e * norm_) * sum;
  }

  // The distinct coordinates (by bits) of the quadrature nodes along each
  // axis, and each node's index into them.
  void index_coordinates() {
    node_coord_ids_.assign(nodes_.size(), {});
    for (std::size_t d = 0; d < D; ++d) {
      std::vector<double>& values = axis_coords_[d];
      for (std::size_t q = 0; q < nodes_.size(); ++q) {
        const double v = nodes_[q][d];
        std::size_t id = 0;
        while (id < values.size() && std::bit_cast<std::uint64_t>(values[id]) != std::bit_cast<std::uint64_t>(v)) ++id;
        if (id == values.size()) values.push_back(v);
        node_coord_ids_[q][d] = id;
      }
    }
    unit_ = true;
  }

  // The table of a unit kernel's step: for axis d, grid index i and distinct
  // coordinate c, the non-zero taps of the stencil at i*h + c*s (local) exactly
  // as at_node forms it, and whether the pass of (d, c) moves any value.
  // False (the full contraction then runs) for a kernel with factors, drift
  // or reaction, for a source value that is not finite or exceeds 1e300 in
  // magnitude, or for a stencil with a tap that is not a node (a boundary
  // policy that extrapolates).  A sample position beyond the representable
  // grid range fails (every position is one that at_node would sample).
  Result<bool> build_taps(double tau, double s, const GridFnND<double, D>& src, ShiftStepWork& work) const {
    if (!unit_) return false;
    for (double v : src.values)
      if (!(std::fabs(v) <= 1e300)) return false;
    std::size_t total = 0, coords = 0;
    for (std::size_t d = 0; d < D; ++d) {
      total += grid_.axes[d].n * axis_coords_[d].size();
      coords += axis_coords_[d].size();
    }
    work.taps.resize(total);
    work.moves.assign(coords, 0);
    AxisTaps* out = work.taps.data();
    unsigned char* moves = work.moves.data();
    const double b = 0.0;  // no drift: b·tau + x as at_node forms it
    for (std::size_t d = 0; d < D; ++d) {
      const Grid1D<double>& a = grid_.axes[d];
      const std::size_t nc = axis_coords_[d].size();
      for (std::size_t i = 0; i < a.n; ++i) {
        const double x = axis_node_local(a, i);
        for (std::size_t c = 0; c < nc; ++c) {
          const double y = axis_coords_[d][c] * s + (b * tau + x);
          QV_TRY(check_sample_local(src.grid.axes[d], y));
          const AxisStencil st = src.grid.axis_stencil_local(d, src.grid.interp, y);
          AxisTaps& t = *out++;
          t.count = 0;
          for (std::size_t k = 0; k < st.count; ++k) {
            if (st.terms[k].kind != StencilKind::Node) return false;
            if (st.weights[k] == 0.0) continue;
            t.offset[t.count] = st.terms[k].index() * st.stride;
            t.weight[t.count] = st.weights[k];
            ++t.count;
          }
          if (t.count == 0) return false;
          if (t.count != 1 || t.weight[0] != 1.0 || t.offset[0] != i * st.stride) moves[c] = 1;
        }
      }
      moves += nc;
    }
    return true;
  }

  // A unit kernel's step by passes (see the top of this file): dst holds the
  // running sum over the nodes of every point.
  Status unit_step(double tau, const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work) const {
    const std::size_t n = src.values.size();
    work.a.resize(n);
    work.b.resize(n);
    double* acc = dst.data();
    const auto for_points = [n](const auto& fn) { parallel_ranges(n, detail::kPassPointsPerWorker, fn); };
    for_points([&](std::size_t b, std::size_t e) { std::fill(acc + b, acc + e, 0.0); });
    std::array<const AxisTaps*, D> table;
    std::array<const unsigned char*, D> moves;
    const AxisTaps* t = work.taps.data();
    const unsigned char* m = work.moves.data();
    for (std::size_t d = 0; d < D; ++d) {
      table[d] = t;
      moves[d] = m;
      t += grid_.axes[d].n * axis_coords_[d].size();
      m += axis_coords_[d].size();
    }
    for (std::size_t q = 0; q < nodes_.size(); ++q) {
      QV_TRY(poll_interrupt());
      const double w = weights_[q];
      std::array<std::size_t, D> axes;
      std::size_t count = 0;
      for (std::size_t d = 0; d < D; ++d)
        if (moves[d][node_coord_ids_[q][d]] != 0) axes[count++] = d;
      const double* in = src.values.data();
      if (count == 0) {
        for_points([&](std::size_t b, std::size_t e) {
          for (std::size_t j = b; j < e; ++j) acc[j] = acc[j] + w * (0.0 + in[j]);
        });
        continue;
      }
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t d = axes[k];
        const std::size_t c = node_coord_ids_[q][d];
        const std::size_t nc = axis_coords_[d].size();
        const std::size_t stride = src.grid.stride(d);
        const std::size_t rows = grid_.axes[d].n;
        if (k + 1 == count) {
          for_points([&](std::size_t b, std::size_t e) {
            detail::axis_pass<true>(table[d] + c, nc, rows, stride, in, acc, w, b, e);
          });
        } else {
          double* out = in == work.a.data() ? work.b.data() : work.a.data();
          for_points([&](std::size_t b, std::size_t e) {
            detail::axis_pass<false>(table[d] + c, nc, rows, stride, in, out, w, b, e);
          });
          in = out;
        }
      }
    }
    const double scale = std::exp(0.0 * tau) * norm_;
    for_points([&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) acc[j] = scale * acc[j];
    });
    return ok_status();
  }

  GridND<D> grid_{};
  std::vector<CholeskyFactor<D>> factors_;
  DriftFn drift_;
  ReactionFn reaction_;
  // tabulate_coefficients: the drift equal at every node, or what a drift
  // that differs between nodes steps from.
  std::optional<Point> uniform_drift_;
  ShiftVaryingDrift<D> varying_;
  std::vector<Point> nodes_;
  std::vector<double> weights_;
  double norm_ = 1.0;
  // Every axis follows the linear policy (D <= 3): the passes of the top of
  // this file's linear part, and the ends where feet take the far-field
  // value.
  bool linear_ = false;
  FarEdges far_edges_;
  std::vector<double> node_reaction_;  // where far_edges_ has any
  // FarEdges::entering_growth_rate of the kernel (0 without a drift or
  // under another policy): a step beyond kEnteringGrowthReach / it is
  // refused.
  double entering_rate_ = 0.0;
  // find_still_step's: a step of tau <= still_tau_ returns its source.
  bool has_still_ = false;
  double still_tau_ = 0.0;
  // Unit kernels only.
  bool unit_ = false;
  std::array<std::vector<double>, D> axis_coords_{};
  std::vector<std::array<std::size_t, D>> node_coord_ids_;
};

// The tensor rule of AnisotropicShiftChernoffND: node q has digits a_d = (q
// div 5^d) mod 5 (axis 0 fastest), coordinates kGaussHermite5Nodes[a_d] and
// weight w[a_0]*w[a_1]*... multiplied in axis order.
template <std::size_t D>
void gauss_hermite5_tensor(std::vector<std::array<double, D>>& nodes, std::vector<double>& weights);

// F(tau) of  u_t = A:D^2 u + b.grad u + c u  on a D-dimensional grid with the
// tensor 5-point Gauss-Hermite rule (order 1).  See the top of this file.
template <std::size_t D>
class AnisotropicShiftChernoffND {
 public:
  using Point = std::array<double, D>;
  // A(x) column by column ((r, c) at c*D + r); only consulted by create.
  using DiffusionFn = std::function<std::array<double, D * D>(const Point&)>;
  using DriftFn = typename ShiftQuadratureKernel<D>::DriftFn;
  using ReactionFn = typename ShiftQuadratureKernel<D>::ReactionFn;

  // The coefficients at every node, in node order, for a caller that holds
  // them as arrays: `diffusion` D*D values a node, the tensor row by row
  // ((r, c) at D*r + c), and the drift and reaction tables (ShiftNodeTables,
  // shared by the kernel).  create reads them in place of calling the
  // callables at the nodes, so they must be what the callables answer there;
  // an empty span or a null table: the callable is called.
  struct NodeValues {
    std::span<const double> diffusion;
    ShiftNodeTables tables;
  };
  // Node count first, then the factor of A at every node in flat order.
  static Result<AnisotropicShiftChernoffND> create(const GridND<D>& grid, const DiffusionFn& diffusion,
                                                   DriftFn drift, ReactionFn reaction,
                                                   const NodeValues& values = {});
  // The unit-diffusion step (A = I, b = 0, c = 0): only the node count is checked.
  static Result<AnisotropicShiftChernoffND> unit(const GridND<D>& grid);

  Status apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst) const;
  // The same with the caller's work buffers (kept across the steps of an evolution).
  Status apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work) const;
  std::size_t order() const { return 1; }
  const GridND<D>& grid() const { return kernel_.grid(); }

 private:
  explicit AnisotropicShiftChernoffND(ShiftQuadratureKernel<D> k) : kernel_(std::move(k)) {}
  ShiftQuadratureKernel<D> kernel_;
};

// n_steps steps of a shift kernel K (Status apply_into(double tau, const
// GridFnND<double, D>&, std::span<double>, ShiftStepWork&) const) from
// `values` on `grid`, alternating two arrays with one ShiftStepWork; returns
// the final values.  Between steps (and inside a step, by the kernel) an
// installed interrupt hook is polled.  When every input value is finite, a
// result holding a NaN or an infinity (an overflow) fails with
// check_all_finite's error (the first such value); non-finite input values
// propagate without an error.  The first step error ends the loop.
// `lines`: under the linear policy the lines where data enter that the run
// starts from (none held: read from `values` by the first step) and, on
// success, those it ends with, so that a run continued from its state in
// the next call steps as one run; left as they were on failure.
template <class K, std::size_t D>
Result<std::vector<double>> evolve_shift_steps(const K& kernel, const GridND<D>& grid, std::vector<double> values,
                                               std::size_t n_steps, double tau, CarriedEdgeLines* lines = nullptr) {
  const bool finite_input = check_all_finite(values).ok();
  using Fn = GridFnND<double, D>;
  QV_ASSIGN_OR_RETURN(Fn a, Fn::create(grid, std::move(values)));
  Fn b{grid, std::vector<double>(a.values.size(), 0.0)};
  ShiftStepWork work;
  if (lines != nullptr) {
    work.carried = *lines;
    work.carried.values = a.values.data();
  }
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    QV_TRY(kernel.apply_into(tau, a, std::span<double>(b.values), work));
    std::swap(a.values, b.values);
  }
  if (finite_input) QV_TRY(check_all_finite(a.values));
  if (lines != nullptr) *lines = std::move(work.carried);
  return std::move(a.values);
}

extern template class AnisotropicShiftChernoffND<2>;
extern template class AnisotropicShiftChernoffND<3>;

}  // namespace quorvane
