// Which samples a node of the shift step takes (shift1d.hpp): the shape of
// its drift sample and whether its diffusion pair is the convex pair.
//
// Provides shift_node_sampling, the rule the kernel's step planning and its
// adjoint both apply.  A template over the drift's reader node_drift(j) ->
// Result<double>, whose errors pass through; it allocates and locks nothing
// (the crowded-zero cells, when given, are read only).  Kept apart from
// shift1d.hpp so that the shape policies (transport_shape.hpp, with the zero
// analysis behind it) are compiled only by the kernel's sources.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "drift1d/shift1d.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/transport_row.hpp"
#include "foundation/transport_shape.hpp"

namespace quorvane {

// The sampling of node i whose drift sample lies at local coordinate
// r_drift (`moves`: 2bτ != 0), b_i its drift and a_i its diffusion
// coefficient (near crowded zeros a diffusion that damps their growth lets
// the drift sample keep its order: varying_drift_shape), with the drift at
// node j given by node_drift(j) -> Result<double> when it varies (see the
// top of shift1d.hpp): a drift sample that moves is the transport sample in the shape of a
// constant or a varying drift; beside a varying drift the diffusion pair is
// convex where the drift sample is convex by choice, and at a node on a zero
// of the drift.  `cells`, when given, are the drift's
// crowded-zero cells built from the same node drifts; `path_drift` the
// drift that moved the sample along an integrated characteristic (its
// displacement over 2τ; NaN: b_i).  Kept out of line:
// inlined into the adjoint's loops it draws GCC 12's maybe-uninitialized
// warning for an error value that every path sets.
template <class NodeDrift>
[[gnu::noinline]] Result<ShiftSampling> shift_node_sampling(const Grid1D<double>& grid, std::size_t i, double r_drift, bool moves,
                                          double b_i, double a_i, double tau, bool varying,
                                          const NodeDrift& node_drift,
                                          const transport_detail::CrowdedZeroCells* cells = nullptr,
                                          double path_drift = std::numeric_limits<double>::quiet_NaN()) {
  ShiftSampling out;
  if (moves) {
    if (!varying) {
      out.shape = constant_drift_shape(grid, i, r_drift);
    } else {
      const VaryingDriftOptions options{
          .isolated_zeros = true, .diffusion = a_i, .cells = cells};
      // The drift that moved the sample: b_i, or the mean along an
      // integrated characteristic.
      const double moved_by = std::isnan(path_drift) ? b_i : path_drift;
      QV_ASSIGN_OR_RETURN(out.shape, varying_drift_shape(grid, i, r_drift, b_i, moved_by, tau + tau, node_drift,
                                                         options));
      out.pair = convex_shape(out.shape);
    }
  } else if (varying && b_i == 0.0) {
    QV_ASSIGN_OR_RETURN(out.pair, on_drift_zero(grid, i, node_drift));
  }
  return out;
}

}  // namespace quorvane
