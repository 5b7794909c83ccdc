#include "sparse/general_operator.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/expmv.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/pow2_scale.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

namespace {

// y[i] = sum over row i of vals[p] x[cols[p]], in storage order from 0,
// ticking `poll` (a WorkPoll or NoWorkPoll) with the work of each row.
template <class Poll>
Status csr_product(const std::vector<std::uint64_t>& rp, const std::vector<std::uint32_t>& ci,
                   const std::vector<double>& va, std::span<const double> x, std::span<double> y, Poll& poll) {
  const std::uint64_t* r = rp.data();
  const std::uint32_t* c = ci.data();
  const double* v = va.data();
  const double* xp = x.data();
  for (std::size_t i = 0; i < y.size(); ++i) {
    double acc = 0.0;
    for (std::uint64_t p = r[i]; p < r[i + 1]; ++p) acc += v[p] * xp[c[p]];
    y[i] = acc;
    QV_TRY(poll.tick(1 + r[i + 1] - r[i]));
  }
  return ok_status();
}

template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

}  // namespace

Result<GeneralOperator> GeneralOperator::from_csr(std::uint64_t n, std::span<const std::uint64_t> row_ptr,
                                                  std::span<const std::uint32_t> col_idx,
                                                  std::span<const double> vals) {
  if (n == 0) return Err(CoreError::refusal(Refused::Value, kCsrNoRows, 0.0));
  if (row_ptr.empty() || row_ptr.size() - 1 != n) return Err(csr_indptr_length(row_ptr.size(), n));
  const std::size_t nnz = vals.size();
  if (col_idx.size() != nnz || row_ptr[n] != col_idx.size())
    return Err(csr_entry_counts(col_idx.size(), nnz, n, row_ptr[n]));
  // Entries before row_ptr[0] would belong to no row.
  if (row_ptr[0] != 0)
    return Err(CoreError::refusal(Refused::Value, kCsrFirstIndptr, static_cast<double>(row_ptr[0])));
  // Every pass below walks all rows or entries: polled.
  WorkPoll poll;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (row_ptr[k + 1] < row_ptr[k]) return Err(csr_indptr_decreasing(k, row_ptr[k], row_ptr[k + 1]));
    QV_TRY(poll.tick());
  }
  for (std::size_t p = 0; p < nnz; ++p) {
    if (col_idx[p] >= n) return Err(csr_column(p, col_idx[p], n));
    if (!std::isfinite(vals[p])) return Err(csr_non_finite(p, vals[p]));
    QV_TRY(poll.tick());
  }

  double bound = 0.0;
  // mu(-A) = max_i (sum_{j != i} |a_ij| - a_ii), the logarithmic infinity-norm
  // of -A (a repeated column counts with the sum of its values on the
  // diagonal and of their magnitudes off it, which only raises the bound).
  double log_norm = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    double sum = 0.0, diag = 0.0, off = 0.0;
    for (std::uint64_t p = row_ptr[i]; p < row_ptr[i + 1]; ++p) {
      sum += std::abs(vals[p]);
      if (col_idx[p] == i)
        diag += vals[p];
      else
        off += std::abs(vals[p]);
    }
    bound = std::max(bound, sum);
    if (i == 0 || off - diag > log_norm) log_norm = off - diag;
    QV_TRY(poll.tick(1 + row_ptr[i + 1] - row_ptr[i]));
  }

  // Transpose by counting sort: within a transposed row the entries come in
  // the order of the rows of A they belong to, storage order within a row.
  // Every array below is filled or copied a stride at a time, polled.
  const std::size_t rows = static_cast<std::size_t>(n);
  QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> counts, zeros_polled<std::uint64_t>(rows + 1, poll));
  for (std::size_t p = 0; p < nnz; ++p) {
    ++counts[col_idx[p] + std::size_t{1}];
    QV_TRY(poll.tick());
  }
  for (std::size_t j = 1; j <= rows; ++j) {
    counts[j] += counts[j - 1];
    QV_TRY(poll.tick());
  }
  QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> t_row_ptr, copied_polled<std::uint64_t>(counts, poll));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint32_t> t_col_idx, zeros_polled<std::uint32_t>(nnz, poll));
  QV_ASSIGN_OR_RETURN(std::vector<double> t_vals, zeros_polled<double>(nnz, poll));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::uint64_t p = row_ptr[r]; p < row_ptr[r + 1]; ++p) {
      const std::uint64_t q = counts[col_idx[p]]++;
      t_col_idx[q] = static_cast<std::uint32_t>(r);
      t_vals[q] = vals[p];
    }
    QV_TRY(poll.tick(1 + row_ptr[r + 1] - row_ptr[r]));
  }

  GeneralOperator op;
  QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> own_row_ptr, copied_polled(row_ptr, poll));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint32_t> own_col_idx, copied_polled(col_idx, poll));
  QV_ASSIGN_OR_RETURN(std::vector<double> own_vals, copied_polled(vals, poll));
  op.row_ptr_ = share(std::move(own_row_ptr));
  op.col_idx_ = share(std::move(own_col_idx));
  op.vals_ = share(std::move(own_vals));
  op.t_row_ptr_ = share(std::move(t_row_ptr));
  op.t_col_idx_ = share(std::move(t_col_idx));
  op.t_vals_ = share(std::move(t_vals));
  op.n_ = n;
  op.norm_inf_bound_ = bound;
  op.growth_rate_ = std::max(0.0, log_norm) + kGrowthAllowance * bound;
  return op;
}

void GeneralOperator::matvec(std::span<const double> x, std::span<double> y) const {
  if (x.size() != n_ || y.size() != n_)
    panic("GeneralOperator::matvec: x has " + std::to_string(x.size()) + " values and y " + std::to_string(y.size()) +
          ", n = " + std::to_string(n_));
  NoWorkPoll none;
  (void)csr_product(*row_ptr_, *col_idx_, *vals_, x, y, none);
}

namespace {

template <class Poll>
Result<std::vector<double>> transpose_product(std::uint64_t n, const std::vector<std::uint64_t>& rp,
                                              const std::vector<std::uint32_t>& ci, const std::vector<double>& va,
                                              std::span<const double> v, Poll& poll) {
  if (v.size() != n)
    panic("GeneralOperator::apply_transpose: v has " + std::to_string(v.size()) + " values, n = " +
          std::to_string(n));
  // The zeros go in a stride at a time, polled: their first writes map the
  // pages of a large result.
  QV_ASSIGN_OR_RETURN(std::vector<double> y, zeros_polled<double>(static_cast<std::size_t>(n), poll));
  QV_TRY(csr_product(rp, ci, va, v, y, poll));
  return y;
}

}  // namespace

std::vector<double> GeneralOperator::apply_transpose(std::span<const double> v) const {
  NoWorkPoll none;
  return transpose_product(n_, *t_row_ptr_, *t_col_idx_, *t_vals_, v, none).value();
}

Result<std::vector<double>> GeneralOperator::apply_transpose(std::span<const double> v, WorkPoll& poll) const {
  return transpose_product(n_, *t_row_ptr_, *t_col_idx_, *t_vals_, v, poll);
}

Status CsrExpmvChernoff::run(double tau, std::span<const double> src, std::span<double> dst, ScratchPool<double>& pool,
                             std::uint32_t* substeps_run, Pow2Scale* scaled) const {
  std::uint32_t run = 0;
  if (substeps_run != nullptr) *substeps_run = 0;
  if (!std::isfinite(tau) || tau < 0.0)
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const std::uint64_t n = op_.n();
  for (std::size_t len : {src.size(), dst.size()})
    if (len != n)
      return Err(CoreError::domain_violation("a vector does not hold one value per row of the operator",
                                             static_cast<double>(len)));
  QV_TRY(require_all_finite(src));
  if (tau == 0.0) {
    std::copy(src.begin(), src.end(), dst.begin());
    if (scaled != nullptr) bring_to_unit_size(dst, scaled->exponent);
    return ok_status();
  }
  QV_ASSIGN_OR_RETURN(const ExpmvParams params, expmv_params(op_.norm_inf_bound(), tau));
  const std::size_t len = static_cast<std::size_t>(n);
  PooledVector<double> v(pool, len), term(pool, len), prod(pool, len);
  std::copy(src.begin(), src.end(), v.data());
  const double h = tau / static_cast<double>(params.s);
  // The state is v * 2^scale, v brought to unit size before every sub-step
  // (foundation/pow2_scale.hpp): the same bits as unscaled sub-steps for
  // ordinary data, and no overflow of A v for data near 1e300.
  long long scale = scaled != nullptr ? scaled->exponent : 0;
  // A sub-step's series is exp(-hA + E) with |E| <= 2^-53 |hA| (the backward
  // error the Taylor table is built for, in the infinity norm), so it grows
  // max |v_i| by at most e^{h growth_rate} and rounding; v at unit size has
  // max |v_i| < 1, norm bits 0.
  const double norm_bits = scaled != nullptr ? scaled->gain_bits : 0.0;
  const double step_bits = step_growth_bits(op_.growth_rate(), h, 0.0);
  for (std::uint32_t step = 0; step < params.s; ++step) {
    QV_TRY(poll_interrupt());
    if (bring_to_unit_size(v.span(), scale) &&
        ends_as_zeros(scale, norm_bits, static_cast<double>(params.s - step) * step_bits)) {
      std::fill(v.data(), v.data() + len, 0.0);
      break;
    }
    ++run;
    std::copy(v.data(), v.data() + len, term.data());
    for (std::uint32_t l = 1; l <= params.m; ++l) {
      op_.matvec(term.span(), prod.span());
      const double c = 0.0 - h / static_cast<double>(l);
      for (std::size_t i = 0; i < len; ++i) {
        term[i] = prod[i] * c;
        v[i] = v[i] + term[i];
      }
    }
  }
  if (substeps_run != nullptr) *substeps_run = run;
  if (scaled == nullptr) scale_by_pow2(v.span(), scale);
  for (std::size_t i = 0; i < len; ++i)
    if (!std::isfinite(v[i]))
      return Err(CoreError::refusal(std::isfinite(op_.norm_inf_bound()) ? Refused::Value : Refused::NonFinite,
                                    kExpmvOverflow, op_.norm_inf_bound()));
  if (scaled != nullptr) {
    bring_to_unit_size(v.span(), scale);
    scaled->exponent = scale;
  }
  std::copy(v.data(), v.data() + len, dst.begin());
  return ok_status();
}

Status CsrExpmvChernoff::apply_into(double tau, std::span<const double> src, std::span<double> dst,
                                    ScratchPool<double>& pool, std::uint32_t* substeps_run) const {
  return run(tau, src, dst, pool, substeps_run, nullptr);
}

Status CsrExpmvChernoff::apply_scaled(double tau, std::span<const double> src, std::span<double> dst,
                                      Pow2Scale& scale, ScratchPool<double>& pool,
                                      std::uint32_t* substeps_run) const {
  return run(tau, src, dst, pool, substeps_run, &scale);
}

}  // namespace quorvane
