/*
 * Renders CoreError values as text: a set of number formatters, the per-kind human message
 * (display), the structural form (debug) and the panic on a failed expectation. display and debug
 * switch on kind, then on count or cfl_form, to decide which payload layout the fields hold, and
 * pass each number to a formatter. format_shortest and format_debug both split a double into
 * shortest round-trip digits and a decimal exponent with shortest_digits, then lay the digits out
 * with positional or exponent_form. Integer forms go through integer_form, which caps any run at
 * kMaxDigitRun digits. refusal_message fills the numbers a .. e into the error's pattern text.
 */
#include "foundation/core_error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// Lets each formatter return early with "NaN", "inf" or "-inf". For a finite x it returns false
// and leaves out untouched.
bool nonfinite_text(double x, std::string& out) {
  if (std::isnan(x)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out = x > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

// Shortest round-trip digits of a finite nonzero |x| as a digit string and the
// decimal exponent of its first digit: x = 0.d1d2d3... * 10^(exp10 + 1).
void shortest_digits(double x, std::string& digits, int& exp10) {
  // to_chars in scientific form with no precision yields the shortest digits that round-trip. At
  // most 17 digits plus point, sign and exponent fit in 64 chars.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // For 1234.5 the text is "1.2345e+03": the mantissa is "1.2345", atoi accepts the '+' so exp10 =
  // 3, and the digits become "12345".
  const auto epos = s.find('e');
  const std::string mant = s.substr(0, epos);
  exp10 = std::atoi(s.c_str() + epos + 1);
  digits.clear();
  for (char ch : mant)
    if (ch != '.') digits.push_back(ch);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Positional rendering of digits d1d2... with value d1.d2... * 10^exp10.
std::string positional(const std::string& digits, int exp10) {
  std::string out;
  const int n = static_cast<int>(digits.size());
  // Value below 1: digits "123" with exp10 = -3 give "0." plus two zeros plus "123", which is
  // "0.00123".
  if (exp10 < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out = digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  }
  return out;
}

// Wraps s in double quotes and escapes quote, backslash, newline, tab and carriage return. Every
// other byte is copied as is. s must be non-null.
std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += *p;
    }
  }
  out += '"';
  return out;
}

// Exponent rendering of digits d1d2... with value d1.d2... * 10^exp10:
// "d1.d2d3...e<exp10>", or "d1e<exp10>" for one digit.
std::string exponent_form(const std::string& digits, int exp10) {
  // digits must be non-empty: "25" with exp10 = -160 gives "2.5e-160".
  std::string out(1, digits[0]);
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += std::to_string(exp10);
  return out;
}

// Length of the longest run of decimal digits in s.
std::size_t longest_digit_run(const std::string& s) {
  std::size_t longest = 0, run = 0;
  for (char ch : s) {
    // Any non-digit resets the run, so the point splits runs: "0.0000001" has runs of 1 and 7.
    run = ch >= '0' && ch <= '9' ? run + 1 : 0;
    longest = run > longest ? run : longest;
  }
  return longest;
}

}  // namespace

std::string format_shortest(double x) {
  std::string out;
  if (nonfinite_text(x, out)) return out;
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  std::string digits;
  int e = 0;
  shortest_digits(x, digits, e);
  std::string res = x < 0 ? "-" : "";
  const std::string plain = positional(digits, e);
  // 1e20 has digits "1" and e = 20. Its plain form is 21 digits long, which is more than 17, so it
  // is written "1e20".
  res += longest_digit_run(plain) <= kMaxDigitRun ? plain : exponent_form(digits, e);
  return res;
}

std::string format_fixed(double x, int digits) {
  std::string out;
  if (nonfinite_text(x, out)) return out;
  char buf[512];  // the largest double has 309 integer digits
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

namespace {

// A non-negative integer given by its decimal digits (no leading zeros) as is
// when it has at most kMaxDigitRun digits; else rounded to kMaxDigitRun
// significant digits, up (round_up) or to nearest (ties away from zero), in
// exponent form.
std::string integer_form(const std::string& decimal, bool round_up) {
  // Trace for 2^63 + 1 = "9223372036854775809" with round_up: the digits are "92233720368547758"
  // and the rest is "09". The rest has a nonzero digit, so there is a carry; 8 becomes 9, and with
  // exp10 = 18 the result is "9.2233720368547759e18". To nearest, only the first dropped digit
  // decides (>= '5' carries).
  if (decimal.size() <= kMaxDigitRun) return decimal;
  std::string digits = decimal.substr(0, kMaxDigitRun);
  const std::string rest = decimal.substr(kMaxDigitRun);
  const bool carry = round_up ? rest.find_first_not_of('0') != std::string::npos : rest[0] >= '5';
  int exp10 = static_cast<int>(decimal.size()) - 1;
  if (carry) {
    std::size_t k = digits.size();
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    // All 17 kept digits were 9 and have turned to 0. A leading 1 restores 17 digits and the
    // exponent grows: "999999999999999999" to nearest gives "1e18" after the trailing zeros go.
    if (k == 0) {  // 99...9 rounded to the next power of ten
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++exp10;
    } else {
      ++digits[k - 1];
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return exponent_form(digits, exp10);
}

}  // namespace

// Rounds up, so a count shown as a lower bound ("n_steps >= ...") is never understated.
std::string format_count(std::uint64_t n) { return integer_form(std::to_string(n), true); }

// The magnitude is taken unsigned so that the most negative 64-bit value, 2^63, is representable;
// format_integer forms it by wrapping subtraction.
std::string format_integer_value(std::uint64_t magnitude, bool negative) {
  std::string out = negative ? "-" : "";
  out += integer_form(std::to_string(magnitude), false);
  return out;
}

std::string format_integer_digits(std::string_view decimal) {
  // min maps npos (all zeros, or an empty view) to the end, which leaves nothing significant; that
  // case is then written "0".
  const std::size_t first = std::min(decimal.find_first_not_of('0'), decimal.size());
  const std::string_view significant = decimal.substr(first);
  return integer_form(significant.empty() ? std::string("0") : std::string(significant), false);
}

std::string format_fixed3(double x) { return format_fixed(x, 3); }

// snprintf writes the exponent as "e+05" or "e-01". The exponent is reparsed and rewritten, so
// "1.235e+05" becomes "1.235e5" and "e+00" becomes "e0".
std::string format_exp(double x, int digits) {
  std::string out;
  if (nonfinite_text(x, out)) return out;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits, x);
  std::string s(buf);
  const auto epos = s.find('e');
  const int e = std::atoi(s.c_str() + epos + 1);
  return s.substr(0, epos + 1) + std::to_string(e);
}

std::string format_exp3(double x) { return format_exp(x, 3); }

std::string format_refused(double refused, double passing) {
  // Four significant digits, more where they would show the passing step's
  // four (a step just above it), up to the 17 that tell any two doubles apart.
  const std::string shown = format_exp3(passing);
  // Tries 3 to 15 digits after the point. It stops at the first text whose parsed value differs
  // from the parsed four-digit passing text, or at once when the two doubles are equal. For
  // refused 5.0000001 beside passing 5, texts up to 6 digits read as 5, and 7 digits give
  // "5.0000001e0".
  for (int digits = 3; digits < 16; ++digits) {
    std::string out = format_exp(refused, digits);
    if (refused == passing || std::strtod(out.c_str(), nullptr) != std::strtod(shown.c_str(), nullptr)) return out;
  }
  return format_exp(refused, 16);
}

// 12000 gives "12000.0" (".0" is appended when the positional form has no point), 2.5e-5 gives
// "2.5e-5", and 1e16 gives "1e16".
std::string format_debug(double x) {
  std::string out;
  if (nonfinite_text(x, out)) return out;
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int e = 0;
  shortest_digits(x, digits, e);
  std::string res = x < 0 ? "-" : "";
  const double ax = std::fabs(x);
  if (ax >= 1e16 || ax < 1e-4) return res + exponent_form(digits, e);
  res += positional(digits, e);
  if (res.find('.') == std::string::npos) res += ".0";
  return res;
}

std::string length_mismatch_text(std::string_view name, std::string_view length, std::string_view label,
                                 std::string_view expected) {
  std::string out(name);
  // The noun is singular only when the caller's length text is exactly "1".
  out.append(" has ").append(length).append(length == "1" ? " value" : " values");
  out.append("; the grid has ").append(label).append(" = ").append(expected).append(" nodes");
  return out;
}

// c holds the axis count as a double. Any value other than 1 or 3 takes the two-axis layout. For
// nx = 5 and ny = 6 the label is "5 x 6" and n = 30; the product is formed in double, so one
// beyond 64 bits is still shown by value.
std::string CoreError::length_message() const {
  if (c == 1.0) return length_mismatch_text(text, format_shortest(a), "n", format_shortest(b));
  std::string extents = format_shortest(b) + " x " + format_shortest(d);
  double n = b * d;
  if (c == 3.0) {
    extents += " x " + format_shortest(e);
    n *= e;
  }
  return length_mismatch_text(text, format_shortest(a), extents, format_shortest(n));
}

std::string CoreError::refusal_message() const {
  const double numbers[] = {a, b, c, d, e};
  // A null text is read as an empty pattern, which yields an empty message.
  const std::string_view pattern = text != nullptr ? text : "";
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t open = pattern.find('{', i);
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    // A '{' with no later '}' ends the scan; everything from i onward is appended verbatim after
    // the loop.
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(i, open - i));
    const std::string_view field = pattern.substr(open + 1, close - open - 1);
    i = close + 1;
    // A field is one letter a..e, alone or followed by '|'. So "{f}", "{ab}" and "{}" are copied
    // literally.
    if (field.empty() || field[0] < 'a' || field[0] > 'e' || (field.size() > 1 && field[1] != '|')) {
      out.append(pattern.substr(open, close + 1 - open));  // not a field: kept as written
      continue;
    }
    const double x = numbers[field[0] - 'a'];
    if (field.size() == 1) {
      out.append(format_shortest(x));
      continue;
    }
    // "{a|one|many}": the count and its noun; a count that is not a whole
    // number >= 0 keeps its digits and takes the plural.
    const std::string_view nouns = field.substr(2);
    const std::size_t bar = nouns.find('|');
    const std::string_view one = nouns.substr(0, bar);
    // Without a second bar, "{a|item}" uses the same noun for one and many.
    const std::string_view many = bar == std::string_view::npos ? one : nouns.substr(bar + 1);
    // The bound keeps the cast to uint64_t defined. NaN, negatives and fractions fail the test, so
    // 2.5 reads "2.5 entries".
    if (x >= 0.0 && x < 0x1p64 && x == std::floor(x))
      out.append(format_counted(static_cast<std::uint64_t>(x), one, many));
    else
      out.append(format_shortest(x)).append(" ").append(many);
  }
  out.append(pattern.substr(std::min(i, pattern.size())));
  return out;
}

// For DomainViolation, count 2 selects the length form and count 3 the pattern form. Any other
// count shows the text followed by "(value = a)".
std::string CoreError::display() const {
  switch (kind) {
    case ErrorKind::DomainViolation:
      if (count == 2) return "domain violation: " + length_message();
      if (count == 3) return "domain violation: " + refusal_message();
      return std::string("domain violation: ") + text + " (value = " + format_shortest(a) + ")";
    case ErrorKind::GridUnderresolved:
      // A ratio beyond 17 integer digits in exponent form.
      return "grid under-resolved: shift/dx = " + (std::abs(a) < 1e17 ? format_fixed3(a) : format_exp3(a)) +
             ", suggested N >= " + format_count(count);
    // text defaults to "" and is dereferenced here, so it must never be null. A non-empty text
    // marks the estimate_exceeds form.
    case ErrorKind::ConvergenceFailed:
      if (*text != '\0')
        return std::string(text) + ": estimated relative error " + format_exp3(a) + " above the tolerance " +
               format_exp3(b) + " after " + format_count(count) + " refinement levels";
      return "convergence failed: last_residual = " + format_exp3(a) +
             ", max_iter = " + format_count(count);
    case ErrorKind::Unsupported:
      return std::string("feature not supported in this build: ") + text;
    case ErrorKind::CflViolated:
      // cfl_form is tested before count because cfl_step_limit stores min_steps in count. A
      // StepLimit error with 1 or 3 steps would otherwise read as the mixed-derivative or
      // truncated-exp factor form.
      if (cfl_form == CflForm::StepLimit)
        return std::string("CFL violated for ") + text + ": tau = " + format_refused(a, d) + " (tau <= " +
               format_exp3(d) + " passes" + (count > 0 ? "; n_steps >= " + format_count(count) : std::string()) +
               ")";
      if (cfl_form != CflForm::Plain) {
        const std::string what = cfl_form == CflForm::CorrectionWeight
                                     ? "correction weight " + format_exp3(c)
                                     : "2\u00b7sqrt(tau\u00b7a)/dx = " + format_exp3(c);
        // The "where a′ or a″ ≠ 0" clause is added for VaryingRatio only. CorrectionWeight also
        // names its value as a weight rather than the ratio.
        const std::string where = cfl_form == CflForm::CorrectionWeight ? "" : " where a\u2032 or a\u2033 \u2260 0";
        return std::string("CFL violated for ") + text + ": " + what + " at x = " + format_shortest(b) + where +
               " (need <= " + format_shortest(d) + "; tau = " + format_exp3(a) + ", tau <= " + format_exp3(e) +
               " passes)";
      }
      if (count == 1)
        return "CFL violated for mixed-derivative step: tau = " + format_exp3(a) + ", dx\u00b7dy = " +
               format_exp3(b) + ", \u2016\u03b2\u2016_\u221e = " + format_exp3(c) +
               " (need 4\u00b7tau\u00b7\u2016\u03b2\u2016_\u221e < dx\u00b7dy)";
      // With e = 1 the dx² factor is left out, as in "need 4·tau·‖a‖_∞ < dx²" for d = 4.
      if (count == 3)
        return "CFL violated for truncated-exp K=4: tau = " + format_exp3(a) + ", dx\u00b2 = " + format_exp3(b) +
               ", \u2016a\u2016_\u221e = " + format_exp3(c) + " (need " + format_shortest(d) +
               "\u00b7tau\u00b7\u2016a\u2016_\u221e < " + (e == 1.0 ? std::string() : format_shortest(e) + "\u00b7") +
               "dx\u00b2)";
      // The step-ratio form. Count 2 marks a minimum ratio (">="), and a positive e adds the
      // passing tau.
      if (*text != '\0')
        return std::string("CFL violated for ") + text + ": tau = " + format_exp3(a) + ", dx\u00b2 = " +
               format_exp3(b) + ", \u2016a\u2016_\u221e = " + format_exp3(c) +
               " (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx " + (count == 2 ? ">= " : "<= ") +
               format_shortest(d) + (e > 0.0 ? "; tau <= " + format_exp3(e) + " passes" : std::string()) + ")";
      return "CFL violated for truncated-exp K=4: tau = " + format_exp3(a) +
             ", dx\u00b2 = " + format_exp3(b) + ", \u2016a\u2016_\u221e = " + format_exp3(c) +
             " (need 2\u00b7tau\u00b7\u2016a\u2016_\u221e < dx\u00b2)";
    case ErrorKind::AdaptiveStepRejected:
      return "adaptive PI: step rejected after " + format_count(count) +
             " substeps; last_tau = " + format_exp3(a) + ", last_err = " + format_exp3(b) +
             " (increase tol_rel/tol_abs or reduce t)";
    case ErrorKind::UnsupportedOperation:
      return std::string("unsupported operation: ") + text;
    case ErrorKind::OutOfMagnusRadius: {
      // The step that passes: the largest of four digits whose product with
      // the bound stays below pi/2.
      const double radius = std::numbers::pi / 2.0;
      // With b = 1 the limit is about 1.5708, so the four-digit candidates start at 1.570, and
      // 1.570 · 1 < pi/2 gives 1.570. A b of zero or below makes the limit non-finite or
      // non-positive, and the passing tau shown is 0.
      const double passing = four_digit_passing(radius / b, [&](double t) { return t * b < radius; });
      return "Magnus convergence radius violated: tau = " + format_exp3(a) +
             " times the bound on the spectral radius " + format_exp3(b) + " is " + format_exp3(a * b) +
             " >= pi/2 (tau <= " + format_exp3(passing) + " passes: more steps, or a tighter bound)";
    }
    case ErrorKind::VarCoefOutOfClass:
      // The detail text is the whole message, with no prefix.
      return text;
    case ErrorKind::StepOutOfRange:
      return std::string(text) + ": " + format_exp3(a);
  }
  // Reached only for a kind outside the listed enumerators.
  return "unknown core error";
}

// Follows the same dispatch as display, but shows raw payload names and format_debug numbers.
// Counts use std::to_string, so they stay exact past 17 digits.
std::string CoreError::debug() const {
  switch (kind) {
    case ErrorKind::DomainViolation:
      if (count == 2)
        return "DomainViolation { name: " + quoted(text) + ", length: " + format_debug(a) + ", grid_n: " +
               format_debug(b) + " }";
      // The pattern form shows its filled-in message, quoted, rather than the raw fields.
      if (count == 3) return "DomainViolation { message: " + quoted(refusal_message().c_str()) + " }";
      return "DomainViolation { what: " + quoted(text) + ", value: " + format_debug(a) + " }";
    case ErrorKind::GridUnderresolved:
      return "GridUnderresolved { suggested_n: " + std::to_string(count) +
             ", shift_dx_ratio: " + format_debug(a) + " }";
    case ErrorKind::ConvergenceFailed:
      if (*text != '\0')
        return "ConvergenceFailed { what: " + quoted(text) + ", estimate: " + format_debug(a) + ", tolerance: " +
               format_debug(b) + ", levels: " + std::to_string(count) + " }";
      return "ConvergenceFailed { last_residual: " + format_debug(a) +
             ", max_iter: " + std::to_string(count) + " }";
    case ErrorKind::Unsupported:
      return "Unsupported { feature: " + quoted(text) + " }";
    case ErrorKind::CflViolated:
      if (cfl_form == CflForm::StepLimit)
        return "CflViolated { step: " + quoted(text) + ", form: 3, tau: " + format_debug(a) +
               ", tau_passing: " + format_debug(d) + ", min_steps: " + std::to_string(count) + " }";
      if (cfl_form != CflForm::Plain)
        return "CflViolated { step: " + quoted(text) + ", form: " + std::to_string(static_cast<int>(cfl_form)) +
               ", tau: " + format_debug(a) + ", at: " + format_debug(b) + ", value: " + format_debug(c) +
               ", limit: " + format_debug(d) + ", tau_max: " + format_debug(e) + " }";
      if (count == 1)
        return "CflViolated { step: \"mixed-derivative\", tau: " + format_debug(a) + ", dx_dy: " + format_debug(b) +
               ", beta_bound: " + format_debug(c) + " }";
      if (count == 3)
        return "CflViolated { tau: " + format_debug(a) + ", dx_squared: " + format_debug(b) + ", a_norm_bound: " +
               format_debug(c) + ", tau_factor: " + format_debug(d) + ", dx2_factor: " + format_debug(e) + " }";
      if (*text != '\0')
        return "CflViolated { step: " + quoted(text) + ", tau: " + format_debug(a) + ", dx_squared: " +
               format_debug(b) + ", a_norm_bound: " + format_debug(c) + (count == 2 ? ", min_ratio: " : ", max_ratio: ") +
               format_debug(d) + (e > 0.0 ? ", tau_max: " + format_debug(e) : std::string()) + " }";
      return "CflViolated { tau: " + format_debug(a) + ", dx_squared: " + format_debug(b) +
             ", a_norm_bound: " + format_debug(c) + " }";
    case ErrorKind::AdaptiveStepRejected:
      return "AdaptiveStepRejected { last_tau: " + format_debug(a) + ", last_err: " +
             format_debug(b) + ", steps_attempted: " + std::to_string(count) + " }";
    case ErrorKind::UnsupportedOperation:
      return "UnsupportedOperation { what: " + quoted(text) + " }";
    case ErrorKind::OutOfMagnusRadius:
      return "OutOfMagnusRadius { tau: " + format_debug(a) + ", rho_estimate: " +
             format_debug(b) + " }";
    case ErrorKind::VarCoefOutOfClass:
      return "VarCoefOutOfClass { detail: " + quoted(text) + " }";
    case ErrorKind::StepOutOfRange:
      return "StepOutOfRange { what: " + quoted(text) + ", value: " + format_debug(a) + " }";
  }
  return "Unknown { }";
}

// Builds "<context>: <debug form>" and passes it to panic.
void expect_failed(const char* context, const CoreError& e) {
  panic(std::string(context) + ": " + e.debug());
}

}  // namespace quorvane
