// The adjoint (weak-*) Chernoff step of ∂_t u = a·u_xx + b·u_x + c·u with
// constant coefficients, pushed through a Dirac measure: every atom δ_x becomes
// four children, in this order,
//   S*(τ) δ_x = ¼ δ_{x+h} + ¼ δ_{x−h} + ½ δ_{x+k} + τc · δ_x,   h = 2√(aτ), k = 2bτ,
// so the mass of an atom is multiplied by 1 + τc and the atom count grows by a
// factor of 4 per step; nothing is merged.
//
// Error contract (DomainViolation {what, value}):
//   create  a, b, c finite   kFokkerPlanckA, kFokkerPlanckB, kFokkerPlanckC (NanInf)
//           a >= 0 (−0 passes)  kFokkerPlanckA (OutOfDomain); the pattern form with the value
//   push    (τ > 0 and the atom count are the caller's checks)
//           c >= 0 or τ·|c| <= 1   "tau * |c| must be <= 1 for c < 0" (τ):
//           the mass factor 1 + τc would be negative (measure_state.hpp);
//           checked before any atom is built.  When every
//           input position and weight is finite, every output one must be:
//           the non-finite-result error of foundation/finite.hpp, checked
//           after each step; interrupts are polled every 4096 atoms of a step
//           and by the finiteness checks (measure_state.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "drift1d/measure_state.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The refusals of the coefficients (CoreError::refusal, a = the value).
inline constexpr const char* kFokkerPlanckA = "a = {a}; it must be finite and >= 0";
inline constexpr const char* kFokkerPlanckB = "b = {a}; it must be finite";
inline constexpr const char* kFokkerPlanckC = "c = {a}; it must be finite";

struct AdjointFokkerPlanck {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;

  static Result<AdjointFokkerPlanck> create(double a, double b, double c);

  // True when len·4^n_steps atoms (0 when len is 0) stay within kMaxAtoms.
  static bool push_within_atom_limit(std::uint64_t len, std::uint64_t n_steps) noexcept;

  // n_steps pushes of size tau; the list of each step is reserved at four
  // times the previous length.  An empty list stops at once.
  Result<std::vector<DiracAtom>> push(std::vector<DiracAtom> atoms, double tau, std::uint64_t n_steps) const;
};

}  // namespace quorvane
