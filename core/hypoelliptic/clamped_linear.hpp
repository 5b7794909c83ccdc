// Linear interpolation along one chart axis with clamping at its ends, the
// sampling of the Engel and manifold steps: a coordinate below the first node
// takes the first node's value, one above the last node the last node's; no
// boundary policy is consulted.
#pragma once

#include <cmath>
#include <cstddef>

#include "foundation/grid_fn.hpp"

namespace quorvane {

// The value at a coordinate is (1 - f)·v[c] + f·v[c + 1], c in [0, n - 2],
// f in [0, 1].  A coordinate at or beyond an end is the cell next to it with
// f = 0 (first node) or f = 1 (last node), so one formula serves every case.
struct LinearCell {
  std::size_t c;
  double f;
};

struct ClampedLinearAxis {
  double first;
  double last;
  double spacing;  // (last - first)/(n - 1)
  std::size_t n;   // >= 2

  explicit ClampedLinearAxis(const Grid1D<double>& g) : ClampedLinearAxis(g, g.xmin) {}

  // The axis in local coordinates x - xmin (first node at 0): a step that
  // forms its sample points from the nodes' local coordinates i*h places them
  // as on the same axis shifted to xmin = 0 (see foundation/sample.hpp).
  static ClampedLinearAxis local(const Grid1D<double>& g) { return ClampedLinearAxis(g, 0.0); }

  // A NaN coordinate falls on the first node.
  LinearCell place(double p) const {
    if (p <= first) return {0, 0.0};
    if (p >= last) return {n - 2, 1.0};
    const double q = (p - first) / spacing;
    const double fl = std::floor(q);
    std::size_t c = fl > 0.0 ? static_cast<std::size_t>(fl) : 0;
    if (c > n - 2) c = n - 2;
    double f = q - static_cast<double>(c);
    if (!(f > 0.0)) f = 0.0;
    if (f > 1.0) f = 1.0;
    return {c, f};
  }

 private:
  // The axis of g with its first node at `origin` (g.xmin, or 0 for local
  // coordinates).
  ClampedLinearAxis(const Grid1D<double>& g, double origin) : n(g.n) {
    const double h = g.spacing();
    first = 0.0 * h + origin;
    last = static_cast<double>(g.n - 1) * h + origin;
    spacing = (last - first) / static_cast<double>(g.n - 1);
  }
};

}  // namespace quorvane
