#include "drift1d/measure_state.hpp"

#include <cmath>
#include <limits>

#include "foundation/finite.hpp"
#include "foundation/passing_steps.hpp"

namespace quorvane {

MeasureState MeasureState::from_arrays(std::span<const double> positions, std::span<const double> weights) {
  MeasureState m;
  m.diracs.resize(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) m.diracs[i] = DiracAtom{positions[i], weights[i]};
  return m;
}

double max_reaction_step(double c) noexcept {
  if (!(c < 0.0)) return std::numeric_limits<double>::infinity();
  double tau = 1.0 / -c;
  // The rounded quotient may be an ulp or so off either way.
  while (!reaction_step_admissible(c, tau)) tau = std::nextafter(tau, 0.0);
  for (double up = std::nextafter(tau, INFINITY); reaction_step_admissible(c, up); up = std::nextafter(up, INFINITY))
    tau = up;
  return tau;
}

std::uint64_t reaction_steps_needed(double c, double t) noexcept {
  if (!(c < 0.0)) return 1;
  return fewest_passing_steps(t * -c, [&](double n) { return reaction_step_admissible(c, t / n); });
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

double second_moment(std::span<const DiracAtom> atoms) noexcept {
  double s = 0.0;
  for (const DiracAtom& d : atoms) s = (d.x * d.x) * d.w + s;
  return s;
}

double total_variation(std::span<const DiracAtom> atoms) noexcept {
  double s = 0.0;
  for (const DiracAtom& d : atoms) s = std::fabs(d.w) + s;
  return s;
}

double second_moment(const MeasureState& m) noexcept {
  double g = 0.0;
  for (const GaussianComponent& c : m.gaussians) g = (c.mean * c.mean + c.variance) * c.weight + g;
  return second_moment(m.diracs) + g;
}

double total_variation(const MeasureState& m) noexcept {
  double g = 0.0;
  for (const GaussianComponent& c : m.gaussians) g = std::fabs(c.weight) + g;
  return total_variation(m.diracs) + g;
}

Status check_atoms_finite(std::span<const DiracAtom> atoms) {
  for (const DiracAtom& d : atoms) {
    if (!std::isfinite(d.x)) return Err(non_finite_result(d.x));
    if (!std::isfinite(d.w)) return Err(non_finite_result(d.w));
  }
  return ok_status();
}

bool atoms_finite(std::span<const DiracAtom> atoms) noexcept {
  for (const DiracAtom& d : atoms)
    if (!std::isfinite(d.x) || !std::isfinite(d.w)) return false;
  return true;
}

}  // namespace quorvane
