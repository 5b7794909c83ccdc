// Heat1D: the unit-diffusion 1-D state, with variable-coefficient
// constructors, chunked evolution and a single-precision path.
#include <algorithm>
#include <string_view>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/heat_f32.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// Per-instance data beyond the shared 1-D state. The default F64 matters: `with_a_function` builds
// `Heat1DExtra{}`, so its instances never take the single-precision path.
struct Heat1DExtra {
  // Set only by `construct` from the dtype keyword. `evolve` reads it on every call to choose
  // between `evolve_state` and `evolve_unit_heat_f32`; `evolve_chunked_body` never reads it.
  Dtype precision = Dtype::F64;
};

using Heat1DPayload = State1DPayload<DiffusionChernoff, Heat1DExtra>;

// What a kept step size of Heat1D's variable coefficient takes (measured).
#define QV_HEAT1D_KEPT_BYTES_DOC                                                                         \
  "150 bytes per node at tau <= dx^2, 190 at 4 dx^2,\n300 at 16 dx^2 and 520 at 64 dx^2"

// Everything `Heat1DClass` (`State1DClass<Heat1DTraits>`) takes from this class: the name,
// docstrings, constructor parameters, `construct`, `evolve` and the two extra method tables. Those
// tables are defined at the end of the namespace.
struct Heat1DTraits {
  using Kernel = DiffusionChernoff;
  using Extra = Heat1DExtra;
  // The `ArgSpec`s below repeat the literal "Heat1D" rather than using `kName`, so a rename has to
  // change them as well.
  static constexpr const char* kName = "Heat1D";
  // The first line, up to "\n--\n\n", follows CPython's text-signature convention and becomes
  // `__text_signature__`. Its parameter order has to match `kNewParams`. The weights check out:
  // 7/12 + 2·3/16 + 2·1/48 = 1, so a constant state passes through a step unchanged.
  static constexpr const char* kDoc =
      "Heat1D(xmin, xmax, n, u0, *, boundary=\"reflect\", dtype=\"f64\")\n--\n\n"
      "Solves u_t = u_xx (unit diffusion a = 1) on [xmin, xmax] with n uniformly spaced nodes,\n"
      "by a second-order Chernoff step: each step averages the state sampled at x, x +- 2 sqrt(tau)\n"
      "and x +- 2 sqrt(3 tau) with the weights 7/12, 3/16 and 1/48, interpolated between nodes.\n"
      "\n"
      "Choosing n_steps: a step damps a variation only if sqrt(tau) is well below its wavelength w.\n"
      "With a = 1 it multiplies cos(2 pi x / w) by 7/12 + 3/8 cos(4 pi r) + 1/24 cos(4 sqrt(3) pi r),\n"
      "r = sqrt(tau)/w: 0.24 at r = 1/4 (exact 0.085), but 0.95, 0.92 and 0.996 at r = 1/2, 1 and 2.\n"
      "The default 100 steps have sqrt(tau) = sqrt(t)/10, so data that vary on the grid scale keep\n"
      "part of that variation: uniform random values on 201 nodes of [0, 1] are off by 5.2e-2 at\n"
      "t = 1 and by 0.23 at t = 100, where the exact solution lies within 8.2e-7 of its mean; with\n"
      "1,000 steps by 3.6e-11 and 6.9e-9.  With sqrt(tau) <= dx/2 (n_steps >= 4 t / dx**2) every\n"
      "step damps every grid mode.  Tables: docs/guide.md, \"Choosing n_steps for rough data\".\n"
      "\n"
      "With boundary=\"linear\" the samples beyond an end read the state's line there (end value\n"
      "plus the one-sided second-order slope), the far-field condition u_xx = 0 at the end.  Unless\n"
      "the solution is straight near the end the step converges to that problem at order 1/2 in\n"
      "tau, not 2 (its samples there read the line where the solution curves): on 101 nodes of\n"
      "[0, 1], t = 0.1, against the exact solution (u_xx solves the heat equation with u_xx = 0 at\n"
      "the ends), u0 = cos pi x + x/2 errs by 0.122, 0.064, 0.033, 0.019 at 25, 100, 400, 1600\n"
      "steps, and u0 = sin pi x + x/2, whose u_xx vanishes at the ends, by 0.105, 0.059, 0.032,\n"
      "0.019.\n"
      "\n"
      "Not thread-safe: the interpreter lock is released during ``evolve``, so other Python threads\n"
      "run meanwhile, but they must not share one instance without external locking; a call on an\n"
      "instance that is in use fails at once with RuntimeError.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      QV_U0_PARAM_DOC
      QV_BOUNDARY_PARAM_DOC
      "dtype : str or numpy float type, optional, keyword-only\n"
      "    \"f64\" (default) or \"f32\": precision of the ``evolve`` computation; also\n"
      "    numpy.float64 / numpy.float32 or their numpy.dtype.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n, grid nodes\n"
      "    xmin + i*h that coincide (the message shows h), and with dtype=\"f32\" bounds\n"
      "    beyond the single-precision range, equal once rounded to single precision, or\n"
      "    nodes that coincide in single precision.\n"
      "    kind='`NanInf`' if u0 holds NaN or Inf, or xmin or xmax is not finite.\n"
      "    kind='`OutOfDomain`' for other domain preconditions, an unknown boundary or dtype.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n";
  // Zero here. The image-method traits set 1 or 2 and pair it with a `kOrderDoc`, which this class
  // does not define.
  static constexpr std::size_t kOrder = 0;
  // The index of each entry is the position `construct` reads: u0 at 3, boundary at 4, dtype at 5.
  // `read_grid_args` takes the first three. Inserting or reordering entries shifts all of these
  // reads.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"boundary", kOptional | kKwOnly},
                                         {"dtype", kOptional | kKwOnly}};

  // The boundary and dtype are parsed before u0 is converted, so an unknown keyword value is
  // reported before any problem with u0. The single-precision grid check runs last, on the
  // finished state.
  static PyResult<Heat1DPayload> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    // An absent boundary reads as "reflect". `parse_boundary_policy` still validates any text that
    // is given.
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(4, "reflect"));
    // Position 5 is first reduced to text by `dtype_text`, so string and numpy-type spellings all
    // reach the single parser on the next lines.
    QV_PY_ASSIGN(const std::string dtype, dtype_text(args, 5));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    QV_PY_ASSIGN(const Dtype precision, parse_dtype(dtype));
    // `with_u0` hands the lambda the converted u0 by value; the lambda moves it into the state.
    // The lambda's own failure passes through `QV_PY_ASSIGN` unchanged.
    QV_PY_ASSIGN(State1D<DiffusionChernoff> core, with_u0(args, 3, g.n, [&](std::vector<double> u0) {
                   // The state starts with `kDefaultStateSteps` recorded as its step count, under
                   // the parsed boundary policy.
                   return build_diffusion_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax);
                 }));
    // The single-precision steps need the grid in float too: refused here
    // rather than by the first evolve.
    if (precision == Dtype::F32) {
      // The narrowed grid is dropped once built, because `evolve` passes the double grid to
      // `evolve_unit_heat_f32` on every call. Only whether it can be built matters here.
      const Result<Grid1D<float>> narrow = single_precision_grid(core.state.grid);
      // On failure no payload is built, so no instance exists whose every f32 `evolve` would fail.
      if (!narrow.ok()) return core_error_to_py(narrow.error());
    }
    // `Extra{precision}` is the only place a non-default precision enters a payload in this file.
    return Heat1DPayload{std::move(core), nullptr, Extra{precision}};
  }

  // The frame's loop, or on a dtype="f32" instance the single-precision one,
  // which leaves the kernel and its recorded step count as they were.
  static PyResult<void> evolve(Heat1DPayload& p, double t, std::size_t n_steps) {
    // Double-precision instances, including every `with_a_function` instance, go through the
    // shared loop and return at once.
    if (p.extra.precision == Dtype::F64) return evolve_state(p, t, n_steps);
    // References into the payload are captured by the lambda below. The values are only read
    // during the compute; they are written only after it succeeds.
    const Grid1D<double>& grid = p.core.state.grid;
    const std::vector<double>& values = p.core.state.values;
    QV_PY_ASSIGN(std::vector<double> out, compute([&] { return evolve_unit_heat_f32(grid, values, t, n_steps); }));
    // Only the values are replaced. The kernel and its recorded step count stay as they were,
    // unlike on the F64 branch.
    p.core.state.values = std::move(out);
    return {};
  }

  // "$self" in the text signature marks this as a method, so the signature shows t and n_steps.
  static constexpr const char* kEvolveDoc =
      "evolve($self, t, n_steps=100)\n--\n\n"
      "Advance the state by time t using n_steps Chernoff iterations.\n"
      "\n"
      "The interpreter lock is released during the compute loop so that other Python threads\n"
      "progress.  With dtype=\"f32\" the compute runs in single precision (serially, under the\n"
      "instance's boundary policy) and the state is updated from the single-precision result.\n"
      "A coefficient callable (``with_a_function``) that raises ends the call with its own\n"
      "exception.  With a variable coefficient (``with_a_array``, ``with_a_function``) the step\n"
      "t / n_steps must lie within the step limit stated there.\n"
      "\n" QV_VARIABLE_EVOLVE_SECTIONS_DOC;

  // The step limit "max(sqrt(tau), 2 dx)" and `QV_HEAT1D_KEPT_BYTES_DOC` also appear in the
  // `with_a_function` docstring below, so a change to either must be made in both places.
  static constexpr const char* kWithAArrayDoc =
      QV_WITH_A_ARRAY_SIGNATURE
      "Create a Heat1D for u_t = (a u_x)_x-type diffusion from pre-sampled a(x_i).\n"
      "\n"
      "The coefficient tables never take the interpreter lock, so ``evolve`` runs fully without it.\n"
      "\n" QV_VARIABLE_STEP_LIMIT_DOC("max(sqrt(tau), 2 dx)", QV_HEAT1D_KEPT_BYTES_DOC) "\n"
      QV_WITH_A_ARRAY_SECTIONS_DOC("Heat1D");

  // Defined only after the method tables at the end of the namespace. Those tables name
  // `evolve_chunked_body`, which uses `Heat1DClass` and therefore needs this struct to be complete
  // first.
  static std::span<const PyMethodDef> methods_after_evolve();
  static std::span<const PyMethodDef> extra_methods();
};

using Heat1DClass = State1DClass<Heat1DTraits>;

// ---- evolve_chunked ------------------------------------------------------------

constexpr Param kEvolveChunkedParams[] = {
    {"t"}, {"total_steps", kRequired, 1}, {"chunk_steps", kRequired, 1}, {"progress", kOptional}};
// A namespace-scope constexpr because `fastcall_method` takes it as a template argument.
constexpr ArgSpec kEvolveChunkedSpec{"Heat1D", "evolve_chunked", kEvolveChunkedParams};

// Calls progress(done, total) with two new Python ints. The callback's return value is released
// unread, and all three references are owned by `Ref` and released on every return path.
PyResult<void> report_progress(PyObject* progress, std::size_t done, std::size_t total) {
  Ref d = Ref::steal(PyLong_FromSize_t(done));
  // Each failed allocation or call returns the Python exception that is pending at that moment.
  if (!d) return PendingError::fetch();
  Ref tot = Ref::steal(PyLong_FromSize_t(total));
  if (!tot) return PendingError::fetch();
  // The trailing nullptr ends the variadic argument list that `PyObject_CallFunctionObjArgs`
  // requires.
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(progress, d.get(), tot.get(), nullptr));
  // An exception raised by progress is fetched as it is, so the caller sees it unchanged.
  if (!r) return PendingError::fetch();
  return {};
}

// All chunks run on local copies of the kernel, grid and values. The instance's semigroup and
// values are written only after every chunk and the semigroup rebuild have succeeded, so any error
// leaves the instance as it was. The precision is never consulted, so an f32 instance is stepped
// in double here.
PyResult<Ref> evolve_chunked_body(PyObject* self, const Args& args) {
  // Exclusive access is held for the whole call, progress callbacks included. A callback that
  // calls back into this instance therefore meets the in-use check.
  QV_PY_ASSIGN(Exclusive<Heat1DPayload> p, Heat1DClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::size_t total, args.usize(1));
  QV_PY_ASSIGN(const std::size_t chunk, args.usize(2));
  // An absent progress and an explicit None are treated alike: no callback is made.
  PyObject* progress = args.given_not_none(3) ? args.get(3) : nullptr;
  QV_PY_TRY(check_evolve_args(t, total, "t", "total_steps"));
  // With chunk == 0, m would be 0 on every pass, so done would never advance and the loop would
  // never end.
  if (chunk == 0) return make_py_error(ReportKind::OutOfDomain, "chunk_steps must be >= 1");

  const CallbackCall call(p->callback_errors.get());
  DiffusionChernoff kernel = p->core.semigroup.function();
  // A copy, so the compute lambda never reads the grid through the payload.
  const Grid1D<double> grid = p->core.state.grid;
  // The working state. It is moved into each chunk and moved back out of each chunk's result.
  std::vector<double> carried = p->core.state.values;
  // One tau for the whole call: the arithmetic equals evolve(t, total_steps).
  const double tau = t / static_cast<double>(total);
  std::size_t done = 0;
  while (done < total) {
    // The last chunk takes whatever remains. In the example above, 10 − 8 = 2.
    const std::size_t m = std::min(chunk, total - done);
    // The carried values move into the chunk: on failure nothing is written
    // back, so they are not needed again.
    QV_PY_ASSIGN(CoreOutcome<std::vector<double>> out, compute([&] {
                   return CoreOutcome<std::vector<double>>{
                       run_state_steps(kernel, grid, std::move(carried), tau, m)};
                 }));
    // Nothing is written back. The instance keeps its semigroup and values from before the call.
    if (!out.result.ok()) return step_error_to_py(out.result.error(), p->callback_errors.get());
    carried = std::move(out.result).value();
    done += m;
    // Progress is called after every chunk, the last one included, where done equals total.
    // Because the write-back follows the loop, an exception here leaves the instance unchanged.
    if (progress != nullptr) QV_PY_TRY(report_progress(progress, done, total));
  }
  // The new semigroup records total as its step count. This is the last step that can fail, and it
  // comes before any write to the instance.
  Result<ChernoffSemigroup<DiffusionChernoff>> sg = ChernoffSemigroup<DiffusionChernoff>::create(kernel, total);
  if (!sg.ok()) return core_error_to_py(sg.error());
  // The semigroup is written first and the values second. Nothing between the two writes can fail.
  p->core.semigroup = std::move(sg).value();
  p->core.state.values = std::move(carried);
  // Returns a new reference to None.
  return Ref::ref(Py_None);
}

// ---- with_a_function --------------------------------------------------------------

constexpr Param kWithAFunctionParams[] = {{"xmin"}, {"xmax"},         {"n", kRequired, 4},
                                          {"a"},    {"a_prime"},      {"a_double_prime"},
                                          {"a_norm_bound"}, {"u0"},   {"boundary", kOptional | kKwOnly}};
// Used as a template argument of `fastcall_method` in `kHeat1DExtra`.
constexpr ArgSpec kWithAFunctionSpec{"Heat1D", "with_a_function", kWithAFunctionParams};

// Registered with METH_STATIC, so the first argument is not an instance and is ignored. The
// positions read are: bound 6, u0 7, boundary 8, and the callables 3 to 5.
PyResult<Ref> with_a_function_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  // Read as a float and handed to `build_varcoef_diffusion_state`; nothing in this function checks
  // it against a.
  QV_PY_ASSIGN(const double bound, args.f64(6));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // A single slot shared by all three callables and the payload, held through `shared_ptr` so that
  // each holder keeps it alive.
  auto slot = std::make_shared<CallbackErrorSlot>();
  HeldCallables callables;
  // Positions 3, 4 and 5 are a, a_prime and a_double_prime, in that order.
  auto wrap = [&](std::size_t i) { return callables.wrap(args.get(i), slot); };
  SharedCoeff a = wrap(3), a_prime = wrap(4), a_double_prime = wrap(5);
  // The closures live on in `callables`, so none is released in the phase.
  QV_PY_ASSIGN(Heat1DPayload p, with_u0(args, 7, g.n, [&](std::vector<double> u0) {
                 // `Heat1DExtra{}` leaves the precision at F64, because `with_a_function` has no
                 // dtype keyword.
                 return state_payload(build_varcoef_diffusion_state(g.n, std::move(u0), policy, g.xmin, g.xmax, bound,
                                                                    std::move(a), std::move(a_prime),
                                                                    std::move(a_double_prime)),
                                      Heat1DExtra{}, slot);
               }));
  // Reached only on success. If `with_u0` fails, `callables` is destroyed when the function
  // returns.
  p.callables = std::move(callables);
  // Wraps the payload, with its callables and slot, into the new Python object.
  return Heat1DClass::create_from(std::move(p));
}

// Returned by `methods_after_evolve`. The docstring's claim that results match in double precision
// on an f32 instance fits `evolve_chunked_body`, which never reads the precision.
const PyMethodDef kHeat1DAfterEvolve[] = {fastcall_method<kEvolveChunkedSpec, &evolve_chunked_body>(
    "evolve_chunked",
    "evolve_chunked($self, t, total_steps, chunk_steps, progress=None)\n--\n\n"
    "Run total_steps Chernoff iterations of size t / total_steps in chunks of chunk_steps.\n"
    "\n"
    "The interpreter lock is released for each chunk's compute and taken back to call\n"
    "progress(done, total) between chunks.  The result is bit-identical to\n"
    "``evolve(t, total_steps)`` in double precision (also on a dtype=\"f32\" instance); chunking\n"
    "only changes when the lock is released.  Smaller chunks yield the lock more often at a\n"
    "slightly higher cost.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "t : float\n"
    "    Time to advance, finite and >= 0.\n"
    "total_steps : int\n"
    "    Total number of steps (>= 1).\n"
    "chunk_steps : int\n"
    "    Steps per chunk (>= 1).\n"
    "progress : callable, optional\n"
    "    Called as progress(done, total) after each chunk, with the lock held.  An exception it\n"
    "    raises propagates unchanged and stops the evolution; nothing is written back.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`OutOfDomain`' for t < 0 or not finite, total_steps == 0 or chunk_steps == 0.\n"
    "    kind='`NanInf`' if the values are no longer finite.\n"
    "    On any error the state is left unchanged.\n"
    QV_INTERRUPT_RAISES_DOC("the state is"))};

// Returned by `extra_methods`. METH_STATIC makes `with_a_function` callable on the class itself,
// matching the self-less signature in its docstring.
const PyMethodDef kHeat1DExtra[] = {fastcall_method<kWithAFunctionSpec, &with_a_function_body>(
    "with_a_function",
    "with_a_function(xmin, xmax, n, a, a_prime, a_double_prime, a_norm_bound, u0, *, "
    "boundary=\"reflect\")\n--\n\n"
    "Create a Heat1D whose coefficient a(x) and its derivatives are Python callables.\n"
    "\n"
    "a(x) must be positive on [xmin, xmax]; a_prime and a_double_prime are its first and second\n"
    "derivatives; they are taken to depend on x only.  Each call re-acquires the interpreter lock\n"
    "(a few microseconds or more).  The callables are called about ten times per node when a step\n"
    "size is first used; the step's weights are then kept (see below) and later steps of that size\n"
    "call no Python code.  ``with_a_array`` evaluates tables instead.\n"
    "\n" QV_VARIABLE_STEP_LIMIT_DOC("max(sqrt(tau), 2 dx)", QV_HEAT1D_KEPT_BYTES_DOC) "\n"
    "Parameters\n"
    "----------\n"
    QV_GRID_PARAMS_DOC
    "a, a_prime, a_double_prime : callable\n"
    "    Functions float -> float.  An exception raised by one of them (or a result that is not\n"
    "    a float) ends ``evolve`` with that exception; the state is left unchanged.\n"
    "a_norm_bound : float\n"
    "    Upper bound of |a| (diagnostics; not checked).\n"
    QV_U0_PARAM_DOC
    QV_BOUNDARY_PARAM_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "Heat1D\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n.\n"
    "    kind='`NanInf`' if u0 holds NaN or Inf, or xmin or xmax is not finite.\n"
    "    kind='`OutOfDomain`' for an unknown boundary.\n"
    "TypeError\n"
    "    If u0 is not a sequence of numbers.\n",
    METH_STATIC)};

// These definitions come after both tables, which they return as spans of one entry each.
std::span<const PyMethodDef> Heat1DTraits::methods_after_evolve() { return kHeat1DAfterEvolve; }
std::span<const PyMethodDef> Heat1DTraits::extra_methods() { return kHeat1DExtra; }

}  // namespace

// Registers `Heat1DClass` under the name Heat1D.
QV_REGISTER_CLASS(Heat1D, Heat1DClass)

}  // namespace quorvane::py
