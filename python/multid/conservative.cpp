// ConservativeDiffusionChernoff and assemble_conservative_csr_1d: node
// conductivities turned into the divergence-form operator A = -d/dx (k d/dx .)
// as a SymmetricOperator, whose exponentials then evolve batches of states.
//
// Both entries convert their arguments first (n, x_lo, x_hi, k_nodes and
// r_contact as 1-D float64 arrays, boundary as a str), then check, in this
// order: n >= 4 (GridMismatch, "n = 3; the grid needs at least 4 nodes"),
// finite x_lo < x_hi (OutOfDomain), the Grid1D rules, k_nodes and r_contact
// contiguous (GridMismatch), the
// boundary keyword (from_k_array), the length of k_nodes, the values and the
// faces.  The arrays are held for the call (shared registration); the checks
// of their values, the faces and the matrix, all O(n), read them in a compute
// phase (without the lock, stopped by Ctrl-C; a panic becomes the Panic kind).
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "multid/conservative.hpp"
#include "sparse/symmetric_operator_class.hpp"

namespace quorvane::py {

namespace {

// The converted and checked inputs shared by both entries: the arrays'
// elements, read in the compute phase from the views held for the call.
struct ConservativeInputs {
  // Built by Grid1D::create from x_lo, x_hi and n in check_inputs, and held by value, so the grid
  // does not depend on the argument views.
  Grid1D<double> grid;
  // The elements of the k_nodes view in ConservativeArgs; the span points into that view, so the
  // ConservativeArgs it came from must outlive every read, including the compute phase.
  std::span<const double> k_nodes;
  // Empty when argument 4 was omitted or None; otherwise it spans the r_contact view just as
  // k_nodes does.
  std::optional<std::span<const double>> r_contact;

  // Returns the optional by value, in the form that both core entries take for the contact
  // resistances.
  std::optional<std::span<const double>> r_span() const { return r_contact; }
};

// Arguments 0 .. 4 are n, x_lo, x_hi, k_nodes, r_contact.
struct ConservativeArgs {
  // Taken as converted; n >= 4 is checked only later, in check_inputs.
  std::size_t n;
  double x_lo, x_hi;
  // Extracted against vector_shape(n); owning the view here is what keeps the spans in
  // ConservativeInputs valid.
  ArrayView<double> k_nodes;
  // Extracted with no expected shape; its length against n - 1 is left to the core entries.
  std::optional<ArrayView<double>> r_contact;
};

// Converts the arguments in index order; each QV_PY_ASSIGN returns on the first failure, so a bad
// later argument is not reported while an earlier one fails.
PyResult<ConservativeArgs> convert_args(const Args& args) {
  QV_PY_ASSIGN(const std::size_t n, args.usize(0));
  QV_PY_ASSIGN(const double x_lo, args.f64(1));
  QV_PY_ASSIGN(const double x_hi, args.f64(2));
  QV_PY_ASSIGN(ArrayView<double> k, extract_f64_array_1d(args, 3, vector_shape(n)));
  std::optional<ArrayView<double>> r;
  // Omitting r_contact and passing None both leave it empty, so the core sees no contact
  // resistances either way.
  if (args.given_not_none(4)) {
    QV_PY_ASSIGN(ArrayView<double> view, extract_f64_array_1d(args, 4));
    r.emplace(std::move(view));
  }
  return ConservativeArgs{n, x_lo, x_hi, std::move(k), std::move(r)};
}

// Runs the checks in the order the header lists, so the first error raised is predictable: n, then
// the domain, then the Grid1D rules, then contiguity of k_nodes and of r_contact.
PyResult<ConservativeInputs> check_inputs(const ConservativeArgs& a) {
  // Checked before Grid1D::create so that the message names n itself, for example "n = 3; the grid
  // needs at least 4 nodes".
  if (a.n < 4)
    return make_py_error(ReportKind::GridMismatch, "n = " + format_integer(a.n) + "; the grid needs at least 4 nodes");
  // The negated comparison refuses equal or reversed ends: x_lo = 1, x_hi = 1 gives !(1 < 1),
  // which is true, so OutOfDomain is raised.
  if (!std::isfinite(a.x_lo) || !(a.x_lo < a.x_hi) || !std::isfinite(a.x_hi))
    return make_py_error(ReportKind::OutOfDomain, "need finite x_lo < x_hi");
  // The grid may still refuse inputs that passed the two checks above; its CoreError is mapped by
  // core_error_to_py.
  Result<Grid1D<double>> grid = Grid1D<double>::create(a.x_lo, a.x_hi, a.n);
  if (!grid.ok()) return core_error_to_py(grid.error());
  // The spans start empty and are filled below only after their contiguity check passes.
  ConservativeInputs in{*grid, {}, std::nullopt};
  QV_PY_ASSIGN(in.k_nodes, contiguous_elements(a.k_nodes, "k_nodes"));
  if (a.r_contact) {
    QV_PY_ASSIGN(in.r_contact, contiguous_elements(*a.r_contact, "r_contact"));
  }
  return in;
}

// The parameters both entries share.
#define QV_CONSERVATIVE_PARAMS_DOC                                                                 \
  "Parameters\n"                                                                                  \
  "----------\n"                                                                                  \
  "n : int\n"                                                                                     \
  "    Number of nodes, n >= 4.\n"                                                                \
  "x_lo, x_hi : float\n"                                                                          \
  "    Domain ends, finite, x_lo < x_hi.\n"                                                       \
  "k_nodes : numpy.ndarray[float64]\n"                                                            \
  "    Node conductivities, shape (n,), finite and >= 0, contiguous.\n"                           \
  "r_contact : numpy.ndarray[float64] or None, optional\n"                                        \
  "    Contact resistance of each face, shape (n-1,), finite and >= 0, contiguous; default\n"     \
  "    none.\n"

// Where the walls are and the resulting order, shared by both entries.
#define QV_CONSERVATIVE_ACCURACY_DOC                                                               \
  "The nodes are cell centres: the zero-flux end rows put the walls half a spacing outside\n"   \
  "the end nodes, at x_lo - dx/2 and x_hi + dx/2.  The spatial error is second order for\n"      \
  "the equation on that cell-centred domain and only first order against the equation on\n"     \
  "[x_lo, x_hi] itself (relative max error of exp(-t A) on a Neumann mode at t = 0.1, k = 1\n"    \
  "on [0, 1]: 3.8e-2, 1.9e-2, 9.6e-3 at n = 65, 129, 257 against [0, 1]; 1.9e-4, 4.8e-5,\n"       \
  "1.2e-5 against the cell-centred domain; k = x^2 on [1, 4] alike).  For walls at a and b\n"     \
  "take x_lo = a + dx/2, x_hi = b - dx/2 with dx = (b - a)/n.\n"

// Hands ownership of the operator to a new Python SymmetricOperator object; both entries use it
// for their result.
PyResult<Ref> wrap_operator(SymmetricOperator op) { return SymmetricOperatorClass::create(std::move(op)); }

// ---- assemble_conservative_csr_1d -------------------------------------------------------

constexpr Param kAssembleParams[] = {{"n", kRequired, 4}, {"x_lo"}, {"x_hi"}, {"k_nodes"}, {"r_contact", kOptional}};
// The null class name marks a module-level function; the parameter table matches indices 0 .. 4 of
// convert_args.
constexpr ArgSpec kAssembleSpec{nullptr, "assemble_conservative_csr_1d", kAssembleParams};

// Conversion and the cheap checks run with the lock held; the O(n) value, face and matrix checks
// run inside assemble_conservative_csr_1d, in the compute phase.
PyResult<Ref> assemble_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const ConservativeArgs a, convert_args(args));
  QV_PY_ASSIGN(const ConservativeInputs in, check_inputs(a));
  // The lambda captures by reference and reads only the grid and the spans, never Python objects,
  // so it can run without the lock; a and in stay alive on this frame until it returns.
  QV_PY_ASSIGN(SymmetricOperator op, compute([&] {
                 return assemble_conservative_csr_1d(in.grid, in.k_nodes, in.r_span());
               }));
  return wrap_operator(std::move(op));
}

// Registered as a module function by QV_REGISTER_FUNCTION at the end of the file.
PyMethodDef kAssembleDef = fastcall_method<kAssembleSpec, &assemble_body>(
    "assemble_conservative_csr_1d",
    "assemble_conservative_csr_1d(n, x_lo, x_hi, k_nodes, r_contact=None)\n--\n\n"
    "The divergence-form operator A = -d/dx (k d/dx .) assembled directly as a\n"
    "SymmetricOperator, for callers who only need it for Krylov-type exponentials.\n"
    "\n"
    "Finite volumes on n uniform nodes: each face takes the harmonic mean of its two node\n"
    "conductivities over one spacing, in series with its contact resistance; a node of\n"
    "conductivity 0 cuts both its faces.  Both ends are zero-flux (Neumann), so A is\n"
    "symmetric, positive semidefinite and keeps constants: A @ ones = 0.\n"
    "\n"    QV_CONSERVATIVE_ACCURACY_DOC
    "\n"
    QV_CONSERVATIVE_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "SymmetricOperator\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`GridMismatch`' if n < 4, an array is not contiguous, or len(k_nodes) != n.\n"
    "    kind='`OutOfDomain`' for x_lo, x_hi not finite with x_lo < x_hi, a negative\n"
    "    conductivity or resistance, or len(r_contact) != n - 1.\n"
    "    kind='`NanInf`' for a NaN or infinite conductivity or resistance, or a matrix entry\n"
    "    that is not finite (conductivities too large for their harmonic mean).\n"
    "TypeError\n"
    "    If k_nodes or r_contact is not a 1-D float64 array.\n");

// ---- ConservativeDiffusionChernoff ------------------------------------------------------

struct ConservativeClass : ClassBase<ConservativeClass, ConservativeDiffusionChernoff> {
  static const ClassSpec& desc();
};

// The boundary parameter sits at index 5, the index that from_k_array_body reads with str_or.
constexpr Param kFromKParams[] = {{"n", kRequired, 4},       {"x_lo"},      {"x_hi"},
                                  {"k_nodes"}, {"r_contact", kOptional}, {"boundary", kOptional}};
constexpr ArgSpec kFromKSpec{"ConservativeDiffusionChernoff", "from_k_array", kFromKParams};

// Follows the header's order: all conversions, including the boundary str, come before any check,
// and the boundary keyword is parsed only after check_inputs, so a bad grid is reported before a
// bad keyword.
PyResult<Ref> from_k_array_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const ConservativeArgs a, convert_args(args));
  // An absent boundary falls back to "neumann"; a value that is not a str fails here, during
  // conversion.
  QV_PY_ASSIGN(const std::string_view boundary_text, args.str_or(5, "neumann"));
  QV_PY_ASSIGN(const ConservativeInputs in, check_inputs(a));
  // An unknown keyword or Dirichlet value fails here, before any array values are read.
  QV_PY_ASSIGN(const BoundaryPolicy<double> boundary, parse_conservative_boundary(boundary_text));
  QV_PY_ASSIGN(ConservativeDiffusionChernoff c, compute([&] {
                 // from_k_array checks the length of k_nodes, the values and the faces, all in the
                 // compute phase.
                 return ConservativeDiffusionChernoff::from_k_array(in.grid, boundary, in.k_nodes, in.r_span());
               }));
  // Moves the built discretisation into a new Python instance, which owns it from then on.
  return ConservativeClass::create(std::move(c));
}

PyResult<Ref> n_body(PyObject* self) {
  // The shared handle keeps the instance alive while n() is read.
  QV_PY_ASSIGN(Shared<ConservativeDiffusionChernoff> c, ConservativeClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(c->n()));
}

PyResult<Ref> dx_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ConservativeDiffusionChernoff> c, ConservativeClass::borrow_shared(self));
  // Reads the instance's grid step through the same shared handle as n_body.
  return Ref::steal(PyFloat_FromDouble(c->dx()));
}

// The core's outcome kept whole, so that its refusal of a non-zero Dirichlet
// value is reported with its own text.
struct OperatorOutcome {
  // Kept as a Result rather than unwrapped, so that an error from the core reaches the branch in
  // to_symmetric_operator_body.
  Result<SymmetricOperator> result;
};

// Builds a fresh operator on each call in the compute phase; only the Unsupported kind is handled
// here, and every other core error goes through core_error_to_py.
PyResult<Ref> to_symmetric_operator_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ConservativeDiffusionChernoff> c, ConservativeClass::borrow_shared(self));
  // The lambda returns the struct, not the Result, so the CoreError is still whole when the body
  // inspects it after compute.
  QV_PY_ASSIGN(OperatorOutcome out, compute([&] { return OperatorOutcome{c->to_symmetric_operator()}; }));
  if (!out.result.ok()) {
    const CoreError& e = out.result.error();
    // Unsupported is mapped directly, with the core's own text, so the message about evolving u -
    // value reaches the caller unchanged.
    if (e.kind == ErrorKind::Unsupported) return make_py_error(ReportKind::Unsupported, e.text);
    return core_error_to_py(e);
  }
  // Moves the operator out of the Result into the new Python object, so nothing is copied.
  return wrap_operator(std::move(out.result).value());
}

// from_k_array is METH_STATIC, so it is called on the class; the all-null entry ends the table.
PyMethodDef kMethods[] = {
    fastcall_method<kFromKSpec, &from_k_array_body>(
        "from_k_array",
        "from_k_array(n, x_lo, x_hi, k_nodes, r_contact=None, boundary=\"neumann\")\n--\n\n"
        "Build from node-sampled conductivities k_nodes[i] = k(x_i).\n"
        "\n"
        QV_CONSERVATIVE_PARAMS_DOC
        "boundary : str, optional\n"
        "    \"neumann\" (default, zero flux) or \"dirichlet:<value>\" (case-insensitive, no\n"
        "    blanks).  Neumann and \"dirichlet:0\" instances have an operator\n"
        "    (to_symmetric_operator); for another Dirichlet value the operator would be affine:\n"
        "    evolve u - value on a \"dirichlet:0\" instance and add value back.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "ConservativeDiffusionChernoff\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if n < 4, an array is not contiguous, or len(k_nodes) != n.\n"
        "    kind='`OutOfDomain`' for x_lo, x_hi not finite with x_lo < x_hi, an unknown boundary\n"
        "    or Dirichlet value, a negative conductivity or resistance, or len(r_contact) != n - 1.\n"
        "    kind='`NanInf`' for a NaN or infinite conductivity or resistance.\n"
        "TypeError\n"
        "    If k_nodes or r_contact is not a 1-D float64 array, or boundary not a str.\n",
        METH_STATIC),
    noargs_method<&n_body>("n", "n($self)\n--\n\nNumber of grid nodes.\n"),
    noargs_method<&dx_body>("dx", "dx($self)\n--\n\nThe grid step (x_hi - x_lo) / (n - 1).\n"),
    noargs_method<&to_symmetric_operator_body>(
        "to_symmetric_operator",
        "to_symmetric_operator($self)\n--\n\n"
        "A = -L_k as a SymmetricOperator; a new operator on every call.\n"
        "\n"
        "Neumann: zero-flux end rows (the walls half a spacing outside the end nodes).\n"
        "\"dirichlet:0\": the end nodes x_lo and x_hi are the walls, held at 0.  Their rows are zero,\n"
        "so exp(-t A) keeps them at their initial value (exactly 0 for a consistent state, other\n"
        "values to the path's accuracy), and the interior rows keep the wall faces on their\n"
        "diagonals: for a state that is 0 at both ends, SymmetricOperator.evolve_batched(t, ...)\n"
        "solves the homogeneous Dirichlet problem.\n"
        "Measured for k = 1 on [0, 1], the mode sin(pi x) at t = 0.1 against exp(-pi^2 t) sin(pi x):\n"
        "relative max error 7.9e-4, 2.0e-4, 5.0e-5 at n = 33, 65, 129 (second order).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SymmetricOperator\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`Unsupported`' for an instance built with a Dirichlet value other than 0 (the\n"
        "    message says to evolve u - value instead).\n"
        "    kind='`NanInf`' for a matrix entry that is not finite (conductivities too large\n"
        "    for their harmonic mean).\n"),
    {nullptr, nullptr, 0, nullptr}};

// The ClassSpec is a function-local static: make_spec runs once, on the first call, and every
// later call returns the same object.
const ClassSpec& ConservativeClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "ConservativeDiffusionChernoff",
      "Conservative finite-volume discretisation of the divergence-form diffusion generator\n"
      "L_k u = d/dx (k(x) du/dx) on a 1-D grid, with harmonic-mean face conductivities and\n"
      "optional contact resistances.\n"
      "\n"
      QV_CONSERVATIVE_ACCURACY_DOC
      "\n"
      "Instances come from :meth:`from_k_array`; :meth:`to_symmetric_operator` gives A = -L_k\n"
      "as a SymmetricOperator, whose SymmetricOperator.evolve_batched applies exp(-t A): with\n"
      "zero-flux ends as above, or with \"dirichlet:0\" homogeneous Dirichlet ends at the end nodes\n"
      "themselves (see to_symmetric_operator).\n",
      0, nullptr, kMethods, nullptr, nullptr, nullptr, nullptr});
  return s;
}

}  // namespace

// Registers ConservativeClass under the name ConservativeDiffusionChernoff.
QV_REGISTER_CLASS(ConservativeDiffusionChernoff, ConservativeClass)

}  // namespace quorvane::py

// Outside the namespace, so the definition is named in full.
QV_REGISTER_FUNCTION(assemble_conservative_csr_1d, quorvane::py::kAssembleDef)
