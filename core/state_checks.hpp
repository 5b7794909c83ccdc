// Input checks shared by the constructors of the 1-D state and evolver
// classes, as DomainViolations whose texts the Python layer maps onto kinds.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "core_error.hpp"
#include "result.hpp"

namespace quorvane {

// Every initial value finite, else "u0 contains NaN or Inf" with the first
// offending value.  Run before any grid check, so a bad u0 is reported first.
inline Status check_u0_finite(std::span<const double> u0) {
  for (const double v : u0)
    if (!std::isfinite(v)) return Err(CoreError::domain_violation("u0 contains NaN or Inf", v));
  return ok_status();
}

// A fixed Chernoff step count of an evolver must be >= 1.
inline Status check_evolver_steps(std::size_t n_chernoff) {
  if (n_chernoff == 0) return Err(CoreError::domain_violation("Evolver n must be >= 1", 0.0));
  return ok_status();
}

}  // namespace quorvane
