// The view of a symmetric operator A (meant to be positive semidefinite; the
// Chebyshev path is told a lower bound of the spectrum when it is not)
// through which the exponential engines (Chebyshev, Lanczos, implicit Euler)
// see it, and its implementation for a stored matrix.
//
// Operator contract (Op), statically dispatched:
//   std::uint64_t dim() const;            // n
//   double spectral_bound() const;        // rho >= spectral radius of A
//   void apply(std::span<const double> x, std::span<double> y) const;   // y = A x, never fails
// All three may be called from many threads at once.  An operator that stores
// its entries may also offer
//   void diagonal_into(std::span<double> d) const;   // d_i = sum of the stored entries (i, i), storage order
// which the implicit path reads instead of applying the operator to n unit
// vectors (the values are the same for finite entries), and
//   std::uint64_t apply_units() const;    // the work of one apply: rows and stored entries
// which the engines count towards their interrupt polls (n when absent).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>

#include "foundation/finite.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

template <class Op>
concept KrylovOperator = requires(const Op& op, std::span<const double> x, std::span<double> y) {
  { op.dim() } -> std::convertible_to<std::uint64_t>;
  { op.spectral_bound() } -> std::convertible_to<double>;
  op.apply(x, y);
};

// What the engines know of A's spectrum beyond its bound rho:
//   floor        the lower end (<= 0) of the Chebyshev interval: 0 for a
//                positive semidefinite A (and for a rounding-level negative
//                lower bound, graph_krylov.hpp's expansion_floor), else a lower
//                bound of the spectrum;
//   growth_rate  a gamma >= 0 with ||exp(-t A)||_2 <= e^{gamma t} for every
//                t >= 0 (gamma >= -lambda_min(A), with an allowance for
//                rounding), or +inf when none is known.  It lets a step loop
//                end early once its state can only end as zeros
//                (foundation/pow2_scale.hpp);
//   decay_rate   a delta >= 0 with ||exp(-t A)||_2 <= e^{-delta t} for every
//                t >= 0 (delta <= lambda_min of A's symmetric part, with an
//                allowance for rounding: decay_rate_above), 0 when none is
//                known.  It lets a call whose time lies beyond its path's
//                sub-steps return the exact zeros its result rounds to when
//                that result is provably below the doubles (graph_krylov.hpp).
inline constexpr double kUnknownGrowthRate = std::numeric_limits<double>::infinity();
struct SpectrumBounds {
  double floor = 0.0;
  double growth_rate = kUnknownGrowthRate;
  double decay_rate = 0.0;
};

namespace detail {

// The end of an engine's call whose state is v * 2^scale, into out: for the
// plain entry (scaled == nullptr) the state multiplied out (scale_by_pow2)
// and refused when not finite (check_finite_from against src); for the
// scaled entry the state refused when not finite, then brought to unit size,
// its power handed back in scaled->exponent.  out is written on success only.
inline Status finish_expmv(std::span<double> v, long long scale, std::span<const double> src, std::span<double> out,
                           Pow2Scale* scaled) {
  if (scaled == nullptr) {
    scale_by_pow2(v, scale);
    QV_TRY(check_finite_from(std::span<const double>(v), src));
  } else {
    QV_TRY(check_finite_from(std::span<const double>(v), src));
    bring_to_unit_size(v, scale);
    scaled->exponent = scale;
  }
  std::copy(v.begin(), v.end(), out.begin());
  return ok_status();
}

}  // namespace detail

template <class Op>
concept HasStoredDiagonal = requires(const Op& op, std::span<double> d) { op.diagonal_into(d); };

// Units of work (foundation/interrupt.hpp, WorkPoll) of one application of op
// and the vector pass beside it: the engines poll for an interrupt once per
// kWorkUnitsPerPoll of them, inside a sub-step, whose hundreds of
// applications of a large operator take seconds.
template <class Op>
std::uint64_t apply_work_units(const Op& op) {
  if constexpr (requires { op.apply_units(); })
    return op.apply_units() + op.dim();
  else
    return 2 * static_cast<std::uint64_t>(op.dim());
}

// A double-precision Laplacian (a graph Laplacian or a user's symmetric
// matrix) as a Krylov operator; borrows the matrix.
class LaplacianOperator {
 public:
  explicit LaplacianOperator(const Laplacian<double>& l) noexcept : l_(&l) {}
  std::uint64_t dim() const noexcept { return l_->n_nodes; }
  double spectral_bound() const noexcept { return l_->rho_bar; }
  // Row-parallel for large matrices (bit-identical to the serial product);
  // serial inside the batched workers, whose thread budget is one.
  void apply(std::span<const double> x, std::span<double> y) const { l_->matvec_parallel(x, y); }
  std::uint64_t apply_units() const noexcept { return l_->n_nodes + l_->row_ptr[l_->n_nodes]; }
  void diagonal_into(std::span<double> d) const {
    for (std::uint64_t i = 0; i < d.size(); ++i) {
      double acc = 0.0;
      for (std::uint64_t j = l_->row_ptr[i]; j < l_->row_ptr[i + 1]; ++j)
        if (l_->col_idx[j] == i) acc += l_->vals[j];
      d[i] = acc;
    }
  }
  const Laplacian<double>& matrix() const noexcept { return *l_; }

 private:
  const Laplacian<double>* l_;
};

}  // namespace quorvane
