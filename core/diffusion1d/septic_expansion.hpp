// The septic Hermite value at fraction t of a cell as a combination of node
// values: basis term k of septic_basis (fixed_stencil.hpp) times its value
// or derivative row (fd_stencils.hpp) gives row k of a table over the cell's
// ten nodes c − 4 .. c + 5.  The stencil builds that turn samples into node
// weights (the variable-stencil step, the frozen per-node tables) share it.
#pragma once

#include <cstddef>

#include "foundation/fd_stencils.hpp"

namespace quorvane {

// Row k: the nodes' coefficients of the k-th term of the septic basis (the
// value, D1, D2, D3 at c, then at c + 1).
struct SepticExpansion {
  double e[8][10] = {};

  SepticExpansion() {
    e[0][4] = 1.0;
    put(1, fd_detail::kD1_9pt, 4);
    put(2, fd_detail::kD2_7pt, 4);
    put(3, fd_detail::kD3_7pt, 4);
    e[4][5] = 1.0;
    put(5, fd_detail::kD1_9pt, 5);
    put(6, fd_detail::kD2_7pt, 5);
    put(7, fd_detail::kD3_7pt, 5);
  }

  // Adds Σ_k b[k]·row k to node_w, term after term.
  void add_node_weights(const double (&b)[8], double (&node_w)[10]) const {
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 10; ++j) node_w[j] += b[k] * e[k][j];
  }

 private:
  template <std::size_t N>
  void put(int term, const fd_detail::RowTable<N>& row, int centre) {
    constexpr int kHalf = static_cast<int>(N / 2);
    for (std::size_t j = 0; j < N; ++j) e[term][centre - kHalf + static_cast<int>(j)] = row.c[j] / row.divisor;
  }
};

inline const SepticExpansion kSepticExpansion;

}  // namespace quorvane
