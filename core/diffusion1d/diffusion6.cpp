/*
 * Evaluates a seven-node Chernoff point rule for 1-D diffusion with a variable coefficient, and
 * passes the kernel to the shared step drivers. rule picks a coefficient view and runs
 * sixth_order_rule, which finds the drifted centre, samples the source at seven drifted nodes and
 * weights them. Unless a' and a'' are both zero at the node, it then adds a correction built from
 * nine-point differences. sample_weights walks the same positions and weights but reports them to
 * an output object instead of sampling.
 */
#include "diffusion1d/diffusion6.hpp"

#include <cmath>

#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"
#include "diffusion1d/variable_step.hpp"

namespace quorvane {

namespace {

// Central stencils on x + jε, j = −4..4: order 8 for the first and second
// derivative, order 6 for the third.
constexpr double kFd9D1[9] = {1.0 / 280.0, -4.0 / 105.0, 1.0 / 5.0, -4.0 / 5.0, 0.0,
                              4.0 / 5.0,   -1.0 / 5.0,   4.0 / 105.0, -1.0 / 280.0};
// Its weights sum to zero (2·(−1/560 + 8/315 − 1/5 + 8/5) = 205/72), so a constant source yields
// no second derivative.
constexpr double kFd9D2[9] = {-1.0 / 560.0, 8.0 / 315.0, -1.0 / 5.0, 8.0 / 5.0,    -205.0 / 72.0,
                              8.0 / 5.0,    -1.0 / 5.0,  8.0 / 315.0, -1.0 / 560.0};
// Antisymmetric, so even parts cancel, and Σ c_j·j³ = 2·(−61/30 + 8·169/120 − 27·3/10 + 64·7/240)
// = 6 = 3!.
constexpr double kFd9D3[9] = {-7.0 / 240.0, 3.0 / 10.0,    -169.0 / 120.0, 61.0 / 30.0, 0.0,
                              -61.0 / 30.0, 169.0 / 120.0, -3.0 / 10.0,    7.0 / 240.0};

// The seven weights sum to 1 (67/120 + 2·27/128 + 2/192 + 2·3/640 ≈ 0.5583 + 0.4219 + 0.0104 +
// 0.0094), so a constant source is kept.
constexpr double kSevenW0 = 67.0 / 120.0;
constexpr double kSevenW1 = 27.0 / 128.0;
constexpr double kSevenW3 = 1.0 / 192.0;
constexpr double kSevenW5 = 3.0 / 640.0;

constexpr double kSevenWeights[7] = {kSevenW0, kSevenW1, kSevenW1, kSevenW3, kSevenW3, kSevenW5, kSevenW5};

// The offsets of the seven nodes from the drifted centre: 0, ±2·sqrt(τ·am),
// ±2·sqrt(3·am·τ), ±2·sqrt(5·am·τ).
std::array<double, 7> seven_offsets(double am, double tau) {
  // With am = 1 and τ = 0.01 the offsets are 0.2, about 0.346 and about 0.447.
  const double d1 = 2.0 * std::sqrt(tau * am);
  const double d3 = 2.0 * std::sqrt(3.0 * am * tau);
  const double d5 = 2.0 * std::sqrt(5.0 * am * tau);
  return {0.0, d1, -d1, d3, -d3, d5, -d5};
}

// The sampling node of offset o from the drifted centre m: p = y + (τ/2)·a'(y)
// with y = xm + o, returned in local coordinates ((rm + o) + (τ/2)·a'(y)).
template <class C>
Result<double> drifted_node(const C& coeff, const DriftedCentre& m, double o, double half) {
  // a' is read at the global position xm + o, while the result stays in the local coordinates the
  // sampler takes.
  QV_ASSIGN_OR_RETURN(const double ap_y, drift_slope(coeff, m.xm + o));
  return (m.rm + o) + half * ap_y;
}

// The rule of kernel k with the coefficient view coeff.
template <class C, class Sample>
Result<double> sixth_order_rule(const Diffusion6thChernoff& k, const C& coeff, const Sample& sample, std::size_t i,
                                double tau) {
  const double x = k.grid.node(i);
  const double r = local_node(k.grid, i);
  const double half = tau / 2.0;
  QV_ASSIGN_OR_RETURN(const DriftedCentre m, drifted_centre(coeff, x, r, half));
  const std::array<double, 7> offsets = seven_offsets(m.am, tau);

  // Unlike the five-node rule, a' and the samples alternate node by node: a
  // failing sample stops the later a' calls.
  double u[7];
  for (int j = 0; j < 7; ++j) {
    QV_ASSIGN_OR_RETURN(const double p, drifted_node(coeff, m, offsets[j], half));
    QV_ASSIGN_OR_RETURN(u[j], sample(p));
  }
  const double base =
      kSevenW0 * u[0] + kSevenW1 * (u[1] + u[2]) + kSevenW3 * (u[3] + u[4]) + kSevenW5 * (u[5] + u[6]);

  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeff, x));
  // With a' = a'' = 0 the rule takes 7 samples; otherwise the three nine-point differences add 27
  // more, 34 in all.
  if (c.a1 == 0.0 && c.a2 == 0.0) return base;

  // For h = 0.01, τ = 1e−4 gives ε = 0.04 (the 4h floor) and τ = 0.01 gives ε = 0.1.
  const double eps = k.correction_step(tau);
  QV_ASSIGN_OR_RETURN(const double d1u, central_fd<4>(sample, kFd9D1, 1, r, eps, true));
  QV_ASSIGN_OR_RETURN(const double d2u, central_fd<4>(sample, kFd9D2, 2, r, eps, true));
  QV_ASSIGN_OR_RETURN(const double d3u, central_fd<4>(sample, kFd9D3, 3, r, eps, true));
  return high_order_corrected(base, tau, c, d1u, d2u, d3u);
}

}  // namespace

template <class Sample>
Result<double> Diffusion6thChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  // A coefficient with one value everywhere runs the rule through a UniformCoeff view of that
  // value; any other runs through the coefficient in force.
  if (const std::optional<double> a = uniform_a()) return sixth_order_rule(*this, UniformCoeff{*a}, sample, i, tau);
  return sixth_order_rule(*this, in_force(), sample, i, tau);
}

double Diffusion6thChernoff::correction_step(double tau) const {
  return std::fmax(4.0 * grid.spacing(), std::sqrt(tau));
}

CorrectionStencils Diffusion6thChernoff::correction() const { return {4, kFd9D1, kFd9D2, kFd9D3}; }

template <class Out>
Status Diffusion6thChernoff::sample_weights(std::size_t i, double tau, Out& out) const {
  const double x = grid.node(i);
  const double r = local_node(grid, i);
  const double half = tau / 2.0;
  const InForce coeff = in_force();
  QV_ASSIGN_OR_RETURN(const DriftedCentre m, drifted_centre(coeff, x, r, half));
  const std::array<double, 7> offsets = seven_offsets(m.am, tau);
  for (int j = 0; j < 7; ++j) {
    QV_ASSIGN_OR_RETURN(const double p, drifted_node(coeff, m, offsets[j], half));
    // Unlike rule, this always uses the coefficient in force; each position goes to out with its
    // weight from kSevenWeights, interleaved with the a' calls.
    out.sample(p, kSevenWeights[j]);
  }
  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeff, x));
  out.node(c);
  if (c.a1 == 0.0 && c.a2 == 0.0) return ok_status();
  emit_correction(correction(), r, correction_step(tau), tau, c, out);
  return ok_status();
}

Result<double> Diffusion6thChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  return rule(StepSampler{&f}, i, tau);
}

std::optional<double> Diffusion6thChernoff::step_reach(double tau) const {
  return constant_rule_reach(uniform_a(), 5.0, tau);
}

double Diffusion6thChernoff::sample_reach(double tau) const {
  if (const std::optional<double> a = uniform_a()) return 2.0 * std::sqrt(5.0 * *a * tau);
  // The outer node's reach from the bound plus four steps of ε for the correction stencil: bound
  // 1, τ = 0.01, h = 0.01 give 0.447 + 0.4 ≈ 0.85.
  return 2.0 * std::sqrt(5.0 * std::fabs(a_norm_bound) * tau) + 4.0 * correction_step(tau);
}

namespace {
// The weights of kSevenWeights, one entry per ± pair, beside 0, 1, 3, 5, the factors under the
// square roots of seven_offsets.
constexpr RuleNode kSevenNodeRule[] = {
    {67.0L / 120.0L, 0.0L}, {27.0L / 128.0L, 1.0L}, {1.0L / 192.0L, 3.0L}, {3.0L / 640.0L, 5.0L}};
}  // namespace

std::optional<FixedStencil> Diffusion6thChernoff::constant_stencil(double tau, const GridFn1D<double>& src) const {
  return constant_rule_stencil(uniform_a(), tau, grid, src, kSevenNodeRule);
}

Status Diffusion6thChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                        ScratchPool<double>& pool) const {
  return diffusion_step(*this, tau, src, dst, pool);
}

Status Diffusion6thChernoff::apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                 ScratchPool<double>& pool) const {
  return apply_into_1d_with_rows(*this, tau, src, dst, pool, sample_reach(tau));
}

std::optional<Status> Diffusion6thChernoff::run_steps(double tau, std::size_t n_steps, GridFn1D<double>& a,
                                        GridFn1D<double>& b, ScratchPool<double>& pool) const {
  return variable_coefficient_steps(*this, tau, n_steps, a, b, pool);
}

}  // namespace quorvane
