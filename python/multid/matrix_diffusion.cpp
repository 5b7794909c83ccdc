// MatrixDiffusion1D, MatrixDiffusion2D, MatrixDiffusion3D: coupled
// two-component diffusion u_t = a_diag Δu + C u, C = [[0, c], [c, 0]], on a
// line, rectangle or box with reflecting ends.
//
// The three classes are one template over the number of axes.  An instance
// holds its axis grids, the current state (2 values per node, x fastest,
// components innermost), a_diag and c_coupling; evolve borrows it exclusively,
// builds the axis kernels, steps a private copy with the interpreter lock
// released and replaces the values only on success.
//
// Constructor checks, in this order: arguments converted (bounds and counts
// per axis, then a_diag, c_coupling); the node counts of the axes before
// a_diag (>= 5, OutOfDomain); a_diag finite and > 0 (OutOfDomain); c_coupling
// finite (NanInf "c_coupling must be finite: <value>"); the node counts of the
// remaining axes; u0 converted (TypeError "u0 must be a float64 array"); its
// length (GridMismatch); its values (NanInf "u0 contains NaN or Inf"); then
// each axis by the Grid1D rules, x first.
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "foundation/finite.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_args.hpp"
#include "module/state_docs.hpp"
#include "multid/matrix_diffusion.hpp"

namespace quorvane::py {

namespace {

// ---- docstrings -------------------------------------------------------------------

#define QV_MATRIX_STATE_PARAMS_DOC(u0_len)                                                          \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                                              \
  "    Initial state, " u0_len " finite values, the two components of a node side by side.\n"       \
  "a_diag : float, optional, keyword-only\n"                                                        \
  "    Diffusion coefficient of both components (a_00 = a_11), finite and > 0; default 1.0.\n"     \
  "c_coupling : float, optional, keyword-only\n"                                                    \
  "    Symmetric reaction coupling (c_01 = c_10), finite; default 0.0.\n"

// Raises section appended to each class docstring. `counts` is spliced into the OutOfDomain line:
// for example "nx or ny" in MatrixDiffusion2D gives "if nx or ny < 5".
#define QV_MATRIX_NEW_RAISES_DOC(counts)                                                            \
  "\n"                                                                                              \
  "Raises\n"                                                                                        \
  "------\n"                                                                                        \
  "QuorvaneError\n"                                                                                 \
  "    kind='`OutOfDomain`' if " counts " < 5, or a_diag is not finite and > 0.\n"                  \
  "    kind='`NanInf`' if c_coupling, u0 or a bound is not finite.\n"                               \
  "    kind='`GridMismatch`' if u0 has the wrong length or a lower bound is not below its\n"        \
  "    upper bound.\n"                                                                              \
  "TypeError\n"                                                                                     \
  "    If u0 is not a sequence of numbers.\n"

// Accuracy and step sizes, shared by the three classes.  `where` names the
// domain of the space statement ("[xmin, xmax]" or the box of the class).
#define QV_MATRIX_ACCURACY_DOC(where)                                                           \
  "Accuracy: second order in tau.  In space the nodes are cell centres: the reflecting end\n"   \
  "rows put the zero-flux walls half a spacing h outside the end nodes, so the scheme is\n"     \
  "second order for the equation on the cell-centred domain (each axis widened to\n"            \
  "[xmin - h/2, xmax + h/2]) and only first order against the equation on\n"                    \
  where " itself\n"                                                                             \
  "(relative max error of cos(pi x) on [0, 1] at t = 0.1 in 1-D: 3.8e-2, 1.9e-2, 9.6e-3 at\n"   \
  "n = 65, 129, 257 against [0, 1]; 1.9e-4, 4.8e-5, 1.2e-5 against the cell-centred domain;\n"  \
  "alike in 2-D and 3-D).  For walls at a and b take xmin = a + h/2, xmax = b - h/2 with\n"     \
  "h = (b - a)/n.\n"                                                                            \
  "\n"                                                                                          \
  "Step sizes: every tau is stable and the sums of the components follow exp(tau C), but\n"     \
  "modes with a_diag*tau/h^2 far above 1 are hardly damped (their factor tends to -1): for\n"   \
  "rough data keep a_diag*tau/h^2 near 1 or below (a step profile on 129 nodes after t = 1\n"   \
  "in 100 steps, a_diag*tau/h^2 = 164, still spans 0.36 .. 0.63 where the flow is at 0.5).\n"

// Docstring of evolve for the three classes. The text passed in tells callers that the instance
// stays borrowed for the whole run, which evolve_body does by taking the exclusive borrow before
// anything else.
constexpr const char* kEvolveDoc =
    QV_EVOLVE_DOC("The instance\n"
                  "stays borrowed meanwhile: another thread calling it gets a borrow error.",
                  ".", "", ".\n");

// Per-instance state with D axes. new_body writes it whole. values, order, len and repr read it
// under a shared borrow. Of the code shown, only evolve changes it, by replacing values under the
// exclusive borrow.
template <std::size_t D>
struct MatrixPayload {
  // Axis grids in argument order, x first. axes[0] feeds the kernel check in new_body and the
  // result of len.
  std::array<Grid1D<double>, D> axes;
  // Flat state of 2 * n_x * ... values, components innermost and x fastest. new_body checks its
  // length against that product before storing it.
  std::vector<double> values;
  // Finite and > 0, checked in new_body before any array is converted.
  double a_diag;
  // Finite off-diagonal entry of C = [[0, c], [c, 0]]. A value of 0 leaves the two components
  // uncoupled.
  double c_coupling;
};

// One Python class per Traits. The traits supply the axis count, class name, count names and
// messages, argument table, docstrings and the repr and len switches. The bodies below are shared
// by the three instantiations.
template <class Traits>
struct MatrixDiffusionClass : ClassBase<MatrixDiffusionClass<Traits>, MatrixPayload<Traits::kAxes>> {
  static constexpr std::size_t kAxes = Traits::kAxes;
  using Payload = MatrixPayload<kAxes>;
  using Base = ClassBase<MatrixDiffusionClass<Traits>, Payload>;

  // Each axis takes three positional arguments (min, max, count), so u0 follows them at 3 * kAxes,
  // with a_diag and c_coupling at the next two indices. For MatrixDiffusion2D that puts u0 at 6,
  // a_diag at 7 and c_coupling at 8, matching its kNewParams.
  static constexpr std::size_t kU0Arg = 3 * kAxes;
  static constexpr ArgSpec kNewSpec{Traits::kName, "__new__", Traits::kNewParams};
  // t is required. n_steps is optional, and evolve_body supplies 100 when it is absent.
  static constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
  static constexpr ArgSpec kEvolveSpec{Traits::kName, "evolve", kEvolveParams};

  // Rejects fewer than 5 nodes on one axis, using that axis's text from Traits::kCountMessages.
  // For example, ny = 4 in MatrixDiffusion2D gives "ny must be >= 5", while 5 passes.
  static PyResult<void> check_count(std::size_t axis, std::size_t n) {
    if (n < 5) return make_py_error(ReportKind::OutOfDomain, Traits::kCountMessages[axis]);
    return {};
  }

  // All Python arguments are converted before any domain check, so a wrong type is reported first.
  // Scalar and count checks run with the lock held. The finite scan of u0, the axis grids and the
  // kernel check run inside compute. The finished payload is then moved into a new object of cls.
  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    // Per-axis bounds and node counts, indexed by axis (0 = x).
    std::array<double, kAxes> lo{}, hi{};
    std::array<std::size_t, kAxes> n{};
    // Axis a reads positions 3a, 3a + 1 and 3a + 2: for example, the y axis of MatrixDiffusion3D
    // reads positions 3, 4 and 5.
    for (std::size_t a = 0; a < kAxes; ++a) {
      QV_PY_ASSIGN(lo[a], args.f64(3 * a));
      QV_PY_ASSIGN(hi[a], args.f64(3 * a + 1));
      QV_PY_ASSIGN(n[a], args.usize(3 * a + 2));
    }
    // Defaults apply when the keyword is absent: a_diag 1.0 and c_coupling 0.0.
    QV_PY_ASSIGN(const double a_diag, args.f64_or(kU0Arg + 1, 1.0));
    QV_PY_ASSIGN(const double c_coupling, args.f64_or(kU0Arg + 2, 0.0));
    // The first kCountsBeforeADiag axes are checked before a_diag: all of them in 1-D and 2-D, but
    // only nx and ny in 3-D. So in 3-D, nz = 4 with a_diag = -1 reports the a_diag error, not the
    // nz one.
    for (std::size_t a = 0; a < Traits::kCountsBeforeADiag; ++a) QV_PY_TRY(check_count(a, n[a]));
    // Written as a negation so that NaN, whose comparisons are all false, fails along with 0,
    // negatives and infinities.
    if (!(std::isfinite(a_diag) && a_diag > 0.0))
      return make_py_error(ReportKind::OutOfDomain, "a_diag must be finite and > 0");
    // require_finite yields a core result, and from_core turns its error into the pending Python
    // error.
    QV_PY_TRY(from_core(require_finite<"c_coupling">(c_coupling)));
    // The remaining axes: none in 1-D and 2-D, nz in 3-D.
    for (std::size_t a = Traits::kCountsBeforeADiag; a < kAxes; ++a) QV_PY_TRY(check_count(a, n[a]));
    // Extents of the state: the 2 components first, then the node counts. The initializer sets
    // only extents[0]; the loop below fills the rest.
    std::array<std::size_t, kAxes + 1> extents{2};
    for (std::size_t a = 0; a < kAxes; ++a) extents[a + 1] = n[a];
    // Product of the extents with a fits flag. For example, nx = 5, ny = 6 gives 2 * 5 * 6 = 60
    // values. When fits is false, the length check below reports GridMismatch whatever u0's
    // length.
    const ExtentProduct expected = extent_product(extents);
    // Message text for a u0 that is not a float sequence. It is built before conversion from the
    // expected count and the per-node layout of 2 values.
    const std::string wanted = floats_wanted("u0", expected.shown(), node_values_takes(std::span<const std::size_t>(n), 2));
    // Converts u0 while the lock is held. The converter turns a non-numeric object into a
    // TypeError carrying `wanted`. The held values are read later inside compute.
    QV_PY_ASSIGN(HeldF64 u0_held,
                 hold_f64(args.get(kU0Arg), [&](PyObject* o) { return f64_sequence_or_type_error(o, wanted); }));
    // Length checked with the lock held, before anything is copied. For example, a 1-D grid with n
    // = 5 needs 10 values, and 9 or 11 give GridMismatch.
    if (!expected.fits || u0_held.size() != expected.value)
      return make_py_error(ReportKind::GridMismatch,
                           node_values_length_text("u0", u0_held.size(), std::span<const std::size_t>(n), 2));
    // The copy of u0, its scan and the kernel's check scale with the grid:
    // without the interpreter lock, stopped by Ctrl-C.
    QV_PY_ASSIGN(Payload payload, compute([&]() -> PyResult<Payload> {
                   // Copies u0 and rejects NaN or Inf. An error leaves the lambda before any grid
                   // is built, so bad u0 values are reported ahead of axis errors.
                   QV_PY_ASSIGN(std::vector<double> u0, take_finite_values(u0_held, "u0 contains NaN or Inf"));
                   std::array<Grid1D<double>, kAxes> axes;
                   for (std::size_t a = 0; a < kAxes; ++a) {
                     // Grid1D::create applies the bound rules. The first failing axis, x first,
                     // ends construction with its converted core error.
                     Result<Grid1D<double>> g = Grid1D<double>::create(lo[a], hi[a], n[a]);
                     if (!g.ok()) return core_error_to_py(g.error());
                     axes[a] = *g;
                   }
                   // The x kernel stands for all: the checks above leave it nothing to refuse.
                   Result<MatrixDiffusionChernoff> kernel =
                       MatrixDiffusionChernoff::create(axes[0], a_diag, c_coupling);
                   // The kernel is built for its checks. The payload stores the inputs rather than
                   // the kernel, and evolve builds the axis kernels from them.
                   if (!kernel.ok()) return core_error_to_py(kernel.error());
                   // Axes are copied and u0 is moved into the payload, which is returned from
                   // compute.
                   return Payload{axes, std::move(u0), a_diag, c_coupling};
                 }));
    // Reached only when every check passed; the payload is moved into a new instance of cls.
    return Base::create(cls, std::move(payload));
  }

  // Advances the state by t in n_steps steps of tau = t / n_steps; for example, t = 1 with the
  // default 100 steps gives tau = 0.01. The exclusive borrow comes first, so a concurrent call
  // fails before its arguments are read. The method returns None, not the state.
  static PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Exclusive<Payload> p, Base::borrow_exclusive(self));
    QV_PY_ASSIGN(const double t, args.f64(0));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 100));
    // t and n_steps are validated before anything is copied or divided.
    QV_PY_TRY(check_evolve_args(t, n_steps));
    // Private copies for compute, which runs with the lock released. An error or interruption
    // inside it leaves p->values as it was.
    std::vector<double> values = p->values;
    const std::array<Grid1D<double>, kAxes> axes = p->axes;
    const double a_diag = p->a_diag;
    const double c_coupling = p->c_coupling;
    const double tau = t / static_cast<double>(n_steps);
    QV_PY_ASSIGN(std::vector<double> out, compute([&] {
                   return evolve_matrix_diffusion(axes, a_diag, c_coupling, std::move(values), tau, n_steps);
                 }));
    // Reached only when compute succeeded; this is where the stored state changes.
    p->values = std::move(out);
    return Ref::ref(Py_None);
  }

  // Builds a new float64 array from the stored values under a shared borrow.
  static PyResult<Ref> values_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return new_f64_array(p->values);
  }

  static PyResult<Ref> order_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    // The step order comes from MatrixDiffusionChernoff::order() and does not depend on the
    // instance's payload.
    return Ref::steal(PyLong_FromLong(MatrixDiffusionChernoff::order()));
  }

  // Installed only for MatrixDiffusion1D (kHasLen). It gives n, the node count, not the 2*n stored
  // values.
  static PyResult<std::size_t> len_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return p->axes[0].n;
  }

  // Builds, for example, "MatrixDiffusion2D(nx=5, ny=6, M=2, a_diag=..., c_coupling=...,
  // order=2)", with the coefficients formatted by format_fixed3. M=2 and order=2 are fixed text,
  // and MatrixDiffusion3D leaves c_coupling out.
  static PyResult<Ref> repr_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    std::string s = std::string(Traits::kName) + "(";
    for (std::size_t a = 0; a < kAxes; ++a)
      s += std::string(Traits::kCountNames[a]) + "=" + std::to_string(p->axes[a].n) + ", ";
    s += "M=2, a_diag=" + format_fixed3(p->a_diag);
    if (Traits::kReprShowsCoupling) s += ", c_coupling=" + format_fixed3(p->c_coupling);
    s += ", order=2)";
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  }

  // The spec is built on the first call and kept in a function-local static. The method table ends
  // with an all-null entry.
  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {
        fastcall_method<kEvolveSpec, &evolve_body>("evolve", kEvolveDoc),
        noargs_method<&values_body>("values", Traits::kValuesDoc),
        noargs_method<&order_body>("order", "order($self)\n--\n\n"
                                            "Order in tau of the step: the constant 2 (the order in space\n"
                                            "is in the class docstring).\n"),
        {nullptr, nullptr, 0, nullptr}};
    lenfunc len = nullptr;
    // Without kHasLen the len slot stays null, so MatrixDiffusion2D and MatrixDiffusion3D support
    // no len().
    if constexpr (Traits::kHasLen) len = &len_entry<&len_body>;
    static const ClassSpec s = Base::make_spec(ClassSpec{Traits::kName, Traits::kDoc, 0, nullptr, methods, nullptr,
                                                         &new_entry<kNewSpec, &new_body>,
                                                         &repr_entry<&repr_body>, len});
    return s;
  }
};

// Traits of MatrixDiffusion1D: a single axis, with its count named n.
struct Matrix1DTraits {
  static constexpr std::size_t kAxes = 1;
  // Equal to kAxes, so n is checked before a_diag.
  static constexpr std::size_t kCountsBeforeADiag = 1;
  static constexpr const char* kName = "MatrixDiffusion1D";
  static constexpr const char* kCountNames[] = {"n"};
  // Indexed by axis in check_count.
  static constexpr const char* kCountMessages[] = {"n must be >= 5 (block-CN stencil)"};
  static constexpr bool kReprShowsCoupling = true;
  static constexpr bool kHasLen = true;
  // This order fixes the indices read in new_body: xmin 0, xmax 1, n 2, u0 3 (= kU0Arg), a_diag 4,
  // c_coupling 5.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 5}, {"u0"},
                                         {"a_diag", kOptional | kKwOnly}, {"c_coupling", kOptional | kKwOnly}};

  // Docstring of MatrixDiffusion1D. The accuracy, state-parameter and Raises parts come from the
  // macros above, with n as the count.
  static constexpr const char* kDoc =
      "MatrixDiffusion1D(xmin, xmax, n, u0, *, a_diag=1.0, c_coupling=0.0)\n--\n\n"
      "Coupled two-component diffusion on [xmin, xmax] with reflecting (zero-flux) ends.\n"
      "\n"
      "The general system is u_t = A(x) u_xx + B(x) u_x + C(x) u with u(x) in R^2 and 2x2\n"
      "matrices a_ij(x), b_ij(x), c_ij(x); this class fixes two components, A = a_diag I, B = 0\n"
      "and C = [[0, c_coupling], [c_coupling, 0]].  One step of size tau is the palindromic\n"
      "splitting R(tau/2) D(tau) R(tau/2): R the exact 2x2 reaction exp(tau/2 C) at every node,\n"
      "D one block Crank-Nicolson step of the diffusion.\n"
      "\n" QV_MATRIX_ACCURACY_DOC("[xmin, xmax]")
      "\n"
      "The state is flat, two values per node: component c of node k at index 2*k + c.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin, xmax : float\n"
      "    Interval ends, finite, xmin < xmax.\n"
      "n : int\n"
      "    Number of uniformly spaced nodes (>= 5).\n" QV_MATRIX_STATE_PARAMS_DOC("2*n")
          QV_MATRIX_NEW_RAISES_DOC("n");

  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "Copy of the state: a new float64 array of 2*n values, component c of node k at 2*k + c.\n";
};

// Traits of MatrixDiffusion2D: both counts are checked before a_diag, and the class has no len.
struct Matrix2DTraits {
  static constexpr std::size_t kAxes = 2;
  static constexpr std::size_t kCountsBeforeADiag = 2;
  static constexpr const char* kName = "MatrixDiffusion2D";
  static constexpr const char* kCountNames[] = {"nx", "ny"};
  static constexpr const char* kCountMessages[] = {"nx must be >= 5", "ny must be >= 5"};
  static constexpr bool kReprShowsCoupling = true;
  static constexpr bool kHasLen = false;
  // u0 sits at index 6 = 3 * kAxes, followed by a_diag at 7 and c_coupling at 8.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 5}, {"ymin"},
                                         {"ymax"}, {"ny", kRequired, 5}, {"u0"},
                                         {"a_diag", kOptional | kKwOnly}, {"c_coupling", kOptional | kKwOnly}};

  static constexpr const char* kDoc =
      "MatrixDiffusion2D(xmin, xmax, nx, ymin, ymax, ny, u0, *, a_diag=1.0, c_coupling=0.0)\n--\n\n"
      "Coupled two-component diffusion u_t = a_diag (u_xx + u_yy) + C u, C = [[0, c_coupling],\n"
      "[c_coupling, 0]], on [xmin, xmax] x [ymin, ymax] with reflecting ends.\n"
      "\n"
      "One step of size tau is the 3-leg palindromic composition Lx(tau/2) Ly(tau) Lx(tau/2),\n"
      "each leg the 1-D step of MatrixDiffusion1D along every grid line of its axis, with the\n"
      "reaction shared between the legs so that it acts for time tau per step.\n"
      "\n" QV_MATRIX_ACCURACY_DOC("[xmin, xmax] x [ymin, ymax]")
      "\n"
      "The state is flat, x fastest, two values per node: component c of node (i, j) at\n"
      "index (j*nx + i)*2 + c.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_AXES_2D_PARAMS_DOC(">= 5") QV_MATRIX_STATE_PARAMS_DOC("2*nx*ny")
          QV_MATRIX_NEW_RAISES_DOC("nx or ny");

  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "Copy of the state: a new float64 array of 2*nx*ny values, component c of node (i, j)\n"
      "at (j*nx + i)*2 + c.\n";
};

// Traits of MatrixDiffusion3D.
struct Matrix3DTraits {
  static constexpr std::size_t kAxes = 3;
  // 2 of the 3 axes, so nz is checked only after a_diag and c_coupling.
  static constexpr std::size_t kCountsBeforeADiag = 2;
  static constexpr const char* kName = "MatrixDiffusion3D";
  static constexpr const char* kCountNames[] = {"nx", "ny", "nz"};
  static constexpr const char* kCountMessages[] = {"nx must be >= 5", "ny must be >= 5", "nz must be >= 5"};
  // The repr of this class shows the counts and a_diag but not c_coupling.
  static constexpr bool kReprShowsCoupling = false;
  static constexpr bool kHasLen = false;
  // u0 sits at index 9 = 3 * kAxes, followed by a_diag at 10 and c_coupling at 11.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 5}, {"ymin"},
                                         {"ymax"}, {"ny", kRequired, 5}, {"zmin"}, {"zmax"},
                                         {"nz", kRequired, 5}, {"u0"},
                                         {"a_diag", kOptional | kKwOnly}, {"c_coupling", kOptional | kKwOnly}};

  static constexpr const char* kDoc =
      "MatrixDiffusion3D(xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz, u0, *, a_diag=1.0, "
      "c_coupling=0.0)\n--\n\n"
      "Coupled two-component diffusion u_t = a_diag (u_xx + u_yy + u_zz) + C u, C = [[0,\n"
      "c_coupling], [c_coupling, 0]], on a box with reflecting ends.\n"
      "\n"
      "One step of size tau is the 5-leg palindromic composition Lx(tau/2) Ly(tau/2) Lz(tau)\n"
      "Ly(tau/2) Lx(tau/2), each leg the 1-D step of MatrixDiffusion1D along every grid line of\n"
      "its axis, with the reaction shared between the legs so that it acts for time tau per\n"
      "step.\n"
      "\n" QV_MATRIX_ACCURACY_DOC("the box")
      "\n"
      "The state is flat, x fastest, two values per node: component c of node (i, j, k) at\n"
      "index (k*nx*ny + j*nx + i)*2 + c.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_AXES_3D_PARAMS_DOC(">= 5") QV_MATRIX_STATE_PARAMS_DOC("2*nx*ny*nz")
          QV_MATRIX_NEW_RAISES_DOC("nx, ny or nz");

  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "Copy of the state: a new float64 array of 2*nx*ny*nz values, component c of node\n"
      "(i, j, k) at (k*nx*ny + j*nx + i)*2 + c.\n";
};

using MatrixDiffusion1DClass = MatrixDiffusionClass<Matrix1DTraits>;
using MatrixDiffusion2DClass = MatrixDiffusionClass<Matrix2DTraits>;
using MatrixDiffusion3DClass = MatrixDiffusionClass<Matrix3DTraits>;

}  // namespace

// Registers the three instantiations under their Python names.
QV_REGISTER_CLASS(MatrixDiffusion1D, MatrixDiffusion1DClass)
QV_REGISTER_CLASS(MatrixDiffusion2D, MatrixDiffusion2DClass)
QV_REGISTER_CLASS(MatrixDiffusion3D, MatrixDiffusion3DClass)

}  // namespace quorvane::py
