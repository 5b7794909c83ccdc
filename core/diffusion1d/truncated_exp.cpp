/*
 * Computes one step of the degree-4 Taylor polynomial of exp(τL) for the three-point
 * divergence-form stencil. truncated_exp_checks validates τ, the bound, the CFL condition and
 * src's length in that order. truncated_exp_powers then fills four pool vectors with L u, L² u, L³
 * u and L⁴ u, each pass reading the previous vector through a BorrowedGridFn. apply_into samples
 * src and the four powers at each node and sums them with weights τ^k/k!. The vectors go back to
 * the pool on success and are freed when a pass fails.
 */
#include "diffusion1d/truncated_exp.hpp"

#include <cmath>
#include <utility>

#include "foundation/sample.hpp"

namespace quorvane {

namespace {

Status truncated_exp_checks(double tau, double a_norm_bound, TruncatedExpCfl cfl, const GridFn1D<double>& src) {
  if (!(std::isfinite(tau) && tau >= 0.0))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  if (!(std::isfinite(a_norm_bound) && a_norm_bound > 0.0))
    return Err(CoreError::domain_violation("a_norm_bound must be finite and > 0", a_norm_bound));
  const double dx = src.grid.spacing();
  const double dx_squared = dx * dx;
  // Written negated so a non-finite dx² also refuses; with factors {2, 1} and dx = 0.1, τ = 0.001
  // and bound 1 give 0.002 < 0.01 and pass, while τ = 0.005 gives 0.01, which the strict test
  // refuses.
  if (!((cfl.tau_factor * tau) * a_norm_bound < cfl.dx2_factor * dx_squared))
    return Err(CoreError::cfl_truncated_exp(tau, dx_squared, a_norm_bound, cfl.tau_factor, cfl.dx2_factor));
  if (src.values.size() != src.grid.n)
    return Err(CoreError::length_mismatch("src", src.values.size(), src.grid.n));
  return ok_status();
}

}  // namespace

void TaylorPowers::give_back(ScratchPool<double>& pool) {
  // Each vector is cleared before the pool takes it, so its capacity goes back but none of its
  // values.
  for (std::vector<double>& v : b) {
    v.clear();
    pool.give(std::move(v));
  }
}

Status truncated_exp_powers(double tau, PlainCoeff a, double a_norm_bound, TruncatedExpCfl cfl, StencilPass stencil,
                            const GridFn1D<double>& src, ScratchPool<double>& pool, TaylorPowers& powers) {
  QV_TRY(truncated_exp_checks(tau, a_norm_bound, cfl, src));
  const double dx = src.grid.spacing();
  for (std::vector<double>& v : powers.b) v = pool.take(src.values.size());
  // Each pass writes into the next vector, so b[k] holds L^{k+1} u.
  Status status = stencil(a, src, powers.b[0], dx);
  for (int k = 1; k < 4 && status.ok(); ++k) {
    BorrowedGridFn prev(src.grid, powers.b[k - 1]);
    status = stencil(a, prev.fn(), powers.b[k], dx);
  }
  // Swapping with an empty vector frees the storage of all four, including those already filled.
  if (!status.ok())
    for (std::vector<double>& v : powers.b) std::vector<double>().swap(v);
  return status;
}

Result<double> stencil_neighbour(const GridFn1D<double>& src, std::size_t i, std::ptrdiff_t offset,
                                 double r) {
  // Computed signed so that node 0 with offset −1 gives −1, not a wrapped index.
  const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + offset;
  if (j >= 0 && static_cast<std::size_t>(j) < src.values.size())
    return src.values[static_cast<std::size_t>(j)];
  return sample_local_f64(src, r);
}

Status divergence_stencil_into(PlainCoeff a, const GridFn1D<double>& src,
                               std::vector<double>& dst, double dx) {
  const std::size_t n = src.values.size();
  const double h = src.grid.spacing();
  const double dx_squared = dx * dx;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i) * h;  // local coordinate (sample.hpp)
    // The absolute position x is needed because the coefficient a is a function of x, while
    // sampling uses the local r.
    const double x = r + src.grid.xmin;
    QV_ASSIGN_OR_RETURN(const double right, stencil_neighbour(src, i, 1, r + dx));
    QV_ASSIGN_OR_RETURN(const double left, stencil_neighbour(src, i, -1, r - dx));
    const double ui = src.values[i];
    const double a_right = a((2.0 * x + dx) * 0.5);
    const double a_left = a((2.0 * x - dx) * 0.5);
    // Flux difference over dx²; with a = 1, dx = 1 and values 0, 1, 0 around node i the result is
    // (−1 − 1)/1 = −2.
    dst[i] = (a_right * (right - ui) - a_left * (ui - left)) / dx_squared;
  }
  return ok_status();
}

Status TruncatedExpDiffusionChernoff::apply_into(double tau, const GridFn1D<double>& src,
                                                 GridFn1D<double>& dst,
                                                 ScratchPool<double>& pool) const {
  TaylorPowers powers;
  QV_TRY(truncated_exp_powers(tau, a, a_norm_bound, {2.0, 1.0}, &divergence_stencil_into, src, pool, powers));
  const std::size_t n = src.values.size();
  const double dx = src.grid.spacing();
  dst.values.resize(n);
  Status status = ok_status();
  {
    BorrowedGridFn b1(src.grid, powers.b[0]), b2(src.grid, powers.b[1]),
        b3(src.grid, powers.b[2]), b4(src.grid, powers.b[3]);
    const GridFn1D<double>* arrays[5] = {&src, &b1.fn(), &b2.fn(), &b3.fn(), &b4.fn()};
    static constexpr double kCoef[5] = {1.0, 1.0, 1.0 / 2.0, 1.0 / 6.0, 1.0 / 24.0};
    for (std::size_t i = 0; i < n && status.ok(); ++i) {
      const double r = static_cast<double>(i) * dx;  // the node's local coordinate
      double sum = 0.0;
      // Holds τ^k for the current k, multiplied by τ after each term.
      double tau_k = 1.0;
      for (int k = 0; k < 5; ++k) {
        // Sampling at a node's own coordinate reads that node's value under the grid's
        // interpolation; its first failure ends both loops, leaving earlier dst entries written.
        const Result<double> s = sample_local_f64(*arrays[k], r);
        if (!s.ok()) {
          status = Err(s.error());
          break;
        }
        sum = sum + (kCoef[k] * tau_k) * *s;
        tau_k = tau_k * tau;
      }
      if (status.ok()) dst.values[i] = sum;
    }
  }
  // A failed sampling releases the buffers with `powers` instead of giving
  // them back, as a failed pass does.
  if (status.ok()) powers.give_back(pool);
  return status;
}

}  // namespace quorvane
