// Unit heat flow on [xmin, xmax] with a dynamic Wentzell condition at xmin:
//   u_t = u_xx inside,   u_t + γ(t)·∂_ν u + c·u = 0 at xmin (ν the outward normal),
// and the grid's own (reflecting) boundary policy at xmax.  Node 0 carries the
// boundary value and follows the discrete boundary equation
//     u0' = γ·(u1 − u0)/h − c·u0,
// in the time-integrated form in which (u1 − u0)/h is the flux that the bulk
// (nodes 1 … n − 1) hands to node 0: over a step the bulk's mass
// h·(u_1 + … + u_{n−2} + u_{n−1}/2) falls by exactly what node 0 receives.
//
// One step of length τ (DynamicWentzellChernoff, order 1) with γ frozen on the
// step, from a = u0 before the step to b = u0 after it:
//   bulk      the unit-diffusion step of the whole grid with node 0 as a
//             Dirichlet datum that moves linearly in time from a to b.  The
//             state is continued oddly about (xmin, a) below xmin and evenly
//             about xmax (the unfolding of period 4(n − 1) nodes), stepped by
//             the grid's own fixed stencil (the same weights as the plain
//             step), which gives B; the datum's move adds (b − a)·ρ, ρ the
//             ramp response of WentzellCoupling.  Nodes whose stencil reads
//             nothing outside 1 … 2(n − 1) − 1 keep the plain whole-grid
//             step's value bit for bit.
//   flux      P = the bulk mass B gives up against the state, as a short sum
//             over the stencil and the values next to xmin (no difference of
//             two whole-grid sums, so it keeps its precision for tiny τ); the
//             bulk then hands node 0 the mass P − (b − a)·Q, Q = mass of ρ.
//   boundary  b − a = γ·(P − (b − a)·Q) − z·(θ·a + (1 − θ)·b), z = c·τ,
//             θ = min(1/2, 1/z), solved for b:
//                 b = a + (γ·P − z·a)/(1 + γ·Q + (1 − θ)·z),
//             the trapezoidal (Cayley) reaction 1 + γ·Q + z/2 up to z = 2
//             and z + γ·Q beyond (evaluated scaled by max(1, γ, z) so that
//             no finite γ or z overflows it; z = ∞ gives the limit b = 0).
//             The reaction alone multiplies node 0 by
//             max(0, (1 − z/2)/(1 + z/2)): the Cayley factor while it is
//             >= 0, and 0 (not a factor tending to −1) for stiff reactions,
//             so node 0 never changes sign through its reaction and decays
//             at least as fast as e^{−z} would take it towards 0.
// A constant state with c = 0 is kept exactly (P = 0, b = a, the stencil in
// difference form), and for c = 0 and constant γ the step conserves
// u0/γ + h·(u_1 + … + u_{n−2} + u_{n−1}/2) to rounding.  With γ, c >= 0 the
// step is stable for every h and τ: Q >= 0.6·k, k the mass of the bulk's
// response to a datum held over the step (the sensitivity of P to a), so with
// the bulk held the boundary value relaxes towards its equilibrium with
// factor (max(0, 1 − z/2) + γ·(Q − k))/(1 + γ·Q + (1 − θ)·z) ∈ (−2/3, 1].
// Measured against a method-of-lines reference the error falls at first
// order in h both with τ ∝ h and with τ ∝ h² (c·τ from 2e-5 to 2e4), and at
// first order in τ on a fixed grid.
//
// Long steps: the driver refuses τ > (xmax − xmin)²/16.  Over a step much
// longer than the domain's diffusion time L² the bulk step keeps most of the
// state's deviation from the datum (γ = c = 0: one-step factors of the
// slowest modes 0.96 … 0.9997 at τ = 10 … 1000·L², exactly below e^{−24})
// while the ramp hands the bulk the datum's whole move, so a datum that falls
// (a stiff reaction) leaves the bulk beyond the data's bounds (1.7·max|u0|
// measured at τ = 100·L²); from τ ≈ L²/4 on the error is as large as the
// solution itself.
//
// γ per step comes from a GammaSource: an explicit schedule (one value per
// step) or a family (constant c, linear a + b·t, exponential exp(rate·t))
// sampled at each step's left endpoint t_k = k·(t/N) + t_offset.
//
// Error contract (DomainViolation {what, value} unless said otherwise):
//   DynamicWentzellChernoff::apply_into  n < 2   "the grid must have at least 2 nodes" (n)
//                                        then the bulk step's errors (a bad τ included)
//                                        then the coupling's errors
//   WentzellCoupling::create  τ: "tau must be finite and >= 0" (τ)
//                             a grid other than septic Hermite with the reflect policy:
//                             UnsupportedOperation "DynamicWentzellChernoff: grid must be septic Hermite with
//                             the reflect policy"
//                             a stencil reaching beyond 2^53 nodes:
//                             "a step reaches beyond 2^53 nodes" (the reach in nodes)
//   GammaSource::check_expansion  a family value NaN, infinite or < 0 (−0.0 passes)
//                                 "the family gives a gamma that is not finite and >= 0" (the value)
//   check_wentzell_step  a step whose samples leave the representable range:
//                        StepOutOfRange (step_range.hpp), then τ > (xmax − xmin)²/16:
//                        CflViolated "dynamic Wentzell step" (need 2·sqrt(τ)/h <= (n − 1)/2)
//   evolve_wentzell  values of another length / not finite: GridFn1D::create's errors,
//                    then check_wentzell_step's, then the steps' errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/fixed_stencil.hpp"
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

// The step's stencil and the bulk's responses to node 0 for one grid and one
// τ, built once and reused while τ repeats.
struct WentzellCoupling {
  Grid1D<double> grid{};
  double tau = 0.0;
  // The unit-diffusion step as the fixed stencil of the plain whole-grid
  // step: out_i = u_i + Σ_k weight[k]·((u_{i+m_k} − u_i) + (u_{i−m_k} − u_i)),
  // m_k = offset[k] >= 1.  Below 2·sqrt(3τ)/h = 2^-21 the weights are their
  // leading term τ·D2_m/h² (the septic rule's second-difference row), which
  // the higher terms no longer change in double precision.
  std::size_t taps = 0;
  std::array<std::int64_t, FixedStencil::kMaxTaps> offset{};
  std::array<double, FixedStencil::kMaxTaps> weight{};
  std::int64_t reach = 0;  // the largest offset (0: the identity)
  // ρ: the change of each node when the datum rises linearly by 1 over the
  // step, from zero data (ramp[0] = 0; zero on every node whose stencil reads
  // nothing outside 1 … 2(n − 1) − 1).  ρ = ρ_φ + μ·β with
  //   β   the change when the datum is raised by 1 at the start and held;
  //   ρ_φ = 1 + (φ − Sφ)/τ, φ(x) = (x − xmin)²/2 − L·(x − xmin), L = xmax − xmin
  //       (φ'' = 1, φ(xmin) = 0, φ'(xmax) = 0: u = a + (b − a)·(s + φ)/τ solves
  //       the heat equation with the linear datum, so the step S is exact for
  //       it, which keeps the boundary layer that the odd continuation of a
  //       curved state leaves in B cancelled); formed as −S(φ_ext − q)/τ with
  //       q the parabola itself, without cancellation;
  //   μ   = max(0, (0.6·k − Q_φ)/k): when ρ_φ carries less than 0.6 of β's
  //       mass k (τ below about 1.6 h², where interpolation across the first
  //       cell dominates ρ_φ), enough of β is added to lift it there.
  std::vector<double> ramp;
  double ramp_mass = 0.0;   // Q = h·(ρ_1 + … + ρ_{n−2} + ρ_{n−1}/2); 0.6·k when lifted
  double datum_mass = 0.0;  // k, the same mass of β
  double lift = 0.0;        // μ
  // False when the step is too short for its stencil to resolve any exchange
  // with node 0 (k not > 0: τ = 0 or underflowing weights): the bulk then
  // hands node 0 nothing and ρ = 0.
  bool exchanges = false;

  static Result<WentzellCoupling> create(const Grid1D<double>& grid, double tau);
  bool matches(const Grid1D<double>& g, double t) const {
    return t == tau && g.n == grid.n && g.xmin == grid.xmin && g.xmax == grid.xmax;
  }
  // The near-boundary nodes: those whose stencil reads node 0, a ghost or
  // 2(n − 1) (node 0's mirror image), i <= reach or i >= 2(n − 1) − reach.
  bool near(std::size_t i) const;
  // P for the state u: the mass the stencil step takes from nodes 1 … n − 1
  // with node 0's value as the datum, h·Σ_k w_k·(W_{m_k} + 2·Σ_{j<m_k} W_j),
  // W = the unfolded u − u0 (so P = 0 exactly for a constant u).  prefix:
  // a work buffer (resized here).
  double flux(const std::vector<double>& u, std::vector<double>& prefix) const;
};

struct DynamicWentzellChernoff {
  DiffusionChernoff inner{};
  double gamma = 0.0;
  double c = 0.0;

  // dst = one step of src (both on the same grid; src is only read): the
  // whole-grid step (through the pool), the near-boundary nodes again from
  // the unfolded state, then the boundary solve and the ramp.  Builds the
  // coupling for this step (one allocation of n values); a work buffer is
  // taken from the pool and given back.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  // The same step with the coupling kept in `cache` across calls: (re)built
  // after the whole-grid step when it is empty or made for another grid or
  // τ, so the whole-grid step's refusals come first.
  Status apply_into_cached(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                           std::optional<WentzellCoupling>& cache) const;
  std::size_t order() const { return 1; }
};

// b − a, node 0's change over the step: a its value before, flux = P and
// ramp_mass = Q of the coupling, gamma and c the step's γ and c.  A
// denominator below 2^-52 in magnitude (reachable only with negative γ or c,
// which the callers refuse) gives 0.  Exposed for the tests of the solve.
double wentzell_boundary_increment(double a, double flux, double ramp_mass, double tau, double gamma, double c);

// A step τ (finite, >= 0) of evolve_wentzell on `grid`: its reach must be
// representable (the unit heat step's refusal), then τ <= (xmax − xmin)²/16
// (checked as sqrt(τ) <= (xmax − xmin)/4), else the CflViolated error of
// the step ratio 2·sqrt(τ)/h <= (n − 1)/2, the same bound.
Status check_wentzell_step(const Grid1D<double>& grid, double tau);
// The fewest steps N >= 1 whose step t/N passes the length bound of
// check_wentzell_step (t finite and > 0); a double, as N may exceed any
// integer type for a tiny domain.
double wentzell_steps_needed(const Grid1D<double>& grid, double t);

// N = source.n_steps() steps of t/N (N >= 1) from `values` on `grid`, step
// k with γ = source.gamma_at(k, t, t_offset), after check_wentzell_step of
// t/N; two buffers alternate, nothing is allocated per step.  Polls
// for an interrupt before each step and fails with the NanInf error of
// check_all_finite when a step's result is not finite.  Returns the final
// values.
Result<std::vector<double>> evolve_wentzell(const Grid1D<double>& grid, std::vector<double> values, double c,
                                            const GammaSource& source, double t, double t_offset);

}  // namespace quorvane
