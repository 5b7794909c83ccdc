#include "drift1d/shift1d.hpp"

#include <cmath>
#include <memory>

#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/transport_sample.hpp"

namespace quorvane {

ShiftChernoff1D ShiftChernoff1D::constant(const Grid1D<double>& grid, double a, double b, double c) {
  return shared_coeff_triple(std::make_shared<const ConstCoeff>(a), std::make_shared<const ConstCoeff>(b),
                             std::make_shared<const ConstCoeff>(c), (std::fabs(a) + std::fabs(b)) + std::fabs(c),
                             grid);
}

ShiftChernoff1D ShiftChernoff1D::builtin(const Grid1D<double>& grid, PlainCoeff a, PlainCoeff b, PlainCoeff c,
                                         double bound) {
  ShiftChernoff1D k;
  k.grid = grid;
  k.a = a;
  k.b = b;
  k.c = c;
  k.c_norm_bound = bound;
  return k;
}

ShiftChernoff1D shared_coeff_triple(SharedCoeff a, SharedCoeff b, SharedCoeff c, double bound,
                                    const Grid1D<double>& grid) {
  ShiftChernoff1D k;
  k.coeffs = CustomCoeffs<3>::closures({std::move(a), std::move(b), std::move(c)});
  k.grid = grid;
  k.c_norm_bound = bound;
  return k;
}

ShiftChernoff1D const_or_sampled_coeffs(ConstOrSampled a, ConstOrSampled b, ConstOrSampled c,
                                        const Grid1D<double>& grid, double bound) {
  auto wrap = [](ConstOrSampled v) { return make_coeff([v = std::move(v)](double x) { return v(x); }); };
  return shared_coeff_triple(wrap(std::move(a)), wrap(std::move(b)), wrap(std::move(c)), bound, grid);
}

double schedule_segment_bound(const ConstOrSampled& a, const ConstOrSampled& b, const ConstOrSampled& c) {
  return (a.sup_norm() + b.sup_norm()) + c.sup_norm();
}

template <class NodeDrift>
Result<double> ShiftChernoff1D::apply_at_with(const GridFn1D<double>& f, std::size_t i, double tau,
                                             const NodeDrift& node_drift) const {
  const double h = grid.spacing();
  const double r = h * static_cast<double>(i);  // the node's local coordinate
  const double x = r + grid.xmin;
  double av, bv, cv;
  if (coeffs) {
    QV_ASSIGN_OR_RETURN(av, coeffs->eval(0, x));
    QV_ASSIGN_OR_RETURN(bv, node_drift(i));  // b at x
    QV_ASSIGN_OR_RETURN(cv, coeffs->eval(2, x));
  } else {
    av = a(x);
    QV_ASSIGN_OR_RETURN(bv, node_drift(i));
    cv = c(x);
  }
  // NaN fails the comparison; −0 passes it.
  if (!(av >= 0.0) || !std::isfinite(av)) return Err(CoreError::domain_violation(kShiftBadDiffusion, x));
  // The samples x ± d and x + 2bτ, at their local coordinates (sample.hpp).
  const double d = 2.0 * std::sqrt(av * tau);
  const double drift = (2.0 * bv) * tau;
  // A varying drift whose sample here is convex by choice (the two-node rule
  // near a zero, or where the feet spread) takes the diffusion pair convex
  // too (transport_sample.hpp); otherwise the grid's interpolant.
  const bool varying = !uniform_drift();
  TransportShape shape;
  bool pair = false;
  if (varying && drift != 0.0) {
    QV_ASSIGN_OR_RETURN(shape, varying_drift_shape(grid, i, r + drift, bv, bv, 2.0 * tau, node_drift));
    pair = convex_shape(shape);
  } else if (varying && bv == 0.0) {
    QV_ASSIGN_OR_RETURN(pair, on_drift_zero(grid, i, node_drift));
  }
  double f1, f2;
  if (pair) {
    QV_ASSIGN_OR_RETURN(f1, diffusion_pair_sample_local(f, i, d));
    QV_ASSIGN_OR_RETURN(f2, diffusion_pair_sample_local(f, i, -d));
  } else {
    QV_ASSIGN_OR_RETURN(f1, step_sample_local_f64(f, r + d));
    QV_ASSIGN_OR_RETURN(f2, step_sample_local_f64(f, r - d));
  }
  double f3;
  if (drift != 0.0) {
    QV_ASSIGN_OR_RETURN(f3, step_transport_sample_local(f, r + drift, shape));
  } else {
    QV_ASSIGN_OR_RETURN(f3, step_sample_local_f64(f, r + drift));
  }
  // This grouping is what every path (single, batched, scheduled) and the
  // gradient's forward sweep share, so their results agree bit for bit.
  return shift_react(tau * cv, f.values[i], 0.5 * f3 + (0.25 * f2 + 0.25 * f1));
}

Result<double> ShiftChernoff1D::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  return apply_at_with(f, i, tau, [this](std::size_t j) { return drift_at_node(j); });
}

Result<double> ShiftChernoff1D::drift_at_node(std::size_t j) const {
  const double x = grid.node(j);
  return coeffs ? coeffs->eval(1, x) : Result<double>(b(x));
}

bool ShiftChernoff1D::uniform_drift() const {
  return (coeffs ? coeffs->fn(1).uniform_value() : plain_uniform_value(b)).has_value();
}

std::optional<double> ShiftChernoff1D::step_reach(double tau) const {
  const std::optional<double> av = coeffs ? coeffs->fn(0).uniform_value() : plain_uniform_value(a);
  const std::optional<double> bv = coeffs ? coeffs->fn(1).uniform_value() : plain_uniform_value(b);
  if (!av || !bv || !std::isfinite(*av) || !(*av >= 0.0) || !std::isfinite(*bv)) return std::nullopt;
  return std::fmax(2.0 * std::sqrt(*av * tau), (2.0 * std::fabs(*bv)) * tau);
}

Status ShiftChernoff1D::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                   ScratchPool<double>& pool) const {
  if (uniform_drift()) return parallel_apply_into_1d(*this, tau, src, dst);
  // A b that varies is read at the nodes once per step (transport_sample.hpp).
  return step_with_node_drifts(*this, tau, src, dst, pool);
}

}  // namespace quorvane
