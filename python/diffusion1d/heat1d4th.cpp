// Heat1D4th: the 1-D diffusion state stepped by the fourth-order kernel.
#include "diffusion1d/diffusion4.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// Defines only the name and three docstrings. Every other member comes from
// `UnitState1DTraits<Diffusion4thChernoff>`, so unlike `Heat1DTraits` there is no dtype keyword
// and no evolve of its own.
struct Heat1D4thTraits : UnitState1DTraits<Diffusion4thChernoff> {
  static constexpr const char* kName = "Heat1D4th";
  // The damping figures quoted match `Heat1D`'s because, with a = 1, the step is the same. A
  // change to either kernel's unit step means changing both texts.
  static constexpr const char* kDoc =
      "Heat1D4th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state u_t = (a u_x)_x stepped by the fourth-order Chernoff kernel.\n"
      "\n"
      "The coefficient is the unit a = 1 unless built by ``with_a_array``.  The step samples the\n"
      "state as ``Heat1D``'s does; its correction for a varying a uses seven-point differences, of\n"
      "global spatial order 4.\n"
      "\n"
      "Choosing n_steps: with a = 1 the step is that of ``Heat1D``, which damps a variation only if\n"
      "sqrt(tau) is well below its wavelength w: it multiplies cos(2 pi x / w) by 0.24 at\n"
      "r = sqrt(tau)/w = 1/4 (exact 0.085), but by 0.95, 0.92 and 0.996 at r = 1/2, 1 and 2.  At the\n"
      "default 100 steps (sqrt(tau) = sqrt(t)/10) uniform random values on 201 nodes of [0, 1] are\n"
      "off by 5.2e-2 at t = 1 and by 0.23 at t = 100, where the exact solution lies within 8.2e-7 of\n"
      "its mean; with 1,000 steps by 3.6e-11 and 6.9e-9.  With sqrt(tau) <= dx/2\n"
      "(n_steps >= 4 t / dx**2) every step damps every grid mode.  Tables: docs/guide.md,\n"
      "\"Choosing n_steps for rough data\".\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  // The step limit max(tau^0.75, 3 dx) and the kept-bytes figures are specific to this kernel.
  // They differ from `Heat1D`'s max(sqrt(tau), 2 dx).
  static constexpr const char* kWithAArrayDoc =
      QV_WITH_A_ARRAY_DOC("Heat1D4th", "max(tau^0.75, 3 dx)",
                          "230 bytes per node up to tau = 4 dx^2,\n300 at 16 dx^2 and 520 at 64 dx^2");
  // Shares `QV_VARIABLE_STATE_EVOLVE_DOC` with `Heat1D6th`.
  static constexpr const char* kEvolveDoc = QV_VARIABLE_STATE_EVOLVE_DOC;
};

}  // namespace

// Registers the class as Heat1D4th.
QV_REGISTER_CLASS(Heat1D4th, State1DClass<Heat1D4thTraits>)

}  // namespace quorvane::py
