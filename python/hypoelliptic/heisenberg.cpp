// The Heisenberg heat-kernel oracle: the module function heisenberg_heat_kernel
// and the class HypoellipticChernoffHeisenberg, which carries the H1 field set
// and evaluates the same kernel.  Both keep the interpreter lock.
#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "hypoelliptic/heisenberg_kernel.hpp"
#include "hypoelliptic/vector_fields.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

constexpr Param kKernelParams[] = {{"h"}, {"x"}, {"y"}, {"tc"}};

PyResult<Ref> evaluate(const Args& args) {
  QV_PY_ASSIGN(const double h, args.f64(0));
  QV_PY_ASSIGN(const double x, args.f64(1));
  QV_PY_ASSIGN(const double y, args.f64(2));
  QV_PY_ASSIGN(const double tc, args.f64(3));
  QV_PY_ASSIGN(const double value, compute_holding_lock([&] { return heisenberg_heat_kernel(h, x, y, tc); }));
  return Ref::steal(PyFloat_FromDouble(value));
}

#define QV_HEISENBERG_KERNEL_DOC_BODY                                                                 \
  "Heat kernel of the Heisenberg group H1, an oracle for hypoelliptic tests:\n"                      \
  "\n"                                                                                                \
  "    p_h(x, y, tc) = 1/(4 pi^2) * integral of lambda / sinh(lambda h / 2)\n"                        \
  "                    * exp(-(lambda / 4) coth(lambda h / 2) (x^2 + y^2)) * cos(lambda tc)\n"        \
  "\n"                                                                                                \
  "over lambda, evaluated by 32-point Gauss-Legendre quadrature on [-16/h, 16/h].  The truncation\n"  \
  "makes the value about 0.24 % smaller than the exact kernel at the origin.  The 32 nodes resolve\n" \
  "the factor cos(lambda tc) only for |tc| up to about 2 h; beyond, the value is not the kernel.\n"   \
  "Measured on the vertical axis, where the exact kernel is sech(pi tc / h)^2 / (2 h^2), the\n"     \
  "largest error as a fraction of the peak value 1 / (2 h^2):\n"                                    \
  "\n"                                                                                                \
  "    |tc| / h       0 ... 1    1 ... 2    2 ... 5    5 ... 50   50 ... 200\n"                      \
  "    error / peak   2.5e-3     9.2e-4     0.91       0.85       0.79\n"                             \
  "\n"                                                                                                \
  "The value turns negative from |tc| = 1.44 h on (down to -5.4e-4 of the peak below 2 h, -0.91\n"  \
  "of it between 2 h and 5 h), while the exact kernel is positive and below 1.4e-5 of the peak\n"    \
  "from |tc| = 2 h on.  Use the oracle for |tc| <= h, where its relative error is at most 8.8e-2\n"  \
  "(2.5e-3 at the origin).\n"                                                                         \
  "\n"                                                                                                \
  "Parameters\n"                                                                                      \
  "----------\n"                                                                                      \
  "h : float\n"                                                                                       \
  "    Time parameter, > 0; the result is 0.0 for h <= 0 and for h = inf, and NaN when an\n"           \
  "    argument is NaN.\n"                                                                             \
  "x, y : float\n"                                                                                    \
  "    Horizontal coordinates.\n"                                                                     \
  "tc : float\n"                                                                                      \
  "    Vertical (central) coordinate.\n"                                                              \
  "\n"                                                                                                \
  "Returns\n"                                                                                         \
  "-------\n"                                                                                         \
  "float\n"                                                                                           \
  "    The kernel value; even in x, in y and in tc.  It follows the parabolic scaling\n"               \
  "    p_h(x, y, tc) = p_1(x / sqrt(h), y / sqrt(h), tc / h) / h^2 for every h: measured over\n"       \
  "    h = 1e-150 ... 1e150, within 4e-15 relative for tc = 0 (the terms of the sum are all\n"         \
  "    positive), below 1e-13 for |tc| <= h, and within about 1e-14 times the terms' cancellation\n"  \
  "    ratio beyond (2e-12 at tc = 2 h, x = y = 0, where they cancel by 1e3, as they do at h = 1).\n"  \
  "    Near the origin it is subnormal from h = 1e154 and 0.0 from h = 1e162 on.  At the ends of\n"    \
  "    the double range (h tiny, x, y or tc huge) the value is that of the rule written in\n"          \
  "    x / sqrt(h), y / sqrt(h) and tc / h, which never overflows on the way: 0.0 where it\n"         \
  "    underflows, and 0.0 where |tc| / h exceeds about 1e307 (the kernel is below\n"                 \
  "    exp(-pi 1e307) / h^2 there).\n"                                                                \
  "\n"                                                                                                \
  "Raises\n"                                                                                          \
  "------\n"                                                                                          \
  "QuorvaneError\n"                                                                                   \
  "    kind='`NanInf`' when the kernel value itself exceeds the largest double (h below about\n"      \
  "    1e-154 near the origin).\n"

constexpr ArgSpec kFunctionSpec{nullptr, "heisenberg_heat_kernel", kKernelParams};

PyResult<Ref> function_body(PyObject*, const Args& args) { return evaluate(args); }

PyMethodDef kHeisenbergKernelDef = fastcall_method<kFunctionSpec, &function_body>(
    "heisenberg_heat_kernel", "heisenberg_heat_kernel(h, x, y, tc)\n--\n\n" QV_HEISENBERG_KERNEL_DOC_BODY);

struct HeisenbergPayload {
  CarnotFields fields;
};

struct HeisenbergClass : ClassBase<HeisenbergClass, HeisenbergPayload> {
  static const ClassSpec& desc();
};

constexpr ArgSpec kNewSpec{"HypoellipticChernoffHeisenberg", "__new__"};

PyResult<Ref> heisenberg_new(PyTypeObject* cls, const Args&) {
  return HeisenbergClass::create(cls, HeisenbergPayload{heisenberg_fields()});
}

PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<HeisenbergPayload> p, HeisenbergClass::borrow_shared(self));
  return Ref::steal(PyLong_FromLong(2));
}

constexpr ArgSpec kKernelSpec{"HypoellipticChernoffHeisenberg", "kernel", kKernelParams};

PyResult<Ref> kernel_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<HeisenbergPayload> p, HeisenbergClass::borrow_shared(self));
  return evaluate(args);
}

PyResult<Ref> heisenberg_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<HeisenbergPayload> p, HeisenbergClass::borrow_shared(self));
  return Ref::steal(PyUnicode_FromString("HypoellipticChernoffHeisenberg(order=2, D=3, M=2)"));
}

PyMethodDef kMethods[] = {
    noargs_method<&order_body>("order",
                               "order($self)\n--\n\n"
                               "The approximation order of the palindromic splitting: always 2.\n"),
    fastcall_method<kKernelSpec, &kernel_body>(
        "kernel", "kernel($self, h, x, y, tc)\n--\n\n"
                  "Same value as the module function ``heisenberg_heat_kernel``.\n\n" QV_HEISENBERG_KERNEL_DOC_BODY),
    {nullptr, nullptr, 0, nullptr}};

const ClassSpec& HeisenbergClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "HypoellipticChernoffHeisenberg",
      "HypoellipticChernoffHeisenberg()\n--\n\n"
      "The Heisenberg group H1 on R^3 with the generators X1 = (1, 0, -y/2) and X2 = (0, 1, x/2), whose\n"
      "bracket [X1, X2] = (0, 0, 1) spans the vertical direction.  The palindromic Strang splitting\n"
      "exp(tau/4 X1^2) exp(tau/2 X2^2) exp(tau/4 X1^2) of its sub-Laplacian has order 2.  The class has\n"
      "no grid and no evolution step: it reports the order and evaluates the heat kernel oracle\n"
      "(``kernel``, the same as ``heisenberg_heat_kernel``).\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &heisenberg_new>, &repr_entry<&heisenberg_repr>,
      nullptr});
  return s;
}

}  // namespace

QV_REGISTER_CLASS(HypoellipticChernoffHeisenberg, HeisenbergClass)
QV_REGISTER_FUNCTION(heisenberg_heat_kernel, kHeisenbergKernelDef)

}  // namespace quorvane::py
