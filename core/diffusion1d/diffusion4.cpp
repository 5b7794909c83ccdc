#include "diffusion1d/diffusion4.hpp"

#include <cmath>

#include "foundation/grid_chebyshev.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"
#include "diffusion1d/variable_step.hpp"

namespace quorvane {

namespace {

// Central stencils on x + jε, j = −3..3: order 6 for the first and second
// derivative, order 4 for the third.
constexpr double kFd7D1[7] = {-1.0 / 60.0, 3.0 / 20.0, -3.0 / 4.0, 0.0, 3.0 / 4.0, -3.0 / 20.0, 1.0 / 60.0};
constexpr double kFd7D2[7] = {1.0 / 90.0, -3.0 / 20.0, 3.0 / 2.0, -49.0 / 18.0, 3.0 / 2.0, -3.0 / 20.0, 1.0 / 90.0};
constexpr double kFd7D3[7] = {1.0 / 8.0, -1.0, 13.0 / 8.0, 0.0, -13.0 / 8.0, 1.0, -1.0 / 8.0};

}  // namespace

Diffusion4thChernoff Diffusion4thChernoff::with_chebyshev_sampling(std::size_t m) const {
  Diffusion4thChernoff k = *this;
  k.use_chebyshev = true;
  k.chebyshev_m = m;
  k.step_cache = nullptr;  // its steps keep the point rule
  return k;
}

Diffusion4thChernoff Diffusion4thChernoff::with_octonic_sampling() const {
  Diffusion4thChernoff k = *this;
  k.use_octonic = true;
  k.step_cache = nullptr;  // its steps keep the point rule
  return k;
}

namespace {

// The rule of kernel k with the coefficient view c.
template <class C, class Sample>
Result<double> fourth_order_rule(const Diffusion4thChernoff& k, const C& coeff, const Sample& sample, std::size_t i,
                                 double tau) {
  const double x = k.grid.node(i);
  const double r = local_node(k.grid, i);
  QV_ASSIGN_OR_RETURN(const double base, drifted_five_node_rule(coeff, sample, x, r, tau));

  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeff, x));
  if (c.a1 == 0.0 && c.a2 == 0.0) return base;

  const double eps = k.correction_step(tau);
  QV_ASSIGN_OR_RETURN(const double d1u, central_fd<3>(sample, kFd7D1, 1, r, eps, false));
  QV_ASSIGN_OR_RETURN(const double d2u, central_fd<3>(sample, kFd7D2, 2, r, eps, false));
  QV_ASSIGN_OR_RETURN(const double d3u, central_fd<3>(sample, kFd7D3, 3, r, eps, false));
  return high_order_corrected(base, tau, c, d1u, d2u, d3u);
}

}  // namespace

template <class Sample>
Result<double> Diffusion4thChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  if (const std::optional<double> a = uniform_a()) return fourth_order_rule(*this, UniformCoeff{*a}, sample, i, tau);
  return fourth_order_rule(*this, in_force(), sample, i, tau);
}

double Diffusion4thChernoff::correction_step(double tau) const {
  // The step scales like τ^(3/4) so that the differences' truncation error
  // stays below the scheme's own for large τ.
  return std::fmax(3.0 * grid.spacing(), std::pow(tau, 0.75));
}

CorrectionStencils Diffusion4thChernoff::correction() const { return {3, kFd7D1, kFd7D2, kFd7D3}; }

template <class Out>
Status Diffusion4thChernoff::sample_weights(std::size_t i, double tau, Out& out) const {
  const double x = grid.node(i);
  const double r = local_node(grid, i);
  const InForce coeff = in_force();
  QV_ASSIGN_OR_RETURN(const FiveNodes nodes, drifted_five_nodes(coeff, x, r, tau));
  for (int k = 0; k < 5; ++k) out.sample(nodes[k], kFiveNodeWeights[k]);
  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeff, x));
  out.node(c);
  if (c.a1 == 0.0 && c.a2 == 0.0) return ok_status();
  emit_correction(correction(), r, correction_step(tau), tau, c, out);
  return ok_status();
}

Result<double> Diffusion4thChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  return rule(StepSampler{&f}, i, tau);
}

namespace {

// The point rule sampling through a Chebyshev interpolant whose node values
// were computed once for the whole step.  The interpolant's value at every
// position is the one the per-sample Chebyshev sampler computes (same node
// values, same barycentric evaluation), so the step is bit-identical to
// sampling the Chebyshev copy node by node, at 1/(m+1) of the septic work.
struct CachedChebyshevRule {
  const Diffusion4thChernoff* kernel;
  const Grid1D<double>* grid;  // the kernel's grid with the Chebyshev kind
  const double* values;        // the step's source values
  const double* nodes;         // the m + 1 Chebyshev node values

  Result<double> apply_at(const GridFn1D<double>&, std::size_t i, double tau) const {
    // A sample at local coordinate r is taken at r on the grid shifted to
    // xmin = 0, as sample_local does.
    return kernel->rule(
        [this](double r) -> Result<double> {
          QV_TRY(check_sample_local(*grid, r));
          return chebyshev_interpolate_local_f64(values, *grid, grid->interp.m, nodes, r);
        },
        i, tau);
  }
};

}  // namespace

const GridFn1D<double>* Diffusion4thChernoff::sampling_substitute(const GridFn1D<double>& src,
                                                                  GridFn1D<double>& tmp) const {
  if (!use_octonic && !use_chebyshev) return &src;
  tmp.grid = grid;
  tmp.grid.interp = use_octonic ? InterpKind::octonic() : InterpKind::chebyshev(chebyshev_m, 0);
  tmp.values = src.values;
  return &tmp;
}

Status Diffusion4thChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                        ScratchPool<double>& pool) const {
  // With Chebyshev sampling every sample would recompute the same m + 1 septic
  // node values; compute them once per step instead.  An invalid m takes the
  // per-sample path, which reports it exactly where a sample first needs it.
  if ((use_chebyshev || use_octonic) && !uniform_a()) {
    // Another interpolant: the variable coefficient keeps the point rule,
    // within the same stability region.
    QV_TRY(check_step_tau(tau));
    QV_TRY(check_variable_step(*this, tau));
  }
  if (use_chebyshev && !use_octonic && chebyshev_m_valid(chebyshev_m)) {
    QV_TRY(check_kernel_step(*this, tau, src));
    Grid1D<double> cheb = grid;
    cheb.interp = InterpKind::chebyshev(chebyshev_m, 0);
    double nodes[kChebyshevMaxM + 1];
    chebyshev_node_values_local_f64(src.values.data(), cheb, chebyshev_m, nodes);
    const CachedChebyshevRule cached{this, &cheb, src.values.data(), nodes};
    return parallel_apply_into_1d(cached, tau, src, dst);
  }
  if (use_octonic || use_chebyshev) return parallel_apply_into_1d(*this, tau, src, dst);
  return diffusion_step(*this, tau, src, dst, pool);
}

std::optional<FixedStencil> Diffusion4thChernoff::constant_stencil(double tau, const GridFn1D<double>& src) const {
  if (use_octonic || use_chebyshev) return std::nullopt;
  return constant_rule_stencil(uniform_a(), tau, grid, src, kFiveNodeRule);
}

std::optional<double> Diffusion4thChernoff::step_reach(double tau) const {
  return constant_rule_reach(uniform_a(), 3.0, tau);
}

double Diffusion4thChernoff::sample_reach(double tau) const {
  if (const std::optional<double> a = uniform_a()) return 2.0 * std::sqrt(3.0 * *a * tau);
  return 2.0 * std::sqrt(3.0 * std::fabs(a_norm_bound) * tau) + 3.0 * correction_step(tau);
}

Status Diffusion4thChernoff::apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                 ScratchPool<double>& pool) const {
  // The sampling options sample another interpolant: the step keeps its path.
  if (use_octonic || use_chebyshev) return apply_into(tau, src, dst, pool);
  return apply_into_1d_with_rows(*this, tau, src, dst, pool, sample_reach(tau));
}

std::optional<Status> Diffusion4thChernoff::run_steps(double tau, std::size_t n_steps, GridFn1D<double>& a,
                                        GridFn1D<double>& b, ScratchPool<double>& pool) const {
  if (use_octonic || use_chebyshev) return std::nullopt;
  return variable_coefficient_steps(*this, tau, n_steps, a, b, pool);
}

}  // namespace quorvane
