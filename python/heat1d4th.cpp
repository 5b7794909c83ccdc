// Heat1D4th: the 1-D diffusion state stepped by the fourth-order kernel.
#include "diffusion4.hpp"
#include "registry.hpp"
#include "state_1d.hpp"

namespace quorvane::py {

namespace {

// Traits read by State1DClass: the kernel type, the Python class name and docstring, the
// constructor parameters and the extra static methods.
struct Heat1D4thTraits {
  using Kernel = Diffusion4thChernoff;
  using Extra = NoExtra;
  static constexpr const char* kName = "Heat1D4th";
  static constexpr const char* kDoc =
      "Heat1D4th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state u_t = (a u_x)_x stepped by the fourth-order Chernoff kernel.\n"
      "\n"
      "The coefficient is the unit a = 1 unless built by ``with_a_array``.  Backed by\n"
      "``Diffusion4thChernoff``, of global spatial order 4.\n"
      "\n"
      QV_PLAIN_STATE_PARAMS_DOC;
  static constexpr std::size_t kOrder = 0;
  static constexpr auto& kNewParams = kPlainNewParams;
  // Builds the payload with the unit coefficient a = 1 from the plain arguments; a non-unit
  // coefficient comes only through with_a_array.
  static PyResult<State1DPayload<Kernel>> construct(const Args& args) { return unit_state<Kernel>(args); }

  static std::span<const PyMethodDef> extra_methods();
};

using Heat1D4thClass = State1DClass<Heat1D4thTraits>;

// The only extra method is with_a_array, built from the generic WithAArrayMethod template for
// these traits.
const PyMethodDef kHeat1D4thExtra[] = {WithAArrayMethod<Heat1D4thTraits>::make(QV_WITH_A_ARRAY_DOC("Heat1D4th"))};

// The span points into the static array, so the method table stays valid for as long as the module
// is loaded.
std::span<const PyMethodDef> Heat1D4thTraits::extra_methods() { return kHeat1D4thExtra; }

}  // namespace

}  // namespace quorvane::py

namespace quorvane::py {
// Registers Heat1D4th with the module under this name.
QV_REGISTER_CLASS(Heat1D4th, Heat1D4thClass)
}  // namespace quorvane::py
