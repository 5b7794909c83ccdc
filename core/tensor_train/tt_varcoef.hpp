// Variable-coefficient tensor-train Chernoff step for the additive-separable
// generator L = sum_j L_j,  L_j = d_j(a_j(x_j) d_j) + b_j(x_j) d_j + v_j(x_j),
// each coefficient sampled on the periodic grid of its axis.
//
// Axis factor F(x) = T(x/2) exp(x abar Delta_h) T(x/2) on every mode fibre:
// abar the mean of a, Delta_h the periodic second difference (applied exactly
// in Fourier space, here as its real circulant), T(y) = I + yR + y^2/2 R^2
// with R the three-point periodic matrix of
//   d(a d) + b d + v   (face-averaged diffusion, central drift)  minus  abar Delta_h.
// A step is the symmetric sweep of axis factors 0 .. d-2 (x = tau/2), d-1
// (x = tau), d-2 .. 0 (x = tau/2), then the rounding.  A factor acts on one
// core only, so it never raises a bond rank.
//
// Scale and polls: a step works on a train kept as cores * 2^exponent, as
// TtChernoff's does, and ticks its poll inside every factor and the rounding.
//
// Error contract: `VarCoefTtChernoff::create` checks the data model and fails
// with `VarCoefOutOfClass` (detail texts below); the factors and the step
// fail only with the interrupt of their poll (the cores then half stepped),
// for a state with one core per axis and core j of mode size len(a_j) (the
// caller checks both).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_fourier.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

// Three-point periodic matrix: (Ru)_k = upper_k u_{k+1} + (diag_k u_k + lower_k u_{k-1}).
struct PeriodicTridiag {
  std::vector<double> lower, diag, upper;
};

// The residual matrix R of an axis (a, b, v samples, v possibly empty; h the
// spacing) and abar, the mean of a.
struct VarCoefResidual {
  PeriodicTridiag r;
  double abar = 0.0;
};
VarCoefResidual varcoef_residual(const std::vector<double>& a, const std::vector<double>& b,
                                 const std::vector<double>& v, double h);

// u <- u + y Ru + (y^2/2) R(Ru) on `width` fibres stored side by side: u is
// n x width row-major (entry i of fibre f at i*width + f); p and q are work
// arrays of n*width entries.  width = 1 is one fibre.
void periodic_taylor2_apply(double* u, std::size_t n, std::size_t width, const PeriodicTridiag& r, double y,
                            double* p, double* q);

// What one axis factor needs for a time x, built once per evolve: the
// residual and the circulant kernel of exp(x abar Delta_h).
struct VarCoefAxisFactor {
  PeriodicTridiag r;
  double x = 0.0;
  std::vector<double> kernel;
};
VarCoefAxisFactor varcoef_axis_plan(const std::vector<double>& a, const std::vector<double>& b,
                                    const std::vector<double>& v, double h, double x);

// Replaces core.data by F(x) applied to every mode fibre; core.n must equal
// the plan's length.  Ranks and `n` unchanged.  Runs on the core brought near
// unit size by a power of two (tt_scale_exponent), which goes into the
// train's exponent, so that R^2 u does not overflow for data whose F(x) u is
// in range.  Ticks `poll` once per mode index of the circulant product.
Status varcoef_axis_factor(TtCore& core, const VarCoefAxisFactor& plan, long long& exponent, WorkPoll& poll);

struct VarCoefTtChernoff {
  std::vector<std::vector<double>> a_axis, b_axis, v_axis;
  std::vector<std::pair<double, double>> domain;
  double eps_round = 0.0;

  // Checks, in this order (VarCoefOutOfClass details):
  //   "d must be >= 1";
  //   "a_axis, b_axis, v_axis, domain must all have length d";
  //   per axis j: "n_j must be >= 2", "b_axis[j] length must equal a_axis[j] length",
  //   "v_axis[j] length must equal a_axis[j] length or be empty",
  //   "a_axis[j][i] must be > 0 (parabolicity)".
  static Result<VarCoefTtChernoff> create(std::vector<std::vector<double>> a_axis,
                                          std::vector<std::vector<double>> b_axis,
                                          std::vector<std::vector<double>> v_axis,
                                          std::vector<std::pair<double, double>> domain, double eps_round);

  std::size_t ndim() const noexcept { return a_axis.size(); }
  double spacing(std::size_t j) const;

  // The factors of one step of size tau: per axis, x = tau/2 and x = tau (the
  // latter used only by the last axis, whose factor always runs with tau).
  struct Plan {
    std::vector<VarCoefAxisFactor> half;  // one per axis except the last
    VarCoefAxisFactor full;               // last axis
  };
  Plan plan(double tau) const;
  Status step(std::vector<TtCore>& cores, const Plan& plan, long long& exponent, WorkPoll& poll) const;
};

}  // namespace quorvane
