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

// One parameter list, in the order h, x, y, tc, shared by the module function and the kernel
// method, so both accept the same arguments.
constexpr Param kKernelParams[] = {{"h"}, {"x"}, {"y"}, {"tc"}};

// Reads the four floats in order and evaluates the kernel with the interpreter lock kept. A failed
// Result, such as NanInf on overflow, becomes the Python error; otherwise the value is wrapped as
// a Python float.
PyResult<Ref> evaluate(const Args& args) {
  QV_PY_ASSIGN(const double h, args.f64(0));
  QV_PY_ASSIGN(const double x, args.f64(1));
  QV_PY_ASSIGN(const double y, args.f64(2));
  QV_PY_ASSIGN(const double tc, args.f64(3));
  QV_PY_ASSIGN(const double value, compute_holding_lock([&] { return heisenberg_heat_kernel(h, x, y, tc); }));
  return Ref::steal(PyFloat_FromDouble(value));
}

// One docstring body shared by the function and the method, so the two always describe the same
// kernel.
#define QV_HEISENBERG_KERNEL_DOC_BODY                                                                 \
  "Heat kernel of the Heisenberg group H1, an oracle for hypoelliptic tests:\n"                       \
  "\n"                                                                                                \
  "    p_h(x, y, tc) = 1/(4 pi^2) * integral of lambda / sinh(lambda h / 2)\n"                        \
  "                    * exp(-(lambda / 4) coth(lambda h / 2) (x^2 + y^2)) * cos(lambda tc)\n"        \
  "\n"                                                                                                \
  "over lambda, evaluated in two regimes:\n"                                                          \
  "\n"                                                                                                \
  "* |tc| <= h: 32-point Gauss-Legendre quadrature on [-16/h, 16/h].  The truncation makes the\n"     \
  "  value about 0.24 % smaller than the exact kernel at the origin; on the vertical axis, where\n"   \
  "  the exact kernel is sech(pi tc / h)^2 / (2 h^2), the error is at most 2.5e-3 of the peak\n"      \
  "  value 1 / (2 h^2) and 8.8e-2 relative.\n"                                                        \
  "* |tc| > h: the exact (untruncated) kernel, with the integration moved into the complex\n"         \
  "  lambda plane through the saddle point of the integrand on the imaginary axis (a horizontal\n"    \
  "  line, or a circle around the singularity at lambda = 2 pi i / h plus the line\n"                 \
  "  Im lambda = 3 pi / h), by trapezoid sums refined until they agree.  Measured: within 3e-13\n"    \
  "  relative of the closed form on the vertical axis for h = 1e-300 ... 1e150 and |tc| / h up to\n"  \
  "  where the value underflows; within 4e-11 of an adaptive cosine-weighted quadrature off the\n"    \
  "  axis (that reference's own error); positive; at most about 0.15 ms a call.\n"                    \
  "\n"                                                                                                \
  "At |tc| = h the value steps by the rule's own error there: 1.6e-2 relative (1.2e-4 of the\n"       \
  "peak) on the vertical axis; off the axis at most 1.2e-4 of the peak, relatively larger where\n"    \
  "the kernel is small (5.5e-2 at x^2 + y^2 = 16 h, 0.31 at 40 h).\n"                                 \
  "\n"                                                                                                \
  "Parameters\n"                                                                                      \
  "----------\n"                                                                                      \
  "h : float\n"                                                                                       \
  "    Time parameter, > 0; the result is 0.0 for h <= 0 and for h = inf, and NaN when an\n"          \
  "    argument is NaN.\n"                                                                            \
  "x, y : float\n"                                                                                    \
  "    Horizontal coordinates.\n"                                                                     \
  "tc : float\n"                                                                                      \
  "    Vertical (central) coordinate.\n"                                                              \
  "\n"                                                                                                \
  "Returns\n"                                                                                         \
  "-------\n"                                                                                         \
  "float\n"                                                                                           \
  "    The kernel value; even in x, in y and in tc.  It follows the parabolic scaling\n"              \
  "    p_h(x, y, tc) = p_1(x / sqrt(h), y / sqrt(h), tc / h) / h^2 for every h: measured over\n"      \
  "    h = 1e-150 ... 1e150, within 4e-15 relative for tc = 0 (the terms of the sum are all\n"        \
  "    positive), below 1e-13 for |tc| <= h, and to the accuracy above for |tc| > h.\n"               \
  "    Near the origin it is subnormal from h = 1e154 and 0.0 from h = 1e162 on.  At the ends of\n"   \
  "    the double range (h tiny, x, y or tc huge) the value is computed in x / sqrt(h),\n"            \
  "    y / sqrt(h) and tc / h and never overflows on the way: 0.0 where it underflows, and 0.0\n"     \
  "    where |tc| / h exceeds the double range.\n"                                                    \
  "\n"                                                                                                \
  "Raises\n"                                                                                          \
  "------\n"                                                                                          \
  "QuorvaneError\n"                                                                                   \
  "    kind='`NanInf`' when the kernel value itself exceeds the largest double (h below about\n"      \
  "    1e-154 near the origin).\n"

// A null class name marks this as a module-level function rather than a method.
constexpr ArgSpec kFunctionSpec{nullptr, "heisenberg_heat_kernel", kKernelParams};

// The module object passed as the first argument is ignored.
PyResult<Ref> function_body(PyObject*, const Args& args) { return evaluate(args); }

PyMethodDef kHeisenbergKernelDef = fastcall_method<kFunctionSpec, &function_body>(
    "heisenberg_heat_kernel", "heisenberg_heat_kernel(h, x, y, tc)\n--\n\n" QV_HEISENBERG_KERNEL_DOC_BODY);

// Holds the H1 field set built at construction; the shown methods never read it.
struct HeisenbergPayload {
  CarnotFields fields;
};

struct HeisenbergClass : ClassBase<HeisenbergClass, HeisenbergPayload> {
  static const ClassSpec& desc();
};

// No parameter list is given, and heisenberg_new ignores its Args.
constexpr ArgSpec kNewSpec{"HypoellipticChernoffHeisenberg", "__new__"};

// Each instance gets its own field set from heisenberg_fields.
PyResult<Ref> heisenberg_new(PyTypeObject* cls, const Args&) {
  return HeisenbergClass::create(cls, HeisenbergPayload{heisenberg_fields()});
}

// Borrows only to validate self; the order is the constant 2.
PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<HeisenbergPayload> p, HeisenbergClass::borrow_shared(self));
  return Ref::steal(PyLong_FromLong(2));
}

constexpr ArgSpec kKernelSpec{"HypoellipticChernoffHeisenberg", "kernel", kKernelParams};

// Borrows self, then calls the same evaluate as the module function. The payload is unused, so the
// two return identical values for identical arguments.
PyResult<Ref> kernel_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<HeisenbergPayload> p, HeisenbergClass::borrow_shared(self));
  return evaluate(args);
}

// A constant text, since the class carries no parameters to show.
PyResult<Ref> heisenberg_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<HeisenbergPayload> p, HeisenbergClass::borrow_shared(self));
  return Ref::steal(PyUnicode_FromString("HypoellipticChernoffHeisenberg(order=2, D=3, M=2)"));
}

// Two methods plus the null sentinel required by CPython.
PyMethodDef kMethods[] = {
    noargs_method<&order_body>("order",
                               "order($self)\n--\n\n"
                               "The approximation order of the palindromic splitting: always 2.\n"),
    fastcall_method<kKernelSpec, &kernel_body>(
        "kernel", "kernel($self, h, x, y, tc)\n--\n\n"
                  "Same value as the module function ``heisenberg_heat_kernel``.\n\n" QV_HEISENBERG_KERNEL_DOC_BODY),
    {nullptr, nullptr, 0, nullptr}};

// Built once on first call. The len slot is null, since the class holds no grid values.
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

// Registers both the class and the module function heisenberg_heat_kernel under their Python
// names.
QV_REGISTER_CLASS(HypoellipticChernoffHeisenberg, HeisenbergClass)
QV_REGISTER_FUNCTION(heisenberg_heat_kernel, kHeisenbergKernelDef)

}  // namespace quorvane::py
