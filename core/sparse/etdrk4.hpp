// Fourth-order exponential time differencing (ETDRK4) for semilinear systems
//     du/dt = A u + N(u),   A = -L,
// L a symmetric operator and N chosen from a fixed menu (one entry, Allen-Cahn:
// N(u)_i = u_i - (u_i u_i) u_i), with a fixed step h.  With h2 = h/2, one step
//     a = e^{h2 A} u + h2 phi_1(h2 A) N(u)
//     b = e^{h2 A} u + h2 phi_1(h2 A) N(a)
//     c = e^{h2 A} a + h2 phi_1(h2 A) (2 N(b) - N(u))
//     u(t + h) = e^{hA} u + h [phi_1(hA) N(u) + phi_2(hA) (2 (N(a) + N(b)) - 3 N(u) - N(c))
//                             + phi_3(hA) (4 (N(u) + N(c)) - 4 (N(a) + N(b)))]
// makes nine phi actions (sparse/phi.hpp), five with tau = h/2 and four with
// tau = h; nothing is precomputed between steps, and each action picks its own
// Taylor degree and sub-step count from its input.
//
// Error contract:
//   create: dimension 0          DomainViolation kEtdrk4EmptyOperator (value 0)
//           h not finite or <= 0 DomainViolation "h must be finite and > 0" (value h)
//   step / integrate, from a finite state: a value of the step that is not
//     finite (the cubic term or an exponential overflowing)
//                                DomainViolation "the result is not finite (overflow from finite input)"
//                                (value = the first such entry of the first such vector)
//   a phi action's errors (its norm estimate beyond the Taylor table) pass through;
//   interrupted between phi stages or steps: interrupted_error().
// A state holding NaN propagates it without an error.  Outputs are written
// only on success.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "sparse/phi.hpp"

namespace quorvane {

// The refusal of an operator of dimension 0.
inline constexpr const char* kEtdrk4EmptyOperator = "the operator has N = 0 rows; Etdrk4 needs at least 1";

enum class Etdrk4Nonlinearity : std::uint8_t { AllenCahn };

// The menu's names, matched exactly (case-sensitive): "allen_cahn".
std::optional<Etdrk4Nonlinearity> parse_etdrk4_nonlinearity(std::string_view name);

class Etdrk4 {
 public:
  static Result<Etdrk4> create(NegLaplacianGenerator gen, double h,
                               Etdrk4Nonlinearity nonlinearity = Etdrk4Nonlinearity::AllenCahn);

  std::uint64_t n() const noexcept { return n_; }
  double h() const noexcept { return h_; }
  const NegLaplacianGenerator& generator() const noexcept { return gen_; }

  // dst[0 .. n) = the state one step of length h after u.  u holds exactly n
  // values, dst at least n; they must not overlap.  Work vectors (at most
  // fourteen of n values, plus those of the running phi action) come from the
  // pool and go back to it emptied.
  Status step(std::span<const double> u, std::span<double> dst, ScratchPool<double>& pool) const;

  // u (n values) advanced by n_steps steps, all of them on one pool; u is
  // replaced only when every step succeeded.  Polls for interrupts between
  // steps.  n_steps = 0 leaves u as it is.
  Status integrate(std::span<double> u, std::uint64_t n_steps, ScratchPool<double>& pool) const;

 private:
  Etdrk4(NegLaplacianGenerator gen, double h, Etdrk4Nonlinearity nl)
      : gen_(std::move(gen)), h_(h), n_(gen_.n()), nonlinearity_(nl) {}

  void nonlinear(std::span<const double> x, std::span<double> out) const;

  NegLaplacianGenerator gen_;
  double h_;
  std::uint64_t n_;
  Etdrk4Nonlinearity nonlinearity_;
};

}  // namespace quorvane
