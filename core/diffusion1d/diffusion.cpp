/*
 * Implements the layered second-order diffusion kernel. rule is generic over a sampler taking
 * local coordinates, so apply_at and the row-prepared step share one arithmetic. sample_weights
 * emits the same rule as weighted sample positions plus the node's coefficients for the
 * variable-step machinery. constant_rule_samples and constant_rule_stencil turn an exactly
 * constant coefficient into a fixed stencil in node units, when src lies on the kernel's grid with
 * septic sampling. The stepping entry points delegate to drivers in the variable-step and parallel
 * headers.
 */
#include "diffusion1d/diffusion.hpp"

#include <cmath>

#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"
#include "diffusion1d/variable_step.hpp"

namespace quorvane {

DiffusionChernoff DiffusionChernoff::unit(const Grid1D<double>& grid) {
  return DiffusionChernoff{CoeffSource::functions(&coef_one, &coef_zero, &coef_zero), grid, 1.0};
}

namespace {

// The correction's differences on x + jε, j = −2..2: D1 = (u(x+ε) − u(x−ε))/(2ε),
// D2 = (u(x+ε) − 2u(x) + u(x−ε))/ε², D3 = (u(x+2ε) − 2u(x+ε) + 2u(x−ε) − u(x−2ε))/(2ε³).
constexpr double kFd5D1[5] = {0.0, -0.5, 0.0, 0.5, 0.0};
constexpr double kFd5D2[5] = {0.0, 1.0, -2.0, 1.0, 0.0};
constexpr double kFd5D3[5] = {-0.5, 1.0, 0.0, -1.0, 0.5};

}  // namespace

// With τ = 1e-4 and h = 0.01, sqrt(τ) = 0.01 is below 2h, so ε = 0.02.
double DiffusionChernoff::correction_step(double tau) const { return std::fmax(std::sqrt(tau), 2.0 * grid.spacing()); }

// half = 2 means each stencil array has five entries, indexed j + 2 for j = −2..2.
CorrectionStencils DiffusionChernoff::correction() const { return {2, kFd5D1, kFd5D2, kFd5D3}; }

Result<NodeCoeffs> DiffusionChernoff::node_coefficients(double x) const { return node_coeffs(coeffs, x); }

std::array<const void*, 3> DiffusionChernoff::coefficient_identity() const { return closure_identity(coeffs); }

template <class Sample>
Result<double> DiffusionChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  const double x = grid.node(i);
  // Coefficients are evaluated at the position x; samples are taken at the local coordinate r.
  const double r = local_node(grid, i);
  // An exactly constant set takes the constant path: the correction below
  // would add zero.
  if (const std::optional<double> a = coeffs.uniform_a())
    return drifted_five_node_rule(UniformCoeff{*a}, sample, x, r, tau);
  // Variable path: the drifted five-node rule with a' evaluated at the centre and at each node.
  QV_ASSIGN_OR_RETURN(const double base, drifted_five_node_rule(coeffs, sample, x, r, tau));

  // The correction is computed on every call of the variable path, also when
  // a' and a'' vanish at this node (it then adds zero).
  const double eps = correction_step(tau);
  QV_ASSIGN_OR_RETURN(const double c0, sample(r));
  QV_ASSIGN_OR_RETURN(const double cp1, sample(r + eps));
  QV_ASSIGN_OR_RETURN(const double cm1, sample(r - eps));
  QV_ASSIGN_OR_RETURN(const double cp2, sample(r + 2.0 * eps));
  QV_ASSIGN_OR_RETURN(const double cm2, sample(r - 2.0 * eps));
  const double d1u = (cp1 - cm1) / (2.0 * eps);
  const double d2u = (cp1 - 2.0 * c0 + cm1) / (eps * eps);
  const double d3u = (cp2 - 2.0 * cp1 + 2.0 * cm1 - cm2) / (2.0 * eps * eps * eps);

  // a, a', a'' at the undrifted node, read only after all ten samples have succeeded.
  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeffs, x));
  // Summed from the D1 term up (the higher-order rules sum from D3 down).
  return base + tau * tau * ((c.a1 * c.a2 / 4.0) * d1u + (c.a0 * c.a2 / 2.0) * d2u + (c.a0 * c.a1) * d3u);
}

template <class Out>
Status DiffusionChernoff::sample_weights(std::size_t i, double tau, Out& out) const {
  const double x = grid.node(i);
  const double r = local_node(grid, i);
  QV_ASSIGN_OR_RETURN(const FiveNodes nodes, drifted_five_nodes(coeffs, x, r, tau));
  // Positions and weights pair by index: centre, ±d1, ±d3.
  for (int k = 0; k < 5; ++k) out.sample(nodes[k], kFiveNodeWeights[k]);
  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeffs, x));
  out.node(c);
  // The correction is emitted with the same ε the rule uses, so the emitted weights match rule's
  // arithmetic.
  emit_correction(correction(), r, correction_step(tau), tau, c, out);
  return ok_status();
}

Result<double> DiffusionChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  return rule(StepSampler{&f}, i, tau);
}

double DiffusionChernoff::sample_reach(double tau) const {
  // Constant: the widest pair's offset, e.g. a = 1, τ = 0.03 gives 2·sqrt(0.09) = 0.6. Variable:
  // |a_norm_bound| is used in place of the local a, plus 2ε for the correction's outer samples.
  if (const std::optional<double> a = coeffs.uniform_a()) return 2.0 * std::sqrt(3.0 * *a * tau);
  return 2.0 * std::sqrt(3.0 * std::fabs(a_norm_bound) * tau) + 2.0 * correction_step(tau);
}

std::optional<double> DiffusionChernoff::step_reach(double tau) const {
  return constant_rule_reach(coeffs.uniform_a(), 3.0, tau);
}

std::size_t constant_rule_samples(double a, double tau, const Grid1D<double>& grid, std::span<const RuleNode> rule,
                                  StencilSample (&out)[FixedStencil::kMaxSamples]) {
  // h is formed in long double from the grid's ends rather than from spacing().
  // constant_rule_stencil rejects n < 4 before calling, so n − 1 is not zero there.
  const long double h = (static_cast<long double>(grid.xmax) - static_cast<long double>(grid.xmin)) /
                        static_cast<long double>(grid.n - 1);
  const long double at = static_cast<long double>(a) * static_cast<long double>(tau);
  std::size_t count = 0;
  for (const RuleNode& node : rule) {
    // A zero-spread node adds one sample; every other node adds a ± pair, so kFiveNodeRule yields
    // five samples. With a = 1, τ = 0.01 and h = 0.1, spread 1 gives q = 2 and spread 3 gives q ≈
    // 3.46.
    if (node.spread == 0.0L) {
      out[count++] = {node.weight, 0.0L};
      continue;
    }
    const long double q = 2.0L * std::sqrt(node.spread * at) / h;
    out[count++] = {node.weight, q};
    out[count++] = {node.weight, -q};
  }
  return count;
}

std::optional<FixedStencil> constant_rule_stencil(std::optional<double> a, double tau, const Grid1D<double>& grid,
                                                  const GridFn1D<double>& src, std::span<const RuleNode> rule) {
  // The default reach (n − 1)/2 keeps the stencil width 2·reach + 1 within n; n = 9 gives reach 4.
  // An empty src gives 0 and is rejected later by the n < 4 test.
  return constant_rule_stencil(a, tau, grid, src, rule, src.values.empty() ? 0 : (src.values.size() - 1) / 2);
}

std::optional<FixedStencil> constant_rule_stencil(std::optional<double> a, double tau, const Grid1D<double>& grid,
                                                  const GridFn1D<double>& src, std::span<const RuleNode> rule,
                                                  std::size_t max_reach) {
  // Variable or invalid a gives no stencil, so the point rule runs and reports a bad coefficient
  // itself.
  if (!a || !std::isfinite(*a) || *a < 0.0) return std::nullopt;
  const std::size_t n = src.values.size();
  // The stencil is used only when src is sampled septically, has as many values as both grids have
  // nodes (at least four), and shares the kernel's ends.
  if (src.grid.interp.tag != InterpTag::SepticHermite || src.grid.n != n || grid.n != n || n < 4 ||
      src.grid.xmin != grid.xmin || src.grid.xmax != grid.xmax)
    return std::nullopt;
  StencilSample samples[FixedStencil::kMaxSamples];
  const std::size_t count = constant_rule_samples(*a, tau, grid, rule, samples);
  return FixedStencil::of_septic_samples(std::span<const StencilSample>(samples, count), max_reach);
}

std::optional<FixedStencil> DiffusionChernoff::constant_stencil(double tau, const GridFn1D<double>& src) const {
  return constant_rule_stencil(coeffs.uniform_a(), tau, grid, src, kFiveNodeRule);
}

std::optional<FixedStencil> DiffusionChernoff::constant_stencil(double tau, const GridFn1D<double>& src,
                                                                std::size_t max_reach) const {
  return constant_rule_stencil(coeffs.uniform_a(), tau, grid, src, kFiveNodeRule, max_reach);
}

Status DiffusionChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                     ScratchPool<double>& pool) const {
  return diffusion_step(*this, tau, src, dst, pool);
}

Status DiffusionChernoff::apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                              ScratchPool<double>& pool) const {
  // The rule's sample_reach for this τ is passed to the row driver.
  return apply_into_1d_with_rows(*this, tau, src, dst, pool, sample_reach(tau));
}

std::optional<Status> DiffusionChernoff::run_steps(double tau, std::size_t n_steps, GridFn1D<double>& a,
                                        GridFn1D<double>& b, ScratchPool<double>& pool) const {
  return variable_coefficient_steps(*this, tau, n_steps, a, b, pool);
}

}  // namespace quorvane
