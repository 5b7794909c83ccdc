// DriftReaction4th1D: the fourth-order Richardson-combined palindromic step
// of unit diffusion and the drift 0.5.
#include <cstdint>
#include <limits>
#include <string>

#include "drift1d/drift_reaction_zeta4.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// Takes everything not declared here from UnitState1DTraits over the fourth-order kernel. This
// struct sets the name, the docs, the order and an evolve that checks the step bound.
struct DriftReaction4th1DTraits : UnitState1DTraits<DriftReactionZeta4Chernoff> {
  static constexpr const char* kName = "DriftReaction4th1D";
  // The measured figures here are documentation only; the bound 3.75 itself is enforced by the
  // kernel's check_step. As a worked case of the bound, dx = 0.01 allows tau <= (3.75·0.01/2)^2 =
  // 3.515625e-4.
  static constexpr const char* kDoc =
      "DriftReaction4th1D(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D drift-diffusion u_t = u_xx + 0.5 u_x stepped by a fourth-order palindromic Chernoff\n"
      "kernel.\n"
      "\n"
      "The base step is R_sym(tau/2) K5(tau) R_sym(tau/2): a symmetric half step of drift and\n"
      "reaction (b(x) = 0.5, b'(x) = 0, c(x) = 0), the five-node fourth-order diffusion kernel and\n"
      "another half step; one step of the class combines the base step over\n"
      "tau, tau/2 and tau/4 so that the result is of order 4.  Variable coefficients are not\n"
      "offered.\n"
      "\n"
      "Step bound.  Every step tau = t / n_steps needs r = 2*sqrt(tau)/dx <= 3.75 (dx the grid\n"
      "spacing).  Beyond it the extrapolation amplifies the highest grid frequencies, so a long\n"
      "run diverges while every step looks harmless (0.1 in the default 100 steps on 101 nodes,\n"
      "r = 6.3, gave values of 1e5).  The one-step spectral radius (the step applied to unit\n"
      "vectors) exceeds 1 from r = 3.7557 on; on 33 and 65 nodes under the four policies it is\n"
      "1.01 to 1.06 at r = 3.8, 1.22 to 1.28 at 4, 1.2 to 1.3 at 6 and 8, and up to 1.45 at 40.\n"
      "``evolve`` refuses such steps with kind CflViolated naming the bound and the fewest\n"
      "n_steps that pass, and leaves the state unchanged.  Up to r = 3.75 the radius is 1 to\n"
      "rounding on every grid measured: every n from 4 to 64 and a sample up to 4097, the four\n"
      "boundary policies, node spacings from 1e-3 to 1e3.  Under the \"linear\" policy affine data\n"
      "solve the equation (x becomes x + t/2), so the step keeps the eigenvalue 1 twice and the\n"
      "affine part of any data grows in proportion to t, as the equation's does (measured: 1e4\n"
      "steps at r = 3.75 give x + t/2 on 5, 33 and 64 nodes within 1e-9 relative).\n"
      "\n"
      "Order.  Within the bound the error falls like tau**4: on sin(x) over a periodic grid of\n"
      "[0, 2 pi), t = 1, with the fewest steps the bound admits (r from 3.60 to 3.74), halving dx\n"
      "(tau shrinks about fourfold) lowers the error 260, 225 and 176 times from 16 to 128 nodes\n"
      "(2.0e-6, 7.5e-9, 3.3e-11, 1.9e-13).  Much smaller steps gain nothing, since every step\n"
      "adds the interpolation's own error: on 64 nodes the error is 3.7e-11 at r = 3.6 (32 steps)\n"
      "and 6.0e-10 at r = 0.64 (1024 steps).\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  // Must stay in agreement with kOrder below.
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order: always 4.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // The bound text given to the macro must match what check_step enforces.
  static constexpr const char* kEvolveDoc = QV_CFL_EVOLVE_DOC("2*sqrt(tau)/dx <= 3.75");
  static constexpr std::size_t kOrder = 4;

  // Steps beyond the bound amplify high frequencies, so they are refused
  // before the first one (the state stays unchanged), naming the step count
  // that passes.
  static PyResult<void> evolve(State1DPayload<DriftReactionZeta4Chernoff>& p, double t, std::size_t n_steps) {
    // check_step sees tau = t / n_steps, so the bound is tested once for the whole run, before any
    // step.
    const DriftReactionZeta4Chernoff& kernel = p.core.semigroup.function();
    const Status st = kernel.check_step(t / static_cast<double>(n_steps));
    if (!st.ok()) {
      // Errors other than CflViolated pass through the core conversion unchanged. Only a
      // step-bound refusal gets a step count appended.
      if (st.error().kind != ErrorKind::CflViolated) return core_error_to_py(st.error());
      // The uint64 maximum is a sentinel: the message then says no count below 2^63 passes.
      // Otherwise it names the fewest passing steps; with tau <= 3.515625e-4, t = 0.1 needs 285.
      const std::uint64_t passing = kernel.steps_within_bound(t);
      const std::string steps = passing == std::numeric_limits<std::uint64_t>::max()
                                    ? "; no n_steps below 2^63 passes"
                                    : "; n_steps >= " + format_count(passing) + " passes";
      // The core error's display text, followed by the step-count suffix.
      return make_py_error(ReportKind::CflViolated, st.error().display() + steps);
    }
    // A step within the bound follows the same path as any other state's evolve.
    return evolve_state(p, t, n_steps);
  }
};

}  // namespace

// Registers the class with the module under the name DriftReaction4th1D.
QV_REGISTER_CLASS(DriftReaction4th1D, State1DClass<DriftReaction4th1DTraits>)

}  // namespace quorvane::py
