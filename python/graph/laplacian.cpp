// The Python class Laplacian: graph Laplacians and user compressed-row
// matrices, with their stored arrays, dense form and spectral bound.
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// The one argument of both graph factories, combinatorial and normalized; their two specs differ
// only in the method name that their argument errors report.
constexpr Param kGraphParams[] = {{"graph"}};
constexpr ArgSpec kCombinatorialSpec{"Laplacian", "combinatorial", kGraphParams};
constexpr ArgSpec kNormalizedSpec{"Laplacian", "normalized", kGraphParams};
// The four positional arguments of from_csr, which from_csr_body reads at positions 0 to 3 in this
// order.
constexpr Param kFromCsrParams[] = {{"indptr"}, {"indices"}, {"data"}, {"n"}};
constexpr ArgSpec kFromCsrSpec{"Laplacian", "from_csr", kFromCsrParams};

// Normalized picks which Laplacian of the same graph is built, so one body serves both factories
// through the template argument given in the method table.
template <bool Normalized>
PyResult<Ref> from_graph_body(PyObject*, const Args& args) {
  // A failed borrow is reported as an error about argument 0, so the message names graph. g lives
  // to the end of the body, which keeps the reference below valid while the build runs.
  PyResult<Shared<GraphState>> g = GraphClass::borrow_shared(args.get(0));
  if (!g.ok()) return args.argument_error(0, std::move(g).error());
  const Graph<double>& graph = *g.value()->graph;
  // The build runs inside compute, like the other compute phases of this file; the finished matrix
  // is moved into a shared state and then wrapped.
  QV_PY_ASSIGN(Laplacian<double> l, compute([&] { return laplacian_from_graph_polled(graph, Normalized); }));
  return wrap_laplacian(share_laplacian(std::move(l)));
}

// Every conversion runs with the lock held and before any work: indices in any accepted integer
// type, data as float64, then n. copy_csr_arrays takes its own copy of all three, so the unlocked
// phase below reads only those copies.
PyResult<Ref> from_csr_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const IndexArrayView indptr, extract_index_array(args, 0));
  QV_PY_ASSIGN(const IndexArrayView indices, extract_index_array(args, 1));
  QV_PY_ASSIGN(const ArrayView<double> data, extract_f64_array_1d(args, 2));
  QV_PY_ASSIGN(const std::size_t n, args.usize(3));
  QV_PY_ASSIGN(CsrCopy csr, copy_csr_arrays(indptr, indices, data, n));
  // The checks walk every entry: without the interpreter lock, stopped by
  // Ctrl-C.
  QV_PY_ASSIGN(Laplacian<double> l, compute([&]() -> Result<Laplacian<double>> {
                 // A NaN or infinity would only surface in the flows built on the
                 // matrix, far from its cause: refused here, the first one named.
                 WorkPoll poll;
                 // This scan runs before from_csr_parts, so a non-finite value is reported even
                 // when the structure is also wrong: with vals {1.0, NaN, inf} the error names
                 // position 1 and its NaN.
                 for (std::size_t p = 0; p < csr.vals.size(); ++p) {
                   if (!std::isfinite(csr.vals[p])) return Err(csr_non_finite(p, csr.vals[p]));
                   // One tick per entry lets a scan of many millions of values be stopped part
                   // way.
                   QV_TRY(poll.tick());
                 }
                 // Only here are the lengths, the row pointers and the column indices checked. The
                 // copied vectors are moved in, and GeneralSymmetric makes both is_combinatorial
                 // and is_normalized answer False.
                 return from_csr_parts(n, std::move(csr.row_ptr), std::move(csr.col_idx), std::move(csr.vals),
                                       LaplacianKind::GeneralSymmetric);
               }));
  return wrap_laplacian(share_laplacian(std::move(l)));
}

// Every getter and to_dense go through this borrow, so each fails the same way when self is not a
// Laplacian.
PyResult<Shared<LaplacianState>> self_of(PyObject* self) { return LaplacianClass::borrow_shared(self); }

// Two size checks come before any allocation: first the count n * n must fit 64 bits, then its
// byte count must fit npy_intp.
PyResult<Ref> to_dense_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  const Laplacian<double>& l = *s->laplacian;
  const std::uint64_t n = l.n_nodes;
  // n > max / n tests whether n * n overflows without computing it. n = 2^32 gives max / n = 2^32
  // - 1, so it is refused; n = 0 skips the division and yields an empty array.
  if (n != 0 && n > std::numeric_limits<std::uint64_t>::max() / n)
    return make_py_error(ReportKind::OutOfDomain, "the dense matrix of n = " + format_integer(n) +
                                                      " rows has n * n entries, more than 2^64 - 1");
  // A size NumPy cannot even describe is a failed allocation like any other.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max()) ||
      n * n > static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max()) / sizeof(double))
    return PendingError::memory_error();
  npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(n)};
  // Zero-filled, so every entry a row does not store reads as 0. A null result leaves NumPy's
  // error pending, and fetch returns it.
  Ref arr = Ref::steal(PyArray_ZEROS(2, dims, NPY_DOUBLE, 0));
  if (!arr) return PendingError::fetch();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  // The new array is not yet visible to any other code: filled without the
  // interpreter lock, a row at a time, stopped by Ctrl-C (the array is then
  // dropped).  Its zeros are mapped lazily, so the first write to a row makes
  // the system clear the row's memory: each row counts its n values as work.
  QV_PY_TRY(compute([&]() -> Status {
    WorkPoll poll;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Row i's entries sit at row_ptr[i] .. row_ptr[i + 1] - 1. A column stored twice is written
      // twice, and the later value stays.
      for (std::uint64_t j = l.row_ptr[i]; j < l.row_ptr[i + 1]; ++j) out[i * n + l.col_idx[j]] = l.vals[j];
      // A row's work is its n cleared values plus its stored entries: with n = 1000 and 3 entries,
      // one tick counts 1003.
      QV_TRY(poll.tick(n + l.row_ptr[i + 1] - l.row_ptr[i]));
    }
    return ok_status();
  }));
  // Reached only when compute succeeded, so an interrupted fill never returns a partly filled
  // array.
  return arr;
}

// Row pointers and column indices are widened to int64 whatever their stored element type, so
// Python always sees one dtype.
template <class Src>
PyResult<Ref> int64_array(const std::vector<Src>& v) {
  return new_array_converted<std::int64_t>(std::span<const Src>(v), NPY_INT64);
}

PyResult<Ref> row_ptr_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  return int64_array(s->laplacian->row_ptr);
}

PyResult<Ref> col_idx_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  return int64_array(s->laplacian->col_idx);
}

PyResult<Ref> vals_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  // Unlike the index arrays, the values keep their float64 type.
  return new_f64_array(s->laplacian->vals);
}

// n_nodes is an unsigned 64-bit count, hence the unsigned long long conversion.
PyResult<Ref> n_nodes_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->laplacian->n_nodes));
}

// Compares the stored kind with Kind. A matrix from from_csr has kind GeneralSymmetric, so both
// instantiations return False for it.
template <LaplacianKind Kind>
PyResult<Ref> is_kind_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  return Ref::steal(PyBool_FromLong(s->laplacian->kind == Kind));
}

PyResult<Ref> spectral_bound_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<LaplacianState> s, self_of(self));
  // Returns the stored rho_bar; nothing is recomputed on access.
  return Ref::steal(PyFloat_FromDouble(s->laplacian->rho_bar));
}

// The docstring of the two graph factories: name fills the signature line and what fills the
// one-line summary.
#define QV_LAPLACIAN_FROM_GRAPH_DOC(name, what)                                                            \
  name "(graph)\n--\n\n"                                                                                   \
  what "\n"                                                                                                \
  "\n"                                                                                                     \
  "Each row holds its off-diagonal entries in ascending column order, then the diagonal.\n"              \
  "\n"                                                                                                     \
  "Parameters\n"                                                                                           \
  "----------\n"                                                                                           \
  "graph : Graph\n"                                                                                        \
  "    The graph (a :class:`GraphPath` is not accepted here).\n"                                         \
  "\n"                                                                                                     \
  "Returns\n"                                                                                              \
  "-------\n"                                                                                              \
  "Laplacian\n"                                                                                            \
  "\n"                                                                                                     \
  "Raises\n"                                                                                               \
  "------\n"                                                                                               \
  "TypeError\n"                                                                                            \
  "    If graph is not a Graph.\n"

// The table ends with the all-null entry that CPython scans for. The three factories carry
// METH_STATIC, so they are called on the class itself.
PyMethodDef kLaplacianMethods[] = {
    fastcall_method<kCombinatorialSpec, &from_graph_body<false>>(
        "combinatorial",
        QV_LAPLACIAN_FROM_GRAPH_DOC("combinatorial",
                                    "Combinatorial Laplacian L = D - W (D the weighted degrees)."),
        METH_STATIC),
    fastcall_method<kNormalizedSpec, &from_graph_body<true>>(
        "normalized",
        QV_LAPLACIAN_FROM_GRAPH_DOC("normalized",
                                    "Symmetric normalized Laplacian I - D^-1/2 W D^-1/2; an isolated node\n"
                                    "gets an all-zero row.  The entries do not depend on a common scale of\n"
                                    "the weights: every scale the doubles hold (weights from 1e-300 to 1e300\n"
                                    "and beyond, degree sums past 1.8e308 included) gives the entries of\n"
                                    "scale 1 to 1e-15."),
        METH_STATIC),
    fastcall_method<kFromCsrSpec, &from_csr_body>(
        "from_csr",
        "from_csr(indptr, indices, data, n)\n--\n\n"
        "General symmetric matrix from standard CSR arrays (e.g. a SciPy csr_matrix).\n"
        "\n"
        "The arrays are copied and stored unchanged, in their order.  Every value must be\n"
        "finite; otherwise only the structure is checked: the matrix is meant to be symmetric,\n"
        "but symmetry is not tested, and indptr[0] > 0 is accepted (entries before it belong\n"
        "to no row).  Use :class:`SymmetricOperator` for a validated operator.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "indptr : numpy.ndarray[int32, uint32, int64 or uint64]\n"
        "    Row pointers, length n + 1, non-decreasing, contiguous.\n"
        "indices : numpy.ndarray[int32, uint32, int64 or uint64]\n"
        "    Column index of every stored entry, each < n, contiguous.  The arrays of a SciPy\n"
        "    csr_matrix or csr_array pass as they are, whatever their index type.\n"
        "data : numpy.ndarray[float64]\n"
        "    Value of every stored entry, contiguous.\n"
        "n : int\n"
        "    Dimension.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "Laplacian\n"
        "    Answers False to both is_combinatorial and is_normalized.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if a non-empty array is not contiguous.\n"
        "    kind='`NanInf`' if data holds NaN or infinity (the first one is named; checked\n"
        "    before the structure).\n"
        "    kind='`OutOfDomain`' if len(indptr) != n + 1, indptr decreases, len(indices) or\n"
        "    len(data) differs from indptr[n], or a column index is >= n, negative or beyond\n"
        "    32 bits.\n"
        "TypeError\n"
        "    If an array is not one-dimensional or has another dtype.\n",
        METH_STATIC),
    noargs_method<&to_dense_body>("to_dense",
                                  "to_dense($self)\n--\n\n"
                                  "The matrix as a dense float64 array of shape (n, n).\n"
                                  "\n"
                                  "Where a row stores one column twice (possible only for from_csr), the\n"
                                  "later entry is shown, while products with the matrix add both.\n"
                                  "\n"
                                  "Returns\n"
                                  "-------\n"
                                  "numpy.ndarray[float64]\n"
                                  "\n"
                                  "Raises\n"
                                  "------\n"
                                  "QuorvaneError\n"
                                  "    kind='`OutOfDomain`' if n * n exceeds 2^64 - 1.\n"
                                  "MemoryError\n"
                                  "    If the array cannot be allocated.\n"),
    noargs_method<&row_ptr_body>("row_ptr",
                                 "row_ptr($self)\n--\n\n"
                                 "Row pointers as an int64 array of length n_nodes + 1.\n"),
    noargs_method<&col_idx_body>("col_idx",
                                 "col_idx($self)\n--\n\n"
                                 "Column index of every stored entry as an int64 array.  For a Laplacian of a\n"
                                 "graph its length is n_directed_edges + n_nodes: every row ends with its\n"
                                 "diagonal entry.\n"),
    noargs_method<&vals_body>("vals",
                              "vals($self)\n--\n\n"
                              "Value of every stored entry as a float64 array, parallel to col_idx().\n"),
    {nullptr, nullptr, 0, nullptr}};

// Read-only properties: each entry supplies a getter only, and the all-null row closes the table.
PyGetSetDef kLaplacianGetters[] = {
    getter_def<&n_nodes_body>("n_nodes", "Number of nodes."),
    getter_def<&is_kind_body<LaplacianKind::Combinatorial>>("is_combinatorial",
                                                            "True for the combinatorial Laplacian of a graph."),
    getter_def<&is_kind_body<LaplacianKind::Normalized>>("is_normalized",
                                                         "True for the normalized Laplacian of a graph."),
    getter_def<&spectral_bound_body>(
        "spectral_bound",
        "Cached Gershgorin upper bound \u03c1\u0304 \u2265 \u03c1(L_G) of the spectral radius: the largest\n"
        "absolute row sum (twice the largest weighted degree for the combinatorial kind)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// A function-local static: the spec is built once, on the first call, and the same reference is
// returned afterwards.
const ClassSpec& LaplacianClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "Laplacian",
      "Sparse Laplacian in CSR layout assembled from a :class:`Graph`.\n"
      "\n"
      "Build one with :meth:`combinatorial` (L = D - W) or :meth:`normalized`\n"
      "(I - D^-1/2 W D^-1/2) from a Graph, or with :meth:`from_csr` from your own\n"
      "symmetric CSR arrays.  Instances are immutable and shared with the kernels that\n"
      "use them.\n",
      0, nullptr, kLaplacianMethods, kLaplacianGetters, nullptr, nullptr, nullptr});
  return s;
}

// Adds Laplacian to the module's registry under that Python name.
QV_REGISTER_CLASS(Laplacian, LaplacianClass)

}  // namespace quorvane::py
