/*
 * Implements the Dirac-measure helpers. One templated fold serves both the unpolled observables,
 * which unwrap its result, and the polled ones, which pass their WorkPoll's error through. The two
 * finiteness checks share one walk that reports the first bad value. The reaction-step bounds test
 * reaction_step_admissible on neighbouring doubles instead of trusting a rounded quotient.
 */
#include "drift1d/measure_state.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "foundation/finite.hpp"
#include "foundation/passing_steps.hpp"

namespace quorvane {

namespace {

// Σ term(atom) over the atoms, in order, started at 0: s = term + s.
template <class Poll, class Term>
Result<double> sum_over_atoms(std::span<const DiracAtom> atoms, Poll& poll, Term term) {
  double s = 0.0;
  for (const DiracAtom& d : atoms) {
    s = term(d) + s;
    // The tick comes after the atom is added; when it reports an interrupt, the partial sum is
    // dropped and only the poll's error returns.
    QV_TRY(poll.tick());
  }
  return s;
}

double squared_position_times_weight(const DiracAtom& d) { return (d.x * d.x) * d.w; }
double weight_magnitude(const DiracAtom& d) { return std::fabs(d.w); }

// The first non-finite position or weight, atom by atom, x before w (none:
// every one is finite).
Result<std::optional<double>> first_non_finite_atom_value(std::span<const DiracAtom> atoms) {
  WorkPoll poll;
  for (const DiracAtom& d : atoms) {
    if (!std::isfinite(d.x)) return std::optional<double>(d.x);
    if (!std::isfinite(d.w)) return std::optional<double>(d.w);
    QV_TRY(poll.tick());
  }
  return std::optional<double>();
}

}  // namespace

Result<MeasureState> MeasureState::from_arrays(std::span<const double> positions, std::span<const double> weights) {
  // Reserved and appended to, so the atoms' memory is first written here,
  // under the polls.
  MeasureState m;
  m.diracs.reserve(positions.size());
  WorkPoll poll;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // weights is indexed by the length of positions; on an interrupt the partly built measure is
    // dropped.
    m.diracs.push_back(DiracAtom{positions[i], weights[i]});
    QV_TRY(poll.tick());
  }
  return m;
}

double max_reaction_step(double c) noexcept {
  // A NaN c also lands here, since the negated comparison is true for NaN.
  if (!(c < 0.0)) return std::numeric_limits<double>::infinity();
  // Example c = −4: 1/4 is exact and 0.25·4 = 1 is admissible, so the first loop does nothing; the
  // second loop stops at the next double above 0.25, whose product 1 + 2^−52 exceeds 1.
  double tau = 1.0 / -c;
  // The rounded quotient may be an ulp or so off either way.
  while (!reaction_step_admissible(c, tau)) tau = std::nextafter(tau, 0.0);
  for (double up = std::nextafter(tau, INFINITY); reaction_step_admissible(c, up); up = std::nextafter(up, INFINITY))
    tau = up;
  return tau;
}

std::uint64_t reaction_steps_needed(double c, double t) noexcept {
  if (!(c < 0.0)) return 1;
  // For c < 0 the count search receives t·|c| and a test of whether the step t/n is admissible for
  // a candidate n.
  return fewest_passing_steps(t * -c, [&](double n) { return reaction_step_admissible(c, t / n); });
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  // The builtin stores the wrapped product and reports overflow; e.g. 3 × 2^63 saturates to 2^64 −
  // 1.
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

double second_moment(std::span<const DiracAtom> atoms) noexcept {
  NoWorkPoll none;
  // value() unwraps the fold directly, so this form counts on the NoWorkPoll tick never failing.
  return sum_over_atoms(atoms, none, &squared_position_times_weight).value();
}

double total_variation(std::span<const DiracAtom> atoms) noexcept {
  NoWorkPoll none;
  return sum_over_atoms(atoms, none, &weight_magnitude).value();
}

Result<double> second_moment(std::span<const DiracAtom> atoms, WorkPoll& poll) {
  return sum_over_atoms(atoms, poll, &squared_position_times_weight);
}

Result<double> total_variation(std::span<const DiracAtom> atoms, WorkPoll& poll) {
  return sum_over_atoms(atoms, poll, &weight_magnitude);
}

double second_moment(const MeasureState& m) noexcept {
  double g = 0.0;
  // A component contributes mean² + variance per unit of its weight; the components are summed
  // apart and added to the atom sum last.
  for (const GaussianComponent& c : m.gaussians) g = (c.mean * c.mean + c.variance) * c.weight + g;
  return second_moment(m.diracs) + g;
}

double total_variation(const MeasureState& m) noexcept {
  double g = 0.0;
  for (const GaussianComponent& c : m.gaussians) g = std::fabs(c.weight) + g;
  return total_variation(m.diracs) + g;
}

Status check_atoms_finite(std::span<const DiracAtom> atoms) {
  QV_ASSIGN_OR_RETURN(const std::optional<double> bad, first_non_finite_atom_value(atoms));
  // bad holds the first non-finite position or weight, x before w, so the error names that value.
  if (bad) return Err(non_finite_result(*bad));
  return ok_status();
}

Result<bool> atoms_finite(std::span<const DiracAtom> atoms) {
  QV_ASSIGN_OR_RETURN(const std::optional<double> bad, first_non_finite_atom_value(atoms));
  return !bad.has_value();
}

}  // namespace quorvane
