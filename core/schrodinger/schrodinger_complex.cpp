/*
 * Implements the complex-array Schrödinger stepper: a length-checked complex grid function, a
 * builder that samples the potential at the nodes, and a step split into prepare and
 * apply_prepared. prepare builds the tau-dependent factors; apply_prepared does the per-state
 * work. A step multiplies by the phase e^{-iV·tau/2}, solves the Cayley kinetic factor with r =
 * tau/(4h²) and multiplies by the phase again. apply_into prepares on every call, while
 * evolve_schrodinger_complex prepares once and alternates two buffers for all steps.
 */
#include "schrodinger/schrodinger_complex.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

Result<GridFnComplex1D> GridFnComplex1D::create(const char* name, const Grid1D<double>& grid,
                                                std::vector<Cplx> values) {
  if (values.size() != grid.n) return Err(CoreError::length_mismatch(name, values.size(), grid.n));
  return GridFnComplex1D{grid, std::move(values)};
}

Result<SchrodingerChernoffComplex> SchrodingerChernoffComplex::create(const Grid1D<double>& grid,
                                                                      const CoeffClosure& potential) {
  std::vector<double> v(grid.n);
  WorkPoll poll;
  for (std::size_t i = 0; i < grid.n; ++i) {
    QV_ASSIGN_OR_RETURN(const double value, potential.eval(grid.node(i)));
    if (!std::isfinite(value))
      return Err(CoreError::domain_violation("SchrödingerChernoffComplex: V(x_i) not finite", 0.0));
    v[i] = value;
    QV_TRY(poll.tick());
  }
  return SchrodingerChernoffComplex(grid, std::move(v));
}

Status SchrodingerChernoffComplex::prepare(double tau, ComplexStepFactors& out) const {
  // Negative and non-finite tau are refused before any factor is written.
  if (!std::isfinite(tau) || tau < 0.0)
    return Err(CoreError::domain_violation(
        "SchrödingerChernoffComplex::apply_into: tau must be finite and non-negative", 0.0));
  const std::size_t n = grid_.n;
  // With phi = −tau/2, each phase entry cos(V·phi) + i·sin(V·phi) is e^{−iV·tau/2}.
  const double phi = 0.0 - 0.5 * tau;
  // For example, tau = 0.02 and h = 0.1 give r = 0.02/(0.01·4) = 0.5.
  const double h = grid_.spacing();
  // r = 0 for tau = 0 even when h*h has underflowed to zero.
  const double r = tau == 0.0 ? tau : tau / ((h * h) * 4.0);
  // Pivots first, so a failure leaves the phase untouched as well.
  QV_TRY(prepare_cayley(n, r, out.cayley));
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
  const Cplx* phase = factors.phase.data();
  work.w.resize(n);
  work.b.resize(n);
  work.y.resize(n);
  for (std::size_t j = 0; j < n; ++j) work.w[j] = cmul(src[j], phase[j]);
  apply_cayley(factors.cayley, work.w, work.b, work.y);
  // Only min(n, dst.size()) entries of dst are written.
  const std::size_t out = std::min(n, dst.size());
  for (std::size_t j = 0; j < out; ++j) dst[j] = cmul(work.y[j], phase[j]);
}

Status SchrodingerChernoffComplex::apply_into(std::span<const Cplx> src, std::span<Cplx> dst, double tau,
                                              ComplexStepWork& work, ComplexStepFactors& factors) const {
  // tau is checked and the factors rebuilt before the length checks, so a length error still
  // leaves factors prepared for tau.
  QV_TRY(prepare(tau, factors));
  if (src.size() != grid_.n) return Err(CoreError::length_mismatch("src", src.size(), grid_.n));
  if (dst.size() != grid_.n) return Err(CoreError::length_mismatch("dst", dst.size(), grid_.n));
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
  // A step count of zero makes tau infinite or NaN, which prepare refuses.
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
    // Odd steps read a and write b, even steps the reverse, so no step copies.
    const GridFnComplex1D& src = k % 2 == 1 ? a : b;
    GridFnComplex1D& dst = k % 2 == 1 ? b : a;
    step.apply_prepared(factors, src.values, dst.values, work);
  }
  // For example, n_steps = 3 goes a→b, b→a, a→b, leaving the result in b.
  GridFnComplex1D& result = n_steps % 2 == 1 ? b : a;
  QV_TRY(check_complex_finite(result.values));
  return std::move(result);
}

}  // namespace quorvane
