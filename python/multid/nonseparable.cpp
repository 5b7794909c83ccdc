// NonSeparable2D and NonSeparable2DAniso: stateful evolvers of
// ∂t u = ∂xx u + ∂yy u + β(x, y)·∂x∂y u on a rectangle by the five-leg step of
// NonSeparableMixedChernoff, with a constant coupling c or a sampled β.
//
// Besides the grid, array and step checks, both refuse an ill-posed coupling
// (|β| > 2 makes ∂xx + ∂yy + β∂x∂y non-elliptic) and an explicit
// beta_norm_bound below the largest |β| sample (it would let β act unchecked,
// or switch a non-zero mixed term off).
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "multid/grid_heat.hpp"
#include "multid/grid_heat_docs.hpp"
#include "multid/nonseparable_mixed/mod.hpp"

namespace quorvane::py {

namespace {

// State of both classes: the step operator, the current grid function (grid plus flat values, x
// fastest) and the node counts read by len and repr.
struct NonSeparablePayload {
  NonSeparableMixedChernoff core;
  GridFn2D<double> state;
  std::size_t nx;
  std::size_t ny;
};

// The flat conversion of the values `name` at the n nodes of the grid: an
// object that is no sequence of floats is GridMismatch "u0 must be a
// numpy.ndarray[float64] or a sequence of 16 floats (the grid has 4 x 4 = 16
// nodes)".
auto flat_2d(const ExtentProduct& n, const char* name) {
  // Captures the extent product by value and the name pointer, which callers pass as string
  // literals. The converter therefore stays valid after flat_2d returns.
  return [n, name](PyObject* o) { return f64_sequence_or_mismatch(o, grid_floats_wanted(name, n)); };
}

// u0 of NonSeparable2D and with_beta_array (an (nx, ny) array read by index,
// see shaped_grid_state, or flat), held for a compute phase: GridMismatch "u0
// must be a numpy.ndarray[float64] or a sequence of 16 floats (the grid has
// 4 x 4 = 16 nodes)", GridMismatch "u0 has 15 values; the grid has 4 x 4 = 16
// nodes".
// take_finite_values then refuses NaN and Inf (NanInf "u0 contains NaN or Inf")
// without the lock.
PyResult<HeldF64> hold_u0_2d(PyObject* object, std::size_t nx, std::size_t ny) {
  // Extents in (nx, ny) order: the shape an array of u0 must have to be read by index.
  const std::size_t extents[] = {nx, ny};
  const ExtentProduct n = extent_product(extents);
  QV_PY_ASSIGN(HeldF64 u0, hold_grid_state(object, extents, "u0", flat_2d(n, "u0")));
  // An overflowing product fails whatever the length. For example, nx = ny = 4 needs exactly 16
  // values.
  if (!n.fits || u0.size() != n.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("u0", u0.size(), n));
  return u0;
}

// A β table's samples over the grid's rectangle, held: GridMismatch
// "beta_values must be a numpy.ndarray[float64] or a sequence of 16 floats
// (the grid has 4 x 4 = 16 nodes)", GridMismatch "beta_values has 15 values;
// the grid has 4 x 4 = 16 nodes"; take_finite_values then gives NanInf
// "beta_values contains NaN or Inf".
PyResult<HeldF64> hold_coeff_samples_2d(PyObject* object, std::size_t nx, std::size_t ny) {
  const std::size_t extents[] = {nx, ny};
  const ExtentProduct n = extent_product(extents);
  // β goes through hold_f64 with the flat converter, not through hold_grid_state as u0 does.
  QV_PY_ASSIGN(HeldF64 v, hold_f64(object, flat_2d(n, "beta_values")));
  if (!n.fits || v.size() != n.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("beta_values", v.size(), n));
  return v;
}

// Wraps the samples in a shared const vector inside a SampledCoeff2D spanning the grid's rectangle
// and counts, so handles to the coefficient share one table.
SharedCoeff2D coeff_table_2d(std::vector<double> samples, const AxisArgs<2>& in) {
  return std::make_shared<const SampledCoeff2D>(std::make_shared<const std::vector<double>>(std::move(samples)),
                                                in.lo[0], in.hi[0], in.n[0], in.lo[1], in.hi[1], in.n[1]);
}

// max |v|, polled for Ctrl-C (a β table of millions of samples).
PyResult<double> max_abs(const std::vector<double>& v) {
  // Starts at 0, so an empty table gives 0. The inputs were already scanned for NaN and Inf.
  double m = 0.0;
  WorkPoll poll;
  for (const double x : v) {
    m = std::fmax(m, std::fabs(x));
    // Every element ticks the poll. An interruption returns its error at once, with no maximum.
    QV_PY_TRY(from_core(poll.tick()));
  }
  return m;
}

// |β| <= 2 everywhere (ellipticity).
PyResult<void> check_beta_ellipticity(const std::vector<double>& beta) {
  // A max|β| of exactly 2.0 passes; 2.0001 gives OutOfDomain.
  QV_PY_ASSIGN(const double m, max_abs(beta));
  if (m > 2.0)
    return make_py_error(ReportKind::OutOfDomain, "beta_values must be in [-2, 2] (ellipticity)");
  return {};
}

// The sampled-β core: the bound (given, or 1.1·max|β|), the grid, then
// NonSeparableMixedChernoff::create, then a given bound below max|β| refused.
PyResult<NonSeparablePayload> sampled_beta_payload(const AxisArgs<2>& in, const BoundaryPolicy<double>& policy,
                                                   std::vector<double> u0, std::vector<double> beta,
                                                   std::optional<double> given_bound) {
  // max|β| serves as the base of the default bound and as the floor for a given one.
  QV_PY_ASSIGN(const double m, max_abs(beta));
  // Without a given bound, max|β| = 1.5 gives 1.65 and an all-zero table gives 0. A given bound is
  // used as it is here, even when below max|β|.
  const double bound = given_bound ? *given_bound : (m == 0.0 ? 0.0 : 1.1 * m);
  // Builds both axis grids under the boundary policy; their errors return before the core is
  // built.
  QV_PY_ASSIGN(const auto axes, build_axes(in, policy));
  const Grid2D<double> grid{axes[0], axes[1]};
  // Unit diffusion on each axis, the sampled β and the bound. A refusal from create is converted
  // and returned before the bound check below.
  Result<NonSeparableMixedChernoff> core =
      NonSeparableMixedChernoff::create(DiffusionChernoff::unit(grid.x), DiffusionChernoff::unit(grid.y),
                                        coeff_table_2d(std::move(beta), in), grid, bound);
  if (!core.ok()) return core_error_to_py(core.error());
  // Checked after create, so create's own errors are reported first. For example, beta_norm_bound
  // = 1.0 with max|β| = 1.5 gives OutOfDomain here.
  if (given_bound && *given_bound < m)
    return make_py_error(ReportKind::OutOfDomain, "beta_norm_bound must be >= max|beta|");
  // The core, the grid with u0 moved in, and the counts for len and repr.
  return NonSeparablePayload{std::move(core).value(), GridFn2D<double>{grid, std::move(u0)}, in.n[0], in.n[1]};
}

// ---- the shared methods ----------------------------------------------------------------

template <class Class>
PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  // Borrows exclusively, then checks n_steps before t, so n_steps = 0 with t = -1 reports the
  // n_steps error. Core, grid and values are copied so compute never touches the payload. For
  // example, t = 0.5 over 100 steps gives tau = 0.005.
  QV_PY_ASSIGN(Exclusive<NonSeparablePayload> p, Class::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 100));
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(t) || !(t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  // Copy of the operator for the compute phase; the stored core is not modified.
  const NonSeparableMixedChernoff core = p->core;
  const Grid2D<double> grid = p->state.grid;
  std::vector<double> values = p->state.values;
  const double tau = t / static_cast<double>(n_steps);
  QV_PY_ASSIGN(std::vector<double> out,
               compute([&] { return evolve_alternating(core, grid, std::move(values), n_steps, tau); }));
  // The result array is built before the state is replaced, so a failure here still leaves the
  // state unchanged, as the evolve docstring states.
  QV_PY_ASSIGN(Ref array, new_f64_array(out));
  // Stored only after the returned array exists, so both hold the same values.
  p->state.values = std::move(out);
  return array;
}

// Number of nodes nx*ny, for example 16 on a 4 x 4 grid, not a count of values. A product that
// does not fit returns PendingError::overflow_error().
template <class Class>
PyResult<std::size_t> len_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<NonSeparablePayload> p, Class::borrow_shared(self));
  const std::size_t extents[] = {p->nx, p->ny};
  const ExtentProduct n = extent_product(extents);
  if (!n.fits) return PendingError::overflow_error();
  return n.value;
}

// Shared by the evolve specs of both classes: t is required and n_steps is optional, with 100 used
// when it is absent.
constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};

// Docstring of evolve. `extra` ends its first paragraph; NonSeparable2D uses it to add the note
// about the interpreter lock.
#define QV_NONSEP_EVOLVE_DOC(extra)                                                                      \
  "evolve($self, t, n_steps=100)\n--\n\n"                                                               \
  "Evolve the current state by time t with n_steps Chernoff steps of size t / n_steps; the result\n"     \
  "becomes the state and is returned as a flat float64 array of length nx*ny, x fastest." extra "\n"    \
  "\n"                                                                                                   \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "t : float\n"                                                                                          \
  "    Time to advance, finite and > 0.\n"                                                               \
  "n_steps : int, optional\n"                                                                            \
  "    Number of steps (>= 1, default 100).\n"                                                           \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  "numpy.ndarray[float64]\n"                                                                             \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if n_steps == 0 or t is not finite and > 0.\n"                               \
  "    kind='`CflViolated`' if 4 * (t / n_steps) * bound >= dx * dy (take more steps).\n"                \
  "    kind='`NanInf`' if the result would hold NaN or Inf.\n"                                           \
  "    On any error the state is left unchanged.\n" QV_INTERRUPT_RAISES_DOC("the state is")

// The initial state: shaped or flat.
#define QV_NONSEP_U0_DOC                                                                                 \
  "    Initial state: an array of shape (nx, ny), element [i, j] = u(x_i, y_j) whatever its memory\n"   \
  "    order, or flat of length nx*ny with x fastest (index j*nx + i).\n"

// Axis parameters, documented with counts of at least 4.
#define QV_NONSEP_PARAMS_DOC                                                                             \
  QV_AXES_2D_PARAMS_DOC(">= 4")

// Parameters after the axes for the sampled-β constructors, in positional order: beta_values comes
// before u0.
#define QV_NONSEP_BETA_PARAMS_DOC                                                                        \
  "beta_values : numpy.ndarray[float64] or sequence of float\n"                                          \
  "    beta(x_i, y_j) at index j*nx + i, finite, |beta| <= 2 (ellipticity).\n"                           \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                                                   \
  QV_NONSEP_U0_DOC                                                                                       \
  "beta_norm_bound : float, optional, keyword-only\n"                                                    \
  "    Bound on |beta| for the stability check, >= max|beta|; default 1.1 * max|beta|.\n"                \
  QV_GRID_HEAT_BOUNDARY_DOC

// Raises text shared by with_beta_array and NonSeparable2DAniso; the latter appends a CflViolated
// line.
#define QV_NONSEP_BETA_RAISES_DOC                                                                        \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' for a wrong grid size, array length or shape of u0.\n"                                   \
  "    kind='`NanInf`' if u0 or beta_values holds NaN or Inf, or a bound is not finite.\n"               \
  "    kind='`OutOfDomain`' if |beta| > 2, beta_norm_bound < max|beta|, or an unknown boundary.\n"

// ---- NonSeparable2D --------------------------------------------------------------------

struct NonSeparable2DClass : ClassBase<NonSeparable2DClass, NonSeparablePayload> {
  // Defined below, after the method table it refers to.
  static const ClassSpec& desc();
};

// Indices read by nonseparable_new: axes 0 to 5, u0 6, c 7, boundary 8.
constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"}, {"ymax"}, {"ny", kRequired, 4},
                                {"u0"},   {"c", kOptional | kKwOnly},   {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"NonSeparable2D", "__new__", kNewParams};

// Constant-coupling constructor. u0 is converted, length-checked and scanned, and the axes are
// built, before c is checked. So a bad u0 or grid is reported ahead of a bad c.
PyResult<Ref> nonseparable_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const AxisArgs<2> in, read_axis_args<2>(args));
  double c = 0.0;
  // c stays 0.0 unless the keyword is given.
  if (args.given(7)) {
    QV_PY_ASSIGN(c, args.f64(7));
  }
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  QV_PY_ASSIGN(HeldF64 u0_held, hold_u0_2d(args.get(6), in.n[0], in.n[1]));
  // The finite scan runs inside compute, on values converted under the lock just above.
  QV_PY_ASSIGN(std::vector<double> u0, compute([&] { return take_finite_values(u0_held, "u0 contains NaN or Inf"); }));
  QV_PY_ASSIGN(const auto axes, build_axes(in, policy));
  const Grid2D<double> grid{axes[0], axes[1]};
  // A non-finite c becomes a core domain violation carrying its value, converted by
  // core_error_to_py.
  if (!std::isfinite(c)) return core_error_to_py(CoreError::domain_violation("c must be finite", c));
  // |c| = 2 passes; 2.5 gives OutOfDomain.
  if (std::fabs(c) > 2.0) return make_py_error(ReportKind::OutOfDomain, "c must be in [-2, 2] (ellipticity)");
  // Built directly, not through create: Strang unit diffusion on the grid, plus a constant
  // coupling c with bound |c| and a flag that is true exactly when c is zero.
  NonSeparableMixedChernoff core(
      Strang2D::unit(grid), grid,
      std::make_unique<ClosureScalarCoupling>(std::make_shared<const ConstCoeff2D>(c), std::fabs(c), c == 0.0));
  return NonSeparable2DClass::create(
      cls, NonSeparablePayload{std::move(core), GridFn2D<double>{grid, std::move(u0)}, in.n[0], in.n[1]});
}

// Indices read by with_beta_array and aniso_new: axes 0 to 5, beta_values 6, u0 7, beta_norm_bound
// 8, boundary 9.
constexpr Param kBetaParams[] = {{"xmin"},
                                 {"xmax"},
                                 {"nx", kRequired, 4},
                                 {"ymin"},
                                 {"ymax"},
                                 {"ny", kRequired, 4},
                                 {"beta_values"},
                                 {"u0"},
                                 {"beta_norm_bound", kOptional | kKwOnly},
                                 {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithBetaArraySpec{"NonSeparable2D", "with_beta_array", kBetaParams};

// Static factory that reads the same arguments as NonSeparable2DAniso. u0 (index 7) is converted
// and scanned before beta_values (index 6), so if both are wrong the u0 error is reported.
PyResult<Ref> with_beta_array_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const AxisArgs<2> in, read_axis_args<2>(args));
  // An absent beta_norm_bound stays empty; sampled_beta_payload derives it from max|β|.
  QV_PY_ASSIGN(const std::optional<double> bound, args.f64_opt(8));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(9, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // u0's values and checks, then (once β is converted) β's and the core,
  // each as a compute phase.
  QV_PY_ASSIGN(HeldF64 u0_held, hold_u0_2d(args.get(7), in.n[0], in.n[1]));
  QV_PY_ASSIGN(std::vector<double> u0, compute([&] { return take_finite_values(u0_held, "u0 contains NaN or Inf"); }));
  QV_PY_ASSIGN(HeldF64 beta_held, hold_coeff_samples_2d(args.get(6), in.n[0], in.n[1]));
  // β's finite scan, the ellipticity check and the core form one compute phase, so an ellipticity
  // error comes ahead of any grid or core error.
  QV_PY_ASSIGN(NonSeparablePayload p, compute([&]() -> PyResult<NonSeparablePayload> {
                 QV_PY_ASSIGN(std::vector<double> beta,
                              take_finite_values(beta_held, "beta_values contains NaN or Inf"));
                 QV_PY_TRY(check_beta_ellipticity(beta));
                 return sampled_beta_payload(in, policy, std::move(u0), std::move(beta), bound);
               }));
  return NonSeparable2DClass::create(std::move(p));
}

constexpr ArgSpec kNonSeparableEvolveSpec{"NonSeparable2D", "evolve", kEvolveParams};

// with_beta_array is registered as static; the table ends with an all-null entry.
PyMethodDef kNonSeparable2DMethods[] = {
    fastcall_method<kWithBetaArraySpec, &with_beta_array_body>(
        "with_beta_array",
        "with_beta_array(xmin, xmax, nx, ymin, ymax, ny, beta_values, u0, *, beta_norm_bound=None, "
        "boundary=\"reflect\")\n--\n\n"
        "A NonSeparable2D whose coupling beta(x, y) is sampled at the grid nodes (bilinear between\n"
        "them); a missing beta_norm_bound is computed as 1.1 * max|beta|.\n"
        "\n"
        "Parameters\n"
        "----------\n" QV_NONSEP_PARAMS_DOC QV_NONSEP_BETA_PARAMS_DOC
        "\n"
        "Returns\n"
        "-------\n"
        "NonSeparable2D\n"
        "\n"
        "Raises\n"
        "------\n" QV_NONSEP_BETA_RAISES_DOC,
        METH_STATIC),
    fastcall_method<kNonSeparableEvolveSpec, &evolve_body<NonSeparable2DClass>>(
        "evolve", QV_NONSEP_EVOLVE_DOC("  The interpreter lock is released during the compute loop.")),
    {nullptr, nullptr, 0, nullptr}};

// Spec built once; the repr slot is null here, and len counts nodes.
const ClassSpec& NonSeparable2DClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "NonSeparable2D",
      "NonSeparable2D(xmin, xmax, nx, ymin, ymax, ny, u0, *, c=0.0, boundary=\"reflect\")\n--\n\n"
      "Solves u_t = u_xx + u_yy + beta(x, y) u_xy on [xmin, xmax] x [ymin, ymax] (nx x ny nodes) by\n"
      "the palindromic five-leg operator X(tau/2), Y(tau/2), M(tau), Y(tau/2), X(tau/2), M the\n"
      "second-order Taylor polynomial of the mixed stencil's exponential.  The constructor serves a\n"
      "constant coupling c; ``with_beta_array`` a varying beta.  With c = 0 every step is the Strang\n"
      "step of ``Heat2D``.  The instance keeps the state; ``evolve`` advances it.\n"
      "\n"
      "Parameters\n"
      "----------\n" QV_NONSEP_PARAMS_DOC
      "u0 : numpy.ndarray[float64] or sequence of float\n" QV_NONSEP_U0_DOC
      "c : float, optional, keyword-only\n"
      "    The constant coupling, |c| <= 2 (ellipticity); 0.0 (default) gives the steps of ``Heat2D``.\n"
      QV_GRID_HEAT_BOUNDARY_DOC
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for a wrong grid size, or length or shape of the initial condition.\n"
      "    kind='`NanInf`' if u0 or c is not finite.\n"
      "    kind='`OutOfDomain`' if |c| > 2, or for an unknown boundary.\n"
      "    kind='`CflViolated`' (from ``evolve``) if coupling and step size violate the stability bound.\n",
      0, nullptr, kNonSeparable2DMethods, nullptr, &new_entry<kNewSpec, &nonseparable_new>, nullptr,
      &len_entry<&len_body<NonSeparable2DClass>>});
  return s;
}

// ---- NonSeparable2DAniso ---------------------------------------------------------------

struct NonSeparable2DAnisoClass : ClassBase<NonSeparable2DAnisoClass, NonSeparablePayload> {
  static const ClassSpec& desc();
};

// Same argument table as with_beta_array, under this class's name.
constexpr ArgSpec kAnisoNewSpec{"NonSeparable2DAniso", "__new__", kBetaParams};

// Reads its arguments like with_beta_array but holds u0 inline and checks beta_values' length
// itself. It then builds the payload through the same scan, ellipticity and core sequence.
PyResult<Ref> aniso_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const AxisArgs<2> in, read_axis_args<2>(args));
  QV_PY_ASSIGN(const std::optional<double> bound, args.f64_opt(8));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(9, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  const std::size_t extents[] = {in.n[0], in.n[1]};
  const ExtentProduct n = extent_product(extents);
  // u0 (shaped or flat) and its length with the lock (an array of the grid's
  // shape has its length); extents whose product passes the largest size
  // match no array: the length is reported against the exact product.
  QV_PY_ASSIGN(HeldF64 u0_held, hold_grid_state(args.get(7), extents, "u0", flat_2d(n, "u0")));
  if (!n.fits || u0_held.size() != n.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("u0", u0_held.size(), n));
  // u0's values and checks, then (once β is converted) β's and the core, each
  // as a compute phase.
  QV_PY_ASSIGN(std::vector<double> u0, compute([&] { return take_finite_values(u0_held, "u0 contains NaN or Inf"); }));
  // Read through hold_f64 with the flat converter, not through hold_grid_state as u0 is.
  QV_PY_ASSIGN(HeldF64 beta_held, hold_f64(args.get(6), flat_2d(n, "beta_values")));
  if (beta_held.size() != n.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("beta_values", beta_held.size(), n));
  QV_PY_ASSIGN(NonSeparablePayload p, compute([&]() -> PyResult<NonSeparablePayload> {
                 QV_PY_ASSIGN(std::vector<double> beta, take_finite_values(beta_held, "beta_values contains NaN or Inf"));
                 QV_PY_TRY(check_beta_ellipticity(beta));
                 return sampled_beta_payload(in, policy, std::move(u0), std::move(beta), bound);
               }));
  // Instance of cls built from the payload.
  return NonSeparable2DAnisoClass::create(cls, std::move(p));
}

// Shows only the counts, for example "NonSeparable2DAniso(nx=4, ny=4)".
PyResult<Ref> aniso_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<NonSeparablePayload> p, NonSeparable2DAnisoClass::borrow_shared(self));
  const std::string s = "NonSeparable2DAniso(nx=" + std::to_string(p->nx) + ", ny=" + std::to_string(p->ny) + ")";
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

constexpr ArgSpec kAnisoEvolveSpec{"NonSeparable2DAniso", "evolve", kEvolveParams};

// evolve without the extra docstring note.
PyMethodDef kAnisoMethods[] = {
    fastcall_method<kAnisoEvolveSpec, &evolve_body<NonSeparable2DAnisoClass>>("evolve", QV_NONSEP_EVOLVE_DOC("")),
    {nullptr, nullptr, 0, nullptr}};

// Spec built once, with the repr above and the node-count len.
const ClassSpec& NonSeparable2DAnisoClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "NonSeparable2DAniso",
      "NonSeparable2DAniso(xmin, xmax, nx, ymin, ymax, ny, beta_values, u0, *, beta_norm_bound=None, "
      "boundary=\"reflect\")\n--\n\n"
      "Solves u_t = u_xx + u_yy + beta(x, y) u_xy on [xmin, xmax] x [ymin, ymax] with beta sampled in\n"
      "advance as a flat array of length nx*ny (x fastest), so no Python callable runs during the\n"
      "evolution.  A missing beta_norm_bound is computed as 1.1 * max|beta|.\n"
      "\n"
      "Parameters\n"
      "----------\n" QV_NONSEP_PARAMS_DOC QV_NONSEP_BETA_PARAMS_DOC
      "\n"
      "Raises\n"
      "------\n" QV_NONSEP_BETA_RAISES_DOC
      "    kind='`CflViolated`' (from ``evolve``) if coupling and step size violate the stability bound.\n",
      0, nullptr, kAnisoMethods, nullptr, &new_entry<kAnisoNewSpec, &aniso_new>, &repr_entry<&aniso_repr>,
      &len_entry<&len_body<NonSeparable2DAnisoClass>>});
  return s;
}

}  // namespace

// Registers both classes under their Python names.
QV_REGISTER_CLASS(NonSeparable2D, NonSeparable2DClass)
QV_REGISTER_CLASS(NonSeparable2DAniso, NonSeparable2DAnisoClass)

}  // namespace quorvane::py
