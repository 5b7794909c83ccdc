// Chernoff functions and semigroups.
//
// A Chernoff function F(tau) approximates the evolution S(tau) for small tau;
// S(t)u0 ≈ F(t/n)^n u0.  Kernels implement the interface statically (no
// virtual dispatch):
//
//   Status      apply_into(double tau, const State& src, State& dst, ScratchPool<double>& pool) const;
//   std::size_t order() const;
//
// apply_into checks tau first (finite and >= 0) and fails with a
// DomainViolation of its own wording before touching dst.  src is only read;
// a 1-D kernel resizes dst's values to n and leaves dst's grid alone.  src and
// dst are distinct objects.  A Chernoff function is read-only during a step,
// so apply_into may run concurrently with different sources/destinations/pools.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

#include "foundation/end_line.hpp"
#include "foundation/finite.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

template <class C, class State = GridFn1D<double>>
concept ChernoffFunction = requires(const C& c, double tau, const State& src, State& dst,
                                    ScratchPool<double>& pool) {
  { c.apply_into(tau, src, dst, pool) } -> std::same_as<Status>;
  { c.order() } -> std::convertible_to<std::size_t>;
};

// One step of f from src to dst.  A step that carries the lines beyond the
// ends of a grid under the linear policy through a run of steps
// (apply_into(tau, src, dst, pool, EndSlopes&): it reads the slopes `lines`
// carries and leaves those of its result there) does so; any other step
// reads what it reads from src alone and leaves `lines` as it is.  A run
// starts from the lines its state carries (EndSlopes{}: none, the first
// step reads them from its source).
template <class C, class State>
Status run_step(const C& f, double tau, const State& src, State& dst, ScratchPool<double>& pool, EndSlopes& lines) {
  if constexpr (requires { f.apply_into(tau, src, dst, pool, lines); }) {
    return f.apply_into(tau, src, dst, pool, lines);
  } else {
    return f.apply_into(tau, src, dst, pool);
  }
}

// n_steps steps of f alternating between two buffers: a -> b on odd steps,
// b -> a on even steps, so the result is in b when n_steps is odd and in a when
// it is even.  The first failing step returns at once.  Every step's output
// must be finite (check_finite_from: the first non-finite value ends the loop
// with the NanInf error of a result, or of the input when the state given in
// a held NaN or inf), and before each step the loop polls for an interrupt
// (poll_interrupt), so a long run can be stopped between two steps.  The
// lines beyond the ends run from step to step (run_step) from `lines`, where
// the run leaves them on success (none given: the run starts from none).
template <class C, class State>
Status run_alternating_steps(const C& f, double tau, std::size_t n_steps, State& a, State& b,
                             ScratchPool<double>& pool, EndSlopes* lines = nullptr) {
  // A step that is one fixed stencil for this source runs all steps in one
  // fan-out (same bits, same buffers at the end).
  if constexpr (requires(const C& c, const State& s) {
                  { c.constant_stencil(tau, s) } -> std::same_as<std::optional<FixedStencil>>;
                }) {
    if (n_steps > 0) {
      if (const std::optional<FixedStencil> st = f.constant_stencil(tau, a))
        return fixed_stencil_steps(*st, n_steps, a, b, pool);
    }
  }
  // A step that runs several steps at once for this source (a fixed variable
  // stencil) does so (same bits, same buffers at the end).
  if constexpr (requires(const C& c, State& s, ScratchPool<double>& p) {
                  { c.run_steps(tau, n_steps, s, s, p) } -> std::same_as<std::optional<Status>>;
                }) {
    if (n_steps > 0) {
      if (std::optional<Status> st = f.run_steps(tau, n_steps, a, b, pool)) return *st;
    }
  }
  EndSlopes carried = lines != nullptr ? *lines : EndSlopes{};
  for (std::size_t k = 1; k <= n_steps; ++k) {
    QV_TRY(poll_interrupt());
    State& src = k % 2 == 1 ? a : b;
    State& dst = k % 2 == 1 ? b : a;
    QV_TRY(run_step(f, tau, src, dst, pool, carried));
    QV_TRY(check_finite_from(dst.values, src.values));
  }
  if (lines != nullptr) *lines = carried;
  return ok_status();
}

// A Chernoff function paired with a step count n >= 1: evolves by n
// applications of F(t/n).  Owns its function; immutable once built.
template <class C>
class ChernoffSemigroup {
 public:
  // Fails for n = 0 (the function is released).  Both constructors fill the
  // caches of the parallel threshold and the processor count, so the
  // environment is read when the first semigroup is built, not mid-evolution.
  static Result<ChernoffSemigroup> create(C function, std::size_t n) {
    if (n == 0) return Err(CoreError::domain_violation("ChernoffSemigroup n must be >= 1", 0.0));
    warm_thread_caches();
    return ChernoffSemigroup(std::move(function), n);
  }

  static ChernoffSemigroup with_default_steps(C function) {
    warm_thread_caches();
    return ChernoffSemigroup(std::move(function), 100);
  }

  const C& function() const { return function_; }
  std::size_t n() const { return n_; }

  // S(t)u0 ~ F(t/n)^n u0.  u0 is copied into buffer A; B starts as a copy with
  // every value 0; steps alternate A -> B (odd) and B -> A (even) with one
  // ScratchPool for the whole evolution.  The first failing step ends it.
  // State: a grid-function type with a `values` vector (GridFn1D, GridFn2D, ...).
  template <class State>
  Result<State> evolve(double t, const State& u0) const {
    if (!(t >= 0.0) || !std::isfinite(t)) return Err(CoreError::domain_violation("t must be finite and >= 0", t));
    const double tau = t / static_cast<double>(n_);
    State a = u0;
    State b = u0;
    std::fill(b.values.begin(), b.values.end(), 0.0);
    ScratchPool<double> pool;
    QV_TRY(run_alternating_steps(function_, tau, n_, a, b, pool));
    return n_ % 2 == 1 ? std::move(b) : std::move(a);
  }

 private:
  ChernoffSemigroup(C function, std::size_t n) : function_(std::move(function)), n_(n) {}
  static void warm_thread_caches() {
    (void)parallel_threshold();
    (void)available_threads();
  }

  C function_;
  std::size_t n_;
};

}  // namespace quorvane
