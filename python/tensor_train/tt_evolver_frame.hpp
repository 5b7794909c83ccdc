// What the tensor-train evolver classes share: the reading of the separable
// coefficients (a, b, c, dom_min, dom_max, eps_round), the checks of evolve's
// scalar arguments, and the step loop that works on a copy of the cores and
// swaps it into the state only when every step succeeded.
#pragma once

#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/class_builder.hpp"
#include "module/error.hpp"
#include "tensor_train/tt_state_arg.hpp"

namespace quorvane::py {

// The per-axis constant coefficients of TtEvolver and TtCoupledEvolver.
struct SeparableCoefficients {
  std::vector<double> a;
  std::vector<double> b;
  double c = 0.0;
  std::vector<std::pair<double, double>> domain;  // pairs formed up to the shorter bound list
  double eps_round = 0.0;
};

// Positions of the arguments in the constructor's signature; `coupling` is
// the position of a tuple argument converted between c and dom_min, or
// kNoCoupling.
struct SeparableArgPositions {
  std::size_t a, b, c, coupling, dom_min, dom_max, eps_round;
};
inline constexpr std::size_t kNoCoupling = static_cast<std::size_t>(-1);

// Converts the arguments in signature order (argument errors name the
// parameter), then checks, with `cls` as the message prefix:
//   GridMismatch "{cls}: axis list is empty"
//   NanInf "{cls}: c or eps_round is non-finite"
//   NanInf "{cls}: a[{k}] must be finite >= 0"
//   NanInf "{cls}: b[{j}] is non-finite"
//   NanInf "{cls}: domain[{k}] invalid"      (unless lo, hi finite and lo < hi)
PyResult<SeparableCoefficients> read_separable_coefficients(const Args& args, const SeparableArgPositions& at,
                                                            const char* cls);

// GridMismatch "{cls}: b, dom_min and dom_max must have the length of a"
// unless b has the length of a and there is one domain pair per axis.
PyResult<void> check_separable_lengths(const SeparableCoefficients& k, const char* cls);

// The scalar arguments of evolve, checked in this order (OutOfDomain, `where`
// the message prefix, e.g. "TtEvolver.evolve"):
//   "{where}: n_steps must be >= 1", "{where}: t_final must be finite >= 0",
//   "{where}: evolver ndim != state ndim".
// Returns tau = t_final / n_steps.
PyResult<double> check_evolve_args(double t_final, std::size_t n_steps, std::size_t evolver_ndim,
                                   std::size_t state_ndim, const char* where);

// OutOfDomain "{where}: reaction factor 1 + c*tau must be > 0" when the
// factor would flip the sign of the state or erase it.
PyResult<void> check_reaction_factor(double factor, const char* where);

// Runs step(cores) n_steps times on a copy of the state's cores and swaps the
// copy in only at the end; any failure leaves the state as it was.  A result
// entry that is NaN or infinite fails with NanInf "all values must be finite
// (no NaN/Inf): {value}" (the first such entry, core by core).  An internal
// fault inside a step is the Panic-kind error; a failed allocation
// MemoryError.
PyResult<void> finish_tt_evolve(TtState& state, std::vector<TtCore>&& cores);

template <class Step>
PyResult<void> run_tt_steps(TtState& state, std::size_t n_steps, Step&& step) {
  std::vector<TtCore> work = state.cores;
  try {
    for (std::size_t i = 0; i < n_steps; ++i) step(work);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return panic_error();
  }
  return finish_tt_evolve(state, std::move(work));
}

}  // namespace quorvane::py
