// Point evaluation from Python: the class PointEval and the module function
// sample_gridfn2d.
#include <cmath>
#include <string>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "foundation/grid_fn2d.hpp"
#include "diffusion1d/point_eval.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Positions are the indices sample_gridfn2d_body reads: values at 0, the x axis at 1 to 3, the y
// axis at 4 to 6, and the point at 7 and 8.
constexpr Param kSampleGridfn2dParams[] = {{"values"}, {"x0min"}, {"x0max"}, {"nx", kRequired, 4}, {"x1min"},
                                           {"x1max"},  {"ny", kRequired, 4},    {"cx"},    {"cy"}};
// No class name is given, as sample_gridfn2d is registered as a module function rather than a
// method.
constexpr ArgSpec kSampleGridfn2dSpec{nullptr, "sample_gridfn2d", kSampleGridfn2dParams};

// All scalars are read first. Then values is converted and its length checked against nx*ny, and
// only after that are the two axes built, so a length mismatch is reported before a bad bound. For
// nx = 4 and ny = 5, exactly 20 values are needed.
PyResult<Ref> sample_gridfn2d_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double x0min, args.f64(1));
  QV_PY_ASSIGN(const double x0max, args.f64(2));
  QV_PY_ASSIGN(const std::size_t nx, args.usize(3));
  QV_PY_ASSIGN(const double x1min, args.f64(4));
  QV_PY_ASSIGN(const double x1max, args.f64(5));
  QV_PY_ASSIGN(const std::size_t ny, args.usize(6));
  QV_PY_ASSIGN(const double cx, args.f64(7));
  QV_PY_ASSIGN(const double cy, args.f64(8));

  // The product is exact, so that a huge nx*ny is reported as it is instead
  // of wrapping onto a length that might match.
  const std::size_t extents[] = {nx, ny};
  const ExtentProduct nxny = extent_product(extents);
  PyResult<std::vector<double>> values =
      f64_sequence_or_type_error(args.get(0), grid_floats_wanted("values", nxny));
  // A conversion failure, such as a non-numeric sequence, is returned as it is, before any length
  // test.
  if (!values.ok()) return std::move(values).error();
  // When the product does not fit in size_t no length can match, so the fits test alone refuses
  // it; otherwise the converted length must equal the product.
  if (!nxny.fits || values.value().size() != nxny.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("values", values.value().size(), nxny));

  // Each axis is built from its own bounds and given the name of its count parameter, nx or ny,
  // for its error text.
  PyResult<Grid1D<double>> gx = named_grid(x0min, x0max, nx, "nx", true);
  if (!gx.ok()) return std::move(gx).error();
  PyResult<Grid1D<double>> gy = named_grid(x1min, x1max, ny, "ny", true);
  if (!gy.ok()) return std::move(gy).error();
  // The values are deliberately not checked for finiteness: a NaN node only
  // affects the cells around it.
  const GridFn2D<double> grid_fn{Grid2D<double>{gx.value(), gy.value()}, std::move(values).value()};
  // Ref::steal takes ownership of the new float reference returned by PyFloat_FromDouble.
  return Ref::steal(PyFloat_FromDouble(point_eval::sample_gridfn2d(grid_fn, cx, cy)));
}

PyMethodDef kSampleGridfn2dDef = fastcall_method<kSampleGridfn2dSpec, &sample_gridfn2d_body>(
    "sample_gridfn2d",
    "sample_gridfn2d(values, x0min, x0max, nx, x1min, x1max, ny, cx, cy)\n--\n\n"
    "Bilinear value of a 2-D grid function at one point, clamped to the rectangle.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "values : numpy.ndarray[float64] or sequence of float\n"
    "    The nx*ny node values, x fastest: node (i, j) at index i + j*nx.\n"
    "x0min, x0max : float\n"
    "    Bounds of the x axis (finite, x0min < x0max).\n"
    "nx : int\n"
    "    Number of x nodes (>= 4).\n"
    "x1min, x1max : float\n"
    "    Bounds of the y axis (finite, x1min < x1max).\n"
    "ny : int\n"
    "    Number of y nodes (>= 4).\n"
    "cx, cy : float\n"
    "    The point.  Outside the rectangle the value of the nearest edge point is\n"
    "    returned (no extrapolation); a NaN coordinate gives NaN.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    The interpolated value; node values are reproduced exactly.\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`GridMismatch`' if len(values) != nx*ny, an axis has xmin >= xmax or fewer than 4 nodes.\n"
    "    kind='`NanInf`' if an axis bound is not finite.\n"
    "TypeError\n"
    "    If values is not a sequence of numbers.\n");

// ---- PointEval -------------------------------------------------------------------

struct PointEvalGrid {
  // Only the bounds and node count are stored, not a Grid1D; eval_at rebuilds the grid from them
  // on each call.
  double xmin;
  double xmax;
  std::size_t n;
};

// Binds PointEvalGrid to the Python type PointEval through ClassBase; desc gives its spec.
struct PointEvalClass : ClassBase<PointEvalClass, PointEvalGrid> {
  static const ClassSpec& desc();
};

constexpr Param kPointEvalNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}};
constexpr ArgSpec kPointEvalNewSpec{"PointEval", "__new__", kPointEvalNewParams};

// The grid is built only to validate xmin, xmax and n. It is then discarded and the three inputs
// are stored, so every instance holds values that Grid1D::create accepted.
PyResult<Ref> point_eval_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  Result<Grid1D<double>> grid = Grid1D<double>::create(xmin, xmax, n);
  if (!grid.ok()) return core_error_to_py(grid.error());
  return PointEvalClass::create(cls, PointEvalGrid{xmin, xmax, n});
}

// Reads the stored fields under a shared borrow and formats the bounds with format_shortest and n
// as a decimal integer.
PyResult<Ref> point_eval_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<PointEvalGrid> p, PointEvalClass::borrow_shared(self));
  const std::string text = "PointEval(xmin=" + format_shortest(p->xmin) + ", xmax=" + format_shortest(p->xmax) +
                           ", n=" + std::to_string(p->n) + ")";
  // The length is passed explicitly, with the string size converted to Py_ssize_t.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// tau is at index 0, u0 at 1 and x at 2. n_steps at 3 is optional, and the body also defaults it
// to 1.
constexpr Param kEvalAtParams[] = {{"tau"}, {"u0"}, {"x"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvalAtSpec{"PointEval", "eval_at", kEvalAtParams};

// Scalars are validated in a fixed order, n_steps, then tau, then x, all before u0 is converted.
// So n_steps = 0 together with a NaN tau reports the n_steps error. The evolution itself runs in
// compute.
PyResult<Ref> eval_at_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<PointEvalGrid> p, PointEvalClass::borrow_shared(self));
  QV_PY_ASSIGN(const double tau, args.f64(0));
  QV_PY_ASSIGN(const double x, args.f64(2));
  QV_PY_ASSIGN(const std::uint32_t n_steps, args.u32_or(3, 1));
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(tau) || tau < 0.0) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and >= 0");
  // A point off the real line is invalid input, not an overflow of the steps.
  if (!std::isfinite(x)) return make_py_error(ReportKind::NanInf, "x must be finite: " + format_shortest(x));
  // u0 is converted with the stored n as the expected length; the length and every value are then
  // checked here, before any grid work.
  QV_PY_ASSIGN(std::vector<double> u0, extract_node_floats(args.get(1), "u0", "", p->n));
  if (u0.size() != p->n)
    return make_py_error(ReportKind::GridMismatch,
                         "u0 length " + format_integer(u0.size()) + ", expected " + format_integer(p->n));
  // A single NaN or infinity anywhere refuses the whole u0.
  for (double v : u0)
    if (!std::isfinite(v)) return make_py_error(ReportKind::NanInf, "u0 contains NaN or Inf");
  // A value copy of the three fields, so the compute lambda reads only locals and captured
  // arguments, not the shared payload.
  const PointEvalGrid g = *p;
  QV_PY_ASSIGN(const double value, compute([&]() -> Result<double> {
                 // The grid and the function are rebuilt from the copied fields, and their errors
                 // are returned from the lambda as results.
                 QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(g.xmin, g.xmax, g.n));
                 QV_ASSIGN_OR_RETURN(GridFn1D<double> f, GridFn1D<double>::create("u0", grid, std::move(u0)));
                 // The single point is passed to eval_at as a one-element array.
                 const double xs[1] = {x};
                 // The total time evolved is n_steps * tau: n_steps = 4 with tau = 0.25 evolves to
                 // t = 1.
                 return eval_at(DiffusionChernoff::unit(grid), std::move(f), xs, n_steps, tau);
               }));
  return Ref::steal(PyFloat_FromDouble(value));
}

PyMethodDef kPointEvalMethods[] = {
    fastcall_method<kEvalAtSpec, &eval_at_body>(
        "eval_at",
        "eval_at($self, tau, u0, x, n_steps=1)\n--\n\n"
        "Value at x of u0 after n_steps unit-diffusion Chernoff steps of size tau.\n"
        "\n"
        "The steps run over the whole grid (reflecting ends, septic Hermite sampling), so the\n"
        "result is bit-identical to evolving the grid and sampling it at x; the total time is\n"
        "n_steps * tau.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tau : float\n"
        "    Step size, finite and >= 0.\n"
        QV_U0_PARAM_DOC
        "x : float\n"
        "    Evaluation point, finite.\n"
        "n_steps : int, optional\n"
        "    Number of steps (>= 1, default 1).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n_steps == 0 or a negative or non-finite tau.\n"
        "    kind='`GridMismatch`' if len(u0) != n.\n"
        "    kind='`NanInf`' if x is NaN or infinite (\"x must be finite\"), u0 holds NaN or Inf,\n"
        "    or the evolved values are not finite.\n"
        "TypeError\n"
        "    If u0 is not a sequence of numbers.\n"
        QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC),
    {nullptr, nullptr, 0, nullptr}};

// Built once as a function-local static. The positional fields give the name, the docstring,
// basicsize 0, the method table, the constructor entry and the repr entry.
const ClassSpec& PointEvalClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "PointEval",
      "PointEval(xmin, xmax, n)\n--\n\n"
      "Point evaluation of the 1-D unit heat flow on a uniform grid.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`NanInf`' for a non-finite bound.\n"
      "    kind='`GridMismatch`' for xmin >= xmax or n < 4.\n",
      0, nullptr, kPointEvalMethods, nullptr, &new_entry<kPointEvalNewSpec, &point_eval_new>,
      &repr_entry<&point_eval_repr>, nullptr});
  return s;
}

}  // namespace

QV_REGISTER_CLASS(PointEval, PointEvalClass)

}  // namespace quorvane::py

QV_REGISTER_FUNCTION(sample_gridfn2d, kSampleGridfn2dDef)
