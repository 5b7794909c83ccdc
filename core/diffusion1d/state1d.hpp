// One-dimensional states: a Chernoff semigroup paired with the grid function
// it advances, the builders that validate and assemble them, and the
// alternating-buffer step loop every 1-D state class runs.
//
// Error contract of the builders (first failing check wins, each a
// DomainViolation {what, value}; the scans of u0 poll for an interrupt and
// fail with interrupted_error() when one is reported):
//   every u0 entry finite      "u0 contains NaN or Inf"                  (first bad entry)
//   xmin finite                "xmin must be finite"                     (xmin)
//   xmax finite                "xmax must be finite"                     (xmax)
//   xmin < xmax                "xmin must be < xmax"                     (xmin)
//   n >= 4                     kTooFewNodes (grid_fn.hpp: "n = 3; ...")
//   len(u0) == n               length form "u0 has 64 values; the grid has n = 65 nodes"
//                              (CoreError::length_mismatch: value len(u0), then n)
// Building the semigroup fills the parallel-threshold and processor-count
// caches, so an evolution never pays for the first environment query.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/chernoff.hpp"
#include "foundation/coeff.hpp"
#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Step count a freshly built state records.
inline constexpr std::size_t kDefaultStateSteps = 100;

// A 1-D state: its kernel with its step count, its values on its grid, and
// the lines beyond the ends under the linear policy that its steps carry
// from call to call (chernoff.hpp, run_step; none until a kernel that
// carries them has stepped it, or after its values were set anew).
template <class K>
struct State1D {
  ChernoffSemigroup<K> semigroup;
  GridFn1D<double> state;
  EndSlopes lines{};
};

// The u0 and grid checks shared by every builder (all but the length check);
// the scan of u0 polls for an interrupt (interrupted_error()) per stride of
// values.
Status check_state_inputs(std::span<const double> u0, double xmin, double xmax, std::size_t n);

// The fixed Chernoff step count of an evolver (n >= 1), else
// DomainViolation "n_chernoff must be >= 1" with value 0.
inline Status check_evolver_steps(std::size_t n_chernoff) {
  if (n_chernoff == 0) return Err(CoreError::domain_violation("n_chernoff must be >= 1", 0.0));
  return ok_status();
}

// The grid every 1-D state uses: the given policy, SepticHermite sampling.
// Only valid after check_state_inputs.
Grid1D<double> state_grid(double xmin, double xmax, std::size_t n, const BoundaryPolicy<double>& policy);

// GridFn1D::create with a poll for an interrupt per stride of values (a
// WorkPoll tick per value): the same length check naming the values `name`,
// then the same finiteness check with the same error, or
// interrupted_error().  For arrays of millions of values read in a set-up
// call.
Result<GridFn1D<double>> polled_grid_fn(const char* name, const Grid1D<double>& grid, std::vector<double> values);

// Pairs an assembled kernel with `steps` and the grid function of u0
// (length and finiteness checked, polled as polled_grid_fn).
template <class K>
Result<State1D<K>> assemble_state(K kernel, std::size_t steps, const Grid1D<double>& grid, std::vector<double> u0) {
  QV_ASSIGN_OR_RETURN(ChernoffSemigroup<K> semigroup, ChernoffSemigroup<K>::create(std::move(kernel), steps));
  QV_ASSIGN_OR_RETURN(GridFn1D<double> state, polled_grid_fn("u0", grid, std::move(u0)));
  return State1D<K>{std::move(semigroup), std::move(state)};
}

// The kernel type a kernel maker returns, plain or as a Result.
template <class T>
struct MadeKernel {
  using type = T;
};
template <class T>
struct MadeKernel<Result<T>> {
  using type = T;
};

// Checks, then builds the kernel with make_kernel(grid) and the state.  A
// maker that returns Result<K> may refuse: its error comes after the grid
// checks and before the length check of u0.
template <class MakeKernel>
auto build_state(std::size_t n, std::size_t steps, std::vector<double> u0, const BoundaryPolicy<double>& policy,
                 double xmin, double xmax, MakeKernel&& make_kernel)
    -> Result<State1D<typename MadeKernel<std::invoke_result_t<MakeKernel&, const Grid1D<double>&>>::type>> {
  QV_TRY(check_state_inputs(u0, xmin, xmax, n));
  const Grid1D<double> grid = state_grid(xmin, xmax, n, policy);
  using Made = std::invoke_result_t<MakeKernel&, const Grid1D<double>&>;
  if constexpr (std::is_same_v<Made, typename MadeKernel<Made>::type>) {
    return assemble_state(make_kernel(grid), steps, grid, std::move(u0));
  } else {
    QV_ASSIGN_OR_RETURN(auto kernel, make_kernel(grid));
    return assemble_state(std::move(kernel), steps, grid, std::move(u0));
  }
}

// Unit diffusion with the kernel K::unit(grid) (a = 1, a' = a'' = 0, bound 1).
template <class K>
Result<State1D<K>> build_unit_state(std::size_t n, std::size_t steps, std::vector<double> u0,
                                    const BoundaryPolicy<double>& policy, double xmin, double xmax) {
  return build_state(n, steps, std::move(u0), policy, xmin, xmax,
                     [](const Grid1D<double>& grid) { return K::unit(grid); });
}

// Unit diffusion with DiffusionChernoff (a = coef_one, a' = a'' = coef_zero, bound 1).
Result<State1D<DiffusionChernoff>> build_diffusion_state(std::size_t n, std::size_t steps, std::vector<double> u0,
                                                         const BoundaryPolicy<double>& policy, double xmin,
                                                         double xmax);
// Unit diffusion with Diffusion4thChernoff (Chebyshev m 64, sampling options off).
Result<State1D<Diffusion4thChernoff>> build_diffusion4th_state(std::size_t n, std::size_t steps,
                                                               std::vector<double> u0,
                                                               const BoundaryPolicy<double>& policy, double xmin,
                                                               double xmax);
// DriftReactionChernoff with constant b and c, bound |b| + |c|; after the
// grid checks a non-finite b, then c, is refused ("b must be finite",
// "c must be finite"), before the length check of u0.
Result<State1D<DriftReactionChernoff>> build_drift_reaction_state(std::size_t n, std::size_t steps,
                                                                  std::vector<double> u0,
                                                                  const BoundaryPolicy<double>& policy,
                                                                  double xmin, double xmax, double b, double c);
// DiffusionChernoff over caller closures (a, a', a''), bound as given
// (unchecked), 100 steps.  On failure the closures are released.
Result<State1D<DiffusionChernoff>> build_varcoef_diffusion_state(std::size_t n, std::vector<double> u0,
                                                                 const BoundaryPolicy<double>& policy,
                                                                 double xmin, double xmax, double a_norm_bound,
                                                                 SharedCoeff a, SharedCoeff a_prime,
                                                                 SharedCoeff a_double_prime);

// n_steps >= 1 steps of `kernel` with step tau from `values` on `grid`.  The
// source is built with GridFn1D::create (length n, all finite); two buffers
// alternate (A -> B on odd steps, B -> A on even ones, B starting as zeros)
// with one ScratchPool for the whole run (run_alternating_steps: every step's
// output checked finite, an interrupt polled between steps), and the final
// buffer's values are returned.  The first failing step ends the run with its
// error.  `lines`: the lines beyond the ends the run starts from and, on
// success, leaves (run_alternating_steps).
template <class K>
Result<std::vector<double>> run_state_steps(const K& kernel, const Grid1D<double>& grid, std::vector<double> values,
                                            double tau, std::size_t n_steps, EndSlopes* lines = nullptr) {
  QV_ASSIGN_OR_RETURN(GridFn1D<double> a, GridFn1D<double>::create(grid, std::move(values)));
  GridFn1D<double> b{grid, std::vector<double>(a.values.size(), 0.0)};
  ScratchPool<double> pool;
  QV_TRY(run_alternating_steps(kernel, tau, n_steps, a, b, pool, lines));
  return n_steps % 2 == 1 ? std::move(b.values) : std::move(a.values);
}

}  // namespace quorvane
