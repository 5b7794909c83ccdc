// A signed measure on the real line held as weighted Dirac atoms,
//   ρ = Σ_i w_i δ_{x_i}  (+ Σ_k weight_k N(mean_k, variance_k)),
// the state of the gridless evolvers.  Atoms keep the order in which they were
// made; the Gaussian components start empty and are only carried along.
//
// The observables read the measure in order and cannot fail:
//   second_moment    Σ (x·x)·w over the atoms + Σ (mean² + variance)·weight
//   total_variation  Σ |w| + Σ |weight|
// Their sums over atoms alone also come polled for an interrupt (a WorkPoll
// tick per atom), for atom lists of tens of millions given to a call; those,
// the finiteness checks and from_arrays fail with interrupted_error() when a
// poll reports one.
//
// Atom counts of the evolvers are bounded: no call builds a list of more than
// kMaxAtoms atoms (16 bytes each, a call holds a few such lists).  The counts
// are predicted before anything is allocated, with saturating arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

struct DiracAtom {
  double x = 0.0;  // position (one coordinate: the line)
  double w = 0.0;  // signed weight
};

struct GaussianComponent {
  double mean = 0.0;
  double variance = 0.0;
  double weight = 0.0;
};

struct MeasureState {
  std::vector<DiracAtom> diracs;
  std::vector<GaussianComponent> gaussians;

  // Atoms (positions[i], weights[i]) in index order, no components; the two
  // spans have equal length (unchecked).  Polled per atom.
  static Result<MeasureState> from_arrays(std::span<const double> positions, std::span<const double> weights);
};

// The largest number of atoms in any list an evolver call builds (2^26).
inline constexpr std::uint64_t kMaxAtoms = std::uint64_t{1} << 26;

// The interrupt poll of loops over atoms, at every 4096th atom (i = 0,
// 4096, ...): one pass over tens of millions of atoms takes seconds.
inline Status poll_atom_loop(std::size_t i) { return i % 4096 == 0 ? poll_interrupt() : ok_status(); }

// a·b and a + b saturated at the largest 64-bit value.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept;

// Σ (x·x)·w over the atoms, in order, started at 0.
double second_moment(std::span<const DiracAtom> atoms) noexcept;
// Σ |w| over the atoms, in order, started at 0.
double total_variation(std::span<const DiracAtom> atoms) noexcept;
// The same two sums, with the same arithmetic, ticking `poll` per atom.
Result<double> second_moment(std::span<const DiracAtom> atoms, WorkPoll& poll);
Result<double> total_variation(std::span<const DiracAtom> atoms, WorkPoll& poll);
// The same with the Gaussian components added: s + g.
double second_moment(const MeasureState& m) noexcept;
double total_variation(const MeasureState& m) noexcept;

// The reaction limit of the particle steps.  A step of size τ multiplies the
// mass of every atom by 1 + τc (GridlessEvolver: every weight; the adjoint
// push: through its fourth child, of weight τc·w).  For c < 0 and τ·|c| > 1
// that factor is negative: every step flips the sign of the measure and
// multiplies its mass by |1 + τc|, which grows without bound for τ·|c| > 2,
// while the exact mass decays like e^{ct}.  Such steps are refused.
//
// True unless c < 0 and τ·(−c) > 1 (NaN passes: the callers check τ and c).
inline bool reaction_step_admissible(double c, double tau) noexcept { return !(c < 0.0 && tau * -c > 1.0); }
// The largest admissible τ: +inf for c >= 0, the largest double with
// τ·(−c) <= 1 otherwise.
double max_reaction_step(double c) noexcept;
// The fewest steps n >= 1 whose size t / n is admissible (t finite and >= 0);
// UINT64_MAX when that count would reach 2^63.
std::uint64_t reaction_steps_needed(double c, double t) noexcept;

// Ok when every position and weight is finite, else the non-finite-result
// error (foundation/finite.hpp) of the first one, atom by atom, x before w.
// Both walks poll per atom.
Status check_atoms_finite(std::span<const DiracAtom> atoms);
Result<bool> atoms_finite(std::span<const DiracAtom> atoms);

}  // namespace quorvane
