// The Python class Etdrk4: fourth-order exponential time differencing for
// du/dt = -L u + N(u) with L a SymmetricOperator and N from a fixed menu.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "binding/class_builder.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/etdrk4.hpp"
#include "sparse/operator_args.hpp"
#include "sparse/symmetric_operator_class.hpp"

namespace quorvane::py {

namespace {

// Binds a Python class over a shared, immutable Etdrk4 integrator. from_symmetric_op validates the
// operator, the nonlinearity name and the step h, in that order. It then builds the core from
// NegLaplacianGenerator of the operator's matrix and stores the core together with its dimension
// n. step and integrate use the stored n to check the incoming array's shape and copy it. They run
// the core inside compute, with the interpreter lock released, and return a new array. n returns
// the stored dimension.
struct Etdrk4State {
  std::shared_ptr<const Etdrk4> core;
  // Cached from the core at construction, so shape checks and n() need no call into the core.
  std::uint64_t n = 0;
};

// Makes Etdrk4State the payload of the Python object; desc supplies the class name, docstring and
// method table.
struct Etdrk4Class : ClassBase<Etdrk4Class, Etdrk4State> {
  static const ClassSpec& desc();
};

// Three positional parameters; the body reads them by index 0, 1 and 2 in this order.
constexpr Param kFromOpParams[] = {{"op"}, {"nonlinearity"}, {"h"}};
constexpr ArgSpec kFromOpSpec{"Etdrk4", "from_symmetric_op", kFromOpParams};

// A static method: the first argument is unused.
PyResult<Ref> from_symmetric_op_body(PyObject*, const Args& args) {
  PyResult<Shared<SymmetricOperator>> op = SymmetricOperatorClass::borrow_shared(args.get(0));
  // The failure is wrapped as an error of argument 0, so the message names op.
  if (!op.ok()) return args.argument_error(0, std::move(op).error());
  QV_PY_ASSIGN(const std::string_view name, args.str(1));
  QV_PY_ASSIGN(const double h, args.f64(2));
  // An exact lookup by name; any other string, "Allen_Cahn" included, yields nullopt and the
  // OutOfDomain error below.
  const std::optional<Etdrk4Nonlinearity> nonlinearity = parse_etdrk4_nonlinearity(name);
  if (!nonlinearity)
    return make_py_error(ReportKind::OutOfDomain,
                         "unknown nonlinearity '" + std::string(name) + "'; valid choices: \"allen_cahn\"");
  // Written as !(h > 0.0) so that NaN, for which every comparison is false, is refused here too;
  // isfinite then refuses +inf. For example, h = nan fails the first test and h = inf fails the
  // second.
  if (!(h > 0.0) || !std::isfinite(h)) return make_py_error(ReportKind::OutOfDomain, "h must be finite and positive");
  // Errors from the core's own checks are converted by core_error_to_py.
  Result<Etdrk4> core = Etdrk4::create(NegLaplacianGenerator(op.value()->matrix()), h, *nonlinearity);
  if (!core.ok()) return core_error_to_py(core.error());
  // Read before the core is moved out of the Result below, which would leave the value moved-from.
  const std::uint64_t n = core.value().n();
  // Held as shared_ptr<const>, so each call can take its own reference to the same integrator.
  return Etdrk4Class::create(Etdrk4State{std::make_shared<const Etdrk4>(std::move(core).value()), n});
}

constexpr Param kStepParams[] = {{"u"}};
constexpr ArgSpec kStepSpec{"Etdrk4", "step", kStepParams};

// Advances one step of h from u and returns the new state.
PyResult<Ref> step_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<Etdrk4State> s, Etdrk4Class::borrow_shared(self));
  // vector_shape(s->n) gives the expected shape that a rejected array is reported against.
  QV_PY_ASSIGN(const ArrayView<double> u_arg, extract_f64_array_1d(args, 0, vector_shape(s->n)));
  QV_PY_ASSIGN(const std::vector<double> u, copy_state_arg(u_arg, "u", s->n));
  // A local reference keeps the core alive through the lock-free compute phase, independent of s.
  const std::shared_ptr<const Etdrk4> core = s->core;
  // Zero-filled and sized like u; core->step writes the new state into it.
  std::vector<double> out(u.size(), 0.0);
  QV_PY_TRY(compute([&] {
    // A new pool for each call; no work buffers are kept between calls.
    ScratchPool<double> pool;
    return core->step(u, out, pool);
  }));
  // Wraps out as a new float64 array.
  return new_f64_array(out);
}

constexpr Param kIntegrateParams[] = {{"u0"}, {"n_steps"}};
constexpr ArgSpec kIntegrateSpec{"Etdrk4", "integrate", kIntegrateParams};

// Runs n_steps steps from u0 and returns the final state.
PyResult<Ref> integrate_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<Etdrk4State> s, Etdrk4Class::borrow_shared(self));
  QV_PY_ASSIGN(const ArrayView<double> u0_arg, extract_f64_array_1d(args, 0, vector_shape(s->n)));
  // usize refuses a negative count; n_steps = 0 is accepted and leaves u as copied from u0.
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(1));
  QV_PY_ASSIGN(std::vector<double> u, copy_state_arg(u0_arg, "u0", s->n));
  const std::shared_ptr<const Etdrk4> core = s->core;
  QV_PY_TRY(compute([&] {
    ScratchPool<double> pool;
    // Advances u in place over all n_steps steps, with the single pool serving every step.
    return core->integrate(u, n_steps, pool);
  }));
  return new_f64_array(u);
}

// Reads the cached n; the core is not consulted.
PyResult<Ref> n_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<Etdrk4State> s, Etdrk4Class::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n));
}

// Pastes name into the text by string-literal concatenation, so step's docstring reads "u" and
// integrate's reads "u0".
#define QV_ETDRK4_STEP_RAISES_DOC(name)                                                                   \
  "Raises\n"                                                                                            \
  "------\n"                                                                                            \
  "QuorvaneError\n"                                                                                     \
  "    kind='`GridMismatch`' if " name " is not contiguous or its length is not n().\n"                  \
  "    kind='`NanInf`' if a step from a finite state overflows (a value of the step is not finite),\n"   \
  "    or the state holds an infinite value.\n"                                                        \
  "    kind='`OutOfDomain`' if h * op.lambda_max_bound() is so large that the Taylor table has no\n"    \
  "    row for it.\n"                                                                                   \
  "TypeError\n"                                                                                         \
  "    If " name " is not a 1-D float64 array.\n"

// The all-null entry at the end terminates the table, as CPython's method tables require.
PyMethodDef kMethods[] = {
    fastcall_method<kFromOpSpec, &from_symmetric_op_body>(
        "from_symmetric_op",
        "from_symmetric_op(op, nonlinearity, h)\n--\n\n"
        "Integrator for du/dt = -L u + N(u), L the matrix of op, with the fixed step h.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "op : SymmetricOperator\n"
        "    The operator L (shared, not copied).\n"
        "nonlinearity : str\n"
        "    \"allen_cahn\": N(u) = u - u^3 entry by entry (exact, case-sensitive).\n"
        "h : float\n"
        "    Step, finite and > 0.  Keep h * max|N'(u)| <= 2.5 over the values the solution\n"
        "    takes (h <= 1.25 for allen_cahn with data in [-1, 1]); see the class notes.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "Etdrk4\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for an unknown nonlinearity, h not finite or <= 0, or an operator of\n"
        "    dimension 0 (checked in this order).\n"
        "TypeError\n"
        "    If op is not a SymmetricOperator, nonlinearity not a str or h not a float.\n",
        METH_STATIC),
    fastcall_method<kStepSpec, &step_body>(
        "step",
        "step($self, u)\n--\n\n"
        "The state one step h after u.\n"
        "\n"
        "Nine phi actions (five at h/2, four at h), with the interpreter lock released.  A state\n"
        "holding NaN propagates it.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "u : numpy.ndarray[float64]\n"
        "    One-dimensional, contiguous, n() values.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New array of n() values.\n"
        "\n" QV_ETDRK4_STEP_RAISES_DOC("u") QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC),
    fastcall_method<kIntegrateSpec, &integrate_body>(
        "integrate",
        "integrate($self, u0, n_steps)\n--\n\n"
        "The state after n_steps steps from u0, u(n_steps * h).\n"
        "\n"
        "Equal, number for number, to n_steps successive calls of step; one work-buffer pool serves\n"
        "every step.  Runs with the interpreter lock released.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "u0 : numpy.ndarray[float64]\n"
        "    One-dimensional, contiguous, n() values.\n"
        "n_steps : int\n"
        "    Number of steps, >= 0 (0 returns a copy of u0).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New array of n() values.\n"
        "\n" QV_ETDRK4_STEP_RAISES_DOC("u0")
        "OverflowError\n"
        "    If n_steps is negative.\n" QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC),
    noargs_method<&n_body>("n", "n($self)\n--\n\nOperator dimension."),
    {nullptr, nullptr, 0, nullptr}};

// The function-local static builds the spec once, on first use.
const ClassSpec& Etdrk4Class::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "Etdrk4",
      "ETDRK4 semilinear time-stepping driver.\n"
      "\n"
      "Integrates du/dt = A u + N(u) with A = -L, L the matrix of a ``SymmetricOperator``, by the\n"
      "fourth-order exponential time-differencing Runge-Kutta\n"
      "scheme with a fixed step h.  Every exponential and phi-function product is an action by a\n"
      "scaled truncated Taylor series; nothing is precomputed between steps.\n"
      "\n"
      "Nonlinearities (chosen by name): \"allen_cahn\", N(u) = u - u^3.\n"
      "\n"
      "Build instances with :meth:`from_symmetric_op`; :meth:`step` and :meth:`integrate` take the\n"
      "state as an argument and return a new array.\n"
      "\n"
      "Notes\n"
      "-----\n"
      "Step limit.  The linear part is exact at any h, but N is explicit: on a mode where L is\n"
      "small the step has the amplification of classical RK4 in z = h N'(u), whose interval on\n"
      "the negative axis ends at z = -2.785.  So near a state u* the solution approaches, h\n"
      "|N'(u*)| beyond about 2.7 converges to a wrong state or none.  For allen_cahn,\n"
      "N'(u) = 1 - 3 u^2: |N'| = 2 at the stable states +-1 and at most 2 on [-1, 1].\n"
      "Measured on L = diag(0, 0.5, 3, 50, 1e4), u0 = 0.1, t = 50, error of the lam = 0\n"
      "component (exact 1; the other components are exact to 5e-15 at every h below):\n"
      "\n"
      "    h |N'(1)|   2.0     2.5     2.63    2.70    2.78    3.33    4.0     5.0\n"
      "    h           1.0     1.25    1.32    1.35    1.39    1.67    2.0     2.5\n"
      "    error       1e-16   9.5e-9  4.2e-5  5.4e-3  0.084   0.27    0.73    0.78\n"
      "\n"
      "From h |N'(1)| = 2.78 on the iteration settles on spurious states (0.916 at h = 1.39,\n"
      "0.73 at 1.67) or wanders (0.2226 at h = 2.5).  Use h * max|N'(u)| <= 2.5 over the\n"
      "values the data and the solution take: h <= 1.25 for data in [-1, 1].  Larger data\n"
      "need smaller steps while they decay: from u0 = 1.5 (|N'| = 5.75) h >= 1.17 ends at -1,\n"
      "from u0 = 2 (|N'| = 11) h >= 0.96 overflows (kind NanInf).  Steps are not refused.\n",
      0, nullptr, kMethods, nullptr, nullptr, nullptr, nullptr});
  return s;
}

}  // namespace

}  // namespace quorvane::py

QV_REGISTER_CLASS(Etdrk4, quorvane::py::Etdrk4Class)
