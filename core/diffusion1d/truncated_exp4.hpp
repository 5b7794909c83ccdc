// Fourth-order-stencil truncated-exponential step for d_t u = d_x(a(x) d_x u).
//
// The degree-4 Taylor polynomial of exp(tau*L4), L4 the five-point
// fourth-order divergence-form stencil (truncated_exp4_compute.hpp).  Same
// contract and error order as TruncatedExpDiffusionChernoff, with the CFL
// condition 8*tau*a_norm_bound < 3*dx^2 (the error carries dx^2, not 3*dx^2),
// and a combination that reads the node values directly, so after the passes
// the step cannot fail.
#pragma once

#include <cstddef>

#include "foundation/chernoff.hpp"
#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "diffusion1d/truncated_exp.hpp"

namespace quorvane {

struct TruncatedExp4thDiffusionChernoff : TruncatedExpFields<TruncatedExp4thDiffusionChernoff> {
  // dst = F(tau) src; src and dst distinct, dst resized to n, its grid kept.
  // Takes four vectors of length n from pool and gives them back (releases
  // them on a failure).  Cost: four stencil passes with four coefficient calls
  // per node; samplings only at the two nodes nearest each end.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;
};

}  // namespace quorvane
