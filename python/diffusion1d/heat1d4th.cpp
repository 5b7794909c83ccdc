// Heat1D4th: the 1-D diffusion state stepped by the fourth-order kernel.
#include "diffusion1d/diffusion4.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

struct Heat1D4thTraits : UnitState1DTraits<Diffusion4thChernoff> {
  static constexpr const char* kName = "Heat1D4th";
  static constexpr const char* kDoc =
      "Heat1D4th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state u_t = (a u_x)_x stepped by the fourth-order Chernoff kernel.\n"
      "\n"
      "The coefficient is the unit a = 1 unless built by ``with_a_array``.  Backed by\n"
      "``Diffusion4thChernoff``, of global spatial order 4.\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  static constexpr const char* kWithAArrayDoc = QV_WITH_A_ARRAY_DOC("Heat1D4th", "max(tau^0.75, 3 dx)");
  static constexpr const char* kEvolveDoc = QV_VARIABLE_STATE_EVOLVE_DOC;
};

}  // namespace

QV_REGISTER_CLASS(Heat1D4th, State1DClass<Heat1D4thTraits>)

}  // namespace quorvane::py
