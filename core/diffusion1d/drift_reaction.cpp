#include "diffusion1d/drift_reaction.hpp"

#include <cmath>

#include "foundation/finite.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"
#include "foundation/transport_sample.hpp"

namespace quorvane {

DriftReactionChernoff DriftReactionChernoff::constant(const Grid1D<double>& grid, double b, double c) {
  DriftReactionChernoff k;
  k.coeffs = CustomCoeffs<2>::closures({std::make_shared<const ConstCoeff>(b), std::make_shared<const ConstCoeff>(c)});
  k.grid = grid;
  k.coeff_bound = std::fabs(b) + std::fabs(c);
  return k;
}

DriftReactionChernoff shared_coeff_pair(BoxedCoeff b, BoxedCoeff c, const Grid1D<double>& grid, double bound) {
  SharedCoeff sb = share_coeff(std::move(b));
  SharedCoeff sc = share_coeff(std::move(c));
  return drift_reaction_from_shared(std::move(sb), std::move(sc), grid, bound);
}

DriftReactionChernoff drift_reaction_from_shared(SharedCoeff sb, SharedCoeff sc, const Grid1D<double>& grid, double bound) {
  DriftReactionChernoff k;
  k.coeffs = CustomCoeffs<2>::closures({std::move(sb), std::move(sc)});
  k.grid = grid;
  k.coeff_bound = bound;
  return k;
}

template <class Sample>
Result<double> DriftReactionChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  const auto drift = [&](double y) -> Result<double> { return coeffs ? coeffs->eval(0, y) : Result<double>(b(y)); };
  const auto reaction = [&](double y) -> Result<double> {
    return coeffs ? coeffs->eval(1, y) : Result<double>(c(y));
  };
  const double x = grid.node(i);
  QV_ASSIGN_OR_RETURN(const double k1, drift(x));
  const double xh = x + (tau / 2.0) * k1;
  QV_ASSIGN_OR_RETURN(const double k2, drift(xh));
  const double step = tau * k2;
  const double foot = x + step;
  QV_ASSIGN_OR_RETURN(const double c0, reaction(x));
  QV_ASSIGN_OR_RETURN(const double c1, reaction(foot));
  const double g = std::exp((tau / 2.0) * (c0 + c1));
  // The foot is sampled at its local coordinate (sample.hpp).
  QV_ASSIGN_OR_RETURN(const double v, sample(local_node(grid, i) + step));
  return v * g;
}

Status check_finite_drift_reaction(double b, double c) {
  QV_TRY(require_finite<"b">(b));
  return require_finite<"c">(c);
}

Result<double> DriftReactionChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  if (feet == FootSampling::Transport) return rule(StepTransportSampler{&f}, i, tau);
  return rule(StepSampler{&f}, i, tau);
}

std::optional<double> DriftReactionChernoff::step_reach(double tau) const {
  const std::optional<double> bv = coeffs ? coeffs->fn(0).uniform_value() : plain_uniform_value(b);
  if (!bv || !std::isfinite(*bv)) return std::nullopt;
  return tau * std::fabs(*bv);
}

Status DriftReactionChernoff::apply_adjoint_into(const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                 double tau) const {
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const auto drift = [&](double y) -> Result<double> { return coeffs ? coeffs->eval(0, y) : Result<double>(b(y)); };
  const auto reaction = [&](double y) -> Result<double> {
    return coeffs ? coeffs->eval(1, y) : Result<double>(c(y));
  };
  const std::size_t n = src.values.size();
  dst.values.resize(n, 0.0);
  const double dx = grid.spacing();
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i) * dx;  // the node's local coordinate
    const double x = r + grid.xmin;
    QV_ASSIGN_OR_RETURN(const double k1, drift(x));
    const double y = x - k1 * (tau / 2.0);
    QV_ASSIGN_OR_RETURN(const double k2, drift(y));
    const double step = k2 * tau;
    const double foot = x - step;
    QV_ASSIGN_OR_RETURN(const double c0, reaction(x));
    QV_ASSIGN_OR_RETURN(const double c1, reaction(foot));
    const double g = std::exp((c1 + c0) * (tau / 2.0));
    QV_ASSIGN_OR_RETURN(const double v, feet == FootSampling::Transport ? step_transport_sample_local(src, r - step)
                                                                         : step_sample_local_f64(src, r - step));
    dst.values[i] = g * v;
  }
  dst.grid = src.grid;
  return ok_status();
}

Status DriftReactionChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                         ScratchPool<double>& pool) const {
  return apply_into_with_rows(tau, src, dst, pool);
}

Status DriftReactionChernoff::apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                  ScratchPool<double>& pool) const {
  // The transport sample needs no prepared rows: its weights are a product
  // formula of the fraction alone.
  if (feet == FootSampling::Transport) return parallel_apply_into_1d(*this, tau, src, dst);
  // The foot lies within tau·max|b| of the node; the bound covers |b|.
  return apply_into_1d_with_rows(*this, tau, src, dst, pool, tau * std::fabs(coeff_bound));
}

}  // namespace quorvane
