// The one error value of the numerical core.
//
// Error contract of the whole core: every fallible operation returns a
// `Result<T>`/`Status` (result.hpp) holding either its value or a `CoreError`.
// A `CoreError` is a plain copyable value: a tag and up to three payload words.
// Text payloads point to string constants that live for the whole program; the
// error never owns text, so it can be moved freely between threads.
//
// Payload layout per variant (fields in declaration order):
//   DomainViolation       text = what,    a = value; count = 1 when the
//                         message shows the value after the text; in the
//                         length form (count = 2) text = the sequence's
//                         name, a = its length, c = the grid's axes (1, 2
//                         or 3) and b, d, e their node counts; in the pattern
//                         form (count = 3) text = the message with its
//                         numbers a .. e left out (refusal below) and
//                         `refused` how it is reported
//   GridUnderresolved     count = suggested_n, a = shift_dx_ratio
//   ConvergenceFailed     a = last_residual, count = max_iter; in the
//                         error-estimate form also text = what was computed,
//                         b = the tolerance (a = the estimated relative
//                         error, count = the refinement levels tried)
//   Unsupported           text = feature
//   CflViolated           a = tau, b = dx_squared, c = a_norm_bound; in the
//                         step-ratio form also text = the step's name and
//                         d = the largest admissible 2·sqrt(tau·a_norm_bound)/dx,
//                         or with count = 2 the smallest admissible one, and
//                         e > 0 when set: a tau that passes, shown with
//                         four significant digits (the caller passes a
//                         value they show exactly);
//                         in the variable-coefficient forms text = the step's
//                         name, b = the node position, c = the checked value,
//                         d = its limit, e = the largest passing tau;
//                         in the mixed-derivative form (count = 1) b = dx·dy
//                         and c = the bound on |beta|;
//                         in the truncated-exp factor form (count = 3)
//                         d·tau·a_norm_bound < e·dx_squared is the bound;
//                         in the step-limit form text = the scheme and its
//                         condition, d = a tau that passes, count = the
//                         smallest step count that passes (0: none named)
//   AdaptiveStepRejected  a = last_tau, b = last_err, count = steps_attempted
//   UnsupportedOperation  text = what
//   OutOfMagnusRadius     a = tau, b = rho_estimate
//   VarCoefOutOfClass     text = detail
//   StepOutOfRange        text = what,    a = value (a step no double
//                         arithmetic can carry out; the value is shown)
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane {

enum class ErrorKind : std::uint8_t {
  DomainViolation = 0,
  GridUnderresolved = 1,
  ConvergenceFailed = 2,
  Unsupported = 3,
  CflViolated = 4,
  AdaptiveStepRejected = 5,
  UnsupportedOperation = 6,
  OutOfMagnusRadius = 7,
  VarCoefOutOfClass = 8,
  StepOutOfRange = 9,
};

// How a refusal in the pattern form (CoreError::refusal) is reported: sizes
// or lengths that do not fit together (GridMismatch), a value outside its
// domain (OutOfDomain), a value that is not finite (NanInf).
enum class Refused : std::uint8_t { Sizes = 0, Value = 1, NonFinite = 2 };

// Which condition a CflViolated error reports.
enum class CflForm : std::uint8_t {
  Plain = 0,              // truncated-exp K=4 bound, or the step-ratio form when text is set
  CorrectionWeight = 1,   // variable coefficient: weight of the derivative correction at a node
  VaryingRatio = 2,       // variable coefficient: 2·sqrt(tau·a)/dx at a node where a varies
  StepLimit = 3,          // a step beyond the longest its scheme takes (text: the scheme and its condition)
};

struct CoreError {
  ErrorKind kind = ErrorKind::DomainViolation;
  const char* text = "";
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  double d = 0.0;
  double e = 0.0;
  std::size_t count = 0;
  CflForm cfl_form = CflForm::Plain;
  Refused refused = Refused::Value;

  static CoreError domain_violation(const char* what, double value) {
    CoreError e;
    e.kind = ErrorKind::DomainViolation;
    e.text = what;
    e.a = value;
    return e;
  }
  // The same with the value shown in the message right after the text
  // (classify_core_error: "what" followed by the value's shortest digits),
  // for a refusal whose text ends in "name = ".
  static CoreError domain_violation_shown(const char* what, double value) {
    CoreError e = domain_violation(what, value);
    e.count = 1;
    return e;
  }
  // A sequence of `length` values given for a grid of n nodes; `name` is
  // the caller's name for it ("u0").  The message reads "u0 has 64 values;
  // the grid has n = 65 nodes" (classify_core_error: GridMismatch).
  static CoreError length_mismatch(const char* name, std::size_t length, double n) {
    CoreError e = domain_violation(name, static_cast<double>(length));
    e.b = n;
    e.c = 1.0;
    e.count = 2;
    return e;
  }
  // The same on a grid of two or three axes of nx, ny (and nz) nodes: "f has
  // 29 values; the grid has 5 x 6 = 30 nodes", the product formed in double
  // precision so that one beyond 64 bits is shown as its value.
  static CoreError length_mismatch(const char* name, std::size_t length, std::size_t nx, std::size_t ny) {
    CoreError e = length_mismatch(name, length, static_cast<double>(nx));
    e.c = 2.0;
    e.d = static_cast<double>(ny);
    return e;
  }
  static CoreError length_mismatch(const char* name, std::size_t length, std::size_t nx, std::size_t ny,
                                   std::size_t nz) {
    CoreError e = length_mismatch(name, length, nx, ny);
    e.c = 3.0;
    e.e = static_cast<double>(nz);
    return e;
  }
  // The message of the length form ("u0 has 64 values; the grid has n = 65 nodes").
  std::string length_message() const;
  // A refusal whose message is `pattern` with its numbers filled in: "{a}"
  // .. "{e}" stand for a .. e in their shortest digits (format_shortest:
  // "3", "0.5", "-inf", "NaN"), "{a|entry|entries}" for a count with its
  // noun (format_counted: "1 entry", "7 entries").  The pattern is a string
  // constant, like every text of the error; `refused` says how the refusal
  // is reported.  Example: refusal(Refused::Value, "indptr[0] = {a}; it must
  // be 0", 2) reads "indptr[0] = 2; it must be 0".
  static CoreError refusal(Refused refused, const char* pattern, double a, double b = 0.0, double c = 0.0,
                           double d = 0.0, double e = 0.0) {
    CoreError err = domain_violation(pattern, a);
    err.b = b;
    err.c = c;
    err.d = d;
    err.e = e;
    err.count = 3;
    err.refused = refused;
    return err;
  }
  // The message of the pattern form, its numbers filled in.
  std::string refusal_message() const;
  static CoreError grid_underresolved(std::size_t suggested_n, double shift_dx_ratio) {
    CoreError e;
    e.kind = ErrorKind::GridUnderresolved;
    e.count = suggested_n;
    e.a = shift_dx_ratio;
    return e;
  }
  static CoreError convergence_failed(double last_residual, std::size_t max_iter) {
    CoreError e;
    e.kind = ErrorKind::ConvergenceFailed;
    e.a = last_residual;
    e.count = max_iter;
    return e;
  }
  // A computation whose own error estimate stayed above its tolerance after
  // `levels` refinements; `what` names it in the message.
  static CoreError estimate_exceeds(const char* what, double estimate, double tolerance, std::size_t levels) {
    CoreError e = convergence_failed(estimate, levels);
    e.text = what;
    e.b = tolerance;
    return e;
  }
  static CoreError unsupported(const char* feature) {
    CoreError e;
    e.kind = ErrorKind::Unsupported;
    e.text = feature;
    return e;
  }
  static CoreError cfl_violated(double tau, double dx_squared, double a_norm_bound) {
    CoreError e;
    e.kind = ErrorKind::CflViolated;
    e.a = tau;
    e.b = dx_squared;
    e.c = a_norm_bound;
    return e;
  }
  // A step whose 2·sqrt(tau·a_norm_bound)/dx exceeds max_ratio; `step` names
  // it in the message.
  static CoreError cfl_step_ratio(const char* step, double tau, double dx_squared, double a_norm_bound,
                                  double max_ratio) {
    CoreError e = cfl_violated(tau, dx_squared, a_norm_bound);
    e.text = step;
    e.d = max_ratio;
    return e;
  }
  // The same, naming tau_max (> 0), a step that passes; the message shows it
  // with four significant digits, so pass a value they show exactly.
  static CoreError cfl_step_ratio_passing(const char* step, double tau, double dx_squared, double a_norm_bound,
                                          double max_ratio, double tau_max) {
    CoreError err = cfl_step_ratio(step, tau, dx_squared, a_norm_bound, max_ratio);
    err.e = tau_max;
    return err;
  }
  // A step whose 2·sqrt(tau·a_norm_bound)/dx is below min_ratio.
  static CoreError cfl_step_ratio_min(const char* step, double tau, double dx_squared, double a_norm_bound,
                                      double min_ratio) {
    CoreError e = cfl_step_ratio(step, tau, dx_squared, a_norm_bound, min_ratio);
    e.count = 2;
    return e;
  }
  // A variable-coefficient step whose checked value (form CorrectionWeight or
  // VaryingRatio) exceeds its limit at node position at_x; tau_max is the
  // largest step that passes.
  static CoreError cfl_variable(CflForm form, const char* step, double tau, double at_x, double value, double limit,
                                double tau_max) {
    CoreError err = cfl_violated(tau, 0.0, 0.0);
    err.cfl_form = form;
    err.text = step;
    err.b = at_x;
    err.c = value;
    err.d = limit;
    err.e = tau_max;
    return err;
  }
  // A step beyond the longest its scheme takes; tau_passing (> 0, shown with
  // four significant digits: pass a value they show exactly, see
  // four_digit_passing) passes, and so does an evolution of min_steps steps
  // or more when min_steps > 0.
  static CoreError cfl_step_limit(const char* step, double tau, double tau_passing, std::size_t min_steps = 0) {
    CoreError err = cfl_violated(tau, 0.0, 0.0);
    err.cfl_form = CflForm::StepLimit;
    err.text = step;
    err.d = tau_passing;
    err.count = min_steps;
    return err;
  }
  // A truncated-exp step's bound tau_factor·tau·a_norm_bound <
  // dx2_factor·dx_squared (the message states it with these factors).
  static CoreError cfl_truncated_exp(double tau, double dx_squared, double a_norm_bound, double tau_factor,
                                     double dx2_factor) {
    CoreError err = cfl_violated(tau, dx_squared, a_norm_bound);
    err.count = 3;
    err.d = tau_factor;
    err.e = dx2_factor;
    return err;
  }
  // The mixed-derivative step's bound 4·tau·beta_bound < dx·dy.
  static CoreError cfl_mixed_derivative(double tau, double dx_dy, double beta_bound) {
    CoreError e = cfl_violated(tau, dx_dy, beta_bound);
    e.count = 1;
    return e;
  }
  static CoreError adaptive_step_rejected(double last_tau, double last_err,
                                          std::size_t steps_attempted) {
    CoreError e;
    e.kind = ErrorKind::AdaptiveStepRejected;
    e.a = last_tau;
    e.b = last_err;
    e.count = steps_attempted;
    return e;
  }
  static CoreError unsupported_operation(const char* what) {
    CoreError e;
    e.kind = ErrorKind::UnsupportedOperation;
    e.text = what;
    return e;
  }
  static CoreError out_of_magnus_radius(double tau, double rho_estimate) {
    CoreError e;
    e.kind = ErrorKind::OutOfMagnusRadius;
    e.a = tau;
    e.b = rho_estimate;
    return e;
  }
  static CoreError var_coef_out_of_class(const char* detail) {
    CoreError e;
    e.kind = ErrorKind::VarCoefOutOfClass;
    e.text = detail;
    return e;
  }
  // A step refused because its size lies beyond what the arithmetic can
  // represent (a sample displacement, a step size); reported as "what: value"
  // whatever the value, inf included.
  static CoreError step_out_of_range(const char* what, double value) {
    CoreError e = domain_violation(what, value);
    e.kind = ErrorKind::StepOutOfRange;
    return e;
  }

  // Message form, e.g. "domain violation: tau must be finite and >= 0 (value = -1)".
  std::string display() const;
  // Structural form, e.g. `DomainViolation { what: "...", value: -1.0 }`; used
  // only inside the message of a failed internal expectation.
  std::string debug() const;
};

// Number forms used in messages.  Refusal texts write no run of more than
// kMaxDigitRun decimal digits: a value whose plain form would (beyond 1e17,
// below 1e-17, or a long mantissa far from 1) is written in exponent form.
inline constexpr std::size_t kMaxDigitRun = 17;
// Shortest round-trip digits ("2", "-0", "0.0000001", "123.456"), positional
// unless that writes a run of more than 17 digits; then the same digits in
// exponent form ("1e20", "2.5e-160", "1.2345678901234568e-5").
std::string format_shortest(double x);
// Exactly three digits after the point, rounded from the exact value ("1.250"),
// whatever the magnitude (a repr form; refusal texts switch to format_exp3 at 1e17).
std::string format_fixed3(double x);
// The same with `digits` digits after the point (format_fixed(2.5, 4) is
// "2.5000"); digits in 0 .. 30.
std::string format_fixed(double x, int digits);
// A count in decimal ("4096"), or beyond 17 digits the smallest number of 17
// significant digits that is >= n in exponent form (2^63 + 1 as
// "9.2233720368547759e18"), so that "n_steps >= <count>" stays true.
std::string format_count(std::uint64_t n);
// An integer >= 0 given by its decimal digits, echoed exactly (an index, a
// length, a given count, an exact product of extents beyond 64 bits): as is
// up to 17 digits, beyond that rounded to the nearest 17 significant digits in
// exponent form ("1000000000000000000000" as "1e21").  Leading zeros are dropped.
std::string format_integer_digits(std::string_view decimal);
// The same for any integer type: "-12", "4096", 2^64 - 1 as
// "1.8446744073709552e19" (format_integer_value: |n| and its sign).
std::string format_integer_value(std::uint64_t magnitude, bool negative);
template <std::integral I>
std::string format_integer(I n) {
  if constexpr (std::is_signed_v<I>) {
    if (n < 0) return format_integer_value(std::uint64_t{0} - static_cast<std::uint64_t>(n), true);
  }
  return format_integer_value(static_cast<std::uint64_t>(n), false);
}
// A count with its noun, singular for one ("1 value", "7 values").
inline std::string format_counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return format_integer(n) + " " + std::string(n == 1 ? one : many);
}
// d.ddde<exp>, rounded from the exact value ("1.235e5", "0.000e0", "-2.500e-1").
std::string format_exp3(double x);
// The same with `digits` digits after the point (format_exp(0.00125, 4) is
// "1.2500e-3"); digits in 0 .. 30.
std::string format_exp(double x, int digits);
// A refused step beside the passing step its message names: format_exp3,
// with more digits where four would show it equal to format_exp3(passing)
// ("5.0000001e0" beside "5.000e0").
std::string format_refused(double refused, double passing);
// Debugging form: shortest digits with at least one decimal ("1.0"), exponent
// form when |x| >= 1e16 or 0 < |x| < 1e-4 ("1e16", "2.5e-5").
std::string format_debug(double x);

// The text of a length refusal, "u0 has 64 values; the grid has n = 65
// nodes": the sequence's name and its length, the grid's node count written
// "<label> = <expected>" ("n", "n_grid", "n**4", or the extents "6 x 8"),
// both numbers as the caller shows them (format_integer, format_shortest).
std::string length_mismatch_text(std::string_view name, std::string_view length, std::string_view label,
                                 std::string_view expected);

// The double nearest to a value of four significant digits, the largest such
// value <= limit for which passes(value) holds (passes is monotone: true up to
// some point); 0 when limit is not finite and positive or none passes.  Names
// a passing step in a message that shows four digits (format_exp3).
template <class Passes>
double four_digit_passing(double limit, const Passes& passes) {
  if (!(limit > 0.0) || !std::isfinite(limit)) return 0.0;
  const int exponent = static_cast<int>(std::floor(std::log10(limit))) - 3;
  char text[32];
  for (double m = std::floor(limit / std::pow(10.0, exponent)); m > 0.0; m -= 1.0) {
    std::snprintf(text, sizeof text, "%.0fe%d", m, exponent);
    const double value = std::strtod(text, nullptr);
    if (value <= limit && passes(value)) return value;
  }
  return 0.0;
}

// Failed internal expectation on a result: panics with "<context>: <debug form>".
[[noreturn]] void expect_failed(const char* context, const CoreError& e);

}  // namespace quorvane
