// How a core error is reported to users: one of eight kinds and a message.
//
// The Python layer turns an `ErrorReport` into "[Kind] message"; the mapping
// from `CoreError` lives here, free of any interpreter dependency, so that it
// can be checked directly.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core_error.hpp"

namespace quorvane {

enum class ReportKind : std::uint8_t {
  GridMismatch,
  NanInf,
  OutOfDomain,
  BoundaryFailure,
  CflViolated,
  ConvergenceFailed,
  Unsupported,
  Panic,
};

// The kind as it appears between the brackets ("GridMismatch", ...).
const char* report_kind_name(ReportKind kind);

struct ErrorReport {
  ReportKind kind = ReportKind::OutOfDomain;
  std::string message;

  // "[Kind] message".
  std::string text() const;
};

// Kind and message of a core error:
//   DomainViolation in the length form       -> GridMismatch, "u0 has 64 values;
//     (CoreError::length_mismatch)               the grid has n = 65 nodes"
//   DomainViolation in the pattern form      -> GridMismatch, OutOfDomain or
//     (CoreError::refusal)                       NanInf as its `refused` says,
//                                                the pattern's numbers filled in
//   DomainViolation with a NaN/inf value     -> NanInf, "what: value"
//   DomainViolation naming a grid quantity   -> GridMismatch, "what"
//     (what contains "grid", "n must", "values.len", "xmin" or "xmax", exact case)
//   other DomainViolation                    -> OutOfDomain, "what"
//     (with the value shown, domain_violation_shown or a text that ends in
//     " = ": "what" and the value's shortest digits, e.g. "... h = 0.5")
//   GridUnderresolved                        -> BoundaryFailure, display text
//   ConvergenceFailed, AdaptiveStepRejected  -> ConvergenceFailed, display text
//   Unsupported                              -> Unsupported, display text
//   CflViolated                              -> CflViolated, display text
//   UnsupportedOperation, OutOfMagnusRadius,
//   VarCoefOutOfClass, StepOutOfRange        -> OutOfDomain, display text
//     (StepOutOfRange displays "what: value", also for an infinite value)
ErrorReport classify_core_error(const CoreError& error);

}  // namespace quorvane
