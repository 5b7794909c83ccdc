// Consistent-mass operator of a finite-element pair M u' = -K u: K a
// symmetric sparse stiffness operator (meant to be positive semidefinite; an
// indefinite one is evolved exactly too, see spectral_floor), M a dense
// symmetric positive-definite mass matrix with Cholesky factor M = R^T R (R
// upper triangular).  The congruence
//     A^ = R^-T K R^-1   (= L^-1 K L^-T with L = R^T)
// is symmetric and similar to M^-1 K (A^ = R (M^-1 K) R^-1), so the Krylov
// engines of graph/graph_krylov.hpp run on it unchanged, and
//     exp(-t M^-1 K) = R^-1 exp(-t A^) R.
//
// The factor is dense: n^2 doubles, O(n^3) construction, O(n^2) per product.
// For large n a lumped (diagonal) mass is the cheap alternative
// (sparse/lumped_mass.hpp).
//
// Error contract (DomainViolation):
//   TriangularFactor::cholesky / MassKOperator::from_k_and_mass
//     m_dense.len() != n*n     "m_dense does not hold n * n values"        value = the length
//     a pivot not finite and > 0
//                              kMassNotDefinite (CoreError::refusal: a = the row,
//                              b = the pivot; OutOfDomain, NanInf for a pivot
//                              that is not finite)
//     (a NaN or infinite entry of the diagonal or upper triangle reaches some
//     pivot, so non-finite masses are refused here)
//   from_k_and_mass only: an entry of A^ that is not finite (the products
//     overflow)               "the result is not finite (overflow from finite input)"
//                                                                                    value = the entry
//   interrupted between columns of the factorisation or of A^: interrupted_error().
// mass_k_evolve: the errors of the chosen engine (graph_krylov.hpp), and a
// Lanczos or implicit result that is not finite (the messages of
// check_finite_from: v non-finite, or an overflow from finite v).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/keyword_options.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/krylov_operator.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane {

// The refusal of a mass matrix without a Cholesky factor, named as the Python
// argument that carries it.
inline constexpr const char* kMassNotDefinite =
    "m_dense is not positive definite: its Cholesky pivot in row {a} is {b}";

// Dense upper-triangular Cholesky factor R of an n-by-n matrix, row-major
// (entry (i, j) at i*n + j, strict lower triangle zero); read as the lower
// factor L = R^T the same array holds L column by column.
class TriangularFactor {
 public:
  // Row-oriented Cholesky of the symmetric matrix whose diagonal and upper
  // triangle are m[j*n + c], c >= j (the strict lower triangle is not read).
  // For j = 0 .. n-1: pivot d = M(j,j) - sum_{k<j} R(k,j)^2 (k increasing),
  // refused unless finite and > 0; R(j,j) = sqrt(d); R(j,c) = (M(j,c) -
  // sum_{k<j} R(k,j) R(k,c)) / R(j,j) for c > j.  O(n^3/3).
  static Result<TriangularFactor> cholesky(std::span<const double> m, std::uint64_t n);

  // Forward substitution R^T y = b (L y = b): b and y have at least n values
  // (not aliased); y(0 .. n) written.  O(n^2).
  void solve_lower(std::span<const double> b, std::span<double> y) const;
  // Back substitution R x = y (L^T x = y): y and x have at least n values
  // (not aliased); x(0 .. n) written.  O(n^2).
  void solve_upper(std::span<const double> y, std::span<double> x) const;

  std::uint64_t n() const noexcept { return n_; }
  std::span<const double> entries() const noexcept { return r_; }

 private:
  TriangularFactor(std::vector<double> r, std::uint64_t n) : r_(std::move(r)), n_(n) {}
  std::vector<double> r_;
  std::uint64_t n_ = 0;
};

class MassKOperator {
 public:
  // Factors M, shares K (no copy of its matrix), and forms the columns
  // A^ e_i once (n products, O(n^3), O(n) extra memory): their largest
  // absolute row sum is the spectral bound (rho(A^) <= ||A^||_inf, a true
  // bound whatever the conditioning of M), and their diagonal entries are the
  // Jacobi diagonal of the implicit path (the same numbers as applying the
  // operator to unit vectors on every call).  k.n() must be the dimension of m.
  static Result<MassKOperator> from_k_and_mass(const SymmetricOperator& k, std::span<const double> m_dense);

  std::uint64_t dim() const noexcept { return factor_.n(); }
  double spectral_bound() const noexcept { return rho_bound_; }
  // The lower end (<= 0) of the Chebyshev interval: 0 when K's Gershgorin
  // bound is >= 0 (A^ is then positive semidefinite), else a lower bound of
  // A^'s spectrum from A^'s Gershgorin bound and K's and M's (expansion_floor
  // of graph_krylov.hpp).
  double spectral_floor() const noexcept { return floor_; }
  // gamma with ||exp(-t A^)||_2 <= e^{gamma t} (SpectrumBounds of
  // graph/krylov_operator.hpp): the allowance of growth_rate_above(0, rho)
  // when K's Gershgorin bound is >= 0, else that of the lower bound the floor
  // comes from (before it is snapped to 0).
  double growth_rate() const noexcept { return growth_rate_; }
  // delta with ||exp(-t A^)||_2 <= e^{-delta t} (SpectrumBounds): when K's
  // symmetric part has a positive Gershgorin bound lo(K), lo(K) over M's
  // upper Gershgorin bound hi(M) (x^T A^ x = y^T K y >= lo(K) |y|^2 and
  // |x|^2 = y^T M y <= hi(M) |y|^2 for y = R^-1 x), each with its rounding
  // allowance; else 0.
  double decay_rate() const noexcept { return decay_rate_; }
  const TriangularFactor& factor() const noexcept { return factor_; }
  const SymmetricOperator& stiffness() const noexcept { return k_; }

  // y = A^ x = R^-T K R^-1 x: R z = x, w = K z, R^T y = w.  x, y, z, w have
  // n values each (z, w are work space; nothing aliased).  Never fails.
  void apply(std::span<const double> x, std::span<double> y, std::span<double> z, std::span<double> w) const;
  // d_i = (A^ e_i)_i, as computed at construction.
  void diagonal_into(std::span<double> d) const;

 private:
  MassKOperator(TriangularFactor factor, SymmetricOperator k, double rho_bound, std::vector<double> diag)
      : factor_(std::move(factor)), k_(std::move(k)), rho_bound_(rho_bound), diag_(std::move(diag)) {}
  TriangularFactor factor_;
  SymmetricOperator k_;
  double rho_bound_;
  std::vector<double> diag_;
  double floor_ = 0.0;
  double growth_rate_ = kUnknownGrowthRate;
  double decay_rate_ = 0.0;
};

// The operator as the Krylov engines see it during one call: its two work
// vectors are taken from the call's pool at construction and given back by
// the destructor, so no product allocates.  Used by one thread at a time.
class MassKProducts {
 public:
  MassKProducts(const MassKOperator& op, ScratchPool<double>& pool);
  ~MassKProducts();
  MassKProducts(const MassKProducts&) = delete;
  MassKProducts& operator=(const MassKProducts&) = delete;

  std::uint64_t dim() const noexcept { return op_->dim(); }
  double spectral_bound() const noexcept { return op_->spectral_bound(); }
  void apply(std::span<const double> x, std::span<double> y) const { op_->apply(x, y, z_, w_); }
  void diagonal_into(std::span<double> d) const { op_->diagonal_into(d); }

 private:
  const MassKOperator* op_;
  ScratchPool<double>* pool_;
  mutable std::vector<double> z_, w_;
};

// out = exp(-t A^) v by the given path (v and out have n values; t already
// checked finite and >= 0; tol passed to the engine as given).  The vector is
// taken and returned in congruence coordinates: R is applied neither to v nor
// to the result.  Work buffers come from `pool`.
Status mass_k_evolve(const MassKOperator& op, const ExpmvPath& path, double tol, std::span<const double> v,
                     std::span<double> out, double t, ScratchPool<double>& pool);

}  // namespace quorvane
