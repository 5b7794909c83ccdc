// Heat2DVarA and Heat3DVarA: variable-coefficient heat flow on tensor grids
// with coefficients sampled at the nodes, by Strang splitting.
//
// Per-axis form (both classes): a_x(x), a_y(y) (, a_z(z)) sampled on their
// axes, one kernel per axis lifted into a Strang2D / Strang3D.  Per-line form
// (Heat2DVarA.with_grid_arrays): a_x(x, y), a_y(x, y) sampled at every node,
// one kernel per grid line in a Strang2DPencil.  Every kernel freezes the
// coefficient at its node (a' = a'' = 0), so the consistency order is 1.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/registry.hpp"
#include "multid/grid_heat.hpp"
#include "multid/grid_heat_docs.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/kept_tables.hpp"
#include "multid/strang2d_pencil.hpp"
#include "multid/strang3d.hpp"

namespace quorvane::py {

namespace {

// The sweep plans of a per-axis Strang step for the last step sizes it ran
// (stencils or per-node taps, built for the instance's grid; their size does
// not grow with the step), shared by the copies of the kernels and held by
// the process-wide store of kept memory, so that a call with a step size
// whose plans the store still keeps builds none.
inline constexpr std::size_t kKeptPlanSizes = 4;
// One kept entry per step size: the sweep plans of a per-axis Strang step, one per sweep, keyed by
// the step's StepKey. Legs is 3 for the 2D step and 5 for the 3D step, as VarAKernels2D and
// VarAKernels3D instantiate it.
template <std::size_t Legs>
using KeptPlans = KeptTables<StepKey, std::array<SweepPlan, Legs>>;

// A per-axis Strang step prepared for one call: its plans kept from an
// earlier call with this step size, else built and kept.
template <class Strang, class GridFn, std::size_t Legs, class Grid>
PreparedStrang<Strang, GridFn, Legs> prepare_kept(const Strang& strang, KeptPlans<Legs>& kept, double tau,
                                                  const Grid& grid, ScratchPool<double>& pool) {
  // A hit means the store still holds plans for this step size, so they are copied into a fresh
  // prepared step and strang.prepare is not called. No plan is built on this path.
  if (const std::shared_ptr<const std::array<SweepPlan, Legs>> plans = kept.find(StepKey{tau})) {
    // The prepared step holds the kernels by address, so `strang` must outlive it. In evolve_var_a
    // that is the local copy of the kernels, which lives across the whole compute call.
    PreparedStrang<Strang, GridFn, Legs> p{&strang, tau, grid, {}};
    std::copy(plans->begin(), plans->end(), std::begin(p.stencils));
    return p;
  }
  // On a miss the plans are built once here, may use pool memory, and are then copied into a
  // shared array for the store. The call goes on with its own copies in `p`.
  PreparedStrang<Strang, GridFn, Legs> p = strang.prepare(tau, grid, pool);
  auto plans = std::make_shared<std::array<SweepPlan, Legs>>();
  std::copy(std::begin(p.stencils), std::end(p.stencils), plans->begin());
  // The byte count is read before the store call because `plans` is moved into that call. Argument
  // evaluation order is unspecified, so computing it inline could read a moved-from pointer.
  const std::uint64_t bytes = sweep_plans_bytes(*plans);
  kept.store(StepKey{tau}, std::move(plans), bytes);
  // The prepared step is returned from the built plans whatever the store then does with its copy.
  return p;
}

// The kernels of a Heat2DVarA: per line when `per_line` is set, else per
// axis; the form is fixed at construction and the kernels are immutable, so
// copies share the per-line set (and its tables) and the per-axis plans.
struct VarAKernels2D {
  // Used only when `per_line` is null. In the per-line form it is a default Strang2D that prepare
  // never reaches.
  Strang2D per_axis;
  // Non-null only for instances from with_grid_arrays. As a shared const pointer, the copy of the
  // kernels taken in evolve_var_a shares its nx + ny line kernels instead of copying them.
  std::shared_ptr<const Strang2DPencil> per_line;
  // Each instance built by a constructor gets its own store of up to kKeptPlanSizes (4) step
  // sizes. Kernel copies share it through the shared_ptr, so plans kept during one call's copy
  // serve the instance's next call.
  std::shared_ptr<KeptPlans<3>> plans = std::make_shared<KeptPlans<3>>(kKeptPlanSizes);

  // The step prepared for one call: the per-axis form's sweep plans (kept
  // for the next call of the same step size), or the per-line form's tables
  // (kept with the pencil within its budget, else built chunk by chunk).
  struct Prepared {
    // Exactly one of the two is engaged, as chosen by VarAKernels2D::prepare.
    std::optional<PreparedStrang2D> per_axis;
    std::optional<PreparedPencil> per_line;
    // Dispatches to whichever form was prepared. The per-line form takes no grid because its axes
    // are carried by the pencil.
    Status step_into(double tau, const Grid2D<double>& grid, const double* f, double* out,
                     ScratchPool<double>& pool) const {
      if (per_line) return per_line->step_into(tau, f, out, pool);
      return per_axis->step_into(tau, grid, f, out, pool);
    }
  };
  // The per-line form prepares its tables through the pencil and does not use `plans`. The
  // per-axis form goes through prepare_kept and the 3-plan store, so a repeated step size skips
  // plan building.
  Prepared prepare(double tau, const Grid2D<double>& grid, ScratchPool<double>& pool) const {
    if (per_line) return Prepared{std::nullopt, per_line->prepare(tau)};
    return Prepared{prepare_kept<Strang2D, GridFn2D<double>>(per_axis, *plans, tau, grid, pool), std::nullopt};
  }
};

// The kernels of a Heat3DVarA, with the plans of the last step size.
struct VarAKernels3D {
  // The three per-axis kernels. There is no per-line form in 3D.
  Strang3D strang;
  // Five plans per step size, kept for up to four step sizes and shared by all copies of these
  // kernels.
  std::shared_ptr<KeptPlans<5>> plans = std::make_shared<KeptPlans<5>>(kKeptPlanSizes);
  // Always goes through the kept plans. The result refers to `strang`, so this object must outlive
  // it.
  PreparedStrang3D prepare(double tau, const Grid3D<double>& grid, ScratchPool<double>& pool) const {
    return prepare_kept<Strang3D, GridFn3D<double>>(strang, *plans, tau, grid, pool);
  }
};

// What one instance holds: its kernels, the grid, the node counts per axis and a scratch store.
// The store's size comes from grid_values, which gives 0 when the node count overflows.
template <std::size_t D, class Kernels, class Grid>
struct VarAPayload {
  // Immutable after construction; copied per call, with shared parts shared.
  Kernels kernels;
  Grid grid;
  // The node counts as given: nx, ny (, nz). They back len, repr, the nx/ny getters and the shape
  // evolve checks.
  std::array<std::size_t, D> extents;
  // Shared so that the work arrays a call leaves behind serve the instance's later calls.
  std::shared_ptr<KeptScratch> scratch;
};

using Heat2DVarAPayload = VarAPayload<2, VarAKernels2D, Grid2D<double>>;
using Heat3DVarAPayload = VarAPayload<3, VarAKernels3D, Grid3D<double>>;

// The refusal of a u0 that holds NaN or Inf (NanInf, without the value).
constexpr const char* kStateNotFiniteText = "u0 contains NaN or Inf";

// evolve(u0, tau, n_steps) of both classes: the step arguments, then u0
// (evolve_new_array: its type, then its length), then the
// steps with the lock released; a u0 holding NaN or Inf is refused by the
// first step's output check (evolve_into_array) with "u0 contains NaN or Inf".
template <std::size_t D, class Kernels, class Grid>
PyResult<Ref> evolve_var_a(const VarAPayload<D, Kernels, Grid>& p, const Args& args) {
  // Both step arguments are read and checked before u0 is touched, so a bad tau or n_steps is
  // reported first.
  QV_PY_ASSIGN(const double tau, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
  QV_PY_TRY(check_step_args(tau, n_steps));
  // Local copies for the lock-free phase. Through their shared_ptrs they still share the plan
  // store and the pencil with the instance, so plans built here are kept for later calls.
  const Kernels kernels = p.kernels;
  const Grid grid = p.grid;
  return evolve_new_array(
      args.get(0), p.extents, *p.scratch,
      [&](const double* u0, double* out, ScratchPool<double>& pool) {
        // A non-finite value found by a step's output check becomes a domain violation carrying
        // the fixed text. Since u0 is the first step's input, a NaN in u0 is caught there.
        return evolve_into_array(kernels, grid, u0, out, n_steps, tau, pool, false,
                                 [](double v) { return CoreError::domain_violation(kStateNotFiniteText, v); });
      },
      [](const CoreError& e) {
        // The fixed text is what tells this refusal apart from other core errors. It is reported
        // as NanInf without the offending value; every other error keeps its own mapping.
        if (e.text == kStateNotFiniteText) return make_py_error(ReportKind::NanInf, kStateNotFiniteText);
        return core_error_to_py(e);
      });
}

// Backs __len__. When the product of the extents does not fit a size_t, the call raises
// OverflowError rather than returning a wrapped count.
template <std::size_t D>
PyResult<std::size_t> extent_len(const std::array<std::size_t, D>& extents) {
  const ExtentProduct p = extent_product(extents);
  if (!p.fits) return PendingError::overflow_error();
  return p.value;
}

// The values of a grid of these extents, 0 when their count does not fit.
template <std::size_t D>
std::size_t grid_values(const std::array<std::size_t, D>& extents) {
  // Example: extents {8, 6} give 48. If the product overflows, the scratch store is sized for 0
  // values.
  const ExtentProduct p = extent_product(extents);
  return p.fits ? p.value : 0;
}

// A new reference whose ownership passes to the Ref.
PyResult<Ref> int_of(std::size_t v) { return Ref::steal(PyLong_FromSize_t(v)); }

PyResult<Ref> str_of(const std::string& s) {
  // The length is passed explicitly, so the text is taken as its exact bytes rather than up to a
  // terminating zero.
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The "name($self)\n--\n\n" head follows CPython's text-signature convention, which lets inspect
// show the method's signature. The same text serves both classes' order().
constexpr const char* kOrderDoc =
    "order($self)\n--\n\n"
    "Consistency order of the step: 1.\n"
    "\n"
    "Each axis kernel freezes a at the node, which agrees with exp(tau * a * d^2/dx^2) to first\n"
    "order in tau and differs at second order by (tau^2 / 2) * a * (a'' f_xx + 2 a' f_xxx) wherever\n"
    "a varies.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n";

// The shared Raises text of both constructors, pasted after the "------" line of each class doc.
#define QV_VAR_A_ARRAY_RAISES_DOC                                                                        \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' if a coefficient array is not numeric, has another shape than\n"            \
  "    (n,) (\"a_x has shape (8, 1), expected (8,)\") or the wrong length, or an axis has min >= max\n"  \
  "    or fewer than 4 nodes.\n"                                                                        \
  "    kind='`NanInf`' if a coefficient holds NaN or Inf, or an axis bound is not finite.\n"              \
  "    kind='`OutOfDomain`' if a coefficient is <= 0, or for an unknown boundary.\n"

// ---- Heat2DVarA --------------------------------------------------------------------

struct Heat2DVarAClass : ClassBase<Heat2DVarAClass, Heat2DVarAPayload> {
  // Built once on first use and returned by reference.
  static const ClassSpec& desc();
};

// These positions fix the indices the bodies read with args.get: a_x 6, a_y 7 and boundary 8, the
// last optional and keyword-only. __new__ and with_grid_arrays share the list so their indices
// agree.
constexpr Param kVarA2DParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"},
                                   {"ymax"}, {"ny", kRequired, 4}, {"a_x"},  {"a_y"},
                                   {"boundary", kOptional | kKwOnly}};
// The ArgSpec names the class and method used in argument errors.
constexpr ArgSpec kHeat2DVarANewSpec{"Heat2DVarA", "__new__", kVarA2DParams};
constexpr ArgSpec kWithGridArraysSpec{"Heat2DVarA", "with_grid_arrays", kVarA2DParams};

// The checks run in this order: axis arguments, boundary name, then each coefficient's length and
// values against its axis's node count (nx = 8 needs 8 values of a_x), then the axes. A bad
// boundary is therefore reported before a bad coefficient.
PyResult<Ref> heat2d_var_a_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const AxisArgs<2> in, read_axis_args<2>(args));
  // When boundary is not given, "reflect" is used.
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  QV_PY_ASSIGN(std::vector<double> a_x,
               extract_positive_array(args.get(6), in.n[0], "a_x", axis_nodes_text(0, in.n[0])));
  QV_PY_ASSIGN(std::vector<double> a_y,
               extract_positive_array(args.get(7), in.n[1], "a_y", axis_nodes_text(1, in.n[1])));
  // Built after both coefficients are accepted. One policy applies to both axes.
  QV_PY_ASSIGN(const auto axes, build_axes(in, policy));
  const Grid2D<double> grid{axes[0], axes[1]};
  // Each axis's samples are moved into a coefficient on that axis, between its bounds, and lifted
  // onto its axis of the 2D grid. The x kernel acts along rows and the y kernel along columns.
  Strang2D strang{AxisLift{axis_coeff_from_samples(std::move(a_x), grid.x, in.lo[0], in.hi[0]), Axis::X},
                  AxisLift{axis_coeff_from_samples(std::move(a_y), grid.y, in.lo[1], in.hi[1]), Axis::Y}};
  // The per-axis form: per_line is null, so prepare uses the kept plans. A new plan store is
  // default-made for the instance, and the scratch store is sized for nx*ny values.
  return Heat2DVarAClass::create(cls, Heat2DVarAPayload{VarAKernels2D{std::move(strang), nullptr}, grid, in.n,
                                                        std::make_shared<KeptScratch>(grid_values(in.n))});
}

// A full-grid coefficient array: its length, then its entries in index order
// (polled for Ctrl-C: millions of them).
PyResult<void> check_grid_array(const std::vector<double>& v, const char* name, const ExtentProduct& expected) {
  // The length is checked first; for example, 63 values for an 8 x 8 grid are refused before any
  // value is read. The first bad value ends the loop.
  if (!expected.fits || v.size() != expected.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text(name, v.size(), expected));
  // The counter is advanced once per value. from_core turns its status (a pending Ctrl-C) into the
  // call's error, so a long scan can be interrupted.
  WorkPoll poll;
  for (const double x : v) {
    // Finiteness is tested first because `!(x > 0.0)` is also true for NaN. Without this order a
    // NaN would be reported as OutOfDomain instead of NanInf.
    if (!std::isfinite(x)) return make_py_error(ReportKind::NanInf, std::string(name) + " contains NaN or Inf");
    if (!(x > 0.0)) return make_py_error(ReportKind::OutOfDomain, std::string(name) + " must be > 0 everywhere");
    QV_PY_TRY(from_core(poll.tick()));
  }
  // Every value is finite and strictly positive.
  return {};
}

// Full-grid coefficient argument i, named `name`: an array of two or more
// dimensions must have the grid's shape (nx, ny) and is read by index,
// element [i, j] at node (x_i, y_j); anything else is the flat form, whose
// conversion failure is TypeError "a_x must be a numpy.ndarray[float64] or a
// sequence of 30 floats (the grid has 6 x 5 = 30 nodes)".
PyResult<HeldF64> hold_grid_coefficient(const Args& args, std::size_t i, const std::array<std::size_t, 2>& extents,
                                        std::string_view name) {
  // The TypeError text is built once, with the lock held, from the grid's node count. It is used
  // only if a non-array argument fails to convert.
  const std::string wanted = grid_floats_wanted(name, extent_product(extents));
  // The coefficient is read exactly as evolve reads u0. An array of the grid's shape is held for
  // reading later; anything else is converted now into a flat float64 sequence.
  return hold_grid_state(args.get(i), extents, name,
                         [&](PyObject* o) { return f64_sequence_or_type_error(o, wanted); });
}

// Static method, so the first argument is unused. Both coefficients are held before the boundary
// name is parsed, so a conversion failure is reported first.
PyResult<Ref> with_grid_arrays_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const AxisArgs<2> in, read_axis_args<2>(args));
  // Each coefficient as u0 is read: an (nx, ny) array by index (any other
  // shape refused with both shapes), else flat with x fastest; an array is
  // held and read in the compute phase, anything else converted here, with
  // the lock.
  QV_PY_ASSIGN(HeldF64 a_x_held, hold_grid_coefficient(args, 6, in.n, "a_x"));
  QV_PY_ASSIGN(HeldF64 a_y_held, hold_grid_coefficient(args, 7, in.n, "a_y"));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // Computed with the lock held and used only for the length checks inside the compute phase.
  const ExtentProduct n = extent_product(in.n);
  // Reading the arrays, the checks of every value and a kernel per row and per
  // column scale with nx*ny: without the interpreter lock, the kernels'
  // loop polling for Ctrl-C.
  QV_PY_ASSIGN(Heat2DVarAPayload payload, compute([&]() -> PyResult<Heat2DVarAPayload> {
                 // A held array is read here, in index order, into a flat x-fastest vector.
                 QV_PY_ASSIGN(const std::vector<double> a_x, take_values(a_x_held));
                 QV_PY_ASSIGN(const std::vector<double> a_y, take_values(a_y_held));
                 // a_x is checked in full before a_y, so with both bad the error names a_x.
                 QV_PY_TRY(check_grid_array(a_x, "a_x", n));
                 QV_PY_TRY(check_grid_array(a_y, "a_y", n));
                 // The axes are built only after both arrays pass, so the kernels below never see
                 // an unchecked coefficient.
                 QV_PY_ASSIGN(const auto axes, build_axes(in, policy));
                 const std::size_t nx = in.n[0], ny = in.n[1];
                 // The rows' and columns' kernels start empty and are filled below, one per grid
                 // line.
                 Strang2DPencil pencil{axes[0], axes[1], {}, {}};
                 // Reserved so that the nx + ny pushes below do not reallocate.
                 pencil.row_kernels.reserve(ny);
                 pencil.col_kernels.reserve(nx);
                 WorkPoll poll;
                 // Row j is the x-fastest slice [j*nx, (j+1)*nx) of a_x. With nx = 4 and j = 2,
                 // that is entries 8 to 11: a_x at (x_0..x_3, y_2).
                 for (std::size_t j = 0; j < ny; ++j) {
                   pencil.row_kernels.push_back(
                       axis_coeff_from_samples(std::vector<double>(a_x.begin() + j * nx, a_x.begin() + (j + 1) * nx),
                                               axes[0], in.lo[0], in.hi[0]));
                   // The poll counts nx units per row, so interrupt checks track the values
                   // processed rather than the number of rows.
                   QV_PY_TRY(from_core(poll.tick(nx)));
                 }
                 // Column i gathers a_y with stride nx, index i + j*nx. With nx = 4 and i = 1,
                 // that is entries 1, 5, 9, and so on, at nodes (x_1, y_0), (x_1, y_1), (x_1,
                 // y_2).
                 for (std::size_t i = 0; i < nx; ++i) {
                   std::vector<double> column(ny);
                   for (std::size_t j = 0; j < ny; ++j) column[j] = a_y[i + j * nx];
                   pencil.col_kernels.push_back(
                       axis_coeff_from_samples(std::move(column), axes[1], in.lo[1], in.hi[1]));
                   // ny units per column, matching the row loop's accounting.
                   QV_PY_TRY(from_core(poll.tick(ny)));
                 }
                 // The per-line form: a default, unused Strang2D beside the shared const pencil.
                 // The plan store is default-made but never read, because prepare returns before
                 // reaching it.
                 return Heat2DVarAPayload{
                     VarAKernels2D{Strang2D{}, std::make_shared<const Strang2DPencil>(std::move(pencil))},
                     Grid2D<double>{axes[0], axes[1]}, in.n, std::make_shared<KeptScratch>(grid_values(in.n))};
               }));
  // The payload was built without the lock; the instance is created here, with it.
  return Heat2DVarAClass::create(std::move(payload));
}

// u0 0, tau 1 and n_steps 2, matching the indices evolve_var_a reads. Both classes share this
// list.
constexpr Param kVarAEvolveParams[] = {{"u0"}, {"tau"}, {"n_steps", kRequired, 1}};
constexpr ArgSpec kHeat2DVarAEvolveSpec{"Heat2DVarA", "evolve", kVarAEvolveParams};

// The Shared handle keeps the payload alive for the whole call, including the lock-free steps.
PyResult<Ref> heat2d_var_a_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<Heat2DVarAPayload> p, Heat2DVarAClass::borrow_shared(self));
  return evolve_var_a(*p, args);
}

// The borrowed payload is unused; the result is always 1 because every kernel freezes its
// coefficient at the node.
PyResult<Ref> heat2d_var_a_order(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat2DVarAPayload> p, Heat2DVarAClass::borrow_shared(self));
  return int_of(1);
}

// Returns the nx given at construction.
PyResult<Ref> heat2d_var_a_nx(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat2DVarAPayload> p, Heat2DVarAClass::borrow_shared(self));
  return int_of(p->extents[0]);
}

PyResult<Ref> heat2d_var_a_ny(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat2DVarAPayload> p, Heat2DVarAClass::borrow_shared(self));
  return int_of(p->extents[1]);
}

// Returns nx*ny, or raises OverflowError when that product does not fit.
PyResult<std::size_t> heat2d_var_a_len(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat2DVarAPayload> p, Heat2DVarAClass::borrow_shared(self));
  return extent_len(p->extents);
}

// Example: extents {8, 6} give "Heat2DVarA(nx=8, ny=6, order=1)".
PyResult<Ref> heat2d_var_a_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat2DVarAPayload> p, Heat2DVarAClass::borrow_shared(self));
  return str_of("Heat2DVarA(nx=" + std::to_string(p->extents[0]) + ", ny=" + std::to_string(p->extents[1]) +
                ", order=1)");
}

// Pastes the Parameters section of a 2D form's doc. The four arguments fill in what each
// coefficient is sampled at and how many values it needs.
#define QV_VAR_A_2D_PARAMS_DOC(what_x, what_y, len_x, len_y)                                             \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  QV_AXES_2D_PARAMS_DOC(">= 4")                                                                          \
  "a_x : numpy.ndarray[float64] or sequence of float\n"                                                  \
  "    " what_x ", " len_x " finite values > 0.\n"                                                       \
  "a_y : numpy.ndarray[float64] or sequence of float\n"                                                  \
  "    " what_y ", " len_y " finite values > 0.\n"                                                       \
  QV_GRID_HEAT_BOUNDARY_DOC

// Methods: evolve, order and the static with_grid_arrays, ending in the all-null sentinel entry
// that CPython requires.
PyMethodDef kHeat2DVarAMethods[] = {
    fastcall_method<kHeat2DVarAEvolveSpec, &heat2d_var_a_evolve>(
        "evolve", QV_GRID_HEAT_EVOLVE_DOC("(nx, ny)", "[i, j] is u(x_i, y_j)", "nx*ny")),
    noargs_method<&heat2d_var_a_order>("order", kOrderDoc),
    fastcall_method<kWithGridArraysSpec, &with_grid_arrays_body>(
        "with_grid_arrays",
        "with_grid_arrays(xmin, xmax, nx, ymin, ymax, ny, a_x, a_y, *, boundary=\"reflect\")\n--\n\n"
        "A Heat2DVarA whose coefficients vary over the whole grid: a_x(x, y) and a_y(x, y).\n"
        "\n"
        "a_x and a_y are read as ``evolve`` reads u0: an array of shape (nx, ny) by index whatever its\n"
        "memory order, element [i, j] at node (x_i, y_j) (the transposed shape (ny, nx) is refused);\n"
        "or a flat sequence of length nx*ny, values[j*nx + i] at node (x_i, y_j), x fastest (the\n"
        "Fortran-order ravel of that array, the layout of ``NonSeparable2D.with_beta_array``).\n"
        "\n"
        "Every row gets a kernel of its own from its a_x samples and every column one from its a_y\n"
        "samples, which lifts the restriction that each coefficient varies only along its own axis;\n"
        "the error constant grows with the transverse variation of the coefficients.  Grids with\n"
        "ny >= 32 sweep their lines on all threads; the values do not depend on the thread count.\n"
        "\n"
        "Each node is stepped by the taps of its own frozen coefficient: its five samples read at most\n"
        "about twenty nodes, wherever they lie (beyond the ends through the boundary policy), and a\n"
        "line whose coefficient is constant is stepped like any other.  The taps of every row (tau/2)\n"
        "and column (tau) are built by the first step of a step size into two tables, which the store\n"
        "of memory kept between calls (see the class) holds for the instance's later calls of its last\n"
        "four step sizes: their bytes count against the store's one cap beside every other instance's\n"
        "tables and arrays, the least recently used giving way first, so that ten idle instances share\n"
        "the cap instead of each holding its tables, and they go with the instance.  A step size's\n"
        "tables take more memory the larger the step, as the two sample windows of a node part: with\n"
        "a_x = a_y = 1 + x y on [0, 1]^2, and with a_x = (1 + sin(x)/2)(1 + cos(y)/4), a_y = (1 +\n"
        "cos(y)/2)(1 + sin(x)/4) on [-pi, pi]^2, about 120 to 130 bytes per node with tau = h^2, 240 to\n"
        "255 with sqrt(tau) = 4 h and 330 to 365 from sqrt(tau) = 12 h to 48 h (at most two tables of 24\n"
        "taps of 8 bytes per node, with their offsets): 1.4 GiB at 2048 x 2048 for the large steps.  The\n"
        "store's cap (2.9 GiB on a machine of 24 GiB) keeps the tables of two such step sizes of that\n"
        "grid, so calls alternating two step sizes build none; with its tables kept a call of one step\n"
        "costs about one step of a longer call (0.8 to 1.2 times on one core at 1024 x 1024 and 2048 x\n"
        "2048, from 25 ns per node with tau = h^2 to 90 ns at sqrt(tau) = 48 h), 3 to 6 times a\n"
        "one-step call of ``Heat2D``; the first call of a step size, which builds its tables, takes 0.7\n"
        "to 1.2 us per node.  A table is built only when it fits under the cap beside the other, and a step\n"
        "size's tables are kept only when they leave room for four arrays of the grid's size (the store\n"
        "releasing its least recently kept blocks to make room for them before they are built); larger\n"
        "ones serve their call only.  A sweep whose table does not fit, or whose build runs out of\n"
        "memory, builds its taps chunk by chunk in every step instead, into chunk buffers kept in the\n"
        "store, so that a call holds at most the cap in tables beside a few grid arrays and its running\n"
        "workers' chunks (a step size whose tables could not be built is tried again by its next call):\n"
        "with the cap lowered to 256 MiB, at 2048 x 2048 and tau = h^2, every call builds the rows'\n"
        "table and streams the columns' taps, about 670 ns per node and step on one core in calls of one\n"
        "step and 260 ns in calls of 40, against 26 ns with the tables kept.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        QV_AXES_2D_PARAMS_DOC(">= 4")
        "a_x : numpy.ndarray[float64] or sequence of float\n"
        "    a_x(x_i, y_j) at every node: an (nx, ny) array, or nx*ny flat values with x fastest;\n"
        "    finite and > 0.\n"
        "a_y : numpy.ndarray[float64] or sequence of float\n"
        "    a_y(x_i, y_j) at every node, as a_x.\n"
        QV_GRID_HEAT_BOUNDARY_DOC
        "\n"
        "Returns\n"
        "-------\n"
        "Heat2DVarA\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if a flat coefficient has a length other than nx*ny, an array\n"
        "    coefficient another shape than (nx, ny), or an axis has min >= max or fewer than 4 nodes.\n"
        "    kind='`NanInf`' if a coefficient holds NaN or Inf, or an axis bound is not finite.\n"
        "    kind='`OutOfDomain`' if a coefficient is <= 0, or for an unknown boundary.\n"
        "TypeError\n"
        "    If a_x or a_y is not a sequence of numbers, or is complex.\n",
        METH_STATIC),
    {nullptr, nullptr, 0, nullptr}};

// Only nx and ny are exposed as attributes. The Heat3DVarA class has no getters.
PyGetSetDef kHeat2DVarAGetters[] = {getter_def<&heat2d_var_a_nx>("nx", "Number of X-axis nodes."),
                                    getter_def<&heat2d_var_a_ny>("ny", "Number of Y-axis nodes."),
                                    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A function-local static: built once, with thread-safe initialization, and returned by reference
// on every later call.
const ClassSpec& Heat2DVarAClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "Heat2DVarA",
      "Heat2DVarA(xmin, xmax, nx, ymin, ymax, ny, a_x, a_y, *, boundary=\"reflect\")\n--\n\n"
      "Solves u_t = a_x u_xx + a_y u_yy on [xmin, xmax] x [ymin, ymax] (nx x ny nodes) with positive\n"
      "coefficients sampled at the nodes, by palindromic Strang splitting.  The constructor takes\n"
      "a_x(x) and a_y(y) on their axes (lines swept on all threads for ny >= 32);\n"
      "``with_grid_arrays`` takes full-grid coefficients.  Between nodes a coefficient is linear; each\n"
      "kernel freezes it at the node (consistency order 1, see ``order``), so each node is stepped by\n"
      "the taps of its frozen coefficient, built once per step size and kept, for later calls of the\n"
      "instance's last four step sizes, in the store described below (``with_grid_arrays``: see there\n"
      "for its tables).  States are flat, x fastest.\n"
      "\n" QV_GRID_HEAT_KEPT_MEMORY_DOC
      "A call leaves three arrays of the grid's size there after one step and five after three or\n"
      "more (``with_grid_arrays``: two and four), and the taps of its step size: 0.7 MiB at\n"
      "2048 x 2048 with tau = h^2 and 1.8 MiB with sqrt(tau) = 24 h (``with_grid_arrays``: its\n"
      "tables).  An instance itself holds only its coefficient samples, as measured by malloc's count\n"
      "of the bytes in use after a call, the store apart: the constructor's form at most 0.1 MiB at\n"
      "2048 x 2048; ``with_grid_arrays`` 17 MiB at 1024 x 1024 and 66 MiB at 2048 x 2048.\n"
      "\n"
      "Cost at large steps, per node and step on one core as a multiple of ``Heat2D`` on the same\n"
      "grid and step: the constructor's form at 1025 x 1025 1.35 at sqrt(tau) = h, 1.48 at 12 h,\n"
      "1.74 at 24 h and 2.0 at 48 h (8 to 29 ns); ``with_grid_arrays`` at 513 x 513 5.2 at\n"
      "sqrt(tau) = 16 h and 5.8 at 24 h (67 and 74 ns), with its tables kept.\n"
      "\n" QV_GRID_HEAT_STEP_CHOICE_DOC
      "\n" QV_VAR_A_2D_PARAMS_DOC("a_x(x_i)", "a_y(y_j)", "nx", "ny")
      "\n"
      "Raises\n"
      "------\n" QV_VAR_A_ARRAY_RAISES_DOC,
      0, nullptr, kHeat2DVarAMethods, kHeat2DVarAGetters, &new_entry<kHeat2DVarANewSpec, &heat2d_var_a_new>,
      &repr_entry<&heat2d_var_a_repr>, &len_entry<&heat2d_var_a_len>});
  // The same spec object on every call.
  return s;
}

// ---- Heat3DVarA --------------------------------------------------------------------

struct Heat3DVarAClass : ClassBase<Heat3DVarAClass, Heat3DVarAPayload> {
  // Built once on first use and returned by reference.
  static const ClassSpec& desc();
};

// The positions fix the indices read in heat3d_var_a_new: a_x 9, a_y 10, a_z 11, boundary 12.
constexpr Param kVarA3DParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"}, {"ymax"}, {"ny", kRequired, 4},
                                   {"zmin"}, {"zmax"}, {"nz", kRequired, 4}, {"a_x"},  {"a_y"},  {"a_z"},
                                   {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kHeat3DVarANewSpec{"Heat3DVarA", "__new__", kVarA3DParams};

// The same order as the 2D constructor: axis arguments, boundary, then each coefficient against
// its own axis's node count, then the axes.
PyResult<Ref> heat3d_var_a_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const AxisArgs<3> in, read_axis_args<3>(args));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(12, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // kNames[k] names the coefficient read at argument index 9 + k in its error texts.
  constexpr const char* kNames[] = {"a_x", "a_y", "a_z"};
  std::array<std::vector<double>, 3> a;
  for (std::size_t k = 0; k < 3; ++k) {
    // The loop stops at the first refused coefficient, so a bad a_x hides any later problem in a_y
    // or a_z.
    QV_PY_ASSIGN(a[k], extract_positive_array(args.get(9 + k), in.n[k], kNames[k], axis_nodes_text(k, in.n[k])));
  }
  QV_PY_ASSIGN(const auto axes, build_axes(in, policy));
  // One kernel per axis, each built from that axis's samples and bounds and lifted onto its axis
  // of the 3D grid.
  Strang3D strang{AxisLift3D{axis_coeff_from_samples(std::move(a[0]), axes[0], in.lo[0], in.hi[0]), Axis::X},
                  AxisLift3D{axis_coeff_from_samples(std::move(a[1]), axes[1], in.lo[1], in.hi[1]), Axis::Y},
                  AxisLift3D{axis_coeff_from_samples(std::move(a[2]), axes[2], in.lo[2], in.hi[2]), Axis::Z}};
  // A new five-plan store is default-made for the instance, and the scratch store is sized for
  // nx*ny*nz values.
  return Heat3DVarAClass::create(cls, Heat3DVarAPayload{VarAKernels3D{std::move(strang)},
                                                        Grid3D<double>{axes[0], axes[1], axes[2]}, in.n,
                                                        std::make_shared<KeptScratch>(grid_values(in.n))});
}

// The same parameter list and indices as Heat2DVarA.evolve.
constexpr ArgSpec kHeat3DVarAEvolveSpec{"Heat3DVarA", "evolve", kVarAEvolveParams};

// The same body as the 2D evolve, instantiated for three axes.
PyResult<Ref> heat3d_var_a_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<Heat3DVarAPayload> p, Heat3DVarAClass::borrow_shared(self));
  return evolve_var_a(*p, args);
}

// Always 1; the borrowed payload is unused.
PyResult<Ref> heat3d_var_a_order(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat3DVarAPayload> p, Heat3DVarAClass::borrow_shared(self));
  return int_of(1);
}

// Returns nx*ny*nz, or raises OverflowError when that product does not fit a size_t.
PyResult<std::size_t> heat3d_var_a_len(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat3DVarAPayload> p, Heat3DVarAClass::borrow_shared(self));
  return extent_len(p->extents);
}

// Example: extents {4, 5, 6} give "Heat3DVarA(nx=4, ny=5, nz=6, order=1)".
PyResult<Ref> heat3d_var_a_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<Heat3DVarAPayload> p, Heat3DVarAClass::borrow_shared(self));
  return str_of("Heat3DVarA(nx=" + std::to_string(p->extents[0]) + ", ny=" + std::to_string(p->extents[1]) +
                ", nz=" + std::to_string(p->extents[2]) + ", order=1)");
}

// Only evolve and order: the 3D class has no full-grid form.
PyMethodDef kHeat3DVarAMethods[] = {
    fastcall_method<kHeat3DVarAEvolveSpec, &heat3d_var_a_evolve>(
        "evolve", QV_GRID_HEAT_EVOLVE_DOC("(nx, ny, nz)", "[i, j, k] is u(x_i, y_j, z_k)", "nx*ny*nz")),
    noargs_method<&heat3d_var_a_order>("order", kOrderDoc),
    {nullptr, nullptr, 0, nullptr}};

// A function-local static: built once, with thread-safe initialization. It has no getters table,
// so nx, ny and nz are not attributes.
const ClassSpec& Heat3DVarAClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "Heat3DVarA",
      "Heat3DVarA(xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz, a_x, a_y, a_z, *, boundary=\"reflect\")\n--\n\n"
      "Solves u_t = a_x(x) u_xx + a_y(y) u_yy + a_z(z) u_zz on the box [xmin, xmax] x [ymin, ymax] x\n"
      "[zmin, zmax] (nx x ny x nz nodes) by palindromic Strang splitting.  Each\n"
      "coefficient is sampled at its axis nodes, linear between them and frozen at each node by its\n"
      "kernel (consistency order 1).  States are flat, x fastest, then y, then z.\n"
      "\n" QV_GRID_HEAT_KEPT_MEMORY_DOC
      "A call leaves three arrays of the grid's size there after one step and five after three or\n"
      "more, and the taps of its step size, which later calls of the instance's last four step sizes\n"
      "take back: 0.1 MiB at 200 x 200 x 200 with tau = h^2, 0.3 MiB with sqrt(tau) = 12 h.  An\n"
      "instance itself holds only its three coefficient samples (at most 0.1 MiB at 200 x 200 x 200,\n"
      "as measured by malloc's count of the bytes in use after a call, the store apart).\n"
      "\n"
      "Cost at large steps, per node and step on one core as a multiple of ``Heat3D`` on the same\n"
      "grid and step: 1.66 at 96 x 96 x 96 with sqrt(tau) = 12 h (43 ns), 1.20 at 24 x 24 x 24 with\n"
      "tau = 4 h^2.\n"
      "\n" QV_GRID_HEAT_STEP_CHOICE_DOC
      "\n"
      "Parameters\n"
      "----------\n"
      QV_AXES_3D_PARAMS_DOC(">= 4")
      "a_x, a_y, a_z : numpy.ndarray[float64] or sequence of float\n"
      "    Per-axis diffusion coefficients at the nx, ny and nz axis nodes, finite and > 0.\n" QV_GRID_HEAT_BOUNDARY_DOC
      "\n"
      "Raises\n"
      "------\n" QV_VAR_A_ARRAY_RAISES_DOC,
      0, nullptr, kHeat3DVarAMethods, nullptr, &new_entry<kHeat3DVarANewSpec, &heat3d_var_a_new>,
      &repr_entry<&heat3d_var_a_repr>, &len_entry<&heat3d_var_a_len>});
  // The same spec object on every call.
  return s;
}

}  // namespace

// Registers both classes with the module under their Python names.
QV_REGISTER_CLASS(Heat2DVarA, Heat2DVarAClass)
QV_REGISTER_CLASS(Heat3DVarA, Heat3DVarAClass)

}  // namespace quorvane::py
