// Coupled two-component diffusion, u_t = A(x) u_xx + B(x) u_x + C(x) u with
// u(x) in R^2 and 2x2 coefficient matrices, on uniform grids with reflecting
// (zero-flux) ends.
//
// One 1-D step of size tau is the palindromic splitting
//   F(tau) = R(tau/2) o D(tau) o R(tau/2),
// R the pointwise reaction flow u_k -> exp((tau/2) C(x_k)) u_k in closed form,
// D one Crank-Nicolson step of L = A d^2/dx^2 + B d/dx with ghost nodes
// v_{-1} = v_0, v_n = v_{n-1}.  Nodes: h = (xmax - xmin)/(n - 1), x_k = k*h +
// xmin.  States interleave the components: value c of node k at 2k + c.
//
// The Crank-Nicolson step is w = v + 2e with e = (I - tau/2 L)^{-1} v - v,
// which equals (I - tau/2 L)^{-1} (I + tau/2 L) v without forming
// v + tau/2 L v (that sum loses v once tau |A| / h^2 is far beyond 1/eps).
// Row k of I - tau/2 L acts as w_k + L_k (w_k - w_{k-1}) + U_k (w_k - w_{k+1})
// with L_k = g (A_k - h/2 B_k), U_k = g (A_k + h/2 B_k), g = tau/(2h^2), and
// L_0 = U_{n-1} = 0 (the ghosts): every row annihilates constants.  The block
// elimination keeps that form.  With E_k = I - P_k^{-1} U_k its pivots are
//   P_k = (I + L_k E_{k-1}) + U_k,  E_k = P_k^{-1} (I + L_k E_{k-1}),
// sums of like-signed terms instead of the difference D_k - L_k G_{k-1} of
// two numbers near g that cancels for large g, and the unknown e is
// eliminated in differences of v, so a constant gives e = 0 exactly.  When
// G = g max|entry| exceeds 1 the system is divided by G (identity weight
// 1/G, blocks of size <= 2), so no quantity grows with g; G beyond the
// double range makes the weight 0, the exact limit of the step.  The 2x2
// inverses are scaled by a power of two, and a line (a 2-D or 3-D state)
// whose values come near the overflow threshold is solved (stepped) scaled,
// so a step overflows only when its result is not representable.
//
// The 2-D and 3-D steps lift the 1-D step along the grid lines of each axis:
//   2-D: X(tau/2), Y(tau), X(tau/2);
//   3-D: X(tau/2), Y(tau/2), Z(tau), Y(tau/2), X(tau/2).
// Every leg is a full 1-D step, reaction half steps included, so each leg's
// kernel carries C/2 (2-D) or C/3 (3-D): the reaction then acts for a total
// time tau per step in every dimension, like the diffusion along each axis,
// and a constant state p becomes exp(tau C) p.  A sweep prepares what depends
// only on tau, the fields and the grid (MatrixStepPlan) once and applies it to
// every line of its axis.
//
// Error contract (CoreError DomainViolation):
//   create / with_fields: grid.n < 5
//       "MatrixDiffusionChernoff requires grid.n >= 5 (5-pt stencil)", value n;
//     A at the grid centre with a non-finite entry
//       "a_ij_field at grid centre returned non-finite entry", value NaN.
//   apply_into / prepare: tau NaN, infinite or negative (-0.0 passes)
//       "tau must be finite and >= 0", value tau (tau/2 for the lifted steps,
//       reported by the preparation of their first leg);
//     a pivot block with determinant exactly 0 (never for A = a I, a > 0, and
//     B = 0) "a 2 x 2 block of the step is singular (det = 0)", value 0.0.
// A state or destination shorter than the grid needs is a caller error (a
// panic), never a CoreError.  After a 1-D failure dst is unwritten; after a
// lifted one dst holds the copy of src (every check runs before the first
// sweep).
//
// Work arrays: every step takes a MatrixStepWorkspace, sized on use and reused
// across lines and steps; every entry a step reads was written by that step,
// so the values do not depend on what the workspace held before.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// A 2x2 matrix in row-major order.
struct Mat2 {
  double m00 = 0.0, m01 = 0.0, m10 = 0.0, m11 = 0.0;
};

// One node's two components.
struct Vec2 {
  double v0 = 0.0, v1 = 0.0;
};

// The inverse [[p11, -p01], [-p10, p00]] * (1/det), det = p00 p11 - p01 p10,
// formed on p scaled by a power of two to a largest entry in [1, 2), so that
// det neither overflows nor underflows for any representable block (the same
// bits as the unscaled formula whenever that one stays in the normal range).
// A scaled det of exactly +-0 fails with "mat_inv_m2: singular matrix
// (det=0)"; a NaN or infinite entry is not refused (the inverse is then NaN).
Result<Mat2> mat_inv_m2(const Mat2& p);

// exp(m) in closed form from the trace and the discriminant disc = tr^2 -
// 4 det: |disc| < 2.220446049250313e-13 (a double eigenvalue) uses e^{tr/2}
// (I + m - tr/2 I); disc > 0 (or NaN) the two real eigenvalues; disc < 0 the
// complex pair tr/2 +- i w, e^{tr/2} (cos w I + sin w / w (m - tr/2 I)).
Mat2 exp_m2(const Mat2& m);

// A coefficient field: writes the matrix at x into `out`, which the step hands
// over zeroed (entries the field does not write are 0).
using MatrixField = std::function<void(double x, Mat2& out)>;

// Two-component state on a 1-D grid: 2n values, component c of node k at 2k + c.
struct MatrixGridFn1D {
  Grid1D<double> grid;
  std::vector<double> values;
  static MatrixGridFn1D zeros(const Grid1D<double>& grid) { return {grid, std::vector<double>(2 * grid.n, 0.0)}; }
};

// Two-component states on tensor grids, x fastest, components innermost:
// 2-D (i, j) component c at (j nx + i) 2 + c; 3-D (i, j, k) at (k nx ny + j nx + i) 2 + c.
struct MatrixGridFn2D {
  Grid1D<double> x, y;
  std::vector<double> values;
};
struct MatrixGridFn3D {
  Grid1D<double> x, y, z;
  std::vector<double> values;
};

// What one 1-D step of size tau depends on besides the state: the reaction
// matrices and the factors of the elimination (see the file comment), for n
// nodes.  Built by MatrixDiffusionChernoff::prepare, applied to any number of
// states on the same grid by MatrixDiffusionChernoff::apply_prepared.
struct MatrixStepPlan {
  std::size_t n = 0;
  bool identity = true;      // tau == 0: the step returns its source
  double weight = 1.0;       // the identity's weight: 1, or 1/G when G > 1
  std::vector<Mat2> r;       // exp((tau/2) C_k)
  std::vector<Mat2> e;       // E_k, k < n - 1
  std::vector<Mat2> f;       // P_k^{-1} L_k (f[0] = 0); f[n-1] = (I + L E)^{-1} L
};

// The reusable work arrays of the steps: one plan per distinct leg of a step
// (1-D: plans[0]; 2-D: X(tau/2), Y(tau); 3-D: X(tau/2), Y(tau/2), Z(tau)),
// the blocks while a plan is built, and the vectors of one line.
struct MatrixStepWorkspace {
  std::array<MatrixStepPlan, 3> plans;
  std::vector<Mat2> lower, upper;
  std::vector<Vec2> v, d;
  std::vector<double> line, line_out;
};

class MatrixDiffusionChernoff {
 public:
  // The built-in coefficient set: A = a_diag I, B = 0, C = [[0, c], [c, 0]].
  // Only the grid and the finiteness of a_diag are checked here.
  static Result<MatrixDiffusionChernoff> create(const Grid1D<double>& grid, double a_diag, double c_coupling);
  // General fields, evaluated at every node whenever a step is prepared (A,
  // B, C in that order per node): each apply_into, each sweep, and once per
  // evolve_matrix_state.
  static Result<MatrixDiffusionChernoff> with_fields(const Grid1D<double>& grid, MatrixField a, MatrixField b,
                                                     MatrixField c);

  const Grid1D<double>& grid() const noexcept { return grid_; }
  static constexpr int order() noexcept { return 2; }

  // One step F(tau) of the 2n values `src` on `src_grid` (its n nodes) into
  // dst[0, 2n): prepare into ws.plans[0], then apply_prepared.  src and dst
  // must not overlap.
  Status apply_into(double tau, std::span<const double> src, const Grid1D<double>& src_grid, std::span<double> dst,
                    MatrixStepWorkspace& ws) const;
  // The plan of a step of size tau on `grid`: the tau check, the fields at
  // every node and the pivots (ws lends the block arrays; `plan` must not be
  // one of ws's own plans in use elsewhere).
  Status prepare(double tau, const Grid1D<double>& grid, MatrixStepPlan& plan, MatrixStepWorkspace& ws) const;
  // The step of `plan` applied to the 2n values `src` into dst[0, 2n).
  static void apply_prepared(const MatrixStepPlan& plan, std::span<const double> src, std::span<double> dst,
                             MatrixStepWorkspace& ws);

  // The same on states: dst takes src's grid and length.  prepare(tau, like,
  // ws) fills ws.plans[0] for states on like's grid.
  Status apply_into(double tau, const MatrixGridFn1D& src, MatrixGridFn1D& dst, MatrixStepWorkspace& ws) const {
    dst.grid = src.grid;
    dst.values.resize(src.values.size(), 0.0);
    return apply_into(tau, src.values, src.grid, dst.values, ws);
  }
  Status prepare(double tau, const MatrixGridFn1D& like, MatrixStepWorkspace& ws) const {
    return prepare(tau, like.grid, ws.plans[0], ws);
  }
  void apply_prepared(const MatrixGridFn1D& src, MatrixGridFn1D& dst, MatrixStepWorkspace& ws) const {
    dst.grid = src.grid;
    dst.values.resize(src.values.size(), 0.0);
    apply_prepared(ws.plans[0], src.values, dst.values, ws);
  }

 private:
  MatrixDiffusionChernoff(const Grid1D<double>& grid, MatrixField a, MatrixField b, MatrixField c)
      : grid_(grid), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  Grid1D<double> grid_;
  MatrixField a_, b_, c_;
};

// The lines of one axis inside a flat two-component array, in node units: line
// (o, i) for o < n_outer, i < n_inner holds, at position m, the node
// o*outer_stride + i*inner_stride + m*node_stride; its length is the plan's n.
struct MatrixLines {
  std::size_t n_outer, outer_stride;
  std::size_t n_inner, inner_stride;
  std::size_t node_stride;
};

// Steps every line of `lines` in place with one plan (outer index slowest),
// each through the workspace's two line buffers; every line gets the bits of
// the 1-D step on its own.
void matrix_sweep_lines(std::span<double> values, const MatrixStepPlan& plan, const MatrixLines& lines,
                        MatrixStepWorkspace& ws);
// The same after preparing `kernel`'s step of size tau on its grid into
// ws.plans[0]; a failing prepare (tau, a singular pivot) writes no line.
Status matrix_sweep_lines(std::span<double> values, const MatrixDiffusionChernoff& kernel, const MatrixLines& lines,
                          double tau, MatrixStepWorkspace& ws);

// The lifted steps.  apply_into: dst becomes src (grids and values), then the
// legs are prepared (once per distinct step size, on the axis kernels' grids)
// and swept in place.  prepare / apply_prepared split that, so that an
// evolution prepares once for all its steps (`like` only names the state type).
struct MatrixDiffusionChernoff2D {
  MatrixDiffusionChernoff x, y;

  // Axis kernels with A = a_diag I and C = [[0, c/2], [c/2, 0]].
  static Result<MatrixDiffusionChernoff2D> create(const Grid1D<double>& x, const Grid1D<double>& y, double a_diag,
                                                  double c_coupling);
  static constexpr int order() noexcept { return 2; }
  // X(tau/2), Y(tau), X(tau/2).
  Status apply_into(double tau, const MatrixGridFn2D& src, MatrixGridFn2D& dst, MatrixStepWorkspace& ws) const;
  Status prepare(double tau, const MatrixGridFn2D& like, MatrixStepWorkspace& ws) const;
  void apply_prepared(const MatrixGridFn2D& src, MatrixGridFn2D& dst, MatrixStepWorkspace& ws) const;
};

struct MatrixDiffusionChernoff3D {
  MatrixDiffusionChernoff x, y, z;

  // Axis kernels with A = a_diag I and C = [[0, c/3], [c/3, 0]].
  static Result<MatrixDiffusionChernoff3D> create(const Grid1D<double>& x, const Grid1D<double>& y,
                                                  const Grid1D<double>& z, double a_diag, double c_coupling);
  static constexpr int order() noexcept { return 2; }
  // X(tau/2), Y(tau/2), Z(tau), Y(tau/2), X(tau/2).
  Status apply_into(double tau, const MatrixGridFn3D& src, MatrixGridFn3D& dst, MatrixStepWorkspace& ws) const;
  Status prepare(double tau, const MatrixGridFn3D& like, MatrixStepWorkspace& ws) const;
  void apply_prepared(const MatrixGridFn3D& src, MatrixGridFn3D& dst, MatrixStepWorkspace& ws) const;
};

namespace detail {

// A matrix step seen through the step-loop contract of run_alternating_steps,
// its pool unused: the workspace serves every step, and the step is prepared
// once, at the first step (tau is the same for all).
template <class K>
struct MatrixStepper {
  const K& kernel;
  MatrixStepWorkspace& ws;
  bool& prepared;
  template <class State>
  Status apply_into(double tau, const State& src, State& dst, ScratchPool<double>&) const {
    if (!prepared) {
      QV_TRY(kernel.prepare(tau, src, ws));
      prepared = true;
    }
    kernel.apply_prepared(src, dst, ws);
    return ok_status();
  }
};

}  // namespace detail

// n_steps steps of size tau from `state` over two alternating states and one
// workspace, the step prepared once: the first step error is returned, a step
// whose values are not all finite fails with "the result is not finite
// (overflow from finite input)" and the first such value, and an installed interrupt hook is
// polled between steps.  The values equal those of n_steps apply_into calls
// bit for bit.
template <class K, class State>
Result<State> evolve_matrix_state(const K& kernel, State state, double tau, std::size_t n_steps) {
  State other = state;
  MatrixStepWorkspace ws;
  ScratchPool<double> unused;
  bool prepared = false;
  QV_TRY(run_alternating_steps(detail::MatrixStepper<K>{kernel, ws, prepared}, tau, n_steps, state, other, unused));
  return n_steps % 2 == 1 ? std::move(other) : std::move(state);
}

// n_steps steps of size tau of the built-in coefficient set (A = a_diag I,
// C = [[0, c], [c, 0]]) on the 1, 2 or 3 axes (x first) of `values`, by
// evolve_matrix_state: the 1-D step, MatrixDiffusionChernoff2D or
// MatrixDiffusionChernoff3D.  values must hold 2 values per grid node.
Result<std::vector<double>> evolve_matrix_diffusion(std::span<const Grid1D<double>> axes, double a_diag,
                                                    double c_coupling, std::vector<double> values, double tau,
                                                    std::size_t n_steps);

}  // namespace quorvane
