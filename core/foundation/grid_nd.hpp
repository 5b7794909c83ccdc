// D-dimensional tensor grids and grid functions, and their per-axis stencils.
//
// GridND<D>: one Grid1D<double> per axis (axis 0 first, each with its own
// bounds, node count and boundary policy; the axes' own interp fields are not
// consulted) and one InterpKind shared by all axes, CubicHermite or Linear.
// Layout: axis 0 fastest; stride_0 = 1, stride_k = n_0*...*n_{k-1}; the point
// (i_0, ..., i_{D-1}) is at sum_k i_k*stride_k.
//
// Off-node values are evaluated through AxisStencil: for one coordinate on one
// axis, up to four weighted terms, each naming a node of that axis or a
// boundary rule deferred until evaluation (the node value itself is a value
// over the remaining axes).  tensor_eval folds the stencils axis by axis, the
// last axis outermost and axis 0 (the contiguous one) innermost, where the
// values are read.
//
// Errors: GridFnND::create reports a wrong length (DomainViolation) before an
// interp kind other than CubicHermite/Linear (Unsupported).  A stencil with a
// count above 4 is an internal invariant failure (panic).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"

namespace quorvane {

enum class StencilKind : std::uint32_t {
  Node = 0,         // f_j, j = payload
  Zero = 1,         // 0
  LinearBelow = 2,  // f_0 - (d/2)*(-3 f_0 + 4 f_1 - f_2)
  LinearAbove = 3,  // f_{n-1} + (d/2)*(3 f_{n-1} - 4 f_{n-2} + f_{n-3})
  Constant = 4,     // the payload read as a double
  RobinNode = 5,    // exp(-2*(alpha/beta)*d*h)*f_j under a Robin policy, else f_j
  Negated = 6,      // 0 - f_j
};

// One node of an axis stencil.  d is the distance in nodes beyond the end of
// the axis (LinearBelow/LinearAbove/RobinNode); payload is a node index along
// the axis, or for Constant the bit pattern of the double to use.
struct StencilTerm {
  StencilKind kind = StencilKind::Zero;
  std::uint32_t d = 0;
  std::uint64_t payload = 0;

  static StencilTerm node(std::size_t j) { return {StencilKind::Node, 0, j}; }
  static StencilTerm constant(double c) {
    return {StencilKind::Constant, 0, std::bit_cast<std::uint64_t>(c)};
  }
  std::size_t index() const { return static_cast<std::size_t>(payload); }
  double constant_value() const { return std::bit_cast<double>(payload); }
};

struct AxisStencil {
  std::array<StencilTerm, 4> terms{};
  std::size_t count = 0;  // terms in use; 0 makes every evaluation through this axis 0
  std::array<double, 4> weights{};
  std::size_t stride = 0;
};

template <class F, std::size_t D>
struct GridFnND;

// Resolve node j of an axis to a stencil term by the axis's policy, exactly as
// node_value would resolve it, but deferred to evaluation time.
inline StencilTerm resolve_axis_node(const Grid1D<double>& axis, std::int64_t j) {
  const std::size_t n = axis.n;
  if (j >= 0 && static_cast<std::uint64_t>(j) < n) return StencilTerm::node(static_cast<std::size_t>(j));
  switch (axis.boundary.tag) {
    case BoundaryTag::Zero:
      return {StencilKind::Zero, 0, 0};
    case BoundaryTag::Periodic:
      return StencilTerm::node(periodic_index(j, n));
    case BoundaryTag::Reflect:
      return StencilTerm::node(mirror_index(j, n));
    case BoundaryTag::Clamp:
      return StencilTerm::node(j < 0 ? 0 : n - 1);
    case BoundaryTag::Linear:
      return {j < 0 ? StencilKind::LinearBelow : StencilKind::LinearAbove, beyond_distance(j, n), 0};
    case BoundaryTag::Constant:
      return StencilTerm::constant(axis.boundary.value());
    case BoundaryTag::Robin:
      return {StencilKind::RobinNode, beyond_distance(j, n), mirror_index(j, n)};
    case BoundaryTag::OddReflect:
      return {StencilKind::Negated, 0, mirror_index(j, n)};
  }
  return {StencilKind::Zero, 0, 0};
}

template <std::size_t D>
struct GridND {
  static_assert(D >= 1, "GridND needs at least one axis");

  std::array<Grid1D<double>, D> axes{};
  InterpKind interp = InterpKind::cubic_hermite();

  // n_0*n_1*...*n_{D-1}; saturates at SIZE_MAX when the product overflows (no
  // value vector can have that length, so a corrupt grid is never accepted).
  std::size_t len() const {
    std::size_t total = 1;
    for (const auto& a : axes)
      if (__builtin_mul_overflow(total, a.n, &total)) return SIZE_MAX;
    return total;
  }

  std::size_t stride(std::size_t axis) const {
    std::size_t s = 1;
    for (std::size_t k = 0; k < axis; ++k) s *= axes[k].n;
    return s;
  }

  // The stencil of one coordinate x on one axis under the given interp kind
  // (CubicHermite: nodes i-1 .. i+2 with the Catmull-Rom weights; Linear: nodes
  // i, i+1 with weights 1-t, t).
  AxisStencil axis_stencil(std::size_t axis, const InterpKind& kind, double x) const {
    return axis_stencil_local(axis, kind, x - axes[axis].xmin);
  }

  // The same for the coordinate given by its local coordinate r = x - xmin on
  // the axis, the form in which the steps place their samples (from the
  // node's local coordinate i*h, see sample.hpp).
  AxisStencil axis_stencil_local(std::size_t axis, const InterpKind& kind, double r) const {
    const Grid1D<double>& g = axes[axis];
    const double h = g.spacing();
    const double p = r / h;
    const double fl = qfloor(p);
    // Keep the neighbour indices i-1 .. i+2 representable: a position that far
    // out folds or extrapolates the same way one node further in would.
    const std::int64_t i =
        std::clamp<std::int64_t>(to_index_saturating(fl), INT64_MIN + 1, INT64_MAX - 2);
    const double t = p - fl;
    AxisStencil s;
    s.stride = stride(axis);
    if (kind.tag == InterpTag::Linear) {
      s.count = 2;
      s.weights = {1.0 - t, t, 0.0, 0.0};
      s.terms[0] = resolve_axis_node(g, i);
      s.terms[1] = resolve_axis_node(g, i + 1);
      return s;
    }
    const double t2 = t * t;
    const double t3 = t2 * t;
    s.count = 4;
    s.weights = {(2.0 * t2 - t - t3) / 2.0, (3.0 * t3 - 5.0 * t2 + 2.0) / 2.0,
                 (4.0 * t2 + t - 3.0 * t3) / 2.0, (t3 - t2) / 2.0};
    for (int k = 0; k < 4; ++k) s.terms[k] = resolve_axis_node(g, i - 1 + k);
    return s;
  }

  // Weighted sum over the first a axes' stencils from flat base index `index`.
  // a = 0 reads the value at index.  stencils holds at least a entries.
  template <class F>
  static F tensor_eval(const GridFnND<F, D>& f, std::size_t a, const AxisStencil* stencils,
                       std::size_t index) {
    if (a == 0) return f.values[index];
    const AxisStencil& s = stencils[a - 1];
    if (s.count == 0) return lit<F>(0.0);
    if (s.count > 4) panic("GridND::tensor_eval: stencil count above 4");
    const Grid1D<double>& axis = f.grid.axes[a - 1];
    const std::size_t n = axis.n;
    auto at = [&](std::size_t j) { return tensor_eval(f, a - 1, stencils, index + j * s.stride); };
    F sum = lit<F>(0.0);
    for (std::size_t k = 0; k < s.count; ++k) {
      const StencilTerm& term = s.terms[k];
      F v{};
      switch (term.kind) {
        case StencilKind::Node:
          v = at(term.index());
          break;
        case StencilKind::Zero:
          v = lit<F>(0.0);
          break;
        case StencilKind::LinearBelow: {
          const F f0 = at(0), f1 = at(1), f2 = at(2);
          const F half_d = lit<F>(static_cast<double>(term.d) / 2.0);
          v = f0 - half_d * ((lit<F>(-3.0) * f0 + lit<F>(4.0) * f1) - f2);
          break;
        }
        case StencilKind::LinearAbove: {
          const F fa = at(n - 1), fb = at(n - 2), fc = at(n - 3);
          const F half_d = lit<F>(static_cast<double>(term.d) / 2.0);
          v = fa + half_d * ((lit<F>(3.0) * fa - lit<F>(4.0) * fb) + fc);
          break;
        }
        case StencilKind::Constant:
          v = lit<F>(term.constant_value());
          break;
        case StencilKind::RobinNode:
          v = at(term.index());
          if (axis.boundary.tag == BoundaryTag::Robin) {
            const double h = axis.spacing();
            const double w = std::exp(-2.0 * (axis.boundary.alpha() / axis.boundary.beta()) *
                                      static_cast<double>(term.d) * h);
            v = lit<F>(w) * v;
          }
          break;
        case StencilKind::Negated:
          v = lit<F>(0.0) - at(term.index());
          break;
      }
      sum = sum + lit<F>(s.weights[k]) * v;
    }
    return sum;
  }
};

template <class F, std::size_t D>
struct GridFnND {
  GridND<D> grid{};
  std::vector<F> values;

  // Length first, then the interp kind.  No finiteness check.
  static Result<GridFnND> create(const GridND<D>& grid, std::vector<F> values) {
    if (values.size() != grid.len())
      return Err(CoreError::domain_violation("the values must number the grid's nodes",
                                             static_cast<double>(values.size())));
    if (grid.interp.tag != InterpTag::CubicHermite && grid.interp.tag != InterpTag::Linear)
      return Err(CoreError::unsupported(
          "an interpolation other than cubic Hermite or linear on a grid of more than one axis"));
    return GridFnND{grid, std::move(values)};
  }

  // Value at the point x: tensor_eval over the D stencils of its coordinates.
  F evaluate(const std::array<double, D>& x) const {
    std::array<AxisStencil, D> st;
    for (std::size_t k = 0; k < D; ++k) st[k] = grid.axis_stencil(k, grid.interp, x[k]);
    return GridND<D>::tensor_eval(*this, D, st.data(), 0);
  }
};

}  // namespace quorvane
