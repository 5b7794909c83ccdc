/*
 * Builds and applies the variable-coefficient axis factors of a symmetric tensor-train Chernoff
 * step. varcoef_residual turns an axis's a, b, v samples into the periodic residual R and the mean
 * abar, and varcoef_axis_plan adds the circulant kernel of exp(x abar Delta_h).
 * VarCoefTtChernoff::step runs varcoef_axis_factor over the cores in the order 0..d-2, d-1, d-2..0
 * and then tt_round, with every factor and the rounding sharing the train's exponent and the poll.
 */
#include "tensor_train/tt_varcoef.hpp"

#include <algorithm>
#include <cmath>

#include "tensor_train/tt_chernoff.hpp"
#include "tensor_train/tt_round.hpp"
#include "tensor_train/tt_scale.hpp"

namespace quorvane {

VarCoefResidual varcoef_residual(const std::vector<double>& a, const std::vector<double>& b,
                                 const std::vector<double>& v, double h) {
  const std::size_t m = a.size();
  VarCoefResidual out;
  double sum = 0.0;
  for (double x : a) sum += x;
  // The mean of a goes to the exactly applied circulant and R keeps only the rest: for a constant
  // a (every a_i = abar) the diffusion terms cancel, leaving lower = -b_i/(2h), diag = v_i and
  // upper = b_i/(2h).
  out.abar = sum / static_cast<double>(m);
  const double abar = out.abar;
  const double h2 = h * h, hb = 2.0 * h;
  out.r.lower.resize(m);
  out.r.diag.resize(m);
  out.r.upper.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Face averages on the periodic grid: node 0's left neighbour wraps to m-1, so its am is
    // (a[m-1] + a[0])/2.
    const double am = (a[(i + m - 1) % m] + a[i]) * 0.5;
    const double ap = (a[i] + a[(i + 1) % m]) * 0.5;
    const double vi = v.empty() ? 0.0 : v[i];
    out.r.lower[i] = (am / h2 - b[i] / hb) - abar / h2;
    out.r.diag[i] = (vi - (am + ap) / h2) + (abar + abar) / h2;
    out.r.upper[i] = (ap / h2 + b[i] / hb) - abar / h2;
  }
  return out;
}

void periodic_taylor2_apply(double* u, std::size_t n, std::size_t width, const PeriodicTridiag& r, double y,
                            double* p, double* q) {
  // Returns first for n == 0, where the modular neighbour indices would divide by zero; p and q
  // must not overlap u, since apply_r reads all of src while it writes dst.
  if (n == 0) return;
  auto apply_r = [&](const double* src, double* dst) {
    for (std::size_t k = 0; k < n; ++k) {
      const double* up = src + ((k + 1) % n) * width;
      const double* uc = src + k * width;
      const double* um = src + ((k + n - 1) % n) * width;
      double* out = dst + k * width;
      const double lo = r.lower[k], di = r.diag[k], hi = r.upper[k];
      for (std::size_t f = 0; f < width; ++f) out[f] = hi * up[f] + (di * uc[f] + lo * um[f]);
    }
  };
  apply_r(u, p);
  apply_r(p, q);
  const double l = (0.5 * y) * y;
  for (std::size_t k = 0; k < n * width; ++k) u[k] = (p[k] * y + u[k]) + q[k] * l;
}

VarCoefAxisFactor varcoef_axis_plan(const std::vector<double>& a, const std::vector<double>& b,
                                    const std::vector<double>& v, double h, double x) {
  VarCoefResidual res = varcoef_residual(a, b, v, h);
  const std::size_t n = a.size();
  const AxisSymbols sym = periodic_laplacian_symbols(n, h);
  std::vector<double> e(n);
  for (std::size_t k = 0; k < n; ++k) e[k] = std::exp((sym.lambda[k] * res.abar) * x);
  return VarCoefAxisFactor{std::move(res.r), x, circulant_kernel(e, Twiddles(n))};
}

Status varcoef_axis_factor(TtCore& core, const VarCoefAxisFactor& plan, long long& exponent, WorkPoll& poll) {
  const std::size_t n = core.n, Rl = core.r_left, Rr = core.r_right;
  // An empty core returns before the scaling, so the exponent stays unchanged.
  if (n == 0 || Rl == 0 || Rr == 0) return ok_status();
  // Near unit size (tt_scale_exponent): R^2 u of data near the top of the double
  // range would overflow where the factor's result does not.
  bring_near_unit(core.data, exponent);
  // For each left index alpha the n x Rr block of core data holds Rr fibres
  // side by side; every operation runs on the whole block.
  std::vector<double> p(n * Rr), q(n * Rr), w(n * Rr);
  const std::vector<double>& c = plan.kernel;
  for (std::size_t alpha = 0; alpha < Rl; ++alpha) {
    double* u = core.data.data() + alpha * n * Rr;
    periodic_taylor2_apply(u, n, Rr, plan.r, 0.5 * plan.x, p.data(), q.data());
    for (std::size_t i = 0; i < n; ++i) {
      double* out = w.data() + i * Rr;
      for (std::size_t f = 0; f < Rr; ++f) out[f] = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        // Entry (i, j) of the circulant is kernel[(i - j) mod n]; with n = 4, i = 0, j = 1 it
        // reads kernel[3]. The product goes into w because every output row reads every input row
        // of the block.
        const double cij = c[(i + n - j) % n];
        const double* src = u + j * Rr;
        for (std::size_t f = 0; f < Rr; ++f) out[f] += cij * src[f];
      }
      // On an interrupt the factor returns here: earlier blocks are fully stepped, and this block
      // has had only its first T applied.
      QV_TRY(poll.tick(n * Rr));
    }
    std::copy(w.begin(), w.end(), u);
    periodic_taylor2_apply(u, n, Rr, plan.r, 0.5 * plan.x, p.data(), q.data());
  }
  return ok_status();
}

Result<VarCoefTtChernoff> VarCoefTtChernoff::create(std::vector<std::vector<double>> a_axis,
                                                    std::vector<std::vector<double>> b_axis,
                                                    std::vector<std::vector<double>> v_axis,
                                                    std::vector<std::pair<double, double>> domain, double eps_round) {
  const std::size_t d = a_axis.size();
  if (d == 0) return Err(CoreError::var_coef_out_of_class("d must be >= 1"));
  if (b_axis.size() != d || v_axis.size() != d || domain.size() != d)
    return Err(CoreError::var_coef_out_of_class("a_axis, b_axis, v_axis, domain must all have length d"));
  for (std::size_t j = 0; j < d; ++j) {
    const std::size_t n = a_axis[j].size();
    if (n < 2) return Err(CoreError::var_coef_out_of_class("n_j must be >= 2"));
    if (b_axis[j].size() != n)
      return Err(CoreError::var_coef_out_of_class("b_axis[j] length must equal a_axis[j] length"));
    if (!v_axis[j].empty() && v_axis[j].size() != n)
      return Err(CoreError::var_coef_out_of_class("v_axis[j] length must equal a_axis[j] length or be empty"));
    // !(x > 0.0) also rejects NaN.
    for (double x : a_axis[j])
      if (!(x > 0.0)) return Err(CoreError::var_coef_out_of_class("a_axis[j][i] must be > 0 (parabolicity)"));
  }
  return VarCoefTtChernoff{std::move(a_axis), std::move(b_axis), std::move(v_axis), std::move(domain), eps_round};
}

double VarCoefTtChernoff::spacing(std::size_t j) const {
  return axis_spacing(domain[j].first, domain[j].second, a_axis[j].size());
}

VarCoefTtChernoff::Plan VarCoefTtChernoff::plan(double tau) const {
  Plan p;
  const std::size_t d = ndim();
  const double half = 0.5 * tau;
  // For d = 1 no half plans are built, and the single axis gets only the full factor.
  for (std::size_t j = 0; j + 1 < d; ++j)
    p.half.push_back(varcoef_axis_plan(a_axis[j], b_axis[j], v_axis[j], spacing(j), half));
  p.full = varcoef_axis_plan(a_axis[d - 1], b_axis[d - 1], v_axis[d - 1], spacing(d - 1), tau);
  return p;
}

Status VarCoefTtChernoff::step(std::vector<TtCore>& cores, const Plan& plan, long long& exponent,
                               WorkPoll& poll) const {
  const std::size_t d = ndim();
  for (std::size_t j = 0; j + 1 < d; ++j) QV_TRY(varcoef_axis_factor(cores[j], plan.half[j], exponent, poll));
  QV_TRY(varcoef_axis_factor(cores[d - 1], plan.full, exponent, poll));
  // j-- > 0 visits d-2 down to 0, and nothing when d = 1. For d = 3 the axes run 0, 1 (tau/2), 2
  // (tau), 1, 0 (tau/2), so every axis advances by tau in total.
  for (std::size_t j = d - 1; j-- > 0;) QV_TRY(varcoef_axis_factor(cores[j], plan.half[j], exponent, poll));
  return tt_round(cores, eps_round, exponent, poll);
}

}  // namespace quorvane
