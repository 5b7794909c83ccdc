#include "schrodinger/cayley.hpp"

#include <cmath>

#include "foundation/core_error.hpp"

namespace quorvane {

Status prepare_cayley(std::size_t n, double r, CayleyFactors& out) {
  Cplx d;
  if (std::fabs(r) <= kCayleyScaleAbove) {
    d = Cplx{1.0, 2.0 * r};
    out.lhs_off = Cplx{0.0, -r};
    out.rhs_diag = Cplx{1.0, -2.0 * r};
    out.rhs_off = Cplx{0.0, r};
  } else {
    // Every row divided by r (eps = 0 once r has overflowed).
    const double eps = 1.0 / r;
    d = Cplx{eps, 2.0};
    out.lhs_off = Cplx{0.0, -1.0};
    out.rhs_diag = Cplx{eps, -2.0};
    out.rhs_off = Cplx{0.0, 1.0};
  }
  const Cplx a = out.lhs_off;
  out.multiplier.resize(n);
  out.pivot.resize(n);
  out.pivot[0] = d;
  out.multiplier[0] = cdiv(a, d);
  for (std::size_t j = 1; j < n; ++j) {
    const Cplx m = csub(d, cmul(a, out.multiplier[j - 1]));
    if (!std::isfinite(m.re) || !std::isfinite(m.im)) return Err(CoreError::domain_violation(kCayleyPivotMessage, 0.0));
    out.pivot[j] = m;
    out.multiplier[j] = j + 1 < n ? cdiv(a, m) : Cplx{};
  }
  return ok_status();
}

void apply_cayley(const CayleyFactors& factors, std::span<const Cplx> w, std::span<Cplx> b, std::span<Cplx> y) {
  const std::size_t n = factors.pivot.size();
  const Cplx off = factors.rhs_off;
  const Cplx diag = factors.rhs_diag;
  // b = (I + irT) w (or its scaled rows), zero outside the grid.
  b[0] = cadd(cmul(off, w[1]), cmul(diag, w[0]));
  for (std::size_t j = 1; j + 1 < n; ++j) b[j] = cadd(cmul(off, w[j + 1]), cadd(cmul(diag, w[j]), cmul(off, w[j - 1])));
  b[n - 1] = cadd(cmul(diag, w[n - 1]), cmul(off, w[n - 2]));

  // Thomas sweep with the prepared pivots; y holds d'_j, then the solution
  // (each y_j overwrites the d'_j it is computed from).
  const Cplx a = factors.lhs_off;
  const Cplx* c = factors.multiplier.data();
  const Cplx* m = factors.pivot.data();
  y[0] = cdiv(b[0], m[0]);
  for (std::size_t j = 1; j < n; ++j) y[j] = cdiv(csub(b[j], cmul(a, y[j - 1])), m[j]);
  for (std::size_t j = n - 1; j-- > 0;) y[j] = csub(y[j], cmul(c[j], y[j + 1]));
}

}  // namespace quorvane
