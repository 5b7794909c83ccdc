// The anisotropic shift step on D-dimensional tensor grids: a Chernoff
// function of  u_t = A(x):D^2 u + b(x).grad u + c(x) u.
//
// One step replaces the value at every grid node x by a Gauss-Hermite
// quadrature of the previous state shifted along the Cholesky factor of the
// diffusion tensor:
//
//   F(tau)u(x) = (exp(c(x) tau) * norm) * sum_q w_q * u~(x + 2 sqrt(tau) L(x) xi_q + tau b(x)),
//
// A(x) = L(x) L(x)^T, (xi_q, w_q) a quadrature rule for the weight e^(-|xi|^2)
// whose weights sum to pi^(D/2), norm = pi^(-D/2), and u~ the tensor cubic
// (Catmull-Rom) interpolant of the grid values, its taps outside the grid
// resolved by each axis's boundary policy (GridND::axis_stencil / tensor_eval).
//
// ShiftQuadratureKernel<D> is that step for any node set; two rules use it:
//   AnisotropicShiftChernoffND<D>  the tensor 5-point Gauss-Hermite rule (5^D
//                                  nodes), coefficients from callables;
//   SmolyakGridND (smolyak.hpp)    a sparse node set in six dimensions.
// A unit kernel (A = I, b = 0, c = 0) stores no factors: L = I is used
// directly, which gives the same sample points as the factor of the identity.
//
// Error contract of AnisotropicShiftChernoffND:
//   create / unit: fewer than 5^D nodes -> DomainViolation
//     "AnisotropicShiftChernoffND: grid.len() must be >= 5^D" (value: the node
//     count); a Cholesky pivot that is not > 0 (NaN included) -> DomainViolation
//     "AnisotropicShiftChernoffND: diffusion tensor not SPD at grid point"
//     (value: the first failing pivot of the first failing node, flat order).
//   apply_into: tau not finite or negative -> DomainViolation
//     "AnisotropicShiftChernoffND::apply_into: tau must be finite >= 0"
//     (value: tau; -0.0 passes).  A sample position beyond the representable
//     grid range on its axis (step_range.hpp) fails the step; nothing else
//     fails, a non-finite sample gives a non-finite output value.
//
// Threading: the output nodes are independent, so a step spreads them over
// the worker pool in contiguous ranges; every node is computed by the same
// operations on any thread, so the values do not depend on the thread count.
// The callables are therefore called concurrently and must only read shared
// data.  A step allocates nothing per node (stencils and the contraction
// buffer live on the stack).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/finite.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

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
  static CholeskyFactor identity() {
    CholeskyFactor f;
    for (std::size_t d = 0; d < D; ++d) f.l[d * D + d] = 1.0;
    return f;
  }
};

inline constexpr const char* kNotSpdMessage = "AnisotropicShiftChernoffND: diffusion tensor not SPD at grid point";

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
// i_d * h_d, h_d = (hi_d - lo_d)/(n_d - 1).
template <std::size_t D>
std::array<double, D> node_coords(const GridND<D>& grid, std::size_t k) {
  std::array<double, D> x{};
  for (std::size_t d = 0; d < D; ++d) {
    const Grid1D<double>& a = grid.axes[d];
    const std::size_t i = k % a.n;
    k /= a.n;
    x[d] = a.xmin + static_cast<double>(i) * ((a.xmax - a.xmin) / static_cast<double>(a.n - 1));
  }
  return x;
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

// The value of the tensor stencils st (one per axis) over f's values: exactly
// GridND<D>::tensor_eval(f, D, st, 0).  When every tap names a node the sum is
// contracted axis by axis from axis 0 upwards over a stack buffer, which
// performs the same operations in the same order as the recursion (every
// partial sum starts at 0.0 and adds weight*value tap by tap); otherwise the
// recursion itself runs.
template <std::size_t D>
double evaluate_stencils(const GridFnND<double, D>& f, const std::array<AxisStencil, D>& st) {
  bool nodes_only = true;
  for (std::size_t a = 0; a < D && nodes_only; ++a) {
    if (st[a].count == 0 || st[a].count > 4) nodes_only = false;
    for (std::size_t k = 0; k < st[a].count && nodes_only; ++k)
      if (st[a].terms[k].kind != StencilKind::Node) nodes_only = false;
  }
  if (!nodes_only) return GridND<D>::tensor_eval(f, D, st.data(), 0);

  constexpr std::size_t kMax = std::size_t{1} << (2 * (D - 1));  // 4^(D-1)
  std::array<std::size_t, kMax> base;
  std::array<double, kMax> r;
  // Offsets of every tap combination of axes 1 .. D-1, axis 1 fastest.
  std::size_t len = 1;
  base[0] = 0;
  for (std::size_t a = D; a-- > 1;) {
    const AxisStencil& s = st[a];
    for (std::size_t j = len; j-- > 0;) {
      const std::size_t b = base[j];
      for (std::size_t k = s.count; k-- > 0;) base[j * s.count + k] = b + s.terms[k].index() * s.stride;
    }
    len *= s.count;
  }
  const double* v = f.values.data();
  const AxisStencil& s0 = st[0];
  std::array<std::size_t, 4> off0{};
  for (std::size_t k = 0; k < s0.count; ++k) off0[k] = s0.terms[k].index() * s0.stride;
  for (std::size_t c = 0; c < len; ++c) {
    double sum = 0.0;
    for (std::size_t k = 0; k < s0.count; ++k) sum = sum + s0.weights[k] * v[base[c] + off0[k]];
    r[c] = sum;
  }
  for (std::size_t a = 1; a < D; ++a) {
    const AxisStencil& s = st[a];
    len /= s.count;
    for (std::size_t c = 0; c < len; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < s.count; ++k) sum = sum + s.weights[k] * r[c * s.count + k];
      r[c] = sum;
    }
  }
  return r[0];
}

// The shift step for one node set.  grid: the node geometry (coordinates of
// the output nodes); factors: one per node, or empty for L = I; drift and
// reaction: empty for b = 0, c = 0.  nodes/weights: the quadrature rule, norm
// its normalisation.  Immutable after construction; shared by reference.
template <std::size_t D>
class ShiftQuadratureKernel {
 public:
  using Point = std::array<double, D>;
  using DriftFn = std::function<void(const Point&, Point&)>;
  using ReactionFn = std::function<double(const Point&)>;

  ShiftQuadratureKernel() = default;
  ShiftQuadratureKernel(GridND<D> grid, std::vector<CholeskyFactor<D>> factors, DriftFn drift,
                        ReactionFn reaction, std::vector<Point> nodes, std::vector<double> weights, double norm)
      : grid_(std::move(grid)),
        factors_(std::move(factors)),
        drift_(std::move(drift)),
        reaction_(std::move(reaction)),
        nodes_(std::move(nodes)),
        weights_(std::move(weights)),
        norm_(norm) {}

  const GridND<D>& grid() const { return grid_; }
  const std::vector<Point>& nodes() const { return nodes_; }
  const std::vector<double>& weights() const { return weights_; }
  bool unit_diffusion() const { return factors_.empty(); }

  // dst[k] = F(tau) src at node k for every k < src.values.size().  tau is
  // finite and >= 0 (checked by the caller); src has one value per node of
  // grid() and dst at least as many.  src and dst must not overlap.  A sample
  // position beyond the representable range of its axis fails the step (the
  // first failure stored; dst is then partly written).
  Status apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst) const {
    const std::size_t n = src.values.size();
    if (n == 0) return ok_status();
    const double s = std::sqrt(tau) + std::sqrt(tau);
    // Roughly 2^20 tap reads per worker at least, so small grids stay inline.
    const std::uint64_t taps = static_cast<std::uint64_t>(nodes_.size()) << (2 * D);
    const std::uint64_t per_worker = taps >= (std::uint64_t{1} << 20) ? 1 : (std::uint64_t{1} << 20) / (taps + 1);
    FirstErrorCell slot;
    parallel_ranges(n, per_worker, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const Result<double> v = at_node(k, tau, s, src);
        if (!v.ok()) {
          slot.store_first(v.error());
          return;
        }
        dst[k] = *v;
      }
    });
    if (auto e = slot.take_error()) return Err(*e);
    return ok_status();
  }

 private:
  Result<double> at_node(std::size_t k, double tau, double s, const GridFnND<double, D>& src) const {
    const Point x = node_coords(grid_, k);
    Point b{};
    if (drift_) drift_(x, b);
    const double c = reaction_ ? reaction_(x) : 0.0;
    const double e = std::exp(c * tau);
    const CholeskyFactor<D>* L = factors_.empty() ? nullptr : &factors_[k];
    std::array<AxisStencil, D> st;
    double sum = 0.0;
    for (std::size_t q = 0; q < nodes_.size(); ++q) {
      const Point& xi = nodes_[q];
      for (std::size_t r = 0; r < D; ++r) {
        double shift = xi[r];
        if (L != nullptr) {
          shift = 0.0;
          for (std::size_t c2 = 0; c2 < D; ++c2) shift = shift + L->l[c2 * D + r] * xi[c2];
        }
        const double y = shift * s + (b[r] * tau + x[r]);
        QV_TRY(check_sample_position(src.grid.axes[r], y));
        st[r] = src.grid.axis_stencil(r, src.grid.interp, y);
      }
      sum = sum + weights_[q] * evaluate_stencils(src, st);
    }
    return (e * norm_) * sum;
  }

  GridND<D> grid_{};
  std::vector<CholeskyFactor<D>> factors_;
  DriftFn drift_;
  ReactionFn reaction_;
  std::vector<Point> nodes_;
  std::vector<double> weights_;
  double norm_ = 1.0;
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

  // Node count first, then the factor of A at every node in flat order.
  static Result<AnisotropicShiftChernoffND> create(const GridND<D>& grid, const DiffusionFn& diffusion,
                                                   DriftFn drift, ReactionFn reaction);
  // The unit-diffusion step (A = I, b = 0, c = 0): only the node count is checked.
  static Result<AnisotropicShiftChernoffND> unit(const GridND<D>& grid);

  Status apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst) const;
  std::size_t order() const { return 1; }
  const GridND<D>& grid() const { return kernel_.grid(); }

 private:
  explicit AnisotropicShiftChernoffND(ShiftQuadratureKernel<D> k) : kernel_(std::move(k)) {}
  ShiftQuadratureKernel<D> kernel_;
};

// n_steps steps of a shift kernel K (Status apply_into(double tau, const
// GridFnND<double, D>&, std::span<double>) const) from `values` on `grid`,
// alternating two arrays; returns the final values.  Between steps an
// installed interrupt hook is polled.  When every input value is finite, a
// result holding a NaN or an infinity (an overflow) fails with
// check_all_finite's error (the first such value); non-finite input values
// propagate without an error.  The first step error ends the loop.
template <class K, std::size_t D>
Result<std::vector<double>> evolve_shift_steps(const K& kernel, const GridND<D>& grid, std::vector<double> values,
                                               std::size_t n_steps, double tau) {
  const bool finite_input = check_all_finite(values).ok();
  using Fn = GridFnND<double, D>;
  QV_ASSIGN_OR_RETURN(Fn a, Fn::create(grid, std::move(values)));
  Fn b{grid, std::vector<double>(a.values.size(), 0.0)};
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    QV_TRY(kernel.apply_into(tau, a, std::span<double>(b.values)));
    std::swap(a.values, b.values);
  }
  if (finite_input) QV_TRY(check_all_finite(a.values));
  return std::move(a.values);
}

extern template class AnisotropicShiftChernoffND<2>;
extern template class AnisotropicShiftChernoffND<3>;

}  // namespace quorvane
