// Heat1D6th: the 1-D diffusion state stepped by the sixth-order kernel.
#include "diffusion1d/diffusion6.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

struct Heat1D6thTraits : UnitState1DTraits<Diffusion6thChernoff> {
  static constexpr const char* kName = "Heat1D6th";
  static constexpr const char* kDoc =
      "Heat1D6th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state using the sixth-order Chernoff kernel.\n"
      "\n"
      "The same surface as ``Heat1D4th`` but backed by ``Diffusion6thChernoff`` (spatial order 6);\n"
      "solves ∂_t u = ∂_x(a(x) ∂_x u), with the unit a = 1 unless built by ``with_a_array``.\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  static constexpr const char* kWithAArrayDoc = QV_WITH_A_ARRAY_DOC("Heat1D6th", "max(sqrt(tau), 4 dx)");
  static constexpr const char* kEvolveDoc = QV_VARIABLE_STATE_EVOLVE_DOC;
};

}  // namespace

QV_REGISTER_CLASS(Heat1D6th, State1DClass<Heat1D6thTraits>)

}  // namespace quorvane::py
