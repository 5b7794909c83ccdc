// Fourth-order-in-space Chernoff function for 1-D diffusion with a(x) >= 0.
//
// The point rule is the drifted five-node rule of DiffusionChernoff with a
// different τ² correction: seven-point central differences with a step
// ε = max(3h, τ^0.75), skipped entirely where a'(x) = a''(x) = 0 (so unit
// diffusion costs five samples per node and never samples far away).
//
// Coefficients: the optional `coeffs` override, when present, replaces the
// own plain functions a, a_prime, a_double_prime.
//
// Sampling options (honoured by apply_into, once per step, never per node):
// `use_octonic` samples a copy of the source on the kernel's grid with the
// Octonic interpolant; otherwise `use_chebyshev` samples such a copy with the
// Chebyshev interpolant of `chebyshev_m` intervals (the grid's own boundary
// policy applies).  `use_octonic` wins when both are set.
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

struct Diffusion4thChernoff : DiffusionCoeffFields<Diffusion4thChernoff> {
  std::size_t chebyshev_m = 64;
  bool use_chebyshev = false;
  bool use_octonic = false;

  Diffusion4thChernoff with_chebyshev_sampling(std::size_t m) const;
  Diffusion4thChernoff with_octonic_sampling() const;

  // F(τ)u at node i from samples of f.  5 samples where a' = a'' = 0 at the
  // node, otherwise 26.  Pure; safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The point rule with samples taken by sample(r) -> Result<double>, r the
  // local coordinate x − xmin of the sample (sample.hpp).
  template <class Sample>
  Result<double> rule(const Sample& sample, std::size_t i, double tau) const;

  // The grid function the point rule samples for this source, called once per
  // step by the parallel driver: &src, or (with a sampling option) tmp filled
  // with a copy of src's values on the kernel's grid with the option's
  // interpolation kind.
  const GridFn1D<double>* sampling_substitute(const GridFn1D<double>& src, GridFn1D<double>& tmp) const;

  // How far from its node the rule samples, about (x units).
  double sample_reach(double tau) const;

  // The reach the step drivers check before a step (step_range.hpp): exact
  // for an exactly constant a (2·sqrt(3aτ); the correction then adds
  // nothing); none for a variable one, whose samples are checked one by one.
  std::optional<double> step_reach(double tau) const;

  // The step through septic rows of src prepared once (buffers from pool),
  // sampled by the point rule; bit-identical to apply_at node by node.  With
  // a sampling option: apply_into.
  Status apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                              ScratchPool<double>& pool) const;

  // The fixed stencil of a step of src with an exactly constant coefficient
  // and no sampling option (the five-node rule, as DiffusionChernoff's);
  // none otherwise.
  std::optional<FixedStencil> constant_stencil(double tau, const GridFn1D<double>& src) const;

  // dst = F(τ) src over all nodes, in parallel.  Without a sampling option:
  // the fixed stencil where constant_stencil gives one, else, for a variable
  // coefficient, the checked step of variable_step.hpp (its cached stencil or
  // apply_into_with_rows).  With a sampling option a variable coefficient's
  // step size is checked the same way.  With Chebyshev sampling the interpolant's node
  // values are computed once per step (results identical to sampling the
  // Chebyshev copy per sample).
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  // ---- the variable-coefficient step (variable_step.hpp) ----
  CorrectionStencils correction() const;
  // ε of the correction: max(3h, τ^0.75).
  double correction_step(double tau) const;
  const char* variable_step_name() const { return "heat-4 variable coefficient"; }
  template <class Out>
  Status sample_weights(std::size_t i, double tau, Out& out) const;
  // n_steps steps at once for a variable coefficient (variable_step.hpp);
  // none: the steps run one by one.
  std::optional<Status> run_steps(double tau, std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b,
                                  ScratchPool<double>& pool) const;

  std::size_t order() const { return 2; }
};

}  // namespace quorvane
