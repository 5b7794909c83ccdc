// The Python classes Graph and GraphPath: weighted graphs built by the graph
// factories, shared with every kernel that runs on them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

PyResult<Ref> int_result(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }

PendingError n_nodes_zero() { return make_py_error(ReportKind::OutOfDomain, "n_nodes must be >= 1"); }

// A node index already known to be a whole number >= 0 (check_float_index),
// saturated at 2^32 - 1, which every graph refuses as a node >= n_nodes.
constexpr double kSaturatedIndex = 4294967295.0;
std::uint32_t saturating_index(double x) {
  if (x >= kSaturatedIndex) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

// A row whose index was saturated, with the indices as given.
struct SaturatedRow {
  std::size_t row;
  double u;
  double v;
};

// The refusal of Graph::from_edges: a row it refuses for a saturated index
// (as the node 2^32 - 1, or two saturated indices as a self-loop) is named
// with its indices as given; any other error as it is.
PendingError edges_refusal(const CoreError& error, const std::vector<SaturatedRow>& saturated, std::uint64_t n) {
  const bool beyond = std::strcmp(error.text, kEdgeNodeBeyond) == 0;
  const bool self_loop = std::strcmp(error.text, kEdgeSelfLoop) == 0;
  if (error.kind == ErrorKind::DomainViolation && (beyond || self_loop))
    for (const SaturatedRow& r : saturated)
      if (static_cast<double>(r.row) == error.a && (beyond || r.u != r.v))
        return core_error_to_py(CoreError::refusal(Refused::Value, kEdgeNodeBeyond, static_cast<double>(r.row), r.u,
                                                   r.v, std::max(r.u, r.v), static_cast<double>(n)));
  return core_error_to_py(error);
}

// The edges argument: the columns (u, v, w) of a table held for the call (a
// real (M, 3) array, any dtype of the bulk reads and any strides, or a record
// array of three numeric fields), a sequence of (u, v, w) rows (a list of
// tuples, say; converted now, row by row, to the values an (M, 3) array of
// them holds), or any flat sequence of numbers (a bulk array held by hold_f64,
// any other converted now).  Its triplets are read in the compute phase.
struct EdgesArg {
  Ref table;
  ArrayBorrow borrow;  // released before the table's reference is dropped
  std::array<F64Elements, 3> columns{};
  std::size_t rows = 0;
  std::optional<HeldF64> flat;
  // Filled by triplets().
  std::vector<SaturatedRow> saturated;

  // The triplets, rows in order, their node indices checked
  // (check_float_index; without the interpreter lock, polled for interrupts).
  PyResult<std::vector<EdgeTriplet<double>>> triplets() {
    std::vector<double> values;
    std::size_t count = rows;
    if (flat) {
      QV_PY_ASSIGN(values, take_values(*flat));
      count = values.size() / 3;
    }
    // Reserved and appended to, so the triplets' memory is first written
    // here, under the polls.
    std::vector<EdgeTriplet<double>> edges;
    edges.reserve(count);
    WorkPoll poll;
    // A block of rows at a time: the table's three columns read into doubles
    // (the flat values read where they stand), the indices checked, the
    // triplets appended.
    constexpr std::size_t kBlock = 512;
    double block[3][kBlock];
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
      const std::size_t len = std::min(kBlock, count - begin);
      const double* base = values.data() + 3 * begin;
      std::size_t step = 3;
      std::array<const double*, 3> at{base, base + 1, base + 2};
      if (!flat) {
        for (std::size_t j = 0; j < 3; ++j) {
          read_bulk_range(columns[j], begin, begin + len, block[j]);
          at[j] = block[j];
        }
        step = 1;
      }
      for (std::size_t i = 0; i < len; ++i) {
        const double u = at[0][i * step], v = at[1][i * step];
        QV_PY_TRY(check_float_index(u, begin + i, "u", "node index"));
        QV_PY_TRY(check_float_index(v, begin + i, "v", "node index"));
        if (u >= kSaturatedIndex || v >= kSaturatedIndex) saturated.push_back({begin + i, u, v});
        edges.push_back({saturating_index(u), saturating_index(v), at[2][i * step]});
      }
      QV_PY_TRY(from_core(poll.tick(len)));
    }
    return edges;
  }
};

// Whether `edges` is given as rows: a non-empty sequence other than an ndarray
// or a str whose first item is itself a sequence (not a str).
PyResult<bool> given_as_rows(PyObject* edges) {
  if (PyArray_Check(edges) || PyUnicode_Check(edges) || !PySequence_Check(edges)) return false;
  Ref first = Ref::steal(PySequence_GetItem(edges, 0));
  if (!first) {
    // Empty, or a sequence that cannot be indexed: read as a flat sequence.
    PendingError e = PendingError::fetch();
    if (e.propagates()) return e;
    return false;
  }
  return PySequence_Check(first.get()) && !PyUnicode_Check(first.get());
}

// The rows of `edges` (given_as_rows) one after the other, each converted as
// a float sequence and required to hold exactly three values: TypeError
// "edges row {k} must be 3 numbers (u, v, w)", followed by ", got {length}"
// for a row of another length.
PyResult<std::vector<double>> edge_rows(PyObject* edges) {
  const auto refusal = [](std::size_t k) { return "edges row " + format_integer(k) + " must be 3 numbers (u, v, w)"; };
  Ref iter = Ref::steal(PyObject_GetIter(edges));
  if (!iter) return PendingError::fetch();
  std::vector<double> flat;
  for (std::size_t k = 0;; ++k) {
    Ref row = Ref::steal(PyIter_Next(iter.get()));
    if (!row) {
      if (PyErr_Occurred()) return PendingError::fetch();
      return flat;
    }
    QV_PY_ASSIGN(const std::vector<double> values, replace_failure(extract_f64_sequence(row.get()), [&] {
                   return PendingError::type_error(refusal(k));
                 }));
    if (values.size() != 3) return PendingError::type_error(refusal(k) + ", got " + format_integer(values.size()));
    flat.insert(flat.end(), values.begin(), values.end());
  }
}

constexpr const char* kEdgesLayouts =
    "edges must be a real array: shape (M, 3) or flat 1-D of length 3*M, a record array of three numeric "
    "fields (u, v, w), or a sequence of (u, v, w)";

// The dtype positions of the record fields read as u, v and w: by name where
// the three fields are named exactly u, v and w (in any order), else in the
// dtype's order.
std::array<std::size_t, 3> record_field_order(PyObject* table) {
  const std::array<std::size_t, 3> in_order{0, 1, 2};
  PyObject* names = PyDataType_NAMES(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(table)));
  if (names == nullptr || !PyTuple_Check(names) || PyTuple_GET_SIZE(names) != 3) return in_order;
  static constexpr const char* kNames[3] = {"u", "v", "w"};
  std::array<std::size_t, 3> by_name{3, 3, 3};
  for (std::size_t k = 0; k < 3; ++k) {
    PyObject* name = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(k));
    for (std::size_t j = 0; j < 3; ++j)
      if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, kNames[j]) == 0) by_name[j] = k;
  }
  for (const std::size_t k : by_name)
    if (k == 3) return in_order;
  return by_name;
}

// The columns of `edges` when it is a table: a real (M, 3) array or a record
// array of three numeric fields (read by name or in order,
// record_field_order), held for the call (read at once, with the
// lock, when another call holds it exclusively).  False for every other
// object; a two-dimensional real array of another width and a record array
// of other fields are refused here.
PyResult<bool> hold_table(PyObject* edges, EdgesArg& arg) {
  if (!PyArray_Check(edges)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(edges);
  const std::size_t fields = record_field_count(edges);
  const bool real_2d = PyArray_NDIM(a) == 2 && fields == 0 &&
                       (PyArray_ISBOOL(a) || PyArray_ISINTEGER(a) || PyArray_ISFLOAT(a));
  if (!real_2d && fields == 0) return false;
  if (real_2d && PyArray_DIM(a, 1) != 3)
    return PendingError::type_error("edges array must have shape (M, 3), got (" +
                                    format_integer(static_cast<std::size_t>(PyArray_DIM(a, 0))) + ", " +
                                    format_integer(static_cast<std::size_t>(PyArray_DIM(a, 1))) + ")");
  if (fields != 0 && (fields != 3 || PyArray_NDIM(a) != 1))
    return PendingError::type_error("edges record array must be 1-D with three numeric fields (u, v, w), got " +
                                    format_integer(fields) + " fields and " +
                                    format_integer(static_cast<std::size_t>(PyArray_NDIM(a))) + " dimensions");
  // A real dtype that the bulk reads do not know (long double) is read
  // through a float64 copy.
  Ref table = Ref::ref(edges);
  if (real_2d && !bulk_column_elements(edges, 0)) {
    PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
    if (f64 == nullptr) return PendingError::fetch();
    table = Ref::steal(PyArray_FromAny(edges, f64, 2, 2, NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    if (!table) return PendingError::fetch();
  }
  const std::array<std::size_t, 3> fields_read = real_2d ? std::array<std::size_t, 3>{0, 1, 2} : record_field_order(edges);
  const auto columns_of = [&](PyObject* t) -> PyResult<void> {
    for (std::size_t j = 0; j < 3; ++j) {
      std::optional<F64Elements> c = real_2d ? bulk_column_elements(t, j) : bulk_field_elements(t, fields_read[j]);
      if (!c)
        return PendingError::type_error("edges record array field " + format_integer(fields_read[j]) +
                                        " is not numeric");
      arg.columns[j] = *c;
    }
    return {};
  };
  QV_PY_TRY(columns_of(table.get()));
  // Held exclusively by another call: a copy of it is held instead.
  if (!ArrayBorrow::try_acquire(reinterpret_cast<PyArrayObject*>(table.get()), false, arg.borrow)) {
    table = Ref::steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(table.get()), NPY_ANYORDER));
    if (!table) return PendingError::fetch();
    QV_PY_TRY(columns_of(table.get()));
    (void)ArrayBorrow::try_acquire(reinterpret_cast<PyArrayObject*>(table.get()), false, arg.borrow);
  }
  arg.rows = arg.columns[0].size;
  arg.table = std::move(table);
  return true;
}

PyResult<EdgesArg> edges_arg(PyObject* given) {
  // A masked array is read as its data when nothing is masked, else refused.
  QV_PY_ASSIGN(const Ref plain, replace_failure(unmasked(given), [] { return PendingError::type_error(kEdgesLayouts); }));
  PyObject* edges = plain.get();
  EdgesArg arg;
  QV_PY_ASSIGN(const bool table, hold_table(edges, arg));
  if (table) return arg;
  QV_PY_ASSIGN(const bool rows, given_as_rows(edges));
  if (rows) {
    QV_PY_ASSIGN(std::vector<double> flat, edge_rows(edges));
    arg.flat.emplace(std::move(flat));
    return arg;
  }
  QV_PY_ASSIGN(arg.flat, hold_f64(edges, [](PyObject* o) -> PyResult<std::vector<double>> {
                 PyResult<std::vector<double>> r = extract_f64_sequence(o);
                 if (!r.ok() && r.error().is_shape_refusal()) return PendingError::type_error(kEdgesLayouts);
                 return replace_failure(std::move(r), [] { return PendingError::type_error(kEdgesLayouts); });
               }));
  if (arg.flat->size() % 3 != 0)
    return make_py_error(ReportKind::OutOfDomain, "edges flat array length must be divisible by 3");
  return arg;
}

constexpr Param kNNodesParams[] = {{"n_nodes", kRequired, 1}};
constexpr ArgSpec kPathSpec{"Graph", "path", kNNodesParams};
constexpr Param kCycleParams[] = {{"n_nodes", kRequired, 3}};
constexpr ArgSpec kCycleSpec{"Graph", "cycle", kCycleParams};
constexpr Param kFromEdgesParams[] = {{"n_nodes", kRequired, 1}, {"edges"}};
constexpr ArgSpec kFromEdgesSpec{"Graph", "from_edges", kFromEdgesParams};
constexpr Param kErdosRenyiParams[] = {{"n_nodes", kRequired, 1}, {"p"}, {"seed", kOptional}};
constexpr ArgSpec kErdosRenyiSpec{"Graph", "erdos_renyi", kErdosRenyiParams};
constexpr Param kDegreeParams[] = {{"node"}};
constexpr ArgSpec kDegreeSpec{"Graph", "degree", kDegreeParams};
constexpr ArgSpec kGraphPathNewSpec{"GraphPath", "__new__", kNNodesParams};

PyResult<Ref> path_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t n, args.u32(0));
  if (n == 0) return n_nodes_zero();
  QV_PY_ASSIGN(Graph<double> g, compute([&] { return Graph<double>::path(n); }));
  return wrap_graph(share_graph(std::move(g)));
}

PyResult<Ref> cycle_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t n, args.u32(0));
  if (n < 3) return make_py_error(ReportKind::OutOfDomain, "cycle requires n_nodes >= 3");
  QV_PY_ASSIGN(Graph<double> g, compute([&] { return Graph<double>::cycle(n); }));
  return wrap_graph(share_graph(std::move(g)));
}

PyResult<Ref> from_edges_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t n, args.u32(0));
  if (n == 0) return n_nodes_zero();
  QV_PY_ASSIGN(EdgesArg arg, edges_arg(args.get(1)));
  // Reading the triplets and building the graph scale with the edge count:
  // without the interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(GraphHandle<double> g, compute([&]() -> PyResult<GraphHandle<double>> {
                 QV_PY_ASSIGN(const std::vector<EdgeTriplet<double>> edges, arg.triplets());
                 Result<Graph<double>> built = Graph<double>::from_edges(n, edges);
                 if (!built.ok()) return edges_refusal(built.error(), arg.saturated, n);
                 return share_graph(std::move(built).value());
               }));
  return wrap_graph(std::move(g));
}

PyResult<Ref> erdos_renyi_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t n, args.u32(0));
  QV_PY_ASSIGN(const double p, args.f64(1));
  QV_PY_ASSIGN(const std::size_t seed, args.usize_or(2, 42));
  if (n == 0) return n_nodes_zero();
  // Without the interpreter lock; Ctrl-C stops the loops over the nodes and
  // node pairs.
  QV_PY_ASSIGN(Graph<double> g, compute([&] { return Graph<double>::erdos_renyi(n, p, seed); }));
  return wrap_graph(share_graph(std::move(g)));
}

PyResult<Ref> degree_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GraphState> g, GraphClass::borrow_shared(self));
  QV_PY_ASSIGN(const std::uint32_t node, args.u32(0));
  if (node >= g->graph->n_nodes)
    return make_py_error(ReportKind::OutOfDomain, "node = " + format_integer(node) + "; the graph's nodes are 0 to " +
                                                      format_integer(g->graph->n_nodes - 1));
  return int_result(g->graph->degree(node));
}

template <class Cls>
PyResult<Ref> n_nodes_of(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphState> g, Cls::borrow_shared(self));
  return int_result(g->graph->n_nodes);
}

template <class Cls>
PyResult<Ref> n_directed_edges_of(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphState> g, Cls::borrow_shared(self));
  return int_result(g->graph->n_directed_edges());
}

#define QV_GRAPH_N_NODES_RAISES_DOC                                                                       \
  "Raises\n"                                                                                              \
  "------\n"                                                                                              \
  "QuorvaneError\n"                                                                                       \
  "    kind='`OutOfDomain`' if n_nodes == 0.\n"                                                           \
  "OverflowError\n"                                                                                       \
  "    If n_nodes is negative or >= 2**32.\n"

PyMethodDef kGraphMethods[] = {
    fastcall_method<kPathSpec, &path_body>("path",
                                           "path(n_nodes)\n--\n\n"
                                           "Path graph 0-1-...-(n_nodes-1) with unit edge weights.\n"
                                           "\n"
                                           "Parameters\n"
                                           "----------\n"
                                           "n_nodes : int\n"
                                           "    Number of nodes (>= 1).\n"
                                           "\n"
                                           "Returns\n"
                                           "-------\n"
                                           "Graph\n"
                                           "\n" QV_GRAPH_N_NODES_RAISES_DOC,
                                           METH_STATIC),
    fastcall_method<kCycleSpec, &cycle_body>("cycle",
                                             "cycle(n_nodes)\n--\n\n"
                                             "Cycle graph 0-1-...-(n_nodes-1)-0 with unit edge weights.\n"
                                             "\n"
                                             "Parameters\n"
                                             "----------\n"
                                             "n_nodes : int\n"
                                             "    Number of nodes (>= 3).\n"
                                             "\n"
                                             "Returns\n"
                                             "-------\n"
                                             "Graph\n"
                                             "\n"
                                             "Raises\n"
                                             "------\n"
                                             "QuorvaneError\n"
                                             "    kind='`OutOfDomain`' if n_nodes < 3.\n",
                                             METH_STATIC),
    fastcall_method<kFromEdgesSpec, &from_edges_body>(
        "from_edges",
        "from_edges(n_nodes, edges)\n--\n\n"
        "Graph from an array or sequence of (u, v, w) weighted undirected edges.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "n_nodes : int\n"
        "    Number of nodes (>= 1).\n"
        "edges : numpy.ndarray, record array, sequence of (u, v, w) or sequence of float\n"
        "    Rows (u, v, w): an array of shape (M, 3) of any real dtype (float64 recommended;\n"
        "    int64, float32 and the others read as float() reads their items), any strides; a\n"
        "    1-D record (structured) array of three numeric fields, read by name when the\n"
        "    fields are named exactly u, v and w (in any order, say dtype [(\"w\", float),\n"
        "    (\"u\", int), (\"v\", int)]) and otherwise taken as u, v, w in field order; a\n"
        "    sequence of M rows of 3 numbers such as a list of tuples (read as the (M, 3) array\n"
        "    of those numbers would be); or a flat sequence of length 3*M.  Each edge may be\n"
        "    given in either orientation and the edges in any order.  u and v must be whole\n"
        "    numbers >= 0 (1.0 is node 1): a NaN, infinite, negative or fractional index is\n"
        "    refused, since it names no node (truncated, 1.9, -1 and NaN would all read as some\n"
        "    node).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "Graph\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if n_nodes == 0, the flat length is not a multiple of 3, an\n"
        "    index is no whole number >= 0 (\"edges row k: u = 1.9 is not a node index ...\",\n"
        "    naming the row), or an edge is a self-loop, a duplicate, names a node >= n_nodes or\n"
        "    has a weight <= 0.\n"
        "    kind='`NanInf`' if a weight is NaN or infinite.\n"
        "TypeError\n"
        "    If edges is a 2-D real array whose second dimension is not 3, a record array\n"
        "    that is not 1-D or has not exactly three numeric fields, a sequence of rows one\n"
        "    of which is not 3 numbers, or none of these layouts (a complex, object or string\n"
        "    array included).\n",
        METH_STATIC),
    fastcall_method<kErdosRenyiSpec, &erdos_renyi_body>(
        "erdos_renyi",
        "erdos_renyi(n_nodes, p, seed=42)\n--\n\n"
        "Erdos-Renyi random graph G(n_nodes, p) with unit edge weights.\n"
        "\n"
        "Every node pair (i, j), i < j, in lexicographic order, takes one draw u of a SplitMix64\n"
        "generator seeded with seed; the edge is present when p > u.  The draws do not depend on\n"
        "p, so for a fixed seed raising p only adds edges.  The construction makes one draw per\n"
        "pair (quadratic in n_nodes) and releases the interpreter lock while it runs (Ctrl-C\n"
        "stops it).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "n_nodes : int\n"
        "    Number of nodes (>= 1).\n"
        "p : float\n"
        "    Edge probability, meant to lie in [0, 1]; p <= 0 (or NaN) gives no edges and\n"
        "    p >= 1 the complete graph.\n"
        "seed : int, optional\n"
        "    Generator seed (unsigned 64-bit, default 42).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "Graph\n"
        "\n" QV_GRAPH_N_NODES_RAISES_DOC QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC,
        METH_STATIC),
    fastcall_method<kDegreeSpec, &degree_body>("degree",
                                               "degree($self, node)\n--\n\n"
                                               "Number of neighbours of node (a count, not a weighted degree).\n"
                                               "\n"
                                               "Parameters\n"
                                               "----------\n"
                                               "node : int\n"
                                               "    Node index, < n_nodes.\n"
                                               "\n"
                                               "Returns\n"
                                               "-------\n"
                                               "int\n"
                                               "\n"
                                               "Raises\n"
                                               "------\n"
                                               "QuorvaneError\n"
                                               "    kind='`OutOfDomain`' if node >= n_nodes.\n"),
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kGraphGetters[] = {
    getter_def<&n_nodes_of<GraphClass>>("n_nodes", "Number of nodes in the graph."),
    getter_def<&n_directed_edges_of<GraphClass>>("n_directed_edges",
                                                 "Number of directed edge entries (= 2 \u00d7 undirected edges)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyResult<Ref> graph_path_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t n, args.u32(0));
  if (n == 0) return n_nodes_zero();
  QV_PY_ASSIGN(Graph<double> g, compute([&] { return Graph<double>::path(n); }));
  return GraphPathClass::create(cls, GraphState{share_graph(std::move(g))});
}

PyMethodDef kGraphPathMethods[] = {
    noargs_method<&n_nodes_of<GraphPathClass>>("n_nodes", "n_nodes($self)\n--\n\nNumber of nodes."),
    noargs_method<&n_directed_edges_of<GraphPathClass>>(
        "n_directed_edges", "n_directed_edges($self)\n--\n\nNumber of directed edge entries, 2 * (n_nodes - 1)."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

const ClassSpec& GraphClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "Graph",
      "Sparse weighted graph in symmetric CSR layout.\n"
      "\n"
      "Every undirected edge {u, v} of weight w > 0 is stored in both rows, each row in\n"
      "ascending neighbour order.  Graphs are immutable and shared, not copied, by the\n"
      "Laplacians and kernels built on them.  Build one with a static factory:\n"
      ":meth:`path`, :meth:`cycle`, :meth:`from_edges` or :meth:`erdos_renyi`.\n",
      0, nullptr, kGraphMethods, kGraphGetters, nullptr, nullptr, nullptr});
  return s;
}

const ClassSpec& GraphPathClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphPath",
      "GraphPath(n_nodes)\n--\n\n"
      "Path graph `0\u20141\u20142\u2014\u2026\u2014(n-1)` with unit edge weights.\n"
      "\n"
      "Accepted as the graph of :class:`GraphHeat` and :class:`MagnusGraphHeat`.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "n_nodes : int\n"
      "    Number of nodes (>= 1).\n"
      "\n" QV_GRAPH_N_NODES_RAISES_DOC,
      0, nullptr, kGraphPathMethods, nullptr, &new_entry<kGraphPathNewSpec, &graph_path_new>, nullptr, nullptr});
  return s;
}

QV_REGISTER_CLASS(Graph, GraphClass)
QV_REGISTER_CLASS(GraphPath, GraphPathClass)

}  // namespace quorvane::py
