/*
 * Compiles the real banded solver once, by forwarding to the header template with RealBandOps.
 */
#include "foundation/banded_lu.hpp"

namespace quorvane {

Status banded_lu_solve(std::span<double> band, std::size_t bw, std::size_t n, std::span<double> rhs,
                       std::span<double> x) {
  // Overwrites band and rhs, and writes the solution to x.
  return band_eliminate_and_solve<double, RealBandOps>(band, bw, n, rhs, x);
}

}  // namespace quorvane
