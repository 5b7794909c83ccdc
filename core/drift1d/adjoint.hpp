// Adjoint (dual) semigroup of a 1-D Chernoff function.
//
// AdjointSemigroup wraps one of five kernels by value.  A kernel declared
// self-adjoint steps forward; otherwise it must offer a transpose-apply
// primitive (apply_adjoint_into), which of these only the drift-reaction
// kernel has: it steps along the backward characteristic.  A form that is
// neither fails every step with UnsupportedOperation (see kNoTransposeApply).
#pragma once

#include <cstddef>
#include <variant>

#include "drift1d/named_kernel.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusal of an adjoint step of a kernel without a transpose-apply
// primitive (a self-adjoint kernel steps forward instead).
inline constexpr const char* kNoTransposeApply =
    "the adjoint step needs the transpose of the linear step, and this step has none";

// A kernel with a transpose-apply primitive.
template <class K>
concept AdjointApply = requires(const K& k, const GridFn1D<double>& src, GridFn1D<double>& dst, double tau) {
  { k.apply_adjoint_into(src, dst, tau) } -> std::same_as<Status>;
};

class AdjointSemigroup {
 public:
  using Inner = NamedKernel;

  // A wrapper that steps the inner kernel forward.
  static AdjointSemigroup new_self_adjoint(Inner inner) { return AdjointSemigroup(std::move(inner), true); }
  // A wrapper that steps the dual: by the kernel's transpose-apply primitive.
  static AdjointSemigroup new_dual(Inner inner) { return AdjointSemigroup(std::move(inner), false); }

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const {
    return std::visit(
        [&](const auto& k) -> Status {
          if (self_adjoint_) return k.apply_into(tau, src, dst, pool);
          if constexpr (AdjointApply<std::decay_t<decltype(k)>>) {
            return k.apply_adjoint_into(src, dst, tau);
          } else {
            return Err(CoreError::unsupported_operation(kNoTransposeApply));
          }
        },
        inner_);
  }

  // 1 for the shift kernel, 2 for the others.
  std::size_t order() const {
    return std::holds_alternative<ShiftChernoff1D>(inner_) ? 1 : 2;
  }
  bool is_self_adjoint() const { return self_adjoint_; }
  const Inner& inner() const { return inner_; }

 private:
  AdjointSemigroup(Inner inner, bool self_adjoint) : inner_(std::move(inner)), self_adjoint_(self_adjoint) {}
  Inner inner_;
  bool self_adjoint_;
};

}  // namespace quorvane
