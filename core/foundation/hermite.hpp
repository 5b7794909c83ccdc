// Hermite-type interpolation of 1-D grid functions between their nodes.
//
// All rules locate the cell of a position the same way:
//   h = (xmax - xmin)/(n - 1), s = (x - xmin)/h, i = floor(s), t = s - floor(s),
// with no clamping: outside [xmin, xmax] the cell lies outside the grid and the
// boundary policy supplies every node value.  Derivative data come from the
// central rows of fd_stencils.hpp in grid-index units, so no power of h enters.
// The `_local` samplers take the local coordinate r = x - xmin itself (s =
// r/h): a position formed from a node's local coordinate i*h and a
// displacement never meets the rounding of coordinates far from 0.
//
//   septic   two-point Hermite of degree 7 (value + 3 derivatives per end),
//            nodes i-4 .. i+5, exact for polynomials of degree <= 6
//   octonic  two-point Hermite of degree 9 (value + 4 derivatives per end),
//            nodes i-5 .. i+6, exact for polynomials of degree <= 9
//   cubic    four-point Catmull-Rom, nodes i-1 .. i+2, exact for degree <= 2
//
// Each rule exists as a generic template over the float type (double, float,
// Dual<double>, Dual<Dual<double>>) and as a double copy (`*_f64`) for the hot
// kernels.  Both evaluate the same window code, so on doubles they agree bit
// for bit, except:
//   - the cell of a position whose floor(s) is NaN or outside the int64 range:
//     the generic rules use cell 0, the double copies saturate;
//   - the cubic rule: the generic rules use the power form in t, the double
//     copy the node-weighted form.
// None of them allocates, locks or fails; a NaN or infinite position gives NaN.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/grid_fn.hpp"

namespace quorvane {

template <class F>
struct SampleCell {
  std::int64_t i;  // cell index (left node)
  F t;             // fraction in [0, 1) for finite positions; carries dual parts of x and the bounds
  F h;             // grid spacing, passed on to the boundary policy
};

// The cell of local coordinate r = x - xmin.
template <class F>
SampleCell<F> locate_local(const Grid1D<F>& grid, const F& r) {
  const F h = grid.spacing();
  const F s = r / h;
  const F fl = qfloor(s);
  return {to_index(fl).value_or(0), s - fl, h};
}
inline SampleCell<double> locate_local_f64(const Grid1D<double>& grid, double r) {
  const double h = grid.spacing();
  const double s = r / h;
  const double fl = std::floor(s);
  return {to_index_saturating(fl), s - fl, h};
}

// ---- rules on a window (w points at node i of the cell) ----------------------

// The degree-7 Hermite basis at fraction t of a cell: the weights of the
// node values f0, f1 and of the derivative rows (grid-index units) d1, d2,
// d3 at each end.  b_f0 + b_f1 = 1 in exact arithmetic.
template <class F>
struct SepticWeights {
  F f0, d1_0, d2_0, d3_0, f1, d1_1, d2_1, d3_1;
};
template <class F>
SepticWeights<F> septic_weights(const F& t) {
  const F t2 = t * t;
  const F t4 = t2 * t2;
  const F sixth = lit<F>(1.0 / 6.0);
  const F half = lit<F>(0.5);
  SepticWeights<F> b;
  b.f0 = (((lit<F>(20.0) * t - lit<F>(70.0)) * t + lit<F>(84.0)) * t - lit<F>(35.0)) * t4 + lit<F>(1.0);
  b.d1_0 = (((lit<F>(10.0) * t - lit<F>(36.0)) * t + lit<F>(45.0)) * t - lit<F>(20.0)) * t4 + t;
  b.d2_0 = half * ((((lit<F>(4.0) * t - lit<F>(15.0)) * t + lit<F>(20.0)) * t - lit<F>(10.0)) * t4 + t2);
  b.d3_0 = (lit<F>(1.0) + t * (t * ((t - lit<F>(4.0)) * t + lit<F>(6.0)) - lit<F>(4.0))) * (sixth * (t * t2));
  b.f1 = (((lit<F>(70.0) - lit<F>(20.0) * t) * t - lit<F>(84.0)) * t + lit<F>(35.0)) * t4;
  b.d1_1 = (((lit<F>(10.0) * t - lit<F>(34.0)) * t + lit<F>(39.0)) * t - lit<F>(15.0)) * t4;
  b.d2_1 = (((lit<F>(13.0) - lit<F>(4.0) * t) * t - lit<F>(14.0)) * t + lit<F>(5.0)) * (half * t4);
  b.d3_1 = (((t - lit<F>(3.0)) * t + lit<F>(3.0)) * t - lit<F>(1.0)) * (t4 * sixth);
  return b;
}

// Degree-7 Hermite from the data at the two cell ends: node values f0, f1 and
// the derivative rows (grid-index units) d1, d2, d3 at each end.
template <class F>
F septic_combine(const F& f0, const F& d1_0, const F& d2_0, const F& d3_0, const F& f1, const F& d1_1,
                 const F& d2_1, const F& d3_1, const F& t) {
  const SepticWeights<F> b = septic_weights(t);
  F acc = b.d1_0 * d1_0 + b.f0 * f0;
  acc = acc + b.d2_0 * d2_0;
  acc = acc + b.d3_0 * d3_0;
  acc = acc + b.f1 * f1;
  acc = acc + b.d1_1 * d1_1;
  acc = acc + b.d2_1 * d2_1;
  acc = acc + b.d3_1 * d3_1;
  return acc;
}

// Degree-7 Hermite: w[-4] .. w[5] must be readable.
template <class F>
F septic_from_window(const F* w, const F& t) {
  return septic_combine(w[0], d1_9pt_window(w), d2_7pt_window(w), d3_7pt_window(w), w[1], d1_9pt_window(w + 1),
                        d2_7pt_window(w + 1), d3_7pt_window(w + 1), t);
}

namespace hermite_detail {
// c5 t^5 + ... + c9 t^9 as ((((c9 t + c8) t + c7) t + c6) t + c5) * t^5.
template <class F>
F high_part(const F& t, const F& t5, double c5, double c6, double c7, double c8, double c9) {
  return ((((lit<F>(c9) * t + lit<F>(c8)) * t + lit<F>(c7)) * t + lit<F>(c6)) * t + lit<F>(c5)) * t5;
}
}  // namespace hermite_detail

// Degree-9 Hermite: w[-5] .. w[6] must be readable.
template <class F>
F octonic_from_window(const F* w, const F& t) {
  using hermite_detail::high_part;
  const F t2 = t * t;
  const F t3 = t2 * t;
  const F t4 = t2 * t2;
  const F t5 = t4 * t;

  const F h00 = high_part(t, t5, -126.0, 420.0, -540.0, 315.0, -70.0) + lit<F>(1.0);
  const F h01 = high_part(t, t5, -70.0, 224.0, -280.0, 160.0, -35.0) + t;
  const F h02 = high_part(t, t5, -35.0 / 2.0, 105.0 / 2.0, -63.0, 35.0, -15.0 / 2.0) + lit<F>(0.5) * t2;
  const F h03 = high_part(t, t5, -5.0 / 2.0, 20.0 / 3.0, -15.0 / 2.0, 4.0, -5.0 / 6.0) + lit<F>(1.0 / 6.0) * t3;
  const F h04 =
      high_part(t, t5, -5.0 / 24.0, 5.0 / 12.0, -5.0 / 12.0, 5.0 / 24.0, -1.0 / 24.0) + lit<F>(1.0 / 24.0) * t4;
  const F h10 = high_part(t, t5, 126.0, -420.0, 540.0, -315.0, 70.0);
  const F h11 = high_part(t, t5, -56.0, 196.0, -260.0, 155.0, -35.0);
  const F h12 = high_part(t, t5, 21.0 / 2.0, -77.0 / 2.0, 53.0, -65.0 / 2.0, 15.0 / 2.0);
  const F h13 = high_part(t, t5, -1.0, 23.0 / 6.0, -11.0 / 2.0, 7.0 / 2.0, -5.0 / 6.0);
  const F h14 = high_part(t, t5, 1.0 / 24.0, -1.0 / 6.0, 1.0 / 4.0, -1.0 / 6.0, 1.0 / 24.0);

  F acc = h00 * w[0];
  acc = acc + h01 * d1_11pt_window(w);
  acc = acc + h02 * d2_9pt_window(w);
  acc = acc + h03 * d3_11pt_window(w);
  acc = acc + h04 * d4_9pt_window(w);
  acc = acc + h10 * w[1];
  acc = acc + h11 * d1_11pt_window(w + 1);
  acc = acc + h12 * d2_9pt_window(w + 1);
  acc = acc + h13 * d3_11pt_window(w + 1);
  acc = acc + h14 * d4_9pt_window(w + 1);
  return acc;
}

// Catmull-Rom, power form in t: w[-1] .. w[2] must be readable.
template <class F>
F cubic_power_from_window(const F* w, const F& t) {
  const F pm = w[-1], p0 = w[0], p1 = w[1], p2 = w[2];
  const F t2 = t * t;
  const F t3 = t2 * t;
  const F c1 = p1 - pm;
  const F c2 = ((lit<F>(2.0) * pm - lit<F>(5.0) * p0) + lit<F>(4.0) * p1) - p2;
  const F c3 = ((lit<F>(3.0) * p0 - pm) - lit<F>(3.0) * p1) + p2;
  return lit<F>(0.5) * (((lit<F>(2.0) * p0 + c1 * t) + c2 * t2) + c3 * t3);
}

// Catmull-Rom, node-weighted form (the double kernels' order).
inline double cubic_weighted_from_window(const double* w, double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double wm = (2.0 * t2 - t) - t3;
  const double w0 = (3.0 * t3 - 5.0 * t2) + 2.0;
  const double w1 = (4.0 * t2 + t) - 3.0 * t3;
  const double w2 = t3 - t2;
  return 0.5 * (((wm * w[-1] + w0 * w[0]) + w1 * w[1]) + w2 * w[2]);
}

// ---- samplers on (values, grid, x) -------------------------------------------
// values: the grid's n node values (n >= 4, all finite).  The grid's interp is
// not consulted: the caller has chosen the rule.

namespace hermite_detail {
// Gathers the nodes c.i - Before .. c.i - Before + Len - 1 (directly from
// values when they lie in the grid) and applies rule(window at node c.i, t).
template <std::int64_t Before, std::size_t Len, class F, class Rule>
F eval_cell(const F* values, const Grid1D<F>& grid, const SampleCell<F>& c, Rule rule) {
  F buf[Len];
  const F* w = gather_window(grid.boundary, values, grid.n, offset_index(c.i, -Before), c.h, buf);
  return rule(w + Before, c.t);
}
}  // namespace hermite_detail

// The rules at local coordinate r = x - xmin.
template <class F>
F septic_hermite_sample_local(const F* values, const Grid1D<F>& grid, const F& r) {
  return hermite_detail::eval_cell<4, 10>(values, grid, locate_local(grid, r), [](const F* w, const F& t) { return septic_from_window(w, t); });
}
inline double septic_hermite_sample_local_f64(const double* values, const Grid1D<double>& grid, double r) {
  return hermite_detail::eval_cell<4, 10>(values, grid, locate_local_f64(grid, r), [](const double* w, double t) { return septic_from_window(w, t); });
}

template <class F>
F octonic_hermite_sample_local(const F* values, const Grid1D<F>& grid, const F& r) {
  return hermite_detail::eval_cell<5, 12>(values, grid, locate_local(grid, r), [](const F* w, const F& t) { return octonic_from_window(w, t); });
}
inline double octonic_hermite_sample_local_f64(const double* values, const Grid1D<double>& grid, double r) {
  return hermite_detail::eval_cell<5, 12>(values, grid, locate_local_f64(grid, r), [](const double* w, double t) { return octonic_from_window(w, t); });
}

template <class F>
F cubic_hermite_sample_local(const F* values, const Grid1D<F>& grid, const F& r) {
  return hermite_detail::eval_cell<1, 4>(values, grid, locate_local(grid, r), [](const F* w, const F& t) { return cubic_power_from_window(w, t); });
}
inline double cubic_hermite_sample_local_f64(const double* values, const Grid1D<double>& grid, double r) {
  return hermite_detail::eval_cell<1, 4>(values, grid, locate_local_f64(grid, r), [](const double* w, double t) { return cubic_weighted_from_window(w, t); });
}

// The same rules at x: at local coordinate x - xmin.
template <class F>
F septic_hermite_sample(const F* values, const Grid1D<F>& grid, const F& x) {
  return septic_hermite_sample_local(values, grid, x - grid.xmin);
}
inline double septic_hermite_sample_f64(const double* values, const Grid1D<double>& grid, double x) {
  return septic_hermite_sample_local_f64(values, grid, x - grid.xmin);
}
inline double octonic_hermite_sample_f64(const double* values, const Grid1D<double>& grid, double x) {
  return octonic_hermite_sample_local_f64(values, grid, x - grid.xmin);
}
inline double cubic_hermite_sample_f64(const double* values, const Grid1D<double>& grid, double x) {
  return cubic_hermite_sample_local_f64(values, grid, x - grid.xmin);
}

}  // namespace quorvane
