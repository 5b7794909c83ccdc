/*
 * Built-in constant coefficients, recognised by function address; the rule deciding when a
 * coefficient set (a, a', a'') is exactly constant; the coefficient-failure error and its test;
 * and the conversion of a uniquely owned closure into a shared one.
 */
#include "foundation/coeff.hpp"

namespace quorvane {

double coef_zero(double) { return 0.0; }
double coef_one(double) { return 1.0; }
double coef_one_half(double) { return 0.5; }

// Matches by pointer equality only, so a caller's own function returning 0 everywhere yields none.
std::optional<double> plain_uniform_value(PlainCoeff f) {
  if (f == &coef_zero) return 0.0;
  if (f == &coef_one) return 1.0;
  if (f == &coef_one_half) return 0.5;
  return std::nullopt;
}

std::optional<double> CoeffSource::uniform_of(const CoeffFn& a, const CoeffFn& a_prime,
                                              const CoeffFn& a_double_prime) {
  const std::optional<double> av = a.uniform_value();
  if (!av) return std::nullopt;
  const std::optional<double> d1 = a_prime.uniform_value();
  const std::optional<double> d2 = a_double_prime.uniform_value();
  // Uniform only when a' and a'' are both known and exactly zero: a = coef_one with a' =
  // coef_one_half gives none.
  if (!d1 || !d2 || *d1 != 0.0 || *d2 != 0.0) return std::nullopt;
  return av;
}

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
