// Second-order Chernoff function for 1-D diffusion u_t = (a u_x)_x-type
// problems with a coefficient a(x) >= 0 on a uniform grid.
//
// The point rule samples the state at five drifted positions (weights 7/12,
// 3/16, 1/48 at offsets 0, ±2·sqrt(a τ), ±2·sqrt(3 a τ)) and, for variable
// coefficients, adds a τ² correction built from central differences at the
// undrifted node.
//
// Error contract: a coefficient that is NaN, infinite or negative (−0.0 is
// accepted) fails with DomainViolation
// "a(x) must be finite and >= 0; it is not at x = " with the position where
// it was read (shown); sampling and coefficient-evaluation errors pass
// through unchanged.  The rule
// never checks τ; `apply_into` (through the parallel driver) does.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "foundation/coeff.hpp"
#include "foundation/finite.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

inline constexpr const char* kEllipticityMessage = "a(x) must be finite and >= 0; it is not at x = ";

// Fails unless a is finite and not below zero; `at` is the reported position.
inline Status check_ellipticity(double a, double at) {
  if (!std::isfinite(a) || a < 0.0) return Err(CoreError::domain_violation(kEllipticityMessage, at));
  return ok_status();
}

struct VariableStepKey;   // variable_step.hpp
struct VariableStepPlan;  // variable_step.hpp
// The plans of the last step sizes a kernel ran (variable_step.hpp), held by
// the process's store of kept memory.
using VariableStepCache = KeptTables<VariableStepKey, VariableStepPlan>;
// A new, empty cache of step plans.
std::shared_ptr<VariableStepCache> new_variable_step_cache();
// The closures of a Closures set (what a kept plan is keyed on); null
// pointers for the other kinds.
std::array<const void*, 3> closure_identity(const CoeffSource& c);

// The central difference stencils of a rule's correction: coefficients of
// u(x + jε), j = −half .. half, for the first, second and third derivative
// (each then divided by ε, ε², ε³).
struct CorrectionStencils {
  std::size_t half;
  const double* d1;
  const double* d2;
  const double* d3;
};

// a, a', a'' at the undrifted node.
struct NodeCoeffs {
  double a0;
  double a1;
  double a2;
};

// Weights of the five-node rule (sum 1).
inline constexpr double kFiveNodeW0 = 7.0 / 12.0;
inline constexpr double kFiveNodeW1 = 3.0 / 16.0;
inline constexpr double kFiveNodeW3 = 1.0 / 48.0;

struct DiffusionChernoff {
  CoeffSource coeffs = CoeffSource::functions(&coef_one, &coef_zero, &coef_zero);
  Grid1D<double> grid{};   // only xmin, xmax, n are read (node positions)
  double a_norm_bound = 1.0;  // carried for callers; not read by the rule
  // The plans of the last variable-coefficient step sizes (variable_step.hpp),
  // shared by the kernel's copies; null: plans are not kept.
  std::shared_ptr<VariableStepCache> step_cache{};

  // a ≡ 1 given as Functions (coef_one, coef_zero, coef_zero), bound 1.
  static DiffusionChernoff unit(const Grid1D<double>& grid);

  // F(τ)u at node i (0 <= i < grid.n) from samples of f (through f's own
  // interpolation kind and boundary policy), each placed in local
  // coordinates from the node's (sample.hpp).  Constant path (any exactly
  // constant set, see CoeffSource::uniform_a): 5 samples; variable path: 10
  // samples and 10 coefficient evaluations.  Pure; safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The point rule with samples taken by sample(r) -> Result<double>, r the
  // local coordinate x − xmin of the sample (sample.hpp).
  template <class Sample>
  Result<double> rule(const Sample& sample, std::size_t i, double tau) const;

  // How far from its node the rule samples, about (x units): the spread of
  // the five nodes and of the correction's differences.
  double sample_reach(double tau) const;

  // The reach the step drivers check before a step (step_range.hpp): exact
  // for an exactly constant a (2·sqrt(3aτ)); none for a variable one, whose
  // samples are checked one by one.
  std::optional<double> step_reach(double tau) const;

  // The step through septic rows of src prepared once (buffers from pool),
  // sampled by the point rule; bit-identical to apply_at node by node.
  Status apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                              ScratchPool<double>& pool) const;

  // The fixed stencil of a step of src with an exactly constant coefficient
  // (see constant_rule_stencil); none otherwise.
  std::optional<FixedStencil> constant_stencil(double tau, const GridFn1D<double>& src) const;
  // The same stencil up to max_reach nodes, whatever the line's length: for
  // sweeps that read the nodes beyond a short line from its boundary policy
  // (the 1-D step keeps its point rule beyond (n − 1)/2).
  std::optional<FixedStencil> constant_stencil(double tau, const GridFn1D<double>& src, std::size_t max_reach) const;

  // dst = F(τ) src over all nodes, in parallel: the fixed stencil where
  // constant_stencil gives one; with a variable coefficient the step size is
  // checked (CflViolated outside the stability region, variable_step.hpp)
  // and the step runs as its cached variable stencil where one is built,
  // else apply_into_with_rows.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  // ---- the variable-coefficient step (variable_step.hpp) ----
  std::optional<double> uniform_a() const { return coeffs.uniform_a(); }
  CorrectionStencils correction() const;
  // ε of the correction: max(sqrt(τ), 2h).
  double correction_step(double tau) const;
  const char* variable_step_name() const { return "heat-2 variable coefficient"; }
  Result<NodeCoeffs> node_coefficients(double x) const;
  // Emits out.sample(local coordinate, weight) for every sample of node i's
  // rule and out.node(a, a', a'' at the node), with the rule's arithmetic and
  // errors.
  template <class Out>
  Status sample_weights(std::size_t i, double tau, Out& out) const;
  std::array<const void*, 3> coefficient_identity() const;
  // n_steps steps at once for a variable coefficient (variable_step.hpp);
  // none: the steps run one by one.
  std::optional<Status> run_steps(double tau, std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b,
                                  ScratchPool<double>& pool) const;

  // dst = F(τ) src on the calling thread, node by node in increasing order,
  // by the variable-coefficient rule (correction included) in generic
  // double arithmetic (see diffusion_serial.hpp); dst takes src's grid and
  // keeps its capacity.  For a ≡ θ, a' ≡ a'' ≡ 0 the value at node i is
  // 7/12·u(x) + 3/16·(u(x + h1) + u(x − h1)) + 1/48·(u(x + h3) + u(x − h3)),
  // h1 = 2·sqrt(θτ), h3 = 2·sqrt(3θτ).  On failure dst's values are empty.
  Status apply_into_serial(const GridFn1D<double>& src, double tau, GridFn1D<double>& dst) const;

  std::size_t order() const { return 2; }
};

// ---- pieces shared by the diffusion point rules --------------------------------

// A node pair of a drifted rule: offsets ±2·sqrt(spread·a·τ) from the centre
// (spread 0: the centre itself, once), each sampled with this weight.
struct RuleNode {
  long double weight;
  long double spread;
};
inline constexpr RuleNode kFiveNodeRule[] = {{7.0L / 12.0L, 0.0L}, {3.0L / 16.0L, 1.0L}, {1.0L / 48.0L, 3.0L}};

// The samples of a drifted rule with constant a on the grid's spacing
// h = (xmax − xmin)/(n − 1): weight and offset ±2·sqrt(spread·a·τ)/h in node
// units (once for spread 0), in long double; returns their count.
std::size_t constant_rule_samples(double a, double tau, const Grid1D<double>& grid, std::span<const RuleNode> rule,
                                  StencilSample (&out)[FixedStencil::kMaxSamples]);

// The fixed stencil of a drifted rule with constant a on the kernel's grid,
// applied to src: none unless a is given, finite and >= 0 (the rule reports a
// bad one), src lies on the kernel's grid (same ends and node count) with
// septic sampling, and the stencil (2·reach + 1 nodes) fits in the grid.
std::optional<FixedStencil> constant_rule_stencil(std::optional<double> a, double tau, const Grid1D<double>& grid,
                                                  const GridFn1D<double>& src, std::span<const RuleNode> rule);
// The same with the stencil's reach bounded by max_reach instead of (n − 1)/2.
std::optional<FixedStencil> constant_rule_stencil(std::optional<double> a, double tau, const Grid1D<double>& grid,
                                                  const GridFn1D<double>& src, std::span<const RuleNode> rule,
                                                  std::size_t max_reach);

// The reach 2·sqrt(spread·a·τ) of a drifted rule whose widest node pair has
// this spread, for an exactly constant a; none when a is variable (absent) or
// invalid (the rule reports it).
inline std::optional<double> constant_rule_reach(std::optional<double> a, double spread, double tau) {
  if (!a || !std::isfinite(*a) || *a < 0.0) return std::nullopt;
  return 2.0 * std::sqrt(spread * *a * tau);
}

//
// A coefficient view C supplies `bool is_constant() const` (a' = a'' = 0 known
// without a call) and `Result<double> a(x)`, `a_prime(x)`, `a_double_prime(x)`.
// CoeffSource is one; DiffusionCoeffFields::in_force() gives the one of the
// kernels with an optional override.

// The view of an exactly constant coefficient a (a' = a'' = 0).
struct UniformCoeff {
  double value;
  bool is_constant() const { return true; }
  Result<double> a(double) const { return value; }
  Result<double> a_prime(double) const { return 0.0; }
  Result<double> a_double_prime(double) const { return 0.0; }
};

// a'(y), or 0.0 without a call for a constant coefficient.
template <class C>
Result<double> drift_slope(const C& c, double y) {
  if (c.is_constant()) return 0.0;
  return c.a_prime(y);
}

// The drifted centre xm = x + half·a'(x) and am = a(xm), checked: the rule
// drifts by half a step of a' so that it sees the divergence-form transport,
// then spreads its nodes by the coefficient at the drifted centre.  A failed
// check reports xm.  rm is the same centre in local coordinates, from the
// node's local coordinate r (sample.hpp): the rule evaluates its coefficient
// at positions and samples at local coordinates.
struct DriftedCentre {
  double xm;
  double rm;
  double am;
};
template <class C>
Result<DriftedCentre> drifted_centre(const C& c, double x, double r, double half) {
  QV_ASSIGN_OR_RETURN(const double ap_x, drift_slope(c, x));
  const double move = half * ap_x;
  const double xm = x + move;
  QV_ASSIGN_OR_RETURN(const double am, c.a(xm));
  QV_TRY(check_ellipticity(am, xm));
  return DriftedCentre{xm, r + move, am};
}

// The five sampling nodes of the drifted rule at node x (local coordinate r):
// p = y + (τ/2)·a'(y) for y = xm, xm ± 2·sqrt(τ·am), xm ± 2·sqrt(3·am·τ), in
// that order, a' evaluated at these y and the nodes returned in local
// coordinates (the same sums from rm).  All five a' values are evaluated (in
// that order) before the function returns.  For a constant coefficient
// xm = x and p = y.
using FiveNodes = std::array<double, 5>;
template <class C>
Result<FiveNodes> drifted_five_nodes(const C& c, double x, double r, double tau) {
  const double half = tau / 2.0;
  QV_ASSIGN_OR_RETURN(const DriftedCentre m, drifted_centre(c, x, r, half));
  const double d1 = 2.0 * std::sqrt(tau * m.am);
  const double d3 = 2.0 * std::sqrt(3.0 * m.am * tau);
  const double offsets[5] = {0.0, d1, -d1, d3, -d3};
  FiveNodes nodes;
  for (int k = 0; k < 5; ++k) {
    QV_ASSIGN_OR_RETURN(const double ap_y, drift_slope(c, m.xm + offsets[k]));
    nodes[k] = (m.rm + offsets[k]) + half * ap_y;
  }
  return nodes;
}

// Weights of the five nodes, in the order of drifted_five_nodes.
inline constexpr double kFiveNodeWeights[5] = {kFiveNodeW0, kFiveNodeW1, kFiveNodeW1, kFiveNodeW3, kFiveNodeW3};

// The five-node rule at node x (local coordinate r): B = w0·u(p0) +
// w1·(u(p+1) + u(p−1)) + w3·(u(p+3) + u(p−3)) at the nodes of
// drifted_five_nodes, sampled in that order after all five a' values; the
// first failing sample is returned unchanged.  For a constant coefficient
// this is the constant-coefficient rule.
template <class C, class Sample>
Result<double> drifted_five_node_rule(const C& c, const Sample& sample, double x, double r, double tau) {
  QV_ASSIGN_OR_RETURN(const FiveNodes nodes, drifted_five_nodes(c, x, r, tau));
  double u[5];
  for (int k = 0; k < 5; ++k) {
    QV_ASSIGN_OR_RETURN(u[k], sample(nodes[k]));
  }
  return kFiveNodeW0 * u[0] + kFiveNodeW1 * (u[1] + u[2]) + kFiveNodeW3 * (u[3] + u[4]);
}

// a, a', a'' at the undrifted node, evaluated in this order.
template <class C>
Result<NodeCoeffs> node_coeffs(const C& c, double x) {
  QV_ASSIGN_OR_RETURN(const double a0, c.a(x));
  QV_ASSIGN_OR_RETURN(const double a1, c.a_prime(x));
  QV_ASSIGN_OR_RETURN(const double a2, c.a_double_prime(x));
  return NodeCoeffs{a0, a1, a2};
}

// B + τ²·(a0·a1·D3 + (a0·a2/2)·D2 + (a1·a2/4)·D1), the correction of the
// fourth- and sixth-order rules.  (The second-order rule sums the same three
// terms in the opposite order, which rounds differently, so it keeps its own.)
inline double high_order_corrected(double base, double tau, const NodeCoeffs& c, double d1u, double d2u,
                                   double d3u) {
  return base + tau * tau * (c.a0 * c.a1 * d3u + (c.a0 * c.a2 / 2.0) * d2u + (c.a1 * c.a2 / 4.0) * d1u);
}

// Σ_j c[j+Half]·u(x + jε), j = −Half..Half, divided by ε^k (ε^k formed by
// repeated multiplication), x given by its local coordinate (the samples are
// taken at local coordinates x + jε).  Samples are taken from the most
// negative offset up; with centre_last the centre u(x) is sampled after all
// the others.  The first failing sample ends it.  The sum starts from 0.0 in
// offset order.
template <std::size_t Half, class Sample>
Result<double> central_fd(const Sample& sample, const double (&c)[2 * Half + 1], int k, double x, double eps,
                          bool centre_last) {
  constexpr std::ptrdiff_t kHalf = static_cast<std::ptrdiff_t>(Half);
  double vals[2 * Half + 1];
  for (std::ptrdiff_t j = -kHalf; j <= kHalf; ++j) {
    if (j == 0 && centre_last) continue;
    QV_ASSIGN_OR_RETURN(vals[j + kHalf], sample(x + static_cast<double>(j) * eps));
  }
  if (centre_last) {
    QV_ASSIGN_OR_RETURN(vals[kHalf], sample(x));
  }
  double s = 0.0;
  for (std::size_t j = 0; j < 2 * Half + 1; ++j) s += c[j] * vals[j];
  double scale = eps;
  for (int p = 1; p < k; ++p) scale *= eps;
  return s / scale;
}

// Coefficient fields of the fourth- and sixth-order kernels K: an optional
// CoeffSource override and plain functions of their own, used when the
// override is absent.
template <class K>
struct DiffusionCoeffFields {
  std::optional<CoeffSource> coeffs{};
  Grid1D<double> grid{};
  PlainCoeff a = &coef_one;
  PlainCoeff a_prime = &coef_zero;
  PlainCoeff a_double_prime = &coef_zero;
  double a_norm_bound = 1.0;  // carried for callers; not read by the rules
  // The plans of the last variable-coefficient step sizes (variable_step.hpp),
  // shared by the kernel's copies; null: plans are not kept.
  std::shared_ptr<VariableStepCache> step_cache{};

  // Unit diffusion: no override, own functions coef_one/coef_zero/coef_zero.
  static K unit(const Grid1D<double>& grid) {
    K k;
    k.grid = grid;
    return k;
  }

  // Variable coefficient given as closures (a, a', a''); own functions
  // coef_zero; the given bound; a cache for the plans of its steps.
  static K with_closures(const Grid1D<double>& grid, SharedCoeff a, SharedCoeff a_prime, SharedCoeff a_double_prime,
                         double a_norm_bound) {
    K k;
    k.coeffs = CoeffSource::closures(std::move(a), std::move(a_prime), std::move(a_double_prime));
    k.grid = grid;
    k.a = &coef_zero;
    k.a_prime = &coef_zero;
    k.a_double_prime = &coef_zero;
    k.a_norm_bound = a_norm_bound;
    k.step_cache = new_variable_step_cache();
    return k;
  }

  // a, a', a'' of the coefficient in force at x, in this order.
  Result<NodeCoeffs> node_coefficients(double x) const { return node_coeffs(in_force(), x); }

  // What a kept plan was built for: the override's closures (none: plans
  // are not kept).
  std::array<const void*, 3> coefficient_identity() const {
    return coeffs ? closure_identity(*coeffs) : std::array<const void*, 3>{};
  }

  // The constant a of a coefficient in force that is exactly constant (the
  // override's CoeffSource::uniform_a, or built-in own functions).
  std::optional<double> uniform_a() const {
    if (coeffs) return coeffs->uniform_a();
    return CoeffSource::uniform_of(CoeffFn::plain(a), CoeffFn::plain(a_prime), CoeffFn::plain(a_double_prime));
  }

  // The coefficient in force, as a view for the point rules.
  class InForce {
   public:
    explicit InForce(const DiffusionCoeffFields& k) : k_(k) {}
    bool is_constant() const { return k_.coeffs && k_.coeffs->is_constant(); }
    Result<double> a(double x) const { return k_.coeffs ? k_.coeffs->a(x) : Result<double>(k_.a(x)); }
    Result<double> a_prime(double x) const {
      return k_.coeffs ? k_.coeffs->a_prime(x) : Result<double>(k_.a_prime(x));
    }
    Result<double> a_double_prime(double x) const {
      return k_.coeffs ? k_.coeffs->a_double_prime(x) : Result<double>(k_.a_double_prime(x));
    }

   private:
    const DiffusionCoeffFields& k_;
  };
  InForce in_force() const { return InForce(*this); }
};

}  // namespace quorvane
