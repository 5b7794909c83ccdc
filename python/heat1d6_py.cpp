// Heat1D6th: the 1-D diffusion state stepped by the sixth-order kernel.
#include "diffusion6.hpp"
#include "registry.hpp"
#include "state_1d.hpp"

namespace quorvane::py {

namespace {

// Same traits shape as Heat1D4th but with the sixth-order kernel; here with_a_array is written out
// by hand rather than taken from WithAArrayMethod.
struct Heat1D6thTraits {
  using Kernel = Diffusion6thChernoff;
  using Extra = NoExtra;
  static constexpr const char* kName = "Heat1D6th";
  static constexpr const char* kDoc =
      "Heat1D6th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state using the sixth-order Chernoff kernel.\n"
      "\n"
      "The same surface as ``Heat1D4th`` but backed by ``Diffusion6thChernoff`` (spatial order 6);\n"
      "solves ∂_t u = ∂_x(a(x) ∂_x u), with the unit a = 1 unless built by ``with_a_array``.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin, xmax : float\n"
      "    Interval ends, finite, xmin < xmax.\n"
      "n : int\n"
      "    Number of uniformly spaced nodes (>= 4).\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Exactly n finite initial values.\n"
      "boundary : str, optional\n"
      "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\" (case-insensitive).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='GridMismatch' for n < 4, xmin >= xmax or len(u0) != n; kind='NanInf' if u0 or a\n"
      "    bound is not finite; kind='OutOfDomain' for an unknown boundary.\n";
  static constexpr std::size_t kOrder = 0;
  static constexpr auto& kNewParams = kPlainNewParams;
  // Unit coefficient a = 1 from the plain arguments; sampled coefficients go through
  // with_a_array_body.
  static PyResult<State1DPayload<Kernel>> construct(const Args& args) { return unit_state<Kernel>(args); }

  static std::span<const PyMethodDef> extra_methods();
};

using Heat1D6thClass = State1DClass<Heat1D6thTraits>;

// Pairs the class and method names with the shared with_a_array parameter list for argument
// parsing.
constexpr ArgSpec kWithAArraySpec{"Heat1D6th", "with_a_array", kWithAArrayParams};

// Static body with an unused first argument, since there is no instance: sampled_coeff_state
// builds a payload whose coefficient is sampled from the given array. Any error it reports returns
// before a Heat1D6th object is created.
PyResult<Ref> with_a_array_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(auto p, sampled_coeff_state<Diffusion6thChernoff>(args));
  return Heat1D6thClass::create_from(std::move(p));
}

// METH_STATIC makes with_a_array callable on the class itself, with no self.
const PyMethodDef kHeat1D6thExtra[] = {
    fastcall_method<kWithAArraySpec, &with_a_array_body>("with_a_array", QV_WITH_A_ARRAY_DOC("Heat1D6th"),
                                                         METH_STATIC)};

// Span over the static table, so the storage outlives every call.
std::span<const PyMethodDef> Heat1D6thTraits::extra_methods() { return kHeat1D6thExtra; }

}  // namespace

// Registers Heat1D6th with the module.
QV_REGISTER_CLASS(Heat1D6th, Heat1D6thClass)

}  // namespace quorvane::py
