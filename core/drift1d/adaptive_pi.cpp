#include "drift1d/adaptive_pi.hpp"

namespace quorvane {

Status check_pi_tolerances(double tol_abs, double tol_rel) {
  if (!std::isfinite(tol_abs) || tol_abs < 0.0)
    return Err(CoreError::domain_violation("tol_abs must be finite and >= 0", tol_abs));
  if (!std::isfinite(tol_rel) || tol_rel < 0.0)
    return Err(CoreError::domain_violation("tol_rel must be finite and >= 0", tol_rel));
  // With both zero every attempt whose estimate is not exactly 0 is rejected.
  if (!(tol_abs + tol_rel > 0.0))
    return Err(CoreError::domain_violation("tol_abs + tol_rel must be > 0", tol_abs + tol_rel));
  return ok_status();
}

}  // namespace quorvane
