// What the state classes of every subsystem share without depending on a
// core subsystem: reading a constructor's xmin, xmax and n, the checks of
// evolve's t and n_steps, and the outcome of a compute phase that keeps the
// core error for the caller.  The frame of the 1-D state classes, which
// builds on the 1-D diffusion core, is diffusion1d/state_1d.hpp.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/pending_error.hpp"
#include "foundation/result.hpp"

namespace quorvane::py {

// xmin, xmax and n as the constructors read them (parameters 0, 1, 2).
struct GridArgs {
  double xmin;
  double xmax;
  std::size_t n;
};
PyResult<GridArgs> read_grid_args(const Args& args);

// Every value finite, else NanInf "{message}: {first value}" (the core's
// DomainViolation; `message` a string constant naming the argument, "u0
// contains NaN or Inf"); polled as first_non_finite_value.
PyResult<void> check_values_finite(const std::vector<double>& values, const char* message);
PyResult<void> check_u0_finite(const std::vector<double>& u0);

// "n_steps must be >= 1", then "t must be finite and >= 0" (OutOfDomain),
// the arguments named as the signature spells them.
PyResult<void> check_evolve_args(double t, std::size_t n_steps, std::string_view t_name = "t",
                                 std::string_view steps_name = "n_steps");
// "n_steps must be >= 1", then "t must be finite and > 0" (OutOfDomain).
PyResult<void> check_positive_evolve_args(double t, std::size_t n_steps);

// Outcome of a compute phase that keeps the core error for the caller.
template <class T>
struct CoreOutcome {
  Result<T> result;
};

}  // namespace quorvane::py
