// Off-grid sampling of 1-D grid functions.
//
// sample(f, x): the value at position x of the grid function f, by the grid's
// interpolation kind; node values outside [0, n) come from the grid's boundary
// policy; x is never clamped.  Fails only with Unsupported for the Linear kind
// (x is not looked at) and with the m check of the Chebyshev sampler.  The
// other kinds cannot fail; a NaN or infinite position gives NaN.  Allocates
// nothing, locks nothing, writes nothing shared: safe from many threads.
//
// Two entry points with the same rules:
//   sample<F>   generic over double, float, Dual<double>, Dual<Dual<double>>
//   sample_f64  the double copy the double point rules of the kernels call
// and the same two at a local coordinate r = x − xmin: sample_local and
// sample_local_f64 (sample(f, x) is sample_local(f, x − xmin), bit for bit,
// for every kind).  On doubles they agree bit for bit for SepticHermite and
// Octonic at every position whose cell index fits in int64.  They differ by
// design in: the cubic rule's evaluation order (power form vs node-weighted
// form), the cell of a position beyond the int64 range (cell 0 vs
// saturation), and the remainder used by the Chebyshev folds (floor form vs
// fmod), which agree up to rounding.
//
// The Chebyshev kind, one global polynomial in x, is evaluated at r on the
// grid shifted to xmin = 0 (grid_chebyshev.hpp, the local members): its
// Chebyshev points, folds and secant are formed from r and xmax − xmin like
// every other kind's cells.
//
// Where a step samples.  A step samples at a displacement from one of its own
// nodes.  It forms that position in local coordinates, from the node's local
// coordinate r_i = i·h (local_node) by the arithmetic it would apply to x_i,
// and samples there (step_sample_local, StepSampler); its coefficients it
// evaluates at the positions x_i + ... themselves.  Formed from x_i, a
// position would be rounded to the ulp of the coordinates, which on a grid
// far from 0 is a sizeable part of a cell (up to 1.9e-7 of a cell on
// [2^24, 2^24 + 1] with 101 nodes, whole cells on a spacing of a few ulps);
// in local coordinates it rounds as on the same grid shifted to xmin = 0, so
// the two give the same samples, and on a grid with xmin = 0 nothing changes.
#pragma once

#include "foundation/grid_chebyshev.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/hermite.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

inline constexpr const char* kLinearInterpUnsupported = "linear-interp (enable with --features linear-interp)";

namespace sample_detail {

// The Chebyshev kind at local coordinate r, on the grid with its effective
// boundary policy.
template <class F>
Result<F> chebyshev_at(const GridFn1D<F>& f, const F& r) {
  Grid1D<F> eff = f.grid;
  eff.boundary = chebyshev_effective_policy(f.grid.boundary, f.grid.interp.boundary_override);
  return chebyshev_sample_local(f.values.data(), eff, f.grid.interp.m, r);
}
inline Result<double> chebyshev_at_f64(const GridFn1D<double>& f, double r) {
  Grid1D<double> eff = f.grid;
  eff.boundary = chebyshev_effective_policy(f.grid.boundary, f.grid.interp.boundary_override);
  return chebyshev_sample_local_f64(f.values.data(), eff, f.grid.interp.m, r);
}

}  // namespace sample_detail

// At local coordinate r = x − xmin: every rule located at r.  Generic over
// double, float, Dual<double>, Dual<Dual<double>>.
template <class F>
Result<F> sample_local(const GridFn1D<F>& f, const F& r) {
  const Grid1D<F>& g = f.grid;
  const F* v = f.values.data();
  switch (g.interp.tag) {
    case InterpTag::SepticHermite:
      return septic_hermite_sample_local(v, g, r);
    case InterpTag::Octonic:
      return octonic_hermite_sample_local(v, g, r);
    case InterpTag::CubicHermite:
      return cubic_hermite_sample_local(v, g, r);
    case InterpTag::Linear:
      break;
    case InterpTag::Chebyshev:
      return sample_detail::chebyshev_at(f, r);
  }
  return Err(CoreError::unsupported(kLinearInterpUnsupported));
}
// Hand-specialised double copy used by the double point rules of the 1-D
// kernels; same rules as sample_local<double> (see the differences above).
inline Result<double> sample_local_f64(const GridFn1D<double>& f, double r) {
  const Grid1D<double>& g = f.grid;
  const double* v = f.values.data();
  switch (g.interp.tag) {
    case InterpTag::SepticHermite:
      return septic_hermite_sample_local_f64(v, g, r);
    case InterpTag::Octonic:
      return octonic_hermite_sample_local_f64(v, g, r);
    case InterpTag::CubicHermite:
      return cubic_hermite_sample_local_f64(v, g, r);
    case InterpTag::Linear:
      break;
    case InterpTag::Chebyshev:
      return sample_detail::chebyshev_at_f64(f, r);
  }
  return Err(CoreError::unsupported(kLinearInterpUnsupported));
}

// At x: as at local coordinate x − xmin.
template <class F>
Result<F> sample(const GridFn1D<F>& f, const F& x) {
  return sample_local(f, x - f.grid.xmin);
}
inline Result<double> sample_f64(const GridFn1D<double>& f, double x) {
  return sample_local_f64(f, x - f.grid.xmin);
}

// The local coordinate of node i, r_i = i·h (h by the grid's one
// expression): on a grid with xmin = 0 the node's position x_i itself.
template <class F>
F local_node(const Grid1D<F>& grid, std::size_t i) {
  return from_count<F>(i) * grid.spacing();
}

// sample_f64 behind the position check of step_range.hpp, for a sample at a
// given position x (a point evaluation): refused when the position is unrepresentable (the Linear kind
// still fails with Unsupported without looking at x).
inline Result<double> step_sample_f64(const GridFn1D<double>& f, double x) {
  if (f.grid.interp.tag != InterpTag::Linear) QV_TRY(check_sample_position(f.grid, x));
  return sample_f64(f, x);
}

// The sample a step takes at local coordinate r, behind the same check (the
// steps place their samples so; see the top of this file).
template <class F>
Result<F> step_sample_local(const GridFn1D<F>& f, const F& r) {
  if (f.grid.interp.tag != InterpTag::Linear) QV_TRY(check_sample_local(f.grid, r));
  return sample_local(f, r);
}
inline Result<double> step_sample_local_f64(const GridFn1D<double>& f, double r) {
  if (f.grid.interp.tag != InterpTag::Linear) QV_TRY(check_sample_local(f.grid, r));
  return sample_local_f64(f, r);
}

// step_sample_local_f64 of one grid function, as the sampler of a kernel's
// rule: sample(r) at local coordinate r.
struct StepSampler {
  const GridFn1D<double>* f;
  Result<double> operator()(double r) const { return step_sample_local_f64(*f, r); }
};

}  // namespace quorvane
