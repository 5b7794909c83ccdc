#include "drift1d/gridless.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

constexpr const char* kNonFiniteWeight = "a weight is not finite after the Voronoi reduction";

// ⌊v⌋ already taken: negative or NaN → 0, beyond the 64-bit range → the largest value.
std::uint64_t to_u64_saturating(double v) noexcept {
  if (!(v >= 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The WeightedVoronoi reduction of `atoms` (more atoms than `cap`, cap >= 1):
// one atom per cell with a nonzero total weight, in cell order.
Result<std::vector<DiracAtom>> merge_into_cells(std::span<const DiracAtom> atoms, std::uint64_t cap) {
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    QV_TRY(poll_atom_loop(i));
    if (!std::isfinite(atoms[i].w)) return Err(CoreError::domain_violation(kNonFiniteWeight, atoms[i].w));
  }
  // Children of a finite measure have finite positions unless h or k
  // overflowed; binning an infinite position would hide where it went.
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    QV_TRY(poll_atom_loop(i));
    if (!std::isfinite(atoms[i].x)) return Err(non_finite_result(atoms[i].x));
  }

  const std::uint64_t u = voronoi_bins_per_axis(cap, 1);
  const std::uint64_t cells = std::min(cap, u);
  double lo = 1e38;
  double hi = -1e38;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    QV_TRY(poll_atom_loop(i));
    if (atoms[i].x < lo) lo = atoms[i].x;
    if (atoms[i].x > hi) hi = atoms[i].x;
  }
  const double range = std::max(lo, hi) - lo;
  // The padding keeps the largest position strictly inside the last cell.
  const double pad = 1e-9 * range + 1e-300;
  const double width = range + pad + pad;
  const double scale = width > 0.0 ? 1.0 / width : 0.0;
  const double ud = static_cast<double>(u);
  const std::uint64_t last = std::min(u - 1, cells - 1);

  std::vector<double> weight(cells, 0.0);
  std::vector<double> moment(cells, 0.0);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    QV_TRY(poll_atom_loop(i));
    const DiracAtom& d = atoms[i];
    const double t = (d.x - lo) * scale * ud;
    const std::uint64_t j = std::min(to_u64_saturating(std::floor(t)), last);
    weight[j] = d.w + weight[j];
    moment[j] = d.x * d.w + moment[j];
  }
  std::size_t kept = 0;
  for (std::size_t j = 0; j < cells; ++j) {
    QV_TRY(poll_atom_loop(j));
    if (!std::isfinite(weight[j])) return Err(CoreError::domain_violation(kNonFiniteWeight, weight[j]));
    if (weight[j] != 0.0) ++kept;
  }
  std::vector<DiracAtom> out;
  out.reserve(kept);
  for (std::size_t j = 0; j < cells; ++j) {
    QV_TRY(poll_atom_loop(j));
    if (weight[j] == 0.0) continue;
    // A cell of far-out children can weigh less than 1/DBL_MAX (weights quarter
    // every step); its mean is then the plain quotient, not inf·moment.
    const double inv = 1.0 / weight[j];
    out.push_back(DiracAtom{std::isfinite(inv) ? inv * moment[j] : moment[j] / weight[j], weight[j]});
  }
  return out;
}

}  // namespace

std::uint64_t voronoi_bins_per_axis(std::uint64_t cap, std::uint64_t d) noexcept {
  if (cap == 0 || d == 0) return 1;
  const double root = std::pow(static_cast<double>(cap), 1.0 / static_cast<double>(d));
  return std::max<std::uint64_t>(1, to_u64_saturating(std::floor(root)));
}

Status GridlessEvolver::step(const MeasureState& src, MeasureState& dst, double tau) const {
  if (!(std::isfinite(tau) && tau >= 0.0))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  if (a < 0.0) return Err(CoreError::domain_violation("a must be >= 0", a));
  if (!reaction_step_admissible(c, tau))
    return Err(CoreError::domain_violation("tau * |c| must be <= 1 for c < 0", tau));

  const double h = 2.0 * std::sqrt(a * tau);
  const double k = (b + b) * tau;
  std::vector<DiracAtom> children;
  children.reserve(3 * src.diracs.size());
  for (std::size_t i = 0; i < src.diracs.size(); ++i) {
    QV_TRY(poll_atom_loop(i));
    const DiracAtom& d = src.diracs[i];
    children.push_back(DiracAtom{h + d.x, 0.25 * d.w});
    children.push_back(DiracAtom{d.x - h, 0.25 * d.w});
    children.push_back(DiracAtom{d.x + k, 0.5 * d.w});
  }

  std::vector<DiracAtom> out;
  if (reduction == GridlessReduction::WeightedVoronoi) {
    if (voronoi_cap == 0) return Err(CoreError::domain_violation("voronoi_cap must be >= 1", 0.0));
    if (children.size() > voronoi_cap) {
      QV_ASSIGN_OR_RETURN(out, merge_into_cells(children, voronoi_cap));
    } else {
      out = std::move(children);
    }
  } else {
    out = std::move(children);
  }

  if (c != 0.0) {
    const double factor = tau * c + 1.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      QV_TRY(poll_atom_loop(i));
      out[i].w = out[i].w * factor;
    }
  }
  QV_TRY(check_atoms_finite(out));

  // Copied before dst changes: src and dst may be one measure.
  std::vector<GaussianComponent> gaussians = src.gaussians;
  dst.diracs = std::move(out);
  dst.gaussians = std::move(gaussians);
  return ok_status();
}

Status GridlessEvolver::evolve(MeasureState& state, double t_final, std::uint64_t n_steps) const {
  const double tau = t_final / static_cast<double>(n_steps);
  // Odd steps write q, even steps p; the first reads state itself (a step
  // leaves its source alone), so no copy of a large state is made up front.
  MeasureState p;
  MeasureState q;
  for (std::uint64_t s = 1; s <= n_steps; ++s) {
    if (s > 1) QV_TRY(poll_interrupt());
    if (s % 2 == 1) {
      QV_TRY(step(s == 1 ? state : p, q, tau));
    } else {
      QV_TRY(step(q, p, tau));
    }
  }
  state = std::move(n_steps % 2 == 1 ? q : p);
  return ok_status();
}

std::uint64_t GridlessEvolver::count_after_step(std::uint64_t n) const noexcept {
  const std::uint64_t children = saturating_mul(3, n);
  if (reduction == GridlessReduction::GaussianBackground || children <= voronoi_cap) return children;
  return voronoi_cap;
}

bool GridlessEvolver::steps_within_atom_limit(std::uint64_t n, std::uint64_t n_steps) const noexcept {
  // The counts grow by 3 per step until the cap holds them, then stay: a
  // fixed point or the limit is reached within a few dozen steps.
  for (std::uint64_t s = 0; s < n_steps; ++s) {
    if (saturating_mul(3, n) > kMaxAtoms) return false;
    const std::uint64_t next = count_after_step(n);
    if (next == n) return true;
    n = next;
  }
  return true;
}

}  // namespace quorvane
