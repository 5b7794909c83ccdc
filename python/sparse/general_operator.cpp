// The Python class GeneralOperator: a possibly non-symmetric sparse matrix A
// from CSR sequences, its exponential e^{-tA} on blocks of vectors and its
// transpose product.
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "foundation/core_error.hpp"
#include "foundation/finite.hpp"
#include "graph/krylov_batched.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/general_operator.hpp"
#include "sparse/operator_args.hpp"

namespace quorvane::py {

namespace {

// Binds a Python class whose payload is the GeneralOperator itself. from_csr converts n, the two
// index sequences and the data, then copies and validates them in one compute phase.
// evolve_batched applies a CsrExpmvChernoff to each column through evolve_block. apply_transpose
// multiplies by the stored transpose and checks the product for overflow. n, norm_inf_bound and
// repr read the built operator; each instance method holds a shared handle for the call.
struct GeneralOperatorClass : ClassBase<GeneralOperatorClass, GeneralOperator> {
  static const ClassSpec& desc();
};

// An index argument converted by `convert`; its failure is the argument error
// naming the parameter.  An array of an index type, which `convert` would read
// in bulk, is registered as borrowed instead: its layout is read with the
// interpreter lock and its elements by `read` (the same rule and refusal, for
// a target of `bits` bits) as a compute phase, without the lock.  Any other object, or an
// array another call holds exclusively, is converted with the lock.
template <class Convert, class Read>
auto index_sequence_arg(const Args& args, std::size_t i, Convert convert, Read read, unsigned bits)
    -> decltype(convert(args.get(i))) {
  PyObject* object = args.get(i);
  ArrayBorrow borrow;
  // When is_index_array holds but the borrow cannot be taken, control falls through to convert
  // under the lock.
  if (is_index_array(object) && ArrayBorrow::try_acquire(reinterpret_cast<PyArrayObject*>(object), false, borrow)) {
    const IndexElements elements = index_elements(reinterpret_cast<PyArrayObject*>(object));
    // item_refusal(bits) applies the same per-item limit that convert would, so both paths refuse
    // the same values.
    auto r = compute([&] { return read(elements, item_refusal(bits)); });
    // Both paths wrap a failure as an error of argument i.
    if (!r.ok()) return args.argument_error(i, std::move(r).error());
    return r;
  }
  auto r = convert(object);
  if (!r.ok()) return args.argument_error(i, std::move(r).error());
  return r;
}

constexpr Param kFromCsrParams[] = {{"n", kRequired, 1}, {"indptr"}, {"indices"}, {"data"}};
constexpr ArgSpec kFromCsrSpec{"GeneralOperator", "from_csr", kFromCsrParams};

PyResult<Ref> from_csr_body(PyObject*, const Args& args) {
  // usize refuses a negative n; n == 0 passes here and is refused by GeneralOperator::from_csr.
  QV_PY_ASSIGN(const std::size_t n, args.usize(0));
  QV_PY_ASSIGN(const std::vector<std::uint64_t> indptr,
               index_sequence_arg(args, 1, &extract_u64_sequence, &index_values_u64, 64));
  QV_PY_ASSIGN(const std::vector<std::uint32_t> indices,
               index_sequence_arg(args, 2, &extract_u32_sequence, &index_values_u32, 32));
  // The data is held rather than copied here; take() copies it inside the compute phase.
  QV_PY_ASSIGN(HeldF64 data, hold_f64_arg(args, 3));
  // The copy of data, the checks and the transpose walk every entry: without
  // the interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(GeneralOperator op, compute([&]() -> Result<GeneralOperator> {
                 QV_ASSIGN_OR_RETURN(const std::vector<double> values, data.take());
                 // Checks lengths, pointers, columns and finiteness, and builds the transpose.
                 return GeneralOperator::from_csr(n, indptr, indices, values);
               }));
  // The operator is moved into the new Python object.
  return GeneralOperatorClass::create(std::move(op));
}

constexpr Param kEvolveParams[] = {{"t"}, {"v_nc"}};
constexpr ArgSpec kEvolveSpec{"GeneralOperator", "evolve_batched", kEvolveParams};

PyResult<Ref> evolve_batched_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GeneralOperator> s, GeneralOperatorClass::borrow_shared(self));
  // t is read before v but validated after v's type check, so a wrong array type is reported
  // first.
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 1, rows_shape(s->n())));
  // Written as !(t >= 0.0) so that NaN is refused; t = 0 is accepted.
  if (!(t >= 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  const std::size_t n = static_cast<std::size_t>(s->n());
  // A separate row check reports GridMismatch. For example, a 3 x 2 v against n = 4 gives "v_nc
  // has 3 rows; the operator has N = 4 rows".
  if (v.rows() != n)
    return make_py_error(ReportKind::GridMismatch, "v_nc has " + format_counted(v.rows(), "row", "rows") +
                                                       "; the operator has N = " + format_integer(n) + " rows");
  // C may be 0, in which case the loop below does no work.
  const std::size_t c = v.cols();
  // Built once from the operator and shared by every column.
  const CsrExpmvChernoff step(*s);
  // Columns one after another on this thread; the first error ends the loop.
  return evolve_block(v, n, c, [&](std::span<const double> src, std::span<double> dst) -> Status {
    // One pool is reused by all columns of the call.
    ScratchPool<double> pool;
    for (std::size_t col = 0; col < c; ++col)
      QV_TRY(step.apply_into(t, src.subspan(col * n, n), dst.subspan(col * n, n), pool));
    return ok_status();
  });
}

constexpr Param kTransposeParams[] = {{"v"}};
constexpr ArgSpec kTransposeSpec{"GeneralOperator", "apply_transpose", kTransposeParams};

PyResult<Ref> apply_transpose_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GeneralOperator> s, GeneralOperatorClass::borrow_shared(self));
  const std::string rows = format_integer(s->n());
  // The message used if v does not convert; it states the n values expected.
  const std::string wanted = floats_wanted("v", rows, "the operator has N = " + rows + " rows");
  QV_PY_ASSIGN(HeldF64 held, hold_f64(args.get(0), [&](PyObject* o) { return f64_sequence_or_type_error(o, wanted); }));
  // The length is checked before the compute phase, so a mismatch is reported without copying v.
  if (held.size() != s->n())
    return make_py_error(ReportKind::GridMismatch, operator_length_text("v", held.size(), s->n()));
  QV_PY_ASSIGN(const std::vector<double> y, compute([&]() -> Result<std::vector<double>> {
                 QV_ASSIGN_OR_RETURN(const std::vector<double> v, held.take());
                 WorkPoll poll;
                 QV_ASSIGN_OR_RETURN(std::vector<double> out, s->apply_transpose(v, poll));
                 // A finite v must not give an overflowed product (both scans
                 // polled).
                 QV_ASSIGN_OR_RETURN(const std::size_t v_bad, first_non_finite_polled<double>(v, poll));
                 if (v_bad < v.size()) return out;
                 QV_ASSIGN_OR_RETURN(const std::size_t bad, first_non_finite_polled<double>(out, poll));
                 // Reports the first non-finite entry of the product.
                 if (bad < out.size()) return Err(non_finite_result(out[bad]));
                 return out;
               }));
  return new_f64_array(y);
}

PyResult<Ref> n_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<GeneralOperator> s, GeneralOperatorClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->n()));
}

PyResult<Ref> norm_inf_bound_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<GeneralOperator> s, GeneralOperatorClass::borrow_shared(self));
  // The largest absolute row sum, returned as a Python float.
  return Ref::steal(PyFloat_FromDouble(s->norm_inf_bound()));
}

PyResult<Ref> repr_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<GeneralOperator> s, GeneralOperatorClass::borrow_shared(self));
  // Shows n in decimal and the norm bound through format_exp with 4.
  const std::string text =
      "GeneralOperator(n=" + std::to_string(s->n()) + ", norm_inf=" + format_exp(s->norm_inf_bound(), 4) + ")";
  // The length is passed explicitly, so no terminating null is needed.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The static from_csr comes first; the all-null entry terminates the table.
PyMethodDef kMethods[] = {
    fastcall_method<kFromCsrSpec, &from_csr_body>(
        "from_csr",
        "from_csr(n, indptr, indices, data)\n--\n\n"
        "Build from CSR arrays ``(indptr, indices, data)`` for an ``n x n`` matrix.\n"
        "\n"
        "The sequences are copied.  Columns within a row need not be sorted; a repeated (i, j)\n"
        "acts as the sum of its values.  No symmetry, sign or diagonal condition is imposed.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "n : int\n"
        "    Dimension, >= 1.\n"
        "indptr : sequence of int\n"
        "    Row pointers, n + 1 non-decreasing values from 0 to len(data).  A NumPy array of\n"
        "    int32, uint32, int64 or uint64 (as a SciPy csr_matrix or csr_array holds) is read in\n"
        "    one pass.\n"
        "indices : sequence of int\n"
        "    Column indices, each in 0 .. n - 1; arrays as for indptr.\n"
        "data : sequence of float\n"
        "    Values, all finite.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "GeneralOperator\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n == 0, len(indptr) != n + 1, len(indices) != len(data),\n"
        "    indptr[n] != len(indices), indptr[0] != 0, a decreasing indptr or a column >= n.\n"
        "    kind='`NanInf`' for a NaN or infinite value.\n"
        "TypeError\n"
        "    If n is not an int, or indptr, indices or data is a str, not a sequence, or holds an\n"
        "    item that does not convert (indices outside 0 .. 2^32 - 1 included).\n"
        "OverflowError\n"
        "    If n is negative.\n",
        METH_STATIC),
    fastcall_method<kEvolveSpec, &evolve_batched_body>(
        "evolve_batched",
        "evolve_batched($self, t, v_nc)\n--\n\n"
        "exp(-t A) applied to every column of v_nc.\n"
        "\n"
        "A scaled truncated Taylor series: m * s products with A per column, s growing linearly\n"
        "with t * norm_inf_bound(); only the backward error of the series is controlled.  When\n"
        "every row's diagonal entry is at least the sum of the magnitudes of its other entries,\n"
        "||exp(-t A)||_inf <= 1, and a column whose result falls below the smallest double ends\n"
        "its sub-steps there with exact zeros (a longer t costs no more); otherwise the bound\n"
        "grows as e^{mu t} with mu = max_i (sum_{j != i} |a_ij| - a_ii), and a column ends only\n"
        "once its decay outruns the growth still possible.  Columns\n"
        "run one after another on the calling thread with the interpreter lock released.  Discrete\n"
        "mass (the column sums of the result) is conserved only when A has exactly zero column sums.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time, finite and >= 0.\n"
        "v_nc : numpy.ndarray[float64]\n"
        "    Shape (n, C), any strides; C may be 0.\n"
        "\n"
        QV_BATCHED_RESULT_DOC
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for a negative or non-finite t, t * norm_inf_bound() beyond the\n"
        "    Taylor table, or a result of finite v_nc beyond the double range (\"non-finite\n"
        "    result (operator norm too large?)\"; the series runs on data brought to unit size,\n"
        "    so data from 1e-300 to 1e300 give scaled results wherever those are doubles).\n"
        "    kind='`GridMismatch`' if v_nc.shape[0] != n().\n"
        "    kind='`NanInf`' if v_nc holds NaN or inf, or t * norm_inf_bound() overflows.\n"
        "TypeError\n"
        "    If v_nc is not a 2-D float64 array.\n" QV_INTERRUPT_RAISES_DOC("the input is")),
    fastcall_method<kTransposeSpec, &apply_transpose_body>(
        "apply_transpose",
        "apply_transpose($self, v)\n--\n\n"
        "A^T v, the product with the stored transpose.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "v : sequence of float\n"
        "    n() values.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New array of n() values.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if len(v) != n().\n"
        "    kind='`NanInf`' if the product of a finite v overflows.\n"
        "TypeError\n"
        "    If v is a str or not a sequence of floats.\n"),
    noargs_method<&n_body>("n", "n($self)\n--\n\nDimension of the operator."),
    noargs_method<&norm_inf_bound_body>(
        "norm_inf_bound",
        "norm_inf_bound($self)\n--\n\n"
        "Largest absolute row sum max_i sum_j |a_ij|: a norm bound, not a spectral interval.\n"),
    {nullptr, nullptr, 0, nullptr}};

// Built once on first use; repr_body fills the repr slot through repr_entry.
const ClassSpec& GeneralOperatorClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GeneralOperator",
      "Externally-assembled **possibly non-symmetric** sparse operator.\n"
      "\n"
      "Any real compressed-row matrix with finite entries is accepted: no symmetry and no\n"
      "diagonal-sign check.  The cost of exp(-t A) v grows linearly with t * ||A||_inf (products\n"
      "with A), and only the backward error of its Taylor series is controlled.  There is no\n"
      "path= argument: the Chebyshev and Lanczos engines need a symmetric operator.  No\n"
      "conservation is claimed: discrete mass is conserved only when A has exactly zero column\n"
      "sums.  Build instances with :meth:`from_csr`.\n",
      0, nullptr, kMethods, nullptr, nullptr, &repr_entry<&repr_body>, nullptr});
  return s;
}

}  // namespace

}  // namespace quorvane::py

QV_REGISTER_CLASS(GeneralOperator, quorvane::py::GeneralOperatorClass)
