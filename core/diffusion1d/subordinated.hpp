// Subordinated unit heat flow e^{−tφ(−∂²)} (Bochner subordination): a step
// over τ is a weighted combination of unit-heat evolutions D(s) over lengths
// s_k,
//   F(τ)u = u + Σ_k W_k·(D(s_k)u − u),
// with the lengths and weights from a quadrature in log s that depends on the
// subordinator:
//   gamma             φ(λ) = log(1 + λ/c)      S_τ ~ Gamma(shape τ, rate c)
//   inverse Gaussian  φ(λ) = √(c² + 2λ) − c    S_τ ~ IG(mean τ/c, shape τ²)
//       F(τ) = E[D(S_τ)]: W_k from the law of S_τ, the first moment of the
//       mass left of the first node carried by that node and the mass right
//       of the last node lumped on it.  Exact in time.
//   stable            φ(λ) = λ^α, 0 < α < 1,   Lévy measure ν(ds) = α/Γ(1−α)·s^{−1−α} ds
//       F(τ) = D(σ)∘(u + τ∫_{s ≥ s_0}(D(s)u − u) ν(ds)), first order: the jumps
//       shorter than s_0 are replaced by their diffusion limit, a heat
//       evolution over σ = τ∫_0^{s_0} s ν(ds) (s_0 chosen from τ so that
//       τ·ν([s_0, ∞)) = ½, but not below the first length), and the tail
//       beyond the last node is lumped on it.
// Every W_k is >= 0 and Σ W_k <= 1 for every τ, so F(τ) is a convex
// combination of heat evolutions: constants are kept and nothing grows.
//
// The lengths are log-spaced, n_nodes of them, with the trapezoid rule in
// log s (spacing at most kMaxLogSpacing), from below the grid's diffusive
// scale (h²/64, and τ²/200 for inverse Gaussian) up to where the remaining
// weight is negligible.  For stable that is 4·(xmax − xmin)².  For gamma and
// inverse Gaussian the lengths follow the law of S_τ at every τ: they reach
// ten standard deviations beyond its mean (and 40/c for gamma, 80/c² for
// inverse Gaussian), but stop at relaxation, 16·(xmax − xmin)², where every
// heat evolution on the grid has relaxed, so that the law's weight beyond it
// is lumped onto the relaxed length; a narrow law (σ/μ < ½) is resolved with
// a spacing of at most 0.75·σ/μ and covered from ten deviations below its
// mean, and one that lies wholly beyond relaxation is the relaxed evolution.
// When n_nodes cannot span the range at its spacing the nodes cover the part
// where the law's mass is (from s_0 up for stable, centred on the mean τ/c
// otherwise) and the rest is lumped on the end nodes (the sums of the lumps
// run past the density's peak).
// Each D(s_k) is an accurate heat evolution: one walk through the sorted
// lengths covers every gap by equal sub-steps of the unit-diffusion step of at
// most max(s_k/8, h²/4) and reads each node's evolution off the walk; a first
// length beyond 2h² is reached by a lead-in whose steps each add at most 1/8
// of the length walked so far (SubordinatedPlan), about 100 to 250 sweeps.
//
// Error contract (DomainViolation; the parameters in the pattern form with
// their value, NanInf when it is not finite):
//   Subordinator::stable            0 < α < 1, finite   kStableAlpha (α)
//   Subordinator::gamma             c > 0, finite       kGammaC (c)
//   Subordinator::inverse_gaussian  c > 0, finite       kInverseGaussianC (c)
//   SubordinatedChernoff::create    h²/64 > 0 and 16·(xmax − xmin)² finite (the plan's shortest and
//                                   longest lengths)    "the grid's lengths h^2/64 and
//                                   16*(xmax - xmin)^2 must be finite and > 0" (xmax − xmin)
//                                   1 <= n_nodes <= 32  kSubordinatorNodes (n_nodes)
//   plan / plan_steps               τ finite, >= 0      "tau must be finite and >= 0" (τ)
//   apply_into                      τ finite, >= 0      "tau must be finite and >= 0" (τ)
//   then the diffusion steps' errors (NanInf for a non-finite result) and interrupts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusals of the parameters, named as Subordinated1D takes them.
inline constexpr const char* kStableAlpha = "alpha = {a}; the stable subordinator takes 0 < alpha < 1";
inline constexpr const char* kGammaC = "c = {a}; the gamma subordinator takes c > 0";
inline constexpr const char* kInverseGaussianC = "c = {a}; the inverse Gaussian subordinator takes c > 0";
inline constexpr const char* kSubordinatorNodes = "n_nodes = {a}; it must be in 1 .. 32";

struct Subordinator {
  enum class Kind : std::uint8_t { Stable, Gamma, InverseGaussian };
  Kind kind = Kind::Stable;
  double parameter = 0.5;  // α for stable, c otherwise

  static Result<Subordinator> stable(double alpha);
  static Result<Subordinator> gamma(double c);
  static Result<Subordinator> inverse_gaussian(double c);
};

// The lengths and weights of one step length τ.
struct SubordinatedPlan {
  std::vector<double> lengths;   // ascending
  std::vector<double> weights;   // W_k >= 0, Σ W_k <= 1
  double diffusion_limit = 0.0;  // σ (stable), 0 otherwise
  std::vector<std::size_t> sub_steps;  // unit-diffusion steps of each gap of the walk
  std::size_t limit_sub_steps = 0;     // unit-diffusion steps of the heat evolution over σ
  // The lead-in to a first length beyond kLeadInUnitSteps·h²/4 (then
  // sub_steps[0] is 0): kLeadInUnitSteps steps of lead_in_unit = h²/4, then
  // lead_in_steps − kLeadInUnitSteps steps that multiply the length walked by
  // lead_in_ratio (<= 9/8), the last ending at the first length.  0 steps: no
  // lead-in.
  static constexpr std::size_t kLeadInUnitSteps = 8;
  std::size_t lead_in_steps = 0;
  double lead_in_unit = 0.0;
  double lead_in_ratio = 1.0;

  // Unit-diffusion sweeps of one step.
  std::size_t sweeps() const;
};

class SubordinatedChernoff;

// One planned step: F(τ) for the τ the plan was made for (the τ passed to
// apply_into is not read).  Holds a pointer to its kernel.
struct PlannedSubordinatedStep {
  const SubordinatedChernoff* kernel;
  SubordinatedPlan plan;

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }
};

class SubordinatedChernoff {
 public:
  // Largest spacing of the log-s trapezoid rule.
  static constexpr double kMaxLogSpacing = 0.75;

  static Result<SubordinatedChernoff> create(const Grid1D<double>& grid, const Subordinator& subordinator,
                                             std::size_t n_nodes = 32);

  const Subordinator& subordinator() const { return sub_; }
  std::size_t n_nodes() const { return n_nodes_; }

  Result<SubordinatedPlan> plan(double tau) const;
  Result<PlannedSubordinatedStep> plan_steps(double tau) const;

  // dst = F(τ) src through a plan made for τ.  Work buffers (three grid
  // functions of n values) come from the pool and go back to it.
  Status apply_plan(const SubordinatedPlan& plan, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;
  // plan(τ), then apply_plan.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }

 private:
  SubordinatedChernoff(DiffusionChernoff inner, Subordinator sub, std::size_t n_nodes)
      : inner_(std::move(inner)), sub_(sub), n_nodes_(n_nodes) {}

  DiffusionChernoff inner_;
  Subordinator sub_;
  std::size_t n_nodes_;
};

}  // namespace quorvane
