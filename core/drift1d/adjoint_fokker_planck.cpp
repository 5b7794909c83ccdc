/*
 * Builds the constant-coefficient adjoint Fokker–Planck step and pushes a Dirac-atom list through
 * it. create refuses the coefficients, and push_within_atom_limit lets a caller bound the 4^n
 * growth, since push does not. push checks the reaction bound once, then each step writes four
 * children per atom into a second list and swaps it in.
 */
#include "drift1d/adjoint_fokker_planck.hpp"

#include <cmath>
#include <utility>

#include "foundation/interrupt.hpp"

namespace quorvane {

Result<AdjointFokkerPlanck> AdjointFokkerPlanck::create(double a, double b, double c) {
  if (!std::isfinite(a)) return Err(CoreError::refusal(Refused::NonFinite, kFokkerPlanckA, a));
  if (!std::isfinite(b)) return Err(CoreError::refusal(Refused::NonFinite, kFokkerPlanckB, b));
  if (!std::isfinite(c)) return Err(CoreError::refusal(Refused::NonFinite, kFokkerPlanckC, c));
  // Checked after finiteness, so NaN gets the non-finite refusal; −0 is not below 0.0 and passes.
  if (a < 0.0) return Err(CoreError::refusal(Refused::Value, kFokkerPlanckA, a));
  return AdjointFokkerPlanck{a, b, c};
}

bool AdjointFokkerPlanck::push_within_atom_limit(std::uint64_t len, std::uint64_t n_steps) noexcept {
  std::uint64_t count = len;
  // A len over the limit fails even with no steps; len 0 keeps count 0, which ends the loop at
  // once and returns true.
  if (count > kMaxAtoms) return false;
  // Stops as soon as the count passes the limit, so a huge n_steps is cheap.
  for (std::uint64_t s = 0; s < n_steps && count != 0; ++s) {
    count = saturating_mul(count, 4);
    if (count > kMaxAtoms) return false;
  }
  return true;
}

Result<std::vector<DiracAtom>> AdjointFokkerPlanck::push(std::vector<DiracAtom> atoms, double tau,
                                                         std::uint64_t n_steps) const {
  if (!reaction_step_admissible(c, tau))
    return Err(CoreError::domain_violation("tau * |c| must be <= 1 for c < 0", tau));
  QV_ASSIGN_OR_RETURN(const bool finite_input, atoms_finite(atoms));
  // Example: a = 1, b = 0.5, c = −0.5, τ = 0.04 gives h = 0.4, k = 0.04, r = −0.02; a unit atom at
  // 0 yields weights 0.25, 0.25, 0.5, −0.02 at 0.4, −0.4, 0.04, 0, total 0.98 = 1 + τc.
  const double h = 2.0 * std::sqrt(tau * a);
  const double k = (b + b) * tau;
  const double r = c * tau;
  std::vector<DiracAtom> next;
  for (std::uint64_t s = 0; s < n_steps && !atoms.empty(); ++s) {
    next.clear();
    next.reserve(4 * atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      QV_TRY(poll_atom_loop(i));
      const DiracAtom& d = atoms[i];
      next.push_back(DiracAtom{h + d.x, d.w * 0.25});
      next.push_back(DiracAtom{d.x - h, d.w * 0.25});
      next.push_back(DiracAtom{k + d.x, d.w * 0.5});
      next.push_back(DiracAtom{d.x, d.w * r});
    }
    if (finite_input) QV_TRY(check_atoms_finite(next));
    // Swapping leaves the old list's storage in next, which the next step's clear and reserve
    // reuse.
    atoms.swap(next);
  }
  return atoms;
}

}  // namespace quorvane
