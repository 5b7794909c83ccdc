#include "diffusion4.hpp"

#include <cmath>

#include "grid_chebyshev.hpp"
#include "parallel1d.hpp"
#include "sample.hpp"

namespace quorvane {

namespace {

// Central stencils on x + jε, j = −3..3: order 6 for the first and second
// derivative, order 4 for the third.
constexpr double kFd7D1[7] = {-1.0 / 60.0, 3.0 / 20.0, -3.0 / 4.0, 0.0, 3.0 / 4.0, -3.0 / 20.0, 1.0 / 60.0};
constexpr double kFd7D2[7] = {1.0 / 90.0, -3.0 / 20.0, 3.0 / 2.0, -49.0 / 18.0, 3.0 / 2.0, -3.0 / 20.0, 1.0 / 90.0};
constexpr double kFd7D3[7] = {1.0 / 8.0, -1.0, 13.0 / 8.0, 0.0, -13.0 / 8.0, 1.0, -1.0 / 8.0};

template <class Sample>
Result<double> fd7_with(const Sample& sample, const double (&c)[7], int k, double x, double eps) {
  double vals[7];
  for (int j = -3; j <= 3; ++j) {
    QV_ASSIGN_OR_RETURN(vals[j + 3], sample(x + static_cast<double>(j) * eps));
  }
  double s = 0.0;
  for (int j = 0; j < 7; ++j) s += c[j] * vals[j];
  double scale = eps;
  for (int p = 1; p < k; ++p) scale *= eps;
  return s / scale;
}

}  // namespace

Result<double> fd7_derivative(const GridFn1D<double>& u, const double (&c)[7], int k, double x, double eps) {
  return fd7_with([&u](double y) { return sample_f64(u, y); }, c, k, x, eps);
}

Diffusion4thChernoff Diffusion4thChernoff::unit(const Grid1D<double>& grid) {
  Diffusion4thChernoff k;
  k.grid = grid;
  return k;
}

Diffusion4thChernoff Diffusion4thChernoff::with_closures(const Grid1D<double>& grid, SharedCoeff a, SharedCoeff a_prime,
                                    SharedCoeff a_double_prime, double a_norm_bound) {
  return with_closure_override<Diffusion4thChernoff>(grid, std::move(a), std::move(a_prime), std::move(a_double_prime),
                                               a_norm_bound);
}

Diffusion4thChernoff Diffusion4thChernoff::with_chebyshev_sampling(std::size_t m) const {
  Diffusion4thChernoff k = *this;
  k.use_chebyshev = true;
  k.chebyshev_m = m;
  return k;
}

Diffusion4thChernoff Diffusion4thChernoff::with_octonic_sampling() const {
  Diffusion4thChernoff k = *this;
  k.use_octonic = true;
  return k;
}

template <class Sample>
Result<double> Diffusion4thChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  const double x = grid.node(i);
  const double h = grid.spacing();
  const double half = tau / 2.0;
  const bool constant = effective_is_constant(*this);

  double ap_x = 0.0;
  if (!constant) {
    QV_ASSIGN_OR_RETURN(ap_x, effective_a_prime(*this, x));
  }
  const double xm = x + half * ap_x;
  QV_ASSIGN_OR_RETURN(const double am, effective_a(*this, xm));
  QV_TRY(check_ellipticity(am, xm));
  const double d1 = 2.0 * std::sqrt(tau * am);
  const double d3 = 2.0 * std::sqrt(3.0 * am * tau);

  const double offsets[5] = {0.0, d1, -d1, d3, -d3};
  double nodes[5];
  for (int k = 0; k < 5; ++k) {
    const double y = xm + offsets[k];
    double ap_y = 0.0;
    if (!constant) {
      QV_ASSIGN_OR_RETURN(ap_y, effective_a_prime(*this, y));
    }
    nodes[k] = y + half * ap_y;
  }
  double u[5];
  for (int k = 0; k < 5; ++k) {
    QV_ASSIGN_OR_RETURN(u[k], sample(nodes[k]));
  }
  const double base = kFiveNodeW0 * u[0] + kFiveNodeW1 * (u[1] + u[2]) + kFiveNodeW3 * (u[3] + u[4]);

  // The correction's finite-difference step scales like τ^(3/4) so that its
  // truncation error stays below the scheme's own for large τ.
  const double q = std::pow(tau, 0.75);
  QV_ASSIGN_OR_RETURN(const double a0, effective_a(*this, x));
  QV_ASSIGN_OR_RETURN(const double a1, effective_a_prime(*this, x));
  QV_ASSIGN_OR_RETURN(const double a2, effective_a_double_prime(*this, x));
  if (a1 == 0.0 && a2 == 0.0) return base;

  const double eps = std::fmax(3.0 * h, q);
  QV_ASSIGN_OR_RETURN(const double d1u, fd7_with(sample, kFd7D1, 1, x, eps));
  QV_ASSIGN_OR_RETURN(const double d2u, fd7_with(sample, kFd7D2, 2, x, eps));
  QV_ASSIGN_OR_RETURN(const double d3u, fd7_with(sample, kFd7D3, 3, x, eps));
  return base + tau * tau * (a0 * a1 * d3u + (a0 * a2 / 2.0) * d2u + (a1 * a2 / 4.0) * d1u);
}

Result<double> Diffusion4thChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  return rule([&f](double y) { return sample_f64(f, y); }, i, tau);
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
    return kernel->rule(
        [this](double y) -> Result<double> {
          return chebyshev_interpolate_f64(values, *grid, grid->interp.m, nodes, y);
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
                                        ScratchPool<double>&) const {
  // With Chebyshev sampling every sample would recompute the same m + 1 septic
  // node values; compute them once per step instead.  An invalid m takes the
  // per-sample path, which reports it exactly where a sample first needs it.
  if (use_chebyshev && !use_octonic && chebyshev_m_valid(chebyshev_m)) {
    if (!(tau >= 0.0) || !std::isfinite(tau))
      return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
    Grid1D<double> cheb = grid;
    cheb.interp = InterpKind::chebyshev(chebyshev_m, 0);
    double nodes[kChebyshevMaxM + 1];
    chebyshev_node_values_f64(src.values.data(), cheb, chebyshev_m, nodes);
    const CachedChebyshevRule cached{this, &cheb, src.values.data(), nodes};
    return parallel_apply_into_1d(cached, tau, src, dst);
  }
  return parallel_apply_into_1d(*this, tau, src, dst);
}

}  // namespace quorvane
