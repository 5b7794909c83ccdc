// ResolventJump2DV8 and ResolventJump3DV8: one large unit-diffusion step
// exp(t A) g on a 2-D or 3-D grid by parabolic-contour quadrature of
// resolvents, solved in the eigenbases of the axis operators.  Arrays come and
// go in the (nx, ny[, nz]) shape, Fortran order, which is the core's x-fastest
// layout.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "multid/resolvent_jump_nd.hpp"

namespace quorvane::py {

namespace {

// A new float64 array of the given shape in Fortran order holding `values`
// (x fastest, so element [i, j(, k)] is the value of node (i, j(, k))).
template <std::size_t D>
PyResult<Ref> new_fortran_array(const std::vector<double>& values, const std::array<std::size_t, D>& shape) {
  // NumPy dimensions are built from the shape. With a null data pointer and
  // NPY_ARRAY_F_CONTIGUOUS, PyArray_New allocates fresh Fortran-ordered storage. Because `values`
  // is x-fastest, a straight memcpy places values[i + nx*j] at element [i, j]. For shape (2, 3),
  // values[1] lands at [1, 0] and values[2] at [0, 1].
  npy_intp dims[D];
  for (std::size_t d = 0; d < D; ++d) dims[d] = static_cast<npy_intp>(shape[d]);
  Ref array = Ref::steal(PyArray_New(&PyArray_Type, static_cast<int>(D), dims, NPY_DOUBLE, nullptr, nullptr, 0,
                                     NPY_ARRAY_F_CONTIGUOUS, nullptr));
  // A null array means NumPy has set a Python error, which is fetched and returned.
  if (!array) return PendingError::fetch();
  // The copy length is values.size(), so callers must pass exactly the product of `shape` values.
  // An empty vector skips memcpy entirely.
  if (!values.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                values.size() * sizeof(double));
  return array;
}

// The payload holds only the jump object; the grid shape is read back from its axes.
template <std::size_t D>
struct JumpNDPayload {
  SeparableResolventJump<D> jump;
};

// One class body serves both dimensions. Traits supply the axis count, type name, constructor
// parameters and docstrings.
template <class Traits>
struct JumpNDClass : ClassBase<JumpNDClass<Traits>, JumpNDPayload<Traits::kAxes>> {
  static constexpr std::size_t D = Traits::kAxes;
  using Payload = JumpNDPayload<D>;
  using Base = ClassBase<JumpNDClass<Traits>, Payload>;
  // The constructor reads these parameters by position: axis d at 3d, 3d+1 and 3d+2, then m_nodes
  // at 3D. For D = 3, z uses positions 6 to 8 and m_nodes is position 9.
  static constexpr ArgSpec kNewSpec{Traits::kName, "__new__", Traits::kNewParams};
  static constexpr Param kJumpParams[] = {{"t"}, {"g"}};
  static constexpr ArgSpec kJumpSpec{Traits::kName, "jump", kJumpParams};

  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    // Value-initialised so that every slot is defined before the read loop fills it.
    std::array<double, D> lo{}, hi{};
    std::array<std::size_t, D> n{};
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(lo[d], args.f64(3 * d));
      QV_PY_ASSIGN(hi[d], args.f64(3 * d + 1));
      QV_PY_ASSIGN(n[d], args.usize(3 * d + 2));
    }
    // m_nodes is read after all the axis triples, matching its last position in each traits
    // parameter list.
    QV_PY_ASSIGN(const std::size_t m_nodes, args.usize(3 * D));
    // The axes' checks first, x first, a node count named by its argument.
    for (std::size_t d = 0; d < D; ++d) QV_PY_TRY(named_grid(lo[d], hi[d], n[d], kAxisCountNames[d], true));
    // The axis operators are diagonalised here, O(n^3) per axis: a compute phase.
    QV_PY_ASSIGN(SeparableResolventJump<D> jump,
                 compute([&] { return SeparableResolventJump<D>::create(lo, hi, n, m_nodes); }));
    // The prepared jump is moved into the new instance's payload.
    return Base::create(cls, Payload{std::move(jump)});
  }

  // t is checked before g is touched, as the jump docstring promises. The combined test rejects
  // NaN, infinities, zero and negatives.
  static PyResult<Ref> jump_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    QV_PY_ASSIGN(const double t, args.f64(0));
    if (!(std::isfinite(t) && t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
    // Both the shaped path and the flat fallback are checked against the shape taken from the
    // payload's axes, so g must match the grid the constructor built.
    QV_PY_ASSIGN(std::vector<double> g, grid_state(args.get(1), shape(*p), "g", [&] {
                   return extract_grid_values(args.get(1), shape(*p));
                 }));
    // The jump runs inside compute, and any error it returns is converted by QV_PY_ASSIGN before
    // an array is made.
    QV_PY_ASSIGN(std::vector<double> out, compute([&] { return p->jump.jump(t, g); }));
    // The shape passed here is the one g was validated against, which keeps the memcpy length in
    // new_fortran_array consistent.
    return new_fortran_array<D>(out, shape(*p));
  }

  // Shape is derived from each axis's node count n rather than stored separately, so it always
  // matches what SeparableResolventJump::create built.
  static std::array<std::size_t, D> shape(const Payload& p) {
    std::array<std::size_t, D> s{};
    for (std::size_t d = 0; d < D; ++d) s[d] = p.jump.axes()[d].n;
    return s;
  }

  static PyResult<Ref> shape_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    const std::array<std::size_t, D> s = shape(*p);
    // PyTuple_SET_ITEM takes over each item's reference without a decref. If an item fails, the
    // tuple is released by Ref with its later slots still null, which tuple deallocation
    // tolerates.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(D)));
    if (!tuple) return PendingError::fetch();
    for (std::size_t d = 0; d < D; ++d) {
      PyObject* item = PyLong_FromSize_t(s[d]);
      if (item == nullptr) return PendingError::fetch();
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(d), item);
    }
    return tuple;
  }

  static PyResult<Ref> m_nodes_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    // Reports the node count held by the jump object.
    return Ref::steal(PyLong_FromSize_t(p->jump.m_nodes()));
  }

  // Function-local statics are built once; the terminating all-null entry ends the CPython method
  // table.
  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {
        fastcall_method<kJumpSpec, &jump_body>("jump", Traits::kJumpDoc),
        noargs_method<&shape_body>("shape", Traits::kShapeDoc),
        noargs_method<&m_nodes_body>("m_nodes", "m_nodes($self)\n--\n\nThe number of contour nodes.\n"),
        {nullptr, nullptr, 0, nullptr}};
    static const ClassSpec s = Base::make_spec(
        ClassSpec{Traits::kName, Traits::kDoc, 0, nullptr, methods, nullptr, &new_entry<kNewSpec, &new_body>});
    return s;
  }
};

// Adjacent string literals concatenate, so shape_text is spliced into the work-array size phrase
// at compile time.
#define QV_JUMP_ND_RAISES_DOC(shape_text)                                                                \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' for invalid geometry (a min >= max or fewer than 4 nodes on an axis;\n"     \
  "    the messages name xmin, xmax and n whichever axis failed).\n"                                     \
  "    kind='`NanInf`' for a non-finite bound.\n"                                                        \
  "    kind='`OutOfDomain`' for m_nodes < 6, m_nodes > 128, or a grid whose work arrays\n"             \
  "    (" shape_text " doubles, n^2 per axis) cannot be addressed.\n"                                  \
  "MemoryError\n"                                                                                      \
  "    If the work arrays cannot be allocated.\n"                                                      \
  "KeyboardInterrupt\n"                                                                                \
  "    On Ctrl-C (or another signal handler raising) while the axes are diagonalised.\n"

// Builds the jump docstring from the shape and flat-length phrases, ending with the shared
// interrupt text.
#define QV_JUMP_ND_JUMP_DOC(shape_text, length_text)                                                   \
  "jump($self, t, g)\n--\n\n"                                                                          \
  "Return exp(t A) g.  The interpreter lock is released during the jump, which runs on the\n"          \
  "worker threads; the result is the same for every thread count.\n"                                   \
  "\n"                                                                                                 \
  "Parameters\n"                                                                                       \
  "----------\n"                                                                                       \
  "t : float\n"                                                                                        \
  "    Time step, finite and > 0.\n"                                                                   \
  "g : numpy.ndarray[float64] or sequence of float\n"                                                  \
  "    An array of shape " shape_text " (read by index, any memory order), or flat values of\n"       \
  "    length " length_text " with x fastest.  NaN or Inf entries give NaN in the result.\n"           \
  "\n"                                                                                                 \
  "Returns\n"                                                                                          \
  "-------\n"                                                                                          \
  "numpy.ndarray[float64]\n"                                                                           \
  "    A new array of shape " shape_text " in Fortran order.\n"                                        \
  "\n"                                                                                                 \
  "Raises\n"                                                                                           \
  "------\n"                                                                                           \
  "QuorvaneError\n"                                                                                    \
  "    kind='`GridMismatch`' for a flat g of the wrong length or an array g of another shape.\n"      \
  "    kind='`OutOfDomain`' for a bad t (checked before g).\n"                                         \
  "    kind='`NanInf`' for a t so small (below about 1e-306) that the contour points overflow\n"       \
  "    (the message names t and what passes), or a non-finite result from finite g.\n"                \
  "TypeError\n"                                                                                        \
  "    If g is neither flat real numbers nor has a ``ravel`` method (a str, None, a dict, a\n"        \
  "    generator), or its ravel is not a sequence of real numbers.  An error raised by\n"            \
  "    ``ravel`` itself passes unchanged.\n"                                                            \
  QV_INTERRUPT_RAISES_DOC("the instance is")

// Two-axis configuration. Parameter order is x triple, y triple, then m_nodes.
struct Jump2DTraits {
  static constexpr std::size_t kAxes = 2;
  static constexpr const char* kName = "ResolventJump2DV8";
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"},
                                         {"ymax"}, {"ny", kRequired, 4}, {"m_nodes", kRequired, 6}};
  static constexpr const char* kDoc =
      "ResolventJump2DV8(xmin, xmax, nx, ymin, ymax, ny, m_nodes)\n--\n\n"
      "One large step u = exp(t A) g of 2-D unit-diffusion heat (u_t = u_xx + u_yy on an nx x ny\n"
      "grid with zero-flux edges) by parabolic-contour inverse-Laplace quadrature: the sum over\n"
      "m_nodes nodes of w_k (z_k I - A)^{-1} g.  A is the Kronecker sum of the 1-D axis operators, so\n"
      "every resolvent is diagonal in the product of their eigenbases: the constructor diagonalises\n"
      "each axis once (O(n^3), 2 n^2 doubles per axis; the lock is released), and a jump transforms g\n"
      "into that basis, multiplies each coefficient by the node sum at its eigenvalue and transforms\n"
      "back (about 4 nx ny (nx + ny) operations plus m_nodes nx ny quotients, two arrays of nx ny\n"
      "doubles).  Only self-adjoint or sectorial parabolic generators are in scope;\n"
      "advection-dominated generators are not.  m_nodes >= 6 is required and 8 nodes are recommended\n"
      "for |t| <= 1; constants come back times a factor that depends only on m_nodes, which also\n"
      "carries the mean of g (only the rest is solved for, so jumps far beyond equilibrium keep\n"
      "their accuracy).  The rule's rounding grows with m_nodes: measured against dense expm on small\n"
      "grids, up to 1e-12 of max|g| at 64 nodes, 3e-12 at 96 and 4e-9 at 128.\n"
      "\n"
      "Layout: g of shape (nx, ny) is read by index, element [i, j] at node (x_i, y_j), whatever its\n"
      "memory order; a flat array of length nx*ny is also accepted (x fastest, index j*nx + i); the\n"
      "result comes back with shape (nx, ny) in Fortran order.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_AXES_2D_PARAMS_DOC(">= 4")
      "m_nodes : int\n"
      "    Contour nodes, 6 to 128.\n"
      "\n" QV_JUMP_ND_RAISES_DOC("nx*ny");
  // Both docstrings are compile-time literals built from the shared macros.
  static constexpr const char* kJumpDoc = QV_JUMP_ND_JUMP_DOC("(nx, ny)", "nx*ny");
  static constexpr const char* kShapeDoc = "shape($self)\n--\n\nThe grid shape (nx, ny).\n";
};

// Three-axis configuration. A z triple is added before m_nodes, so the new_body loops cover three
// axes.
struct Jump3DTraits {
  static constexpr std::size_t kAxes = 3;
  static constexpr const char* kName = "ResolventJump3DV8";
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"}, {"ymax"},
                                         {"ny", kRequired, 4}, {"zmin"}, {"zmax"}, {"nz", kRequired, 4},
                                         {"m_nodes", kRequired, 6}};
  static constexpr const char* kDoc =
      "ResolventJump3DV8(xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz, m_nodes)\n--\n\n"
      "One large step u = exp(t A) g of 3-D unit-diffusion heat (u_t = u_xx + u_yy + u_zz on an\n"
      "nx x ny x nz grid with zero-flux faces) by parabolic-contour inverse-Laplace quadrature: the\n"
      "sum over m_nodes nodes of w_k (z_k I - A)^{-1} g.  A is the Kronecker sum of the 1-D axis\n"
      "operators, so every resolvent is diagonal in the product of their eigenbases: the constructor\n"
      "diagonalises each axis once (O(n^3), 2 n^2 doubles per axis; the lock is released), and a jump\n"
      "transforms g into that basis, multiplies each coefficient by the node sum at its eigenvalue\n"
      "and transforms back (about 4 N (nx + ny + nz) operations plus m_nodes N quotients, N = nx ny\n"
      "nz, two arrays of N doubles).  Only self-adjoint or sectorial parabolic generators are in\n"
      "scope.  m_nodes >= 6 is required; constants come back times a factor that depends only on\n"
      "m_nodes, which also carries the mean of g (only the rest is solved for, so jumps far beyond\n"
      "equilibrium keep their accuracy).  The rule's rounding grows with m_nodes: measured against\n"
      "dense expm on small grids, up to 1e-12 of max|g| at 64 nodes, 3e-12 at 96 and 4e-9 at 128.\n"
      "\n"
      "Layout: g of shape (nx, ny, nz) is read by index, element [i, j, k] at node (x_i, y_j, z_k),\n"
      "whatever its memory order; a flat array of length nx*ny*nz is also accepted (x fastest, index\n"
      "k*nx*ny + j*nx + i); the result comes back with shape (nx, ny, nz) in Fortran order.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_AXES_3D_PARAMS_DOC(">= 4")
      "m_nodes : int\n"
      "    Contour nodes, 6 to 128.\n"
      "\n" QV_JUMP_ND_RAISES_DOC("nx*ny*nz");
  static constexpr const char* kJumpDoc = QV_JUMP_ND_JUMP_DOC("(nx, ny, nz)", "nx*ny*nz");
  static constexpr const char* kShapeDoc = "shape($self)\n--\n\nThe grid shape (nx, ny, nz).\n";
};

using Jump2DClass = JumpNDClass<Jump2DTraits>;
using Jump3DClass = JumpNDClass<Jump3DTraits>;

}  // namespace

// Registers both instantiations under their module-visible names.
QV_REGISTER_CLASS(ResolventJump2DV8, Jump2DClass)
QV_REGISTER_CLASS(ResolventJump3DV8, Jump3DClass)

}  // namespace quorvane::py
