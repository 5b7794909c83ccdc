// Actions of the phi-functions phi_k(tau A) v, k = 0 .. PHI_MAX, of the
// generator A = -L of a symmetric operator L, without forming any matrix.
//
// phi_0(z) = e^z and phi_k(z) = sum_{j>=0} z^j / (j+k)! for k >= 1, so
// phi_1(z) = (e^z - 1)/z and phi_k(0) = 1/k!.  phi_k(tau A) v is the top block of
// e^B x0 for the augmented operator on n + 3 entries
//     B [x_top; x_tail] = [tau A x_top + v x_tail[0]; J x_tail],
// J the upward shift of the three tail entries, and the start vector
// x0 = [v; 0, 0, 0] for k = 0 or [0; e_k] (a single 1 at tail entry k - 1) for
// k >= 1.  e^B x0 is computed as s stages T_m(B/s), T_m the Taylor polynomial
// of degree m; (s, m) = expmv_params(nu, 1) for the norm estimate
//     nu = 2 ((rho_bar |tau| + g) + 1),   g = max_i |v_i| (NaN entries ignored).
// The result is linear in v, so for g > 1 (finite) the computation runs on
// v / sigma, sigma the smallest power of two >= g, and the result is
// multiplied by sigma (exact scalings): the cost does not grow with the size
// of v.
//
// Error contract:
//   nu beyond the theta table (rho_bar |tau| huge, or an infinite entry of v):
//     DomainViolation "expmv step too large for the Taylor table: norm_bound*tau
//     must be <= 3.54*4294967295" with nu (from expmv_params).
//   v finite but a result entry not finite (overflow):
//     DomainViolation "the result is not finite (overflow from finite input)" with that entry.
//   Interrupted between two stages: interrupted_error().
//   NaN entries of v propagate into the result without an error.
// dst is written only on success.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/expmv.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

// The largest phi index; also the number of tail entries of the augmented vector.
inline constexpr std::uint64_t PHI_MAX = 3;

// A symmetric operator's matrix L seen as the generator A = -L.  Holds a share
// of the matrix; cheap to copy.
class NegLaplacianGenerator {
 public:
  explicit NegLaplacianGenerator(LaplacianHandle<double> matrix) : matrix_(std::move(matrix)) {}

  std::uint64_t n() const noexcept { return matrix_->n_nodes; }
  // Gershgorin bound of L (largest absolute row sum).
  double rho_bar() const noexcept { return matrix_->rho_bar; }
  const LaplacianHandle<double>& matrix() const noexcept { return matrix_; }

  // y = L x (n rows); the caller negates.  x and y hold n values.
  void apply_l(std::span<const double> x, std::span<double> y) const { matrix_->matvec(x, y); }

 private:
  LaplacianHandle<double> matrix_;
};

// acc <- T_m(B/s) acc for the augmented operator B of (generator, tau, v):
// m Taylor iterations, each one product with L and O(n) vector work.
// acc and term hold n + 3 values (term is overwritten), prod at least n, v at
// least n.  Never fails; a length mismatch of acc and term panics.
void phi_taylor_stage(const NegLaplacianGenerator& gen, std::span<const double> v, double tau, std::uint32_t s,
                      std::uint32_t m, std::span<double> acc, std::span<double> term, std::span<double> prod);

// dst[0 .. n) = phi_k(tau A) v.  k <= PHI_MAX; v holds n values (all of them
// enter the norm estimate), dst at least n.  Three work vectors (n + 3, n + 3,
// n) come from the pool, a fourth (n) when v is scaled; all are given back
// emptied.  See the error contract above.
Status phi_action_into(const NegLaplacianGenerator& gen, std::uint64_t k, std::span<const double> v,
                       std::span<double> dst, double tau, ScratchPool<double>& pool);

// Rows k = 0 .. p of phi_k(tau A) v into out (p + 1 rows of n values, row k at
// out[k n .. k n + n)), with one (s, m) choice and one set of work vectors for
// all rows; row k equals phi_action_into with that k bit for bit.  p <= PHI_MAX.
// Rows are written one by one as they succeed; after an error the contents of
// out are unspecified.
Status phi_action_rows(const NegLaplacianGenerator& gen, std::uint64_t p, std::span<const double> v,
                       std::span<double> out, double tau, ScratchPool<double>& pool);

}  // namespace quorvane
