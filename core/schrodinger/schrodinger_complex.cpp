#include "schrodinger/schrodinger_complex.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

Result<GridFnComplex1D> GridFnComplex1D::create(const Grid1D<double>& grid, std::vector<Cplx> values) {
  if (values.size() != grid.n)
    return Err(CoreError::domain_violation("GridFnComplex1D: values.len() must equal grid.n",
                                           static_cast<double>(values.size())));
  return GridFnComplex1D{grid, std::move(values)};
}

Result<SchrodingerChernoffComplex> SchrodingerChernoffComplex::create(const Grid1D<double>& grid,
                                                                      const CoeffClosure& potential) {
  std::vector<double> v(grid.n);
  for (std::size_t i = 0; i < grid.n; ++i) {
    QV_ASSIGN_OR_RETURN(const double value, potential.eval(grid.node(i)));
    if (!std::isfinite(value))
      return Err(CoreError::domain_violation("SchrödingerChernoffComplex: V(x_i) not finite", 0.0));
    v[i] = value;
  }
  return SchrodingerChernoffComplex(grid, std::move(v));
}

Status SchrodingerChernoffComplex::prepare(double tau, ComplexStepFactors& out) const {
  if (!std::isfinite(tau) || tau < 0.0)
    return Err(CoreError::domain_violation(
        "SchrödingerChernoffComplex::apply_into: tau must be finite and non-negative", 0.0));
  const std::size_t n = grid_.n;
  const double phi = 0.0 - 0.5 * tau;
  const double h = grid_.spacing();
  const double r = tau / ((h * h) * 4.0);
  // Pivots first, so a failure leaves the phase untouched as well.
  const Cplx d{1.0, 2.0 * r};
  const Cplx a{0.0, -r};
  out.multiplier.resize(n);
  out.pivot.resize(n);
  out.pivot[0] = d;
  out.multiplier[0] = cdiv(a, d);
  for (std::size_t j = 1; j < n; ++j) {
    const Cplx m = csub(d, cmul(a, out.multiplier[j - 1]));
    if (!std::isfinite(m.re) || !std::isfinite(m.im))
      return Err(CoreError::domain_violation("SchrödingerChernoffComplex::thomas_solve: zero pivot", 0.0));
    out.pivot[j] = m;
    out.multiplier[j] = j + 1 < n ? cdiv(a, m) : Cplx{};
  }
  out.r = r;
  out.phase.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    double s;
    double c;
    ::sincos(v_[j] * phi, &s, &c);
    out.phase[j] = Cplx{c, s};
  }
  return ok_status();
}

void SchrodingerChernoffComplex::apply_prepared(const ComplexStepFactors& factors, std::span<const Cplx> src,
                                                std::span<Cplx> dst, ComplexStepWork& work) const {
  const std::size_t n = grid_.n;
  const double r = factors.r;
  const Cplx* phase = factors.phase.data();
  work.w.resize(n);
  work.b.resize(n);
  work.y.resize(n);
  Cplx* w = work.w.data();
  Cplx* b = work.b.data();
  Cplx* y = work.y.data();
  for (std::size_t j = 0; j < n; ++j) w[j] = cmul(src[j], phase[j]);

  // b = (I + irT) w, zero outside the grid.
  const Cplx ir{0.0, r};
  const Cplx diag{1.0, -2.0 * r};
  b[0] = cadd(cmul(ir, w[1]), cmul(diag, w[0]));
  for (std::size_t j = 1; j + 1 < n; ++j) b[j] = cadd(cmul(ir, w[j + 1]), cadd(cmul(diag, w[j]), cmul(ir, w[j - 1])));
  b[n - 1] = cadd(cmul(diag, w[n - 1]), cmul(ir, w[n - 2]));

  // Thomas sweep of (I - irT) y = b with the prepared pivots; y holds d'_j,
  // then the solution (each y_j overwrites the d'_j it is computed from).
  const Cplx a{0.0, -r};
  const Cplx* c = factors.multiplier.data();
  const Cplx* m = factors.pivot.data();
  y[0] = cdiv(b[0], m[0]);
  for (std::size_t j = 1; j < n; ++j) y[j] = cdiv(csub(b[j], cmul(a, y[j - 1])), m[j]);
  for (std::size_t j = n - 1; j-- > 0;) y[j] = csub(y[j], cmul(c[j], y[j + 1]));

  const std::size_t out = std::min(n, dst.size());
  for (std::size_t j = 0; j < out; ++j) dst[j] = cmul(y[j], phase[j]);
}

Status SchrodingerChernoffComplex::apply_into(std::span<const Cplx> src, std::span<Cplx> dst, double tau,
                                              ComplexStepWork& work, ComplexStepFactors& factors) const {
  QV_TRY(prepare(tau, factors));
  for (const std::size_t len : {src.size(), dst.size()})
    if (len != grid_.n)
      return Err(CoreError::domain_violation("GridFnComplex1D: values.len() must equal grid.n",
                                             static_cast<double>(len)));
  apply_prepared(factors, src, dst, work);
  return ok_status();
}

Status SchrodingerChernoffComplex::apply_into(std::span<const Cplx> src, std::span<Cplx> dst,
                                              double tau) const {
  ComplexStepWork work;
  ComplexStepFactors factors;
  return apply_into(src, dst, tau, work, factors);
}

namespace {

Status check_complex_finite(const std::vector<Cplx>& values) {
  for (const Cplx& z : values)
    if (!std::isfinite(z.re)) return Err(non_finite_result(z.re));
  for (const Cplx& z : values)
    if (!std::isfinite(z.im)) return Err(non_finite_result(z.im));
  return ok_status();
}

}  // namespace

Result<GridFnComplex1D> evolve_schrodinger_complex(const ChernoffSemigroup<SchrodingerChernoffComplex>& semigroup,
                                                   double t, const GridFnComplex1D& psi) {
  const SchrodingerChernoffComplex& step = semigroup.function();
  const std::size_t n_steps = semigroup.n();
  const double tau = t / static_cast<double>(n_steps);
  // The two state buffers, the step's factors (three vectors) and work (three).
  require_memory(bytes_of(psi.values.size(), 8 * sizeof(Cplx)));
  ComplexStepFactors factors;
  QV_TRY(step.prepare(tau, factors));
  ComplexStepWork work;
  GridFnComplex1D a = psi;
  GridFnComplex1D b{psi.grid, std::vector<Cplx>(psi.values.size())};
  for (std::size_t k = 1; k <= n_steps; ++k) {
    if (k > 1) QV_TRY(poll_interrupt());
    const GridFnComplex1D& src = k % 2 == 1 ? a : b;
    GridFnComplex1D& dst = k % 2 == 1 ? b : a;
    step.apply_prepared(factors, src.values, dst.values, work);
  }
  GridFnComplex1D& result = n_steps % 2 == 1 ? b : a;
  QV_TRY(check_complex_finite(result.values));
  return std::move(result);
}

}  // namespace quorvane
