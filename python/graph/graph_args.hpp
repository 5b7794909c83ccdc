// The Python classes Graph, GraphPath and Laplacian as other families see
// them, and the rules by which graph= and laplacian= arguments (and values
// returned by user callbacks) become shared core handles.
//
// Every function here runs with the interpreter lock held.  A type test that
// matches takes a shared borrow of the instance for the conversion; an
// instance that is exclusively borrowed counts as not matching.  The functions
// for bodies (all but laplacian_from_py, which serves callbacks) build a
// Laplacian or placeholder graph in a compute phase of their own: without the
// lock, stopped by Ctrl-C.  "Placeholder graph": when only a Laplacian is
// given, the graph slot holds the path graph on exactly the Laplacian's node
// count (no node for a 0-node Laplacian), so the node counts of the pair
// always agree.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/class_builder.hpp"
#include "module/convert.hpp"
#include "graph/graph.hpp"
#include "graph/graph_frechet.hpp"
#include "graph/laplacian.hpp"

namespace quorvane::py {

struct GraphState {
  GraphHandle<double> graph;
};
struct LaplacianState {
  LaplacianHandle<double> laplacian;
};

struct GraphClass : ClassBase<GraphClass, GraphState> {
  static const ClassSpec& desc();
};
struct GraphPathClass : ClassBase<GraphPathClass, GraphState> {
  static const ClassSpec& desc();
};
struct LaplacianClass : ClassBase<LaplacianClass, LaplacianState> {
  static const ClassSpec& desc();
};

// The three arrays of a CSR argument triple copied for the core, in the order
// indptr, indices, data of an n x n matrix: each non-empty array must be
// contiguous (else GridMismatch "{name} must be contiguous"); the index arrays
// are read by index_values_u64 / index_values_u32 (any of the four index
// types), a value the target cannot hold refused as given (OutOfDomain
// "indptr[1] = -1 is negative; indptr starts at 0 and does not decrease",
// "indices[3] = -1 is not a column; n = 8 takes columns 0 to 7"), before the
// structure checks of the matrix.  The copies run as compute phases, one per
// array (without the lock; Ctrl-C stops the call between two of them).
struct CsrCopy {
  std::vector<std::uint64_t> row_ptr;
  std::vector<std::uint32_t> col_idx;
  std::vector<double> vals;
};
PyResult<CsrCopy> copy_csr_arrays(const IndexArrayView& indptr, const IndexArrayView& indices,
                                  const ArrayView<double>& data, std::uint64_t n);

// New Python instances around existing handles.
PyResult<Ref> wrap_graph(GraphHandle<double> graph);
PyResult<Ref> wrap_laplacian(LaplacianHandle<double> laplacian);

// Path graph on the Laplacian's node count.
PyResult<GraphHandle<double>> placeholder_graph(const Laplacian<double>& laplacian);

// The node pairs of argument `name` on a graph of n nodes, each checked in
// turn, the first failing entry named (OutOfDomain): "params[1] = (2, 8)
// names node 8; the graph has N = 8 nodes", and unless `range_only`
// "params[1] = (3, 3) names node 3 twice; a pair takes two different nodes".
PyResult<void> check_node_pairs(std::span<const IndexPair> pairs, std::uint64_t n, std::string_view name,
                                bool range_only = false);

// The refusal of a computation over node pairs that failed with `error`: a
// pair error of the core (check_edge_pair, found where the computation first
// uses the pairs) in the words of check_node_pairs, naming the entry; any
// other error as core_error_to_py gives it.  Needs no interpreter lock.
PyResult<void> pair_refusal(const CoreError& error, std::span<const IndexPair> pairs, std::uint64_t n,
                            std::string_view name);

// GridMismatch "f0 has 7 values; the graph has 8 nodes" when len != n_nodes,
// `name` the signal's argument name.
PyResult<void> check_f0_len(std::size_t len, std::uint64_t n_nodes, std::string_view name);

struct GraphAndLaplacian {
  GraphHandle<double> graph;
  LaplacianHandle<double> laplacian;
};

// obj: a GraphPath or Graph (its graph and a new combinatorial Laplacian) or a
// Laplacian (a placeholder graph and that very Laplacian); anything else
// OutOfDomain "graph must be a GraphPath, Graph, or Laplacian".
PyResult<GraphAndLaplacian> laplacian_from_graph_arg(PyObject* obj);

// laplacian (wins when given) or graph, both already-borrowed instances or
// null; neither: OutOfDomain "provide either graph= or laplacian=".
PyResult<GraphAndLaplacian> resolve_laplacian_and_graph(const LaplacianState* laplacian, const GraphState* graph);

// graph (a Python object, null or None when absent; wins when given) must be a
// Graph or GraphPath (else OutOfDomain "graph must be a Graph or GraphPath");
// otherwise a placeholder from laplacian; neither: OutOfDomain "provide either
// graph= or laplacian=".
PyResult<GraphHandle<double>> resolve_base_graph(PyObject* graph, const LaplacianState* laplacian);

// An optional `laplacian` argument i (None or absent: none): a Laplacian,
// borrowed shared, else the argument error naming it.
PyResult<std::optional<Shared<LaplacianState>>> optional_laplacian_arg(const Args& args, std::size_t i);

// The value a lap_at_t(t) callback returned: a Laplacian (shared), or a Graph
// or GraphPath (its new combinatorial Laplacian).  Anything else, an
// instance that cannot be borrowed included, is the TypeError "lap_at_t must
// return a Graph, GraphPath or Laplacian, not {type name}".
PyResult<LaplacianHandle<double>> laplacian_from_py(PyObject* obj);

// A node index read from a float column of an edge list (column u of edges
// row `row`, say): a whole number >= 0 (-0.0 reads as 0) passes, and the
// caller takes it as an index (one beyond the node range keeps the caller's
// own refusal).  NaN, an infinity, a negative or a fractional value would
// read as some node by truncation, so it is refused: OutOfDomain "edges row
// {row}: {column} = {value} is not a {what} (a whole number >= 0)".  Plain
// text: callable without the interpreter lock.  The test is inline, the
// refusal's text is made out of line: an edge list of millions of rows pays
// a compare or two per index.
PyResult<void> float_index_refusal(double value, std::size_t row, const char* column, const char* what);
inline bool is_whole_nonnegative(double value) {
  // Every double from 2^52 up is a whole number; below, one that survives the
  // round trip through an integer.  NaN fails both comparisons; -0.0 passes.
  if (value >= 0x1p52) return value <= std::numeric_limits<double>::max();
  return value >= 0.0 && static_cast<double>(static_cast<std::uint64_t>(value)) == value;
}
inline PyResult<void> check_float_index(double value, std::size_t row, const char* column, const char* what) {
  if (is_whole_nonnegative(value)) return {};
  return float_index_refusal(value, row, column, what);
}

// A sequence (not a str) of tuples of exactly two non-negative ints, as node
// pairs in order, argument `name` on a graph of n nodes.  An int outside 0 ..
// 2^64 - 1 is refused in the words of check_node_pairs, its value as given
// (OutOfDomain "params[0] = (-1, 2) names node -1; the graph has N = 8
// nodes"); any other failure is a TypeError as the interpreter raises it,
// which callers replace by their own message.
PyResult<std::vector<IndexPair>> extract_index_pairs(PyObject* obj, std::string_view name, std::uint64_t n);
// The same with its TypeError replaced by OutOfDomain `refusal` (what the
// argument takes).
PyResult<std::vector<IndexPair>> node_pairs_or(PyObject* obj, std::string_view name, std::uint64_t n,
                                               const char* refusal);

}  // namespace quorvane::py
