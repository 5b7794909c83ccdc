/*
 * Maps a core error to the user-facing report: `classify_core_error` picks one of the eight report
 * kinds from the error's kind and, for a domain violation, from its count, its refusal, whether
 * its value is finite and which words its text holds. `text()` then renders the kind's name in
 * brackets before the message.
 */
#include "foundation/error_kind.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace quorvane {

const char* report_kind_name(ReportKind kind) {
  switch (kind) {
    case ReportKind::GridMismatch: return "GridMismatch";
    case ReportKind::NanInf: return "NanInf";
    case ReportKind::OutOfDomain: return "OutOfDomain";
    case ReportKind::BoundaryFailure: return "BoundaryFailure";
    case ReportKind::CflViolated: return "CflViolated";
    case ReportKind::ConvergenceFailed: return "ConvergenceFailed";
    case ReportKind::Unsupported: return "Unsupported";
    case ReportKind::Panic: return "Panic";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to
  // ReportKind.
  return "Panic";
}

std::string ErrorReport::text() const {
  std::string out = "[";
  out += report_kind_name(kind);
  out += "] ";
  out += message;
  return out;
}

namespace {

// Finite exactly when the magnitude bits lie below those of infinity, so both
// infinities and every NaN count as non-finite.
bool finite_bits(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL;
  return bits < 0x7ff0000000000000ULL;
}

bool names_grid_quantity(const char* what) {
  // Plain case-sensitive substring search, so "Grid" or "XMIN" would not match and would fall
  // through to OutOfDomain.
  static constexpr const char* kGridWords[] = {"grid", "n must", "values.len", "xmin", "xmax"};
  for (const char* word : kGridWords)
    if (std::strstr(what, word) != nullptr) return true;
  return false;
}

// A text that ends in " = " names the value that completes it ("... at x = ").
bool shows_value(const char* what) {
  // The length guard keeps `what + len - 3` inside the string for texts shorter than three
  // characters.
  const std::size_t len = std::strlen(what);
  return len >= 3 && std::strcmp(what + len - 3, " = ") == 0;
}

}  // namespace

ErrorReport classify_core_error(const CoreError& error) {
  switch (error.kind) {
    case ErrorKind::DomainViolation: {
      // A null text is read as empty, so the strstr and strlen calls below always get a valid
      // string.
      const char* what = error.text != nullptr ? error.text : "";
      // Counts 2 and 3 are checked before finiteness, so a NaN in these forms never reaches the
      // "what: value" NanInf branch.
      if (error.count == 2) return {ReportKind::GridMismatch, error.length_message()};
      if (error.count == 3) {
        const ReportKind kind = error.refused == Refused::Sizes       ? ReportKind::GridMismatch
                                : error.refused == Refused::NonFinite ? ReportKind::NanInf
                                                                      : ReportKind::OutOfDomain;
        return {kind, error.refusal_message()};
      }
      if (!finite_bits(error.a))
        return {ReportKind::NanInf, std::string(what) + ": " + format_shortest(error.a)};
      std::string message = what;
      // The value is appended without a separator, e.g. text "... h = " with a = 0.5 gives "... h
      // = 0.5".
      if (error.count == 1 || shows_value(what)) message += format_shortest(error.a);
      return {names_grid_quantity(what) ? ReportKind::GridMismatch : ReportKind::OutOfDomain, std::move(message)};
    }
    case ErrorKind::GridUnderresolved: return {ReportKind::BoundaryFailure, error.display()};
    case ErrorKind::ConvergenceFailed:
    case ErrorKind::AdaptiveStepRejected: return {ReportKind::ConvergenceFailed, error.display()};
    case ErrorKind::Unsupported: return {ReportKind::Unsupported, error.display()};
    case ErrorKind::CflViolated: return {ReportKind::CflViolated, error.display()};
    case ErrorKind::UnsupportedOperation:
    case ErrorKind::OutOfMagnusRadius:
    case ErrorKind::VarCoefOutOfClass:
    case ErrorKind::StepOutOfRange: return {ReportKind::OutOfDomain, error.display()};
  }
  // Fallback for an ErrorKind value outside the listed cases.
  return {ReportKind::OutOfDomain, error.display()};
}

}  // namespace quorvane
