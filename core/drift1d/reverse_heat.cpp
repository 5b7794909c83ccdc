/*
 * Computes the least-squares misfit of a constant-diffusivity heat evolution and its θ-derivative
 * by a checkpointed reverse sweep. value_and_grad runs the serial diffusion step forward N times,
 * keeping u_0, u_c, u_2c, … below N, then seeds the costate from the final misfit. It walks the
 * segments from the last. For each one it recomputes the segment's states from its checkpoint,
 * gets ∂F/∂θ u from the dual-number step and dots it with the costate. It then moves the costate
 * back one step through TransposedDiffusionStep, whose sparse rows are built once before the
 * sweep. RegionMap::contiguous splits nodes into blocks, but value_and_grad accepts only one
 * region.
 */
#include "drift1d/reverse_heat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "drift1d/shift1d_vjp.hpp"
#include "foundation/coeff.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

namespace {

// Σ x_i·y_i from 0.0 in increasing i.
double dot(std::span<const double> x, std::span<const double> y) {
  double s = 0.0;
  // Entries beyond the shorter span are ignored.
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

}  // namespace

Result<RegionMap> RegionMap::contiguous(std::size_t n, std::size_t k) {
  if (k < 1 || k > n) return Err(CoreError::unsupported_operation("the region count k must be in 1 .. n_grid"));
  // k <= n keeps chunk >= 1, so the division below never divides by zero.
  const std::size_t chunk = n / k;
  RegionMap m{std::vector<std::uint64_t>(n), k};
  // The clamp puts the remainder into the last block: n = 10, k = 3 gives chunk 3, and node 9 (9/3
  // = 3) goes to block 2, which holds nodes 6..9.
  for (std::size_t i = 0; i < n; ++i) m.regions[i] = std::min<std::uint64_t>(k - 1, i / chunk);
  return m;
}

Result<TransposedDiffusionStep> TransposedDiffusionStep::build(const Grid1D<double>& grid, double a, double tau) {
  const std::size_t n = grid.n;
  if (!std::isfinite(a) || a < 0.0) return Err(CoreError::domain_violation(kEllipticityMessage, grid.xmin));
  // The positions of the serial rule with a constant coefficient: every
  // drift move is zero, so they are x, x ± 2·sqrt(aτ), x ± 2·sqrt(3aτ), taken
  // at their local coordinates from the node's, as the rule takes them.
  const double s1 = std::sqrt(a * tau);
  const double s3 = std::sqrt(3.0 * a * tau);
  const double h1 = s1 + s1;
  const double h3 = s3 + s3;
  const double rule_weight[5] = {kFiveNodeW0, kFiveNodeW1, kFiveNodeW1, kFiveNodeW3, kFiveNodeW3};
  const double dx = grid.spacing();

  TransposedDiffusionStep t;
  t.start_.reserve(checked_mul_add(n, 1, 1));
  t.node_.reserve(checked_mul_add(n, 20, 0));
  t.weight_.reserve(checked_mul_add(n, 20, 0));
  // Serves only to give step_sampler_row_local a grid and length; only the returned nodes and
  // weights are stored.
  GridFn1D<double> probe{grid, std::vector<double>(n, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    t.start_.push_back(t.node_.size());
    // A local coordinate, measured from xmin, as the sampler expects.
    const double x = static_cast<double>(i) * dx;
    const double pos[5] = {x, x + h1, x - h1, x + h3, x - h3};
    for (int k = 0; k < 5; ++k) {
      QV_ASSIGN_OR_RETURN(const SamplerRow row, step_sampler_row_local(probe, pos[k]));
      for (std::size_t j = 0; j < row.len; ++j) {
        // Dropping zero weights keeps the rows sparse without changing what apply computes.
        if (row.weight[j] == 0.0) continue;
        t.node_.push_back(row.node[j]);
        t.weight_.push_back(rule_weight[k] * row.weight[j]);
      }
    }
  }
  // The closing offset, so row i always spans start_[i] .. start_[i+1], the last row included.
  t.start_.push_back(t.node_.size());
  return t;
}

// Row i lists the nodes whose values step i gathered, so the transpose scatters λ_i times each
// weight back into them. out is zeroed first because it only accumulates, and it must not alias
// lambda.
void TransposedDiffusionStep::apply(std::span<const double> lambda, std::span<double> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  const std::size_t n = start_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = lambda[i];
    for (std::size_t e = start_[i]; e < start_[i + 1]; ++e) out[node_[e]] += weight_[e] * l;
  }
}

Result<ReverseHeatProblem> ReverseHeatProblem::build(double theta, double xmin, double xmax, std::size_t n_grid,
                                                     std::uint64_t n_steps, std::vector<double> u0,
                                                     std::vector<double> target) {
  QV_ASSIGN_OR_RETURN(Grid1D<double> grid, Grid1D<double>::create(xmin, xmax, n_grid));
  // Set before the steps are built, since each step takes its own copy of the grid.
  grid.interp = InterpKind::cubic_hermite();
  ReverseHeatProblem p;
  p.step = DiffusionChernoff{CoeffSource::closures(std::make_shared<const ConstCoeff>(theta),
                                                   std::make_shared<const ZeroCoeff>(),
                                                   std::make_shared<const ZeroCoeff>()),
                             grid, theta};
  // The unit tangent on θ makes the dual part of one step equal ∂F/∂θ applied to its input.
  p.dual_step = DiffusionChernoffDual{GenericCoeffs<Dual<double>>::constant(Dual<double>{theta, 1.0}),
                                      lift_grid<Dual<double>>(grid), theta};
  QV_ASSIGN_OR_RETURN(p.region_map, RegionMap::contiguous(n_grid, 1));
  p.checkpoint_interval = checkpoint_spacing(n_steps);
  p.n_steps = n_steps;
  QV_ASSIGN_OR_RETURN(p.u0, GridFn1D<double>::create(grid, std::move(u0)));
  QV_ASSIGN_OR_RETURN(p.target, GridFn1D<double>::create(grid, std::move(target)));
  return p;
}

Result<ReverseHeatResult> value_and_grad(const ReverseHeatProblem& problem, double tau,
                                         std::span<const double> theta) {
  // Both the length and the single-region limit are checked, so any second region is refused even
  // when theta matches it.
  if (theta.size() != problem.region_map.region_count || problem.region_map.region_count != 1)
    return Err(CoreError::refusal(Refused::Value, kRegionCountMismatch, static_cast<double>(theta.size()),
                                  static_cast<double>(problem.region_map.region_count)));
  const std::uint64_t n_steps = problem.n_steps;
  const std::uint64_t c = problem.checkpoint_interval;
  const Grid1D<double>& grid = problem.u0.grid;
  const std::size_t n = problem.u0.values.size();
  if (n_steps == 0 || c == 0) return Err(CoreError::domain_violation("n_steps must be >= 1", 0.0));

  // Checkpoints, one segment, and the forward, cotangent and tangent work
  // arrays, refused before anything is allocated when they cannot be addressed
  // or exceed the machine's memory.
  const std::uint64_t checkpoints = (n_steps - 1) / c + 1;
  if (checkpoints > SIZE_MAX || c > SIZE_MAX) throw std::bad_alloc();
  const std::size_t held = checked_mul_add(static_cast<std::size_t>(checkpoints), 1, static_cast<std::size_t>(c));
  const std::size_t values = checked_mul_add(checked_mul_add(held, 1, 6), n, 0);
  if (values > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
  require_memory(bytes_of(values, sizeof(double)));

  QV_ASSIGN_OR_RETURN(const TransposedDiffusionStep transpose,
                      TransposedDiffusionStep::build(grid, problem.step.a_norm_bound, tau));

  // The segment slots first, so that a step count whose segments cannot be
  // held fails before the forward pass; the checkpoint list grows with it.
  std::vector<GridFn1D<double>> segment(static_cast<std::size_t>(c), GridFn1D<double>{grid, {}});

  // Forward pass: u_0, u_c, u_2c, … below N are kept.
  std::vector<std::vector<double>> saved;
  saved.push_back(problem.u0.values);
  GridFn1D<double> cur = problem.u0;
  GridFn1D<double> nxt{grid, std::vector<double>(n, 0.0)};
  for (std::uint64_t k = 1; k <= n_steps; ++k) {
    QV_TRY(poll_interrupt());
    QV_TRY(problem.step.apply_into_serial(cur, tau, nxt));
    std::swap(cur, nxt);
    // The final state is not saved; it stays in cur for the misfit.
    if (k < n_steps && k % c == 0) saved.push_back(cur.values);
  }

  ReverseHeatResult out;
  const std::span<const double> target = problem.target.values;
  const std::size_t m = std::min(target.size(), n);
  for (std::size_t i = 0; i < m; ++i) {
    const double d = cur.values[i] - target[i];
    out.value += d * d;
  }
  std::vector<double> lambda(n, 0.0);
  // λ_N is the misfit's gradient; nodes beyond the target's length keep a zero costate.
  for (std::size_t i = 0; i < m; ++i) lambda[i] = 2.0 * (cur.values[i] - target[i]);
  out.gradient.assign(1, 0.0);

  // Backward sweep, segment by segment from the last: recompute the
  // segment's states from its checkpoint once, then walk them backwards.
  std::vector<double> next(n, 0.0);
  std::vector<double> tangent;
  tangent.reserve(n);
  DualStepWork work;
  // With N = 10 and c = 4, segment 2 covers start 8 and end 10: u9 is recomputed from u8, then s =
  // 9 and s = 8 are visited.
  for (std::uint64_t seg = saved.size(); seg-- > 0;) {
    const std::uint64_t start = seg * c;
    const std::uint64_t end = std::min(start + c, n_steps);
    // Each checkpoint is read once, so it is moved rather than copied.
    segment[0].values = std::move(saved[static_cast<std::size_t>(seg)]);
    // u_end is never rebuilt: it is either the next segment's checkpoint or the final state, and
    // no term needs it.
    for (std::uint64_t k = start + 1; k < end; ++k) {
      const std::size_t j = static_cast<std::size_t>(k - start);
      QV_TRY(poll_interrupt());
      QV_TRY(problem.step.apply_into_serial(segment[j - 1], tau, segment[j]));
      ++out.recompute_steps;
    }
    for (std::uint64_t s = end; s-- > start;) {
      QV_TRY(poll_interrupt());
      const GridFn1D<double>& u = segment[static_cast<std::size_t>(s - start)];
      QV_TRY(problem.dual_step.apply_into_serial(u.values, tau, tangent, work));
      // Adds ⟨λ_{s+1}, ∂F/∂θ u_s⟩, the term of step s+1.
      out.gradient[0] += dot(lambda, tangent);
      if (s == 0) break;  // λ_0 is not needed
      // λ_s = Fᵀλ_{s+1}; the swap reuses next as the following output buffer without copying.
      transpose.apply(lambda, next);
      std::swap(lambda, next);
    }
  }
  // Finite inputs can still overflow, so the value and gradient are checked only at the end.
  QV_TRY(check_finite_result(out.value));
  QV_TRY(check_all_finite(std::span<const double>(out.gradient)));
  return out;
}

}  // namespace quorvane
