// Tensor-train states: functions on an n_0 x ... x n_{d-1} grid stored as a
// chain of three-index cores, so that storage grows like d*n*r^2 instead of
// n^d.
//
// Core k holds G_k[alpha, j, beta], alpha < r_left, j < n, beta < r_right, at
// position (alpha*n + j)*r_right + beta.  Read row-major, `data` is at the same
// time the left unfolding ((r_left*n) x r_right) and the right unfolding
// (r_left x (n*r_right)).  The represented array is
//   u[i_0, ..., i_{d-1}] = G_0[0, i_0, :] G_1[:, i_1, :] ... G_{d-1}[:, i_{d-1}, 0].
//
// Invariants kept by every operation of this folder: r_left of core 0 and
// r_right of the last core are 1, neighbouring ranks agree, every `data` has
// r_left*n*r_right entries, and `n` never changes after construction.
//
// Error contract: nothing here reports a CoreError.  Broken invariants (an
// index beyond `data`, a functional of the wrong length) are internal faults
// and panic; callers check their inputs first.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvane {

// a * b for the size of a work array; a product that does not fit a size_t
// is a failed allocation (std::bad_alloc) before anything is allocated.
std::size_t checked_size(std::size_t a, std::size_t b);

struct TtCore {
  std::vector<double> data;
  std::size_t r_left = 0;
  std::size_t n = 0;
  std::size_t r_right = 0;

  // Position of G[alpha, j, beta] in `data`, checked against its length.
  std::size_t index(std::size_t alpha, std::size_t j, std::size_t beta) const;
  double at(std::size_t alpha, std::size_t j, std::size_t beta) const { return data[index(alpha, j, beta)]; }
  double& at(std::size_t alpha, std::size_t j, std::size_t beta) { return data[index(alpha, j, beta)]; }
};

struct TtState {
  std::vector<TtCore> cores;

  // Rank-1 state u = f_0 (x) f_1 (x) ... (x) f_{d-1}; each slice becomes one
  // core with both ranks 1 (the slices are taken over).
  static TtState from_slices(std::vector<std::vector<double>> slices);

  std::size_t ndim() const noexcept { return cores.size(); }
  // `n` of core j (j < ndim()).
  std::size_t mode_size(std::size_t j) const { return cores.at(j).n; }
  // Largest r_right over the cores; 1 for a state without cores.
  std::size_t peak_rank() const noexcept;
  // Number of stored scalars.
  std::size_t storage_size() const noexcept;
};

// Separable inner product: the sum over every index tuple of
// u[i_0, ..., i_{d-1}] * f_0[i_0] * ... * f_{d-1}[i_{d-1}], contracted core by
// core from the left (O(sum_k r_left*n*r_right)).  One functional per core of
// length `n` of that core, else a panic ("functional length mismatch at axis k").
// A state without cores gives 1.  The contraction runs on factors brought to
// unit size by powers of two, applied once to the result: no partial product
// over- or underflows, so the result is inf or 0 only when it lies beyond the
// double range itself, and s times the data give s times the result (exactly
// for a power of two s) however the data are spread over the cores, also for
// cores near either end of the doubles.
double inner_separable(const TtState& state, const std::vector<std::vector<double>>& functionals);

}  // namespace quorvane
