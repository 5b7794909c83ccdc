// AdaptivePI: a 1-D grid function evolved over a time t by substeps that a
// step-doubling error estimate and a PI controller choose.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "drift1d/adaptive_pi.hpp"
#include "drift1d/entering_doc.hpp"
#include "drift1d/kernel_keyword.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Payload of each AdaptivePI object: the grid function that evolve replaces and the integrator
// built once by a constructor. Every method below reaches it through borrow_shared or
// borrow_exclusive, never directly.
struct AdaptivePiState {
  GridFn1D<double> state;
  AdaptiveKernel integrator;
};

// Binds AdaptivePiState to the Python type. desc supplies the name, docstring, method table and
// the tp_new and mp_length entries that the class builder installs.
struct AdaptivePiClass : ClassBase<AdaptivePiClass, AdaptivePiState> {
  static const ClassSpec& desc();
};

// The grid function of a constructor: boundary, then u0 (GridMismatch "u0
// must be a numpy.ndarray[float64] or a sequence of n = 9 floats (one per
// node)" when it is not a sequence of numbers),
// then the grid checks, the length and the finiteness of u0; the copy and the
// checks of u0 as a compute phase.
PyResult<GridFn1D<double>> adaptive_state(double xmin, double xmax, std::size_t n, PyObject* u0_arg,
                                          std::string_view boundary) {
  // An unknown boundary name returns here, before u0 is touched. So AdaptivePI(0, 1, 9, "abc",
  // boundary="x") reports the boundary, not the u0 mismatch.
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // The converter captures n by value so that the mismatch message can name the expected count. It
  // runs inside compute_with_values before the compute lambda below is called.
  const auto convert = [n](PyObject* o) { return f64_sequence_or_mismatch(o, node_floats_wanted("u0", "n", n)); };
  // The lambda takes the converted vector by value and moves it into the grid function. Grid
  // construction happens inside it, so an invalid grid is reported only after u0 converted, and
  // u0's length and finiteness only after the grid is valid.
  return compute_with_values(u0_arg, convert, [&](std::vector<double> u0) -> Result<GridFn1D<double>> {
    QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(xmin, xmax, n, policy));
    // The poll is handed to GridFn1D::create for its pass over the n values.
    WorkPoll poll;
    return GridFn1D<double>::create("u0", grid, std::move(u0), poll);
  });
}

// The order of this table fixes the indices adaptive_new reads: xmin 0, xmax 1, n 2, u0 3, then
// the keyword-only kernel 4, tol_abs 5, tol_rel 6 and boundary 7. Reordering entries without
// changing those indices would read the wrong argument.
constexpr Param kNewParams[] = {{"xmin"},
                                {"xmax"},
                                {"n", kRequired, 4},
                                {"u0"},
                                {"kernel", kOptional | kKwOnly},
                                {"tol_abs", kOptional | kKwOnly},
                                {"tol_rel", kOptional | kKwOnly},
                                {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"AdaptivePI", "__new__", kNewParams};

// Errors come out in a fixed order: argument types, then boundary, u0 and grid, then the kernel
// name, then the tolerances. For example, kernel="heat9" with tol_abs=-1 reports the unknown
// kernel. The integrator is built only after every check has passed.
PyResult<Ref> adaptive_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  // The defaults heat2, 1e-6, 1e-4 and reflect must match the signature line in desc's docstring.
  QV_PY_ASSIGN(const std::string_view kernel, args.str_or(4, "heat2"));
  QV_PY_ASSIGN(const double tol_abs, args.f64_or(5, 1e-6));
  QV_PY_ASSIGN(const double tol_rel, args.f64_or(6, 1e-4));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(7, "reflect"));
  QV_PY_ASSIGN(GridFn1D<double> state, adaptive_state(xmin, xmax, n, args.get(3), boundary));
  // The kernel is parsed against state.grid, so it needs the grid function built on the line
  // above.
  QV_PY_ASSIGN(NamedKernel form, parse_kernel_keyword(kernel, state.grid));
  // The tolerances are validated here because adaptive_kernel is only reached with a pair that
  // check_pi_tolerances accepted.
  QV_PY_TRY(from_core(check_pi_tolerances(tol_abs, tol_rel)));
  AdaptiveKernel integrator = adaptive_kernel(std::move(form), tol_abs, tol_rel);
  return AdaptivePiClass::create(cls, AdaptivePiState{std::move(state), std::move(integrator)});
}

constexpr Param kWithArraysParams[] = {{"xmin"},
                                       {"xmax"},
                                       {"n", kRequired, 4},
                                       {"a"},
                                       {"b"},
                                       {"c"},
                                       {"c_norm_bound"},
                                       {"u0"},
                                       {"tol_abs", kOptional | kKwOnly},
                                       {"tol_rel", kOptional | kKwOnly},
                                       {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithArraysSpec{"AdaptivePI", "with_arrays", kWithArraysParams};

// with_arrays is registered with METH_STATIC, so the first argument is unused. The type object is
// fetched at the end instead of being passed in as in adaptive_new.
PyResult<Ref> adaptive_with_arrays(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  // All scalar arguments are read before any array, so a bad c_norm_bound or tolerance type fails
  // before u0 or the coefficient tables are converted.
  QV_PY_ASSIGN(const double c_norm_bound, args.f64(6));
  QV_PY_ASSIGN(const double tol_abs, args.f64_or(8, 1e-6));
  QV_PY_ASSIGN(const double tol_rel, args.f64_or(9, 1e-4));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(10, "reflect"));
  // The state is built before the coefficient tables, so grid and u0 errors precede any error in
  // a, b or c.
  QV_PY_ASSIGN(GridFn1D<double> state, adaptive_state(xmin, xmax, n, args.get(7), boundary));
  // Each table is checked against the same n, xmin and xmax as the grid. Only a gets
  // CoeffSign::kDiffusion, which matches the docstring's rule that a must be >= 0 at every node
  // while b and c may be negative.
  QV_PY_ASSIGN(SharedCoeff a, extract_coeff_table(args.get(3), "a", n, xmin, xmax, CoeffSign::kDiffusion));
  QV_PY_ASSIGN(SharedCoeff b, extract_coeff_table(args.get(4), "b", n, xmin, xmax));
  QV_PY_ASSIGN(SharedCoeff c, extract_coeff_table(args.get(5), "c", n, xmin, xmax));
  // The tolerance check comes after all three tables, so a bad table is reported before bad
  // tolerances.
  QV_PY_TRY(from_core(check_pi_tolerances(tol_abs, tol_rel)));
  // The coefficient tables are moved into the kernel, which is built on state.grid.
  ShiftChernoff1D kernel = shared_coeff_triple(std::move(a), std::move(b), std::move(c), c_norm_bound, state.grid);
  AdaptiveKernel integrator = AdaptivePiIntegrator<ShiftChernoff1D>::create(std::move(kernel), tol_abs, tol_rel);
  // A static method receives no cls, so the registered type object is looked up to create the
  // instance.
  QV_PY_ASSIGN(PyTypeObject * cls, AdaptivePiClass::type_object());
  return AdaptivePiClass::create(cls, AdaptivePiState{std::move(state), std::move(integrator)});
}

constexpr Param kEvolveParams[] = {{"t"}};
constexpr ArgSpec kEvolveSpec{"AdaptivePI", "evolve", kEvolveParams};

// Checks run in this order: t's type, then the exclusive borrow (which fails while another call
// holds the object), then t's range. A NaN t fails isfinite, t = 0 fails t > 0, and both give
// OutOfDomain.
PyResult<Ref> adaptive_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(Exclusive<AdaptivePiState> p, AdaptivePiClass::borrow_exclusive(self));
  if (!std::isfinite(t) || !(t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  // The loop runs on a copy, so a failed call keeps the state; the workspace
  // and pool of the integrator persist across calls.
  GridFn1D<double> work = p->state;
  AdaptiveKernel& integrator = p->integrator;
  // The exclusive borrow p stays held through the compute call, so no other caller can read or
  // replace the state while the loop runs.
  QV_PY_TRY(compute([&] { return evolve_adaptive(integrator, t, work); }));
  // Only the values are moved back. The grid of p->state is left as it was, and this line is
  // reached only if evolve_adaptive succeeded.
  p->state.values = std::move(work.values);
  // The returned array is built from the stored values, which the docstring describes as a copy.
  return new_f64_array(p->state.values);
}

// Backs len(obj) through mp_length. The result equals n because evolve never changes the number of
// values.
PyResult<std::size_t> adaptive_len(PyObject* self) {
  QV_PY_ASSIGN(Shared<AdaptivePiState> p, AdaptivePiClass::borrow_shared(self));
  return p->state.values.size();
}

// Spliced into the with_arrays and the class docstrings, so both describe the same tolerance rules
// that check_pi_tolerances enforces.
#define QV_TOLERANCE_PARAMS_DOC                                                                          \
  "tol_abs : float, optional, keyword-only\n"                                                            \
  "    Absolute part of the tolerance, finite and >= 0 (default 1e-6).\n"                                \
  "tol_rel : float, optional, keyword-only\n"                                                            \
  "    Relative part, finite and >= 0 (default 1e-4); tol_abs + tol_rel must be > 0, and\n"              \
  "    tol_abs = 0 gives pure relative control.\n"

#define QV_TOLERANCE_RAISES_DOC                                                                          \
  "    kind='`NanInf`' if tol_abs or tol_rel is not finite.\n"                                           \
  "    kind='`OutOfDomain`' if tol_abs or tol_rel is negative, or both are 0.\n"

// The table ends with the null sentinel that CPython uses to find the last entry. Only with_arrays
// is static; evolve is an instance method.
PyMethodDef kAdaptiveMethods[] = {
    fastcall_method<kEvolveSpec, &adaptive_evolve>(
        "evolve",
        "evolve($self, t)\n--\n\n"
        "Evolve the current state by time t with adaptive PI substeps and return it.\n"
        "\n"
        "Each call starts with the substep t/100 and a neutral controller memory; the instance\n"
        "keeps no counts of accepted or rejected substeps.  The interpreter lock is released\n"
        "during the adaptive loop; calls on this object from other threads fail with\n"
        "RuntimeError meanwhile.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time to advance, finite and > 0.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    The new state, n values (a copy).\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t <= 0 or t is not finite.\n"
        "    kind='`NanInf`' if the values are no longer finite.\n" QV_ENTERING_RAISES_DOC
        "    kind='`ConvergenceFailed`' if 100000 substep attempts do not reach t, or the\n"
        "    substep shrinks below what can advance the time (2**-52 * t, and for a subnormal t\n"
        "    eight units of the smallest double, about 4e-323, so t below about 4e-321 fails at\n"
        "    once); the message names the attempts, the last substep and the last error estimate.\n"
        "    On any error the state is left unchanged.\n" QV_INTERRUPT_RAISES_DOC("the state is")),
    fastcall_method<kWithArraysSpec, &adaptive_with_arrays>(
        "with_arrays",
        "with_arrays(xmin, xmax, n, a, b, c, c_norm_bound, u0, *, tol_abs=1e-6, tol_rel=1e-4, "
        "boundary=\"reflect\")\n--\n\n"
        "Adaptive stepping over the variable-coefficient shift kernel.\n"
        "\n"
        "Solves u_t = a(x) u_xx + b(x) u_x + c(x) u with the same controller and error\n"
        "estimate, for generators such as 1/2 sigma^2 S^2 u_SS + r S u_S - r u that the kernel\n"
        "keyword cannot reach (its \"shift\" form fixes a = 0.5, b = 0, c = 0).  The step is\n"
        "``Shift1D.with_arrays``'s, its moving drift sample the transport sample; under the\n"
        "\"linear\" boundary it solves ``Shift1D``'s far-field problem (the data continued by their\n"
        "line, the coefficients read at the nodes), a constant stays exactly that constant, and its\n"
        "attempts keep within the largest step the step limits of ``Shift1D`` pass (b = 1 + 0.3x,\n"
        "u0 = sin pi x + x/2, t = 1, tol_abs = 1e-7, tol_rel = 1e-6: 1.07e-4 and 1.06e-4 of the\n"
        "solution's size on 65 and 257 nodes from the continued-drift characteristics, u0 continued by\n"
        "the line of its three end nodes).\n"
        "\n"
        "Parameters\n"
        "----------\n" QV_GRID_PARAMS_DOC
        "a, b, c : numpy.ndarray[float64]\n"
        "    The coefficients sampled at the n nodes, finite; interpolated by Catmull-Rom\n"
        "    cubics.  a must be >= 0 at every node.\n"
        "c_norm_bound : float\n"
        "    Bound of |c| recorded as the kernel's growth estimate.\n" QV_U0_PARAM_DOC QV_TOLERANCE_PARAMS_DOC
            QV_BOUNDARY_PARAM_DOC
        "\n"
        "Returns\n"
        "-------\n"
        "AdaptivePI\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' for an invalid grid, a u0 that is not a sequence of numbers,\n"
        "    or an array whose length differs from n.\n"
        "    kind='`NanInf`' for NaN or Inf in u0, a, b or c, or a non-finite xmin or xmax.\n" QV_TOLERANCE_RAISES_DOC
        "    kind='`OutOfDomain`' for an unknown boundary, or a below 0 at a node, naming the first\n"
        "    (\"a must be >= 0 at every node; a[7] = -0.1 at x = 0.109375\"), after a's finiteness.\n",
        METH_STATIC),
    {nullptr, nullptr, 0, nullptr}};

// The spec is a function-local static, built once on the first call and shared by every later
// lookup. tp_new routes construction through kNewSpec's argument parsing to adaptive_new.
const ClassSpec& AdaptivePiClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "AdaptivePI",
      .doc = "AdaptivePI(xmin, xmax, n, u0, *, kernel=\"heat2\", tol_abs=1e-6, tol_rel=1e-4, "
             "boundary=\"reflect\")\n--\n\n"
             "PI-controller adaptive-step integrator for the 1-D kernels.\n"
             "\n"
             "Not a fixed-step Chernoff product: ``evolve`` chooses the substep sizes itself.  Each\n"
             "attempt compares one step of size h with two of size h/2 (step doubling) and accepts\n"
             "the two half steps when the estimated error is at most\n"
             "tol_abs + tol_rel * max(|u|_inf, |A|_inf); a proportional-integral controller\n"
             "proposes the next substep.  The tolerance bounds each substep's estimated error, not the\n"
             "error of the whole run, which adds those errors up as the equation carries them: where the\n"
             "equation grows what a step errs, the answer is off by that much more (data entering where\n"
             "the drift grows by e^30 under \"linear\", b = 1 + 0.3x, t = 100, tol_abs = 1e-7 and the\n"
             "default tol_rel: 0.125 of the solution's size; tol_rel = 1e-6: 0.0132).\n"
             "\n"
             "Parameters\n"
             "----------\n" QV_GRID_PARAMS_DOC QV_U0_PARAM_DOC
             "kernel : str, optional, keyword-only\n"
             "    \"heat2\" (default), \"heat4\", \"heat6\" (unit diffusion u_t = u_xx of orders 2, 4\n"
             "    and 6 in space), \"drift\" (transport u_t = 0.5 u_x, its feet sampled as\n"
             "    ``DriftReaction1D`` does, so it converges to that class's boundary limits: cos pi x on\n"
             "    33 nodes, reflect, t = 1: 2.2e-4 to 4.1e-4 at tol_abs from 1e-4 to 1e-8) or \"shift\"\n"
             "    (the shift kernel with a = 0.5, b = c = 0); case-sensitive.\n" QV_TOLERANCE_PARAMS_DOC QV_BOUNDARY_PARAM_DOC
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' for an invalid grid, len(u0) != n, or a u0 that is not a\n"
             "    sequence of numbers.\n"
             "    kind='`NanInf`' for NaN or Inf in u0, or a non-finite xmin or xmax.\n" QV_TOLERANCE_RAISES_DOC
             "    kind='`OutOfDomain`' for an unknown boundary or kernel.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kAdaptiveMethods,
      .tp_new = &new_entry<kNewSpec, &adaptive_new>,
      .mp_length = &len_entry<&adaptive_len>,
  });
  return s;
}

}  // namespace

// Registers the type under the Python name AdaptivePI.
QV_REGISTER_CLASS(AdaptivePI, AdaptivePiClass)

}  // namespace quorvane::py
