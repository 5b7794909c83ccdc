// phi_action and phi_action_batched: phi_k(tau A) v for A = -L of a
// SymmetricOperator, one index or all indices 0 .. p at once.
#include <cmath>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/phi.hpp"
#include "sparse/operator_args.hpp"
#include "sparse/symmetric_operator_class.hpp"

namespace quorvane::py {

namespace {

// The checked arguments of both functions.
struct PhiArgs {
  NegLaplacianGenerator gen;
  std::uint64_t index;  // k, or p
  double tau;
  // An owned copy of v; the compute phase reads this rather than the caller's array.
  std::vector<double> v;
};

// Arguments are parsed in order, then checked: index within 0 .. PHI_MAX, tau finite, v contiguous
// with op.n() values, and no infinite entry. index_name only labels the error text, so phi_action
// reports "k" and phi_action_batched reports "p". A negative index already fails in args.usize,
// which the docstring lists as OverflowError.
PyResult<PhiArgs> phi_args(const Args& args, const char* index_name) {
  PyResult<Shared<SymmetricOperator>> op = SymmetricOperatorClass::borrow_shared(args.get(0));
  if (!op.ok()) return args.argument_error(0, std::move(op).error());
  QV_PY_ASSIGN(const std::size_t index, args.usize(1));
  QV_PY_ASSIGN(const double tau, args.f64(2));
  QV_PY_ASSIGN(const ArrayView<double> v, extract_f64_array_1d(args, 3, vector_shape(op.value()->n())));
  // For example, k = 5 is refused as "k = 5; it must be in 0 .. " followed by PHI_MAX.
  if (index > PHI_MAX)
    return make_py_error(ReportKind::OutOfDomain, std::string(index_name) + " = " + format_integer(index) +
                                                      "; it must be in 0 .. " + format_integer(PHI_MAX));
  // Only NaN and infinities are refused here; a tau of either sign passes.
  if (!std::isfinite(tau)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite");
  QV_PY_ASSIGN(std::vector<double> values, copy_state_arg(v, "v", op.value()->n()));
  // An infinite entry is invalid input (NaN entries propagate, as documented).
  for (const double x : values)
    if (std::isinf(x)) return make_py_error(ReportKind::NanInf, "v contains an infinite value: " + format_shortest(x));
  // The generator is made last, once nothing more can fail, and the copied values are moved rather
  // than copied again.
  return PhiArgs{NegLaplacianGenerator(op.value()->matrix()), index, tau, std::move(values)};
}

constexpr Param kPhiParams[] = {{"op"}, {"k"}, {"tau"}, {"v"}};
constexpr ArgSpec kPhiSpec{nullptr, "phi_action", kPhiParams};

// dst starts zero-filled at the length of v. phi_action_into writes the result into it inside
// compute, using a ScratchPool local to this call, and only then is dst turned into a new NumPy
// array.
PyResult<Ref> phi_action_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(PhiArgs a, phi_args(args, "k"));
  std::vector<double> dst(a.v.size(), 0.0);
  // An error from the computation is returned as the Python error, and no array is made.
  QV_PY_TRY(compute([&] {
    ScratchPool<double> pool;
    return phi_action_into(a.gen, a.index, a.v, dst, a.tau, pool);
  }));
  return new_f64_array(dst);
}

constexpr Param kPhiBatchedParams[] = {{"op"}, {"p"}, {"tau"}, {"v"}};
constexpr ArgSpec kPhiBatchedSpec{nullptr, "phi_action_batched", kPhiBatchedParams};

// Every row is written straight into a fresh C-ordered NumPy array of shape (p + 1, n) instead of
// an intermediate vector. For p = 2 and n = 5 the span covers 15 doubles, and row k starts at
// offset k * 5.
PyResult<Ref> phi_action_batched_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(PhiArgs a, phi_args(args, "p"));
  const std::size_t n = a.v.size();
  // p was checked against PHI_MAX in phi_args, so adding 1 cannot overflow.
  const std::size_t rows = static_cast<std::size_t>(a.index) + 1;
  // The rows are computed straight into the new array's buffer; nobody else
  // sees the array before it is returned.
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(n)};
  Ref out = Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  // PyArray_SimpleNew returns null with a Python error set when allocation fails; that error is
  // fetched and returned.
  if (!out) return PendingError::fetch();
  double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  QV_PY_TRY(compute([&] {
    ScratchPool<double> pool;
    // The span is sized to exactly the rows * n doubles of the new array.
    return phi_action_rows(a.gen, a.index, a.v, std::span<double>(data, rows * n), a.tau, pool);
  }));
  return out;
}

// The docstring pieces are string literals joined by adjacent-literal concatenation, so both
// docstrings share one wording.
#define QV_PHI_COMMON_DOC                                                                                      \
  "A = -L for the operator L of op, phi_0(z) = e^z and phi_k(z) = sum_{j>=0} z^j / (j + k)!\n"              \
  "(phi_1(z) = (e^z - 1) / z, phi_k(0) = 1/k!).  Computed as the top block of the exponential of an\n"      \
  "augmented operator on n + 3 entries by a scaled truncated Taylor series, with the interpreter\n"          \
  "lock released; the number of products with L grows linearly with |tau| * op.lambda_max_bound().\n"       \
  "A negative tau is accepted (e^{|tau| L} grows).  NaN entries of v propagate into the result.\n"
#define QV_PHI_PARAMS_DOC                                                                                      \
  "op : SymmetricOperator\n"                                                                                 \
  "    The operator L.\n"
#define QV_PHI_TAIL_PARAMS_DOC                                                                                 \
  "tau : float\n"                                                                                            \
  "    Step, finite (any sign).\n"                                                                           \
  "v : numpy.ndarray[float64]\n"                                                                             \
  "    One-dimensional, contiguous, op.n() values.\n"
// index must be a string literal, since it is pasted between literals to name k or p in the text.
#define QV_PHI_RAISES_DOC(index)                                                                               \
  "Raises\n"                                                                                                 \
  "------\n"                                                                                                 \
  "QuorvaneError\n"                                                                                          \
  "    kind='`OutOfDomain`' if " index " > 3, tau is not finite, or |tau| * op.lambda_max_bound() is\n"       \
  "    so large that the Taylor table has no row for it.\n"                                                 \
  "    kind='`GridMismatch`' if v is not contiguous or its length is not op.n().\n"                          \
  "    kind='`NanInf`' if v holds an infinite entry (\"v contains an infinite value\", before\n"            \
  "    any work), or if the result of a finite v overflows.\n"                                               \
  "TypeError\n"                                                                                              \
  "    If op is not a SymmetricOperator, " index " not an int or v not a 1-D float64 array.\n"               \
  "OverflowError\n"                                                                                          \
  "    If " index " is negative.\n" QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC

// Binds kPhiSpec and phi_action_body into a fastcall entry; the text up to the line ending in "--"
// is the signature CPython reads.
PyMethodDef kPhiActionDef = fastcall_method<kPhiSpec, &phi_action_body>(
    "phi_action",
    "phi_action(op, k, tau, v)\n--\n\n"
    "phi_k(tau A) v for one index k in 0 .. 3.\n"
    "\n" QV_PHI_COMMON_DOC
    "\n"
    "Parameters\n"
    "----------\n" QV_PHI_PARAMS_DOC
    "k : int\n"
    "    Index, 0 .. 3.\n" QV_PHI_TAIL_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    New array of op.n() values.\n"
    "\n" QV_PHI_RAISES_DOC("k"));

// The same binding for the batched form, whose docstring adds that row k equals phi_action bit for
// bit.
PyMethodDef kPhiActionBatchedDef = fastcall_method<kPhiBatchedSpec, &phi_action_batched_body>(
    "phi_action_batched",
    "phi_action_batched(op, p, tau, v)\n--\n\n"
    "phi_k(tau A) v for every k = 0 .. p at once.\n"
    "\n" QV_PHI_COMMON_DOC
    "All rows share one choice of Taylor degree and sub-step count, so row k equals\n"
    "``phi_action(op, k, tau, v)`` bit for bit.\n"
    "\n"
    "Parameters\n"
    "----------\n" QV_PHI_PARAMS_DOC
    "p : int\n"
    "    Largest index, 0 .. 3.\n" QV_PHI_TAIL_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    New C-ordered array of shape (p + 1, op.n()); row k is phi_k(tau A) v.\n"
    "\n" QV_PHI_RAISES_DOC("p"));

}  // namespace

}  // namespace quorvane::py

// Both functions are registered at module level under their Python names.
QV_REGISTER_FUNCTION(phi_action, quorvane::py::kPhiActionDef)
QV_REGISTER_FUNCTION(phi_action_batched, quorvane::py::kPhiActionBatchedDef)
