// ComplexTripleJumpV8: one complex-time triple-jump step of the filiform
// sub-Laplacian heat flow on a real five-axis grid, returning the real part.
// The instance holds only the grid description; every call builds the grid
// function and the field set afresh and runs the step without the lock.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/pending_error.hpp"
#include "hypoelliptic/complex_triple_jump.hpp"
#include "hypoelliptic/vector_fields.hpp"
#include "module/convert.hpp"
#include "module/cube_args.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// Largest node count per axis whose fifth power fits in 64 bits.
constexpr std::size_t kMaxPerAxis = 7131;

// Holds only the grid description. The values are passed to every apply_real call and never
// stored, so each call is independent of the ones before it.
struct TripleJumpPayload {
  Grid1D<double> axis;  // the same on all five axes
  // Exact because triple_jump_new refuses n_per_axis > kMaxPerAxis before multiplying; for example
  // n = 8 gives 32768.
  std::size_t size;     // n_per_axis^5, exact
};

struct TripleJumpClass : ClassBase<TripleJumpClass, TripleJumpPayload> {
  static const ClassSpec& desc();
};

constexpr ArgSpec kNewSpec{"ComplexTripleJumpV8", "__new__", kCubeNewParams};

// Reads the cube arguments, bounds n, builds the axis through the shared grid checks, then
// computes the node count. Every refusal happens here rather than at the first apply_real.
PyResult<Ref> triple_jump_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const CubeArgs c, read_cube_args(args));
  const double lo = c.lo, hi = c.hi;
  const std::size_t n = c.n_per_axis;
  // Checked before the product on the next lines, so n*n*n*n*n can never wrap a 64-bit size_t.
  if (n > kMaxPerAxis)
    return make_py_error(ReportKind::GridMismatch, "n_per_axis must be <= 7131 (n_per_axis^5 must fit in 64 bits)");
  // The axis checks of the step itself (a range too wide for a finite
  // spacing is refused here rather than at the first call).
  QV_PY_ASSIGN(const Grid1D<double> axis, named_grid(lo, hi, n, "n_per_axis"));
  // For example n = 4 gives 1024 and n = 8 gives 32768; kMaxPerAxis keeps the product within
  // range.
  const std::size_t size = n * n * n * n * n;
  return TripleJumpClass::create(cls, TripleJumpPayload{axis, size});
}

// The step on a copy of u0: the five axes, the field set and the core call.
Result<std::vector<double>> run_step(const Grid1D<double>& axis, double tau, std::vector<double> u0) {
  // Value-initialized first, then all five axes are filled with the same one-dimensional axis.
  GridND<5> grid{};
  grid.axes.fill(axis);
  grid.interp = InterpKind::cubic_hermite();
  using Fn5 = GridFnND<double, 5>;
  // Moves u0 into the grid function; a failure to create it returns its error before any sweep
  // runs.
  QV_ASSIGN_OR_RETURN(const Fn5 u, Fn5::create(grid, std::move(u0)));
  // The step and its filiform field set are built afresh on every call, so no step state survives
  // between calls.
  const ComplexTripleJump step{filiform_n5_fields()};
  // Only the real projection comes back; any error from the step, such as a refused tau,
  // propagates unchanged.
  QV_ASSIGN_OR_RETURN(Fn5 r, step.apply_real(tau, u));
  return std::move(r.values);
}

// Argument order: index 0 is tau and index 1 is u0, as apply_real_body reads them.
constexpr Param kApplyParams[] = {{"tau"}, {"u0"}};
constexpr ArgSpec kApplySpec{"ComplexTripleJumpV8", "apply_real", kApplyParams};

// Takes a shared borrow and checks tau before touching u0, so a bad tau is reported first. It then
// converts u0, checks its length against the stored size, and runs the step without the lock.
PyResult<Ref> apply_real_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<TripleJumpPayload> p, TripleJumpClass::borrow_shared(self));
  QV_PY_ASSIGN(const double tau, args.f64(0));
  // A NaN or infinity fails isfinite. -0.0 passes, because -0.0 < 0.0 is false.
  if (!std::isfinite(tau) || tau < 0.0) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and >= 0");
  QV_PY_ASSIGN(std::vector<double> u0, extract_node_floats(args.get(1), "u0", "", p->size));
  // For example, with n_per_axis = 4 a u0 of 1000 values gives "len(u0)=1000 !=
  // n_per_axis^5=1024".
  if (u0.size() != p->size)
    return make_py_error(ReportKind::GridMismatch,
                         "len(u0)=" + format_integer(u0.size()) + " != n_per_axis^5=" + format_integer(p->size));
  // Copied into a local so the computation lambda works on its own value rather than reading
  // through the payload.
  const Grid1D<double> axis = p->axis;
  // Runs run_step without the interpreter lock. A failed Result becomes the Python error and no
  // array is created.
  QV_PY_ASSIGN(std::vector<double> out, compute([&] { return run_step(axis, tau, std::move(u0)); }));
  // Returns the result as a new float64 array of the same length as u0.
  return new_f64_array(out);
}

// Reported as an unsigned long long, which holds every size up to 7131^5 exactly.
PyResult<Ref> size_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<TripleJumpPayload> p, TripleJumpClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(p->size));
}

// Static, so the PyObject* is ignored; it returns a new reference to the True or False singleton.
PyResult<Ref> verify_gamma_star_body(PyObject*) { return Ref::ref(verify_gamma_star() ? Py_True : Py_False); }

// Method table ended by the all-null sentinel that CPython requires.
PyMethodDef kMethods[] = {
    fastcall_method<kApplySpec, &apply_real_body>(
        "apply_real",
        "apply_real($self, tau, u0)\n--\n\n"
        "One triple-jump step: returns Re(Psi(tau) f) for the real grid function f = u0.  The three\n"
        "complex K sweeps run with the interpreter lock released; complex values never cross the\n"
        "boundary.\n"
        "\n"
        "Measured against the exact heat flow exp(tau/4 (X1^2 + X2^2)) on cos(2 pi x0) and cos(2 pi x1)\n"
        "with a fine axis, one step's excess diffusion stays below 0.15 % for tau = 0.04 ... 0.005,\n"
        "where a step keeping only the first-order term of the imaginary shift shows 5-7 % at every\n"
        "tau; the one-step error falls like tau^2, so the measured order is one over a fixed time.\n"
        "\n"
        "Each call also interpolates five-linearly, which adds an error that does not shrink with\n"
        "tau (of order h^2/tau per unit time, h the node spacing): on a fixed grid, reaching a time t\n"
        "in more calls is worse, so take the fewest calls the step limit below allows (tau of order\n"
        "h or larger where the box is wide enough).  Measured on cos(x0) on\n"
        "[-pi, pi]^5 with 8 nodes per axis, t = 1 (exact amplitude 0.78), at |x0| <= pi/2: 0.22 with\n"
        "1 call, 0.45 with 4, 0.68 with 16; cos(x1): 0.13, 0.33 and 0.58.\n"
        "\n"
        "Step limit: samples beyond the box read its nearest face, so a step is refused (kind\n"
        "CflViolated, naming a tau that passes) once the samples of some substep lie farther than\n"
        "one box width L = domain_hi - domain_lo from their node along axis 0 or 1: tau <=\n"
        "L^2 / 20.15 (the outermost of the 32 quadrature shifts, 7.126 Re sqrt(2 s), in the middle\n"
        "X2 substep; 1.959 on [-pi, pi]).  Beyond it the result tends to the face values (on\n"
        "[-pi, pi]^5 with 8 nodes per axis, tau = 100 left 0.395 of cos(x0) where the exact\n"
        "amplitude is 1e-11, and tau = 1e20 gave -1 at every node).  Within it, the faces act as a\n"
        "stand-in for the data outside: measured on a box of width 2 with 801 nodes along the axis\n"
        "of the data (the other axes 2 nodes), against exp(-k^2 tau / 4) cos(k x), the error of one\n"
        "step is\n"
        "\n"
        "    tau                          0.01     0.03     0.1      0.1985 (limit)\n"
        "    cos(pi x0),  |x0| <= 1/2     4.0e-5   3.5e-5   6.3e-4   4.5e-3\n"
        "    cos(pi x0),  whole box       6.7e-3   2.0e-2   5.9e-2   1.0e-1\n"
        "    cos(2 pi x0), |x0| <= 1/2    1.6e-4   1.9e-4   2.9e-3   1.5e-2\n"
        "    cos(pi x1),  |x1| <= 1/2     2.1e-5   3.3e-5   5.9e-4   6.7e-3\n"
        "    cos(pi x1),  whole box       8.7e-3   2.6e-2   7.7e-2   1.3e-1\n"
        "    cos(2 pi x1), |x1| <= 1/2    9.6e-5   2.9e-4   3.7e-3   2.3e-2\n"
        "\n"
        "so away from the faces a step follows the box's lowest mode to 6e-4 and the next to 4e-3\n"
        "for tau up to L^2 / 40, and to 7e-3 and 2.3e-2 at the limit, while near the faces the\n"
        "clamped values add an error that grows like tau (6.7e-4 at tau = 0.001).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tau : float\n"
        "    Step size, finite, >= 0 (-0.0 counts as 0) and <= L^2 / 20.15 (the step limit above).\n"
        "    tau = 0 returns a copy of u0.\n"
        "u0 : numpy.ndarray[float64] or sequence of float\n"
        "    Flat grid function of length n_per_axis^5, axis 0 fastest.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    A new flat array of the same length.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for a tau that is negative or not finite (checked before u0), or\n"
        "    one whose samples along axes 2 to 4 would lie 2^52 cells or more from their node (\"step\n"
        "    displacement exceeds the representable grid range\"; boxes of huge coordinates only).\n"
        "    kind='`GridMismatch`' for a u0 of the wrong length.\n"
        "    kind='`CflViolated`' for a tau beyond the step limit (before any work; the message\n"
        "    names a tau that passes).\n"
        "    kind='`NanInf`' if the result would hold NaN or Inf (also for NaN or Inf in u0).\n"
        "TypeError\n"
        "    If u0 is not a sequence of floats.\n"
        "MemoryError\n"
        "    If the three complex work buffers of n_per_axis^5 values cannot be allocated.\n"
        "KeyboardInterrupt\n"
        "    If a signal handler raises during the step (checked every few tens of milliseconds).\n"),
    noargs_method<&size_body>("size",
                              "size($self)\n--\n\n"
                              "The total number of grid points n_per_axis^5 (exact: n_per_axis <= 7131).\n"),
    noargs_method<&verify_gamma_star_body>(
        "verify_gamma_star",
        "verify_gamma_star()\n--\n\n"
        "Checks the tabulated gamma* = 0.3243964040201712 - 0.1345862724908067i used by the step: True\n"
        "iff |2 gamma*^3 + (1 - 2 gamma*)^3| < 1e-12, the middle factor of the table is 1 - 2 gamma*,\n"
        "and both gamma* and 1 - 2 gamma* have positive real parts.\n",
        METH_STATIC),
    {nullptr, nullptr, 0, nullptr}};

// The spec is built once, on the first call, through a function-local static, and every later call
// returns that same object.
const ClassSpec& TripleJumpClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "ComplexTripleJumpV8",
      "ComplexTripleJumpV8(domain_lo, domain_hi, n_per_axis)\n--\n\n"
      "The complex-time triple jump Psi(tau) = K(g tau) K((1 - 2g) tau) K(g tau) for the sub-Laplacian\n"
      "heat flow of the filiform group in five dimensions, g = gamma* = 1/(2 + 2^(1/3) e^(i pi/3)).\n"
      "K is the palindromic Strang step exp(c/4 X1^2) exp(c/2 X2^2) exp(c/4 X1^2), each factor a\n"
      "32-point Gauss-Hermite average over complex shifts (linear interpolation along X1, five-linear\n"
      "sampling along the flow of X2, the imaginary part of each shift expanded to second order);\n"
      "a factor exp(s X^2) is a Gaussian average of variance s, so Psi(tau) approximates\n"
      "exp(tau/4 (X1^2 + X2^2)).  The complex sub-times keep every real part positive, which a real\n"
      "triple jump cannot.  The composition is designed for order four; measured on smooth data the\n"
      "step has order one (one-step error O(tau^2)), see ``apply_real``, and every call adds an\n"
      "interpolation error that does not shrink with tau, so on a fixed grid more calls can be worse\n"
      "(``apply_real`` gives the measured figures; take the largest tau the limit below allows).  A\n"
      "step whose\n"
      "samples reach farther than one box width from their node, tau > (domain_hi -\n"
      "domain_lo)^2 / 20.15, is refused.  The complex substeps are internal: only the real\n"
      "projection is exposed; there is no complex entry point and no complex grid type.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "domain_lo : float\n"
      "    Lower bound of every axis, finite.\n"
      "domain_hi : float\n"
      "    Upper bound of every axis, finite, > domain_lo.\n"
      "n_per_axis : int\n"
      "    Nodes per axis, 4 <= n_per_axis <= 7131; a state has n_per_axis^5 values.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' for a bound that is not finite (checked first).\n"
      "    kind='`GridMismatch`' for domain_lo >= domain_hi, n_per_axis < 4, n_per_axis > 7131, or a\n"
      "    range too wide for a finite grid spacing.\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &triple_jump_new>, nullptr, nullptr});
  return s;
}

}  // namespace

// Registers the class with the module as ComplexTripleJumpV8.
QV_REGISTER_CLASS(ComplexTripleJumpV8, TripleJumpClass)

}  // namespace quorvane::py
