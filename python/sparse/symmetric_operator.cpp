// The Python class SymmetricOperator: a validated symmetric sparse matrix from
// CSR arrays, evolved under exp(-tA) by the Chebyshev, Lanczos or implicit path.
#include <cstring>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/krylov_batched.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/symmetric_operator.hpp"
#include "sparse/symmetric_operator_class.hpp"

namespace quorvane::py {

namespace {

// Positions 0 to 4 of from_csr's arguments; only sym_tol may be left out.
constexpr Param kFromCsrParams[] = {{"indptr"}, {"indices"}, {"data"}, {"n"}, {"sym_tol", kOptional}};
// The class name in the first field ties this entry to SymmetricOperator, unlike the null of the
// module-level functions.
constexpr ArgSpec kFromCsrSpec{"SymmetricOperator", "from_csr", kFromCsrParams};

// Extracts the index arrays, which may have any of the integer dtypes the docstring lists, and the
// values. copy_csr_arrays then copies all three into owned vectors before any structural check.
// SymmetricOperator::from_csr runs on those copies inside compute, and the validated operator is
// wrapped in a new Python object.
PyResult<Ref> from_csr_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const IndexArrayView indptr, extract_index_array(args, 0));
  QV_PY_ASSIGN(const IndexArrayView indices, extract_index_array(args, 1));
  QV_PY_ASSIGN(const ArrayView<double> data, extract_f64_array_1d(args, 2));
  // n comes separately from the arrays and is handed to copy_csr_arrays with them.
  QV_PY_ASSIGN(const std::size_t n, args.usize(3));
  // When sym_tol is omitted it is 1e-10, the default the docstring states.
  QV_PY_ASSIGN(const double sym_tol, args.f64_or(4, 1e-10));
  // The checks that run without the lock walk these copies, not the caller's arrays, so the
  // caller's arrays are not read once compute starts.
  QV_PY_ASSIGN(CsrCopy csr, copy_csr_arrays(indptr, indices, data, n));
  // The checks walk every entry: without the interpreter lock, stopped by
  // Ctrl-C.
  QV_PY_ASSIGN(SymmetricOperator op, compute([&] {
                 // The three vectors are moved into the operator, so csr must not be used after
                 // this call.
                 return SymmetricOperator::from_csr(n, std::move(csr.row_ptr), std::move(csr.col_idx),
                                                    std::move(csr.vals), sym_tol);
               }));
  // create wraps the operator, now held by value, in a new SymmetricOperator instance.
  return SymmetricOperatorClass::create(std::move(op));
}

// t and v_nc are required. The optional path, tol, m_max, n_steps and cg_max_iter follow in the
// order krylov_options reads them from position 2; cg_max_iter is the one that mass_lumped_evolve
// does not have.
constexpr Param kEvolveParams[] = {{"t"},
                                   {"v_nc"},
                                   {"path", kOptional},
                                   {"tol", kOptional},
                                   {"m_max", kOptional},
                                   {"n_steps", kOptional},
                                   {"cg_max_iter", kOptional}};
constexpr ArgSpec kEvolveSpec{"SymmetricOperator", "evolve_batched", kEvolveParams};

// Borrows the operator behind self and checks t and the shape of v_nc against n() rows. It then
// reads the path options, builds zero_edge_graph(n()) inside compute, and hands the graph and an
// evolver factory to krylov_evolve_columns, which runs the columns.
PyResult<Ref> evolve_batched_body(PyObject* self, const Args& args) {
  // Unlike the argument borrow in mass_lumped_evolve_body, a failure here is returned without
  // being tied to an argument position.
  QV_PY_ASSIGN(Shared<SymmetricOperator> s, SymmetricOperatorClass::borrow_shared(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  // The shape check asks for n() rows; the docstring allows any column count and any strides.
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 1, rows_shape(s->n())));
  // The flag is true here and false in mass_lumped_evolve_body, whose parameter list has no
  // cg_max_iter.
  QV_PY_ASSIGN(const KrylovOptions opts, krylov_options(args, 2, t, true));
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->n(), "v_nc", RowsOf::OperatorRows));
  // The matrix handle is taken once, outside compute, and captured by reference in the factory
  // below.
  const LaplacianHandle<double> matrix = s->matrix();
  // Building the graph runs inside compute like the other heavy steps, and a failure is returned
  // before any column is evolved.
  QV_PY_ASSIGN(const GraphHandle<double> graph, compute([&] { return zero_edge_graph(s->n()); }));
  // Each time krylov_evolve_columns calls the factory, it returns the result of
  // GraphKrylovChernoff::create for the matrix, path and tol. matrix and opts are captured by
  // reference and outlive those calls because krylov_evolve_columns returns before this body does.
  return krylov_evolve_columns(v, nc.first, nc.second, graph, t,
                               [&] { return GraphKrylovChernoff::create(matrix, opts.path, opts.tol); });
}

// Returns the dimension as a Python int; PyLong_FromUnsignedLongLong covers the full 64-bit range
// of n().
PyResult<Ref> n_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<SymmetricOperator> s, SymmetricOperatorClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n()));
}

// Returns the Gershgorin bound, the largest absolute row sum according to the docstring, as a
// Python float.
PyResult<Ref> lambda_max_bound_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<SymmetricOperator> s, SymmetricOperatorClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(s->lambda_max_bound()));
}

// The method table ends with an all-null entry, which CPython needs to find its end. from_csr is
// METH_STATIC, so it is called on the class, while the others are called on an instance.
PyMethodDef kMethods[] = {
    fastcall_method<kFromCsrSpec, &from_csr_body>(
        "from_csr",
        "from_csr(indptr, indices, data, n, sym_tol=1e-10)\n--\n\n"
        "Validated symmetric operator from standard CSR arrays (e.g. a SciPy csr_matrix).\n"
        "\n"
        "The arrays are copied.  Every value must be finite, every stored diagonal entry\n"
        ">= 0, and every stored off-diagonal entry (i, j) must have a stored partner (j, i)\n"
        "equal to it within sym_tol relative to the larger magnitude.  Rows need not be\n"
        "sorted.  Positive semidefiniteness is not checked: the exponentials of\n"
        "evolve_batched also serve indefinite matrices (see there).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "indptr : numpy.ndarray[int32, uint32, int64 or uint64]\n"
        "    Row pointers, length n + 1, contiguous.\n"
        "indices : numpy.ndarray[int32, uint32, int64 or uint64]\n"
        "    Column indices, each < n, contiguous.  The arrays of a SciPy csr_matrix or\n"
        "    csr_array pass as they are, whatever their index type.\n"
        "data : numpy.ndarray[float64]\n"
        "    Values, contiguous.\n"
        "n : int\n"
        "    Dimension.\n"
        "sym_tol : float, optional\n"
        "    Relative symmetry tolerance (default 1e-10; 0 demands exact equality).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SymmetricOperator\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if a non-empty array is not contiguous.\n"
        "    kind='`NanInf`' for a NaN or infinite value, or a NaN sym_tol.\n"
        "    kind='`OutOfDomain`' for a malformed structure (a negative index, or a column index\n"
        "    beyond 32 bits, included), a negative diagonal entry, a missing partner or an\n"
        "    asymmetric pair.\n"
        "TypeError\n"
        "    If an array is not one-dimensional or has another dtype.\n",
        METH_STATIC),
    fastcall_method<kEvolveSpec, &evolve_batched_body>(
        "evolve_batched",
        "evolve_batched($self, t, v_nc, path=\"chebyshev\", tol=1e-10, m_max=18, n_steps=100, "
        "cg_max_iter=None)\n--\n\n"
        "exp(-t A) applied to every column of v_nc, all columns in one call.\n"
        "\n"
        "The columns run on worker threads (at most the thread budget) with the interpreter\n"
        "lock released; each column's result is bit-identical to evolving it alone.\n"
        "Chebyshev is the cheaper default; the Lanczos and Chebyshev costs grow linearly in\n"
        "t * lambda_max_bound() until a column's result falls below the smallest double.\n"
        "There every path ends that column with exact zeros when A is known not to grow (a\n"
        "Gershgorin lower bound >= 0), so a longer t costs no more; with a negative lower bound\n"
        "lo the column ends only once its decay outruns the growth e^{|lo| t'} still possible\n"
        "in the time t' left.  Results that are doubles are never affected.\n"
        "\n"
        "Chebyshev path: each column is within tol * max(1, ||exp(-tA)||) * ||v|| of\n"
        "exp(-tA) v (2-norms) at any t, plus rounding, which grows with t * rho (3e-11\n"
        "relative at t * rho = 4e6 on a path): tol * ||v|| for a positive semidefinite A.\n"
        "The expansion runs on [lo, rho], rho = lambda_max_bound() and lo the\n"
        "Gershgorin lower bound min_i (a_ii - sum_j |a_ij|) where that is below\n"
        "-1e-9 rho, else 0.  So an indefinite A is computed to the same bound, in sub-steps\n"
        "of growth t_s |lo| <= 5 (several times the work of a semidefinite operator of that\n"
        "width at long times; a semidefinite A that is not diagonally dominant takes that\n"
        "route too).  Lanczos path: no tolerance, sub-steps sized for double precision\n"
        "(measured errors 1e-13 relative and below for t * rho up to 1e3, also indefinite;\n"
        "2.4e-12 for one growing by e^100).  Implicit path: backward Euler, first order in\n"
        "t / n_steps; for an indefinite A each solve needs I + (t / n_steps) A positive\n"
        "definite, or CG may fail to converge.  Times needing more than 2^32 - 1 sub-steps are\n"
        "refused: t * (rho - lo) beyond 1.7e12 (Chebyshev), t * rho beyond about 7.8e8\n"
        "(Lanczos); the text says what passes (a shorter t, evolved in parts, or the Chebyshev\n"
        "path).  Except where the result is known to lie below the smallest double: an A whose\n"
        "Gershgorin lower bound is lo > 0 damps every column by e^(-t lo) at least, and a\n"
        "column that this bound puts below it is returned as exact zeros (+0) at such times.\n"
        "Every path runs its sub-steps on the data brought to unit size by a power\n"
        "of two: s * v gives s times the result of v for s from 1e-300 to 1e300 (measured\n"
        "within 2e-15 relative), and only a result beyond the double range is refused.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time, finite and >= 0.\n"
        "v_nc : numpy.ndarray[float64]\n"
        "    Shape (N, C): N = n() rows, C >= 1 columns, any strides.\n"
        "path : str, optional\n"
        "    \"chebyshev\" (default), \"lanczos\" or \"implicit\" (exact, case-sensitive).\n"
        "tol : float, optional\n"
        "    Accuracy target, finite and > 0 (default 1e-10): the Chebyshev error of the whole\n"
        "    call relative to each column's 2-norm, and the CG tolerance of the implicit path\n"
        "    (floored at 1e-12).  Checked on every path.\n"
        "m_max : int, optional\n"
        "    Lanczos only: largest Krylov dimension, >= 1 (default 18, capped at 18).\n"
        "n_steps : int, optional\n"
        "    Implicit only: backward-Euler sub-steps, >= 1 (default 100); first-order accurate.\n"
        "cg_max_iter : int or None, optional\n"
        "    Implicit only: CG iteration cap per sub-step.  None: K0 =\n"
        "    ceil(max(ln(2/tol), 1) * sqrt(1 + t * lambda_max_bound() / n_steps)), at most 8 * n()\n"
        "    and at least 16.  K0 is twice the count of CG's error bound; floating-point CG\n"
        "    needed up to half of K0 and, where that exceeds n(), up to 1.01 n() on path and\n"
        "    grid Laplacians and 4.3 n() on MassKOperator congruences (measured, tol 1e-10).\n"
        "\n"
        QV_BATCHED_RESULT_DOC
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for a negative or non-finite t, m_max == 0 on the lanczos path,\n"
        "    tol <= 0, n_steps == 0 on the implicit path, no column, or t beyond the path's\n"
        "    sub-step range.\n"
        "    kind='`Unsupported`' for an unknown path.\n"
        "    kind='`GridMismatch`' if v_nc is not 2-D with n() rows.\n"
        "    kind='`NanInf`' for a NaN or infinite tol, a non-finite input, or a result that is\n"
        "    not finite (an exponential that overflows).\n"
        "    kind='`ConvergenceFailed`' if a CG solve of the implicit path does not converge.\n"
        "TypeError\n"
        "    If v_nc is not a 2-D float64 array.\n"
        QV_INTERRUPT_RAISES_DOC("the input is")),
    noargs_method<&n_body>("n", "n($self)\n--\n\nDimension of the operator."),
    noargs_method<&lambda_max_bound_body>(
        "lambda_max_bound",
        "lambda_max_bound($self)\n--\n\n"
        "Gershgorin bound (largest absolute row sum), an upper bound of the spectral radius.\n"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The function-local static is built on the first call only, and C++ makes that initialization
// thread-safe. Later calls return the same ClassSpec, whose method table is kMethods.
const ClassSpec& SymmetricOperatorClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "SymmetricOperator",
      "Validated symmetric sparse operator, meant to be positive semidefinite, built from\n"
      "standard CSR arrays with :meth:`from_csr`; :meth:`evolve_batched` applies exp(-t A) to\n"
      "blocks of vectors by the Chebyshev, Lanczos or implicit-Euler path.\n",
      0, nullptr, kMethods, nullptr, nullptr, nullptr, nullptr});
  // A reference to the static is returned, so every caller shares one ClassSpec.
  return s;
}

// Registers the class under the Python name SymmetricOperator, described by desc().
QV_REGISTER_CLASS(SymmetricOperator, SymmetricOperatorClass)

}  // namespace quorvane::py
