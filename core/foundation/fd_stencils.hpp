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

#include <array>
#include <cstddef>
#include <utility>
#include <cstdint>
#include <limits>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"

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
//
// A row is its table of coefficients, from the most negative offset up, and
// its divisor.  It is evaluated as one left-to-right sum over the non-zero
// coefficients: the first term is c·w (w itself for c = 1), each later term is
// added as c·w for c > 0 and subtracted as |c|·w for c < 0 (w itself for
// |c| = 1); the sum is divided once by the divisor.

namespace fd_detail {

template <std::size_t N>
struct RowTable {
  std::array<double, N> c;
  double divisor;
};

template <class F>
F times(double c, const F& w) {
  if (c == 1.0) return w;
  return lit<F>(c) * w;
}

template <class F, auto Row, std::size_t... K>
F row_sum(const F* w, std::index_sequence<K...>) {
  constexpr std::size_t kLen = sizeof...(K);
  constexpr std::ptrdiff_t kHalf = static_cast<std::ptrdiff_t>(kLen / 2);
  // The first non-zero coefficient opens the sum (the outermost ones never vanish).
  static_assert(Row.c[0] != 0.0);
  F acc = times(Row.c[0], w[-kHalf]);
  const auto add = [&](std::size_t k) {
    const double c = Row.c[k];
    const F& wk = w[static_cast<std::ptrdiff_t>(k) - kHalf];
    if (c > 0.0) acc = acc + times(c, wk);
    if (c < 0.0) acc = acc - times(-c, wk);
  };
  ((K > 0 ? add(K) : void()), ...);
  return acc / lit<F>(Row.divisor);
}

template <class F, auto Row>
F row_on_window(const F* w) {
  return row_sum<F, Row>(w, std::make_index_sequence<Row.c.size()>{});
}

inline constexpr RowTable<9> kD1_9pt{{3, -32, 168, -672, 0, 672, -168, 32, -3}, 840};
inline constexpr RowTable<7> kD2_7pt{{2, -27, 270, -490, 270, -27, 2}, 180};
inline constexpr RowTable<7> kD3_7pt{{1, -8, 13, 0, -13, 8, -1}, 8};
inline constexpr RowTable<11> kD1_11pt{{-2, 25, -150, 600, -2100, 0, 2100, -600, 150, -25, 2}, 2520};
inline constexpr RowTable<9> kD2_9pt{{-9, 128, -1008, 8064, -14350, 8064, -1008, 128, -9}, 5040};
inline constexpr RowTable<11> kD3_11pt{{205, -2522, 14607, -52428, 70098, 0, -70098, 52428, -14607, 2522, -205},
                                       30240};
inline constexpr RowTable<9> kD4_9pt{{7, -96, 676, -1952, 2730, -1952, 676, -96, 7}, 240};

}  // namespace fd_detail

template <class F>
F d1_9pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD1_9pt>(w);
}
template <class F>
F d2_7pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD2_7pt>(w);
}
template <class F>
F d3_7pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD3_7pt>(w);
}
template <class F>
F d1_11pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD1_11pt>(w);
}
template <class F>
F d2_9pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD2_9pt>(w);
}
template <class F>
F d3_11pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD3_11pt>(w);
}
template <class F>
F d4_9pt_window(const F* w) {
  return fd_detail::row_on_window<F, fd_detail::kD4_9pt>(w);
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
