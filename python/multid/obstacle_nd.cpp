// ObstacleNDV8: one projective-splitting step of the 2-D obstacle problem
// u >= level, u <- max(S(tau)u, level) with S the unit-diffusion shift step.
//
// An instance holds only the grid and the level; every `apply` builds its
// step, runs it with the interpreter lock released and returns a new array.
// The node-count minimum of the step (25) is checked by `apply`, not by the
// constructor.
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "multid/obstacle_nd.hpp"

namespace quorvane::py {

namespace {

// Per-instance state. nx and ny repeat the node counts passed to the constructor, so `apply` and
// `shape` can read the extents without querying the grid's axes. level is the constant floor
// handed to the step on every call.
struct ObstacleNDPayload {
  GridND<2> grid;
  double level = 0.0;
  std::size_t nx = 0;
  std::size_t ny = 0;
};

// The bounds of one axis, named as the signature spells them ("xmin", "xmax").
PyResult<void> check_bounds(double lo, double hi, const char* lo_name, const char* hi_name) {
  // Finiteness is tested before order, so a NaN bound reports NanInf rather than OutOfDomain.
  // Because NaN compares false, the negated `lo < hi` test also rejects equal bounds: xmin = 1,
  // xmax = 1 gives "xmin must be < xmax".
  if (!std::isfinite(lo) || !std::isfinite(hi))
    return make_py_error(ReportKind::NanInf, std::string(lo_name) + " and " + hi_name + " must be finite");
  if (!(lo < hi)) return make_py_error(ReportKind::OutOfDomain, std::string(lo_name) + " must be < " + hi_name);
  return {};
}

struct ObstacleNDClass : ClassBase<ObstacleNDClass, ObstacleNDPayload> {
  // Argument positions must match the indices read in new_body: 0 to 2 are the x axis, 3 to 5 the
  // y axis, and 6 is level.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"},
                                         {"ymax"}, {"ny", kRequired, 4}, {"level"}};
  static constexpr ArgSpec kNewSpec{"ObstacleNDV8", "__new__", kNewParams};
  static constexpr Param kApplyParams[] = {{"tau"}, {"v"}};
  static constexpr ArgSpec kApplySpec{"ObstacleNDV8", "apply", kApplyParams};

  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(const double xmin, args.f64(0));
    QV_PY_ASSIGN(const double xmax, args.f64(1));
    QV_PY_ASSIGN(const std::size_t nx, args.usize(2));
    QV_PY_ASSIGN(const double ymin, args.f64(3));
    QV_PY_ASSIGN(const double ymax, args.f64(4));
    QV_PY_ASSIGN(const std::size_t ny, args.usize(5));
    QV_PY_ASSIGN(const double level, args.f64(6));
    // Errors are reported in a fixed order: x bounds, then y bounds, then level, and only then the
    // node counts inside named_grid. The first bad argument in that order decides the error kind.
    QV_PY_TRY(check_bounds(xmin, xmax, "xmin", "xmax"));
    QV_PY_TRY(check_bounds(ymin, ymax, "ymin", "ymax"));
    if (!std::isfinite(level)) return make_py_error(ReportKind::NanInf, "level must be finite");
    GridND<2> grid;
    const double lo[2] = {xmin, ymin}, hi[2] = {xmax, ymax};
    const std::size_t n[2] = {nx, ny};
    // Each axis is built by named_grid with its own count name, so a bad nx is reported before ny
    // is examined. The QV_PY_ASSIGN early return leaves `grid` partly built, and it is then
    // discarded.
    for (std::size_t d = 0; d < 2; ++d) {
      QV_PY_ASSIGN(grid.axes[d], named_grid(lo[d], hi[d], n[d], kAxisCountNames[d], true));
    }
    // The interpolation kind is stored on the payload's grid, and every step that `apply` builds
    // reads it from that grid.
    grid.interp = InterpKind::cubic_hermite();
    return create(cls, ObstacleNDPayload{grid, level, nx, ny});
  }

  // tau is validated before v is read, so a bad tau raises OutOfDomain even when v is also
  // malformed. The negated comparison rejects zero, negative values and NaN alike.
  static PyResult<Ref> apply_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<ObstacleNDPayload> p, borrow_shared(self));
    QV_PY_ASSIGN(const double tau, args.f64(0));
    if (!std::isfinite(tau) || !(tau > 0.0)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and > 0");
    // Extents are in (nx, ny) order and `size` is their product: 41 x 41 gives 1681 expected
    // values for a flat v.
    const std::size_t extents[2] = {p->nx, p->ny};
    const ExtentProduct size = extent_product(extents);
    const GridValuesTexts texts{"v flat length does not match grid size", grid_floats_wanted("v", size),
                                "v length mismatch after ravel"};
    // grid_state accepts v shaped like `extents`. Otherwise the lambda reads it as flat values of
    // length `size`, and `texts` supplies the messages for a length mismatch.
    QV_PY_ASSIGN(std::vector<double> v, grid_state(args.get(1), extents, "v", [&] {
                   return extract_grid_values(args.get(1), size, texts);
                 }));
    // The grid and level are copied into locals by value, so the compute lambda works on its own
    // copies rather than reading through the shared payload.
    const GridND<2> grid = p->grid;
    const double level = p->level;
    QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                   // The step is rebuilt on every call inside compute. A failure from create, such
                   // as too few nodes, comes back as the lambda's error result and is converted by
                   // QV_PY_ASSIGN. v is moved into a single step of size tau.
                   QV_ASSIGN_OR_RETURN(const ObstacleChernoffND step, ObstacleChernoffND::create(grid, level));
                   return evolve_shift_steps(step, grid, std::move(v), 1, tau);
                 }));
    // The result is returned as a new flat float64 array in the step's node order.
    return new_f64_array(out);
  }

  // The "K" format takes unsigned long long, hence the casts; Ref::steal takes ownership of the
  // new tuple.
  static PyResult<Ref> shape_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<ObstacleNDPayload> p, borrow_shared(self));
    return Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(p->nx), static_cast<unsigned long long>(p->ny)));
  }

  // The method table and spec are function-local statics, built once on the first call. The
  // all-null entry terminates the table, as CPython requires.
  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {fastcall_method<kApplySpec, &apply_body>("apply", kApplyDoc),
                                    noargs_method<&shape_body>("shape", kShapeDoc),
                                    {nullptr, nullptr, 0, nullptr}};
    static const ClassSpec s =
        make_spec(ClassSpec{"ObstacleNDV8", kDoc, 0, nullptr, methods, nullptr, &new_entry<kNewSpec, &new_body>});
    return s;
  }

  // Keyword docstring; the text before "--" is the signature CPython exposes as
  // __text_signature__.
  static constexpr const char* kDoc =
      "ObstacleNDV8(xmin, xmax, nx, ymin, ymax, ny, level)\n--\n\n"
      "Two-dimensional obstacle evolver (u >= level) by projective splitting: ``apply`` performs one\n"
      "step Pi_g o S(tau), S the unit-diffusion anisotropic shift step (a = I, b = 0, c = 0: a\n"
      "Chernoff step of u_t = u_xx + u_yy with the 25-point Gauss-Hermite rule, reflected at the\n"
      "edges) and Pi_g the projection u <- max(u, level) at every node.\n"
      "\n"
      "Layout: v is the (nx, ny) array itself, read by index (element [i, j] is node (x_i, y_j)\n"
      "whatever the memory order), or flat of length nx*ny with axis 0 fastest, idx(i, j) = j*nx + i;\n"
      "the result is flat in that order (reshape with ``order=\"F\"``).  Scope: two-dimensional forward evolution only; the step needs\n"
      "nx*ny >= 25 (5^D nodes), which ``apply`` checks.\n"
      "\n"
      "Choosing tau: every step interpolates the state (cubic, Catmull-Rom), an error that does not\n"
      "shrink with tau, so reaching a time in more steps is eventually worse; S itself is exact for\n"
      "the heat flow up to its Gauss-Hermite rule, whose error falls fast with tau.  The measured\n"
      "optimum is tau of order h^2 (h the node spacing): with the floor below the solution,\n"
      "cos(4 pi x) cos(4 pi y), t = 0.01, 41^2 nodes: 2.0e-3 in 1 step, 1.9e-6 in 10\n"
      "(tau = 1.6 h^2), 1.5e-3 in 160.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_AXES_2D_PARAMS_DOC(">= 4, >= 5 recommended; nx*ny >= 25")
      "level : float\n"
      "    The constant obstacle floor, finite.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for nx or ny < 4.\n"
      "    kind='`NanInf`' for a non-finite bound or level.\n"
      "    kind='`OutOfDomain`' if a lower bound is not below its upper bound.\n";

  static constexpr const char* kApplyDoc =
      "apply($self, tau, v)\n--\n\n"
      "Apply one step Pi_g o S(tau) to v and return the result.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "tau : float\n"
      "    Step size, finite and > 0.\n"
      "v : numpy.ndarray[float64] or sequence of float\n"
      "    An array of shape (nx, ny), or flat axis-0-fastest values of length nx*ny (see Layout).\n"
      "    Non-finite values propagate.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n"
      "    A new flat array of length nx*ny (reshape with order=\"F\"), never below level.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if a flat v has a length other than nx*ny, an array v another\n"
      "    shape than (nx, ny), or nx*ny < 25.\n"
      "    kind='`OutOfDomain`' if tau <= 0 or is not finite.\n"
      "    kind='`NanInf`' if finite values overflow.\n"
      "TypeError\n"
      "    If v is neither flat real numbers nor has a ``ravel`` method (a str, None, a dict, a\n"
      "    generator), or its ravel is not a sequence of real numbers.  An error raised by\n"
      "    ``ravel`` itself passes unchanged.\n";

  static constexpr const char* kShapeDoc =
      "shape($self)\n--\n\n"
      "The grid shape.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "tuple of int\n"
      "    (nx, ny).\n";
};

}  // namespace

// Registers the class under the module-visible name ObstacleNDV8.
QV_REGISTER_CLASS(ObstacleNDV8, ObstacleNDClass)

}  // namespace quorvane::py
