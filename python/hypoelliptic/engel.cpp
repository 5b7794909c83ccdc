// HypoellipticChernoffEngel: the Engel-group sub-Laplacian on an n^4 chart,
// evolved by the palindromic X1 / X2 / X1 Gauss-Hermite step.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "hypoelliptic/chart_state.hpp"
#include "hypoelliptic/engel.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// The grid function holds both the four-axis grid and the current values; n is kept separately for
// repr.
struct EngelPayload {
  GridFnND<double, 4> state;
  std::size_t n;
};

struct EngelClass : ClassBase<EngelClass, EngelPayload> {
  static const ClassSpec& desc();
};

constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"}};
constexpr ArgSpec kNewSpec{"HypoellipticChernoffEngel", "__new__", kNewParams};

// Order of checks: bounds and n are read, then u0 is converted and scanned for NaN or Inf, then
// the axis is checked, then the u0 length. A NaN in u0 is therefore reported before a bad range,
// and a bad range before a wrong length.
PyResult<Ref> engel_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  const std::size_t extents[] = {n, n, n, n};
  // The text of n^4 used in the TypeError message; for example n = 4 gives "256".
  const std::string nodes = extent_product(extents).shown();
  // Empty extents select the flat path, and the no-op lambda fills the check slot that runs
  // between conversion and scan.
  QV_PY_ASSIGN(std::vector<double> u0,
               finite_chart_u0(args.get(3), {}, floats_wanted("u0", nodes, "the grid has n**4 = " + nodes + " nodes"),
                               []() -> PyResult<void> { return {}; }));
  QV_PY_ASSIGN(const Grid1D<double> axis, chart_axis(xmin, xmax, n, "n", false));
  // With the label, a mismatch reads for example "u0 has 255 values; the grid has n**4 = 256
  // nodes".
  QV_PY_TRY(check_u0_length(u0.size(), extents, "n**4"));
  GridND<4> grid;
  // The same axis is used on all four coordinates, so the chart is the cube [xmin, xmax]^4.
  grid.axes = {axis, axis, axis, axis};
  return EngelClass::create(cls, EngelPayload{GridFnND<double, 4>{grid, std::move(u0)}, n});
}

constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveSpec{"HypoellipticChernoffEngel", "evolve", kEvolveParams};

// n_steps defaults to 10 here. The run lambda receives a copy of the payload and moves its values
// into evolve_engel, so the stored state changes only if the whole evolution succeeds.
PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  return evolve_chart<EngelClass>(self, args, 10, [](EngelPayload s, std::size_t n_steps, double tau) {
    return evolve_engel(s.state.grid, std::move(s.state.values), n_steps, tau);
  });
}

// A shared borrow is still taken, so the call fails the same way the other methods do when the
// borrow fails. The result is the constant 2.
PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<EngelPayload> p, EngelClass::borrow_shared(self));
  return Ref::steal(PyLong_FromLong(2));
}

// For example n = 8 gives "HypoellipticChernoffEngel(order=2, n=8, D=4, M=2)".
PyResult<Ref> engel_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<EngelPayload> p, EngelClass::borrow_shared(self));
  const std::string text = "HypoellipticChernoffEngel(order=2, n=" + std::to_string(p->n) + ", D=4, M=2)";
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// values reads through the shared chart_values helper; the table ends with the required null
// sentinel.
PyMethodDef kMethods[] = {
    noargs_method<&order_body>("order", "order($self)\n--\n\nThe order of the palindromic splitting: always 2.\n"),
    fastcall_method<kEvolveSpec, &evolve_body>("evolve", QV_CHART_EVOLVE_DOC("10", "n**4")),
    noargs_method<&chart_values<EngelClass>>("values", QV_CHART_VALUES_DOC("n**4")),
    {nullptr, nullptr, 0, nullptr}};

// Built once on first use. Its len slot uses chart_len, so len(obj) is the number of stored
// values, n**4.
const ClassSpec& EngelClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "HypoellipticChernoffEngel",
      "HypoellipticChernoffEngel(xmin, xmax, n, u0)\n--\n\n"
      "Hypoelliptic heat flow on the Engel group, the step-3 Carnot group on R^4 with the generators\n"
      "X1 = d/dx0 and X2 = d/dx1 + x0 d/dx2 + (x0^2 / 2) d/dx3 (brackets [X1, X2] = X3 = d/dx2 +\n"
      "x0 d/dx3 and [X1, X3] = X4 = d/dx3; these fields are fixed, so no bracket check is needed).\n"
      "Each step of size tau is the palindromic splitting exp(tau/4 X1^2) exp(tau/2 X2^2)\n"
      "exp(tau/4 X1^2) in the half-time convention (a stage exp(s X^2) averages over Gaussian shifts\n"
      "of variance s along the flow of X, which is exp(s/2 X^2)), so a step approximates\n"
      "exp(tau/4 (X1^2 + X2^2)) and evolve(t) the heat flow exp(t/4 (X1^2 + X2^2)).  Each stage is a\n"
      "32-point Gauss-Hermite average of shifted samples (weight exp(-xi^2) / sqrt(pi)):\n"
      "\n"
      "    X1 stage: u(x0 - xi sqrt(tau/2), x1, x2, x3);\n"
      "    X2 stage, h = xi sqrt(tau): u(x0, x1 - h, x2 - x0 h, x3 - (x0^2/2) h),\n"
      "\n"
      "the exact flow of X2 (a translation, x0 being constant along it), so x3, which the\n"
      "sub-Laplacian annihilates, is kept, and polynomials of degree <= 1 in each coordinate that\n"
      "stay so under the stages (x3, x1 x2) follow the heat flow to rounding.\n"
      "\n"
      "Samples are read by linear interpolation, clamped at the chart edges (a point beyond an edge\n"
      "takes the edge node's value).  The state lives on the chart\n"
      "[xmin, xmax]^4 with n nodes per axis, a flat float64 array of n**4 values, axis 0 fastest\n"
      "(u at (x_i0, x_i1, x_i2, x_i3) is entry i0 + n i1 + n^2 i2 + n^3 i3; n = 8 gives 4096 points).\n"
      "A check worth making: the total integral of smooth data supported well inside the chart is kept.\n"
      "\n"
      "Choosing n_steps: the linear interpolation smears every stage over up to a cell, an error that\n"
      "does not shrink with tau (of order h^2/tau per unit time, h the node spacing), so on a fixed\n"
      "grid more steps are worse and the fewest the splitting allows are best: tau of order h or\n"
      "larger.  On data of x0 or x1 alone the stages commute and one step is best.  Measured on\n"
      "cos(pi x0/2) on [-4, 4]^4, t = 1 (exact amplitude 0.54), at |x0| <= 2: 17 nodes per axis,\n"
      "5.9e-2 with 1 step, 2.2e-1 with 5, 5.8e-1 with 100; 25 nodes, 2.9e-2, 1.1e-1 and 4.6e-1\n"
      "(50 steps).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin, xmax : float\n"
      "    Chart range shared by the four axes, finite, xmin < xmax.\n"
      "n : int\n"
      "    Nodes per axis (>= 4).\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Initial values, length n**4, axis 0 fastest.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for invalid grid parameters.\n"
      "    kind='`NanInf`' for NaN or Inf in u0 or a non-finite bound.\n"
      "    kind='`OutOfDomain`' for a u0 length other than n**4.\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &engel_new>, &repr_entry<&engel_repr>,
      &len_entry<&chart_len<EngelClass>>});
  return s;
}

}  // namespace

// Registers the class with the module as HypoellipticChernoffEngel.
QV_REGISTER_CLASS(HypoellipticChernoffEngel, EngelClass)

}  // namespace quorvane::py
