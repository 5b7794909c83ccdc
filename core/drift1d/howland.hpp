// The Howland lift of the unit heat step: a function of time s in
// [0, t_horizon] with values in the spatial state space, cut into n_t slices
// s_j = j·δs, δs = t_horizon/(n_t − 1).  One lift step of exactly δs moves
// every slice one slot forward in s while applying one unit-diffusion step of
// δs to it, and empties slot 0:
//   dst(s_0) = 0,   dst(s_{j+1}) = D(δs)·src(s_j)   (j = 0 … n_t − 2).
// With the step matched to the slice spacing the transport in s is pure slot
// indexing; src's last slice is never read.
//
// Error contract (DomainViolation {what, value}):
//   HowlandLift::create  n_t >= 2                 kHowlandSlices (pattern form, n_t)
//                        t_horizon finite, > 0    kHowlandHorizon (pattern form, t_horizon; NanInf
//                                                 when not finite)
//   apply_into           |τ − δs| <= 2^−52·δs (a NaN τ passes)
//                            "tau must equal delta_s (the step matched to the time slices)" (τ)
//                        both states hold n_t slices
//                            "the source and destination do not have n_t time slices" (src's n_t)
//                        then the inner steps' errors; dst's later slices are then left as they were.
#pragma once

#include <cstddef>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusals of HowlandLift::create, naming the parameters as Howland1D
// takes them.
inline constexpr const char* kHowlandSlices = "n_t = {a}; it must be >= 2";
inline constexpr const char* kHowlandHorizon = "t_horizon = {a}; it must be finite and > 0";

// n_t slices on one spatial grid; slice j stands for s_j = j·δs.
struct HowlandState {
  std::vector<GridFn1D<double>> slices;
  std::size_t n_t = 0;

  // n_t copies of u0.
  static HowlandState replicate(const GridFn1D<double>& u0, std::size_t n_t);
};

struct HowlandLift {
  DiffusionChernoff inner{};
  double t_horizon = 0.0;
  std::size_t n_t = 0;
  double delta_s = 0.0;  // t_horizon / (n_t − 1), fixed at construction

  // The lift of the unit-diffusion step on `grid`.
  static Result<HowlandLift> create(const Grid1D<double>& grid, double t_horizon, std::size_t n_t);

  // One lift step src -> dst (both with n_t slices; dst's slices are written
  // in place).  Each inner step is the unit-diffusion step with the stored
  // δs, not τ; the pool serves those steps.
  Status apply_into(double tau, const HowlandState& src, HowlandState& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }

  // The last slice after n_t − 1 lift steps from a state whose slice 0 holds
  // `first`: only slice 0 reaches the last slot, through n_t − 1 inner steps
  // of δs.  Computes exactly those steps (O(n_t·n) instead of O(n_t²·n)),
  // bit for bit what the lift steps give, on two alternating buffers.
  Result<std::vector<double>> evolve_first_slice(const Grid1D<double>& grid, std::vector<double> first) const;
};

}  // namespace quorvane
