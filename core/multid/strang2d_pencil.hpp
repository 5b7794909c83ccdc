// Variable-coefficient axis kernels and the per-line 2-D Strang step.
//
// axis_coeff_from_samples builds the 1-D diffusion kernel of one axis whose
// coefficient a is given at the axis nodes: a = the piecewise-linear
// SampledAxisTable over [lo, hi], a' = a'' = 0 (the coefficient is frozen at
// each node, so the step is first-order consistent where a varies), bound =
// the largest sample (at least 0, NaN skipped).
//
// Strang2DPencil steps X(τ/2), Y(τ), X(τ/2) with a kernel of its own for every
// grid line: row j (nx values from j·nx) by row_kernels[j] on grid_x, column i
// (ny values from i, stride nx) by col_kernels[i] on grid_y.  The lines are
// stepped in order on the calling thread through two pool buffers of nx·ny
// values and the line buffers of the 1-D steps, all given back cleared, so a
// warm pool makes a sequential step allocation-free.  Errors of the 1-D steps pass
// through unchanged; on the calling thread the first in sweep order (rows,
// columns, rows) wins and dst then holds no meaningful values.  Large grids
// spread each sweep over the worker pool like Strang2D, with the same values.
#pragma once

#include <cstddef>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

DiffusionChernoff axis_coeff_from_samples(std::vector<double> samples, const Grid1D<double>& grid, double lo,
                                          double hi);

struct Strang2DPencil {
  Grid1D<double> grid_x;
  Grid1D<double> grid_y;
  std::vector<DiffusionChernoff> row_kernels;  // ny entries
  std::vector<DiffusionChernoff> col_kernels;  // nx entries

  // One step src -> dst (src holds nx·ny values; dst's values are made nx·ny
  // long and rewritten, its grid is left alone).  Grids with ny >= 32 run
  // apply_threaded with strang2d_worker_count(ny) workers, others
  // apply_sequential; both give the same values bit for bit.
  Status apply_into(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst, ScratchPool<double>& pool) const;
  // The lines in order on the calling thread, through `pool`.
  Status apply_sequential(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                          ScratchPool<double>& pool) const;
  // Every sweep as a fan-out on the worker pool (line_sweep.hpp), each line
  // with its own kernel; dst is untouched after an error.
  Status apply_threaded(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst, std::size_t workers) const;
};

}  // namespace quorvane
