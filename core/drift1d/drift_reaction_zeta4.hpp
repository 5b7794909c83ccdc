// Fourth-order Chernoff function of u_t = a u_xx + b(x) u_x + c(x) u built
// from the palindromic base step
//
//   S(h) = R_sym(h/2) ∘ K5(h) ∘ R_sym(h/2),
//
// K5 the five-node fourth-order diffusion kernel (Diffusion4thChernoff) and
// R_sym(h/2) a serial drift-reaction half step: every node moves along the
// drift by one Newton step towards the implicit midpoint y = x + (h/2)·b((x+y)/2)
// and is multiplied by exp((c(x) + c(y))·h/4).  One step of size τ combines
//
//   F(τ) = (Y1 − 12·Y2 + 32·Y4) / 21,   Yk = S(τ/k)^k,
//
// whose weights cancel the h² and h³ error terms of S; the function's order is 4.
//
// Work buffers come from the step's ScratchPool (at most seven at a time) and
// go back with length 0, so one pool kept across steps allocates only in the
// first.  R_sym and the combination run on the calling thread; K5 fans out over
// the parallel driver.
//
// Error contract: τ not finite or negative (−0 passes) fails with
// DomainViolation "tau must be finite and >= 0" (value τ) before anything is
// touched; a sampling error or a K5 error ends the step with dst untouched.
//
// Step bound.  The extrapolation amplifies the highest grid frequencies once
// r = 2·sqrt(τ·a)/dx passes 3.7557 (a the diffusion bound, dx the grid
// spacing): one-step spectral radii of 1.01 to 1.06 at r = 3.8, 1.22 to 1.28
// at 4 and up to 1.45 at 40 (33 and 65 nodes, every policy), so a long run
// diverges while every step looks harmless.  Up to r = 3.75 the one-step
// matrix (the step applied to unit vectors) has spectral radius 1 to rounding
// on every grid measured: every n from 4 to 64 and a sample up to 4097, the
// reflect, zero, periodic and linear policies, and node spacings from 1e-3 to
// 1e3 (the drift moves the samples by r²·dx/16 cells per half step, which
// moves the onset anywhere from 3.7557 to beyond 6, never below 3.7557).  The
// step itself does not check the bound (a single step beyond it is
// accurate); an evolution calls check_step before its first step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diffusion1d/diffusion4.hpp"
#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The drift-reaction half of the base step, from built-in functions.
struct SymmetricDriftReaction {
  Grid1D<double> grid{};
  PlainCoeff b = &coef_zero;
  PlainCoeff b_prime = &coef_zero;
  PlainCoeff c = &coef_zero;
  double bound = 0.0;  // bound of |b|: not read by the step; check_step takes its reach from it

  // R_sym(half) from src into dst (dst sized to n beforehand), serially.
  Status apply_half(const GridFn1D<double>& src, std::vector<double>& dst, double half) const;
};

struct DriftReactionZeta4Chernoff {
  Diffusion4thChernoff k5{};
  SymmetricDriftReaction drift{};
  Grid1D<double> grid{};  // given to the work buffers

  // The state class's fixed coefficients: unit diffusion (K5 as the unit
  // fourth-order kernel), drift b ≡ 0.5 with b′ ≡ 0, no reaction; bound 0.5.
  static DriftReactionZeta4Chernoff unit(const Grid1D<double>& grid);

  // One base step S(h) from src into dst (dst's values resized to n, its grid
  // set to src's).
  Status base_step(double h, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;

  std::size_t order() const { return 4; }

  // The largest admissible r = 2·sqrt(τ·a)/dx (see the top of this file).
  static constexpr double kMaxStepRatio = 3.75;
  static constexpr const char* kStepName = "drift-reaction 4th-order step";

  // Before a run of steps of size τ: a step whose samples would lie 2^52
  // cells or more from their node is refused as such (step_range.hpp; the
  // reach of S(τ) is its K5 reach plus the drift bound times τ), then a step
  // beyond the bound with CflViolated in the step-ratio form named kStepName.
  Status check_step(double tau) const;

  // The fewest steps n >= 1 whose size t / n passes the bound (t finite and
  // >= 0); UINT64_MAX when that count would reach 2^63.
  std::uint64_t steps_within_bound(double t) const;
};

}  // namespace quorvane
