// Manifold2D: heat flow on the flat torus, the sphere or the Poincaré disk
// from one chart, by geodesic Gauss-Hermite averages.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "hypoelliptic/chart_state.hpp"
#include "hypoelliptic/manifold.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// The chart state plus the backend chosen at construction. The backend decides how evolve steps
// the values and what order() and repr report.
struct ManifoldPayload {
  GridFn2D<double> state;
  ManifoldBackend backend;
};

struct ManifoldClass : ClassBase<ManifoldClass, ManifoldPayload> {
  static const ClassSpec& desc();
};

// Seven positional-or-keyword parameters come first, then three keyword-only ones. manifold_new
// reads index 7 as the name, 8 as the radius and 9 as the correction flag, with defaults "torus",
// 1.0 and false.
constexpr Param kNewParams[] = {{"x0min"},
                                {"x0max"},
                                {"nx", kRequired, 4},
                                {"x1min"},
                                {"x1max"},
                                {"ny", kRequired, 4},
                                {"u0"},
                                {"manifold", kOptional | kKwOnly},
                                {"radius", kOptional | kKwOnly},
                                {"curvature_correction", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"Manifold2D", "__new__", kNewParams};

// The backend named by `name`; the radius must be finite and > 0 for the
// sphere and the disk and is not read for the torus.
PyResult<ManifoldBackend> backend_for(std::string_view name, double radius, bool correction) {
  // Shared guard for the two curved cases. The isfinite test refuses NaN and the infinities, and
  // the negated comparison refuses zero and negative values, so radius = 0.0 or -2.0 both fail
  // with the given message and the radius in the report.
  const auto positive = [&](const char* message) -> PyResult<void> {
    if (!std::isfinite(radius) || !(radius > 0.0))
      return core_error_to_py(CoreError::domain_violation(message, radius));
    return {};
  };
  // Names match exactly and case-sensitively, so "Sphere2" falls through to the Unsupported error.
  if (name == "hyperbolic2") {
    QV_PY_TRY(positive("radius must be finite and > 0 for manifold=\"hyperbolic2\""));
    return ManifoldBackend{ManifoldKind::Hyperbolic, radius, correction};
  }
  if (name == "sphere2") {
    QV_PY_TRY(positive("radius must be finite and > 0 for manifold=\"sphere2\""));
    return ManifoldBackend{ManifoldKind::Sphere, radius, correction};
  }
  // The torus stores radius 1.0 whatever was passed, so a radius such as -1.0 raises no error for
  // it.
  if (name == "torus") return ManifoldBackend{ManifoldKind::Torus, 1.0, correction};
  // Any other name, including an empty one, is refused with the list of valid names.
  return make_py_error(ReportKind::Unsupported, "Unknown manifold '" + std::string(name) +
                                                    "'. Must be 'torus', 'sphere2', or 'hyperbolic2'.");
}

// Reads the scalars and keyword options first, then converts u0, then builds both axes, then
// checks the flat length. The payload copies the backend out of the optional only after all of
// these succeed.
PyResult<Ref> manifold_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double x0min, args.f64(0));
  QV_PY_ASSIGN(const double x0max, args.f64(1));
  QV_PY_ASSIGN(const std::size_t nx, args.usize(2));
  QV_PY_ASSIGN(const double x1min, args.f64(3));
  QV_PY_ASSIGN(const double x1max, args.f64(4));
  QV_PY_ASSIGN(const std::size_t ny, args.usize(5));
  QV_PY_ASSIGN(const std::string_view name, args.str_or(7, "torus"));
  // An omitted radius gives the unit sphere or the unit-scale disk.
  QV_PY_ASSIGN(const double radius, args.f64_or(8, 1.0));
  // Off by default, so order() reports 1 on every manifold unless this is set.
  QV_PY_ASSIGN(const bool correction, args.boolean_or(9, false));
  const std::size_t extents[] = {nx, ny};
  // Empty until the callback below runs. The create call at the end dereferences it, so
  // finite_chart_u0 must have called the callback whenever it returns a value.
  std::optional<ManifoldBackend> backend;
  QV_PY_ASSIGN(std::vector<double> u0, finite_chart_u0(args.get(6), extents, grid_floats_wanted("u0", extent_product(extents)),
                                                       [&]() -> PyResult<void> {
                 // Parsing the manifold inside the u0 conversion places its errors (unknown name,
                 // bad radius) at the point in the u0 checks where finite_chart_u0 runs the
                 // callback.
                 QV_PY_ASSIGN(backend, backend_for(name, radius, correction));
                 return {};
               }));
  // The labels "nx" and "ny" are the names the axis error messages use. For the sphere, the
  // docstring maps axis 0 to colatitude and axis 1 to azimuth, but chart_axis is the only check
  // made on these bounds here.
  QV_PY_ASSIGN(const Grid1D<double> g0, chart_axis(x0min, x0max, nx, "nx"));
  QV_PY_ASSIGN(const Grid1D<double> g1, chart_axis(x1min, x1max, ny, "ny"));
  // A flat u0 must hold exactly nx*ny values. For example, a 65 by 129 chart needs 8385.
  QV_PY_TRY(check_u0_length(u0.size(), extents));
  return ManifoldClass::create(cls,
                               ManifoldPayload{GridFn2D<double>{Grid2D<double>{g0, g1}, std::move(u0)}, *backend});
}

constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveSpec{"Manifold2D", "evolve", kEvolveParams};

// Hands the backend and the grid to evolve_manifold, moving the values out of the lambda's own
// by-value payload. The 100 matches the number in the evolve docstring.
PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  return evolve_chart<ManifoldClass>(self, args, 100, [](ManifoldPayload s, std::size_t n_steps, double tau) {
    return evolve_manifold(s.backend, s.state.grid, std::move(s.state.values), n_steps, tau);
  });
}

// Read from the backend, so it follows the constructor's manifold and curvature_correction
// choices. The class docstring gives 2 for sphere2 or hyperbolic2 with the correction, and 1
// otherwise.
PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ManifoldPayload> p, ManifoldClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(p->backend.order()));
}

PyResult<Ref> manifold_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<ManifoldPayload> p, ManifoldClass::borrow_shared(self));
  // For example, a 65 by 129 chart on sphere2 with the correction gives "Manifold2D(nx=65, ny=129,
  // order=2)". Neither the manifold name nor the radius appears in the text.
  const std::string text = "Manifold2D(nx=" + std::to_string(p->state.grid.nx()) +
                           ", ny=" + std::to_string(p->state.grid.ny()) +
                           ", order=" + std::to_string(p->backend.order()) + ")";
  // The explicit size is taken from the std::string, so no second length scan is needed.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The values docstring gains a line on reshaping in column-major order, because the flat state
// runs axis 0 fastest. The evolve docstring adds the CflViolated kind, which the Kolmogorov evolve
// docstring does not have.
PyMethodDef kMethods[] = {
    noargs_method<&order_body>("order",
                               "order($self)\n--\n\n"
                               "2 for 'sphere2' and 'hyperbolic2' with the curvature correction, else 1.\n"),
    fastcall_method<kEvolveSpec, &evolve_body>(
        "evolve", QV_CHART_EVOLVE_DOC_WITH("100", "nx*ny",
                                           "    kind='`CflViolated`' if a step's samples leave the range the chart\n"
                                           "    represents (see the class; the message names a tau and the n_steps\n"
                                           "    for this t that pass).\n")),
    noargs_method<&chart_values<ManifoldClass>>("values", QV_CHART_VALUES_DOC("nx*ny")
                                "Reshape with order='F' to get the nx x ny chart array.\n"),
    {nullptr, nullptr, 0, nullptr}};

// Built once through a function-local static. The trailing entries wire the constructor, repr and
// len slots to the functions above.
const ClassSpec& ManifoldClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "Manifold2D",
      "Manifold2D(x0min, x0max, nx, x1min, x1max, ny, u0, *, manifold=\"torus\", radius=1.0, "
      "curvature_correction=False)\n--\n\n"
      "Heat flow u_t = Laplace-Beltrami(u) on a 2-D Riemannian manifold given by one chart.  Each step\n"
      "of size tau replaces the value at every chart node by the 5 x 5 Gauss-Hermite average of the\n"
      "values at the points reached by geodesic steps of length 2 sqrt(tau) xi along the two chart\n"
      "directions, read from the chart grid by bilinear interpolation (points beyond the chart take\n"
      "the values on its edge).  The manifold keyword selects:\n"
      "\n"
      "    \"torus\"       the flat torus (R = 0); each chart axis is one period, the period being the\n"
      "                  chart extent (nodes at x0max and x0min are the same point);\n"
      "    \"sphere2\"     the sphere of radius r (R = 2/r^2); axis 0 is the colatitude theta in\n"
      "                  [0, pi], axis 1 the azimuth phi in [0, 2 pi];\n"
      "    \"hyperbolic2\" the Poincare disk of scale s (R = -2/s^2); the axes are the Cartesian\n"
      "                  coordinates of the unit disk.  Chart nodes with x^2 + y^2 >= 1 - 1e-10 are\n"
      "                  not points of the disk: their values are kept by every step.\n"
      "\n"
      "With curvature_correction=True every step also multiplies the values by 1 + tau R/12, which\n"
      "adds the potential R/12: the evolution is then u_t = Laplace-Beltrami(u) + (R/12) u, under\n"
      "which constants grow (by 1 + tau/6 per step on the unit sphere) or decay (on the disk).\n"
      "The state is a flat float64 array of nx*ny values, axis 0 fastest (entry i + j*nx, the\n"
      "column-major flattening of an nx x ny array).\n"
      "\n"
      "Choosing n_steps: every step reads the chart by bilinear interpolation, which adds an error\n"
      "of order h^2 per step however small tau is (h the chart spacing), of order h^2/tau per unit\n"
      "time, so on a fixed chart more steps can be worse.  On the torus a step is the exact heat\n"
      "kernel up to the 5-point rule: take the fewest steps whose shifts the rule resolves\n"
      "(measured on cos(2 pi x) cos(2 pi y), t = 0.01, 129^2 nodes: 4.7e-5 with 1 step, 2.5e-3 with\n"
      "20, 8.2e-2 with 1000).  On the sphere and the disk a step is first order in tau, and the error\n"
      "is smallest for tau of order h (sphere, cos theta, t = 0.1, 65^2 nodes: 8.6e-2 with 1 step,\n"
      "3.1e-3 with 40, 1.0e-1 with 1000; disk of scale 1, cosh of the distance from 0 for |z| <= 0.3,\n"
      "t = 0.1, 129^2 nodes on [-0.9, 0.9]^2: 8.7e-3 with 1 step, 9.3e-4 with 5 or 10, 2.5e-1 with\n"
      "1000).\n"
      "\n"
      "Step limit: ``evolve`` refuses a step whose samples leave the range the chart represents\n"
      "(kind CflViolated, naming a tau and the n_steps for this t that pass).  The rule reaches\n"
      "2 sqrt(tau) 2.0202 along each chart direction: on the torus that shift may not exceed one\n"
      "period of a chart axis (tau <= period^2 / 16.33, 0.06125 for period 1), on the sphere the\n"
      "longest geodesic, sqrt(2) times as long, may not exceed half a great circle (tau <=\n"
      "0.3022 r^2), and on the disk it may not exceed the chart's hyperbolic width between the\n"
      "ends of each axis on the line through the chart point nearest the origin (tau <= 1.062 s^2\n"
      "for [-0.9, 0.9]^2).  Beyond, the samples wrap around or read the chart's edges: on the torus\n"
      "t = 1e20 in one step spread cos(2 pi x) over 0.95 where the exact result is a constant.\n"
      "Up to the limit, one step against the exact heat flow (largest error):\n"
      "\n"
      "    torus, period 1, 129^2 nodes, cos(2 pi k x):\n"
      "        tau        0.001    0.003    0.01     0.02     0.04     0.06125\n"
      "        k = 1      9.5e-5   1.1e-4   3.5e-5   2.4e-4   5.0e-3   2.8e-2\n"
      "        k = 2      2.9e-4   8.7e-5   5.4e-3   7.7e-2   5.6e-1   9.8e-1\n"
      "        k = 4      5.2e-5   1.3e-2   5.6e-1   9.1e-1   1.0e-1   9.1e-1\n"
      "    sphere, r = 1, 65 x 129 nodes, cos(theta), away from the poles (|theta - pi/2| <= pi/4)\n"
      "    and at every node (the pole rows, where only the polar direction moves the points,\n"
      "    carry an error of about 0.9 tau):\n"
      "        tau        0.001    0.01     0.03     0.1      0.3022\n"
      "        away       8.0e-5   1.5e-4   4.8e-4   4.3e-3   3.0e-2\n"
      "        all        9.0e-4   9.8e-3   2.9e-2   8.6e-2   1.9e-1\n"
      "    disk, s = 1, [-0.9, 0.9]^2, 129^2 nodes, cosh of the distance from 0, relative on\n"
      "    |z| <= 0.3:\n"
      "        tau        0.01     0.03     0.1      0.3      1.0      1.062\n"
      "        error      5.0e-5   4.9e-4   6.1e-3   4.7e-2   4.0e-1   4.4e-1\n"
      "\n"
      "So a step follows a torus mode cos(2 pi k x / period) to 3e-4 while k^2 tau / period^2 <=\n"
      "0.02 (1e-2 at 0.05, and beyond 0.1 it may not damp the mode at all), the sphere to 5e-4\n"
      "away from the poles for tau <= 0.03 r^2, and the disk to 5e-4 for tau <= 0.03 s^2.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "x0min, x0max : float\n"
      "    Range of chart axis 0, finite, x0min < x0max.\n"
      "nx : int\n"
      "    Nodes on axis 0 (>= 4).\n"
      "x1min, x1max : float\n"
      "    Range of chart axis 1, finite, x1min < x1max.\n"
      "ny : int\n"
      "    Nodes on axis 1 (>= 4).\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Initial values: an array of shape (nx, ny), element [i, j] at chart node (i, j) whatever\n"
      "    its memory order, or flat of length nx*ny, axis 0 fastest.\n"
      "manifold : str, optional, keyword-only\n"
      "    \"torus\" (default), \"sphere2\" or \"hyperbolic2\" (exact, case-sensitive).\n"
      "radius : float, optional, keyword-only\n"
      "    Sphere radius or hyperbolic scale, finite and > 0 (default 1.0); ignored for the torus.\n"
      "curvature_correction : bool, optional, keyword-only\n"
      "    Multiply by 1 + tau R/12 each step, adding the potential R/12 (default False).  order()\n"
      "    reports 2 with the correction on the sphere and the disk, else 1.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for an invalid axis (the messages name xmin, xmax and n for both axes),\n"
      "    or an array u0 of another shape than (nx, ny).\n"
      "    kind='`NanInf`' for NaN or Inf in u0, a non-finite bound or a non-finite radius.\n"
      "    kind='`OutOfDomain`' for a radius <= 0 or a u0 length other than nx*ny.\n"
      "    kind='`Unsupported`' for an unknown manifold name.\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &manifold_new>, &repr_entry<&manifold_repr>,
      &len_entry<&chart_len<ManifoldClass>>});
  return s;
}

}  // namespace

// Exposes the class to Python under the name Manifold2D.
QV_REGISTER_CLASS(Manifold2D, ManifoldClass)

}  // namespace quorvane::py
