// Steps of the diffusion kernels whose coefficient varies in x but not in
// time: the stability check of a step size, and the step as a fixed variable
// stencil built once per step size.
//
// Stability.  The variable-coefficient point rules add a τ² correction built
// from central differences of step ε at the undrifted node.  Its weight at a
// node,
//   w = τ²·(|a·a′|·|D3|/ε³ + |a·a″|·|D2|/(2·ε²) + |a′·a″|·|D1|/(4·ε)),
// with a, a′, a″ at the node and |Dk| the sum of the absolute coefficients of
// the rule's k-th difference stencil, bounds how much the correction can add
// to a step; where it grows the step loses stability, the faster the larger
// r = 2·sqrt(τ·a)/h.  One-step matrices of all three rules (reflecting ends,
// n = 32 .. 256, a = e^(γx) with γ up to 48, 1 + 0.9·sin(kx) with k up to 60,
// (1 + x)², 0.01 + x², r = 1 .. 32): spectral radius above 1 + 1e-6 from
// w = 0.79 (order 2), 1.25 (order 4), 0.80 (order 6) up; many steps with larger
// w were still contractive, none with w <= 0.2 grew by more than 1e-8.
// check_variable_step refuses a step size unless, at every node where a′ or
// a″ is non-zero,
//   w <= kCorrectionWeightLimit   and   r <= min(kVaryingRatioLimit, (n − 1)/2)
// with CflViolated naming the condition, the node, the value, the limit and
// the largest step size that passes.  The check reads a, a′, a″ at the n
// nodes only (O(n)) and touches no state.
//
// The fixed variable stencil.  With the coefficient fixed, node i of a step
// samples the state at positions p_k(i) with weights ω_k(i) that depend on τ
// but not on the state, and each septic sample is a fixed combination of ten
// node values, so the step is
//   out_i = u_i + Σ_{m ≠ 0} W_{m,i}·(u_{i+m} − u_i)      (Σ_m W_{m,i} = 1),
// node values beyond the ends taken from the state's boundary policy at each
// step.  The weights are formed once per step size from the positions and
// weights the point rule itself computes, and applied in blocks
// of kBlock nodes sharing one band of offsets; every node's value is formed
// by the same operations in the same order whatever the thread count and
// instruction set.  Against the point rule sampled node by node the result
// differs at rounding level only.  A step whose stencil would be wider than
// kMaxWidth nodes, whose weights would exceed kMaxWeights values, or whose
// sample positions are not finite keeps the point rule.
//
// Kernel contract (K, for check_variable_step and the plan):
//   Grid1D<double> grid;                        node positions (xmin, xmax, n)
//   CorrectionStencils correction() const;      the rule's difference stencils
//   double correction_step(double tau) const;   ε
//   const char* variable_step_name() const;     the step's name in messages
//   Result<NodeCoeffs> node_coefficients(double x) const;   a, a′, a″ at x
//   template <class Out> Status sample_weights(std::size_t i, double tau, Out& out) const;
//     emits out.sample(local coordinate, weight) for every sample of node i's
//     rule (the position x − xmin, sample.hpp) and
//     out.node(NodeCoeffs) once, with the rule's own arithmetic and errors;
//   std::shared_ptr<VariableStepCache> step_cache;   null: nothing is cached
//   std::array<const void*, 3> coefficient_identity() const;  what the cache keys on
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/finite.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Largest correction weight w a step may have at a node where a varies.
inline constexpr double kCorrectionWeightLimit = 0.2;
// Largest r = 2·sqrt(τ·a)/h at a node where a varies (also at most (n − 1)/2).
inline constexpr double kVaryingRatioLimit = 128.0;

// Sum of the absolute coefficients of the k-th stencil (k = 1, 2, 3).
double stencil_l1(const CorrectionStencils& s, int k);

// w at a node (see the top of this file); NaN when a value is not finite.
double correction_weight(const CorrectionStencils& s, double tau, double eps, const NodeCoeffs& c);

// Emits, for the correction τ²·(a0·a1·D3 + (a0·a2/2)·D2 + (a1·a2/4)·D1) at the
// node of local coordinate r, out.sample(r + j·ε, its weight) for
// j = −half .. half.
template <class Out>
void emit_correction(const CorrectionStencils& s, double r, double eps, double tau, const NodeCoeffs& c, Out& out) {
  const double t2 = tau * tau;
  const double e2 = eps * eps;
  const double e3 = e2 * eps;
  const double k1 = t2 * (c.a1 * c.a2 / 4.0) / eps;
  const double k2 = t2 * (c.a0 * c.a2 / 2.0) / e2;
  const double k3 = t2 * (c.a0 * c.a1) / e3;
  const std::ptrdiff_t h = static_cast<std::ptrdiff_t>(s.half);
  for (std::ptrdiff_t j = -h; j <= h; ++j) {
    const std::size_t k = static_cast<std::size_t>(j + h);
    const double w = k3 * s.d3[k] + k2 * s.d2[k] + k1 * s.d1[k];
    if (w != 0.0) out.sample(r + static_cast<double>(j) * eps, w);
  }
}

// ---- the stability check ---------------------------------------------------------

// The worst node of a step size: the largest of w / kCorrectionWeightLimit and
// r / ratio limit over the nodes where a varies (0 when none varies).
struct VaryingNode {
  double excess = 0.0;  // > 1: refused
  CflForm form = CflForm::CorrectionWeight;
  double at = 0.0;
  double value = 0.0;
  double limit = 0.0;
};

// Folds node i's coefficients into the worst node of the step.
struct VariableStepCheck {
  CorrectionStencils stencils;
  double tau;
  double eps;
  double spacing;
  double ratio_limit;
  VaryingNode worst{};

  void node(double x, const NodeCoeffs& c);
  bool refused() const { return worst.excess > 1.0; }
};

// min(kVaryingRatioLimit, (n − 1)/2).
double varying_ratio_limit(std::size_t n);

// v > 0 rounded down to four significant decimal digits, so that the value a
// message prints (and a reader types back) is at most v.
double round_down_to_printed(double v);

// The largest τ' in [0, tau] at which every node passes (bisection on the
// node coefficients; nodes[i] at grid node i), rounded down to four digits.
template <class K>
double largest_passing_tau(const K& k, const std::vector<NodeCoeffs>& nodes, double tau) {
  const auto passes = [&](double t) {
    VariableStepCheck chk{k.correction(), t, k.correction_step(t), k.grid.spacing(), varying_ratio_limit(k.grid.n)};
    for (std::size_t i = 0; i < nodes.size() && !chk.refused(); ++i) chk.node(k.grid.node(i), nodes[i]);
    return !chk.refused();
  };
  double lo = 0.0, hi = tau;
  for (int it = 0; it < 64 && hi - lo > 1e-6 * lo; ++it) {
    const double mid = lo + 0.5 * (hi - lo);
    (passes(mid) ? lo : hi) = mid;
  }
  return round_down_to_printed(lo);
}

// The refusal of a step whose worst node is `worst`.
template <class K>
Status refuse_variable_step(const K& k, double tau, const VaryingNode& worst) {
  std::vector<NodeCoeffs> nodes(k.grid.n);
  for (std::size_t i = 0; i < k.grid.n; ++i) {
    QV_ASSIGN_OR_RETURN(nodes[i], k.node_coefficients(k.grid.node(i)));
  }
  return Err(CoreError::cfl_variable(worst.form, k.variable_step_name(), tau, worst.at, worst.value, worst.limit,
                                     largest_passing_tau(k, nodes, tau)));
}

// Refuses a step size outside the stability region (see the top of this
// file); a, a′, a″ evaluated once at every node, nothing else touched.
// Coefficient errors are returned as they come.
template <class K>
Status check_variable_step(const K& k, double tau) {
  VariableStepCheck chk{k.correction(), tau, k.correction_step(tau), k.grid.spacing(), varying_ratio_limit(k.grid.n)};
  for (std::size_t i = 0; i < k.grid.n; ++i) {
    const double x = k.grid.node(i);
    QV_ASSIGN_OR_RETURN(const NodeCoeffs c, k.node_coefficients(x));
    chk.node(x, c);
  }
  if (chk.refused()) return refuse_variable_step(k, tau, chk.worst);
  return ok_status();
}

// ---- the fixed variable stencil ----------------------------------------------------

class VariableStencil {
 public:
  static constexpr std::size_t kBlock = 32;
  static constexpr std::int64_t kMaxWidth = 257;
  static constexpr std::size_t kMaxWeights = std::size_t{1} << 26;

  // One block of kBlock nodes (fewer in the last): offsets lo .. lo + width − 1
  // from each node, weights [width][kBlock] (the m = 0 row unused).
  struct Block {
    std::int32_t lo;
    std::int32_t width;
    std::size_t at;  // index of the block's first weight in its part
    std::size_t part;
  };

  std::size_t size() const { return n_; }
  std::int64_t lowest() const { return lowest_; }
  std::int64_t highest() const { return highest_; }

  // The weight of offset m at node i (0 outside the node's block band).
  double weight(std::size_t i, std::int64_t m) const;

  // The bytes the stencil holds (its weights and block records, by capacity).
  std::uint64_t bytes() const;

  // dst = the stencil over src (n nodes), ghost values from src's boundary
  // policy; in parallel, bit-identical for every thread count.  dst is resized
  // to n; the two ghost bands come from pool.
  void step(const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;

  // n_steps >= 1 steps alternating a -> b, b -> a (the result in b for an
  // odd count, in a for an even one), the same bits as n_steps calls of
  // step.  Rounds of a few steps run region by region over private buffers
  // (see the .cpp); the values are checked finite once at the end, an
  // interrupt is polled between rounds (a and b then hold a mix of steps).
  Status steps(std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b, ScratchPool<double>& pool) const;

  // Built by VariableStencilBuild from the sample weights of a kernel.
  template <class K>
  friend struct VariableStencilBuild;

 private:
  struct Pipeline;
  std::size_t n_ = 0;
  std::int64_t lowest_ = 0;   // min over blocks of lo, at most 0
  std::int64_t highest_ = 0;  // max over blocks of lo + width − 1, at least 0
  std::vector<Block> blocks_;
  std::vector<std::vector<double>> parts_;
};

// What one step size of a kernel resolves to: refused, or accepted with its
// stencil (none: the point rule runs node by node).
struct VariableStepPlan {
  double tau;
  std::array<const void*, 3> coefficients;
  Status verdict;
  std::shared_ptr<const VariableStencil> stencil;
};

// What a kept plan is found by: its step size (by value) and the identity of
// the kernel's coefficients.  The kernel's cache (VariableStepCache, a
// KeptTables of foundation/kept_tables.hpp, shared by the kernel's copies)
// keeps the plans of the last kKeptStepSizes step sizes the kernel ran, so
// that calls alternating two sizes build each once.  The plans are held by
// the process's store of kept memory, charged with the bytes of their
// stencils, under its one cap: idle kernels share it, the least recently
// used plans giving way first, and a plan larger than the cap serves the
// call that built it only.
inline constexpr std::size_t kKeptStepSizes = 2;
struct VariableStepKey {
  double tau;
  std::array<const void*, 3> coefficients;
  bool operator==(const VariableStepKey& o) const { return tau == o.tau && coefficients == o.coefficients; }
};

// The sample accumulator of one node of the build: the node band of the
// emitted samples and their weights over that band.  One object
// serves node after node (reset clears only the band the last node used).
class NodeWeights {
 public:
  explicit NodeWeights(const Grid1D<double>& grid) : grid_(&grid) {}

  void reset(std::size_t i);

  // A sample at local coordinate p (x − xmin) with weight w: its septic
  // combination of the ten nodes of p's cell, the cell located exactly as the
  // septic sampler does.  A position that is not finite, or whose band would
  // exceed kMaxWidth, makes the node unbuildable; one beyond the
  // representable range (check_sample_local) is also the node's error.
  void sample(double p, double w);
  void node(const NodeCoeffs& c) { coeffs_ = c; }

  bool buildable() const { return buildable_; }
  const std::optional<CoreError>& error() const { return error_; }
  const NodeCoeffs& coefficients() const { return coeffs_; }
  std::int64_t lo() const { return lo_; }
  std::int64_t hi() const { return hi_; }
  // The weight of offset m (lo <= m <= hi).
  double at(std::int64_t m) const { return w_[static_cast<std::size_t>(m + kOrigin)]; }

 private:
  static constexpr std::int64_t kOrigin = VariableStencil::kMaxWidth;  // index of offset 0 in w_
  const Grid1D<double>* grid_;
  std::int64_t i_ = 0;
  bool buildable_ = true;
  std::optional<CoreError> error_;
  NodeCoeffs coeffs_{0.0, 0.0, 0.0};
  std::int64_t lo_ = 0;
  std::int64_t hi_ = 0;
  double w_[2 * VariableStencil::kMaxWidth + 1] = {};
};

template <class K>
struct VariableStencilBuild {
  // The plan of step tau: the check, and the stencil when want_stencil.  The
  // first error of the rule (coefficients, ellipticity) in node order is
  // returned; a build that runs out of memory, or a stencil too wide or too
  // large, leaves the plan without a stencil.
  static Result<std::shared_ptr<const VariableStepPlan>> plan(const K& k, double tau, bool want_stencil);
};

template <class K>
Result<std::shared_ptr<const VariableStepPlan>> VariableStencilBuild<K>::plan(const K& k, double tau,
                                                                              bool want_stencil) {
  const std::size_t n = k.grid.n;
  constexpr std::size_t B = VariableStencil::kBlock;
  const std::size_t n_blocks = n / B + (n % B != 0 ? 1 : 0);
  const CorrectionStencils stencils = k.correction();
  const double eps = k.correction_step(tau);
  const double spacing = k.grid.spacing();
  const double ratio_limit = varying_ratio_limit(n);

  // Per block: its worst node and its first error, merged in block order
  // afterwards, so the outcome does not depend on how the blocks are cut.
  std::vector<VaryingNode> block_worst(n_blocks);
  std::vector<std::optional<CoreError>> block_error(n_blocks);
  auto stencil = std::make_shared<VariableStencil>();
  stencil->n_ = n;
  std::atomic<bool> give_up{!want_stencil};
  if (want_stencil) {
    try {
      stencil->blocks_.resize(n_blocks);
    } catch (const std::bad_alloc&) {
      give_up.store(true);
    }
  }
  std::atomic<std::size_t> weights_used{0};
  std::mutex parts_m;

  const std::uint64_t per_worker = std::max<std::uint64_t>(1, parallel_threshold() / B);
  parallel_ranges(n_blocks, per_worker, [&](std::size_t b0, std::size_t b1) {
    // A range's weights go to one part; the range's blocks index into it.
    std::vector<double> part;
    bool part_ok = !give_up.load(std::memory_order_relaxed);
    std::vector<NodeWeights> lanes_w;
    try {
      lanes_w.assign(B, NodeWeights(k.grid));
    } catch (const std::bad_alloc&) {
      give_up.store(true);
      part_ok = false;
    }
    NodeWeights fallback(k.grid);
    for (std::size_t blk = b0; blk < b1; ++blk) {
      const std::size_t i0 = blk * B;
      const std::size_t lanes = std::min(B, n - i0);
      VariableStepCheck chk{stencils, tau, eps, spacing, ratio_limit};
      bool block_ok = part_ok;
      for (std::size_t l = 0; l < lanes; ++l) {
        NodeWeights& nw = block_ok ? lanes_w[l] : fallback;
        nw.reset(i0 + l);
        const Status st = k.sample_weights(i0 + l, tau, nw);
        if (!st.ok() || nw.error()) {
          block_error[blk] = st.ok() ? *nw.error() : st.error();
          break;
        }
        chk.node(k.grid.node(i0 + l), nw.coefficients());
        if (!nw.buildable()) block_ok = false;
      }
      block_worst[blk] = chk.worst;
      if (block_error[blk]) break;  // the range ends at its first error
      if (!block_ok) give_up.store(true, std::memory_order_relaxed);
      part_ok = part_ok && block_ok && !give_up.load(std::memory_order_relaxed);
      if (!part_ok) continue;
      std::int64_t lo = 0, hi = 0;
      for (std::size_t l = 0; l < lanes; ++l) {
        lo = std::min(lo, lanes_w[l].lo());
        hi = std::max(hi, lanes_w[l].hi());
      }
      const std::size_t width = static_cast<std::size_t>(hi - lo + 1);
      if (weights_used.fetch_add(width * B, std::memory_order_relaxed) + width * B > VariableStencil::kMaxWeights) {
        give_up.store(true, std::memory_order_relaxed);
        part_ok = false;
        continue;
      }
      try {
        const std::size_t at = part.size();
        part.resize(at + width * B, 0.0);
        for (std::size_t l = 0; l < lanes; ++l) {
          const NodeWeights& nw = lanes_w[l];
          for (std::int64_t m = nw.lo(); m <= nw.hi(); ++m)
            if (m != 0) part[at + static_cast<std::size_t>(m - lo) * B + l] = nw.at(m);
        }
        stencil->blocks_[blk] = {static_cast<std::int32_t>(lo), static_cast<std::int32_t>(width), at, 0};
      } catch (const std::bad_alloc&) {
        give_up.store(true, std::memory_order_relaxed);
        part_ok = false;
      }
    }
    if (!part_ok) return;
    // The part is kept with the plan: without the slack of its growth (a
    // copy; when it cannot be made the part stays as it is).
    part.shrink_to_fit();
    std::lock_guard<std::mutex> lk(parts_m);
    try {
      stencil->parts_.push_back(std::move(part));
    } catch (const std::bad_alloc&) {
      give_up.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t blk = b0; blk < b1; ++blk) stencil->blocks_[blk].part = stencil->parts_.size() - 1;
  });

  auto plan = std::make_shared<VariableStepPlan>();
  plan->tau = tau;
  plan->coefficients = k.coefficient_identity();
  VaryingNode worst{};
  for (std::size_t blk = 0; blk < n_blocks; ++blk) {
    if (block_error[blk]) return Err(*block_error[blk]);
    if (block_worst[blk].excess > worst.excess) worst = block_worst[blk];
  }
  if (worst.excess > 1.0) {
    plan->verdict = refuse_variable_step(k, tau, worst);
    if (plan->verdict.error().kind != ErrorKind::CflViolated) return Err(plan->verdict.error());
  } else if (!give_up.load()) {
    for (const VariableStencil::Block& b : stencil->blocks_) {
      stencil->lowest_ = std::min<std::int64_t>(stencil->lowest_, b.lo);
      stencil->highest_ = std::max<std::int64_t>(stencil->highest_, b.lo + b.width - 1);
    }
    plan->stencil = std::move(stencil);
  }
  return std::shared_ptr<const VariableStepPlan>(std::move(plan));
}

// The plan of step tau for kernel k: from its cache when one of the last
// kKeptStepSizes steps had this size (and the kernel the same coefficients),
// else checked and built (the stencil only when the kernel keeps a cache) and
// cached, charged with its stencil's bytes.
template <class K>
Result<std::shared_ptr<const VariableStepPlan>> variable_step_plan(const K& k, double tau) {
  const std::array<const void*, 3> id = k.coefficient_identity();
  const bool cacheable = k.step_cache && id[0] != nullptr;
  if (cacheable) {
    if (std::shared_ptr<const VariableStepPlan> hit = k.step_cache->find(VariableStepKey{tau, id})) return hit;
  }
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const VariableStepPlan> plan, VariableStencilBuild<K>::plan(k, tau, cacheable));
  if (cacheable) {
    const std::uint64_t bytes = sizeof(VariableStepPlan) + (plan->stencil ? plan->stencil->bytes() : 0);
    k.step_cache->store(VariableStepKey{plan->tau, plan->coefficients}, plan, bytes);
  }
  return plan;
}

// dst = F(τ) src for kernel k with a variable coefficient: refused when the
// step size lies outside the stability region (nothing touched); otherwise
// the cached stencil when there is one and src lies on the kernel's grid with
// septic sampling, else the point rule through k.apply_into_with_rows.  tau
// must have been checked.  A result that is not all finite fails as the
// point-rule driver's does.
template <class K>
Status variable_coefficient_step(const K& k, double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                 ScratchPool<double>& pool) {
  QV_ASSIGN_OR_RETURN(const std::shared_ptr<const VariableStepPlan> plan, variable_step_plan(k, tau));
  QV_TRY(plan->verdict);
  const std::size_t n = src.values.size();
  if (plan->stencil && src.grid.interp.tag == InterpTag::SepticHermite && src.grid.n == n && n == k.grid.n &&
      src.grid.xmin == k.grid.xmin && src.grid.xmax == k.grid.xmax) {
    plan->stencil->step(src, dst, pool);
    return check_all_finite(dst.values);
  }
  return k.apply_into_with_rows(tau, src, dst, pool);
}

// n_steps steps of kernel k with a variable coefficient alternating a -> b,
// b -> a, in one pass per round of steps (VariableStencil::steps) when the
// step size is accepted and has a stencil for a's grid; the refusal of a
// step size outside the stability region; none when the steps should run
// one by one (a constant coefficient, no stencil).
template <class K>
std::optional<Status> variable_coefficient_steps(const K& k, double tau, std::size_t n_steps, GridFn1D<double>& a,
                                                 GridFn1D<double>& b, ScratchPool<double>& pool) {
  if (k.uniform_a()) return std::nullopt;
  if (Status st = check_kernel_step(k, tau, a); !st.ok()) return st;
  Result<std::shared_ptr<const VariableStepPlan>> plan = variable_step_plan(k, tau);
  if (!plan.ok()) return Status(plan.error());
  if (!(*plan)->verdict.ok()) return (*plan)->verdict;
  const std::size_t n = a.values.size();
  if (!(*plan)->stencil || a.grid.interp.tag != InterpTag::SepticHermite || a.grid.n != n || n != k.grid.n ||
      a.grid.xmin != k.grid.xmin || a.grid.xmax != k.grid.xmax)
    return std::nullopt;
  return (*plan)->stencil->steps(n_steps, a, b, pool);
}

// dst = F(τ) src for the diffusion kernels: tau and the kernel's reach
// checked first (check_kernel_step); the fixed stencil where
// k.constant_stencil gives one; the point rule over prepared rows for another
// exactly constant coefficient; else the variable step above.
template <class K>
Status diffusion_step(const K& k, double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                      ScratchPool<double>& pool) {
  QV_TRY(check_kernel_step(k, tau, src));
  if (const std::optional<FixedStencil> st = k.constant_stencil(tau, src)) {
    fixed_stencil_step(*st, src, dst, pool);
    return check_all_finite(dst.values);
  }
  if (k.uniform_a()) return k.apply_into_with_rows(tau, src, dst, pool);
  return variable_coefficient_step(k, tau, src, dst, pool);
}

}  // namespace quorvane
