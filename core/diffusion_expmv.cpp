#include "diffusion_expmv.hpp"

#include <cmath>

namespace quorvane {

Status expmv_step_checks(double tau, std::size_t n) {
  // -0.0 passes; NaN fails the comparison.
  if (!(std::isfinite(tau) && tau >= 0.0))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  if (n < 3)
    return Err(CoreError::domain_violation("expmv requires >= 3 grid points",
                                           static_cast<double>(n)));
  return ok_status();
}

void expmv_zero_flux_substeps(const std::vector<double>& face_right,
                              const std::vector<double>& face_left, double dx_squared,
                              double tau_sub, ExpmvParams params, std::vector<double>& v,
                              std::vector<double>& term, std::vector<double>& z) {
  const std::size_t n = v.size();
  for (std::uint32_t sub = 0; sub < params.s; ++sub) {
    term = v;
    for (std::uint32_t k = 1; k <= params.m; ++k) {
      // z = L term.  At node 0 the left difference is term[0] - term[0]; it is
      // still multiplied by its face value so that a non-finite coefficient
      // there shows in the result.
      for (std::size_t i = 0; i < n; ++i) {
        const double left = term[i > 0 ? i - 1 : 0];
        const double right = term[i + 1 < n ? i + 1 : n - 1];
        z[i] = (face_right[i] * (right - term[i]) - face_left[i] * (term[i] - left)) / dx_squared;
      }
      const double c = tau_sub / static_cast<double>(k);
      for (std::size_t i = 0; i < n; ++i) {
        term[i] = z[i] * c;
        v[i] = v[i] + term[i];
      }
    }
  }
}

}  // namespace quorvane
