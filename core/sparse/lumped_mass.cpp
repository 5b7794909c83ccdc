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
    return Err(CoreError::domain_violation("lumped_congruence: masses.len() != n", static_cast<double>(masses.size())));
  for (double m : masses)
    if (!(m > 0.0) || !std::isfinite(m))
      return Err(CoreError::domain_violation("lumped_congruence: non-positive or non-finite mass", m));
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

Status mass_lumped_evolve(const SymmetricOperator& k, std::span<const double> masses, const ExpmvPath& path,
                          double tol, std::span<const double> src_cols, double t, std::span<double> dst_cols) {
  QV_ASSIGN_OR_RETURN(LaplacianHandle<double> a, lumped_congruence(k, masses));
  // A^ is congruent to K: positive semidefinite when K's Gershgorin bound is
  // >= 0, else its spectrum lies above both its own Gershgorin bound and
  // lo(K) / min(m) (x^T A^ x = y^T K y with y = D^-1/2 x, |y|^2 <= |x|^2 / min(m)).
  double lower = 0.0;
  const double lo_k = gershgorin_lower_bound(*k.matrix());
  if (lo_k < 0.0) {
    const double m_min = masses.empty() ? 1.0 : *std::min_element(masses.begin(), masses.end());
    lower = std::max(gershgorin_lower_bound(*a), lo_k / m_min);
  }
  QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff step,
                      GraphKrylovChernoff::create_above(std::move(a), path, tol, lower));
  const std::size_t n = masses.size();
  const GraphHandle<double> graph = zero_edge_graph(n);
  // Pre-scaling w = D^1/2 v and post-scaling y / D^1/2 recompute sqrt(m_i)
  // entry by entry.  The driver checks the block shape (and n > 0) first.
  // Each column is first divided by the power of two that brings its largest
  // entry to [0.5, 1) and multiplied by it again at the end
  // (foundation/pow2_scale.hpp): exact, so the numbers of ordinary data are
  // unchanged, and data near 1e300 do not overflow in D^1/2 v when the result
  // is a double.  A scaled entry that overflows from a finite one is refused
  // here; a non-finite input goes on to the engine, which reports it.
  std::vector<double> w(src_cols.size());
  const std::size_t cols = n == 0 ? 0 : src_cols.size() / n;
  std::vector<int> exponents(cols, 0);
  for (std::size_t c = 0; c < cols; ++c) {
    const std::span<const double> column = src_cols.subspan(c * n, n);
    exponents[c] = unit_exponent(column);
    scaled_copy(column, std::span<double>(w).subspan(c * n, n), -exponents[c]);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = c * n + i;
      w[p] = std::sqrt(masses[i]) * w[p];
      if (std::isfinite(src_cols[p])) QV_TRY(check_finite_result(w[p]));
    }
  }
  std::vector<double> y(src_cols.size(), 0.0);
  QV_TRY(evolve_batched(step, graph, 1, std::span<const double>(w), t, std::span<double>(y)));
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t i = 0; i < n; ++i) y[c * n + i] = y[c * n + i] / std::sqrt(masses[i]);
    scale_by_pow2(std::span<double>(y).subspan(c * n, n), exponents[c]);
  }
  QV_TRY(check_all_finite(y));
  std::copy(y.begin(), y.end(), dst_cols.begin());
  return ok_status();
}

}  // namespace quorvane
