// Coupled tensor-train Chernoff step: the separable operator of TtChernoff
// (drift zero) plus mixed second derivatives between chosen pairs of
// neighbouring axes.  The diffusion a_j of an axis in coupled pairs is divided
// among its pairs (c_j = a_j / deg_j); pair (j, j+1, rho) gets
// c_j Delta_j + c_{j+1} Delta_{j+1} + 2 rho sqrt(a_j a_{j+1}) D_j D_{j+1},
// applied exactly by `apply_pair_factor`.  Axes in no pair keep the one-axis
// factor.  A step: one-axis factors, pair factors (one pair: P(tau); m >= 2
// pairs: P_1(tau/2) .. P_m(tau/2), P_m(tau/2) .. P_1(tau/2)), the reaction
// factor 1 + c tau on core 0, the rounding.  Without pairs a step is exactly
// TtChernoff's.
//
// Scale and polls: a step works on a train kept as cores * 2^exponent, as
// TtChernoff's does (the pair factors move their powers of two into the
// exponent too), and ticks its poll inside every factor and the rounding.
//
// Error contract: `precompute` fails, before any step, with
// UnsupportedOperation kNonAdjacentPair (a pair with k != j+1), or where a
// pair's block [[c_j, r], [r, c_k]] is not positive definite (pair_expsym's
// test) with DomainViolation: kPairZeroDiffusion (value 0) when a_j or a_k is
// 0, else kPairRhoBound shown with the bound |rho| < 1/sqrt(deg_j deg_k) of
// that pair (deg counting an axis's pairs: for a Tridiagonal chain 1 on two
// axes, 1/sqrt(2) on three, 1/2 on four or more).  A step fails only with the
// interrupt of its poll, leaving the cores half stepped.  Coefficients are
// checked by the caller.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_chernoff.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

inline constexpr const char* kNonAdjacentPair =
    "TtCoupledEvolver: a pair couples neighbouring axes and is given as (j, j+1, rho), the lower axis first";
inline constexpr const char* kPairZeroDiffusion = "TtCoupledEvolver: both axes of a coupled pair need a > 0";
inline constexpr const char* kPairRhoBound =
    "TtCoupledEvolver: a pair block is not positive definite once each axis's diffusion is shared among its "
    "pairs; here |rho| must be < ";

struct TtPair {
  std::size_t j = 0;
  std::size_t k = 0;
  double rho = 0.0;
};

struct TtCoupling {
  enum class Kind { None, Tridiagonal, Pairs };
  Kind kind = Kind::None;
  double rho = 0.0;           // Tridiagonal
  std::vector<TtPair> pairs;  // Pairs

  // The pair list of d axes: none; the chain (j, j+1, rho); the given pairs.
  std::vector<TtPair> pair_list(std::size_t d) const;
};

struct CoupledTtChernoff {
  TtChernoff separable;  // a, b (all 0), domain, c, eps_round
  TtCoupling coupling;

  std::size_t ndim() const noexcept { return separable.ndim(); }

  // The pair factors of one evolve, built for the state's mode sizes.
  struct PairFactors {
    std::vector<TtPair> pairs;
    std::vector<std::vector<double>> a;  // time tau (one pair) or tau/2
    std::vector<std::vector<double>> b;  // tau/2, only with two or more pairs
  };
  Result<PairFactors> precompute(const std::vector<TtCore>& cores, double tau) const;
  Status step(std::vector<TtCore>& cores, double tau, const PairFactors& factors, long long& exponent,
              WorkPoll& poll) const;
};

}  // namespace quorvane
