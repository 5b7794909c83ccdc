// One step of ∂t u = ∂xx u + ∂yy u + β(x, y)·∂x∂y u on a tensor grid: the five
// legs X(τ/2), Y(τ/2), M(τ), Y(τ/2), X(τ/2), with M(τ) = I + τB + (τ²/2)B²
// the second-order Taylor polynomial of exp(τB) for the cross stencil B of
// stencil.hpp.  A coupling whose zero flag is set gives exactly the sequential
// Strang step X(τ/2), Y(τ), X(τ/2).
//
// Error contract of apply_into, in this order (the zero-coupling path reports
// only what the sequential Strang step reports):
//   τ NaN, infinite or < 0   DomainViolation "tau must be finite and >= 0"
//   (4τ)·b >= dx·dy         CflViolated {τ, dx·dy, b}  (equality fails), in
//                           the mixed-derivative form, whose message states
//                           that condition with the three numbers
//   errors of the four lift legs, unchanged.
// dst is untouched by a failed five-leg step.  Every work array of a step
// comes from the caller's pool and goes back to it, so the steps of one
// evolution allocate nothing after the first.
#pragma once

#include <memory>

#include "multid/nonseparable_mixed/stencil.hpp"
#include "multid/strang2d.hpp"

namespace quorvane {

class NonSeparableMixedChernoff {
 public:
  NonSeparableMixedChernoff(Strang2D strang, Grid2D<double> grid, std::unique_ptr<MixedCoupling> coupling)
      : strang_(std::move(strang)), grid_(std::move(grid)), coupling_(std::move(coupling)) {}
  NonSeparableMixedChernoff(const NonSeparableMixedChernoff& o)
      : strang_(o.strang_), grid_(o.grid_), coupling_(o.coupling_->clone_box()) {}
  NonSeparableMixedChernoff& operator=(const NonSeparableMixedChernoff& o) {
    if (this != &o) *this = NonSeparableMixedChernoff(o);
    return *this;
  }
  NonSeparableMixedChernoff(NonSeparableMixedChernoff&&) noexcept = default;
  NonSeparableMixedChernoff& operator=(NonSeparableMixedChernoff&&) noexcept = default;

  // A ClosureBetaCoupling {beta, bound, bound == 0} over the two kernels (X
  // and Y lifts).  A bound that is NaN, infinite or negative fails with
  // DomainViolation "beta_norm_bound" and the bound; −0.0 counts as zero.
  static Result<NonSeparableMixedChernoff> create(DiffusionChernoff x_kernel, DiffusionChernoff y_kernel,
                                                  SharedCoeff2D beta, const Grid2D<double>& grid, double bound);

  Status apply_into(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst, ScratchPool<double>& pool) const;

  const Strang2D& strang() const { return strang_; }
  const Grid2D<double>& grid() const { return grid_; }
  const MixedCoupling& coupling() const { return *coupling_; }

 private:
  Strang2D strang_;
  Grid2D<double> grid_;
  std::unique_ptr<MixedCoupling> coupling_;
};

}  // namespace quorvane
