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
// (ny values from i, stride nx) by col_kernels[i] on grid_y.  One route:
// prepare(tau) gets the step size's tables, its step_into steps the values
// (one work array of nx·ny values from the pool, given back whole).  Grids
// with ny >= 32 spread each sweep over the worker pool like Strang2D; the
// values do not depend on the worker count.  A sweep whose lines have no
// frozen rule steps them one by one by their 1-D steps (line_sweep.hpp), whose
// errors pass through unchanged (the first of a sweep; dst then holds no
// meaningful values).
//
// When the line kernels step by the frozen rule (frozen_weights.hpp: a' =
// a'' = 0, as axis_coeff_from_samples builds them; a constant line
// included), each sweep steps every node by its own taps, for the rows (τ/2)
// and the columns (τ): at most 24 per node, whatever the step size, but more
// of them the larger the step, as the two sample windows of a node part (a
// table takes about 8 bytes per tap and node: about 60 bytes per node at
// τ = h², 165 to 180 from sqrt(τ) = 12 h on).  The taps of a step size are
// built by its first step into tables that the pencil (and its copies)
// finds again in later calls: the tables of its last kKeptStepSizes step
// sizes, held by the process-wide store of kept memory (kept_memory.hpp,
// or the store the pencil's cache names) under its one cap, shared with
// every other pencil and with the work arrays kept there, the least recently
// used giving way first.  A table is built only when it fits under the cap
// beside the other table of its step size.  The tables of a step size are
// kept when they leave room under the cap for the grid arrays of a loop of
// calls (four), the store releasing its least recently kept entries to make
// room for them before they are built; larger ones serve the call that
// built them only.  A sweep whose table does not fit builds its taps chunk
// by chunk instead, each chunk of lines into a chunk buffer taken from the
// store, swept, and kept there again (every step pays that build again), so
// that a call holds at most the cap in tables, beside a few grid arrays and
// the chunk buffers of its running workers.  A table whose build runs out of
// memory is streamed in that call, the store's kept values released first,
// and nothing is kept for its step size: a later call builds the tables
// again.  A call holds the tables it
// prepared until it ends, whatever the store releases meanwhile.  The tap
// routes agree with the node-by-node rule at rounding level, and with equal
// kernels on every row and every column they give the bits of the Strang2D
// step of those two kernels; a line whose kernel has no frozen rule makes
// its sweep step the lines one by one as above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "multid/frozen_weights.hpp"

namespace quorvane {

DiffusionChernoff axis_coeff_from_samples(std::vector<double> samples, const Grid1D<double>& grid, double lo,
                                          double hi);

// The taps of one step size tau: the rows' for τ/2 and the columns' for τ.
// When the lines of a sweep step by the frozen rule (rows_frozen,
// columns_frozen) a null table is built chunk by chunk in every sweep
// (streamed); otherwise its lines are stepped one by one.
struct PencilTables {
  double tau = 0.0;
  std::shared_ptr<const TapTable> rows;
  std::shared_ptr<const TapTable> columns;
  bool rows_frozen = false;
  bool columns_frozen = false;
};

// The tables of the last kKeptStepSizes step sizes of a pencil, held by a
// store of kept memory (the process's unless given).
inline constexpr std::size_t kKeptStepSizes = 4;
using PencilTableCache = KeptTables<StepKey, PencilTables>;
std::shared_ptr<PencilTableCache> new_pencil_table_cache(KeptMemory& store = kept_memory());

struct Strang2DPencil;

// A pencil's step for one step size with its tables (Strang2DPencil::prepare).
// Holds the tables (kept or built for it) while it lives.
struct PreparedPencil {
  const Strang2DPencil* pencil = nullptr;
  double tau = 0.0;
  Status built;  // an interrupt that ended the tables' build
  std::shared_ptr<const PencilTables> tables;
  // Workers of each sweep: strang2d_worker_count(ny) from 32 rows on, else
  // one.  The values do not depend on it.
  std::size_t workers = 1;

  // One step of size t from the values at src into the values at dst
  // (distinct arrays of nx·ny values); a step size other than the prepared
  // one prepares its own.  After an error dst holds no meaningful values.
  Status step_into(double t, const double* src, double* dst, ScratchPool<double>& pool) const;
  // The same in the form of evolve_into_array's steps (the grid is the pencil's).
  Status step_into(double t, const Grid2D<double>&, const double* src, double* dst, ScratchPool<double>& pool) const {
    return step_into(t, src, dst, pool);
  }
  // The grid-function form (src holds nx·ny values; dst's values are made
  // nx·ny long and written only on success, its grid is left alone).
  Status apply_into(double t, const GridFn2D<double>& src, GridFn2D<double>& dst, ScratchPool<double>& pool) const;
};

struct Strang2DPencil {
  Grid1D<double> grid_x;
  Grid1D<double> grid_y;
  std::vector<DiffusionChernoff> row_kernels;  // ny entries
  std::vector<DiffusionChernoff> col_kernels;  // nx entries
  // The tables of the last step sizes, shared by the pencil's copies; the
  // cap of its store bounds the bytes of tables one call builds.
  std::shared_ptr<PencilTableCache> tables = new_pencil_table_cache();

  // The step for the steps of size tau: the tables kept for tau, else built
  // (each when it fits under the store's cap beside the other; a sweep beyond
  // it is streamed) and kept where they leave room for a loop's arrays.  A
  // step size the 1-D steps refuse has no tables: its steps step the lines
  // one by one, which reports it.
  PreparedPencil prepare(double tau) const;
  // The same in the form of evolve_into_array's steps (the grid is the pencil's).
  PreparedPencil prepare(double tau, const Grid2D<double>&, ScratchPool<double>&) const { return prepare(tau); }
};

}  // namespace quorvane
