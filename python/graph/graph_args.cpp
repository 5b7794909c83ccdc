/*
 * Converts Python arguments into shared core handles for the graph families. Type tests borrow an
 * instance shared and drop the borrow once its handle is copied out. A Laplacian built for a body,
 * and a placeholder path graph, are each made in a compute phase, so the assembly runs without the
 * lock and Ctrl-C can stop it. The other helpers check or read CSR arrays, node pairs and signal
 * lengths, and turn failures into messages that name the offending entry.
 */
#include "graph/graph_args.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "binding/args.hpp"
#include "binding/entry.hpp"
#include "binding/quorvane_error.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane::py {

namespace {

// The handle of a Graph or GraphPath instance, or none (another type, or an
// instance that cannot be borrowed shared right now).
template <class Cls>
std::optional<GraphHandle<double>> try_graph(PyObject* obj) {
  // The type test comes first, so a borrow is only tried on an instance of Cls.
  if (!Cls::is_instance(obj)) return std::nullopt;
  PyResult<Shared<GraphState>> b = Cls::borrow_shared(obj);
  // A failed borrow, such as on an instance borrowed exclusively, is dropped and reads as no match
  // rather than as an error.
  if (!b.ok()) return std::nullopt;
  // The handle is taken out before `b` goes out of scope, so the result does not depend on the
  // borrow.
  return b.value()->graph;
}

std::optional<GraphHandle<double>> try_any_graph(PyObject* obj) {
  // GraphPath is tried first, and the first match is returned.
  if (auto g = try_graph<GraphPathClass>(obj)) return g;
  return try_graph<GraphClass>(obj);
}

std::optional<LaplacianHandle<double>> try_laplacian(PyObject* obj) {
  if (!LaplacianClass::is_instance(obj)) return std::nullopt;
  PyResult<Shared<LaplacianState>> b = LaplacianClass::borrow_shared(obj);
  if (!b.ok()) return std::nullopt;
  return b.value()->laplacian;
}

LaplacianHandle<double> combinatorial_of(const Graph<double>& g) {
  // Built under the lock with no compute phase; only laplacian_from_py uses it, for callback
  // results.
  return share_laplacian(laplacian_from_graph(g, false));
}

// The same for a body with the lock held: the assembly walks every edge, so it
// runs as a compute phase (without the lock, stopped by Ctrl-C).
PyResult<LaplacianHandle<double>> assembled_combinatorial(const Graph<double>& g) {
  // An interrupt or core failure inside the phase returns here, before any handle is made.
  QV_PY_ASSIGN(Laplacian<double> l, compute([&] { return laplacian_from_graph_polled(g, false); }));
  return share_laplacian(std::move(l));
}

}  // namespace

PyResult<CsrCopy> copy_csr_arrays(const IndexArrayView& indptr, const IndexArrayView& indices,
                                  const ArrayView<double>& data, std::uint64_t n) {
  // The views hold the arrays (registered as borrowed) for the whole call:
  // each array's layout is read with the interpreter lock, its elements in a
  // compute phase of their own (Ctrl-C stops the call between two of them).
  CsrCopy c;
  // index_values_u64 calls this with the entry's position and its value as text; only the negative
  // case gets its own wording.
  const IndexRefusal row_pointer = [](std::size_t k, const std::string& value) {
    return make_py_error(ReportKind::OutOfDomain, "indptr[" + format_integer(k) + "] = " + value +
                                                      " is negative; indptr starts at 0 and does not decrease");
  };
  const IndexRefusal column = [n](std::size_t k, const std::string& value) {
    const std::string entry = "indices[" + format_integer(k) + "] = " + value;
    // With n above 2^32, a non-negative value is refused only because it does not fit in 32 bits.
    // For example, n = 5e9 and indices[2] = 4294967296 gives "beyond the largest column index
    // 4294967295". `value[0]` tests for a leading minus sign.
    if (n > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1 && value[0] != '-')
      return make_py_error(ReportKind::OutOfDomain, entry + " is beyond the largest column index " +
                                                        format_integer(std::numeric_limits<std::uint32_t>::max()));
    // With n = 0 no column is valid, so the text says "takes none" rather than the range "0 to
    // -1".
    return make_py_error(ReportKind::OutOfDomain, entry + " is not a column; n = " + format_integer(n) +
                                                      (n == 0 ? " takes none" : " takes columns 0 to " +
                                                                                    format_integer(n - 1)));
  };
  // indptr is copied in full before indices is looked at, so an error in indptr ends the call with
  // the later arrays unread.
  QV_PY_ASSIGN(const IndexElements rows, contiguous_index_elements(indptr, "indptr"));
  QV_PY_ASSIGN(c.row_ptr, compute([&] { return index_values_u64(rows, row_pointer); }));
  QV_PY_ASSIGN(const IndexElements cols, contiguous_index_elements(indices, "indices"));
  QV_PY_ASSIGN(c.col_idx, compute([&] { return index_values_u32(cols, column); }));
  QV_PY_ASSIGN(const std::span<const double> values, contiguous_elements(data, "data"));
  // The lambda declares Result as its return type so that QV_TRY inside it can return an error.
  QV_PY_ASSIGN(c.vals, compute([&]() -> Result<std::vector<double>> {
                 std::vector<double> copy;
                 copy.reserve(values.size());
                 WorkPoll poll;
                 // append_polled polls between chunks. On failure the partial copy is dropped, and
                 // `c` is never returned.
                 QV_TRY(append_polled(copy, values, poll));
                 return copy;
               }));
  return c;
}

PyResult<Ref> wrap_graph(GraphHandle<double> graph) { return GraphClass::create(GraphState{std::move(graph)}); }

PyResult<Ref> wrap_laplacian(LaplacianHandle<double> laplacian) {
  return LaplacianClass::create(LaplacianState{std::move(laplacian)});
}

PyResult<GraphHandle<double>> placeholder_graph(const Laplacian<double>& laplacian) {
  // The node count is read before the phase, so the lambda only captures a plain integer.
  const std::uint64_t n = laplacian.n_nodes;
  QV_PY_ASSIGN(Graph<double> g, compute([&] { return Graph<double>::path(n); }));
  return share_graph(std::move(g));
}

PyResult<void> check_node_pairs(std::span<const IndexPair> pairs, std::uint64_t n, std::string_view name,
                                bool range_only) {
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    // Passes when both nodes are in range and, unless range_only is set, differ. With n = 8, the
    // pair (3, 3) falls through to the message about naming a node twice.
    if (i < n && j < n && (range_only || i != j)) continue;
    const std::string first = format_integer(i), second = format_integer(j);
    // The range test takes precedence: with n = 8, (8, 8) is reported as beyond the graph, not as
    // the same node twice. The first index out of range is named, so (9, 10) names 9.
    if (i >= n || j >= n)
      return make_py_error(ReportKind::OutOfDomain,
                           pair_beyond_text(name, k, first, second, i >= n ? first : second, "node", "graph", n));
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + "[" + format_integer(k) + "] = (" + first +
                                                      ", " + second + ") names node " + first +
                                                      " twice; a pair takes two different nodes");
  }
  // An empty span passes.
  return {};
}

PyResult<void> pair_refusal(const CoreError& error, std::span<const IndexPair> pairs, std::uint64_t n,
                            std::string_view name) {
  // The texts are compared by content. Only these two core errors are traced back to an entry. If
  // the rescan finds no bad pair, the error falls through to the generic conversion.
  if (std::strcmp(error.text, kPairBeyondGraph) == 0 || std::strcmp(error.text, kPairOfOneNode) == 0) {
    PyResult<void> named = check_node_pairs(pairs, n, name);
    if (!named.ok()) return named;
  }
  return core_error_to_py(error);
}

// The test is exact equality, so both a shorter and a longer signal are refused.
PyResult<void> check_f0_len(std::size_t len, std::uint64_t n_nodes, std::string_view name) {
  if (len != n_nodes)
    return make_py_error(ReportKind::GridMismatch, std::string(name) + " has " + format_counted(len, "value", "values") +
                                                       "; the graph has " + format_counted(n_nodes, "node", "nodes"));
  return {};
}

PyResult<GraphAndLaplacian> laplacian_from_graph_arg(PyObject* obj) {
  // The graph types are tried before Laplacian. The Laplacian is assembled anew on every call.
  if (auto g = try_any_graph(obj)) {
    QV_PY_ASSIGN(LaplacianHandle<double> l, assembled_combinatorial(**g));
    return GraphAndLaplacian{std::move(*g), std::move(l)};
  }
  if (auto l = try_laplacian(obj)) {
    QV_PY_ASSIGN(GraphHandle<double> g, placeholder_graph(**l));
    return GraphAndLaplacian{std::move(g), std::move(*l)};
  }
  return make_py_error(ReportKind::OutOfDomain, "graph must be a GraphPath, Graph, or Laplacian");
}

// When both are given, laplacian wins, and the graph is then the placeholder, not the given one.
PyResult<GraphAndLaplacian> resolve_laplacian_and_graph(const LaplacianState* laplacian, const GraphState* graph) {
  if (laplacian != nullptr) {
    QV_PY_ASSIGN(GraphHandle<double> g, placeholder_graph(*laplacian->laplacian));
    return GraphAndLaplacian{std::move(g), laplacian->laplacian};
  }
  if (graph != nullptr) {
    QV_PY_ASSIGN(LaplacianHandle<double> l, assembled_combinatorial(*graph->graph));
    return GraphAndLaplacian{graph->graph, std::move(l)};
  }
  return make_py_error(ReportKind::OutOfDomain, "provide either graph= or laplacian=");
}

PyResult<GraphHandle<double>> resolve_base_graph(PyObject* graph, const LaplacianState* laplacian) {
  // A null pointer and None both mean graph is absent. Here Graph is tried before GraphPath.
  if (graph != nullptr && graph != Py_None) {
    if (auto g = try_graph<GraphClass>(graph)) return std::move(*g);
    if (auto g = try_graph<GraphPathClass>(graph)) return std::move(*g);
    return make_py_error(ReportKind::OutOfDomain, "graph must be a Graph or GraphPath");
  }
  if (laplacian != nullptr) return placeholder_graph(*laplacian->laplacian);
  return make_py_error(ReportKind::OutOfDomain, "provide either graph= or laplacian=");
}

PyResult<std::optional<Shared<LaplacianState>>> optional_laplacian_arg(const Args& args, std::size_t i) {
  // Absent and None both give an empty optional, not an error.
  if (!args.given_not_none(i)) return std::optional<Shared<LaplacianState>>{};
  PyResult<Shared<LaplacianState>> b = LaplacianClass::borrow_shared(args.get(i));
  // The borrow's error is reported through the argument at index i.
  if (!b.ok()) return args.argument_error(i, std::move(b).error());
  return std::optional<Shared<LaplacianState>>{std::move(b).value()};
}

PyResult<LaplacianHandle<double>> laplacian_from_py(PyObject* obj) {
  // The graph cases assemble the Laplacian under the lock, because this path serves callbacks
  // rather than bodies.
  if (auto l = try_laplacian(obj)) return std::move(*l);
  if (auto g = try_graph<GraphClass>(obj)) return combinatorial_of(**g);
  if (auto g = try_graph<GraphPathClass>(obj)) return combinatorial_of(**g);
  // Unlike the other refusals in this file, this one is a TypeError.
  return PendingError::type_error("lap_at_t must return a Graph, GraphPath or Laplacian, not " + type_name(obj));
}


PyResult<void> float_index_refusal(double value, std::size_t row, const char* column, const char* what) {
  return make_py_error(ReportKind::OutOfDomain, "edges row " + format_integer(row) + ": " + column + " = " +
                                                    format_shortest(value) + " is not a " + what +
                                                    " (a whole number >= 0)");
}

PyResult<std::vector<IndexPair>> extract_index_pairs(PyObject* obj, std::string_view name, std::uint64_t n) {
  // A str is refused up front: it is a sequence, so its characters would otherwise be read as
  // items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj))
    return PendingError::type_error("expected a sequence of (int, int) tuples, not " + type_name(obj));
  // The new reference is owned by `seq`. A null result leaves the interpreter's error pending,
  // which fetch picks up.
  const Ref seq = Ref::steal(PySequence_Fast(obj, "expected a sequence of (int, int) tuples"));
  if (!seq) return PendingError::fetch();
  const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<IndexPair> pairs;
  pairs.reserve(static_cast<std::size_t>(len));
  // Values outside 0 .. kMax come back flagged `outside` rather than failing, so they can be
  // reported in the pair wording.
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  for (Py_ssize_t p = 0; p < len; ++p) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), p);
    // Only tuples are accepted, so a two-element list such as [1, 2] is refused as a TypeError.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
      return PendingError::type_error("item " + format_integer(p) + " is not a tuple of two ints");
    QV_PY_ASSIGN(const BoundedInt i, read_bounded_int(PyTuple_GET_ITEM(item, 0), kMax));
    QV_PY_ASSIGN(const BoundedInt j, read_bounded_int(PyTuple_GET_ITEM(item, 1), kMax));
    // i is reported before j, so (-1, 9) names -1. Values at or above n still pass here and are
    // left to check_node_pairs.
    if (i.outside || j.outside)
      return make_py_error(ReportKind::OutOfDomain, pair_beyond_text(name, static_cast<std::size_t>(p), i.text(),
                                                                     j.text(), (i.outside ? i : j).text(), "node",
                                                                     "graph", n));
    pairs.emplace_back(i.value, j.value);
  }
  return pairs;
}

PyResult<std::vector<IndexPair>> node_pairs_or(PyObject* obj, std::string_view name, std::uint64_t n,
                                               const char* refusal) {
  PyResult<std::vector<IndexPair>> pairs = extract_index_pairs(obj, name, n);
  // Only a TypeError is replaced. An OutOfDomain error from an out-of-range pair passes through
  // with its own text.
  if (!pairs.ok() && pairs.error().is_type_error()) return make_py_error(ReportKind::OutOfDomain, refusal);
  return pairs;
}

}  // namespace quorvane::py
