// Bringing a state to unit size between Magnus steps, on the worker pool for
// large graphs.
//
// The Magnus steps are linear, so the step loops run each step on the state
// divided by the power of two that brings its largest entry into [0.5, 1) and
// keep the power aside (foundation/pow2_scale.hpp).  These forms give the numbers
// of unit_exponent and scale_by_pow2 exactly; for a state of more than
// unit_scale_rows_per_worker() values per worker the scan and the scaling are
// cut into ranges on the worker pool (inline on a pool thread or under a
// thread budget of one), so that they stay small beside the step's own row
// passes.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "foundation/finite.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Values per worker before the scan or the scaling of a state fans out: both
// cost a fraction of a nanosecond per value.
inline std::uint64_t unit_scale_rows_per_worker() { return 64 * parallel_threshold(); }

// max_magnitude(v) (foundation/pow2_scale.hpp): the largest |v_i|, or inf or
// NaN when v holds either; the scan in ranges on the worker pool for long v.
template <class F>
F max_magnitude_parallel(std::span<const F> v) {
  using Bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
  // Magnitudes order as their bit patterns, so the ranges' maxima combine by
  // an integer maximum.
  std::atomic<Bits> big{0};
  parallel_ranges(v.size(), unit_scale_rows_per_worker(), [&](std::size_t begin, std::size_t end) {
    const Bits b = std::bit_cast<Bits>(max_magnitude<F>(v.subspan(begin, end - begin)));
    Bits seen = big.load(std::memory_order_relaxed);
    while (b > seen && !big.compare_exchange_weak(seen, b, std::memory_order_relaxed)) {
    }
  });
  return std::bit_cast<F>(big.load(std::memory_order_relaxed));
}

// unit_exponent(v), the scan on the worker pool for long v.
template <class F>
int unit_exponent_parallel(std::span<const F> v) {
  return exponent_of_magnitude(max_magnitude_parallel(v));
}

// scale_by_pow2(v, e), in ranges on the worker pool for long v.
template <class F>
void scale_by_pow2_parallel(std::span<F> v, long long e) {
  if (e == 0) return;
  parallel_ranges(v.size(), unit_scale_rows_per_worker(),
                  [&](std::size_t begin, std::size_t end) { scale_by_pow2(v.subspan(begin, end - begin), e); });
}

// One linear step on a state kept at unit size: `in` (whose unit exponent is
// `exponent`, from the previous result or unit_exponent_parallel) is divided
// by 2^exponent, which is added to `scale`; step(in, out) -> Status writes the
// next state (its error is returned as it is); then one scan of `out` both
// checks it (on a NaN or inf, check_finite_from(out, in): the overflow or the
// input's refusal) and gives the exponent of the next step.  Beside the step
// and the finiteness scan any step loop makes, this costs the one scaling
// pass.
template <class F, class Step>
Status unit_size_step(std::span<F> in, std::span<F> out, int& exponent, long long& scale, Step&& step) {
  scale_by_pow2_parallel(in, -exponent);
  scale += exponent;
  QV_TRY(step(std::span<const F>(in), out));
  const F big = max_magnitude_parallel(std::span<const F>(out));
  if (!std::isfinite(big)) return check_finite_from(std::span<const F>(out), std::span<const F>(in));
  exponent = exponent_of_magnitude(big);
  return ok_status();
}

}  // namespace quorvane
