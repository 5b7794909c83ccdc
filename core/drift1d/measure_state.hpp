// A signed measure on the real line held as weighted Dirac atoms,
//   ρ = Σ_i w_i δ_{x_i}  (+ Σ_k weight_k N(mean_k, variance_k)),
// the state of the gridless evolvers.  Atoms keep the order in which they were
// made; the Gaussian components start empty and are only carried along.
//
// The observables read the measure in order and cannot fail:
//   second_moment    Σ (x·x)·w over the atoms + Σ (mean² + variance)·weight
//   total_variation  Σ |w| + Σ |weight|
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
  // spans have equal length (unchecked).
  static MeasureState from_arrays(std::span<const double> positions, std::span<const double> weights);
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
// The same with the Gaussian components added: s + g.
double second_moment(const MeasureState& m) noexcept;
double total_variation(const MeasureState& m) noexcept;

// Ok when every position and weight is finite, else the non-finite-result
// error (foundation/finite.hpp) of the first one, atom by atom, x before w.
Status check_atoms_finite(std::span<const DiracAtom> atoms);
bool atoms_finite(std::span<const DiracAtom> atoms) noexcept;

}  // namespace quorvane
