#include "sparse/mass_k_operator.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "graph/graph_krylov.hpp"

namespace quorvane {

Result<TriangularFactor> TriangularFactor::cholesky(std::span<const double> m, std::uint64_t n) {
  if (n != 0 && (m.size() / n != n || m.size() % n != 0))
    return Err(CoreError::domain_violation("m_dense does not hold n * n values",
                                           static_cast<double>(m.size())));
  if (n == 0 && !m.empty())
    return Err(CoreError::domain_violation("m_dense does not hold n * n values",
                                           static_cast<double>(m.size())));
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<double> r(nn * nn, 0.0);
  // acc[c] = sum_{k<j} R(k,j) R(k,c), accumulated over k in increasing order
  // for every c >= j at once, so each row of R is read contiguously.
  std::vector<double> acc(nn, 0.0);
  for (std::size_t j = 0; j < nn; ++j) {
    QV_TRY(poll_interrupt());
    std::fill(acc.begin() + static_cast<std::ptrdiff_t>(j), acc.end(), 0.0);
    for (std::size_t k = 0; k < j; ++k) {
      const double* rk = r.data() + k * nn;
      const double rkj = rk[j];
      for (std::size_t c = j; c < nn; ++c) acc[c] += rkj * rk[c];
    }
    const double d = m[j * nn + j] - acc[j];
    if (!(d > 0.0) || !std::isfinite(d))
      return Err(CoreError::refusal(std::isfinite(d) ? Refused::Value : Refused::NonFinite, kMassNotDefinite,
                                    static_cast<double>(j), d));
    const double rjj = std::sqrt(d);
    double* rj = r.data() + j * nn;
    rj[j] = rjj;
    for (std::size_t c = j + 1; c < nn; ++c) rj[c] = (m[j * nn + c] - acc[c]) / rjj;
  }
  return TriangularFactor(std::move(r), n);
}

void TriangularFactor::solve_lower(std::span<const double> b, std::span<double> y) const {
  const std::size_t n = static_cast<std::size_t>(n_);
  if (n == 0) return;
  // y(i) collects sum_{j<i} R(j,i) y(j) in increasing j (row j of R is
  // contiguous) until it is resolved.
  std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const double* rj = r_.data() + j * n;
    const double yj = (b[j] - y[j]) / rj[j];
    y[j] = yj;
    for (std::size_t i = j + 1; i < n; ++i) y[i] += rj[i] * yj;
  }
}

void TriangularFactor::solve_upper(std::span<const double> y, std::span<double> x) const {
  const std::size_t n = static_cast<std::size_t>(n_);
  for (std::size_t f = n; f-- > 0;) {
    const double* rf = r_.data() + f * n;
    double s = 0.0;
    for (std::size_t c = f + 1; c < n; ++c) s += rf[c] * x[c];
    x[f] = (y[f] - s) / rf[f];
  }
}

void MassKOperator::apply(std::span<const double> x, std::span<double> y, std::span<double> z,
                          std::span<double> w) const {
  factor_.solve_upper(x, z);
  k_.matrix()->matvec(z, w);
  factor_.solve_lower(w, y);
}

void MassKOperator::diagonal_into(std::span<double> d) const {
  std::copy(diag_.begin(), diag_.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), diag_.size())), d.begin());
}

Result<MassKOperator> MassKOperator::from_k_and_mass(const SymmetricOperator& k, std::span<const double> m_dense) {
  const std::uint64_t n64 = k.n();
  QV_ASSIGN_OR_RETURN(TriangularFactor factor, TriangularFactor::cholesky(m_dense, n64));
  const std::size_t n = static_cast<std::size_t>(n64);
  MassKOperator op(std::move(factor), k, 0.0, std::vector<double>(n, 0.0));

  // Column i of A^ is A^ e_i.  Row sums of |A^| accumulate column by column
  // (each in increasing i); the dense matrix is never stored.
  std::vector<double> e(n, 0.0), col(n), z(n), w(n), row_sum(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    QV_TRY(poll_interrupt());
    e[i] = 1.0;
    op.apply(e, col, z, w);
    e[i] = 0.0;
    QV_TRY(check_all_finite(col));
    op.diag_[i] = col[i];
    for (std::size_t r = 0; r < n; ++r) row_sum[r] += std::abs(col[r]);
  }
  double rho = 0.0;
  for (double s : row_sum) rho = std::max(rho, s);
  op.rho_bound_ = rho;

  // A^ is congruent to K, so it is positive semidefinite exactly when K is:
  // a K whose Gershgorin bound is >= 0 gives the floor 0.  Otherwise two lower
  // bounds of A^'s spectrum serve, the larger taken: A^'s own Gershgorin bound,
  // and lambda_min(K) / lambda_min(M) >= lo(K) / lo(M) when M's Gershgorin
  // bound lo(M) is positive (x^T A^ x = y^T K y with y = R^-1 x, |y|^2 <=
  // |x|^2 / lambda_min(M)).  A K whose bound is positive damps every mode:
  // decay_rate from lo(K) and M's upper bound.
  const double lo_k = gershgorin_lower_bound(*k.matrix());
  op.growth_rate_ = growth_rate_above(0.0, rho);
  if (lo_k < 0.0) {
    double lo = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const double row = op.diag_[r] - (row_sum[r] - std::abs(op.diag_[r]));
      if (r == 0 || row < lo) lo = row;
    }
    double lo_m = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      double radius = 0.0;
      for (std::size_t c = 0; c < n; ++c)
        if (c != r) radius += std::abs(m_dense[std::min(r, c) * n + std::max(r, c)]);
      const double row = m_dense[r * n + r] - radius;
      if (r == 0 || row < lo_m) lo_m = row;
    }
    if (lo_m > 0.0) lo = std::max(lo, lo_k / lo_m);
    op.floor_ = expansion_floor(lo, rho);
    op.growth_rate_ = growth_rate_above(lo, rho);
  } else if (lo_k > 0.0) {
    QV_ASSIGN_OR_RETURN(const double lo_sym, symmetric_part_lower_bound(*k.matrix()));
    const double damped = decay_rate_above(lo_sym, k.matrix()->rho_bar);
    double hi_m = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      double row = 0.0;
      for (std::size_t c = 0; c < n; ++c) row += std::abs(m_dense[std::min(r, c) * n + std::max(r, c)]);
      hi_m = std::max(hi_m, row);
    }
    // A sum of n magnitudes rounds by less than (n + 1) 2^-52 of itself.
    const double hi_bound = hi_m * (1.0 + static_cast<double>(n + 1) * 0x1p-52);
    if (damped > 0.0 && hi_m > 0.0) op.decay_rate_ = damped / hi_bound;
  }
  return op;
}

MassKProducts::MassKProducts(const MassKOperator& op, ScratchPool<double>& pool)
    : op_(&op), pool_(&pool), z_(pool.take(op.dim())), w_(pool.take(op.dim())) {}

MassKProducts::~MassKProducts() {
  for (std::vector<double>* v : {&z_, &w_}) {
    v->clear();
    pool_->give(std::move(*v));
  }
}

Status mass_k_evolve(const MassKOperator& op, const ExpmvPath& path, double tol, std::span<const double> v,
                     std::span<double> out, double t, ScratchPool<double>& pool) {
  {
    const MassKProducts products(op, pool);
    QV_TRY(krylov_expmv(products, path, tol, SpectrumBounds{op.spectral_floor(), op.growth_rate(), op.decay_rate()},
                        v, out, t, pool));
  }
  // The Chebyshev path has refused a non-finite sub-step already.
  return check_finite_from(std::span<const double>(out), v);
}

}  // namespace quorvane
