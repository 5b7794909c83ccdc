// HypoellipticChernoffKolmogorov: the Kolmogorov operator -v∂x + ½∂²v on an
// (x, v) chart, evolved by the palindromic transport/diffusion splitting.
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "hypoelliptic/chart_state.hpp"
#include "hypoelliptic/kolmogorov.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// The instance's whole state: the nx by nv chart grid and its flat values, where node (x_i, v_j)
// sits at entry i + j*nx, the layout the class docstring promises.
struct KolmogorovPayload {
  GridFn2D<double> state;
};

// Binds the payload to the Python type described by desc(). The create and borrow_shared calls
// below, and the chart helpers in the method table, all go through this class.
struct KolmogorovClass : ClassBase<KolmogorovClass, KolmogorovPayload> {
  static const ClassSpec& desc();
};

// The positional order xmin, xmax, nx, vmin, vmax, nv, u0 is the index order that kolmogorov_new
// reads. nx and nv carry 4, the node minimum the class docstring states.
constexpr Param kNewParams[] = {
    {"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"vmin"}, {"vmax"}, {"nv", kRequired, 4}, {"u0"}};
constexpr ArgSpec kNewSpec{"HypoellipticChernoffKolmogorov", "__new__", kNewParams};

// Checks run in a fixed order: the scalars, then u0 against the extents, then both axes, then the
// flat length, then the bracket check. A call with both a bad u0 and a bad axis therefore reports
// the u0 error. No payload is built until every check has passed.
PyResult<Ref> kolmogorov_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t nx, args.usize(2));
  QV_PY_ASSIGN(const double vmin, args.f64(3));
  QV_PY_ASSIGN(const double vmax, args.f64(4));
  QV_PY_ASSIGN(const std::size_t nv, args.usize(5));
  // x comes first, matching the flattening with x fastest. An (nx, nv) array u0 is laid into this
  // order whatever its memory order.
  const std::size_t extents[] = {nx, nv};
  // The callback does nothing here. Manifold2D uses the same hook to parse its extra keywords
  // during the u0 conversion.
  QV_PY_ASSIGN(std::vector<double> u0,
               finite_chart_u0(args.get(6), extents, grid_floats_wanted("u0", extent_product(extents)),
                               []() -> PyResult<void> { return {}; }));
  QV_PY_ASSIGN(const Grid1D<double> gx, chart_axis(xmin, xmax, nx, "nx"));
  QV_PY_ASSIGN(const Grid1D<double> gv, chart_axis(vmin, vmax, nv, "nv"));
  // A flat u0 of any length other than nx*nv fails here. For example, nx = nv = 4 needs exactly 16
  // values.
  QV_PY_TRY(check_u0_length(u0.size(), extents));
  // Only the success of the check is used. The returned fields are discarded, and a failure is
  // mapped to the core error's Python kind.
  Result<CarnotFields> fields = check_hormander_bracket(std::make_unique<KolmogorovX1>());
  if (!fields.ok()) return core_error_to_py(fields.error());
  return KolmogorovClass::create(cls, KolmogorovPayload{GridFn2D<double>{Grid2D<double>{gx, gv}, std::move(u0)}});
}

constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveSpec{"HypoellipticChernoffKolmogorov", "evolve", kEvolveParams};

// The lambda receives its own payload by value, so it can move the values into evolve_kolmogorov.
// The 100 is passed through unchanged and is the same number written into the evolve docstring.
PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  return evolve_chart<KolmogorovClass>(self, args, 100, [](KolmogorovPayload s, std::size_t n_steps, double tau) {
    return evolve_kolmogorov(s.state.grid, std::move(s.state.values), n_steps, tau);
  });
}

// The borrow only checks that self is a live instance. The order is the constant 2 of the
// palindromic splitting, whatever the chart.
PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<KolmogorovPayload> p, KolmogorovClass::borrow_shared(self));
  return Ref::steal(PyLong_FromLong(2));
}

// The text is fixed and names no chart sizes, unlike the repr of Manifold2D.
PyResult<Ref> kolmogorov_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<KolmogorovPayload> p, KolmogorovClass::borrow_shared(self));
  return Ref::steal(PyUnicode_FromString("HypoellipticChernoffKolmogorov(order=2, D=2, M=1)"));
}

// The zeroed entry ends the table, as the CPython method-table convention requires.
PyMethodDef kMethods[] = {
    noargs_method<&order_body>("order", "order($self)\n--\n\nThe order of the palindromic splitting: always 2.\n"),
    fastcall_method<kEvolveSpec, &evolve_body>("evolve", QV_CHART_EVOLVE_DOC("100", "nx*nv")),
    noargs_method<&chart_values<KolmogorovClass>>("values", QV_CHART_VALUES_DOC("nx*nv")),
    {nullptr, nullptr, 0, nullptr}};

// Built once, on the first call, through the function-local static, and returned by reference on
// every later call.
const ClassSpec& KolmogorovClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "HypoellipticChernoffKolmogorov",
      "HypoellipticChernoffKolmogorov(xmin, xmax, nx, vmin, vmax, nv, u0)\n--\n\n"
      "The Kolmogorov equation u_t = -v u_x + 1/2 u_vv on the phase plane (x, v), hypoelliptic with\n"
      "the drift X0 = v d/dx and the generator X1 = d/dv.  Each step of size tau is the palindromic\n"
      "splitting exp(tau X0 / 2) exp(tau/2 d^2/dv^2) exp(tau X0 / 2): a half-step transport of every\n"
      "v-row by v tau / 2 (septic Hermite sampling, reflecting edges), the 1-D heat step with\n"
      "coefficient 1/2 on every v-line, and the half transport again; second order in tau.  The\n"
      "instance holds the state on an nx x nv chart, flat with x fastest: u(x_i, v_j) at i + j*nx.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin, xmax : float\n"
      "    Position range, finite, xmin < xmax.\n"
      "nx : int\n"
      "    Position nodes (>= 4).\n"
      "vmin, vmax : float\n"
      "    Velocity range, finite, vmin < vmax.\n"
      "nv : int\n"
      "    Velocity nodes (>= 4).\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Initial values: an array of shape (nx, nv), element [i, j] = u(x_i, v_j) whatever its\n"
      "    memory order, or flat of length nx*nv, x fastest.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for an invalid axis (the messages name xmin, xmax and n for both axes),\n"
      "    or an array u0 of another shape than (nx, nv).\n"
      "    kind='`NanInf`' for NaN or Inf in u0 or a non-finite bound.\n"
      "    kind='`OutOfDomain`' for a u0 length other than nx*nv, or if the bracket condition fails\n"
      "    at the origin (never with the canonical fields).\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &kolmogorov_new>, &repr_entry<&kolmogorov_repr>,
      &len_entry<&chart_len<KolmogorovClass>>});
  return s;
}

}  // namespace

QV_REGISTER_CLASS(HypoellipticChernoffKolmogorov, KolmogorovClass)

}  // namespace quorvane::py
