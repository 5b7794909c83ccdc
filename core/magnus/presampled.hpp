// Laplacians sampled once and kept for backward (costate) sweeps that must
// run without calling back into the provider.
//
// PresampledLaplacians holds one sparsity pattern, the template's (row
// pointers and column indices), and for each of n_steps steps the stored
// values of the two Gauss-Legendre samples of that step: 2 * n_steps * nnz
// doubles, slot (j, a) at offset (2 j + a) * nnz.  Slots are in sweep order:
// slot j belongs to forward step k = n_steps - 1 - j over [k h, (k + 1) h],
// entry a = 0 to the sample at k h + c1 h and a = 1 to k h + c2 h
// (sample_time).  A slot is read as a LaplacianView on the template pattern:
// no copy and no validation per use.
//
// Error contract (DomainViolation):
//   create: 2 * n_steps * nnz doubles more than 2^32 bytes (or the product
//     overflowing), refused before anything is allocated
//       "from_presampled: the samples would need more than 4294967296 bytes"   value n_steps
//   append: a sample whose row pointers or column indices differ from the
//     template's in any entry, the node and entry counts included
//       "from_presampled: lap_at_t(t) sparsity pattern differs from lap_at_t(0.0)"  value the sample's entry count
//     (a sample with the template's pattern but its entries in another order
//     within a row counts as another pattern: the values are read by position)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

// The largest store of samples, in bytes.
inline constexpr std::uint64_t kPresampledMaxBytes = std::uint64_t{1} << 32;

// count * rows * row_len doubles within kPresampledMaxBytes, the products
// checked for overflow; else the "would need more than" error (value count).
Status check_presampled_size(std::uint64_t count, std::uint64_t rows, std::uint64_t row_len);

class PresampledLaplacians {
 public:
  // An empty store over `pattern`'s row pointers and column indices (its
  // values are not kept), with room for 2 * n_steps samples.  The copies are
  // made a block at a time, each ticked on `poll` (a unit per entry);
  // without a poll, in one pass.
  static Result<PresampledLaplacians> create(const Laplacian<double>& pattern, std::uint64_t n_steps,
                                             WorkPoll& poll);
  static Result<PresampledLaplacians> create(const Laplacian<double>& pattern, std::uint64_t n_steps);

  // The time of slot (j, a) for steps of length h (j < n_steps, a in {0, 1}):
  // (k * h) + (c_a * h) with k = n_steps - 1 - j, each product formed first.
  static double sample_time(std::uint64_t n_steps, std::uint64_t j, int a, double h);

  // Stores the values of the next slot after comparing the sample's pattern
  // with the template's.  At most 2 * n_steps appends (more panics).  The
  // comparisons and the copy go a block at a time, each ticked on `poll` (a
  // unit per row pointer, column index and value); without a poll, in one
  // pass.  A failed append leaves the store as it was.
  Status append(const Laplacian<double>& sample, WorkPoll& poll);
  Status append(const Laplacian<double>& sample);

  // Slot (j, a) on the template pattern; valid while the store lives.  The
  // slot must have been filled (else a panic).
  LaplacianView<double> view(std::uint64_t j, int a) const;

  std::uint64_t n_nodes() const noexcept { return n_nodes_; }
  std::uint64_t nnz() const noexcept { return col_idx_.size(); }
  std::uint64_t n_steps() const noexcept { return n_steps_; }
  // Slots filled so far.
  std::uint64_t filled() const noexcept { return filled_; }

 private:
  template <class Poll>
  static Result<PresampledLaplacians> create_with(const Laplacian<double>& pattern, std::uint64_t n_steps,
                                                    Poll& poll);

  std::vector<std::uint64_t> row_ptr_;
  std::vector<std::uint32_t> col_idx_;
  std::vector<double> values_;
  std::uint64_t n_nodes_ = 0;
  std::uint64_t n_steps_ = 0;
  std::uint64_t filled_ = 0;
};

// The state of a presampled costate sweep through n_steps Magnus steps of
// length h: the stored Laplacians and, for the variable-coefficient kernel,
// the node coefficients of every slot (row 2 j + a of n_nodes values, in the
// slot order of the Laplacians).  The coefficients are stored as given; they
// are checked when a sweep uses them.
struct PresampledAdjoint {
  enum class Kernel { Magnus, VarCoef };
  Kernel kernel = Kernel::Magnus;
  PresampledLaplacians laplacians;
  std::vector<double> a_samples;
  double rho_bar = 0.0;
  bool convergence_check = true;  // the constant-coefficient kernel's radius test
  double h = 0.0;
};

// lambda_0 = S_1^T ... S_n^T lambda_n on the stored samples (slot j is the
// transposed step k = n_steps - 1 - j, applied in slot order), the
// transposed exponentials of magnus4_step / var_coef_magnus_step applied to
// views of the stored values.  Checks, in this order (DomainViolation unless
// noted):
//   n_steps != the store's   "n_steps must equal the n_steps given to from_presampled"  value n_steps
//   tau NaN, infinite, < 0   "tau must be finite and >= 0"              value tau
//   Magnus kernel with convergence_check and tau * rho_bar >= pi/2: OutOfMagnusRadius {tau, rho_bar}
//     (the variable-coefficient kernel has no radius test)
// then per step: the coefficient check of adjoint_sqrt_weights ("VarCoef
// adjoint: a(t) not positive/finite"), an interrupt, and a non-finite new
// costate (the message of backward_sweep, adjoint_sweep.hpp).  lambda_n and
// lambda_0 have the store's node count (else a panic).
Status presampled_adjoint_sweep(const PresampledAdjoint& state, std::span<const double> lambda_n,
                                std::span<double> lambda_0, std::uint64_t n_steps, double tau,
                                ScratchPool<double>& pool);

// The columns of a block (column c at [c n, (c + 1) n), n the store's node
// count) swept one after another on the calling thread with tau = h and
// none of the three checks above; the block checks of count_block_columns
// (graph_batched.hpp) first.  Column c of dst equals presampled_adjoint_sweep
// of column c bit for bit.  The first failing column ends the call.
Status presampled_adjoint_columns(const PresampledAdjoint& state, std::span<const double> src, std::span<double> dst,
                                  ScratchPool<double>& pool);

}  // namespace quorvane
