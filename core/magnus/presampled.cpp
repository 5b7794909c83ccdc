/*
 * Keeps one fixed sparsity pattern with the values of 2 * n_steps sampled Laplacians, and runs
 * backward costate sweeps over them without calling the provider. create copies the template's row
 * pointers and column indices and reserves the values. Each append checks a sample's pattern
 * against the template and adds its values as the next slot. view hands back a filled slot as a
 * view on the shared pattern. presampled_adjoint_sweep validates n_steps, tau and the radius and
 * then calls sweep_slots, which runs backward_sweep with the Magnus or the variable-coefficient
 * kernel; presampled_adjoint_columns calls sweep_slots once per column, so every slot a sweep
 * reads must already be appended.
 */
#include "magnus/presampled.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "graph/graph_batched.hpp"
#include "magnus/adjoint_sweep.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/var_coef_magnus_step.hpp"

namespace quorvane {

namespace {

constexpr const char* kTooLargeMessage = "from_presampled: the samples would need more than 4294967296 bytes";
constexpr const char* kStepsMessage = "n_steps must equal the n_steps given to from_presampled";
constexpr const char* kTauMessage = "tau must be finite and >= 0";
constexpr const char* kPatternMessage = "from_presampled: lap_at_t(t) sparsity pattern differs from lap_at_t(0.0)";

// One costate through every slot, no checks of n_steps, tau or radius.
Status sweep_slots(const PresampledAdjoint& st, std::span<const double> lambda_n, std::span<double> lambda_0,
                   ScratchPool<double>& pool) {
  // No n_steps, tau or radius checks here: the caller does those, and the step length always comes
  // from st.h.
  const PresampledLaplacians& store = st.laplacians;
  const std::uint64_t n_steps = store.n_steps();
  const double tau = st.h;
  const std::size_t n = lambda_n.size();
  if (n != store.n_nodes())
    panic("presampled_adjoint_sweep: lambda_n has " + std::to_string(n) + " values for " +
          std::to_string(store.n_nodes()) + " nodes");
  // backward_sweep's step k reads slot j = n_steps - 1 - k; with n_steps = 3, k = 0 reads slot 2
  // and k = 2 reads slot 0.
  if (st.kernel == PresampledAdjoint::Kernel::Magnus) {
    // The work buffers are taken from the pool once and reused by every step of the sweep.
    Magnus4Work<double> work(pool, n);
    return backward_sweep<double>(n_steps, lambda_n, lambda_0, pool,
                                  [&](std::uint64_t k, std::span<const double> from, std::span<double> to) -> Status {
                                    const std::uint64_t j = n_steps - 1 - k;
                                    magnus4_exp_apply_adjoint<double>(store.view(j, 0), store.view(j, 1), from, to,
                                                                      tau, work);
                                    return ok_status();
                                  });
  }
  // The variable-coefficient kernel needs 2 * n_steps rows of n coefficients (n_steps = 3 and n =
  // 4 give 24 values); any other count panics.
  if (st.a_samples.size() != 2 * n_steps * n)
    panic("presampled_adjoint_sweep: " + std::to_string(st.a_samples.size()) + " coefficients stored");
  VarCoefMagnusWork<double> work(pool, n);
  PooledVector<double> s1(pool, n), s2(pool, n);
  return backward_sweep<double>(
      n_steps, lambda_n, lambda_0, pool, [&](std::uint64_t k, std::span<const double> from, std::span<double> to) -> Status {
        const std::uint64_t j = n_steps - 1 - k;
        // Rows 2j and 2j+1 hold the coefficients of samples a = 0 and a = 1 of slot j, matching
        // store.view(j, 0) and store.view(j, 1).
        const std::span<const double> a1(st.a_samples.data() + (2 * j) * n, n);
        const std::span<const double> a2(st.a_samples.data() + (2 * j + 1) * n, n);
        // A coefficient rejected here ends the sweep with that error; s1 and s2 are reused across
        // steps.
        QV_TRY(adjoint_sqrt_weights<double>(a1, a2, s1.span(), s2.span()));
        varcoef_magnus4_exp_apply_adjoint<double>(store.view(j, 0), s1.span(), store.view(j, 1), s2.span(), tau,
                                                  from, to, work);
        return ok_status();
      });
}

}  // namespace

Status presampled_adjoint_sweep(const PresampledAdjoint& state, std::span<const double> lambda_n,
                                std::span<double> lambda_0, std::uint64_t n_steps, double tau,
                                ScratchPool<double>& pool) {
  if (n_steps != state.laplacians.n_steps())
    return Err(CoreError::domain_violation(kStepsMessage, static_cast<double>(n_steps)));
  // The negated comparison also catches NaN, since NaN >= 0 is false.
  if (!(tau >= 0.0) || !std::isfinite(tau)) return Err(CoreError::domain_violation(kTauMessage, tau));
  // Only the constant-coefficient kernel has the radius test, and only when convergence_check is
  // set.
  if (state.kernel == PresampledAdjoint::Kernel::Magnus)
    QV_TRY(check_magnus_step<double>(tau, state.rho_bar, state.convergence_check, kTauMessage));
  return sweep_slots(state, lambda_n, lambda_0, pool);
}

Status presampled_adjoint_columns(const PresampledAdjoint& state, std::span<const double> src, std::span<double> dst,
                                  ScratchPool<double>& pool) {
  const std::uint64_t n = state.laplacians.n_nodes();
  // Each column is swept with state.h and no n_steps, tau or radius checks; columns before a
  // failing one are already written.
  QV_ASSIGN_OR_RETURN(const std::size_t columns, count_block_columns(n, src.size(), dst.size()));
  for (std::size_t c = 0; c < columns; ++c)
    QV_TRY(sweep_slots(state, src.subspan(c * n, n), dst.subspan(c * n, n), pool));
  return ok_status();
}

Status check_presampled_size(std::uint64_t count, std::uint64_t rows, std::uint64_t row_len) {
  constexpr std::uint64_t kMaxDoubles = kPresampledMaxBytes / sizeof(double);
  const auto refuse = [&] { return Err(CoreError::domain_violation(kTooLargeMessage, static_cast<double>(count))); };
  std::uint64_t doubles = 0;
  // count * rows is formed first, then multiplied by row_len; an overflow at either step is
  // refused. The limit is 2^32 / 8 = 536870912 doubles, so count 1000, rows 2 and row_len 300000
  // (6e8 doubles) is refused.
  if (__builtin_mul_overflow(count, rows, &doubles) || __builtin_mul_overflow(doubles, row_len, &doubles))
    return refuse();
  if (doubles > kMaxDoubles) return refuse();
  return ok_status();
}

template <class Poll>
Result<PresampledLaplacians> PresampledLaplacians::create_with(const Laplacian<double>& pattern,
                                                                 std::uint64_t n_steps, Poll& poll) {
  // The size is checked before the pattern is copied, so an oversized store is refused without
  // allocating.
  QV_TRY(check_presampled_size(n_steps, 2, pattern.col_idx.size()));
  PresampledLaplacians store;
  QV_ASSIGN_OR_RETURN(store.row_ptr_, copied_polled(std::span<const std::uint64_t>(pattern.row_ptr), poll));
  QV_ASSIGN_OR_RETURN(store.col_idx_, copied_polled(std::span<const std::uint32_t>(pattern.col_idx), poll));
  store.n_nodes_ = pattern.n_nodes;
  store.n_steps_ = n_steps;
  // The whole values capacity is reserved up front, so later appends do not reallocate.
  store.values_.reserve(static_cast<std::size_t>(2 * n_steps * pattern.col_idx.size()));
  return store;
}

Result<PresampledLaplacians> PresampledLaplacians::create(const Laplacian<double>& pattern, std::uint64_t n_steps,
                                                          WorkPoll& poll) {
  return create_with(pattern, n_steps, poll);
}

Result<PresampledLaplacians> PresampledLaplacians::create(const Laplacian<double>& pattern, std::uint64_t n_steps) {
  NoWorkPoll none;
  return create_with(pattern, n_steps, none);
}

double PresampledLaplacians::sample_time(std::uint64_t n_steps, std::uint64_t j, int a, double h) {
  // j must be below n_steps. With n_steps = 4, j = 0 and a = 0, k = 3 and the time is 3h + c1 h,
  // each product rounded before the sum.
  const double k = static_cast<double>(n_steps - 1 - j);
  const double c = a == 0 ? Magnus4Constants<double>::c1 : Magnus4Constants<double>::c2;
  return (k * h) + (c * h);
}

namespace {

// The refusal of a sample whose pattern is not the template's.
Status pattern_differs(const Laplacian<double>& sample) {
  // The error's value is the sample's entry count.
  return Err(CoreError::domain_violation(kPatternMessage, static_cast<double>(sample.col_idx.size())));
}

// Whether a and b (of one length) hold the same entries, compared a block at a
// time with a tick of `poll` after each.
template <class T, class Poll>
Result<bool> equal_polled(std::span<const T> a, std::span<const T> b, Poll& poll) {
  bool same = true;
  QV_TRY(for_each_polled_block(a.size(), poll, [&](std::size_t begin, std::size_t end) {
    const auto first = static_cast<std::ptrdiff_t>(begin);
    // Once a block differs, same stays false, but the remaining blocks are still visited and
    // ticked on poll.
    same = same && std::equal(a.begin() + first, a.begin() + static_cast<std::ptrdiff_t>(end), b.begin() + first);
  }));
  return same;
}

}  // namespace

Status PresampledLaplacians::append(const Laplacian<double>& sample, WorkPoll& poll) {
  // Appending beyond 2 * n_steps slots panics instead of returning an error.
  if (filled_ >= 2 * n_steps_) panic("PresampledLaplacians::append: the store is full");
  // The cheap length checks come first; they also make sure equal_polled is given spans of one
  // length.
  if (sample.n_nodes != n_nodes_ || sample.row_ptr.size() != row_ptr_.size() ||
      sample.col_idx.size() != col_idx_.size() || sample.vals.size() != col_idx_.size())
    return pattern_differs(sample);
  QV_ASSIGN_OR_RETURN(const bool same_rows, equal_polled<std::uint64_t>(sample.row_ptr, row_ptr_, poll));
  if (!same_rows) return pattern_differs(sample);
  QV_ASSIGN_OR_RETURN(const bool same_columns, equal_polled<std::uint32_t>(sample.col_idx, col_idx_, poll));
  if (!same_columns) return pattern_differs(sample);
  // An interrupted copy leaves the store as it was.
  const std::size_t kept = values_.size();
  const Status copied = append_polled(values_, std::span<const double>(sample.vals), poll);
  if (!copied.ok()) {
    // Shrinking back to the earlier size drops a partial copy, so a later append starts at the
    // same offset.
    values_.resize(kept);
    return copied;
  }
  // filled_ counts slots, not values.
  ++filled_;
  return ok_status();
}

Status PresampledLaplacians::append(const Laplacian<double>& sample) {
  if (filled_ >= 2 * n_steps_) panic("PresampledLaplacians::append: the store is full");
  // Without a poll the vectors are compared whole, with the same outcome as the polled form.
  if (sample.n_nodes != n_nodes_ || sample.row_ptr != row_ptr_ || sample.col_idx != col_idx_ ||
      sample.vals.size() != col_idx_.size())
    return pattern_differs(sample);
  values_.insert(values_.end(), sample.vals.begin(), sample.vals.end());
  ++filled_;
  return ok_status();
}

LaplacianView<double> PresampledLaplacians::view(std::uint64_t j, int a) const {
  // Slot (j, a) starts at value slot * nnz; with j = 1, a = 1 and nnz = 5, slot 3 covers values 15
  // to 19.
  const std::uint64_t slot = 2 * j + static_cast<std::uint64_t>(a);
  if (a < 0 || a > 1 || slot >= filled_)
    panic("PresampledLaplacians::view: slot " + std::to_string(slot) + " of " + std::to_string(filled_) +
          " filled");
  const std::size_t m = col_idx_.size();
  return LaplacianView<double>(n_nodes_, row_ptr_, col_idx_,
                               std::span<const double>(values_.data() + slot * m, m));
}

}  // namespace quorvane
