/*
 * Builds and applies the coupled Chernoff step. pair_list expands the coupling into pairs.
 * precompute runs before the steps on the state's mode sizes: it shares each axis's diffusion
 * among its pairs and asks pair_expsym for each pair's spectral multiplier, turning a
 * non-positive-definite block into the matching rho-bound error. step then applies the one-axis
 * factors, the pair factors in a forward and reverse sweep, the reaction factor and the rounding,
 * keeping the train as cores times 2^exponent.
 */
#include "tensor_train/tt_coupled.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor_train/tt_pair.hpp"
#include "tensor_train/tt_round.hpp"

namespace quorvane {

std::vector<TtPair> TtCoupling::pair_list(std::size_t d) const {
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::Tridiagonal: {
      std::vector<TtPair> chain;
      // For d < 2 the chain is empty.
      for (std::size_t j = 0; j + 1 < d; ++j) chain.push_back(TtPair{j, j + 1, rho});
      return chain;
    }
    case Kind::Pairs:
      return pairs;
  }
  return {};
}

Result<CoupledTtChernoff::PairFactors> CoupledTtChernoff::precompute(const std::vector<TtCore>& cores,
                                                                     double tau) const {
  PairFactors f;
  f.pairs = coupling.pair_list(separable.ndim());
  // No pairs: the empty factors make step fall back to the separable step.
  if (f.pairs.empty()) return f;
  std::vector<std::size_t> degree(separable.ndim(), 0);
  for (const TtPair& p : f.pairs) {
    ++degree[p.j];
    ++degree[p.k];
  }
  const bool one = f.pairs.size() == 1;
  // One pair takes a single factor at tau; with more pairs each half of the symmetric sweep runs
  // at tau/2.
  const double tau_a = one ? tau : 0.5 * tau;
  const auto& a = separable.a;
  for (const TtPair& p : f.pairs) {
    const double hj = axis_spacing(separable.domain[p.j].first, separable.domain[p.j].second, cores[p.j].n);
    const double hk = axis_spacing(separable.domain[p.k].first, separable.domain[p.k].second, cores[p.k].n);
    if (p.k != p.j + 1) return Err(CoreError::unsupported_operation(kNonAdjacentPair));
    // Example: a Tridiagonal chain of three axes gives axis 1 degree 2, so its pairs each get
    // a_1/2.
    const double cj = a[p.j] / static_cast<double>(std::max<std::size_t>(degree[p.j], 1));
    const double ck = a[p.k] / static_cast<double>(std::max<std::size_t>(degree[p.k], 1));
    const double r = std::sqrt(a[p.j] * a[p.k]) * p.rho;
    Result<std::vector<double>> ea = pair_expsym(cores, p.j, p.k, cj, ck, r, tau_a, hj, hk);
    if (!ea.ok()) {
      // Only the not-positive-definite error is translated; any other error from pair_expsym
      // passes through unchanged.
      if (std::strcmp(ea.error().text, kPairBlockNotSpd) != 0) return Err(ea.error());
      if (a[p.j] == 0.0 || a[p.k] == 0.0) return Err(CoreError::domain_violation(kPairZeroDiffusion, 0.0));
      // c_j c_k > r^2 reads 1/(deg_j deg_k) > rho^2 for positive diffusions.
      const double bound = std::sqrt(1.0 / static_cast<double>(degree[p.j] * degree[p.k]));
      return Err(CoreError::domain_violation_shown(kPairRhoBound, bound));
    }
    f.a.push_back(std::move(ea).value());
    if (!one) {
      QV_ASSIGN_OR_RETURN(std::vector<double> eb, pair_expsym(cores, p.j, p.k, cj, ck, r, 0.5 * tau, hj, hk));
      f.b.push_back(std::move(eb));
    }
  }
  return f;
}

Status CoupledTtChernoff::step(std::vector<TtCore>& cores, double tau, const PairFactors& factors,
                               long long& exponent, WorkPoll& poll) const {
  if (factors.pairs.empty()) return separable.step(cores, tau, exponent, poll);
  std::vector<bool> paired(cores.size(), false);
  // Paired axes get their diffusion only from the pair factors, so the one-axis factor below gives
  // them no spread.
  for (const TtPair& p : factors.pairs) paired[p.j] = paired[p.k] = true;
  for (std::size_t j = 0; j < cores.size(); ++j) {
    const double h = axis_spacing(separable.domain[j].first, separable.domain[j].second, cores[j].n);
    const double drift = separable.b[j] * tau;
    if (!paired[j]) {
      const double root = std::sqrt(separable.a[j] * tau);
      QV_TRY(apply_axis_chernoff(cores[j], drift, root + root, h, poll));
    } else if (drift != 0.0) {
      // A paired axis keeps its drift as a pure shift with zero spread.
      QV_TRY(apply_axis_chernoff(cores[j], drift, 0.0, h, poll));
    }
  }
  // The arrays were built for these cores' mode sizes: a factor can only be
  // interrupted.
  auto pair = [&](std::size_t i, const std::vector<double>& e) {
    return apply_pair_factor(cores, factors.pairs[i].j, factors.pairs[i].k, e, separable.eps_round, exponent, poll);
  };
  for (std::size_t i = 0; i < factors.pairs.size(); ++i) QV_TRY(pair(i, factors.a[i]));
  if (factors.pairs.size() > 1)
    for (std::size_t i = factors.pairs.size(); i-- > 0;) QV_TRY(pair(i, factors.b[i]));
  // cores[0] exists here because a non-empty pair list names two cores.
  scale_core_by(cores[0], pow2_reaction_factor(separable.c, tau), exponent);
  return tt_round(cores, separable.eps_round, exponent, poll);
}

}  // namespace quorvane
