#include "sparse/lumped_mass.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/panic.hpp"
#include "foundation/pow2_scale.hpp"
#include "graph/graph.hpp"
#include "graph/graph_batched.hpp"
#include "graph/graph_krylov.hpp"

namespace quorvane {

Result<LaplacianHandle<double>> lumped_congruence(const SymmetricOperator& k, std::span<const double> masses) {
  const Laplacian<double>& kl = *k.matrix();
  const std::size_t n = static_cast<std::size_t>(kl.n_nodes);
  if (masses.size() != n)
    return Err(
        CoreError::domain_violation("m_diag does not hold one mass per row", static_cast<double>(masses.size())));
  for (double m : masses)
    if (!(m > 0.0) || !std::isfinite(m))
      return Err(CoreError::domain_violation("every mass in m_diag must be finite and > 0", m));
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = std::sqrt(masses[i]);

  std::vector<double> vals(kl.vals.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint64_t p = kl.row_ptr[i]; p < kl.row_ptr[i + 1]; ++p)
      vals[p] = kl.vals[p] / (d[i] * d[kl.col_idx[p]]);
  QV_TRY(check_all_finite(vals));
  Result<Laplacian<double>> a =
      from_csr_parts(kl.n_nodes, kl.row_ptr, kl.col_idx, std::move(vals), LaplacianKind::GeneralSymmetric);
  if (!a.ok()) panic("lumped_congruence: derived CSR is always valid (validated source)");
  return share_laplacian(std::move(a).value());
}

namespace {

// One column of exp(-t D^-1 K) v = D^-1/2 exp(-t A^) D^1/2 v as a step of the
// batched driver.  The column is brought to unit size (v = u 2^e), w =
// D^1/2 u is evolved by the step's scaled entry from the exponent e, and its
// result (at unit size, with its power E) is divided by D^1/2 and multiplied
// by 2^E once, at the end (foundation/pow2_scale.hpp).  So nothing under- or
// overflows on the way: the numbers of ordinary data are those of the
// unscaled products, and a result that is a double is returned even where
// D^1/2 v or exp(-t A^) D^1/2 v is not one.  The early end of the step waits
// for the result divided by D^1/2 (gain_bits: 1 / min_i d_i <= 2^gain_bits).
struct LumpedColumn {
  const GraphKrylovChernoff* step;
  std::span<const double> d;  // sqrt(m_i)
  double gain_bits;

  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const {
    const std::span<const double> v(src.values);
    const std::size_t n = d.size();
    std::vector<double> w = pool.take(n);
    const int e = unit_exponent(v);
    scaled_copy(v, w, -e);
    for (std::size_t i = 0; i < n; ++i) w[i] = d[i] * w[i];
    Pow2Scale scale{e, gain_bits};
    const Status s = step->apply_scaled(w, dst.values, scale, tau, pool);
    w.clear();
    pool.give(std::move(w));
    QV_TRY(s);
    for (std::size_t i = 0; i < n; ++i) dst.values[i] = dst.values[i] / d[i];
    scale_by_pow2_once(dst.values, scale.exponent);
    return ok_status();
  }
};

}  // namespace

Status mass_lumped_evolve(const SymmetricOperator& k, std::span<const double> masses, const ExpmvPath& path,
                          double tol, std::span<const double> src_cols, double t, std::span<double> dst_cols) {
  QV_ASSIGN_OR_RETURN(LaplacianHandle<double> a, lumped_congruence(k, masses));
  // A^ is congruent to K: positive semidefinite when K's Gershgorin bound is
  // >= 0, else its spectrum lies above lo(K) / min(m) (x^T A^ x = y^T K y
  // with y = D^-1/2 x, |y|^2 <= |x|^2 / min(m)); create_above adds A^'s own
  // Gershgorin bound.
  double lower = 0.0;
  const double lo_k = gershgorin_lower_bound(*k.matrix());
  if (lo_k < 0.0) {
    const double m_min = masses.empty() ? 1.0 : *std::min_element(masses.begin(), masses.end());
    lower = lo_k / m_min;
  } else if (lo_k > 0.0 && !masses.empty() && beyond_substep_range(path, 0.0, a->rho_bar, t)) {
    // K damps every mode: x^T A^ x = y^T K y >= lo(K) |y|^2 >= lo(K) |x|^2 /
    // max(m), with lo(K) the bound of K's symmetric part less its rounding
    // allowance; it gives the step its decay rate, which only a time beyond
    // the path's sub-steps reads.
    QV_ASSIGN_OR_RETURN(const double lo_sym, symmetric_part_lower_bound(*k.matrix()));
    lower = decay_rate_above(lo_sym, k.matrix()->rho_bar) / *std::max_element(masses.begin(), masses.end());
  }
  QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff step,
                      GraphKrylovChernoff::create_above(std::move(a), path, tol, lower));
  const std::size_t n = masses.size();
  QV_ASSIGN_OR_RETURN(const GraphHandle<double> graph, zero_edge_graph(n));
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = std::sqrt(masses[i]);
  // d_min >= 2^(k - 1) for k = exponent_of_magnitude(d_min).
  const double d_min = d.empty() ? 1.0 : *std::min_element(d.begin(), d.end());
  const LumpedColumn column{&step, d, static_cast<double>(std::max(0, 1 - exponent_of_magnitude(d_min)))};
  // The driver checks the block shape (and n > 0) first, and each column's
  // result for finiteness: the input's refusal for a non-finite column (the
  // step reports it), the overflow's for a result beyond the double range.
  std::vector<double> y(src_cols.size(), 0.0);
  QV_TRY(evolve_batched(column, graph, 1, src_cols, t, std::span<double>(y)));
  std::copy(y.begin(), y.end(), dst_cols.begin());
  return ok_status();
}

}  // namespace quorvane
