// ReverseHeat1D: the misfit J(θ) = ‖(F_θ(τ))^N u0 − target‖² of the heat
// evolution with constant diffusivity θ and its derivative dJ/dθ by a
// checkpointed reverse sweep.
//
// The object stores five scalars; every evaluation builds its problem afresh
// and runs serially without the interpreter lock (inside the compute fence,
// so a C++ exception becomes the fixed panic error and std::bad_alloc a
// MemoryError).  Only one region is supported: value_and_grad_kvec takes a
// one-entry theta_vec whose entry is not read (the stored θ is the point).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "drift1d/reverse_heat.hpp"
#include "foundation/core_error.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// The five validated constructor values; the methods here only read them through shared borrows.
struct ReverseHeat {
  double theta;
  double xmin;
  double xmax;
  std::size_t n_grid;
  std::size_t n_steps;
};

struct ReverseHeatClass : ClassBase<ReverseHeatClass, ReverseHeat> {
  static const ClassSpec& desc();
};

// Indices read by reverse_new: 0 theta, 1 xmin, 2 xmax, 3 n_grid, 4 n_steps.
constexpr Param kNewParams[] = {{"theta"}, {"xmin"}, {"xmax"}, {"n_grid", kRequired, 4}, {"n_steps", kRequired, 1}};
constexpr ArgSpec kNewSpec{"ReverseHeat1D", "__new__", kNewParams};

PyResult<Ref> reverse_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double theta, args.f64(0));
  QV_PY_ASSIGN(const double xmin, args.f64(1));
  QV_PY_ASSIGN(const double xmax, args.f64(2));
  QV_PY_ASSIGN(const std::size_t n_grid, args.usize(3));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(4));
  // The negated comparison rejects NaN, since every comparison with NaN is false; std::isfinite
  // then rejects +Inf.
  if (!(theta > 0.0) || !std::isfinite(theta))
    return make_py_error(ReportKind::OutOfDomain, "ReverseHeat1D: theta must be finite and > 0");
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "ReverseHeat1D: n_steps must be >= 1");
  // Called only for its checks; its result is discarded, because each evaluation rebuilds the grid
  // in ReverseHeatProblem::build.
  QV_PY_TRY(named_grid(xmin, xmax, n_grid, "n_grid"));
  return ReverseHeatClass::create(cls, ReverseHeat{theta, xmin, xmax, n_grid, n_steps});
}

// NanInf "ReverseHeat1D: {what} contains NaN or Inf ({first bad value})".
PyResult<void> check_entries_finite(std::span<const double> v, std::string_view what) {
  // Stops at the first non-finite entry, so only that value appears in the message.
  for (double x : v)
    if (!std::isfinite(x))
      return make_py_error(ReportKind::NanInf, "ReverseHeat1D: " + std::string(what) + " contains NaN or Inf (" +
                                                   format_shortest(x) + ")");
  return {};
}

// The common tail of both methods: u0 and target converted and checked (the
// method's name in the length texts), the problem built and swept.
PyResult<ReverseHeatResult> evaluate(const ReverseHeat& r, const Args& args, std::size_t u0_arg, double tau,
                                     std::span<const double> theta, std::string_view name) {
  // u0 is at u0_arg and target right after it: value_and_grad passes 1 (after tau),
  // value_and_grad_kvec passes 2 (after theta_vec).
  QV_PY_ASSIGN(std::vector<double> u0, extract_node_floats(args.get(u0_arg), "u0", "", r.n_grid));
  QV_PY_ASSIGN(std::vector<double> target, extract_node_floats(args.get(u0_arg + 1), "target", "", r.n_grid));
  // u0 is checked before target. The method name is prefixed, e.g. "ReverseHeat1D.value_and_grad:
  // " followed by the length text against n_grid.
  for (const auto& [arg, v] : {std::pair<const char*, const std::vector<double>*>{"u0", &u0}, {"target", &target}})
    if (v->size() != r.n_grid)
      return make_py_error(ReportKind::GridMismatch,
                           std::string(name) + ": " +
                               length_mismatch_text(arg, format_integer(v->size()), "n_grid", format_integer(r.n_grid)));
  // Finiteness is checked with the lock still held, before any compute work starts.
  QV_PY_TRY(check_entries_finite(u0, "u0"));
  QV_PY_TRY(check_entries_finite(target, "target"));
  // u0 and target are moved into the problem; the build and the sweep both report through
  // compute's result.
  return compute([&]() -> Result<ReverseHeatResult> {
    QV_ASSIGN_OR_RETURN(const ReverseHeatProblem problem,
                        ReverseHeatProblem::build(r.theta, r.xmin, r.xmax, r.n_grid, r.n_steps, std::move(u0),
                                                  std::move(target)));
    return value_and_grad(problem, tau, theta);
  });
}

// A Python float; a failed creation raises the pending error.
PyResult<Ref> float_object(double v) {
  // Takes ownership of the new float; a null result means a Python error is pending, and it is
  // fetched.
  Ref f = Ref::steal(PyFloat_FromDouble(v));
  if (!f) return PendingError::fetch();
  return f;
}

// The start of both methods: the receiver borrowed shared, then tau read
// and checked (OutOfDomain "{name}: tau must be finite and > 0").
struct Evaluation {
  // Keeps the receiver borrowed for the rest of the calling method.
  Shared<ReverseHeat> r;
  double tau;
};
// The borrow comes first, then tau: a receiver that is already borrowed fails before tau is read.
PyResult<Evaluation> begin_evaluation(PyObject* self, const Args& args, std::string_view name) {
  QV_PY_ASSIGN(Shared<ReverseHeat> r, ReverseHeatClass::borrow_shared(self));
  QV_PY_ASSIGN(const double tau, args.f64(0));
  // The negated comparison also rejects NaN.
  if (!(tau > 0.0) || !std::isfinite(tau))
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + ": tau must be finite and > 0");
  return Evaluation{std::move(r), tau};
}

constexpr Param kGradParams[] = {{"tau"}, {"u0"}, {"target"}};
constexpr ArgSpec kGradSpec{"ReverseHeat1D", "value_and_grad", kGradParams};
constexpr std::string_view kGradName = "ReverseHeat1D.value_and_grad";

PyResult<Ref> reverse_value_and_grad(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(const Evaluation e, begin_evaluation(self, args, kGradName));
  // A one-entry span gives value_and_grad a single region; the result's first gradient entry is
  // dJ/dθ.
  const double theta[1] = {0.0};
  QV_PY_ASSIGN(const ReverseHeatResult res, evaluate(*e.r, args, 1, e.tau, theta, kGradName));
  QV_PY_ASSIGN(Ref value, float_object(res.value));
  QV_PY_ASSIGN(Ref grad, float_object(res.gradient[0]));
  return new_tuple({&value, &grad});
}

constexpr Param kKvecParams[] = {{"tau"}, {"theta_vec"}, {"u0"}, {"target"}};
constexpr ArgSpec kKvecSpec{"ReverseHeat1D", "value_and_grad_kvec", kKvecParams};
constexpr std::string_view kKvecName = "ReverseHeat1D.value_and_grad_kvec";

PyResult<Ref> reverse_value_and_grad_kvec(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(const Evaluation e, begin_evaluation(self, args, kKvecName));
  // Any length is accepted here; the count is checked below and in value_and_grad.
  QV_PY_ASSIGN(const std::vector<double> theta_vec, extract_named_floats(args.get(1), "theta_vec"));
  // An empty list is refused before its entries are read; another length
  // other than the region count once u0 and target pass (value_and_grad).
  if (theta_vec.empty())
    return core_error_to_py(CoreError::refusal(Refused::Value, kRegionCountMismatch, 0.0, 1.0));
  // theta_vec finiteness is checked before u0 and target are even converted.
  QV_PY_TRY(check_entries_finite(theta_vec, "theta_vec"));
  QV_PY_ASSIGN(const ReverseHeatResult res, evaluate(*e.r, args, 2, e.tau, theta_vec, kKvecName));
  QV_PY_ASSIGN(Ref value, float_object(res.value));
  // Sized to the gradient count. PyList_SET_ITEM steals each released reference; if one float
  // fails, grads releases the partly filled list.
  Ref grads = Ref::steal(PyList_New(static_cast<Py_ssize_t>(res.gradient.size())));
  if (!grads) return PendingError::fetch();
  for (std::size_t k = 0; k < res.gradient.size(); ++k) {
    QV_PY_ASSIGN(Ref g, float_object(res.gradient[k]));
    PyList_SET_ITEM(grads.get(), static_cast<Py_ssize_t>(k), g.release());
  }
  return new_tuple({&value, &grads});
}

// Returns the stored diffusivity.
PyResult<Ref> reverse_theta(PyObject* self) {
  QV_PY_ASSIGN(Shared<ReverseHeat> r, ReverseHeatClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(r->theta));
}

// Returns the step count fixed at construction.
PyResult<Ref> reverse_n_steps(PyObject* self) {
  QV_PY_ASSIGN(Shared<ReverseHeat> r, ReverseHeatClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(r->n_steps));
}

// Returns the node count fixed at construction.
PyResult<Ref> reverse_n_grid(PyObject* self) {
  QV_PY_ASSIGN(Shared<ReverseHeat> r, ReverseHeatClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(r->n_grid));
}

// Raises text shared by both evaluation methods; value_and_grad_kvec appends its theta_vec cases
// after it.
#define QV_REVERSE_EVAL_RAISES_DOC                                                         \
  "Raises\n"                                                                                \
  "------\n"                                                                                \
  "QuorvaneError\n"                                                                         \
  "    kind='`OutOfDomain`' if tau <= 0 or not finite.\n"                                    \
  "    kind='`GridMismatch`' if len(u0) or len(target) != n_grid.\n"                         \
  "    kind='`NanInf`' if u0 or target holds NaN or Inf, or a result is not finite.\n"       \
  "TypeError\n"                                                                             \
  "    If u0 or target is not a float64 array or a sequence of numbers.\n"                    \
  "MemoryError\n"                                                                           \
  "    If the checkpoints of n_steps steps cannot be held.\n"

// Null-terminated, as CPython method tables require.
PyMethodDef kReverseMethods[] = {
    fastcall_method<kGradSpec, &reverse_value_and_grad>(
        "value_and_grad",
        "value_and_grad($self, tau, u0, target)\n--\n\n"
        "(J, dJ/dtheta) for the scalar diffusivity.\n"
        "\n"
        "J = sum_i ((F(tau))^n_steps u0 - target)_i^2, the squared misfit without cell weight.\n"
        "The derivative is exact for the discrete scheme (transposed steps and one dual-number\n"
        "step per time step); the trajectory is not stored: about sqrt(n_steps) checkpoints are\n"
        "kept and each segment between them is recomputed once.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tau : float\n"
        "    Step length, finite and > 0.\n"
        "u0, target : numpy.ndarray[float64] or sequence of float\n"
        "    Initial values and target, n_grid finite values each.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple of float\n"
        "    (value, grad): the squared L2 misfit and its derivative in theta.\n"
        "\n"
        QV_REVERSE_EVAL_RAISES_DOC
        QV_INTERRUPT_RAISES_DOC("the object is")),
    fastcall_method<kKvecSpec, &reverse_value_and_grad_kvec>(
        "value_and_grad_kvec",
        "value_and_grad_kvec($self, tau, theta_vec, u0, target)\n--\n\n"
        "(J, [dJ/dtheta]) through the region-vector interface; one region only.\n"
        "\n"
        "theta_vec must hold exactly K = 1 finite entry, which is not read: the stored theta is\n"
        "the evaluation point, so the result equals ``value_and_grad(tau, u0, target)`` with the\n"
        "gradient in a one-element list.  It agrees with forward-mode differentiation of J (a\n"
        "dual-number sweep of the whole evolution) up to rounding.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tau : float\n"
        "    Step length, finite and > 0.\n"
        "theta_vec : numpy.ndarray[float64] or list of float\n"
        "    One finite entry (K must be 1).\n"
        "u0, target : numpy.ndarray[float64] or sequence of float\n"
        "    Initial values and target, n_grid finite values each.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple\n"
        "    (value, grad_vec) with grad_vec = [dJ/dtheta].\n"
        "\n"
        QV_REVERSE_EVAL_RAISES_DOC
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' also if theta_vec is empty or has more than one entry.\n"
        "    kind='`NanInf`' also if theta_vec holds NaN or Inf.\n"
        QV_INTERRUPT_RAISES_DOC("the object is")),
    noargs_method<&reverse_theta>("theta", "theta($self)\n--\n\nReturn the diffusivity parameter \u03b8.\n"),
    noargs_method<&reverse_n_steps>("n_steps", "n_steps($self)\n--\n\nReturn the number of Chernoff steps.\n"),
    noargs_method<&reverse_n_grid>("n_grid", "n_grid($self)\n--\n\nReturn the number of grid nodes.\n"),
    {nullptr, nullptr, 0, nullptr}};

// The spec is built on the first call only; later calls return the same object.
const ClassSpec& ReverseHeatClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "ReverseHeat1D",
      .doc = "ReverseHeat1D(theta, xmin, xmax, n_grid, n_steps)\n--\n\n"
             "Reverse-mode evolver for the constant-coefficient 1-D heat equation.\n"
             "\n"
             "Computes (J, dJ/d\u03b8) with J(\u03b8) = \u2016(F_\u03b8(\u03c4))\u207f u\u2080 \u2212 target\u2016\u00b2, F_\u03b8 the\n"
             "second-order diffusion Chernoff step with the uniform diffusivity \u03b8 (cubic Hermite\n"
             "sampling, reflecting ends).  Variable coefficients and nonlinear kernels are outside\n"
             "its scope.  Evaluations run serially with the interpreter lock released.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "theta : float\n"
             "    The diffusivity, finite and > 0.\n"
             "xmin, xmax : float\n"
             "    The interval, finite, xmin < xmax.\n"
             "n_grid : int\n"
             "    Number of grid nodes, >= 4.\n"
             "n_steps : int\n"
             "    Chernoff steps of every evaluation, >= 1.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' if n_grid < 4 or xmin >= xmax.\n"
             "    kind='`NanInf`' if xmin or xmax is not finite.\n"
             "    kind='`OutOfDomain`' if theta <= 0 or not finite, or n_steps == 0.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kReverseMethods,
      .tp_new = &new_entry<kNewSpec, &reverse_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class under the Python name ReverseHeat1D.
QV_REGISTER_CLASS(ReverseHeat1D, ReverseHeatClass)
