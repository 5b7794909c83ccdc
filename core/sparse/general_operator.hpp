// A user-assembled real square sparse matrix A in compressed-row form, possibly
// non-symmetric (drift terms, one-sided transition generators): only a
// well-formed structure and finite entries are required.  Its transpose is
// stored at construction, so A^T v is a plain row-by-row product.
//
// CsrExpmvChernoff applies e^{-tau A} by a scaled truncated Taylor series:
// (s, m) = expmv_params(norm_inf_bound, tau) and s sub-steps of
// T_m(-(tau/s) A) = sum_{l=0..m} (-(tau/s) A)^l / l!, all m terms every time.
// Its cost is m s products with A, growing linearly with tau * norm_inf_bound;
// only the backward error of the series is controlled, and no property of A
// (zero column sums, say) is used.  Every sub-step runs on the state divided by
// the power of two that brings its largest entry into [0.5, 1)
// (foundation/pow2_scale.hpp), so e^{-tau A}(c v) = c e^{-tau A} v to rounding
// for c from 1e-300 to 1e300 wherever that is a double, with the unscaled
// series' numbers bit for bit for ordinary data.
//
// Error contract (first failure in this order):
//   from_csr: the compressed-row refusals of graph/laplacian.hpp
//     n = 0                              kCsrNoRows
//     row_ptr.len() != n + 1             kCsrIndptrLength
//     col_idx.len() != vals.len(), or row_ptr[n] != col_idx.len()
//                                        kCsrEntryCounts
//     row_ptr[0] != 0                    kCsrFirstIndptr
//     row_ptr[k+1] < row_ptr[k]          kCsrIndptrDecreasing (the first k)
//     per stored entry in storage order: column >= n
//                                        kCsrColumn
//                                        then a non-finite value
//                                        kCsrNonFinite (NanInf)
//     interrupted while walking the entries  interrupted_error()
//   CsrExpmvChernoff::apply_into:
//     tau NaN, infinite or < 0 (-0.0 passes)
//                                        "tau must be finite and >= 0"  value = tau
//     src or dst length != n             "a vector does not hold one value per row of the operator"  value = that length
//     src holding NaN or inf             "all values must be finite (no NaN/Inf)"  value = the first such entry
//     tau * norm_inf_bound beyond the Taylor table
//                                        expmv_params' error, value = tau * norm_inf_bound
//     a result entry not finite (the exponential overflows)
//                                        kExpmvOverflow (CoreError::refusal, a =
//                                        norm_inf_bound); dst is not written
//     interrupted between sub-steps      interrupted_error()
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusal of a step whose result overflows; a = the operator's norm
// bound (OutOfDomain, NanInf when the bound itself is not finite).
inline constexpr const char* kExpmvOverflow =
    "the result of e^(-t A) overflows: t is too long for an operator of norm bound {a}";

class GeneralOperator {
 public:
  // Copies the three arrays.  Columns within a row need not be sorted, and a
  // repeated (i, j) acts as the sum of its values.
  static Result<GeneralOperator> from_csr(std::uint64_t n, std::span<const std::uint64_t> row_ptr,
                                          std::span<const std::uint32_t> col_idx, std::span<const double> vals);

  std::uint64_t n() const noexcept { return n_; }
  // Largest absolute row sum (rows summed in storage order), 0 without entries.
  double norm_inf_bound() const noexcept { return norm_inf_bound_; }
  // gamma with ||e^{-t A}||_inf <= e^{gamma t} for every t >= 0: the
  // logarithmic infinity-norm max_i (sum_{j != i} |a_ij| - a_ii) of -A when
  // positive, else 0, plus 2^-40 norm_inf_bound() for the rounding of the sums.
  // 0 plus that allowance for a matrix whose diagonal dominates every row (a
  // transition-rate generator with rows summing to zero, say).
  double growth_rate() const noexcept { return growth_rate_; }
  std::uint64_t nnz() const noexcept { return col_idx_->size(); }

  // y = A x; x and y hold n values (a mismatch panics).  Each y[i] sums its
  // row in storage order from 0.
  void matvec(std::span<const double> x, std::span<double> y) const;
  // A^T v as a new vector of n values (v holds n values; a mismatch panics),
  // each entry summed over the stored transpose in its order from 0.
  std::vector<double> apply_transpose(std::span<const double> v) const;
  // The same, ticking `poll` with the work of every row (one per row and
  // entry): interrupted_error() when it reports an interrupt.
  Result<std::vector<double>> apply_transpose(std::span<const double> v, WorkPoll& poll) const;

 private:
  template <class T>
  using Shared = std::shared_ptr<const std::vector<T>>;

  GeneralOperator() = default;

  Shared<std::uint64_t> row_ptr_;
  Shared<std::uint32_t> col_idx_;
  Shared<double> vals_;
  Shared<std::uint64_t> t_row_ptr_;
  Shared<std::uint32_t> t_col_idx_;
  Shared<double> t_vals_;
  std::uint64_t n_ = 0;
  double norm_inf_bound_ = 0.0;
  double growth_rate_ = 0.0;
};

// One Chernoff step e^{-tau A} on a general operator (a copy of its handles).
class CsrExpmvChernoff {
 public:
  explicit CsrExpmvChernoff(GeneralOperator op) : op_(std::move(op)) {}

  // dst = e^{-tau A} src (n values each).  Three work vectors of n values come
  // from the pool and go back emptied.  tau = 0 copies src.  The sub-steps end
  // early, with dst all +0, once the state times the growth
  // e^{growth_rate() tau_rest} the remaining sub-steps allow lies below half
  // the smallest subnormal (foundation/pow2_scale.hpp); `substeps_run`, when
  // given, receives the number of sub-steps computed.
  Status apply_into(double tau, std::span<const double> src, std::span<double> dst, ScratchPool<double>& pool,
                    std::uint32_t* substeps_run = nullptr) const;

  // The scaled entry: the data are src * 2^scale.exponent, and dst *
  // 2^scale.exponent the result on return, dst at unit size (Pow2Scale,
  // foundation/pow2_scale.hpp).  The same sub-steps as apply_into, whose
  // result is dst * 2^exponent before its rounding; the early end waits for
  // the true scale (times 2^scale.gain_bits) to leave the doubles, and only
  // a sub-step that overflows is refused.
  Status apply_scaled(double tau, std::span<const double> src, std::span<double> dst, Pow2Scale& scale,
                      ScratchPool<double>& pool, std::uint32_t* substeps_run = nullptr) const;

  const GeneralOperator& op() const noexcept { return op_; }

 private:
  Status run(double tau, std::span<const double> src, std::span<double> dst, ScratchPool<double>& pool,
             std::uint32_t* substeps_run, Pow2Scale* scaled) const;
  GeneralOperator op_;
};

}  // namespace quorvane
