/*
 * Implements the real-split Schrödinger stepper: checks for an initial wave and a sampled
 * potential, the stepper's builders, the in-place step and an evolution loop. A step multiplies
 * psi by the phase e^{-iVs} with s = tau/2, solves the Cayley kinetic factor on complex pairs,
 * applies the same phase again and writes back into the state's two real arrays. Phases and Cayley
 * factors are cached for the last (n, tau) pair, so an evolution of one tau prepares them once.
 * The builders check memory before the stepper's buffers are reserved.
 */
#include "schrodinger/schrodinger.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

void phase_factors(std::span<const double> v, double s, std::vector<double>& cos_out, std::vector<double>& sin_out) {
  const std::size_t n = v.size();
  cos_out.resize(n);
  sin_out.resize(n);
  // sincos fills sin then cos for each node in one call.
  for (std::size_t i = 0; i < n; ++i) ::sincos(v[i] * s, &sin_out[i], &cos_out[i]);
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
    // This is (re + i·im)(cos − i·sin). Both inputs are read before either output is written,
    // which is why the outputs may alias the inputs.
    re_out[i] = re * cs + im * sn;
    im_out[i] = im * cs - re * sn;
  }
}

double schrodinger_cayley_ratio(double a0, double s, double h) {
  // For s = 0 the ratio is a0*s, so an h whose square underflowed to zero does not give 0/0. For
  // example, a0 = 1, s = 0.005, h = 0.01 gives r = 0.005/0.0001 = 50.
  if (s == 0.0) return a0 * s;
  return (a0 * s) / (h * h);
}

Status check_psi0_finite(std::span<const double> psi_re, std::span<const double> psi_im, WaveNames names) {
  WorkPoll poll;
  const std::pair<std::span<const double>, const char*> parts[] = {{psi_re, names.re_not_finite},
                                                                   {psi_im, names.im_not_finite}};
  for (const auto& [part, message] : parts) {
    // An index equal to the part's size means every entry is finite; psi_re is scanned in full
    // before psi_im.
    QV_ASSIGN_OR_RETURN(const std::size_t i, first_non_finite_polled(part, poll));
    if (i < part.size()) return Err(CoreError::domain_violation(message, part[i]));
  }
  return ok_status();
}

Status check_wave_lengths(const Grid1D<double>& grid, std::span<const double> psi_re,
                          std::span<const double> psi_im, WaveNames names) {
  if (psi_re.size() != grid.n) return Err(CoreError::length_mismatch(names.re, psi_re.size(), grid.n));
  if (psi_im.size() != grid.n) return Err(CoreError::length_mismatch(names.im, psi_im.size(), grid.n));
  return ok_status();
}

namespace {

// The stepper's potential, phase factors (2), work vectors (3 complex) and
// Cayley factors (2 complex), and the two parts of the state: 15 doubles a node.
void require_stepper_memory(std::size_t n) {
  // Counting the parts: 1 potential + 2 phase + 3 complex work × 2 + 2 complex Cayley × 2 + 2
  // state parts = 15 doubles, so n = 1000 asks for 120000 bytes.
  require_memory(bytes_of(n, (1 + 2 + 3 * 2 + 2 * 2 + 2) * sizeof(double)));
}

}  // namespace

Result<std::vector<double>> sample_potential(const CoeffClosure& potential, const Grid1D<double>& grid) {
  std::vector<double> v(grid.n);
  WorkPoll poll;
  for (std::size_t i = 0; i < grid.n; ++i) {
    QV_ASSIGN_OR_RETURN(const double value, potential.eval(grid.node(i)));
    if (!std::isfinite(value))
      return Err(CoreError::domain_violation("v must be finite at every grid node", value));
    v[i] = value;
    // A failing tick ends the sampling with its error.
    QV_TRY(poll.tick());
  }
  return v;
}

SchrodingerChernoff::SchrodingerChernoff(const Grid1D<double>& grid, std::vector<double> v)
    : grid_(grid), v_(std::move(v)) {
  // Reserving grid.n up front lets step's resizes for a grid.n-value state reuse this capacity.
  for (auto* w : {&work_.w, &work_.b, &work_.y, &cayley_.multiplier, &cayley_.pivot}) w->reserve(grid.n);
  for (auto* w : {&cos_, &sin_}) w->reserve(grid.n);
}

Result<std::pair<SchrodingerChernoff, SchrodingerState>> SchrodingerChernoff::create(
    std::vector<double> psi_re, std::vector<double> psi_im, double xmin, double xmax, std::size_t n,
    BoundaryPolicy<double> boundary, WaveNames names) {
  QV_TRY(check_psi0_finite(psi_re, psi_im, names));
  QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(xmin, xmax, n, boundary));
  QV_TRY(check_wave_lengths(grid, psi_re, psi_im, names));
  require_stepper_memory(n);
  // The free particle gets an all-zero potential; memory was checked before any n-sized vector is
  // built.
  return with_nodes(grid, std::vector<double>(n, 0.0), std::move(psi_re), std::move(psi_im));
}

Result<std::pair<SchrodingerChernoff, SchrodingerState>> SchrodingerChernoff::with_nodes(
    const Grid1D<double>& grid, std::vector<double> v, std::vector<double> psi_re, std::vector<double> psi_im) {
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(GridFn1D<double> re, GridFn1D<double>::create(grid, std::move(psi_re), poll));
  QV_ASSIGN_OR_RETURN(GridFn1D<double> im, GridFn1D<double>::create(grid, std::move(psi_im), poll));
  // The memory check is repeated here because with_nodes is also a public entry point of its own.
  require_stepper_memory(grid.n);
  SchrodingerChernoff stepper(grid, std::move(v));
  return std::pair<SchrodingerChernoff, SchrodingerState>(std::move(stepper),
                                                          SchrodingerState{std::move(re), std::move(im)});
}

Status SchrodingerChernoff::step(SchrodingerState& state, double tau) {
  const std::size_t n = state.psi_re.values.size();
  const double s = tau * 0.5;
  // The phases and the Cayley factors depend on tau only: an evolution's
  // steps share them.
  if (!(prepared_n_ == n && std::bit_cast<std::uint64_t>(prepared_tau_) == std::bit_cast<std::uint64_t>(tau))) {
    // The cache is marked empty first, so a failing prepare_cayley leaves partly written factors
    // that no later call will treat as prepared.
    prepared_n_ = 0;
    const double h = grid_.spacing();
    // The kinetic coefficient is read at x_0 only and applied to every row.
    const double a0 = a_(h * 0.0 + grid_.xmin);
    phase_factors(v_, s, cos_, sin_);
    QV_TRY(prepare_cayley(n, schrodinger_cayley_ratio(a0, s, h), cayley_));
    prepared_n_ = n;
    prepared_tau_ = tau;
  }
  work_.w.resize(n);
  work_.b.resize(n);
  work_.y.resize(n);
  std::vector<double>& re = state.psi_re.values;
  std::vector<double>& im = state.psi_im.values;
  // The products of phase_apply, written into and read from complex pairs.
  for (std::size_t i = 0; i < n; ++i)
    work_.w[i] = Cplx{re[i] * cos_[i] + im[i] * sin_[i], im[i] * cos_[i] - re[i] * sin_[i]};
  apply_cayley(cayley_, work_.w, work_.b, work_.y);
  // The second phase uses the same cached factors, written back into the state in place.
  for (std::size_t i = 0; i < n; ++i) {
    const Cplx y = work_.y[i];
    re[i] = y.re * cos_[i] + y.im * sin_[i];
    im[i] = y.im * cos_[i] - y.re * sin_[i];
  }
  return ok_status();
}

Result<SchrodingerState> evolve_schrodinger(SchrodingerChernoff& stepper, SchrodingerState state, double tau,
                                            std::size_t n_steps) {
  QV_TRY(require_all_finite(state.psi_re.values));
  QV_TRY(require_all_finite(state.psi_im.values));
  for (std::size_t k = 0; k < n_steps; ++k) {
    // No poll before the first step, so one step always runs once the input passes its checks.
    if (k > 0) QV_TRY(poll_interrupt());
    QV_TRY(stepper.step(state, tau));
  }
  // The state was taken by value, so a failure here leaves the caller's own copy unchanged.
  QV_TRY(check_all_finite(state.psi_re.values));
  QV_TRY(check_all_finite(state.psi_im.values));
  return state;
}

}  // namespace quorvane
