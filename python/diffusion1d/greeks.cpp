// EvolverHeat1DGreeksV3: the heat evolution u_t = θ·u_xx with its first and
// second derivatives with respect to θ, from one hyper-dual sweep.
//
// greeks(t) advances the stored values by t (n_chernoff steps, reflecting
// ends, septic sampling) and returns (value, ∂u/∂θ, ∂²u/∂θ²); the stored
// values become `value`, so the derivatives of the next call are those of its
// own segment.  The values change only when the whole sweep succeeded.
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "diffusion1d/heat_greeks.hpp"
#include "diffusion1d/state1d.hpp"
#include "foundation/grid_fn.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// This is the whole state of one instance: the grid (reflecting ends), the current values that
// each greeks call starts from, the Chernoff step count used on every call, and θ.
struct GreeksEvolver {
  Grid1D<double> grid;  // Reflect, SepticHermite
  std::vector<double> values;
  std::size_t n_chernoff;
  double theta;
};

// desc() supplies the class's name, docstring, methods and constructor entry to ClassBase.
struct GreeksClass : ClassBase<GreeksClass, GreeksEvolver> {
  static const ClassSpec& desc();
};

// The positions here fix the indices that greeks_new reads: 0 and 1 are the ends, 2 is n_grid, 3
// is u0, 4 is n_chernoff and 5 is scale_theta. Reordering the list without changing those indices
// would mix up the arguments.
constexpr Param kNewParams[] = {{"domain_lo"}, {"domain_hi"}, {"n_grid", kRequired, 4},
                                {"u0"},        {"n_chernoff", kRequired, 1}, {"scale_theta", kOptional}};
constexpr ArgSpec kNewSpec{"EvolverHeat1DGreeksV3", "__new__", kNewParams};

// All scalars are read before u0, so a bad scalar is reported before u0 is converted. The object
// is created only after check_greeks_inputs has passed.
PyResult<Ref> greeks_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double lo, args.f64(0));
  QV_PY_ASSIGN(const double hi, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_grid, args.usize(2));
  QV_PY_ASSIGN(const std::size_t n_chernoff, args.usize(4));
  // An omitted scale_theta becomes 0.5, the default named in the class docstring.
  QV_PY_ASSIGN(const double theta, args.f64_or(5, 0.5));
  QV_PY_ASSIGN(GreeksEvolver built,
               compute_with_values(args.get(3), node_floats("u0", "n_grid", n_grid), [&](std::vector<double> u0) -> PyResult<GreeksEvolver> {
                 // A failed check is reworded through grid_count_error, with "n_grid" as the
                 // argument name.
                 if (Status s = check_greeks_inputs(u0, theta, n_chernoff, lo, hi, n_grid); !s.ok())
                   return grid_count_error(s.error(), "n_grid");
                 // u0 is moved into the state, and the grid always uses reflecting boundaries;
                 // there is no boundary argument.
                 return GreeksEvolver{state_grid(lo, hi, n_grid, BoundaryPolicy<double>::reflect()), std::move(u0),
                                      n_chernoff, theta};
               }));
  return GreeksClass::create(cls, std::move(built));
}

constexpr Param kGreeksParams[] = {{"t"}};
constexpr ArgSpec kGreeksSpec{"EvolverHeat1DGreeksV3", "greeks", kGreeksParams};

PyResult<Ref> greeks_greeks(PyObject* self, const Args& args) {
  // The borrow is exclusive because values is rewritten at the end; the read-only methods below
  // take shared borrows.
  QV_PY_ASSIGN(Exclusive<GreeksEvolver> ev, GreeksClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  // !(t >= 0.0) rejects NaN as well as negative values, because every comparison with NaN is
  // false, and isfinite then rejects +inf.
  if (!(t >= 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  const GreeksEvolver& p = *ev;
  // The sweep reads the state only through the const reference p. A failure inside heat_greeks
  // returns here, before values changes.
  QV_PY_ASSIGN(HeatGreeks g, compute([&] { return heat_greeks(p.grid, p.theta, p.values, t, p.n_chernoff); }));
  // All three arrays and the tuple are built before the state is touched, so an allocation failure
  // at any step leaves values as they were.
  QV_PY_ASSIGN(Ref value, new_f64_array(g.value));
  QV_PY_ASSIGN(Ref delta, new_f64_array(g.delta));
  QV_PY_ASSIGN(Ref gamma, new_f64_array(g.gamma));
  QV_PY_ASSIGN(Ref out, new_tuple({&value, &delta, &gamma}));
  // g.value is moved only after new_f64_array has read it, and this is the only write to the
  // state.
  ev->values = std::move(g.value);
  return out;
}

PyResult<Ref> greeks_size(PyObject* self) {
  QV_PY_ASSIGN(Shared<GreeksEvolver> ev, GreeksClass::borrow_shared(self));
  // This reports the length of the stored values, which is replaced by the value result of each
  // successful greeks call.
  return Ref::steal(PyLong_FromSize_t(ev->values.size()));
}

PyResult<Ref> greeks_n_chernoff(PyObject* self) {
  QV_PY_ASSIGN(Shared<GreeksEvolver> ev, GreeksClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(ev->n_chernoff));
}

// The table ends with the all-null entry that CPython uses to find its end.
PyMethodDef kGreeksMethods[] = {
    fastcall_method<kGreeksSpec, &greeks_greeks>(
        "greeks",
        "greeks($self, t)\n--\n\n"
        "Advance by t and return the solution with its first and second derivatives in theta.\n"
        "\n"
        "One hyper-dual sweep of n_chernoff steps gives the exact derivatives of the discrete\n"
        "scheme.  The internal state becomes the value result, so the derivatives of a later call\n"
        "are those of that call's segment alone.  The interpreter lock is released during the\n"
        "sweep.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Evolution time, finite and >= 0.  t = 0 returns the current values with delta and\n"
        "    gamma exactly 0.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple of numpy.ndarray[float64]\n"
        "    (value, delta, gamma) = (u, du/dtheta, d2u/dtheta2), each of length n_grid.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t is negative or not finite, if scale_theta = 0 and t > 0\n"
        "    (sqrt(theta * tau) has no derivative at theta = 0), or if scale_theta < 0.\n"
        "    kind='`NanInf`' if a result is not finite.\n"
        "    On any error the state is left unchanged.\n"
        QV_INTERRUPT_RAISES_DOC("the state is")),
    noargs_method<&greeks_size>("size",
                                "size($self)\n--\n\n"
                                "Number of grid nodes.\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "int\n"),
    noargs_method<&greeks_n_chernoff>("n_chernoff",
                                      "n_chernoff($self)\n--\n\n"
                                      "Chernoff iteration count of every ``greeks`` call.\n"
                                      "\n"
                                      "Returns\n"
                                      "-------\n"
                                      "int\n"),
    {nullptr, nullptr, 0, nullptr}};

const ClassSpec& GreeksClass::desc() {
  // The spec is built once, in a function-local static, and its tp_new routes construction through
  // new_entry with kNewSpec to greeks_new.
  static const ClassSpec s = make_spec({
      .name = "EvolverHeat1DGreeksV3",
      .doc = "EvolverHeat1DGreeksV3(domain_lo, domain_hi, n_grid, u0, n_chernoff, scale_theta=0.5)\n--\n\n"
             "Heat evolution \u2202t u = \u03b8 \u2202\u00b2u with its sensitivities in \u03b8.\n"
             "\n"
             "``greeks(t)`` returns (value, delta, gamma): the solution and its first and second\n"
             "derivatives with respect to the diffusion scale \u03b8, from a single hyper-dual sweep of\n"
             "n_chernoff Chernoff steps on [domain_lo, domain_hi] with reflecting ends.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "domain_lo : float\n"
             "    Left end, finite.\n"
             "domain_hi : float\n"
             "    Right end, finite and > domain_lo.\n"
             "n_grid : int\n"
             "    Number of grid nodes, >= 4.\n"
             "u0 : numpy.ndarray[float64] or sequence of float\n"
             "    Initial values, length n_grid, all finite.\n"
             "n_chernoff : int\n"
             "    Chernoff iterations per ``greeks`` call, >= 1.\n"
             "scale_theta : float, optional\n"
             "    The diffusion scale \u03b8 (default 0.5), finite; \u03b8 = 0 only allows t = 0.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' if domain_lo >= domain_hi, n_grid < 4 or len(u0) != n_grid.\n"
             "    kind='`NanInf`' if u0, scale_theta or a domain end is not finite.\n"
             "    kind='`OutOfDomain`' if n_chernoff < 1.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kGreeksMethods,
      .tp_new = &new_entry<kNewSpec, &greeks_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// This registers the class under the name used in kNewSpec, kGreeksSpec and the spec.
QV_REGISTER_CLASS(EvolverHeat1DGreeksV3, GreeksClass)
