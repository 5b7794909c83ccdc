// The anisotropic shift step beside a drift that differs between nodes
// (ShiftQuadratureKernel, anisotropic_shift_nd.hpp, for D = 2 and 3).
//
// Where a drift differs between nodes the transport's feet converge on its
// zeros, and the state there is carried along by the two passes in turn.
// Neither pass grows alone (one-step spectral radius <= 1 + 1e-14), but the
// quadrature's cubic interpolant has negative outer taps, and beside the
// transport's ten-node windows the composition grows: on 17^2 nodes,
// A = 0.01 I, b = (0.5 sin(3 pi x + 0.3), 0.3 cos 2 pi y), reflect, the
// radius is 1 + 3.6e-3 tau at tau = 0.05 and 1 + 1.1e-2 tau at 0.01 (zero:
// 6.7e-3 and 2.3e-2), and the state leaves the data's range 17.6-fold by
// t = 1000.  The growth comes in two forms, both measured on the one-step
// matrices: a mode on a basin of the transport (the values its feet converge
// to), raised at first order by the cubic second difference reading across
// the basin's edge (rate a/(2h^2) times the mode's weight there: 4.8e-3 per
// unit time on 33 nodes at A = 1e-5 I under zero and periodic), and at
// second order by the wide windows of the nodes whose feet the diffusion
// carries towards a zero (on 17 nodes with the exact heat flow of the
// three-point Laplacian in place of the quadrature it still grows, 6e-7 per
// step).  Only rows with non-negative weights in both passes near the zeros
// end both.  So with a drift that varies (the kernel's tabulate_coefficients
// finds it):
//   - the transport takes the two-node rule along an axis within three cells
//     of a node where that axis's drift is 0 (to 1e-12 of its largest along
//     the line: 0.3 sin 2 pi y at y = 1 is -7e-17) or of the other sign
//     (unless |b|·h > 2000·A_dd there, where the diffusion is too small to
//     matter); with the transport's own two-node cells alone the x-drift
//     above on 17 nodes (A = 0.01 I, reflect) grows 1.2e-4 per unit time,
//     with two cells 2.1e-5, with three not at all on 17 to 129 nodes;
//   - the quadrature becomes the convex lattice row of lattice_diffusion.hpp
//     at every node, with the covariance 2τA less the two-node rows' spread
//     θ(1 − θ)h² along their axes, so that the step's second moment stays
//     exact: without a linear axis taken off 2τA before its decomposition,
//     as far as the covariance kept stays >= 1e-3 of 2τA off the axes
//     (less_spread in the .cpp); on a grid with a linear axis taken off the
//     axis lines of 2τA's own decomposition, at most each axis's weight
//     there, so that the lattice directions, their shares and the mixed
//     lines stay those of 2τA (lattice_at_node); its taps beyond an edge
//     read the edge's policy, under linear its line, as the quadrature of a
//     drift equal at every node does.
// Measured on the one-step matrices over ten drifts (zeros of both kinds,
// spreading and converging zeros inside and at either end, one sign, both
// signs), 17 to 129 nodes, A from 1e-5 to 0.1, reflect, zero and periodic,
// tau from 0.01 to 1: radius <= 1 + 1.2e-12 tau, and started from cos(pi x)
// + x/4 the state stays within the data's range at t = 1000; on the 17^2
// case above and on 9^3 nodes, isotropic and coupled tensors from 1e-4 to
// 0.1, likewise.  The transport's sample
// is the shared one (varying_drift_shape, transport_row_local): the zones
// only narrow its windows.  A drift equal at every node never comes here: it
// keeps the quadrature and the transport rows of a constant drift.
//
// ShiftVaryingDrift<D> holds what tabulate reads (the drift and the reaction
// at every node, D + 1 doubles a node, and a byte of zone bits a node) and
// takes the steps from it; the kernel passes its grid and factors to each
// call.  Compiled once for D = 2 and 3 (shift_varying_drift.cpp); other
// dimensions never instantiate its members.  A step fails with a sample or a
// lattice row beyond the representable grid range (step_range.hpp), and with
// an interrupt.
//
// The linear boundary.  Beyond an edge the state continues by its line, so
// the transport's feet beyond an edge where data enter read it; the drift
// and the reaction are read at the nodes only.  Each pass reads the lines
// once from its source (edge_lines_nd.hpp: the transport each edge line over
// the cells its end node's foot lies beyond that end, the lattice over its
// rows' reach); the transport's rows are anchored in the contraction and a
// lattice row is the node's value plus its taps' weighted differences from
// it, a tap beyond an edge read on the line, so that equal values give that
// value.  The lattice rows' taps are
// held within the grid along a linear axis (hold_at_linear_ends in the
// .cpp): an axis's own line at both ends (at the edge node nothing diffuses
// across it, the limit's u_nn = 0), a mixed direction where no data enter.
// Read on the line, a tap beyond the edge puts a negative weight on the
// nodes inside, and beside the drift's zeros at an edge the step grows:
// b = (0, 0.3 sin 2 pi y), A = 0.01 I, 17^2 nodes, 0.52 per unit time (A =
// 0.01 [[1, 0.6], [0.6, 1]] with the axis lines held and the mixed lines on
// the line: 0.29).  Held, measured on the one-step matrices (17^2 and 5^3
// nodes, zeros at the edges, A = a I and coupled, a = 1e-4 to 0.1, tau = 0.01
// and 0.05): radius <= 1 + 1.2e-12 tau and the state within the data's range
// at t = 1000; against the method of lines with the edge lines on 257^2
// nodes (the case above, u0 = cos pi x + 0.5 x y, t = 0.1) 1.2e-3 on 17^2
// and 33^2 nodes.
//   Beyond an end where data enter, an axis's own line reads the state's
// line in the part min(1, delta/0.5) of its weight, delta the cells the end
// node's foot moves beyond that end in the step, and is held in the rest
// (axis_line_at_linear_ends in the .cpp says why).  A line held whole there
// lets the transport's line feed the edge a growth the held taps do not
// diffuse (b = (1, 1e-6 sin 2 pi y), A = 0.1 I: 4.0 per unit time on 65
// nodes along x, 11 on 129, 25 on 257, where the transport moves 0.5 to 1.3
// cells a step, while the far-field problem decays); a line read whole from
// the least inflow on grows beside a zero of the drift at the edge as the
// method of lines' own edge error does (0.52 on 17 nodes).  With the part,
// on the one-step matrices of that drift (A = 0.1 I and 0.01 I, 33 to 257
// nodes along x, 0.1 to 3 cells a step): radius 1 (the lines; its log over
// tau at most 1.3e-5, the rounding of their double eigenvalue); at t = 2
// from u0 = cos pi x + 0.5 x y, A = 0.1 I, against the separable far-field
// solution (largest value 2.69): 0.13 to 0.47 on 257 nodes, 0.23 to 0.81 on
// 65 (a drift equal at every node, whose quadrature reads the lines: 0.26
// to 0.81 on 65).  Where data enter beside a zero of the drift that spreads
// the feet, the far-field problem itself grows (b = (0.5 sin(3 pi x + 0.3),
// 0.3 cos 2 pi y), A = 0.01 I: 0.49 per unit time, by the method of lines
// converged in h), and the step follows it as tau and h shrink and grows no
// faster at any step (33 to 257 nodes along y, tau = 1e-3 to 0.05: 0.02 to
// 0.48).  A coupled tensor whose lattice directions are long (cells far
// from square) takes the two-node rows' spread off its axis lines
// (lattice_at_node), so beside an inflow edge it grows no faster than the
// far-field problem either: 17 to 65 x 9 nodes, b = (1, 1e-6 sin 2 pi y),
// A = 0.1 [[1, d], [d, 1]], d from -0.9 to 0.9, 0.1 to 3 cells a step
// (and 17 x 5 x 5 in 3-D): one-step spectral radius 1.  A drift whose
// spread moves the feet apart by at most kNegligibleSpread of a cell per
// step steps as one equal at every node.  Its passes spread the nodes over
// the worker pool as the kernel's passes do, the values independent of the
// thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "foundation/characteristic.hpp"
#include "foundation/crossing_times.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/result.hpp"
#include "foundation/transport_row.hpp"

namespace quorvane {

template <std::size_t D>
struct CholeskyFactor;
struct ShiftStepWork;
class EdgeLines;
class FarEdges;
struct CarriedEdgeLines;

// A drift spread that moves a step's feet apart by at most this part of a
// cell steps as a drift equal at every node (ShiftVaryingDrift::negligible).
inline constexpr double kNegligibleSpread = 1e-12;

// The drift (D values a node) and the reaction (one a node) at every node of
// a grid, in node order, for a caller that holds them as arrays: tabulating
// shares them (no copy) in place of calling the callables at the nodes, so
// they must be what the callables answer there.  Null, or an array of
// another length: the callable is called.  drift_zero: the drift callable
// answers 0 at every node (no table needed).
struct ShiftNodeTables {
  std::shared_ptr<const std::vector<double>> drift;
  std::shared_ptr<const std::vector<double>> reaction;
  bool drift_zero = false;
};

// The integrated feet of one step size (ShiftVaryingDrift's feet_cache_):
// per axis that takes them the local coordinate of every node's foot, then
// per axis with far-field ends (FarEdges) three doubles a node: the time
// its foot spent beyond such an end, the reaction integrated up to it and
// along the whole path.
struct KeptFeet {
  TableRows values;
};

// The crossing times of every line along one axis (crossing_times.hpp), as
// ShiftVaryingDrift keeps them: by the axis and whether the lines' reaction
// is integrated with them.
struct CrossingAxisKey {
  std::size_t axis = 0;
  bool reaction = false;
  bool operator==(const CrossingAxisKey&) const = default;
};

template <std::size_t D>
class ShiftVaryingDrift {
 public:
  // The kernel's point and coefficient callables (ShiftQuadratureKernel's).
  using Point = std::array<double, D>;
  using DriftFn = std::function<void(const Point&, Point&)>;
  using ReactionFn = std::function<double(const Point&)>;

  // Reads the drift (and the reaction, when given) at every node of grid,
  // from `tables` where they hold every node, and marks the nodes that take
  // the two-node transport rows; polls for an interrupt as it goes.  Called
  // by the kernel's tabulate_coefficients once it has found the drift
  // differs between nodes.
  Status tabulate(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors, const DriftFn& drift,
                  const ReactionFn& reaction, const ShiftNodeTables& tables, WorkPoll& poll);

  // Whether tabulate has read the drift at every node: the kernel then steps
  // here.
  bool active() const { return active_; }
  // Whether the drift table is filled (tabulate got past the drift).
  bool has_drift_table() const { return !node_drift_.empty(); }
  // The drift at node k from the table.
  Point drift_at(std::size_t k) const {
    Point b{};
    for (std::size_t r = 0; r < D; ++r) b[r] = node_drift_[k * D + r];
    return b;
  }

  // Per axis the largest |b| over the nodes (tabulate's).
  const Point& largest_drift() const { return largest_; }

  // Whether a step of size tau passes the long-step rule (long_step_rule,
  // characteristic.hpp) along every axis, as step requires.
  bool long_steps_pass(double tau) const;

  // Whether the drift's spread over the nodes (per axis, the largest
  // difference from node 0's) moves the feet of a step of size tau apart by
  // at most kNegligibleSpread of a cell along every axis: the kernel then
  // steps as with a drift equal at every node, reading each node's own.
  bool negligible(const GridND<D>& grid, double tau) const;

  // dst[k] = F(tau) src at node k: T into work.transported (with the
  // two-node bits in work.two_node), then Q from it into dst (see the top of
  // this file).  src has one value per node of grid, dst at least as many;
  // they must not overlap.  The integrated feet of a step size are found at
  // its first step, kept in the process's store where they fit (else in
  // work.feet) and held by work for the steps after it with the same work
  // (one evolution's): a call of many steps finds them once, and so does a
  // loop of calls of one step size while the store keeps them.
  // `far`: under the linear policy, the ends where feet beyond take the
  // far-field value (edge_lines_nd.hpp), or null.
  Status step(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors, double tau,
              const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work,
              const FarEdges* far = nullptr) const;

 private:
  Status mark_drift_zones(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors, WorkPoll& poll);
  // Per axis, the local coordinate of every node's integrated foot along it
  // for the step in hand (null: the axis takes x + tau·b).
  // Where the far-field ends are given (far_edges), per axis that takes
  // integrated feet and has such ends, three doubles a node: the time its
  // foot spent beyond an end where data enter (< 0: the path did not
  // leave), the reaction integrated up to it, and along the whole path.
  struct Feet {
    std::array<const double*, D> r{};
    std::array<const double*, D> far{};
    const FarEdges* far_edges = nullptr;
    const double*& operator[](std::size_t d) { return r[d]; }
    const double* operator[](std::size_t d) const { return r[d]; }
  };
  std::uint64_t integrated_substeps(double tau, std::size_t r) const;
  Result<Feet> integrated_feet(const GridND<D>& grid, double tau, ShiftStepWork& work, const FarEdges* far) const;
  // How the integrated feet along axis r are found for a step tau in m
  // substeps (the .cpp): the crossing times of the axis's lines (null where
  // every line takes its line's flow, or the axis is too short for them),
  // and the drift reads a foot may cost.
  struct AxisFeet {
    std::shared_ptr<const CrossingTimes> crossing;
    std::uint64_t reads = 0;
  };
  Result<AxisFeet> axis_feet(const GridND<D>& grid, std::size_t r, double tau, std::uint64_t m,
                             bool with_reaction) const;
  Result<std::shared_ptr<const CrossingTimes>> axis_crossing_times(const GridND<D>& grid, std::size_t r,
                                                                   bool with_reaction) const;
  CharacteristicFoot integrated_foot(const GridND<D>& grid, std::size_t k, std::size_t r, double tau,
                                     std::uint64_t m, bool with_reaction, const CrossingTimes* crossing) const;
  // Under the linear policy (every axis's) `lines` holds the lines beyond
  // the edges, read by the pass from its source; null otherwise.
  // `carried`: the lines where data enter that the run carries (read
  // afresh where it holds none).
  Status transport_pass(const GridND<D>& grid, double tau, const GridFnND<double, D>& src, std::span<double> dst,
                        std::uint8_t* two_node, const Feet& feet, EdgeLines* lines,
                        const CarriedEdgeLines* carried) const;
  Result<TransportRow> transport_row(const GridND<D>& grid, std::size_t k, std::size_t r, std::size_t i, double y,
                                     double tau, const Feet& feet) const;
  std::pair<double, bool> foot_fraction(const GridND<D>& grid, std::size_t k, std::size_t r, double tau,
                                        const Feet& feet) const;
  double foot_local(const GridND<D>& grid, std::size_t k, std::size_t r, double tau, const Feet& feet) const;
  Result<double> transported_at(const GridND<D>& grid, std::size_t k, double tau, const GridFnND<double, D>& src,
                                std::uint8_t& two_node, const Feet& feet, const EdgeLines* lines) const;
  Status lattice_quadrature_step(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors, double tau,
                                 const GridFnND<double, D>& src, std::span<double> dst, const std::uint8_t* two_node,
                                 const Feet& feet, EdgeLines* lines, const CarriedEdgeLines* carried) const;
  // A node's diffusion covariance and its two-node rows' spread (the .cpp).
  struct StepCovariance {
    std::array<double, D * D> sigma{};
    std::array<double, D> spread{};
  };
  StepCovariance step_covariance(const GridND<D>& grid, const CholeskyFactor<D>& factor, std::size_t k, double tau,
                                 std::uint8_t two_node, const Feet& feet) const;
  // The lattice rule lattice_at_node found last in a range of nodes of a
  // pass (the .cpp).
  struct LastRule;
  Result<double> lattice_at_node(const GridND<D>& grid, const CholeskyFactor<D>& factor, std::size_t k, double tau,
                                 const GridFnND<double, D>& src, std::uint8_t two_node, const Feet& feet,
                                 const EdgeLines* lines, LastRule& last) const;
  std::array<double, 2 * D> line_read_parts(const GridND<D>& grid, std::size_t k, double tau,
                                            std::uint8_t inflow) const;

  // The integrated feet of the last kKeptFeet step sizes, kept in the
  // process's store (kept_tables.hpp) and shared by the kernel's copies;
  // none without an axis of the linear policy.
  using KeptFeetCache = KeptTables<StepKey, KeptFeet>;
  static constexpr std::size_t kKeptFeet = 2;
  std::shared_ptr<KeptFeetCache> feet_cache_;
  // The crossing times of the axes' lines, kept in the process's store and
  // shared by the kernel's copies, from which the integrated feet of every
  // step size are read; none without an axis of the linear policy.
  using CrossingCache = KeptTables<CrossingAxisKey, CrossingTimes>;
  std::shared_ptr<CrossingCache> crossing_cache_;
  // The drift at every node (D per node) and the reaction (empty: none),
  // viewed in the arrays shared with the caller or read from the callables,
  // whether tabulate succeeded, and the zone bits of each node.
  std::shared_ptr<const std::vector<double>> drift_table_, reaction_table_;
  std::span<const double> node_drift_;
  std::span<const double> node_reaction_;
  bool active_ = false;
  // Per axis, the largest difference of the drift from node 0's, and the
  // largest |b| over the nodes.
  Point spread_{};
  Point largest_{};
  // Per axis of the linear policy, the tightest long-step bounds
  // (long_step_bounds, characteristic.hpp) of that axis's drift along its
  // lines (the largest slope bound, the shortest representable foot times);
  // none elsewhere.
  std::array<LongStepBounds, D> bounds_{};
  // Per axis of the linear policy, the bounds of each line's drift along it
  // (line l starting at node (l / s)·(n·s) + l % s, s the axis's stride and
  // n its nodes): whether the line's flow stands in for its feet
  // (line_flow_holds).
  std::array<std::vector<LongStepBounds>, D> line_bounds_{};
  std::vector<std::uint8_t> drift_zone_;
  // Under the linear policy, per node, the ends of its lines where data
  // enter: bit 2d the low end along axis d, bit 2d + 1 the high end (empty
  // without a linear axis).
  std::vector<std::uint8_t> inflow_ends_;
  // Every axis follows the linear policy: the steps read the lines beyond
  // the edges once a pass (edge_lines_nd.hpp).
  bool linear_ = false;
};

extern template class ShiftVaryingDrift<2>;
extern template class ShiftVaryingDrift<3>;

}  // namespace quorvane
