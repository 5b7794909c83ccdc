#include "diffusion1d/drift_reaction.hpp"

#include <cmath>

#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"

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
  const double foot = x + tau * k2;
  QV_ASSIGN_OR_RETURN(const double c0, reaction(x));
  QV_ASSIGN_OR_RETURN(const double c1, reaction(foot));
  const double g = std::exp((tau / 2.0) * (c0 + c1));
  QV_ASSIGN_OR_RETURN(const double v, sample(foot));
  return v * g;
}

Result<double> DriftReactionChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  return rule([&f](double y) { return sample_f64(f, y); }, i, tau);
}

Status DriftReactionChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                         ScratchPool<double>& pool) const {
  // The foot lies within tau·max|b| of the node; the bound covers |b|.
  return apply_into_with_rows(tau, src, dst, pool);
}

Status DriftReactionChernoff::apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                  ScratchPool<double>& pool) const {
  return apply_into_1d_with_rows(*this, tau, src, dst, pool, tau * std::fabs(coeff_bound));
}

}  // namespace quorvane
