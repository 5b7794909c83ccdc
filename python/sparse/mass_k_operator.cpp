// The Python class MassKOperator: a stiffness operator K and a dense
// consistent mass matrix M combined into the symmetric congruence operator
// R^-T K R^-1 (M = R^T R), evolved under its exponential.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/krylov_batched.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/mass_k_operator.hpp"
#include "sparse/operator_args.hpp"
#include "sparse/symmetric_operator_class.hpp"

namespace quorvane::py {

namespace {

// Binds a Python class whose payload holds a shared, immutable MassKOperator. from_k_and_mass
// borrows the stiffness operator K and reads the mass matrix as a flat contiguous array of n*n
// doubles. It checks that length and builds the operator inside compute, with the lock released.
// evolve reads t, v and the path options, copies v and calls mass_k_evolve into a new output
// vector. n reports the operator's dimension. Vectors passed to evolve and returned from it are in
// the congruence coordinates that the evolve docstring describes.
struct MassKState {
  std::shared_ptr<const MassKOperator> op;
};

// Makes MassKState the payload of the Python object.
struct MassKOperatorClass : ClassBase<MassKOperatorClass, MassKState> {
  static const ClassSpec& desc();
};

// Two positional parameters, read by index 0 and 1.
constexpr Param kFromParams[] = {{"k_op"}, {"m_dense"}};
constexpr ArgSpec kFromSpec{"MassKOperator", "from_k_and_mass", kFromParams};

PyResult<Ref> from_k_and_mass_body(PyObject*, const Args& args) {
  PyResult<Shared<SymmetricOperator>> k = SymmetricOperatorClass::borrow_shared(args.get(0));
  // The failure is wrapped as an error of argument 0, so the message names k_op.
  if (!k.ok()) return args.argument_error(0, std::move(k).error());
  // The dimension is taken from K; M must match it.
  const std::size_t n = static_cast<std::size_t>(k.value()->n());
  const std::size_t square[] = {n, n};
  // shown() gives the count n*n as text for the expected-shape message of a rejected array.
  QV_PY_ASSIGN(const ArrayView<double> m_view,
               extract_f64_array_1d(args, 1, vector_shape(extent_product(square).shown())));
  // m_view keeps the array registered as borrowed for the call: the n*n
  // entries are read in place by the compute phase.
  QV_PY_ASSIGN(const std::span<const double> m, contiguous_elements(m_view, "m_dense"));
  const std::size_t extents[] = {n, n};
  const ExtentProduct nn = extent_product(extents);
  // fits is false when n*n overflows size_t, and such an n is refused too. For example, n = 3
  // needs exactly 9 values, so arrays of 8 or 10 are refused.
  if (!nn.fits || m.size() != nn.value)
    return make_py_error(ReportKind::GridMismatch, "m_dense has " + format_counted(m.size(), "value", "values") +
                                                       "; the operator has N = " + format_integer(n) +
                                                       " rows, so M takes " + nn.factors + " = " + nn.shown());
  // The shared handle k keeps K alive while the compute phase reads it through this reference.
  const SymmetricOperator& stiffness = *k.value();
  std::shared_ptr<const MassKOperator> op;
  // op is assigned only once construction succeeds, so an error or interrupt leaves no object
  // behind.
  QV_PY_TRY(compute([&]() -> Status {
    QV_ASSIGN_OR_RETURN(MassKOperator built, MassKOperator::from_k_and_mass(stiffness, m));
    op = std::make_shared<const MassKOperator>(std::move(built));
    return ok_status();
  }));
  return MassKOperatorClass::create(MassKState{std::move(op)});
}

// The first two parameters are required; path, tol, m_max and n_steps are optional.
constexpr Param kEvolveParams[] = {
    {"t"}, {"v"}, {"path", kOptional}, {"tol", kOptional}, {"m_max", kOptional}, {"n_steps", kOptional}};
constexpr ArgSpec kEvolveSpec{"MassKOperator", "evolve", kEvolveParams};

PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<MassKState> s, MassKOperatorClass::borrow_shared(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  // The length expected of v comes from the operator's dimension.
  QV_PY_ASSIGN(const ArrayView<double> v_view, extract_f64_array_1d(args, 1, vector_shape(s->op->dim())));
  // Reads the optional path settings starting at argument 2; t is passed along with them.
  QV_PY_ASSIGN(const KrylovOptions opts, krylov_options(args, 2, t, false));
  // A local reference keeps the operator alive through the lock-free phase.
  const std::shared_ptr<const MassKOperator> op = s->op;
  const std::size_t n = static_cast<std::size_t>(op->dim());
  // v is copied before the compute phase, and out is a separate vector of n zeros.
  QV_PY_ASSIGN(const std::vector<double> v, copy_state_arg(v_view, "v", n));
  std::vector<double> out(n, 0.0);
  QV_PY_TRY(compute([&] {
    // A new pool for each call.
    ScratchPool<double> pool;
    // Of the options, opts.path and opts.tol are passed here.
    return mass_k_evolve(*op, opts.path, opts.tol, v, out, t, pool);
  }));
  return new_f64_array(out);
}

PyResult<Ref> n_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<MassKState> s, MassKOperatorClass::borrow_shared(self));
  // Reports the operator's dimension, equal to K's n.
  return Ref::steal(PyLong_FromUnsignedLongLong(s->op->dim()));
}

// The static constructor comes first; the all-null entry terminates the table.
PyMethodDef kMethods[] = {
    fastcall_method<kFromSpec, &from_k_and_mass_body>(
        "from_k_and_mass",
        "from_k_and_mass(k_op, m_dense)\n--\n\n"
        "Consistent-mass operator of the pair M u' = -K u.\n"
        "\n"
        "M is factored densely (M = R^T R, Cholesky) and the congruence operator\n"
        "R^-T K R^-1 is formed once to bound its spectrum (its largest absolute row sum and,\n"
        "when K's Gershgorin lower bound is negative, a lower bound from its own and from\n"
        "K's and M's): O(n^3) time and n^2 memory, with the interpreter lock released.  Only\n"
        "the diagonal and the upper triangle of M are read; the lower triangle is ignored.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "k_op : SymmetricOperator\n"
        "    Stiffness operator K (n x n, meant to be positive semidefinite); shared, not\n"
        "    copied.\n"
        "m_dense : numpy.ndarray[float64]\n"
        "    Mass matrix M row by row, a 1-D contiguous array of n*n values (pass\n"
        "    ``M.ravel()``), symmetric positive-definite.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "MassKOperator\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if m_dense is not contiguous or its length is not n*n.\n"
        "    kind='`OutOfDomain`' if M is not positive-definite (a pivot <= 0).\n"
        "    kind='`NanInf`' if M holds NaN or inf (a non-finite pivot), or the operator's\n"
        "    entries overflow.\n"
        "TypeError\n"
        "    If k_op is not a SymmetricOperator or m_dense not a 1-D float64 array.\n"
        QV_INTERRUPT_RAISES_DOC("nothing is built; the operator is"),
        METH_STATIC),
    fastcall_method<kEvolveSpec, &evolve_body>(
        "evolve",
        "evolve($self, t, v, path=\"chebyshev\", tol=1e-10, m_max=18, n_steps=100)\n--\n\n"
        "exp(-t A) v for the congruence operator A = R^-T K R^-1 (M = R^T R).\n"
        "\n"
        "The vector is taken and returned in congruence coordinates: R is applied neither to\n"
        "v nor to the result.  The solution of M u' = -K u is\n"
        "exp(-t M^-1 K) u0 = R^-1 exp(-t A) R u0, so pass v = R u0 and apply R^-1 to the\n"
        "result to obtain it.  Every operator product costs two dense triangular solves.\n"
        "\n"
        "Chebyshev path: the result is within tol * max(1, ||exp(-tA)||) * ||v|| of\n"
        "exp(-tA) v at any t (tol * ||v|| when K is positive semidefinite), plus rounding, as\n"
        "SymmetricOperator.evolve_batched describes; the Lanczos path has no tolerance.\n"
        "Times needing more than 2^32 - 1 sub-steps are refused (use a shorter t, evolving in\n"
        "parts, or the Chebyshev path for the Lanczos one), except where K's Gershgorin lower\n"
        "bound lo(K) is > 0: exp(-tA) then damps v by e^(-t lo(K) / hi(M)) at least, hi(M)\n"
        "the largest absolute row sum of the mass matrix, and a result that this bound puts\n"
        "below the smallest double is returned as exact zeros (+0).  Once the result falls below\n"
        "the smallest double the sub-steps end with exact zeros when K's Gershgorin lower bound\n"
        "is >= 0 (A cannot grow), so a longer t costs no more.  Implicit path: the CG cap per\n"
        "solve is ceil(max(ln(2/tol), 1) * sqrt(1 + t * rho / n_steps)), rho the bound of A,\n"
        "at most 8 * n() and at least 16 (floating-point CG needed up to 4.3 n() for masses\n"
        "tridiag(0.45, 1, 0.45), measured).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time, finite and >= 0.\n"
        "v : numpy.ndarray[float64]\n"
        "    1-D contiguous array of n() values.\n"
        "path : str, optional\n"
        "    \"chebyshev\" (default) or \"lanczos\"; \"implicit\" runs backward-Euler sub-steps\n"
        "    (first-order accurate).\n"
        "tol : float, optional\n"
        "    Accuracy target of the Chebyshev path (the error of the whole call relative to\n"
        "    ||v||) and relative residual of the implicit path's CG solves (default 1e-10),\n"
        "    used as given.\n"
        "m_max : int, optional\n"
        "    Lanczos only: largest Krylov dimension, >= 1 (default 18, capped at 18).\n"
        "n_steps : int, optional\n"
        "    Implicit only: backward-Euler sub-steps, >= 1 (default 100).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New array of n() values.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for a negative or non-finite t, m_max == 0 on the lanczos\n"
        "    path, n_steps == 0 on the implicit path, or t beyond the path's sub-step range.\n"
        "    kind='`Unsupported`' for an unknown path.\n"
        "    kind='`GridMismatch`' if v is not contiguous or its length is not n().\n"
        "    kind='`NanInf`' for a non-finite input or a result that is not finite.\n"
        "    kind='`ConvergenceFailed`' if a CG solve of the implicit path does not converge.\n"
        "TypeError\n"
        "    If v is not a 1-D float64 array.\n"
        QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC),
    noargs_method<&n_body>("n", "n($self)\n--\n\nDimension of the operator (that of K)."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built once on first use; only the name, docstring and method table are set.
const ClassSpec& MassKOperatorClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "MassKOperator",
      "Consistent-mass operator A = R^-T K R^-1 of a stiffness operator K and a dense\n"
      "symmetric positive-definite mass matrix M = R^T R (Cholesky): symmetric and similar\n"
      "to M^-1 K.  Built with :meth:`from_k_and_mass`; :meth:`evolve` applies exp(-t A).\n"
      "\n"
      "The factor is dense (n^2 memory, O(n^3) construction, O(n^2) per product); for\n"
      "large n use ``mass_lumped_evolve`` with a diagonal (lumped) mass.\n",
      0, nullptr, kMethods, nullptr, nullptr, nullptr, nullptr});
  return s;
}

}  // namespace quorvane::py

QV_REGISTER_CLASS(MassKOperator, quorvane::py::MassKOperatorClass)
