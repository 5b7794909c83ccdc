// Central finite-difference derivative rows in grid-index units.
//
// Each row gives the k-th derivative (k = 1..4) of a grid function at an
// integer node index j from the node values around j; the result is the
// derivative with respect to s = (x - xmin)/h, i.e. h^k times the derivative in
// x.  No row multiplies or divides by a power of h; h is only passed on to the
// boundary policy (Robin weight).  Node indices outside [0, n) are answered by
// the grid's BoundaryPolicy, so a row can be centred anywhere.
//
// Every row is written once over a window of consecutive node values
// (`*_window`, centre at w[c]); the public rows gather their window and call
// it, and the Hermite samplers gather one window per sample and evaluate all
// their rows on it.  Sharing the window code keeps the generic and the
// specialised double samplers bit-identical.
//
// Rows and the polynomial degree up to which they are exact:
//   central_d1_9pt  (8)   central_d2_7pt (7)   central_d3_7pt  (6)   septic rule
//   central_d1_11pt (10)  central_d2_9pt (9)   central_d3_11pt (10)
//   central_d4_9pt  (9)                                              degree-9 rule
// Products are summed from the most negative offset up, then divided once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "boundary.hpp"
#include "dual.hpp"

namespace quorvane {

// i + k without signed overflow: saturates at the int64 range.  Only cells of
// positions beyond ~2^63 node spacings get near the limits; their values carry
// no meaning, but the index arithmetic must stay defined.
inline std::int64_t offset_index(std::int64_t i, std::int64_t k) {
  if (k > 0 && i > std::numeric_limits<std::int64_t>::max() - k) return std::numeric_limits<std::int64_t>::max();
  if (k < 0 && i < std::numeric_limits<std::int64_t>::min() - k) return std::numeric_limits<std::int64_t>::min();
  return i + k;
}

// Window of Len node values starting at node index `first`.  Returns a pointer
// straight into `values` when the whole window lies in [0, n); otherwise fills
// `buf` through the boundary policy and returns buf.
template <class F, std::size_t Len>
const F* gather_window(const BoundaryPolicy<F>& policy, const F* values, std::size_t n, std::int64_t first,
                       const F& h, F (&buf)[Len]) {
  if (n >= Len && first >= 0 && static_cast<std::uint64_t>(first) <= n - Len) return values + first;
  for (std::size_t k = 0; k < Len; ++k)
    buf[k] = node_value(policy, values, n, offset_index(first, static_cast<std::int64_t>(k)), h);
  return buf;
}

// ---- rows on a window: w points at the centre node ---------------------------

template <class F>
F d1_9pt_window(const F* w) {
  return (((((((lit<F>(3.0) * w[-4] - lit<F>(32.0) * w[-3]) + lit<F>(168.0) * w[-2]) - lit<F>(672.0) * w[-1]) +
             lit<F>(672.0) * w[1]) -
            lit<F>(168.0) * w[2]) +
           lit<F>(32.0) * w[3]) -
          lit<F>(3.0) * w[4]) /
         lit<F>(840.0);
}

template <class F>
F d2_7pt_window(const F* w) {
  return ((((((lit<F>(2.0) * w[-3] - lit<F>(27.0) * w[-2]) + lit<F>(270.0) * w[-1]) - lit<F>(490.0) * w[0]) +
            lit<F>(270.0) * w[1]) -
           lit<F>(27.0) * w[2]) +
          lit<F>(2.0) * w[3]) /
         lit<F>(180.0);
}

template <class F>
F d3_7pt_window(const F* w) {
  return (((((w[-3] - lit<F>(8.0) * w[-2]) + lit<F>(13.0) * w[-1]) - lit<F>(13.0) * w[1]) + lit<F>(8.0) * w[2]) -
          w[3]) /
         lit<F>(8.0);
}

template <class F>
F d1_11pt_window(const F* w) {
  return (((((((((lit<F>(-2.0) * w[-5] + lit<F>(25.0) * w[-4]) - lit<F>(150.0) * w[-3]) + lit<F>(600.0) * w[-2]) -
               lit<F>(2100.0) * w[-1]) +
              lit<F>(2100.0) * w[1]) -
             lit<F>(600.0) * w[2]) +
            lit<F>(150.0) * w[3]) -
           lit<F>(25.0) * w[4]) +
          lit<F>(2.0) * w[5]) /
         lit<F>(2520.0);
}

template <class F>
F d2_9pt_window(const F* w) {
  return ((((((((lit<F>(-9.0) * w[-4] + lit<F>(128.0) * w[-3]) - lit<F>(1008.0) * w[-2]) + lit<F>(8064.0) * w[-1]) -
              lit<F>(14350.0) * w[0]) +
             lit<F>(8064.0) * w[1]) -
            lit<F>(1008.0) * w[2]) +
           lit<F>(128.0) * w[3]) -
          lit<F>(9.0) * w[4]) /
         lit<F>(5040.0);
}

template <class F>
F d3_11pt_window(const F* w) {
  return (((((((((lit<F>(205.0) * w[-5] - lit<F>(2522.0) * w[-4]) + lit<F>(14607.0) * w[-3]) -
                lit<F>(52428.0) * w[-2]) +
               lit<F>(70098.0) * w[-1]) -
              lit<F>(70098.0) * w[1]) +
             lit<F>(52428.0) * w[2]) -
            lit<F>(14607.0) * w[3]) +
           lit<F>(2522.0) * w[4]) -
          lit<F>(205.0) * w[5]) /
         lit<F>(30240.0);
}

template <class F>
F d4_9pt_window(const F* w) {
  return ((((((((lit<F>(7.0) * w[-4] - lit<F>(96.0) * w[-3]) + lit<F>(676.0) * w[-2]) - lit<F>(1952.0) * w[-1]) +
              lit<F>(2730.0) * w[0]) -
             lit<F>(1952.0) * w[1]) +
            lit<F>(676.0) * w[2]) -
           lit<F>(96.0) * w[3]) +
          lit<F>(7.0) * w[4]) /
         lit<F>(240.0);
}

// ---- public rows: row(values, policy, n, j, h) ---------------------------------
// values: the n >= 4 node values; j: any signed centre index; h: grid spacing
// (used only by the Robin policy).  Infallible, allocation-free.

namespace fd_detail {
template <class F, std::size_t Half, F (*Row)(const F*)>
F row_at(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  F buf[2 * Half + 1];
  const F* w = gather_window(policy, values, n, offset_index(j, -static_cast<std::int64_t>(Half)), h, buf);
  return Row(w + Half);
}
}  // namespace fd_detail

template <class F>
F central_d1_9pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 4, &d1_9pt_window<F>>(values, policy, n, j, h);
}
template <class F>
F central_d2_7pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 3, &d2_7pt_window<F>>(values, policy, n, j, h);
}
template <class F>
F central_d3_7pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 3, &d3_7pt_window<F>>(values, policy, n, j, h);
}
template <class F>
F central_d1_11pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 5, &d1_11pt_window<F>>(values, policy, n, j, h);
}
template <class F>
F central_d2_9pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 4, &d2_9pt_window<F>>(values, policy, n, j, h);
}
template <class F>
F central_d3_11pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 5, &d3_11pt_window<F>>(values, policy, n, j, h);
}
template <class F>
F central_d4_9pt(const F* values, const BoundaryPolicy<F>& policy, std::size_t n, std::int64_t j, const F& h) {
  return fd_detail::row_at<F, 4, &d4_9pt_window<F>>(values, policy, n, j, h);
}

}  // namespace quorvane
