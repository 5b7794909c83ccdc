// Off-grid sampling of 1-D grid functions.
//
// sample(f, x): the value at position x of the grid function f, by the grid's
// interpolation kind; node values outside [0, n) come from the grid's boundary
// policy; x is never clamped.  Fails only with Unsupported for the Linear kind
// and with the errors of the Chebyshev sampler.  Allocates nothing.
#pragma once

#include "grid_fn.hpp"
#include "result.hpp"

namespace quorvane {

// Generic over double, float, Dual<double>, Dual<Dual<double>>.
template <class F>
Result<F> sample(const GridFn1D<F>& f, const F& x);

// Hand-specialised double copy used by the double point rules of the 1-D
// kernels; same rules as sample<double>.
Result<double> sample_f64(const GridFn1D<double>& f, double x);

}  // namespace quorvane
