// Sixth-order-in-space Chernoff function for 1-D diffusion with a(x) >= 0.
//
// The point rule extends the drifted rule of DiffusionChernoff to seven nodes
// (weights 67/120, 27/128, 1/192, 3/640 at offsets 0, ±2·sqrt(aτ),
// ±2·sqrt(3aτ), ±2·sqrt(5aτ)) and corrects with nine-point central
// differences of step ε = max(4h, sqrt(τ)), skipped where a'(x) = a''(x) = 0.
// No sampling options: the source is always sampled as it is.
//
// Error contract: as DiffusionChernoff (ellipticity message, value = drifted
// centre xm); sampling and coefficient errors pass through unchanged.
#pragma once

#include <cstddef>
#include <optional>

#include "foundation/coeff.hpp"
#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

struct Diffusion6thChernoff : DiffusionCoeffFields<Diffusion6thChernoff> {
  // F(τ)u at node i.  a' evaluation and sampling alternate node by node, so a
  // failing sample stops further coefficient calls.  7 samples where
  // a' = a'' = 0 at the node, otherwise 34.  Pure; safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The point rule with samples taken by sample(r) -> Result<double>, r the
  // local coordinate x − xmin of the sample (sample.hpp).
  template <class Sample>
  Result<double> rule(const Sample& sample, std::size_t i, double tau) const;

  // How far from its node the rule samples, about (x units).
  double sample_reach(double tau) const;

  // The reach the step drivers check before a step (step_range.hpp): exact
  // for an exactly constant a (2·sqrt(5aτ); the correction then adds
  // nothing); none for a variable one, whose samples are checked one by one.
  std::optional<double> step_reach(double tau) const;

  // The step through septic rows of src prepared once (buffers from pool),
  // sampled by the point rule; bit-identical to apply_at node by node.
  Status apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                              ScratchPool<double>& pool) const;

  // The fixed stencil of a step of src with an exactly constant coefficient
  // (the seven-node rule); none otherwise.
  std::optional<FixedStencil> constant_stencil(double tau, const GridFn1D<double>& src) const;

  // dst = F(τ) src over all nodes, in parallel: the fixed stencil where
  // constant_stencil gives one; for a variable coefficient the checked step
  // of variable_step.hpp (its cached stencil or apply_into_with_rows).
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  // ---- the variable-coefficient step (variable_step.hpp) ----
  CorrectionStencils correction() const;
  // ε of the correction: max(4h, sqrt(τ)).
  double correction_step(double tau) const;
  const char* variable_step_name() const { return "heat-6 variable coefficient"; }
  template <class Out>
  Status sample_weights(std::size_t i, double tau, Out& out) const;
  // n_steps steps at once for a variable coefficient (variable_step.hpp);
  // none: the steps run one by one.
  std::optional<Status> run_steps(double tau, std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b,
                                  ScratchPool<double>& pool) const;

  std::size_t order() const { return 2; }
};

}  // namespace quorvane
