#include "diffusion1d/drift_reaction.hpp"

#include <cmath>
#include <span>
#include <type_traits>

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

template <class Sample, class NodeDrift>
Result<double> DriftReactionChernoff::rule_with(const Sample& sample, std::size_t i, double tau,
                                                const NodeDrift& node_drift) const {
  const auto drift = [&](double y) -> Result<double> { return coeffs ? coeffs->eval(0, y) : Result<double>(b(y)); };
  const auto reaction = [&](double y) -> Result<double> {
    return coeffs ? coeffs->eval(1, y) : Result<double>(c(y));
  };
  const double x = grid.node(i);
  QV_ASSIGN_OR_RETURN(const double k1, node_drift(i));  // the drift at x
  const double xh = x + (tau / 2.0) * k1;
  QV_ASSIGN_OR_RETURN(const double k2, drift(xh));
  const double step = tau * k2;
  const double foot = x + step;
  QV_ASSIGN_OR_RETURN(const double c0, reaction(x));
  QV_ASSIGN_OR_RETURN(const double c1, reaction(foot));
  const double g = std::exp((tau / 2.0) * (c0 + c1));
  // The foot is sampled at its local coordinate (sample.hpp).
  const double r = local_node(grid, i) + step;
  if constexpr (std::is_same_v<Sample, StepTransportSampler>) {
    TransportShape shape;
    if (!uniform_drift()) {
      QV_ASSIGN_OR_RETURN(shape, varying_drift_shape(grid, i, r, k1, k2, tau, node_drift));
    }
    QV_ASSIGN_OR_RETURN(const double v, sample(r, shape));
    return v * g;
  } else {
    QV_ASSIGN_OR_RETURN(const double v, sample(r));
    return v * g;
  }
}

template <class Sample>
Result<double> DriftReactionChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  return rule_with(sample, i, tau, [this](std::size_t j) { return drift_at_node(j); });
}

template Result<double> DriftReactionChernoff::rule<StepSampler>(const StepSampler&, std::size_t, double) const;
template Result<double> DriftReactionChernoff::rule<StepTransportSampler>(const StepTransportSampler&, std::size_t,
                                                                          double) const;

template <class NodeDrift>
Result<double> DriftReactionChernoff::apply_at_with(const GridFn1D<double>& f, std::size_t i, double tau,
                                                   const NodeDrift& node_drift) const {
  return rule_with(StepTransportSampler{&f}, i, tau, node_drift);
}

Result<double> DriftReactionChernoff::drift_at_node(std::size_t j) const {
  const double x = grid.node(j);
  return coeffs ? coeffs->eval(0, x) : Result<double>(b(x));
}

bool DriftReactionChernoff::uniform_drift() const {
  return (coeffs ? coeffs->fn(0).uniform_value() : plain_uniform_value(b)).has_value();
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
    double v;
    if (feet == FootSampling::Transport) {
      // The backward flow moves along −b: its shape reads the drift so.
      TransportShape shape;
      if (!uniform_drift()) {
        const auto drift_at = [&](std::size_t j) -> Result<double> {
          QV_ASSIGN_OR_RETURN(const double bj, drift_at_node(j));
          return -bj;
        };
        QV_ASSIGN_OR_RETURN(shape, varying_drift_shape(grid, i, r - step, -k1, -k2, tau, drift_at));
      }
      QV_ASSIGN_OR_RETURN(v, step_transport_sample_local(src, r - step, shape));
    } else {
      QV_ASSIGN_OR_RETURN(v, step_sample_local_f64(src, r - step));
    }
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
  // formula of the fraction alone.  A drift that varies is read at the nodes
  // once per step (transport_sample.hpp).
  if (feet == FootSampling::Transport) {
    if (uniform_drift()) return parallel_apply_into_1d(*this, tau, src, dst);
    return step_with_node_drifts(*this, tau, src, dst, pool);
  }
  // The foot lies within tau·max|b| of the node; the bound covers |b|.
  return apply_into_1d_with_rows(*this, tau, src, dst, pool, tau * std::fabs(coeff_bound));
}

}  // namespace quorvane
