// The frame of the 1-D state classes.
//
// A state class holds one grid function and the Chernoff function that steps
// it, and offers
//   Cls(xmin, xmax, n, u0, *, boundary="reflect", ...)   construction
//   evolve(t, n_steps=100)   n_steps steps of size t/n_steps, in place
//   values()                 a new float64 array with the node values
//   len(obj)                 n
//   order()                  the class's constant order (when it has one)
//
// A class is a traits struct handed to State1DClass:
//
//   struct Heat1D4thTraits : UnitState1DTraits<Diffusion4thChernoff> {
//     static constexpr const char* kName = "Heat1D4th";
//     static constexpr const char* kDoc = "Heat1D4th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n...";
//     static constexpr const char* kWithAArrayDoc =
//         QV_WITH_A_ARRAY_DOC("Heat1D4th", "max(tau^0.75, 3 dx)", "...");  // optional
//   };
//   QV_REGISTER_CLASS(Heat1D4th, State1DClass<Heat1D4thTraits>)
//
// UnitState1DTraits<K> supplies the members of a class without extra keywords;
// a class with its own supplies them itself:
//     using Kernel = ...;                // has apply_into(tau, src, dst, pool)
//     using Extra = ...;                 // per-instance data beyond the state
//     static constexpr std::size_t kOrder = ...;   // 0: no order() method
//     static constexpr Param kNewParams[] = {...};
//     static PyResult<State1DPayload<Kernel, Extra>> construct(const Args& args);
// Optional members: kOrderDoc, kEvolveDoc and kValuesDoc (docstrings
// replacing the frame's); evolve(payload, t, n_steps), called after the
// frame's argument checks in place of evolve_state; repr(payload) ->
// std::string, the `__repr__` (under a shared borrow); kEvolveReturnsState
// (evolve returns the new values and requires t > 0) and kEvolvePositiveTime
// (overrides the time rule); kWithAArrayDoc, which adds the static
// constructor `with_a_array`; methods_after_evolve() and extra_methods(),
// further method rows.  The method list reads: order, evolve,
// methods_after_evolve, values, extra_methods, with_a_array.
//
// evolve borrows the instance exclusively for the whole call (other calls on
// it fail at once with the borrow RuntimeError), checks n_steps >= 1 and then
// t (both OutOfDomain), copies the kernel and values, runs the steps with the
// interpreter lock released and writes the result back only on success.  A
// failing Python coefficient re-raises the user's exception.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/state_args.hpp"
#include "module/state_docs.hpp"
#include "diffusion1d/state1d.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane::py {

struct NoExtra {};

template <class K, class Extra = NoExtra>
struct State1DPayload {
  State1D<K> core;
  // Set when the kernel's coefficients call Python: where their first
  // exception is kept during a step.
  std::shared_ptr<CallbackErrorSlot> callback_errors{};
  Extra extra{};
  // The Python callables behind the kernel's coefficients (none for tables
  // and built-in functions), seen by the cyclic collector.
  HeldCallables callables{};

  int traverse(visitproc visit, void* arg) const { return callables.traverse(visit, arg); }
  void clear() { callables.clear(); }
};

// A core state (or its error) as a payload.
template <class K, class Extra = NoExtra>
PyResult<State1DPayload<K, Extra>> state_payload(Result<State1D<K>> built, Extra extra = {},
                                                 std::shared_ptr<CallbackErrorSlot> slot = nullptr) {
  if (!built.ok()) return core_error_to_py(built.error());
  return State1DPayload<K, Extra>{std::move(built).value(), std::move(slot), std::move(extra)};
}

// n_steps steps from the payload's values with tau = t / n_steps, lock
// released (a kernel with plan_steps(tau) -> Result<step kernel> is planned
// once, given n_steps when it takes plan_steps(tau, uses), and the planned
// step runs the steps); on success the values and the semigroup (step count
// n_steps) are replaced, on failure the payload is untouched.
template <class K, class Extra>
PyResult<void> evolve_state(State1DPayload<K, Extra>& p, double t, std::size_t n_steps) {
  const CallbackCall call(p.callback_errors.get());
  K kernel = p.core.semigroup.function();
  const Grid1D<double> grid = p.core.state.grid;
  std::vector<double> values = p.core.state.values;
  // The lines beyond the ends the state carries, continued by the steps.
  EndSlopes lines = p.core.lines;
  const double tau = t / static_cast<double>(n_steps);
  const auto run = [&]() -> Result<std::vector<double>> {
    // A kernel that prepares its steps for a given tau (quadrature lengths
    // and weights, say) does so once per call, told how many steps the plan
    // serves when it asks.
    if constexpr (requires { kernel.plan_steps(tau); }) {
      auto planned = plan_steps_for(kernel, tau, n_steps);
      if (!planned.ok()) return planned.error();
      return run_state_steps(planned.value(), grid, std::move(values), tau, n_steps, &lines);
    } else {
      return run_state_steps(kernel, grid, std::move(values), tau, n_steps, &lines);
    }
  };
  QV_PY_ASSIGN(CoreOutcome<std::vector<double>> out, compute([&]() -> CoreOutcome<std::vector<double>> {
                 Result<std::vector<double>> r = run();
                 // A kernel whose step limits can name the fewest step count
                 // over t that passes does so (its search reads the
                 // coefficients, so it runs in the compute phase too).
                 if constexpr (requires { kernel.with_passing_steps(r.error(), t); }) {
                   if (!r.ok()) return {Result<std::vector<double>>(kernel.with_passing_steps(r.error(), t))};
                 }
                 return {std::move(r)};
               }));
  if (!out.result.ok()) return step_error_to_py(out.result.error(), p.callback_errors.get());
  Result<ChernoffSemigroup<K>> sg = ChernoffSemigroup<K>::create(std::move(kernel), n_steps);
  if (!sg.ok()) return core_error_to_py(sg.error());
  p.core.semigroup = std::move(sg).value();
  p.core.state.values = std::move(out.result).value();
  p.core.lines = lines;
  return {};
}

// Parameters of a constructor without extra keywords:
// Cls(xmin, xmax, n, u0, *, boundary="reflect").
inline constexpr Param kPlainNewParams[] = {
    {"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"}, {"boundary", kOptional | kKwOnly}};

// make(u0 values), returning a PyResult or a core Result, over the u0
// argument at `index`, one value per node of the n nodes (node_floats; the
// length is the builder's check), converted by compute_with_values: the
// copy of u0 and the builder's checks and kernel run without the interpreter
// lock.
template <class Make>
auto with_u0(const Args& args, std::size_t index, std::size_t n, Make&& make) {
  return compute_with_values(args.get(index), node_floats("u0", "n", n), std::forward<Make>(make));
}

// The values of the u0 argument at `index` (as with_u0), refused by
// check_u0_finite; the copy and the scan as a compute phase.
inline PyResult<std::vector<double>> finite_u0(const Args& args, std::size_t index, std::size_t n) {
  return with_u0(args, index, n, [](std::vector<double> u0) -> PyResult<std::vector<double>> {
    QV_PY_TRY(check_u0_finite(u0));
    return u0;
  });
}

// Construction from kPlainNewParams: boundary parsed, then u0 converted, then
// the builder's checks around the unit kernel K::unit(grid).
template <class K>
PyResult<State1DPayload<K>> unit_state(const Args& args) {
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(4, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  QV_PY_ASSIGN(State1D<K> core, with_u0(args, 3, g.n, [&](std::vector<double> u0) {
                 return build_unit_state<K>(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax);
               }));
  return State1DPayload<K>{std::move(core)};
}

// The traits members of a class whose constructor takes no extra keywords and
// builds the unit kernel K::unit(grid); the class adds kName, kDoc and, for a
// `with_a_array` static constructor, kWithAArrayDoc.
template <class K>
struct UnitState1DTraits {
  using Kernel = K;
  using Extra = NoExtra;
  static constexpr std::size_t kOrder = 0;
  static constexpr auto& kNewParams = kPlainNewParams;
  static PyResult<State1DPayload<K>> construct(const Args& args) { return unit_state<K>(args); }
};

// Parameters of the `with_a_array` static constructors:
// with_a_array(xmin, xmax, n, a, u0, *, a_prime=None, a_double_prime=None,
//              a_norm_bound=None, boundary="reflect").
inline constexpr Param kWithAArrayParams[] = {{"xmin"},
                                              {"xmax"},
                                              {"n", kRequired, 4},
                                              {"a"},
                                              {"u0"},
                                              {"a_prime", kOptional | kKwOnly},
                                              {"a_double_prime", kOptional | kKwOnly},
                                              {"a_norm_bound", kOptional | kKwOnly},
                                              {"boundary", kOptional | kKwOnly}};

#define QV_WITH_A_ARRAY_SIGNATURE                                                                        \
  "with_a_array(xmin, xmax, n, a, u0, *, a_prime=None, a_double_prime=None, a_norm_bound=None, "        \
  "boundary=\"reflect\")\n--\n\n"

// Parameters, Returns and Raises of a class's `with_a_array`; `cls` is the
// class name.
#define QV_WITH_A_ARRAY_SECTIONS_DOC(cls)                                                                \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  QV_GRID_PARAMS_DOC                                                                                     \
  "a : numpy.ndarray[float64]\n"                                                                         \
  "    a(x_i) at the n nodes, finite and >= 0; interpolated by Catmull-Rom cubics.\n"                    \
  QV_U0_PARAM_DOC                                                                                        \
  "a_prime, a_double_prime : numpy.ndarray[float64], optional, keyword-only\n"                           \
  "    Samples of a' and a''; when None, fourth-order finite differences of a.\n"                        \
  "a_norm_bound : float, optional, keyword-only\n"                                                       \
  "    Bound of |a|; when None, 1.1 * max(a).\n"                                                         \
  QV_BOUNDARY_PARAM_DOC                                                                                  \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  cls "\n"                                                                                               \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' if an array is not numeric or its length differs from n, n < 4 or\n"        \
  "    xmin >= xmax.\n"                                                                                  \
  "    kind='`NanInf`' if a, a_prime, a_double_prime or u0 holds NaN or Inf (also when the\n"           \
  "    differences of a overflow), or xmin or xmax is not finite.\n"                                     \
  "    kind='`OutOfDomain`' for an unknown boundary, or a negative entry of a (the first one is\n"    \
  "    named: \"a must be >= 0 at every node; a[7] = -0.1 at x = 0.109375\").\n"                       \
  "TypeError\n"                                                                                          \
  "    If u0 is not a sequence of numbers.\n"

// The step limit of a variable coefficient (diffusion1d/variable_step.hpp);
// `eps` is the class's difference step of the correction, `bytes` the bytes
// per node its kept weights were measured to take.
#define QV_VARIABLE_STEP_LIMIT_DOC(eps, bytes)                                                           \
  "Step limit.  Where a varies (a' or a'' non-zero at a node), every node must keep the weight of\n"     \
  "the rule's derivative correction,\n"                                                                  \
  "    w = tau^2 (|a a'| |D3| / eps^3 + |a a''| |D2| / (2 eps^2) + |a' a''| |D1| / (4 eps)),\n"          \
  "at most 0.2 and 2 sqrt(tau a) / dx at most min(128, (n - 1) / 2), with a, a', a'' at the node,\n"    \
  "tau = t / n_steps, eps = " eps " and |Dk| the sum of the absolute coefficients of the\n"             \
  "correction's k-th difference stencil.  Longer steps can grow without bound (one-step matrices\n"      \
  "measured with spectral radius above 1 from w of about 0.8 up); ``evolve`` refuses them with\n"       \
  "kind CflViolated naming the node, the value, its limit and the largest step that passes, and\n"    \
  "leaves the state unchanged.\n"                                                                      \
  "\n"                                                                                                  \
  "The weights of a step size are computed when it is first used and kept for the object's two\n"     \
  "most recently used step sizes, so that calls alternating two sizes compute each once.  They\n"      \
  "are kept in the process's store of kept memory, whose one cap (an eighth of the memory the\n"     \
  "process may use) bounds what every object keeps together, the least recently used giving way\n"   \
  "first; weights larger than the cap serve the call that computed them.  Later steps of a kept size\n"  \
  "apply its weights without evaluating the rule (measured at 1.7 to 7 times the time per\n"          \
  "node-step of a constant coefficient, n = 1e4 .. 1e6).  Steps whose weights would be wider than\n"  \
  "257 nodes or larger than 2^26 values are evaluated node by node.  The weights span the samples\n"  \
  "of each node, growing with sqrt(tau); measured with a = 1 + sin(x)/2 on 1e6 nodes, a kept size\n" \
  "takes " bytes ".\n"

// The docstring of a class's `with_a_array`; `cls` is the class name, `eps`
// its correction's difference step and `bytes` what its kept weights take.
#define QV_WITH_A_ARRAY_DOC(cls, eps, bytes)                                                             \
  QV_WITH_A_ARRAY_SIGNATURE                                                                              \
  "Create a " cls " from pre-sampled arrays a and u0.\n"                                                 \
  "\n" QV_VARIABLE_STEP_LIMIT_DOC(eps, bytes) "\n" QV_WITH_A_ARRAY_SECTIONS_DOC(cls)

// evolve of a class with a `with_a_array` constructor.
#define QV_VARIABLE_STATE_EVOLVE_DOC                                                                     \
  "evolve($self, t, n_steps=100)\n--\n\n"                                                                \
  "Advance the state by time t using n_steps Chernoff iterations.\n"                                    \
  "\n"                                                                                                  \
  "The interpreter lock is released while the steps run, so other Python threads progress;\n"         \
  "calls on this object from other threads fail with RuntimeError meanwhile.  With a variable\n"       \
  "coefficient (``with_a_array``) the step t / n_steps must lie within the step limit stated\n"        \
  "there.\n"                                                                                            \
  "\n" QV_VARIABLE_EVOLVE_SECTIONS_DOC

// The state of a `with_a_array` call: the arrays converted or held (with the
// lock), then their values, the sampled tables of a, a' and a''
// (derive_a_arrays) and the frame's checks around a kernel over them, all
// O(n), as a compute phase (without the lock; Ctrl-C stops the call at the
// polls of the copies and the differences).  DiffusionChernoff takes the tables
// through its own variable-coefficient builder; the other kernels through
// K::with_closures.
template <class K, class Extra = NoExtra>
PyResult<State1DPayload<K, Extra>> sampled_coeff_state(const Args& args) {
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  QV_PY_ASSIGN(const std::optional<double> bound, args.f64_opt(7));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(ASamples samples, convert_a_arrays(g.n, args.get(3), args.get(4),
                                                  args.given_not_none(5) ? args.get(5) : nullptr,
                                                  args.given_not_none(6) ? args.get(6) : nullptr, g.xmin, g.xmax,
                                                  boundary));
  return compute([&]() -> PyResult<State1DPayload<K, Extra>> {
    QV_PY_ASSIGN(AArrays in, derive_a_arrays(samples, g.n, g.xmin, g.xmax, bound));
    if constexpr (std::is_same_v<K, DiffusionChernoff>) {
      return state_payload<K, Extra>(build_varcoef_diffusion_state(g.n, std::move(in.u0), in.policy, g.xmin,
                                                                   g.xmax, in.a_norm_bound, std::move(in.a),
                                                                   std::move(in.a_prime),
                                                                   std::move(in.a_double_prime)));
    } else {
      return state_payload<K, Extra>(build_state(g.n, kDefaultStateSteps, std::move(in.u0), in.policy, g.xmin,
                                                 g.xmax, [&](const Grid1D<double>& grid) {
                                                   return K::with_closures(grid, std::move(in.a),
                                                                           std::move(in.a_prime),
                                                                           std::move(in.a_double_prime),
                                                                           in.a_norm_bound);
                                                 }));
    }
  });
}

// Parameters and Raises sections of a constructor without extra keywords.
#define QV_PLAIN_STATE_PARAMS_DOC                                                                        \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  QV_GRID_PARAMS_DOC                                                                                     \
  QV_U0_PARAM_DOC                                                                                        \
  QV_BOUNDARY_PARAM_DOC                                                                                  \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n.\n"                                 \
  "    kind='`NanInf`' if u0, xmin or xmax is not finite.\n"                                             \
  "    kind='`OutOfDomain`' for an unknown boundary.\n"                                                \
  "TypeError\n"                                                                                          \
  "    If u0 is not a sequence of numbers.\n"

inline constexpr const char* kState1DEvolveDoc =
    "evolve($self, t, n_steps=100)\n--\n\n"
    "Advance the state by time t using n_steps Chernoff iterations.\n"
    "\n"
    "The interpreter lock is released while the steps run, so other Python threads progress;\n"
    "calls on this object from other threads fail with RuntimeError meanwhile.\n"
    "\n" QV_EVOLVE_SECTIONS_DOC;

inline constexpr const char* kState1DValuesDoc =
    "values($self)\n--\n\n"
    "Return the current grid values as a new float64 array of length len(self).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    A copy; changing it does not change the object.\n";

inline constexpr const char* kState1DOrderDoc =
    "order($self)\n--\n\n"
    "Return the approximation order of the scheme.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n";

template <class Traits>
struct State1DClass;

// The static method `with_a_array` of the class of Traits: a new instance of
// that class over sampled coefficient tables (see sampled_coeff_state).
template <class Traits>
struct WithAArrayMethod {
  static constexpr ArgSpec kSpec{Traits::kName, "with_a_array", kWithAArrayParams};
  static PyResult<Ref> body(PyObject*, const Args& args) {
    QV_PY_ASSIGN(auto p, (sampled_coeff_state<typename Traits::Kernel, typename Traits::Extra>(args)));
    return State1DClass<Traits>::create_from(std::move(p));
  }
  static PyMethodDef make(const char* doc) { return fastcall_method<kSpec, &body>("with_a_array", doc, METH_STATIC); }
};

template <class Traits>
struct State1DClass
    : ClassBase<State1DClass<Traits>, State1DPayload<typename Traits::Kernel, typename Traits::Extra>> {
  using Kernel = typename Traits::Kernel;
  using Payload = State1DPayload<Kernel, typename Traits::Extra>;
  using Base = ClassBase<State1DClass<Traits>, Payload>;

  static constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
  static constexpr ArgSpec kEvolveSpec{Traits::kName, "evolve", kEvolveParams};
  static constexpr ArgSpec kNewSpec{Traits::kName, "__new__", Traits::kNewParams};

  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(Payload p, Traits::construct(args));
    return Base::create(cls, std::move(p));
  }

  static PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Exclusive<Payload> p, Base::borrow_exclusive(self));
    QV_PY_ASSIGN(const double t, args.f64(0));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 100));
    if constexpr (needs_positive_time()) {
      QV_PY_TRY(check_positive_evolve_args(t, n_steps));
    } else {
      QV_PY_TRY(check_evolve_args(t, n_steps));
    }
    if constexpr (requires(Payload& q) { Traits::evolve(q, t, n_steps); }) {
      QV_PY_TRY(Traits::evolve(*p, t, n_steps));
    } else {
      QV_PY_TRY(evolve_state(*p, t, n_steps));
    }
    if constexpr (returns_state()) return new_f64_array(p->core.state.values);
    return Ref::ref(Py_None);
  }

  // Traits::kEvolveReturnsState: evolve requires t > 0 and returns the new
  // values as a new array (instead of accepting t = 0 and returning None).
  static constexpr bool returns_state() {
    if constexpr (requires { Traits::kEvolveReturnsState; }) {
      return Traits::kEvolveReturnsState;
    } else {
      return false;
    }
  }
  // Traits::kEvolvePositiveTime: whether evolve requires t > 0 (default: as
  // returns_state(); false keeps t = 0 allowed for a class that returns the
  // new values).
  static constexpr bool needs_positive_time() {
    if constexpr (requires { Traits::kEvolvePositiveTime; }) {
      return Traits::kEvolvePositiveTime;
    } else {
      return returns_state();
    }
  }

  static PyResult<Ref> values_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return new_f64_array(p->core.state.values);
  }

  static PyResult<std::size_t> len_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return p->core.state.values.size();
  }

  static PyResult<Ref> repr_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    const std::string text = Traits::repr(*p);
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  static constexpr reprfunc repr_slot() {
    if constexpr (requires(const Payload& q) { Traits::repr(q); }) {
      return &repr_entry<&repr_body>;
    } else {
      return nullptr;
    }
  }

  static PyResult<Ref> order_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return Ref::steal(PyLong_FromSize_t(Traits::kOrder));
  }

  // Instance built by a static constructor of the class.
  static PyResult<Ref> create_from(Payload p) {
    QV_PY_ASSIGN(PyTypeObject * type, Base::type_object());
    return Base::create(type, std::move(p));
  }

  // The class's own evolve docstring (Traits::kEvolveDoc) or the frame's.
  static constexpr const char* evolve_doc() {
    if constexpr (requires { Traits::kEvolveDoc; }) {
      return Traits::kEvolveDoc;
    } else {
      return kState1DEvolveDoc;
    }
  }
  // The class's own values docstring (Traits::kValuesDoc) or the frame's.
  static constexpr const char* values_doc() {
    if constexpr (requires { Traits::kValuesDoc; }) {
      return Traits::kValuesDoc;
    } else {
      return kState1DValuesDoc;
    }
  }
  // The class's own order docstring (Traits::kOrderDoc) or the frame's.
  static constexpr const char* order_doc() {
    if constexpr (requires { Traits::kOrderDoc; }) {
      return Traits::kOrderDoc;
    } else {
      return kState1DOrderDoc;
    }
  }

  static const ClassSpec& desc() {
    static std::vector<PyMethodDef> methods = [] {
      std::vector<PyMethodDef> m;
      if constexpr (Traits::kOrder != 0) m.push_back(noargs_method<&order_body>("order", order_doc()));
      m.push_back(fastcall_method<kEvolveSpec, &evolve_body>("evolve", evolve_doc()));
      if constexpr (requires { Traits::methods_after_evolve(); }) {
        for (const PyMethodDef& row : Traits::methods_after_evolve()) m.push_back(row);
      }
      m.push_back(noargs_method<&values_body>("values", values_doc()));
      if constexpr (requires { Traits::extra_methods(); }) {
        for (const PyMethodDef& row : Traits::extra_methods()) m.push_back(row);
      }
      if constexpr (requires { Traits::kWithAArrayDoc; }) {
        m.push_back(WithAArrayMethod<Traits>::make(Traits::kWithAArrayDoc));
      }
      m.push_back({nullptr, nullptr, 0, nullptr});
      return m;
    }();
    static const ClassSpec s = Base::make_spec(ClassSpec{
        Traits::kName, Traits::kDoc, 0, nullptr, methods.data(), nullptr, &new_entry<kNewSpec, &new_body>,
        repr_slot(), &len_entry<&len_body>});
    return s;
  }
};

}  // namespace quorvane::py
