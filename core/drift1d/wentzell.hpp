// Unit heat flow on [xmin, xmax] with a dynamic Wentzell condition at xmin:
//   u_t = u_xx inside,   u_t + γ(t)·∂_ν u + c·u = 0 at xmin (ν the outward normal),
// and the grid's own (reflecting) boundary policy at xmax.
//
// One step of length τ (DynamicWentzellChernoff, order 1) with γ frozen on the
// step:
//   bulk      nodes 1 … n − 1 take the unit-diffusion step of the whole grid
//             with node 0's value as Dirichlet data at xmin (the state is
//             continued oddly about (xmin, u0) beyond that end; a node whose
//             rule reaches nothing below x_4 keeps the plain step's value
//             bit for bit); node 0's result of that step is discarded;
//   boundary  node 0 alone follows its discrete boundary equation
//                 u0' = γ·(u1 − u0)/h − c·u0,
//             with u1 the bulk-updated node 1 held over the step, by one
//             Cayley (Crank–Nicolson) step from node 0's pre-step value:
//                 u0 ← u0 + τ·(γ·(u1 − u0)/h − c·u0) / (1 + (τ/2)·(γ/h + c)).
// A constant state is then kept exactly for c = 0 (the increment is exactly
// 0), and for γ >= 0, c >= 0 the update is stable for every h and τ.  The
// flux (u1 − u0)/h is resolved when τ is at most about h²/2: the error then
// falls like h (τ/h² fixed); with τ >> h² the five-node step does not resolve
// node 1's distance from the boundary and the error does not fall.  A vanishing denominator (only for negative γ or c, which the
// callers refuse) keeps node 0 at its pre-step value.
//
// γ per step comes from a GammaSource: an explicit schedule (one value per
// step) or a family (constant c, linear a + b·t, exponential exp(rate·t))
// sampled at each step's left endpoint t_k = k·(t/N) + t_offset.
//
// Error contract (DomainViolation {what, value}):
//   DynamicWentzellChernoff::apply_into  n < 2   "DynamicWentzellChernoff: grid must have >= 2 nodes" (n)
//                                        then the bulk step's errors (a bad τ included)
//   GammaSource::check_expansion  a family value NaN, infinite or < 0 (−0.0 passes)
//                                 "GammaFamily: expanded gamma must be finite and >= 0" (the value)
//   evolve_wentzell  values of another length / not finite: GridFn1D::create's errors,
//                    then the steps' errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

enum class GammaKind : std::uint8_t { Constant, Linear, Exponential };

// γ(s): Constant p1; Linear s·p2 + p1; Exponential exp(s·p1).
struct GammaFamilyParams {
  GammaKind kind = GammaKind::Constant;
  double p1 = 0.0;
  double p2 = 0.0;

  double value(double s) const;
};

class GammaSource {
 public:
  struct Schedule {
    std::vector<double> values;
  };
  struct Family {
    GammaFamilyParams params;
    std::size_t n_steps;
  };

  static GammaSource schedule(std::vector<double> values) { return GammaSource(Schedule{std::move(values)}); }
  static GammaSource family(const GammaFamilyParams& params, std::size_t n_steps) {
    return GammaSource(Family{params, n_steps});
  }

  std::size_t n_steps() const;
  // γ_k of step k of an evolution over t from t_offset: a schedule's own
  // value (t and t_offset unused), a family's value at t_k = k·(t/N) +
  // t_offset.  Nothing is stored: a family's values are recomputed.
  double gamma_at(std::size_t k, double t, double t_offset) const;
  // Every γ_k of such an evolution finite and >= 0 (a schedule's were checked
  // when it was given), else the error of the first offending value in step
  // order; O(log N) evaluations, the families being monotone in t.
  Status check_expansion(double t, double t_offset) const;

 private:
  explicit GammaSource(std::variant<Schedule, Family> v) : v_(std::move(v)) {}
  std::variant<Schedule, Family> v_;
};

struct DynamicWentzellChernoff {
  DiffusionChernoff inner{};
  double gamma = 0.0;
  double c = 0.0;

  // dst = one step of src (both on the same grid; src is only read): the
  // whole-grid step (through the pool), then the nodes near xmin again with
  // the Dirichlet datum, serially, sampling a shifted copy that is a buffer
  // of n values taken from the pool and given back.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }
};

// Node 0 after one boundary step: u0 the pre-step value, u1 the bulk-updated
// neighbour.  Exposed for the tests of the update itself.
double wentzell_boundary_update(double u0, double u1, double tau, double h, double gamma, double c);

// N = source.n_steps() steps of t/N (N >= 1) from `values` on `grid`, step
// k with γ = source.gamma_at(k, t, t_offset); two buffers alternate, nothing
// is allocated per step.  Polls
// for an interrupt before each step and fails with the NanInf error of
// check_all_finite when a step's result is not finite.  Returns the final
// values.
Result<std::vector<double>> evolve_wentzell(const Grid1D<double>& grid, std::vector<double> values, double c,
                                            const GammaSource& source, double t, double t_offset);

}  // namespace quorvane
