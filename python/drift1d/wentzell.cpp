// WentzellV8 and GammaFamily: unit heat flow with a dynamic Wentzell
// condition at the left end, γ(t) given as a schedule or as a family.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "diffusion1d/state1d.hpp"
#include "drift1d/wentzell.hpp"
#include "foundation/core_error.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// ---- GammaFamily ------------------------------------------------------------

struct GammaFamilyClass : ClassBase<GammaFamilyClass, GammaFamilyParams> {
  // Defined below, once the factory method table exists.
  static const ClassSpec& desc();
};

// Each static factory has its own spec, so argument errors name GammaFamily and the factory.
constexpr Param kConstantParams[] = {{"c"}};
constexpr ArgSpec kConstantSpec{"GammaFamily", "constant", kConstantParams};
constexpr Param kLinearParams[] = {{"a"}, {"b"}};
constexpr ArgSpec kLinearSpec{"GammaFamily", "linear", kLinearParams};
constexpr Param kExponentialParams[] = {{"rate"}};
constexpr ArgSpec kExponentialSpec{"GammaFamily", "exponential", kExponentialParams};

// The family is stored as its kind plus two numbers; a constant uses only the first, and the
// second is 0.
PyResult<Ref> gamma_constant(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double c, args.f64(0));
  if (!std::isfinite(c) || c < 0.0)
    return make_py_error(ReportKind::OutOfDomain, "GammaFamily.constant: c must be finite and >= 0");
  // create builds the object from these parameters; they are not checked again later.
  return GammaFamilyClass::create(GammaFamilyParams{GammaKind::Constant, c, 0.0});
}

// Only a = gamma(0) must be non-negative here. A negative slope b is allowed, and a negative value
// it produces at a later time is refused when evolve expands the family.
PyResult<Ref> gamma_linear(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double a, args.f64(0));
  QV_PY_ASSIGN(const double b, args.f64(1));
  // isfinite rejects NaN before the comparison a < 0 is reached.
  if (!std::isfinite(a) || !std::isfinite(b) || a < 0.0)
    return make_py_error(ReportKind::OutOfDomain, "GammaFamily.linear: a must be finite and >= 0; b finite");
  return GammaFamilyClass::create(GammaFamilyParams{GammaKind::Linear, a, b});
}

// exp of a finite argument is never negative, so only finiteness is checked. Whether rate*t stays
// in range is left to the expansion check in evolve.
PyResult<Ref> gamma_exponential(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double rate, args.f64(0));
  if (!std::isfinite(rate))
    return make_py_error(ReportKind::OutOfDomain, "GammaFamily.exponential: rate must be finite");
  return GammaFamilyClass::create(GammaFamilyParams{GammaKind::Exponential, rate, 0.0});
}

// Every factory is METH_STATIC; the all-null entry terminates the table for CPython.
PyMethodDef kGammaMethods[] = {
    fastcall_method<kConstantSpec, &gamma_constant>("constant",
                                                    "constant(c)\n--\n\n"
                                                    "The constant family gamma(t) = c.\n"
                                                    "\n"
                                                    "Parameters\n"
                                                    "----------\n"
                                                    "c : float\n"
                                                    "    Finite and >= 0.\n"
                                                    "\n"
                                                    "Returns\n"
                                                    "-------\n"
                                                    "GammaFamily\n"
                                                    "\n"
                                                    "Raises\n"
                                                    "------\n"
                                                    "QuorvaneError\n"
                                                    "    kind='`OutOfDomain`' if c is negative or not finite.\n",
                                                    METH_STATIC),
    fastcall_method<kLinearSpec, &gamma_linear>("linear",
                                                "linear(a, b)\n--\n\n"
                                                "The linear family gamma(t) = a + b*t.\n"
                                                "\n"
                                                "Parameters\n"
                                                "----------\n"
                                                "a : float\n"
                                                "    gamma(0), finite and >= 0.\n"
                                                "b : float\n"
                                                "    Slope, finite (may be negative; every value an evolution samples\n"
                                                "    must still be >= 0).\n"
                                                "\n"
                                                "Returns\n"
                                                "-------\n"
                                                "GammaFamily\n"
                                                "\n"
                                                "Raises\n"
                                                "------\n"
                                                "QuorvaneError\n"
                                                "    kind='`OutOfDomain`' if a is negative, or a or b is not finite.\n",
                                                METH_STATIC),
    fastcall_method<kExponentialSpec, &gamma_exponential>("exponential",
                                                          "exponential(rate)\n--\n\n"
                                                          "The exponential family gamma(t) = exp(rate*t).\n"
                                                          "\n"
                                                          "Parameters\n"
                                                          "----------\n"
                                                          "rate : float\n"
                                                          "    Finite, of any sign.\n"
                                                          "\n"
                                                          "Returns\n"
                                                          "-------\n"
                                                          "GammaFamily\n"
                                                          "\n"
                                                          "Raises\n"
                                                          "------\n"
                                                          "QuorvaneError\n"
                                                          "    kind='`OutOfDomain`' if rate is not finite.\n",
                                                          METH_STATIC),
    {nullptr, nullptr, 0, nullptr}};

// The function-local static is built on the first call and reused afterwards. This spec gives
// methods but no tp_new, unlike WentzellV8's spec.
const ClassSpec& GammaFamilyClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "GammaFamily",
      .doc = "A gamma(t) family for ``WentzellV8.from_family``.\n"
             "\n"
             "Constant, linear or exponential in t; ``WentzellV8`` expands it at every ``evolve(t,\n"
             "t_offset)`` into the values gamma(t_k) at the left endpoints t_k = t_offset + k*tau of its\n"
             "steps, tau = t/n_steps (the left-endpoint freeze).  Every expanded value must be finite and\n"
             "non-negative.  Built only by the static methods ``constant``, ``linear`` and\n"
             "``exponential``; an arbitrary gamma is given to ``WentzellV8`` as a schedule.  Immutable.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kGammaMethods,
  });
  return s;
}

// ---- WentzellV8 -------------------------------------------------------------

struct WentzellState {
  // Either a stored schedule or a family to be expanded per evolve. It also supplies n_steps, the
  // number of steps of each evolve call.
  GammaSource source;
  // The grid and the current node values. evolve replaces the values only after a full successful
  // sweep.
  GridFn1D<double> state;
  // The boundary reaction c, already checked to be finite and >= 0.
  double c_reaction;
};

struct WentzellClass : ClassBase<WentzellClass, WentzellState> {
  static const ClassSpec& desc();
};

// The checks of both constructors in their order; the schedule rows only
// when a schedule is given.  Returns the state's grid.
Result<Grid1D<double>> check_wentzell_inputs(double lo, double hi, std::size_t n_grid, std::span<const double> u0,
                                             std::size_t n_steps, double c,
                                             std::optional<std::span<const double>> schedule) {
  // The scans of u0 and of the schedule poll for Ctrl-C (interrupted_error()).
  WorkPoll poll;
  // u0 is scanned first, so a NaN in u0 is reported before a bad c, n_steps or schedule.
  for (double v : u0) {
    if (!std::isfinite(v)) return Err(CoreError::domain_violation("u0 contains NaN or Inf", v));
    // Polls for Ctrl-C once per value, so a long u0 can be interrupted.
    QV_TRY(poll.tick());
  }
  // isfinite is tested first, so a NaN c fails here rather than slipping past c < 0.
  if (!std::isfinite(c) || c < 0.0) return Err(CoreError::domain_violation("c_reaction must be finite and >= 0", c));
  if (n_steps == 0) return Err(CoreError::domain_violation("n_steps must be >= 1", 0.0));
  if (schedule) {
    // There must be exactly one gamma per step: n_steps = 4 needs 4 values, and 3 or 5 are
    // refused.
    if (schedule->size() != n_steps)
      return Err(CoreError::refusal(Refused::Value, "gamma_schedule has {a|value|values}; n_steps = {b} takes one per step",
                                    static_cast<double>(schedule->size()), static_cast<double>(n_steps)));
    for (double g : *schedule) {
      if (!std::isfinite(g)) return Err(CoreError::domain_violation("gamma_schedule contains NaN or Inf", g));
      // -0.0 passes, since -0.0 < 0.0 is false.
      if (g < 0.0) return Err(CoreError::domain_violation("gamma_schedule values must be >= 0", g));
      QV_TRY(poll.tick());
    }
  }
  // The grid is built only after the value checks. A bad geometry is therefore reported only when
  // u0, c, n_steps and the schedule have all passed.
  QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(lo, hi, n_grid));
  // u0's length is compared after the grid is built, so a u0 of the wrong length has already been
  // scanned for NaN.
  if (u0.size() != n_grid)
    return Err(CoreError::refusal(Refused::Sizes, "u0 has {a|value|values}; the grid has n_grid = {b} nodes",
                                  static_cast<double>(u0.size()), static_cast<double>(n_grid)));
  // Only the grid is returned; the caller pairs it with the u0 it already holds.
  return grid;
}

// The arguments both constructors share, read while the interpreter lock is held.
struct WentzellArgs {
  double lo;
  double hi;
  std::size_t n_grid;
  HeldF64 u0;  // read in the constructor's compute phase
  std::size_t n_steps;
  double c;
};

// Parameters 0 … 5 in order, then u0's conversion.
PyResult<WentzellArgs> read_wentzell_args(const Args& args) {
  // Parameters are read in the order 0, 1, 2, 4, 5 and only then u0 (3). A scalar's type error is
  // therefore reported before u0 is converted.
  QV_PY_ASSIGN(const double lo, args.f64(0));
  QV_PY_ASSIGN(const double hi, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_grid, args.usize(2));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(4));
  QV_PY_ASSIGN(const double c, args.f64(5));
  // The label set names n_grid as the length u0 is measured against in messages.
  QV_PY_ASSIGN(HeldF64 u0, hold_f64(args.get(3), node_floats("u0", "n_grid", n_grid)));
  return WentzellArgs{lo, hi, n_grid, std::move(u0), n_steps, c};
}

// The copy of u0 and the checks scale with n_grid: without the interpreter
// lock, stopped by Ctrl-C.
PyResult<Ref> new_wentzell(PyTypeObject* cls, WentzellArgs in, GammaSource source,
                           std::optional<std::span<const double>> schedule) {
  // Taking u0's values and running every check happen inside compute. Per the comment above, that
  // phase runs without the interpreter lock and stops on Ctrl-C.
  QV_PY_ASSIGN(GridFn1D<double> state, compute([&]() -> PyResult<GridFn1D<double>> {
                 QV_PY_ASSIGN(std::vector<double> u0, take_values(in.u0));
                 Result<Grid1D<double>> grid =
                     check_wentzell_inputs(in.lo, in.hi, in.n_grid, u0, in.n_steps, in.c, schedule);
                 // grid_count_error rewrites the grid's refusal so the count is named n_grid, the
                 // Python parameter's name.
                 if (!grid.ok()) return grid_count_error(grid.error(), "n_grid");
                 return GridFn1D<double>{grid.value(), std::move(u0)};
               }));
  // The object is created only when every check has passed; c is stored beside the source and the
  // state.
  return WentzellClass::create(cls, WentzellState{std::move(source), std::move(state), in.c});
}

// Index 6 is gamma_schedule here, while from_family puts family at the same index.
constexpr Param kNewParams[] = {{"domain_lo"}, {"domain_hi"}, {"n_grid", kRequired, 4}, {"u0"},
                                {"n_steps", kRequired, 1}, {"c_reaction"}, {"gamma_schedule"}};
constexpr ArgSpec kNewSpec{"WentzellV8", "__new__", kNewParams};

PyResult<Ref> wentzell_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(WentzellArgs in, read_wentzell_args(args));
  // The schedule is converted with the lock held, before new_wentzell. Its length against n_steps
  // is checked later, among the other checks.
  QV_PY_ASSIGN(std::vector<double> schedule,
               f64_sequence_or_type_error(args.get(6), floats_wanted("gamma_schedule", "n_steps = " + format_integer(in.n_steps),
                                                                     "one per step")));
  // schedule is passed below as an lvalue, not moved, so this view keeps pointing at the local
  // vector, which lives until new_wentzell returns.
  const std::span<const double> view(schedule);
  return new_wentzell(cls, std::move(in), GammaSource::schedule(schedule), view);
}

constexpr Param kFromFamilyParams[] = {{"domain_lo"}, {"domain_hi"}, {"n_grid", kRequired, 4}, {"u0"},
                                       {"n_steps", kRequired, 1}, {"c_reaction"}, {"family"}};
constexpr ArgSpec kFromFamilySpec{"WentzellV8", "from_family", kFromFamilyParams};

// The first argument is not used: the object is created from WentzellV8's type object fetched
// below.
PyResult<Ref> wentzell_from_family(PyObject*, const Args& args) {
  QV_PY_ASSIGN(WentzellArgs in, read_wentzell_args(args));
  GammaFamilyParams params;
  {
    // The shared borrow of the family object is limited to this block; only a copy of its
    // parameters leaves it.
    QV_PY_ASSIGN(Shared<GammaFamilyParams> family, GammaFamilyClass::borrow_shared(args.get(6)));
    params = *family;
  }
  // n_steps is copied before the call because the order of evaluating the arguments is
  // unspecified. Reading in.n_steps in the same call that moves in into new_wentzell's by-value
  // parameter would depend on that order.
  const std::size_t n_steps = in.n_steps;
  QV_PY_ASSIGN(PyTypeObject * cls, WentzellClass::type_object());
  // No schedule rows are checked, because a family's values are only checked per evolve, at
  // expansion.
  return new_wentzell(cls, std::move(in), GammaSource::family(params, n_steps), std::nullopt);
}

constexpr Param kEvolveParams[] = {{"t"}, {"t_offset", kOptional}};
constexpr ArgSpec kEvolveSpec{"WentzellV8", "evolve", kEvolveParams};

// Order of work: parse t and t_offset, take the exclusive borrow, validate t, check the family's
// expansion, then check the step size. Only then is a copy of the values evolved. The state is
// written back only after compute succeeds, so any failure leaves it unchanged.
PyResult<Ref> wentzell_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  // If t_offset is omitted it defaults to 0.0, the start time at which a family is sampled.
  QV_PY_ASSIGN(const double t_offset, args.f64_or(1, 0.0));
  QV_PY_ASSIGN(Exclusive<WentzellState> w, WentzellClass::borrow_exclusive(self));
  // The negated comparison also rejects NaN.
  if (!std::isfinite(t) || !(t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  // Checks the gamma values this t and t_offset would produce before any stepping begins.
  if (Status s = w->source.check_expansion(t, t_offset); !s.ok()) return core_error_to_py(s.error());
  const GammaSource& source = w->source;  // the exclusive borrow keeps it unchanged
  // A copy of the grid, for use inside compute.
  const Grid1D<double> grid = w->state.grid;
  // The driver refuses the same steps; here the message also names the step
  // count that passes.
  if (Status s = check_wentzell_step(grid, t / static_cast<double>(source.n_steps())); !s.ok()) {
    // Only a CflViolated refusal gets the extra text naming the passing n_steps; any other error
    // is converted unchanged.
    if (s.error().kind != ErrorKind::CflViolated) return core_error_to_py(s.error());
    return make_py_error(ReportKind::CflViolated, s.error().display() + "; n_steps >= " +
                                                      format_shortest(wentzell_steps_needed(grid, t)) +
                                                      " passes for t = " + format_shortest(t));
  }
  // The sweep works on a copy, so a failed compute leaves w->state.values untouched.
  std::vector<double> values = w->state.values;
  const double c = w->c_reaction;
  QV_PY_ASSIGN(std::vector<double> next, compute([&] {
                 return evolve_wentzell(grid, std::move(values), c, source, t, t_offset);
               }));
  // The new values replace the state only after compute returns successfully.
  w->state.values = std::move(next);
  // Returns a new array built from the new state's values.
  return new_f64_array(w->state.values);
}

// A shared borrow, since size only reads the node count.
PyResult<Ref> wentzell_size(PyObject* self) {
  QV_PY_ASSIGN(Shared<WentzellState> w, WentzellClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(w->state.values.size()));
}

// Reports the step count the source holds, which is fixed when the object is built.
PyResult<Ref> wentzell_n_steps(PyObject* self) {
  QV_PY_ASSIGN(Shared<WentzellState> w, WentzellClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(w->source.n_steps()));
}

// The parameters the two constructors share, before the gamma argument.
#define QV_WENTZELL_PARAMS_DOC                                                                     \
  "Parameters\n"                                                                                   \
  "----------\n"                                                                                   \
  "domain_lo : float\n"                                                                            \
  "    Left boundary, the origin of the half-line, where the Wentzell condition holds.\n"         \
  "domain_hi : float\n"                                                                            \
  "    Right boundary (> domain_lo), reflecting.\n"                                                \
  "n_grid : int\n"                                                                                 \
  "    Number of nodes (>= 4).\n"                                                                  \
  "u0 : numpy.ndarray[float64] or list of float\n"                                                 \
  "    Initial values, length n_grid, all finite.\n"                                               \
  "n_steps : int\n"                                                                                \
  "    Chernoff steps per ``evolve`` call (>= 1).\n"                                               \
  "c_reaction : float\n"                                                                           \
  "    Boundary reaction c, finite and >= 0.\n"

// from_family is METH_CLASS; the other entries are instance methods. The all-null entry ends the
// table.
PyMethodDef kWentzellMethods[] = {
    fastcall_method<kFromFamilySpec, &wentzell_from_family>(
        "from_family",
        "from_family($cls, domain_lo, domain_hi, n_grid, u0, n_steps, c_reaction, family)\n--\n\n"
        "Build a ``WentzellV8`` whose gamma comes from a ``GammaFamily``.\n"
        "\n"
        "The family's kind and parameters are copied.  Every ``evolve(t, t_offset)`` expands them\n"
        "into gamma_k = gamma(t_offset + k*(t/n_steps)), so the left-endpoint freeze is right for\n"
        "every t and t_offset; the result is bit for bit that of the constructor with the schedule\n"
        "sampled at the same points.  Every expanded value must be finite and >= 0.\n"
        "\n" QV_WENTZELL_PARAMS_DOC
        "family : GammaFamily\n"
        "    For example ``GammaFamily.linear(0.5, 0.1)``.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "WentzellV8\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' for invalid geometry, len(u0) != n_grid or a negative c_reaction.\n"
        "    kind='`NanInf`' for a non-finite value in u0, c_reaction or the geometry.\n"
        "    kind='`OutOfDomain`' if n_steps == 0.\n"
        "TypeError\n"
        "    If family is not a GammaFamily or u0 is not a list of numbers.\n",
        METH_CLASS),
    fastcall_method<kEvolveSpec, &wentzell_evolve>(
        "evolve",
        "evolve($self, t, t_offset=0.0)\n--\n\n"
        "Advance by time t in n_steps steps and return the evolved grid.\n"
        "\n"
        "Step k uses gamma_k: the schedule's k-th value, or the family's value at\n"
        "t_k = t_offset + k*(t/n_steps).  Steps t/n_steps up to (domain_hi - domain_lo)**2/16 are\n"
        "accepted; the error is of first order in the grid spacing and in the step (see the\n"
        "class).  The interpreter lock is released during the sweep; the state is replaced only\n"
        "when the whole sweep succeeds.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time to advance, finite and > 0.\n"
        "t_offset : float, optional\n"
        "    Absolute start time for sampling a family (default 0.0); unused with a schedule.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    A new array with the evolved values.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t is not finite and > 0, an expanded family value is negative,\n"
        "    or a step reaches beyond the representable grid range.\n"
        "    kind='`NanInf`' if an expanded family value or the state is not finite, or a step's\n"
        "    result is not.\n"
        "    kind='`CflViolated`' if t/n_steps exceeds (domain_hi - domain_lo)**2/16; the message\n"
        "    names the n_steps that passes for this t.  The state is then unchanged.\n"),
    noargs_method<&wentzell_size>("size",
                                  "size($self)\n--\n\n"
                                  "Number of grid nodes.\n"
                                  "\n"
                                  "Returns\n"
                                  "-------\n"
                                  "int\n"),
    noargs_method<&wentzell_n_steps>("n_steps",
                                     "n_steps($self)\n--\n\n"
                                     "Number of Chernoff steps per ``evolve``.\n"
                                     "\n"
                                     "Returns\n"
                                     "-------\n"
                                     "int\n"),
    {nullptr, nullptr, 0, nullptr}};

// Built once, like GammaFamily's spec. Unlike it, this spec sets tp_new, which routes
// WentzellV8(...) through kNewSpec to wentzell_new.
const ClassSpec& WentzellClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "WentzellV8",
      .doc = "WentzellV8(domain_lo, domain_hi, n_grid, u0, n_steps, c_reaction, gamma_schedule)\n--\n\n"
             "Unit heat flow on [domain_lo, domain_hi] with a dynamic Wentzell boundary at domain_lo.\n"
             "\n"
             "Solves u_t = u_xx with u_t + gamma(t)*d_nu u + c*u = 0 at domain_lo (nu the outward\n"
             "normal, the half-line's origin) and a reflecting end at domain_hi.  Node 0 carries the\n"
             "boundary value and follows the discrete boundary equation\n"
             "\n"
             "    u0' = gamma*(u1 - u0)/h - c*u0,    h = (domain_hi - domain_lo)/(n_grid - 1),\n"
             "\n"
             "with (u1 - u0)/h the flux that the bulk hands to node 0.  One step\n"
             "over tau, with gamma frozen at the step's left endpoint, is of\n"
             "order 1: nodes 1 .. n_grid-1 take the unit-diffusion step with node 0 as a Dirichlet datum\n"
             "that moves linearly in time from its old to its new value, and node 0 receives exactly the\n"
             "mass h*(u_1 + ... + u_(n-2) + u_(n-1)/2) that they give up over the step; its new value is\n"
             "solved for implicitly.  The reaction is trapezoidal (Cayley) while c*tau <= 2 and weighted\n"
             "towards the new value beyond, so that on its own it multiplies u0 by\n"
             "max(0, (1 - c*tau/2)/(1 + c*tau/2)): a stiff reaction takes node 0 to the value the flux\n"
             "sustains in one step and never flips its sign.\n"
             "\n"
             "Measured against a method-of-lines solution (gamma = 1 + t/2, t = 0.2, u0 =\n"
             "exp(-10*(x - 0.3)**2) + 0.5), the largest error falls at first order in h.  c = 5: with\n"
             "tau = h/2 5.5e-3, 2.5e-3, 1.2e-3, 6.0e-4, 3.0e-4 on 26, 51, 101, 201, 401 nodes, with\n"
             "tau = h**2/2 4.2e-3, 2.1e-3, 1.0e-3, 5.2e-4, 2.6e-4, where it is the error of the discrete\n"
             "boundary equation; on a fixed grid (801 nodes) the part due to the step falls at least at\n"
             "first order in tau (measured from tau = 0.05 down to 7.8e-4).  c = 1e6 (c*tau from 50 to\n"
             "2e4): with tau = h/2 1.6e-2, 8.3e-3, 4.1e-3, 2.0e-3, 1.0e-3, with tau = h**2/2 3.7e-4,\n"
             "9.2e-5, 2.2e-5, 4.3e-6 (26 ... 201 nodes).  For c = 0 a constant is kept, and with gamma\n"
             "constant u0/gamma + h*(u_1 + ... + u_(n-2) + u_(n-1)/2) is conserved.  A c*tau beyond the\n"
             "doubles' range gives its limit, u0 = 0.\n"
             "\n"
             "The longest steps accepted are stable (below) but not accurate: their error is that of the\n"
             "step and does not fall with h.  The same data in the fewest steps accepted for t = 0.2\n"
             "(4 of 0.05 = 0.8 L**2/16): 1.9e-2 (c = 5) and 4.9e-2 (c = 1e6) on 26 ... 401 nodes, where\n"
             "the solution's largest value is 0.85 and 0.68.  u0 = cos 3x + 0.3 sin 17x, gamma = 1,\n"
             "t = 1/16 in one step of L**2/16: 0.24 against a largest value of 0.48 (c = 1e6) and 0.11\n"
             "to 0.12 against 0.72 (c = 5) on 26 ... 401 nodes; with tau = h/2 2.5e-3 and 2.9e-4 on 401\n"
             "nodes, with tau = h**2/2 1.9e-6 and 2.6e-4 (docs/figures/measured.md).\n"
             "\n"
             "Steps longer than L**2/16, L = domain_hi - domain_lo, are refused (CflViolated, naming the\n"
             "n_steps that passes): over a step much longer than the domain's diffusion time L**2 the\n"
             "bulk step keeps most of the state's deviation from node 0 (gamma = c = 0: one-step factors\n"
             "of the slowest modes 0.96 ... 0.9997 at tau = 10 ... 1000 L**2, exactly below exp(-24)),\n"
             "so a stiff reaction took max|u| to 1.7 max|u0| at tau = 100 L**2, and from tau = L**2/4 on\n"
             "the error is as large as the solution.  For the accepted steps no mode grows (spectral\n"
             "radius <= 1 measured on 5 and 26 nodes for gamma up to 1e300 and c*tau up to 6e10), and\n"
             "with u0 = cos 3x + 0.3 sin 17x on 41 nodes of [0, 1], gamma in {0, 1}, c from 0 to 1e6 and\n"
             "tau from 1e-6 to 1/16 no step raised max|u| above max|u0|.  That bound does not hold for\n"
             "every smooth state: sums of six random cosine modes exceeded it by up to 15% at steps from\n"
             "0.03 L**2 to the limit, and the state above by up to 1.4% with gamma >= 1e4 near\n"
             "tau = 1.6 h**2 (41 nodes, with and without reaction).\n"
             "\n"
             "The gamma schedule is the primary interface: gamma_schedule[k] is used in step k and\n"
             "must be sampled at t_k = t_offset + k*tau, tau = t/n_steps (sampling elsewhere gives a\n"
             "silent first-order error).  ``from_family`` expands a ``GammaFamily`` automatically.\n"
             "One space dimension (half-line) only.\n"
             "\n" QV_WENTZELL_PARAMS_DOC
             "gamma_schedule : numpy.ndarray[float64] or list of float\n"
             "    n_steps values, all finite and >= 0.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' for invalid geometry, len(u0) != n_grid or a negative c_reaction.\n"
             "    kind='`NanInf`' for a non-finite value in u0, the schedule, c_reaction or the geometry.\n"
             "    kind='`OutOfDomain`' for a negative schedule value, a schedule length other than\n"
             "    n_steps, or n_steps == 0.\n"
             "TypeError\n"
             "    If u0 or gamma_schedule is not a list of numbers.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kWentzellMethods,
      .tp_new = &new_entry<kNewSpec, &wentzell_new>,
  });
  return s;
}

#undef QV_WENTZELL_PARAMS_DOC

}  // namespace

}  // namespace quorvane::py

// Both classes are registered in the module under their Python names.
QV_REGISTER_CLASS(WentzellV8, WentzellClass)
QV_REGISTER_CLASS(GammaFamily, GammaFamilyClass)
