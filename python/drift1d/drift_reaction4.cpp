// DriftReaction4th1D: the fourth-order Richardson-combined palindromic step
// of unit diffusion and the drift 0.5.
#include "drift1d/drift_reaction_zeta4.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

struct DriftReaction4th1DTraits : UnitState1DTraits<DriftReactionZeta4Chernoff> {
  static constexpr const char* kName = "DriftReaction4th1D";
  static constexpr const char* kDoc =
      "DriftReaction4th1D(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D drift-diffusion u_t = u_xx + 0.5 u_x stepped by a fourth-order palindromic Chernoff\n"
      "kernel.\n"
      "\n"
      "The base step is R_sym(tau/2) K5(tau) R_sym(tau/2): a symmetric half step of drift and\n"
      "reaction (b(x) = 0.5, b'(x) = 0, c(x) = 0), the five-node fourth-order diffusion kernel and\n"
      "another half step; one step of ``DriftReactionZeta4Chernoff`` combines the base step over\n"
      "tau, tau/2 and tau/4 so that the result is of order 4.  Variable coefficients are not\n"
      "offered.\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order: always 4.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  static constexpr std::size_t kOrder = 4;
};

}  // namespace

QV_REGISTER_CLASS(DriftReaction4th1D, State1DClass<DriftReaction4th1DTraits>)

}  // namespace quorvane::py
