#include "foundation/coeff.hpp"

namespace quorvane {

double coef_zero(double) { return 0.0; }
double coef_one(double) { return 1.0; }
double coef_one_half(double) { return 0.5; }

namespace {
// Identified by address, so a message that merely reads the same is not
// mistaken for a failed callable.
const char kCoeffEvalFailed[] = "coefficient function raised an exception";
}  // namespace

CoreError coeff_eval_failed(double x) { return CoreError::domain_violation(kCoeffEvalFailed, x); }

bool is_coeff_eval_failure(const CoreError& e) {
  return e.kind == ErrorKind::DomainViolation && e.text == kCoeffEvalFailed;
}

SharedCoeff share_coeff(BoxedCoeff boxed) {
  if (!boxed) panic("share_coeff: null closure");
  return SharedCoeff(std::move(boxed));
}

}  // namespace quorvane
