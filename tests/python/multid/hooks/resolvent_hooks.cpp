// Test-only extension module `_quorvane_resolvent_hooks`, built with the test
// suite and the benchmarks: the banded contour jump (one band elimination per
// contour node), which the 2-D/3-D jump classes do not use, so that
// bench/resolvent_jump.py can time it next to them in one run.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "multid/banded_lu.hpp"
#include "hook_module.hpp"

namespace quorvane::py::resolvent_hooks {

namespace {

// banded_jump(t, g, shape, spacings, m_nodes) -> flat float64 array: e^{tA}g
// for the grid of 2 or 3 axes with the given node counts and spacings, g flat
// with x fastest.
constexpr Param kBandedParams[] = {{"t"}, {"g"}, {"shape"}, {"spacings"}, {"m_nodes"}};
constexpr ArgSpec kBanded{nullptr, "banded_jump", kBandedParams};
PyResult<Ref> banded_jump(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::vector<double> g, extract_f64_sequence(args.get(1)));
  QV_PY_ASSIGN(const std::vector<std::uint64_t> shape, extract_u64_sequence(args.get(2)));
  QV_PY_ASSIGN(const std::vector<double> spacings, extract_f64_sequence(args.get(3)));
  QV_PY_ASSIGN(const std::size_t m_nodes, args.usize(4));
  std::size_t total = 1;
  bool fits = true;
  for (const std::uint64_t n : shape) fits = fits && !__builtin_mul_overflow(total, n, &total);
  if ((shape.size() != 2 && shape.size() != 3) || spacings.size() != shape.size() || !fits || total != g.size() ||
      !(t > 0.0) || m_nodes < 6)
    return make_py_error(ReportKind::OutOfDomain, "banded_jump: inconsistent arguments");
  QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                 if (shape.size() == 2)
                   return banded_contour_jump<2>({shape[0], shape[1]}, {spacings[0], spacings[1]}, m_nodes, t, g);
                 return banded_contour_jump<3>({shape[0], shape[1], shape[2]},
                                               {spacings[0], spacings[1], spacings[2]}, m_nodes, t, g);
               }));
  return new_f64_array(out);
}

PyMethodDef kFunctions[] = {
    fastcall_method<kBanded, &banded_jump>("banded_jump",
                                           "banded_jump(t, g, shape, spacings, m_nodes)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) noexcept {
  return hooks::exec_hook_module(module, kFunctions,
                                 [](PyObject* m) { return PyModule_AddObjectRef(m, "QuorvaneError", quorvane_error_type()); });
}

}  // namespace

}  // namespace quorvane::py::resolvent_hooks

QV_HOOK_MODULE(_quorvane_resolvent_hooks, "Test hooks of the 2-D/3-D contour jumps: the banded route.", quorvane::py::resolvent_hooks::exec_module)
