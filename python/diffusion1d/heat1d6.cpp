// Heat1D6th: the 1-D diffusion state stepped by the sixth-order kernel.
#include "diffusion1d/diffusion6.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// Like `Heat1D4thTraits`: only the name and docstrings are set here, and everything else comes
// from `UnitState1DTraits<Diffusion6thChernoff>`.
struct Heat1D6thTraits : UnitState1DTraits<Diffusion6thChernoff> {
  static constexpr const char* kName = "Heat1D6th";
  // The quoted weights sum to 1: 67/120 + 27/64 + 1/96 + 3/320 = 0.55833 + 0.421875 + 0.010417 +
  // 0.009375 = 1. So at r = 0 the factor is 1 and a constant state passes through unchanged.
  static constexpr const char* kDoc =
      "Heat1D6th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state using the sixth-order Chernoff kernel.\n"
      "\n"
      "The same surface as ``Heat1D4th``; each step samples the state at seven points, x and\n"
      "x +- 2 sqrt(k a tau) for k = 1, 3, 5 (spatial order 6);\n"
      "solves ∂_t u = ∂_x(a(x) ∂_x u), with the unit a = 1 unless built by ``with_a_array``.\n"
      "\n"
      "Choosing n_steps: a step damps a variation only if sqrt(tau) is well below its wavelength w.\n"
      "With a = 1 it multiplies cos(2 pi x / w) by 67/120 + 27/64 cos(4 pi r) + 1/96 cos(4 sqrt(3) pi r)\n"
      "+ 3/320 cos(4 sqrt(5) pi r), r = sqrt(tau)/w: 0.15 at r = 1/4 (exact 0.085), but 0.98, 0.96\n"
      "and 0.998 at r = 1/2, 1 and 2.  At the default 100 steps (sqrt(tau) = sqrt(t)/10) uniform\n"
      "random values on 201 nodes of [0, 1] are off by 5.5e-2 at t = 1 and by 0.22 at t = 100, where\n"
      "the exact solution lies within 8.2e-7 of its mean; with 1,000 steps by 5.0e-11 and 4.4e-7.\n"
      "With sqrt(tau) <= dx/2 (n_steps >= 4 t / dx**2) every step damps every grid mode.  Tables:\n"
      "docs/guide.md, \"Choosing n_steps for rough data\".\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  // The limit max(sqrt(tau), 4 dx) is wider in dx than `Heat1D`'s 2 dx. Per this text, at 64 dx²
  // the kept weights would exceed 2^26 values and are handled node by node.
  static constexpr const char* kWithAArrayDoc =
      QV_WITH_A_ARRAY_DOC("Heat1D6th", "max(sqrt(tau), 4 dx)",
                          "340 bytes per node up to tau = 4 dx^2,\n"
                          "375 at 16 dx^2 (at 64 dx^2 they would exceed 2^26 values: node by node)");
  // Shares `QV_VARIABLE_STATE_EVOLVE_DOC` with `Heat1D4th`.
  static constexpr const char* kEvolveDoc = QV_VARIABLE_STATE_EVOLVE_DOC;
};

}  // namespace

// Registers the class as Heat1D6th.
QV_REGISTER_CLASS(Heat1D6th, State1DClass<Heat1D6thTraits>)

}  // namespace quorvane::py
