#include "schrodinger/schrodinger.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

void tridiag_apply(std::size_t n, std::span<const double> a, std::vector<double>& out, double w, double x) {
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double right = i + 1 < n ? a[i + 1] : 0.0;
    const double left = i > 0 ? a[i - 1] : 0.0;
    out[i] = x * right + (w * a[i] + x * left);
  }
}

void phase_factors(std::span<const double> v, double s, std::vector<double>& cos_out, std::vector<double>& sin_out) {
  const std::size_t n = v.size();
  cos_out.resize(n);
  sin_out.resize(n);
  for (std::size_t i = 0; i < n; ++i) ::sincos(v[i] * s, &sin_out[i], &cos_out[i]);
}

void phase_apply(std::span<const double> re_in, std::span<const double> im_in, std::span<const double> cs,
                 std::span<const double> sn, std::span<double> re_out, std::span<double> im_out) {
  const std::size_t n = re_out.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double re = re_in[i];
    const double im = im_in[i];
    re_out[i] = re * cs[i] + im * sn[i];
    im_out[i] = im * cs[i] - re * sn[i];
  }
}

void phase_half_step(std::span<const double> re_in, std::span<const double> im_in, std::span<const double> v,
                     double s, std::span<double> re_out, std::span<double> im_out) {
  const std::size_t n = re_out.size();
  for (std::size_t i = 0; i < n; ++i) {
    double sn;
    double cs;
    ::sincos(v[i] * s, &sn, &cs);
    const double re = re_in[i];
    const double im = im_in[i];
    re_out[i] = re * cs + im * sn;
    im_out[i] = im * cs - re * sn;
  }
}

void schrodinger_cayley_factor(std::size_t n, SchrodingerScratch& work, double x, CayleyMultipliers& mult) {
  const double w = -2.0 * x;
  std::vector<double>& d = work[8];
  std::vector<double>& e = work[9];
  std::vector<double>& g = work[10];
  d.resize(n);
  e.resize(n);
  g.resize(n);
  mult.l.resize(n);
  mult.m.resize(n);
  const double end_diag = x * x + (w * w + 1.0);
  const double inner_diag = (x + x) * x + (w * w + 1.0);
  const double first_off = (w + w) * x;
  const double second_off = x * x;
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = (i == 0 || i + 1 == n) ? end_diag : inner_diag;
    e[i] = first_off;
    g[i] = second_off;
  }
  // Symmetric elimination without pivoting: one update of e[i+1] serves the
  // upper and the lower band entry.
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n) {
      const double l = e[i] / d[i];
      d[i + 1] -= e[i] * l;
      if (i + 2 < n) e[i + 1] -= l * g[i];
      mult.l[i] = l;
    }
    if (i + 2 < n) {
      const double m = g[i] / d[i];
      d[i + 2] -= g[i] * m;
      mult.m[i] = m;
    }
  }
}

void schrodinger_cayley_solve(std::size_t n, SchrodingerScratch& work, double x, const CayleyMultipliers& mult) {
  if (n == 0) {
    for (auto& v : work) v.clear();
    return;
  }
  const double w = -2.0 * x;
  std::vector<double>& u = work[0];
  std::vector<double>& v = work[1];
  tridiag_apply(n, v, work[2], w, x);
  tridiag_apply(n, u, work[3], w, x);
  tridiag_apply(n, work[2], work[4], w, x);
  const std::vector<double>& bv = work[2];
  const std::vector<double>& bu = work[3];
  const std::vector<double>& b2v = work[4];
  std::vector<double>& rhs = work[5];
  rhs.resize(n);
  for (std::size_t i = 0; i < n; ++i) rhs[i] = (v[i] - b2v[i]) - (bu[i] + bu[i]);

  const std::vector<double>& d = work[8];
  const std::vector<double>& e = work[9];
  const std::vector<double>& g = work[10];
  std::vector<double>& f = work[11];
  f.assign(rhs.begin(), rhs.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n) f[i + 1] -= mult.l[i] * f[i];
    if (i + 2 < n) f[i + 2] -= mult.m[i] * f[i];
  }
  std::vector<double>& r = work[6];
  r.resize(n);
  r[n - 1] = f[n - 1] / d[n - 1];
  if (n >= 2) r[n - 2] = (f[n - 2] - r[n - 1] * e[n - 2]) / d[n - 2];
  if (n >= 3)
    for (std::size_t j = n - 2; j-- > 0;) r[j] = (f[j] - r[j + 1] * e[j] - g[j] * r[j + 2]) / d[j];

  tridiag_apply(n, r, work[7], w, x);
  const std::vector<double>& br = work[7];
  for (std::size_t j = 0; j < n; ++j) u[j] = (bv[j] + br[j]) + u[j];
  std::swap(work[1], work[6]);
}

void schrodinger_cayley_step(std::size_t n, SchrodingerScratch& work, double x) {
  CayleyMultipliers mult;
  schrodinger_cayley_factor(n, work, x, mult);
  schrodinger_cayley_solve(n, work, x, mult);
}

Status check_psi0_finite(std::span<const double> psi_re, std::span<const double> psi_im) {
  for (const std::span<const double> part : {psi_re, psi_im})
    for (const double value : part)
      if (!std::isfinite(value)) return Err(CoreError::domain_violation("psi0 contains NaN or Inf", value));
  return ok_status();
}

Status check_wave_lengths(const Grid1D<double>& grid, std::span<const double> psi_re,
                          std::span<const double> psi_im) {
  for (const std::size_t len : {psi_re.size(), psi_im.size()})
    if (len != grid.n)
      return Err(CoreError::domain_violation("values.len() must equal grid.n", static_cast<double>(len)));
  return ok_status();
}

namespace {

// The stepper's potential and work vectors, and the two parts of the state.
void require_stepper_memory(std::size_t n) {
  require_memory(bytes_of(n, (std::tuple_size_v<SchrodingerScratch> + 7) * sizeof(double)));
}

}  // namespace

Result<std::vector<double>> sample_potential(const CoeffClosure& potential, const Grid1D<double>& grid) {
  std::vector<double> v(grid.n);
  for (std::size_t i = 0; i < grid.n; ++i) {
    QV_ASSIGN_OR_RETURN(const double value, potential.eval(grid.node(i)));
    if (!std::isfinite(value))
      return Err(CoreError::domain_violation("SchrodingerChernoff: V(x_i) must be finite at all grid nodes", value));
    v[i] = value;
  }
  return v;
}

SchrodingerChernoff::SchrodingerChernoff(const Grid1D<double>& grid, std::vector<double> v)
    : grid_(grid), v_(std::move(v)) {
  for (auto& w : work_) w.reserve(grid.n);
  for (auto* w : {&cos_, &sin_, &mult_.l, &mult_.m}) w->reserve(grid.n);
}

Result<std::pair<SchrodingerChernoff, SchrodingerState>> SchrodingerChernoff::create(
    std::vector<double> psi_re, std::vector<double> psi_im, double xmin, double xmax, std::size_t n,
    BoundaryPolicy<double> boundary) {
  QV_TRY(check_psi0_finite(psi_re, psi_im));
  QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(xmin, xmax, n, boundary));
  QV_TRY(check_wave_lengths(grid, psi_re, psi_im));
  require_stepper_memory(n);
  return with_nodes(grid, std::vector<double>(n, 0.0), std::move(psi_re), std::move(psi_im));
}

Result<std::pair<SchrodingerChernoff, SchrodingerState>> SchrodingerChernoff::with_nodes(
    const Grid1D<double>& grid, std::vector<double> v, std::vector<double> psi_re, std::vector<double> psi_im) {
  QV_ASSIGN_OR_RETURN(GridFn1D<double> re, GridFn1D<double>::create(grid, std::move(psi_re)));
  QV_ASSIGN_OR_RETURN(GridFn1D<double> im, GridFn1D<double>::create(grid, std::move(psi_im)));
  require_stepper_memory(grid.n);
  SchrodingerChernoff stepper(grid, std::move(v));
  return std::pair<SchrodingerChernoff, SchrodingerState>(std::move(stepper),
                                                          SchrodingerState{std::move(re), std::move(im)});
}

void SchrodingerChernoff::step(SchrodingerState& state, double tau) {
  const std::size_t n = state.psi_re.values.size();
  const double s = tau * 0.5;
  const double h = grid_.spacing();
  const double a0 = a_(h * 0.0 + grid_.xmin);
  const double x = (-a0 * s) / (h * h);
  // The phases and the elimination depend on tau only: an evolution's steps
  // share them.
  if (!(prepared_n_ == n && std::bit_cast<std::uint64_t>(prepared_tau_) == std::bit_cast<std::uint64_t>(tau))) {
    phase_factors(v_, s, cos_, sin_);
    schrodinger_cayley_factor(n, work_, x, mult_);
    prepared_n_ = n;
    prepared_tau_ = tau;
  }
  work_[0].resize(n);
  work_[1].resize(n);
  phase_apply(state.psi_re.values, state.psi_im.values, cos_, sin_, work_[0], work_[1]);
  schrodinger_cayley_solve(n, work_, x, mult_);
  phase_apply(work_[0], work_[1], cos_, sin_, state.psi_re.values, state.psi_im.values);
}

Result<SchrodingerState> evolve_schrodinger(SchrodingerChernoff& stepper, SchrodingerState state, double tau,
                                            std::size_t n_steps) {
  QV_TRY(check_all_finite(state.psi_re.values));
  QV_TRY(check_all_finite(state.psi_im.values));
  for (std::size_t k = 0; k < n_steps; ++k) {
    if (k > 0) QV_TRY(poll_interrupt());
    stepper.step(state, tau);
  }
  QV_TRY(check_all_finite(state.psi_re.values));
  QV_TRY(check_all_finite(state.psi_im.values));
  return state;
}

}  // namespace quorvane
