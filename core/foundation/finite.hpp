// Finiteness checks shared by every step loop and parameter check.
//
// The checks, each with its message:
//   check_all_finite(values)    a computed result: DomainViolation
//       "the result is not finite (overflow from finite input)" with the first
//       non-finite value in index order (reported as "[NanInf] the result is
//       not finite (overflow from finite input): inf").  Step loops run it on
//       each step's output, so a call whose result would hold NaN or inf from
//       finite input fails, and keeps its state, instead of storing the
//       non-finite values.  Callers run it only where the input is known to
//       be finite (checked before, or the check skipped for non-finite
//       input), so the message holds; elsewhere they use check_finite_from.
//   require_all_finite(values)  given values (an input): DomainViolation
//       "all values must be finite (no NaN/Inf)" with the first non-finite
//       value (reported as "[NanInf] all values must be finite (no NaN/Inf):
//       NaN").
//   check_finite_from(result, input)  a result computed from an input that no
//       earlier check refused: the result's message when the input is finite,
//       the input's otherwise (a step loop that lets NaN through to its first
//       step).
//   require_finite<"name">(v)   a parameter: DomainViolation "name must be
//       finite" with the value (reported as "[NanInf] name must be finite: NaN").
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The refusal of given values that are not all finite.
inline constexpr const char* kAllFiniteMessage = "all values must be finite (no NaN/Inf)";
// The refusal of a computed value that is not finite although its input was.
inline constexpr const char* kNonFiniteResultMessage = "the result is not finite (overflow from finite input)";

// The error of a non-finite computed value v.
inline CoreError non_finite_result(double v) { return CoreError::domain_violation(kNonFiniteResultMessage, v); }
// The error of a non-finite given value v.
inline CoreError non_finite_input(double v) { return CoreError::domain_violation(kAllFiniteMessage, v); }

namespace detail {

// Index of the first non-finite value, or values.size().
template <class F>
std::size_t first_non_finite(std::span<const F> values) {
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
          if (!std::isfinite(v[i])) return i;
    }
    return n;
  } else {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isfinite(values[i])) return i;
    return values.size();
  }
}

}  // namespace detail

// The index of the first non-finite value, or values.size(), scanned a stride
// of work (kWorkUnitsPerPoll values) at a time with a tick of `poll` (a
// WorkPoll or NoWorkPoll) after each: the check of a long given array, which
// fails only with the poll's interrupt.
template <class F, class Poll>
Result<std::size_t> first_non_finite_polled(std::span<const F> values, Poll& poll) {
  for (std::size_t b = 0; b < values.size(); b += kWorkUnitsPerPoll) {
    const std::size_t len = std::min<std::size_t>(values.size() - b, kWorkUnitsPerPoll);
    const std::size_t i = detail::first_non_finite(values.subspan(b, len));
    if (i < len) return b + i;
    QV_TRY(poll.tick(len));
  }
  return values.size();
}

// Ok when every computed value is finite, else non_finite_result of the first
// that is not.
template <class F>
Status check_all_finite(std::span<const F> values) {
  const std::size_t i = detail::first_non_finite(values);
  if (i == values.size()) return ok_status();
  return Err(non_finite_result(static_cast<double>(values[i])));
}
template <class F>
Status check_all_finite(const std::vector<F>& values) {
  return check_all_finite(std::span<const F>(values));
}

// check_all_finite for a long pass: the values checked a stride at a time
// with a poll after each (the interrupt returned).
template <class F>
Status check_all_finite_polled(std::span<const F> values) {
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(const std::size_t i, first_non_finite_polled(values, poll));
  if (i == values.size()) return ok_status();
  return Err(non_finite_result(static_cast<double>(values[i])));
}

// Whether every value is finite.
template <class F>
bool all_finite(std::span<const F> values) {
  return detail::first_non_finite(values) == values.size();
}
template <class F>
bool all_finite(const std::vector<F>& values) {
  return all_finite(std::span<const F>(values));
}

// The check of values computed from an input that was not checked before (a
// step of a call that lets non-finite data through to its steps): ok when every
// computed value is finite; otherwise, with the first non-finite computed
// value, non_finite_result when input_finite() holds (an overflow) and
// non_finite_input when it does not (the input carried NaN or inf into the
// result).  input_finite is called only on failure.
template <class F, class InputFinite>
  requires std::is_invocable_r_v<bool, InputFinite&>
Status check_finite_from(std::span<const F> result, InputFinite&& input_finite) {
  const std::size_t i = detail::first_non_finite(result);
  if (i == result.size()) return ok_status();
  const double v = static_cast<double>(result[i]);
  return Err(input_finite() ? non_finite_result(v) : non_finite_input(v));
}
// The same for a result computed from the values `input` (which must still
// hold the input when the check runs).
template <class F, class G>
Status check_finite_from(std::span<const F> result, std::span<const G> input) {
  return check_finite_from(result, [&] { return all_finite(input); });
}
template <class F, class G>
Status check_finite_from(const std::vector<F>& result, const std::vector<G>& input) {
  return check_finite_from(std::span<const F>(result), std::span<const G>(input));
}

// Ok when every given value is finite, else non_finite_input of the first that
// is not.
template <class F>
Status require_all_finite(std::span<const F> values) {
  const std::size_t i = detail::first_non_finite(values);
  if (i == values.size()) return ok_status();
  return Err(non_finite_input(static_cast<double>(values[i])));
}
template <class F>
Status require_all_finite(const std::vector<F>& values) {
  return require_all_finite(std::span<const F>(values));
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
