// Point evaluation from Python: the module function sample_gridfn2d.
#include <string>

#include "binding/entry.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "grid_fn2d.hpp"
#include "point_eval.hpp"
#include "registry.hpp"

namespace quorvane::py {

namespace {

// Decimal text of a 128-bit count, since std::to_string has no overload for unsigned __int128.
std::string decimal_u128(unsigned __int128 v) {
  // Zero is special-cased because the loop below would produce an empty string for it.
  if (v == 0) return "0";
  std::string out;
  // Digits come out least significant first and are inserted at the front: 120 gives '0', then '2'
  // to make "20", then '1' to make "120".
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Positions used below: values at 0, then bound, bound, count for x at 1 to 3 and for y at 4 to 6,
// then the point at 7 and 8.
constexpr Param kSampleGridfn2dParams[] = {{"values"}, {"x0min"}, {"x0max"}, {"nx"}, {"x1min"},
                                           {"x1max"},  {"ny"},    {"cx"},    {"cy"}};
constexpr ArgSpec kSampleGridfn2dSpec{nullptr, "sample_gridfn2d", kSampleGridfn2dParams};

// Reads every scalar first, then the values, checks the length against nx*ny, builds both axes and
// evaluates once.
PyResult<Ref> sample_gridfn2d_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double x0min, args.f64(1));
  QV_PY_ASSIGN(const double x0max, args.f64(2));
  QV_PY_ASSIGN(const std::size_t nx, args.usize(3));
  QV_PY_ASSIGN(const double x1min, args.f64(4));
  QV_PY_ASSIGN(const double x1max, args.f64(5));
  QV_PY_ASSIGN(const std::size_t ny, args.usize(6));
  QV_PY_ASSIGN(const double cx, args.f64(7));
  QV_PY_ASSIGN(const double cy, args.f64(8));

  // Any failure to extract the values becomes the same TypeError.
  PyResult<std::vector<double>> values = extract_f0(args.get(0));
  if (!values.ok()) return PendingError::type_error("values must be a float64 array");
  // The product is formed in 128 bits so that a huge nx*ny is reported as it
  // is instead of wrapping onto a length that might match.
  const unsigned __int128 nxny = static_cast<unsigned __int128>(nx) * ny;
  // size_t converts to unsigned __int128 for the comparison, so it is exact.
  if (values.value().size() != nxny)
    return make_py_error(ReportKind::GridMismatch, "values length " + std::to_string(values.value().size()) +
                                                       ", expected nx*ny=" + decimal_u128(nxny));

  // Axis errors are checked only after the length matches; each axis is validated on its own.
  Result<Grid1D<double>> gx = Grid1D<double>::create(x0min, x0max, nx);
  if (!gx.ok()) return core_error_to_py(gx.error());
  Result<Grid1D<double>> gy = Grid1D<double>::create(x1min, x1max, ny);
  if (!gy.ok()) return core_error_to_py(gy.error());
  // The values are deliberately not checked for finiteness: a NaN node only
  // affects the cells around it.
  const GridFn2D<double> grid_fn{Grid2D<double>{gx.value(), gy.value()}, std::move(values).value()};
  // The bilinear value becomes a Python float; a NaN coordinate gives NaN, as the docstring
  // states.
  return Ref::steal(PyFloat_FromDouble(point_eval::sample_gridfn2d(grid_fn, cx, cy)));
}

// Fast-call entry binding the argument spec to sample_gridfn2d_body.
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
    "TypeError\n"
    "    If values is not a sequence of numbers.\n"
    "QuorvaneError\n"
    "    kind='`GridMismatch`' if len(values) != nx*ny, an axis has xmin >= xmax or fewer than 4 nodes.\n"
    "    kind='`NanInf`' if an axis bound is not finite.\n");

}  // namespace

}  // namespace quorvane::py

// Registered as a module-level function under the name sample_gridfn2d.
QV_REGISTER_FUNCTION(sample_gridfn2d, kSampleGridfn2dDef)
