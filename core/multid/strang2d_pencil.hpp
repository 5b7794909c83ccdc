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
//
// When every line kernel is frozen (frozen_weights.hpp: a' = a'' = 0, as
// axis_coeff_from_samples builds them), the step runs instead as three sweeps
// of per-node stencils whose weights are built once per step size, for every
// row (τ/2) and column (τ) (about 8·(2·sqrt(3·a·τ)/h + 7) bytes per node and
// axis).  While the two tables together stay within the pencil's
// table_budget (kPencilTableBudget unless set otherwise) they are kept with
// the pencil (shared by its copies) for the next step or call of that size,
// the next size replacing them.  Beyond it they are built for one call
// (prepare, once for all its steps) and released with it.  Only when their
// memory cannot be had (std::bad_alloc, or more than the machine's memory)
// (call_table_limit) are the lines stepped one by one as above.  The frozen route agrees with
// the node-by-node rule at rounding level, and with equal kernels on every
// row and every column it gives the bits of the Strang2D step of those two
// kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "multid/frozen_weights.hpp"
#include "multid/step_size_cache.hpp"

namespace quorvane {

DiffusionChernoff axis_coeff_from_samples(std::vector<double> samples, const Grid1D<double>& grid, double lo,
                                          double hi);

// Bytes of frozen weight tables a Strang2DPencil keeps by default (rows and
// columns of one step size together).
inline constexpr std::uint64_t kPencilTableBudget = std::uint64_t{256} << 20;

// The frozen tables of one step size tau: rows for τ/2, columns for τ.
struct PencilTables {
  double tau;
  std::shared_ptr<const FrozenLines> rows;     // null: the rows are stepped line by line
  std::shared_ptr<const FrozenLines> columns;  // likewise
};

// The tables of the last step size a pencil kept, shared by the pencil's
// copies.
struct PencilTableCache : StepSizeCache<PencilTables> {
  using Tables = PencilTables;
};

struct Strang2DPencil;

// A pencil's step for one step size with its tables (Strang2DPencil::prepare):
// for that step size apply_into and step_into run with them, for any other
// they are the pencil's own.  Holds the tables (kept or built for it) while
// it lives.
struct PreparedPencil {
  const Strang2DPencil* pencil;
  double tau;
  Status built;  // an interrupt that ended the tables' build
  std::shared_ptr<const PencilTableCache::Tables> tables;

  Status apply_into(double t, const GridFn2D<double>& src, GridFn2D<double>& dst, ScratchPool<double>& pool) const;
  Status step_into(double t, const double* src, double* dst, ScratchPool<double>& pool) const;
  // The same in the form of evolve_into_array's steps (the grid is the pencil's).
  Status step_into(double t, const Grid2D<double>&, const double* src, double* dst, ScratchPool<double>& pool) const {
    return step_into(t, src, dst, pool);
  }
};

struct Strang2DPencil {
  Grid1D<double> grid_x;
  Grid1D<double> grid_y;
  std::vector<DiffusionChernoff> row_kernels;  // ny entries
  std::vector<DiffusionChernoff> col_kernels;  // nx entries
  std::shared_ptr<PencilTableCache> tables = std::make_shared<PencilTableCache>();
  // Table bytes kept with the pencil (see the top of this file).
  std::uint64_t table_budget = kPencilTableBudget;
  // Bytes a call's own tables may take while they are built (0: the
  // machine's physical memory); beyond, the call steps line by line.
  std::uint64_t call_table_limit = 0;

  // One step src -> dst (src holds nx·ny values; dst's values are made nx·ny
  // long and rewritten, its grid is left alone): prepare(tau).apply_into.
  Status apply_into(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst, ScratchPool<double>& pool) const;
  // The same from the values at src into the values at dst (distinct arrays
  // of nx·ny values); after an error dst holds no meaningful values.
  Status step_into(double tau, const double* src, double* dst, ScratchPool<double>& pool) const;
  // The step for the steps of one call of size tau: the tables kept for tau,
  // else built (frozen_tables).  With a table for the rows or the columns a
  // step runs apply_frozen with strang2d_worker_count(ny) workers for
  // ny >= 32 and one otherwise; without, grids with ny >= 32 run
  // apply_threaded, others apply_sequential.  The values do not depend on
  // the worker count.
  PreparedPencil prepare(double tau) const;
  // The same in the form of evolve_into_array's steps (the grid is the pencil's).
  PreparedPencil prepare(double tau, const Grid2D<double>&, ScratchPool<double>&) const { return prepare(tau); }
  // The rows' table for tau/2 and the columns' for tau (each null where a
  // line has none): kept from the last step of that size; else built, and
  // kept when both take at most table_budget bytes; both null when their
  // memory cannot be had (beyond call_table_limit for tables that are not
  // kept, or a std::bad_alloc).  An interrupt during the build is returned
  // and nothing is kept.
  Result<std::shared_ptr<const PencilTableCache::Tables>> frozen_tables(double tau) const;
  // The step with `workers` workers: each sweep by its frozen table, or line
  // by line (sweep_per_line) where it has none; the first error of a sweep
  // ends the step.
  Status apply_frozen(const PencilTableCache::Tables& t, const GridFn2D<double>& src, GridFn2D<double>& dst,
                      std::size_t workers, ScratchPool<double>& pool) const;
  Status apply_frozen(const PencilTableCache::Tables& t, const double* src, double* dst, std::size_t workers,
                      ScratchPool<double>& pool) const;
  // The lines in order on the calling thread, through `pool`.
  Status apply_sequential(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                          ScratchPool<double>& pool) const;
  // Every sweep as a fan-out on the worker pool (line_sweep.hpp), each line
  // with its own kernel; dst is untouched after an error.
  Status apply_threaded(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst, std::size_t workers) const;
  // The two node-by-node routes from the values at src into those at dst
  // (two work arrays from `pool`); after an error dst holds no meaningful
  // values.
  Status sequential_into(double tau, const double* src, double* dst, ScratchPool<double>& pool) const;
  Status threaded_into(double tau, const double* src, double* dst, std::size_t workers,
                       ScratchPool<double>& pool) const;
};

}  // namespace quorvane
