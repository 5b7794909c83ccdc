// The Kolmogorov operator on the (x, v) phase plane,
//   u_t = -v u_x + ½ u_vv
// (transport along x with speed v, diffusion ½∂²_v in v), by the palindromic
// splitting F(τ) = T(τ/2) ∘ D(τ) ∘ T(τ/2): T moves every v-row by v·τ/2 with
// septic Hermite sampling of the row, D steps every v-line by the 1-D heat
// kernel with coefficient ½.  Second order in τ.
//
// Work buffers live in a KolmogorovWork made once per evolve; a step
// allocates nothing after the first.
#pragma once

#include <cstddef>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "hypoelliptic/vector_fields.hpp"

namespace quorvane {

struct KolmogorovWork {
  std::vector<double> buf;  // nx*nv, the transported state
  GridFn1D<double> row;     // one x-row, the source of the transport
  GridFn1D<double> line;    // one v-line, the source of the diffusion
  GridFn1D<double> line_out;
  ScratchPool<double> pool;
};

struct KolmogorovHypoelliptic {
  // out[j*nx + i] = source row j sampled at x_i - v_j·s (mass moves towards
  // larger x where v > 0).  out has nx*nv entries; `row` is a line buffer.
  static Status drift_half_step(const GridFn2D<double>& source, std::vector<double>& out, double s,
                                GridFn1D<double>& row);

  // dst = F(τ) src; dst has src's grid and its values are overwritten.  τ must
  // be finite and >= 0 ("tau must be finite and non-negative").
  static Status apply_into(const CarnotFields& fields, double tau, const GridFn2D<double>& src,
                           GridFn2D<double>& dst, KolmogorovWork& work);

  static constexpr std::size_t order() { return 2; }
};

// n_steps steps of τ from a flat state (x fastest) on the grid: the bracket
// check, the values checked by GridFn2D::create, then the steps alternating
// two buffers; every step's output must be finite (the first non-finite value
// fails with "the result is not finite (overflow from finite input)"); interrupts are polled
// between steps.  The values are returned only on success.
Result<std::vector<double>> evolve_kolmogorov(const Grid2D<double>& grid, std::vector<double> values,
                                              std::size_t n_steps, double tau);

}  // namespace quorvane
