// ObstacleChernoff and ObstacleGammaV8: the 1-D obstacle problem u >= g, and
// the second difference of a value field on its inactive set.
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "drift1d/obstacle.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// A NaN default for level, so a missing level reaches the same finiteness checks as a given NaN or
// Inf; ObstacleGammaV8 then raises NanInf "level must be finite" in both cases.
constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

// ---- ObstacleChernoff ------------------------------------------------------------

using ObstaclePayload = State1DPayload<ObstacleChernoff>;

// The obstacle of ObstacleChernoff: the array when one is given (level then
// unread), else the level.
PyResult<Obstacle1D> chernoff_obstacle(const Args& args, std::size_t n, double level) {
  // With obstacle_array absent or None, the constant obstacle is built from level, and an error
  // from ConstantObstacle::create is turned into the matching Python error.
  if (!args.given_not_none(8)) {
    Result<ConstantObstacle> g = ConstantObstacle::create(level);
    if (!g.ok()) return core_error_to_py(g.error());
    return Obstacle1D(g.value());
  }
  // A failed conversion of obstacle_array is replaced by an OutOfDomain error asking for n floats,
  // so a non-numeric sequence is OutOfDomain here and not a TypeError; n is captured by value for
  // the deferred message.
  const auto convert = [n](PyObject* o) {
    return replace_failure(extract_f64_sequence(o), [n] {
      return make_py_error(ReportKind::OutOfDomain, node_floats_wanted("obstacle_array", "n", n));
    });
  };
  // The converter accepts any length, so the length is checked in the body. Example: n = 5 with
  // four values gives OutOfDomain naming obstacle_array 4 against n 5. This constructor reports
  // that mismatch as OutOfDomain, while ObstacleGammaV8 reports it as GridMismatch.
  return compute_with_values(args.get(8), convert, [&](std::vector<double> values) -> PyResult<Obstacle1D> {
    if (values.size() != n)
      return make_py_error(ReportKind::OutOfDomain, length_mismatch_text("obstacle_array", format_integer(values.size()),
                                                                         "n", format_integer(n)));
    // The converted vector is moved into the obstacle, and any error from ArrayObstacle::create is
    // mapped to a Python error.
    Result<ArrayObstacle> g = ArrayObstacle::create(std::move(values));
    if (!g.ok()) return core_error_to_py(g.error());
    return Obstacle1D(std::move(g).value());
  });
}

// Compile-time description handed to State1DClass: kernel type, Python name and docs, constructor
// parameters, the order, two evolve flags, construct and the extra methods listed after evolve.
struct ObstacleChernoffTraits {
  using Kernel = ObstacleChernoff;
  using Extra = NoExtra;
  static constexpr const char* kName = "ObstacleChernoff";
  static constexpr const char* kDoc =
      "ObstacleChernoff(xmin, xmax, n, u0, *, a=1.0, b=0.0, c=0.0, level=..., obstacle_array=None)\n--\n\n"
      "1-D obstacle (variational-inequality) Chernoff evolver: u_t = a u_xx + b u_x + c u with\n"
      "constant coefficients while u >= g.\n"
      "\n"
      "One step is the linear Chernoff step followed by the projection u <- max(u, g) at every\n"
      "node.  With b = 0 and c = 0 (the default) the linear step is the diffusion step of\n"
      "``Heat1D``; otherwise the Strang split D(tau/2) R(tau) D(tau/2) of that diffusion and the\n"
      "drift-reaction step of ``DriftReaction1D``, of global order 2 for the linear part.  The projection caps\n"
      "the order of the scheme at 1.  The boundary policy is always \"reflect\".\n"
      "\n"
      "Parameters\n"
      "----------\n" QV_GRID_PARAMS_DOC
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Exactly n finite initial values.\n"
      "a : float, optional, keyword-only\n"
      "    Diffusion coefficient, finite and > 0 (default 1.0).\n"
      "b : float, optional, keyword-only\n"
      "    Drift coefficient, finite (default 0.0).\n"
      "c : float, optional, keyword-only\n"
      "    Reaction coefficient, finite (default 0.0).\n"
      "level : float, optional, keyword-only\n"
      "    A constant obstacle g = level, finite; required unless obstacle_array is given.\n"
      "obstacle_array : numpy.ndarray[float64] or sequence of float, optional, keyword-only\n"
      "    A per-node obstacle g_i, n finite values; when given, level is ignored.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n.\n"
      "    kind='`NanInf`' for NaN or Inf in u0 or obstacle_array, a non-finite xmin or xmax, or a\n"
      "    missing or non-finite level without obstacle_array.\n"
      "    kind='`OutOfDomain`' if a <= 0, a, b or c is not finite, or obstacle_array is not a\n"
      "    sequence of numbers or its length differs from n.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n";
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order: always 1, because of the projection.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  static constexpr const char* kEvolveDoc =
      "evolve($self, t, n_steps=100)\n--\n\n"
      "Advance the state by time t with n_steps obstacle steps and return the new values.\n"
      "\n"
      "The interpreter lock is released while the steps run; calls on this object from other\n"
      "threads fail with RuntimeError meanwhile.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "t : float\n"
      "    Time to advance, finite and >= 0.\n"
      "n_steps : int, optional\n"
      "    Number of steps of size t / n_steps (>= 1, default 100).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n"
      "    The new values, each >= the obstacle at its node (a copy, equal to ``values()``).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if n_steps == 0, or t is negative or not finite.\n"
      "    kind='`NanInf`' if the values are no longer finite.\n"
      "    On any error the state is left unchanged.\n" QV_INTERRUPT_RAISES_DOC("the state is");
  // The value order() reports, matching its doc: the projection keeps the scheme at order 1.
  static constexpr std::size_t kOrder = 1;
  // evolve returns the new values, per kEvolveDoc.
  static constexpr bool kEvolveReturnsState = true;
  // t = 0 is accepted; kEvolveDoc asks only for t finite and >= 0.
  static constexpr bool kEvolvePositiveTime = false;
  // Positions here are the indices construct and chernoff_obstacle read: 0 xmin, 1 xmax, 2 n, 3
  // u0, 4 to 6 a, b, c, 7 level, 8 obstacle_array.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"a", kOptional | kKwOnly},
                                         {"b", kOptional | kKwOnly},
                                         {"c", kOptional | kKwOnly},
                                         {"level", kOptional | kKwOnly},
                                         {"obstacle_array", kOptional | kKwOnly}};

  // u0, then a, b, c, then the grid and the length of u0, then the obstacle.
  static PyResult<ObstaclePayload> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const double a, args.f64_or(4, 1.0));
    QV_PY_ASSIGN(const double b, args.f64_or(5, 0.0));
    QV_PY_ASSIGN(const double c, args.f64_or(6, 0.0));
    QV_PY_ASSIGN(const double level, args.f64_or(7, kNotGiven));
    // The coefficient checks sit inside the body, after u0 has converted and passed
    // check_u0_finite. A NaN in u0 is therefore reported before a bad a, and the grid is created
    // only once a, b and c pass.
    QV_PY_ASSIGN(GridFn1D<double> state,
                 compute_with_values(args.get(3), node_floats("u0", "n", g.n), [&](std::vector<double> u0) -> PyResult<GridFn1D<double>> {
                   QV_PY_TRY(check_u0_finite(u0));
                   if (!std::isfinite(a) || !(a > 0.0))
                     return make_py_error(ReportKind::OutOfDomain, "a must be finite and > 0");
                   if (!std::isfinite(b)) return make_py_error(ReportKind::OutOfDomain, "b must be finite");
                   if (!std::isfinite(c)) return make_py_error(ReportKind::OutOfDomain, "c must be finite");
                   Result<Grid1D<double>> grid = Grid1D<double>::create(g.xmin, g.xmax, g.n);
                   if (!grid.ok()) return core_error_to_py(grid.error());
                   WorkPoll poll;
                   Result<GridFn1D<double>> made = GridFn1D<double>::create("u0", *grid, std::move(u0), poll);
                   if (!made.ok()) return core_error_to_py(made.error());
                   return std::move(made).value();
                 }));
    // The obstacle is read only after the state is built, so an error in u0 or the coefficients
    // hides any obstacle error. Its length is checked against g.n, the same n the u0 converter
    // used.
    QV_PY_ASSIGN(Obstacle1D obstacle, chernoff_obstacle(args, g.n, level));
    // The kernel takes the state's grid; the payload pairs the semigroup wrapping it with that
    // state.
    ObstacleChernoff core = ObstacleChernoff::create(state.grid, a, b, c, std::move(obstacle));
    return ObstaclePayload{State1D<ObstacleChernoff>{
        ChernoffSemigroup<ObstacleChernoff>::with_default_steps(std::move(core)), std::move(state)}};
  }

  static std::span<const PyMethodDef> methods_after_evolve();
};

using ObstacleChernoffClass = State1DClass<ObstacleChernoffTraits>;

// Indices 0 to 2 read by active_set_adjoint_body: w_fwd, lam, tau.
constexpr Param kAdjointParams[] = {{"w_fwd"}, {"lam"}, {"tau"}};
constexpr ArgSpec kAdjointSpec{"ObstacleChernoff", "evolve_active_set_adjoint", kAdjointParams};

// Order of checks: tau must be a float, the receiver is borrowed shared, w_fwd and lam are
// converted, both lengths are checked (GridMismatch), then tau's range (OutOfDomain). The core
// call runs inside compute; nothing is written back to the payload.
PyResult<Ref> active_set_adjoint_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(const double tau, args.f64(2));
  QV_PY_ASSIGN(Shared<ObstaclePayload> p, ObstacleChernoffClass::borrow_shared(self));
  // n is taken from the current state's value count, the length both arrays must match.
  const std::size_t n = p->core.state.values.size();
  QV_PY_ASSIGN(std::vector<double> w_fwd, extract_node_floats(args.get(0), "w_fwd", "", n));
  QV_PY_ASSIGN(std::vector<double> lam, extract_node_floats(args.get(1), "lam", "", n));
  // w_fwd is checked before lam, so with both wrong only w_fwd is named. Example: n = 6 and
  // len(w_fwd) = 5 gives GridMismatch naming w_fwd 5 against n 6.
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>*>{"w_fwd", &w_fwd}, {"lam", &lam}})
    if (v->size() != n)
      return make_py_error(ReportKind::GridMismatch,
                           length_mismatch_text(name, format_integer(v->size()), "n", format_integer(n)));
  // Runs after the length checks, so a wrong length is reported before a bad tau. The negated
  // comparison also catches NaN.
  if (!std::isfinite(tau) || !(tau > 0.0)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and > 0");
  // Local copies of the kernel and the grid, which the compute body reads.
  const ObstacleChernoff core = p->core.semigroup.function();
  const Grid1D<double> grid = p->core.state.grid;
  QV_PY_ASSIGN(std::vector<double> next, compute([&]() -> Result<std::vector<double>> {
                 // Building the grid functions may fail; such errors return through compute's
                 // result rather than being raised here.
                 QV_ASSIGN_OR_RETURN(const GridFn1D<double> w, GridFn1D<double>::create(grid, std::move(w_fwd)));
                 QV_ASSIGN_OR_RETURN(const GridFn1D<double> l, GridFn1D<double>::create(grid, std::move(lam)));
                 // The output starts as n zeros, and the core call writes into it.
                 GridFn1D<double> out{grid, std::vector<double>(n, 0.0)};
                 ScratchPool<double> pool;
                 QV_TRY(core.apply_active_set_adjoint_into(w, l, out, tau, pool));
                 // A non-finite result from the core call becomes an error rather than being
                 // returned.
                 QV_TRY(check_all_finite(out.values));
                 return std::move(out.values);
               }));
  // next is copied into a new float64 array.
  return new_f64_array(next);
}

// Exposed through methods_after_evolve as a span that carries its length, so unlike kGammaMethods
// it has no sentinel entry.
const PyMethodDef kObstacleAfterEvolve[] = {fastcall_method<kAdjointSpec, &active_set_adjoint_body>(
    "evolve_active_set_adjoint",
    "evolve_active_set_adjoint($self, w_fwd, lam, tau)\n--\n\n"
    "The adjoint of one obstacle step for a backward (costate) sweep: not supported.\n"
    "\n"
    "The costate lam would be masked to the inactive set of the forward state (nodes where\n"
    "w_fwd lies strictly above the obstacle) and carried back by the transpose of the linear\n"
    "step over tau.  Neither linear step has a transpose, so after checking its arguments the\n"
    "method always fails with an \"unsupported operation: ...\" error.  The object is not\n"
    "changed.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "w_fwd : numpy.ndarray[float64] or sequence of float\n"
    "    The forward state, n finite values.\n"
    "lam : numpy.ndarray[float64] or sequence of float\n"
    "    The costate, n finite values.\n"
    "tau : float\n"
    "    Step size, finite and > 0.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    Never returned.\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`GridMismatch`' if w_fwd or lam does not have n values (checked first).\n"
    "    kind='`OutOfDomain`' if tau <= 0 or tau is not finite (checked next), and otherwise\n"
    "    always: \"unsupported operation: ...\".\n"
    "    kind='`NanInf`' if w_fwd or lam holds NaN or Inf.\n"
    "TypeError\n"
    "    If w_fwd or lam is not a sequence of numbers.\n")};

std::span<const PyMethodDef> ObstacleChernoffTraits::methods_after_evolve() { return kObstacleAfterEvolve; }

// ---- ObstacleGammaV8 -------------------------------------------------------------

struct ObstacleGammaState {
  // Kernel built with unit diffusion over grid. grid is kept beside it for n and for the checks of
  // inactive_gamma.
  ObstacleChernoff core;
  Grid1D<double> grid;
};

struct ObstacleGammaClass : ClassBase<ObstacleGammaClass, ObstacleGammaState> {
  static const ClassSpec& desc();
};

// Indices read by gamma_new: 0 domain_lo, 1 domain_hi, 2 n_grid, 3 level, 4 obstacle_array.
constexpr Param kGammaNewParams[] = {{"domain_lo"},
                                     {"domain_hi"},
                                     {"n_grid", kRequired, 4},
                                     {"level", kOptional | kKwOnly},
                                     {"obstacle_array", kOptional | kKwOnly}};
constexpr ArgSpec kGammaNewSpec{"ObstacleGammaV8", "__new__", kGammaNewParams};

// Checks run in order: finite bounds (NanInf), lo < hi (OutOfDomain), n_grid >= 4 (OutOfDomain),
// grid creation, then the obstacle. Example: (0.0, 1.0, 3) fails with "n_grid = 3; the grid needs
// at least 4 nodes" before any grid is built.
PyResult<Ref> gamma_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double lo, args.f64(0));
  QV_PY_ASSIGN(const double hi, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  QV_PY_ASSIGN(const double level, args.f64_or(3, kNotGiven));
  if (!std::isfinite(lo) || !std::isfinite(hi))
    return make_py_error(ReportKind::NanInf, "domain_lo and domain_hi must be finite");
  // Written as a negated comparison so that it states the required order; the bounds are already
  // known to be finite here.
  if (!(lo < hi)) return make_py_error(ReportKind::OutOfDomain, "domain_lo must be < domain_hi");
  if (n < 4)
    return make_py_error(ReportKind::OutOfDomain, "n_grid = " + format_integer(n) + "; the grid needs at least 4 nodes");
  Result<Grid1D<double>> grid = Grid1D<double>::create(lo, hi, n);
  if (!grid.ok()) return core_error_to_py(grid.error());
  // Default-constructed, then assigned in exactly one of the two branches below.
  Obstacle1D obstacle;
  // obstacle_array=None counts as absent, so level is used.
  if (args.given_not_none(4)) {
    const auto convert = node_floats("obstacle_array", "n_grid", n);
    QV_PY_ASSIGN(obstacle,
                 compute_with_values(args.get(4), convert, [&](std::vector<double> values) -> PyResult<Obstacle1D> {
                   // Unlike ObstacleChernoff, a wrong length here is GridMismatch. Example: n_grid
                   // = 8 with 7 values names obstacle_array 7 against n_grid 8.
                   if (values.size() != n)
                     return make_py_error(ReportKind::GridMismatch,
                                          length_mismatch_text("obstacle_array", format_integer(values.size()),
                                                               "n_grid", format_integer(n)));
                   Result<ArrayObstacle> g = ArrayObstacle::create(std::move(values));
                   if (!g.ok()) return core_error_to_py(g.error());
                   return Obstacle1D(std::move(g).value());
                 }));
  } else {
    // Covers both a missing level (the NaN default) and a given NaN or Inf. Example:
    // ObstacleGammaV8(0.0, 1.0, 10) with neither keyword raises NanInf.
    if (!std::isfinite(level)) return make_py_error(ReportKind::NanInf, "level must be finite");
    // Built directly here, without ConstantObstacle::create, because finiteness has just been
    // checked.
    obstacle = ConstantObstacle{level};
  }
  // The grid is copied twice: once into the unit-diffusion kernel, once into the state.
  return ObstacleGammaClass::create(
      cls, ObstacleGammaState{ObstacleChernoff::unit_diffusion(*grid, std::move(obstacle)), *grid});
}

// The single argument v at index 0.
constexpr Param kInactiveGammaParams[] = {{"v"}};
constexpr ArgSpec kInactiveGammaSpec{"ObstacleGammaV8", "inactive_gamma", kInactiveGammaParams};

// Gamma and the flags are left unset at allocation: the passes of
// apply_inactive_gamma_into write every node (under their polls).
struct InactiveGamma {
  // n doubles; an entry is meaningful only where defined holds true.
  std::unique_ptr<double[]> gamma;
  // n flags, true where Gamma was computed.
  std::unique_ptr<bool[]> defined;
  // Number of true flags, as returned by apply_inactive_gamma_into.
  std::size_t count;
};

// The receiver is borrowed shared, v is held, its length is checked while the lock is still held,
// then the compute body takes the values and runs the passes. gamma and defined are copied into
// new arrays, and a (gamma, defined, count) tuple is returned.
PyResult<Ref> inactive_gamma_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<ObstacleGammaState> p, ObstacleGammaClass::borrow_shared(self));
  const std::size_t n = p->grid.n;
  // hold_f64 may defer reading a bulk array, so the size check below uses the held length before
  // any value is taken.
  QV_PY_ASSIGN(HeldF64 held, hold_f64(args.get(0), node_floats("v", "", n)));
  if (held.size() != n)
    return make_py_error(ReportKind::GridMismatch,
                         length_mismatch_text("v", format_integer(held.size()), "n_grid", format_integer(n)));
  // Reading v, checking it and the O(n) passes: without the interpreter lock,
  // like the steps, each pass polled.
  QV_PY_ASSIGN(InactiveGamma r, compute([&]() -> Result<InactiveGamma> {
                 // A failed take returns through compute's result.
                 QV_ASSIGN_OR_RETURN(std::vector<double> v, held.take());
                 // The field is built and checked under polls; non-finite values surface from
                 // here.
                 QV_ASSIGN_OR_RETURN(const GridFn1D<double> field, polled_grid_fn("v", p->grid, std::move(v)));
                 InactiveGamma out{std::make_unique_for_overwrite<double[]>(n),
                                   std::make_unique_for_overwrite<bool[]>(n), 0};
                 // The returned count goes into out; the two spans cover the uninitialised buffers
                 // the passes fill.
                 QV_ASSIGN_OR_RETURN(out.count, p->core.apply_inactive_gamma_into(
                                                    field, std::span<double>(out.gamma.get(), n),
                                                    std::span<bool>(out.defined.get(), n)));
                 return out;
               }));
  // Each new array copies n values. If the second allocation fails, the Ref of the first releases
  // it on return.
  QV_PY_ASSIGN(Ref gamma, new_f64_array(r.gamma.get(), n));
  QV_PY_ASSIGN(Ref defined, new_bool_array(r.defined.get(), n));
  Ref count = Ref::steal(PyLong_FromSize_t(r.count));
  if (!count) return PendingError::fetch();
  // PyTuple_Pack takes its own references, so the three local Refs drop theirs on return.
  return Ref::steal(PyTuple_Pack(3, gamma.get(), defined.get(), count.get()));
}

PyResult<Ref> gamma_size_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ObstacleGammaState> p, ObstacleGammaClass::borrow_shared(self));
  // The node count fixed at construction.
  return Ref::steal(PyLong_FromSize_t(p->grid.n));
}

// Given to the class spec as a plain table, so it ends with the null sentinel that CPython method
// tables need.
PyMethodDef kGammaMethods[] = {
    fastcall_method<kInactiveGammaSpec, &inactive_gamma_body>(
        "inactive_gamma",
        "inactive_gamma($self, v)\n--\n\n"
        "Gamma = V'' on the open continuation set: (gamma, defined, count).\n"
        "\n"
        "Node i is defined when v lies strictly above the obstacle at i - 1, i and i + 1; there\n"
        "gamma[i] = (v[i+1] - 2 v[i] + v[i-1]) / h**2.  Both end nodes are never defined.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "v : numpy.ndarray[float64] or sequence of float\n"
        "    The current value field, n_grid finite values.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "gamma : numpy.ndarray[float64]\n"
        "    n_grid values: the central-difference V'' where defined is True, 0.0 elsewhere.\n"
        "defined : numpy.ndarray[bool]\n"
        "    n_grid flags; False means refused, never Gamma = 0.\n"
        "count : int\n"
        "    The number of nodes where Gamma is defined.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if len(v) != n_grid.\n"
        "    kind='`NanInf`' if v holds NaN or Inf.\n"
        "TypeError\n"
        "    If v is not a sequence of numbers.\n"),
    noargs_method<&gamma_size_body>("size",
                                    "size($self)\n--\n\n"
                                    "Return the number of grid nodes.\n"
                                    "\n"
                                    "Returns\n"
                                    "-------\n"
                                    "int\n"),
    {nullptr, nullptr, 0, nullptr}};

// The spec is built once, on the first call, and the same object is returned on every later call.
const ClassSpec& ObstacleGammaClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "ObstacleGammaV8",
      .doc = "ObstacleGammaV8(domain_lo, domain_hi, n_grid, *, level=..., obstacle_array=None)\n--\n\n"
             "The inactive-set Gamma = V'' of an obstacle problem.\n"
             "\n"
             "For a value field V >= g the second derivative exists only on the continuation\n"
             "(inactive) set where V > g; ``inactive_gamma`` computes it there by central\n"
             "differences and refuses every other node.\n"
             "\n"
             "Warning: Gamma is discontinuous at the free boundary.  ``defined[i] == False`` means\n"
             "that Gamma is refused at node i (active set, contact line, or the one-node guard band\n"
             "next to it) and does NOT mean gamma[i] == 0; consult ``defined`` before reading\n"
             "``gamma``.  No classical global Gamma exists.  One space dimension only.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "domain_lo : float\n"
             "    Left end of the grid, finite, < domain_hi.\n"
             "domain_hi : float\n"
             "    Right end of the grid, finite, > domain_lo.\n"
             "n_grid : int\n"
             "    Number of grid nodes (>= 4).\n"
             "level : float, optional, keyword-only\n"
             "    A constant obstacle g = level, finite; required unless obstacle_array is given.\n"
             "obstacle_array : numpy.ndarray[float64] or sequence of float, optional, keyword-only\n"
             "    A per-node obstacle of n_grid finite values; when given, level is ignored.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' if len(obstacle_array) != n_grid.\n"
             "    kind='`OutOfDomain`' if domain_lo >= domain_hi or n_grid < 4.\n"
             "    kind='`NanInf`' for non-finite bounds, NaN or Inf in obstacle_array, or a missing or\n"
             "    non-finite level without obstacle_array.\n"
             "TypeError\n"
             "    If obstacle_array is not a sequence of numbers.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kGammaMethods,
      .tp_new = &new_entry<kGammaNewSpec, &gamma_new>,
  });
  return s;
}

}  // namespace

// Registers both classes under their Python names.
QV_REGISTER_CLASS(ObstacleChernoff, ObstacleChernoffClass)
QV_REGISTER_CLASS(ObstacleGammaV8, ObstacleGammaClass)

}  // namespace quorvane::py
