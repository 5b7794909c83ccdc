/*
 * Advances a grid function by one step of exp(τL) for the zero-flux three-point diffusion
 * operator, using a scaled truncated Taylor series. apply_into first runs expmv_step_checks and
 * turns τ = 0 into a copy. It then takes five pool buffers and evaluates each node's two face
 * coefficients once. expmv_zero_flux_substeps advances a copy of the source in place, and dst is
 * written only once the result is finite.
 */
#include "diffusion1d/diffusion_expmv.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane {

Status expmv_step_checks(double tau, std::size_t n) {
  // -0.0 passes; NaN fails the comparison.
  if (!(std::isfinite(tau) && tau >= 0.0))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  if (n < 3)
    return Err(CoreError::domain_violation("expmv requires >= 3 grid points",
                                           static_cast<double>(n)));
  return ok_status();
}

Status expmv_zero_flux_substeps(const std::vector<double>& face_right,
                                const std::vector<double>& face_left, double dx_squared,
                                double tau_sub, ExpmvParams params, std::vector<double>& v,
                                std::vector<double>& term, std::vector<double>& z) {
  const std::size_t n = v.size();
  // Each sub-step applies the degree-m Taylor polynomial: term_k = (tau_sub/k)·L·term_{k−1} from
  // term_0 = v, so v gains tau_sub^k·L^k·v/k! for k = 1..m.
  for (std::uint32_t sub = 0; sub < params.s; ++sub) {
    QV_TRY(poll_interrupt());
    term = v;
    for (std::uint32_t k = 1; k <= params.m; ++k) {
      // z = L term.  At node 0 the left difference is term[0] - term[0]; it is
      // still multiplied by its face value so that a non-finite coefficient
      // there shows in the result.
      for (std::size_t i = 0; i < n; ++i) {
        // Clamped indices give zero flux: for n = 3, node 2 reads right = term[2], so its right
        // difference is 0.
        const double left = term[i > 0 ? i - 1 : 0];
        const double right = term[i + 1 < n ? i + 1 : n - 1];
        z[i] = (face_right[i] * (right - term[i]) - face_left[i] * (term[i] - left)) / dx_squared;
      }
      const double c = tau_sub / static_cast<double>(k);
      for (std::size_t i = 0; i < n; ++i) {
        // z holds all of L·term before term is overwritten, since each z[i] reads term's
        // neighbours.
        term[i] = z[i] * c;
        v[i] = v[i] + term[i];
      }
    }
  }
  return ok_status();
}

DiffusionExpmvChernoff DiffusionExpmvChernoff::unit(const Grid1D<double>& grid) {
  const double dx = grid.spacing();
  // For a ≡ 1 each row of L has absolute sum (1 + 2 + 1)/dx² = 4/dx²; dx = 0.1 gives 400.
  return DiffusionExpmvChernoff{Diffusion4thChernoff::unit(grid), grid, 4.0 / (dx * dx)};
}


Status DiffusionExpmvChernoff::apply_into(double tau, const GridFn1D<double>& src,
                                          GridFn1D<double>& dst, ScratchPool<double>& pool) const {
  const std::size_t n = src.values.size();
  QV_TRY(expmv_step_checks(tau, n));
  // A zero step copies src without computing params or calling a.
  if (tau == 0.0) {
    dst.values.assign(src.values.begin(), src.values.end());
    return ok_status();
  }
  QV_ASSIGN_OR_RETURN(const ExpmvParams params, expmv_params(norm_bound, tau));

  std::vector<double> v = pool.take(n);
  std::vector<double> term = pool.take(n);
  std::vector<double> z = pool.take(n);
  std::vector<double> face_right = pool.take(n);
  std::vector<double> face_left = pool.take(n);
  auto give_back = [&] {
    for (std::vector<double>* buf : {&v, &term, &z, &face_right, &face_left}) {
      buf->clear();
      pool.give(std::move(*buf));
    }
  };

  const auto coefficient = base.in_force();
  const Grid1D<double>& g = base.grid;
  const double dx = g.spacing();
  const double dx_squared = dx * dx;
  const double half = 0.5 * dx;
  // Right face first, node by node: the order in which a is called is part
  // of the contract for coefficients with side effects (Python callables).
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) * dx + g.xmin;
    Result<double> right = coefficient.a(x + half);
    // The left face is read only if the right one succeeded; the first failure is returned after
    // the buffers go back to the pool.
    Result<double> left = right.ok() ? coefficient.a(x - half) : right;
    if (!left.ok() || !right.ok()) {
      give_back();
      return Err(right.ok() ? left.error() : right.error());
    }
    face_right[i] = *right;
    face_left[i] = *left;
  }
  std::copy(src.values.begin(), src.values.end(), v.begin());
  const double tau_sub = tau / static_cast<double>(params.s);
  Status s = expmv_zero_flux_substeps(face_right, face_left, dx_squared, tau_sub, params, v, term, z);
  // dst keeps its old values if the sub-steps or the finite check fail.
  if (s.ok()) s = check_all_finite(v);
  if (s.ok()) dst.values.assign(v.begin(), v.end());
  give_back();
  return s;
}

}  // namespace quorvane
