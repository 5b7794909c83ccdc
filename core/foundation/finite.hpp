// Finiteness checks shared by every step loop and parameter check.
//
// Two forms, one message each:
//   check_all_finite(values)    a computed result: DomainViolation
//       "all values must be finite (no NaN/Inf)" with the first non-finite value
//       in index order (reported as "[NanInf] all values must be finite (no
//       NaN/Inf): inf").  Step loops run it on each step's output, so a call
//       whose result would hold NaN or inf from finite input fails, and keeps
//       its state, instead of storing the non-finite values.
//   require_finite<"name">(v)   a parameter: DomainViolation "name must be
//       finite" with the value (reported as "[NanInf] name must be finite: NaN").
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr const char* kAllFiniteMessage = "all values must be finite (no NaN/Inf)";

// The error of a non-finite computed value v.
inline CoreError non_finite_result(double v) { return CoreError::domain_violation(kAllFiniteMessage, v); }

// Ok when every value is finite, else non_finite_result of the first that is not.
template <class F>
Status check_all_finite(std::span<const F> values) {
  if constexpr (std::is_same_v<F, double>) {
    // Blocks tested at once for an exponent field of all ones: adding one
    // to the lowest exponent bit carries into the sign bit exactly then, and
    // the OR of those sums vectorises; a block that has one is scanned for
    // the first.
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    constexpr std::uint64_t kExponentOne = 0x0010000000000000ull;
    constexpr std::size_t kBlock = 512;
    const std::size_t n = values.size();
    const double* v = values.data();
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t e = n - b < kBlock ? n : b + kBlock;
      std::uint64_t bad = 0;
      for (std::size_t i = b; i < e; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        bad |= (bits & kExponent) + kExponentOne;
      }
      if ((bad >> 63) != 0)
        for (std::size_t i = b; i < e; ++i)
          if (!std::isfinite(v[i])) return Err(non_finite_result(v[i]));
    }
    return ok_status();
  } else {
    for (const F& v : values)
      if (!std::isfinite(v)) return Err(non_finite_result(static_cast<double>(v)));
    return ok_status();
  }
}
template <class F>
Status check_all_finite(const std::vector<F>& values) {
  return check_all_finite(std::span<const F>(values));
}

// One computed value.
inline Status check_finite_result(double v) {
  if (!std::isfinite(v)) return Err(non_finite_result(v));
  return ok_status();
}

// The message "<name> must be finite" as a compile-time string with static
// storage (a CoreError never owns its text).
template <std::size_t N>
struct MustBeFinite {
  static constexpr char kSuffix[] = " must be finite";
  char text[N - 1 + sizeof(kSuffix)]{};
  constexpr MustBeFinite(const char (&name)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) text[i] = name[i];
    for (std::size_t i = 0; i < sizeof(kSuffix); ++i) text[N - 1 + i] = kSuffix[i];
  }
};

// Refusal of a non-finite parameter: DomainViolation "<name> must be finite"
// with the value.  `QV_TRY(require_finite<"alpha">(alpha));`
template <MustBeFinite Name>
Status require_finite(double value) {
  if (!std::isfinite(value)) return Err(CoreError::domain_violation(Name.text, value));
  return ok_status();
}

}  // namespace quorvane
