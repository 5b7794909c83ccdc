// Test-only extension module `_quorvane_graph_hooks`, built with the test suite.
//
// Exposes the graph argument helpers and the batched-array converters, which
// the public module only uses inside its methods.  The module carries its own
// copies of the classes Graph, GraphPath and Laplacian (the helpers recognise
// only instances of these copies), so tests build their arguments from
// `_quorvane_graph_hooks.Graph` and friends.
#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_krylov.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "hook_module.hpp"

namespace quorvane::py::graph_hooks {

namespace {

// Returns a new reference to True or False. The "N" format in graph_arg's Py_BuildValue takes over
// that reference, so the counts balance.
PyObject* new_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// Returns nullptr both when argument i is missing or None and when the borrow fails, so callers
// must check status right after the call. The shared borrow is kept in keep, and the returned
// pointer is valid only while keep lives.
const LaplacianState* optional_laplacian(const Args& args, std::size_t i, std::optional<Shared<LaplacianState>>& keep,
                                         PyResult<void>& status) {
  if (!args.given_not_none(i)) return nullptr;
  PyResult<Shared<LaplacianState>> b = LaplacianClass::borrow_shared(args.get(i));
  if (!b.ok()) {
    status = std::move(b).error();
    return nullptr;
  }
  keep.emplace(std::move(b).value());
  return keep->get();
}

// gather_scatter(a) -> (block, back): the column-contiguous block of a 2-D
// float64 array and the array scatter_columns rebuilds from it.
constexpr Param kArrayParams[] = {{"a"}};
constexpr ArgSpec kGatherScatter{nullptr, "gather_scatter", kArrayParams};
// Gathers the columns of a into one contiguous block, then rebuilds an array from that block, so
// tests can compare back with a. PyTuple_Pack adds its own references, and flat and back release
// theirs on return.
PyResult<Ref> gather_scatter(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const F64Array2D a, extract_f64_array_2d(args, 0));
  // a.rows() is passed as the expected row count, so the row check passes by construction. Only
  // the dtype and dimension rules can fail here. nc is (N, C).
  QV_PY_ASSIGN(const auto nc, check_f0_2d(a, a.rows(), "a", RowsOf::GraphNodes));
  const std::vector<double> block = gather_columns(a, nc.first, nc.second);
  QV_PY_ASSIGN(Ref flat, new_f64_array(block));
  QV_PY_ASSIGN(Ref back, scatter_columns(block.data(), block.size(), nc.first, nc.second));
  return Ref::steal(PyTuple_Pack(2, flat.get(), back.get()));
}

// check_f0_2d(a, n_rows, name, rows) -> (N, C) for any ndarray's shape; rows
// is "nodes" (of a graph) or "operator" (the rows of an operator).
constexpr Param kCheck2dParams[] = {{"a"}, {"n_rows"}, {"name"}, {"rows"}};
constexpr ArgSpec kCheck2d{nullptr, "check_f0_2d", kCheck2dParams};
// The ndarray check must come first, because the reinterpret_cast below is only valid for an
// ndarray. Any rows string other than "operator", including the empty default, selects GraphNodes.
PyResult<Ref> check_2d(PyObject*, const Args& args) {
  PyObject* o = args.get(0);
  if (!PyArray_Check(o)) return PendingError::type_error("a must be an ndarray");
  QV_PY_ASSIGN(const std::size_t n, args.usize(1));
  QV_PY_ASSIGN(const std::string_view name, args.str_or(2, ""));
  QV_PY_ASSIGN(const std::string_view rows, args.str_or(3, ""));
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  QV_PY_ASSIGN(const auto nc, check_f0_2d(PyArray_DIMS(a), PyArray_NDIM(a), n, name,
                                          rows == "operator" ? RowsOf::OperatorRows : RowsOf::GraphNodes));
  // "n" converts each count as a Py_ssize_t, so both sizes are cast to that type.
  return Ref::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(nc.first), static_cast<Py_ssize_t>(nc.second)));
}

constexpr Param kLenParams[] = {{"len"}, {"n_nodes"}, {"name"}};
constexpr ArgSpec kCheckLen{nullptr, "check_f0_len", kLenParams};
// Returns None when check_f0_len accepts the length; otherwise its error propagates unchanged
// through QV_PY_TRY.
PyResult<Ref> check_len(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::size_t len, args.usize(0));
  QV_PY_ASSIGN(const std::size_t n, args.usize(1));
  QV_PY_ASSIGN(const std::string_view name, args.str_or(2, ""));
  QV_PY_TRY(check_f0_len(len, n, name));
  return Ref::ref(Py_None);
}

// graph_arg(obj) -> (Graph, Laplacian, same_graph, same_laplacian): the pair of
// laplacian_from_graph_arg, and whether each handle is the one obj holds.
constexpr Param kObjParams[] = {{"obj"}};
constexpr ArgSpec kGraphArg{nullptr, "graph_arg", kObjParams};
// The same flags compare handle identity, not equality of content. They show whether
// laplacian_from_graph_arg reused the handle held by obj or built a new one.
PyResult<Ref> graph_arg(PyObject*, const Args& args) {
  PyObject* obj = args.get(0);
  QV_PY_ASSIGN(GraphAndLaplacian r, laplacian_from_graph_arg(obj));
  bool same_graph = false, same_lap = false;
  // GraphPath instances are read through Instance<GraphState> too. An obj that is neither class
  // leaves same_graph false. Only a Laplacian obj can set same_lap.
  if (GraphClass::is_instance(obj)) same_graph = Instance<GraphState>::from(obj)->payload().graph == r.graph;
  if (GraphPathClass::is_instance(obj)) same_graph = Instance<GraphState>::from(obj)->payload().graph == r.graph;
  if (LaplacianClass::is_instance(obj))
    same_lap = Instance<LaplacianState>::from(obj)->payload().laplacian == r.laplacian;
  QV_PY_ASSIGN(Ref g, wrap_graph(r.graph));
  QV_PY_ASSIGN(Ref l, wrap_laplacian(r.laplacian));
  // "O" adds references to g and l, which the Refs still own, while "N" takes over the two
  // booleans from new_bool.
  return Ref::steal(Py_BuildValue("(OONN)", g.get(), l.get(), new_bool(same_graph), new_bool(same_lap)));
}

// resolve_pair(laplacian=None, graph=None) -> (Graph, Laplacian).
constexpr Param kPairParams[] = {{"laplacian", kOptional}, {"graph", kOptional}};
constexpr ArgSpec kResolvePair{nullptr, "resolve_pair", kPairParams};
// The Laplacian borrow in keep_l and the Graph borrow in keep_g are kept until the end of the
// call. This holds both states alive while resolve_laplacian_and_graph reads them through raw
// pointers.
PyResult<Ref> resolve_pair(PyObject*, const Args& args) {
  std::optional<Shared<LaplacianState>> keep_l;
  PyResult<void> status;
  const LaplacianState* l = optional_laplacian(args, 0, keep_l, status);
  // Checked immediately, because a null l alone cannot tell a missing argument from a failed
  // borrow.
  QV_PY_TRY(status);
  std::optional<Shared<GraphState>> keep_g;
  if (args.given_not_none(1)) {
    QV_PY_ASSIGN(Shared<GraphState> g, GraphClass::borrow_shared(args.get(1)));
    keep_g.emplace(std::move(g));
  }
  QV_PY_ASSIGN(GraphAndLaplacian r, resolve_laplacian_and_graph(l, keep_g ? keep_g->get() : nullptr));
  QV_PY_ASSIGN(Ref g, wrap_graph(r.graph));
  QV_PY_ASSIGN(Ref lap, wrap_laplacian(r.laplacian));
  return Ref::steal(PyTuple_Pack(2, g.get(), lap.get()));
}

// resolve_base(graph=None, laplacian=None) -> Graph.
constexpr Param kBaseParams[] = {{"graph", kOptional}, {"laplacian", kOptional}};
constexpr ArgSpec kResolveBase{nullptr, "resolve_base", kBaseParams};
// Parameters are in the order graph then laplacian, the reverse of resolve_pair, so the Laplacian
// is argument 1. The graph object goes to resolve_base_graph as it was passed.
PyResult<Ref> resolve_base(PyObject*, const Args& args) {
  std::optional<Shared<LaplacianState>> keep_l;
  PyResult<void> status;
  const LaplacianState* l = optional_laplacian(args, 1, keep_l, status);
  QV_PY_TRY(status);
  QV_PY_ASSIGN(GraphHandle<double> g, resolve_base_graph(args.get(0), l));
  return wrap_graph(std::move(g));
}

// lap_from_py(obj) -> Laplacian.
constexpr ArgSpec kLapFromPy{nullptr, "lap_from_py", kObjParams};
PyResult<Ref> lap_from_py(PyObject*, const Args& args) {
  QV_PY_ASSIGN(LaplacianHandle<double> l, laplacian_from_py(args.get(0)));
  return wrap_laplacian(std::move(l));
}

// hold_exclusive(obj, fn) -> fn(): calls fn while obj (a Graph or Laplacian of
// this module) is exclusively borrowed.
constexpr Param kHoldParams[] = {{"obj"}, {"fn"}};
constexpr ArgSpec kHold{nullptr, "hold_exclusive", kHoldParams};
// Any obj that is not a Graph is tried as a Laplacian, and a failed borrow returns before fn runs.
// The borrow held in g or l lasts until return, so fn runs while it is held.
PyResult<Ref> hold_exclusive(PyObject*, const Args& args) {
  PyObject* obj = args.get(0);
  std::optional<Exclusive<GraphState>> g;
  std::optional<Exclusive<LaplacianState>> l;
  if (GraphClass::is_instance(obj)) {
    QV_PY_ASSIGN(auto b, GraphClass::borrow_exclusive(obj));
    g.emplace(std::move(b));
  } else {
    QV_PY_ASSIGN(auto b, LaplacianClass::borrow_exclusive(obj));
    l.emplace(std::move(b));
  }
  return Ref::steal(PyObject_CallNoArgs(args.get(1)));
}

// count_applications(laplacian, v, t, path="chebyshev", tol=1e-10, m_max=18, n_steps=100)
//   -> (y, applications): one exponential step of a 1-D signal, with the
// operator applications counted by a wrapper around the Laplacian (which keeps
// its stored diagonal, as the step itself uses it).
struct CountingOperator {
  // Wraps the Laplacian's operator and forwards every member to it. Only apply adds to the count.
  LaplacianOperator inner;
  // Mutable because apply is const. Each apply call adds exactly one, whatever the length of x.
  mutable std::uint64_t applications = 0;
  std::uint64_t dim() const { return inner.dim(); }
  double spectral_bound() const { return inner.spectral_bound(); }
  void apply(std::span<const double> x, std::span<double> y) const {
    ++applications;
    inner.apply(x, y);
  }
  // Forwarded without counting, so reading the diagonal is not counted as an application.
  void diagonal_into(std::span<double> d) const { inner.diagonal_into(d); }
};

constexpr Param kCountParams[] = {{"laplacian"}, {"v"},           {"t"},         {"path", kOptional},
                                  {"tol", kOptional}, {"m_max", kOptional}, {"n_steps", kOptional}};
constexpr ArgSpec kCount{nullptr, "count_applications", kCountParams};
// The shared borrow lap is held for the whole call. v is read under the name "f0", and the
// defaults match the docstring. The step is created inside compute and applied through op, so
// every operator application made by the step goes through the counter. The count is read only
// after compute returns.
PyResult<Ref> count_applications(PyObject*, const Args& args) {
  QV_PY_ASSIGN(Shared<LaplacianState> lap, LaplacianClass::borrow_shared(args.get(0)));
  PyResult<std::vector<double>> v = extract_named_floats(args.get(1), "f0");
  QV_PY_TRY(v);
  QV_PY_ASSIGN(const double t, args.f64(2));
  QV_PY_ASSIGN(const std::string_view text, args.str_or(3, "chebyshev"));
  QV_PY_ASSIGN(const double tol, args.f64_or(4, 1e-10));
  QV_PY_ASSIGN(const std::uint32_t m_max, args.u32_or(5, 18));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(6, 100));
  QV_PY_ASSIGN(const ExpmvPath path, parse_expmv_path(text, m_max, n_steps, std::nullopt));
  const LaplacianHandle<double> l = lap->laplacian;
  std::vector<double> y(v.value().size());
  // op is built from the same Laplacian that the step is created from, so the counted operator and
  // the step agree on dimension and diagonal.
  CountingOperator op{LaplacianOperator(*l)};
  QV_PY_TRY(compute([&]() -> Status {
    QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff step, GraphKrylovChernoff::create(l, path, tol));
    ScratchPool<double> pool;
    return step.apply_with(op, v.value(), y, t, pool);
  }));
  QV_PY_ASSIGN(Ref arr, new_f64_array(y));
  // "K" takes an unsigned long long, which matches the cast of the 64-bit counter.
  return Ref::steal(Py_BuildValue("(OK)", arr.get(), static_cast<unsigned long long>(op.applications)));
}

// Each entry pairs an ArgSpec with its handler. The "name(sig)\n--\n\n" docstring form lets
// CPython expose the signature as __text_signature__. The all-null entry ends the table.
PyMethodDef kFunctions[] = {
    fastcall_method<kGatherScatter, &gather_scatter>("gather_scatter", "gather_scatter(a)\n--\n\n"),
    fastcall_method<kCheck2d, &check_2d>("check_f0_2d", "check_f0_2d(a, n_rows, name, rows)\n--\n\n"),
    fastcall_method<kCheckLen, &check_len>("check_f0_len", "check_f0_len(len, n_nodes, name)\n--\n\n"),
    fastcall_method<kGraphArg, &graph_arg>("graph_arg", "graph_arg(obj)\n--\n\n"),
    fastcall_method<kResolvePair, &resolve_pair>("resolve_pair", "resolve_pair(laplacian=None, graph=None)\n--\n\n"),
    fastcall_method<kResolveBase, &resolve_base>("resolve_base", "resolve_base(graph=None, laplacian=None)\n--\n\n"),
    fastcall_method<kLapFromPy, &lap_from_py>("lap_from_py", "lap_from_py(obj)\n--\n\n"),
    fastcall_method<kCount, &count_applications>(
        "count_applications",
        "count_applications(laplacian, v, t, path=\"chebyshev\", tol=1e-10, m_max=18, n_steps=100)\n--\n\n"),
    fastcall_method<kHold, &hold_exclusive>("hold_exclusive", "hold_exclusive(obj, fn)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};

// Fetches the class's type object. On failure it restores the pending error and returns -1, as the
// exec slot expects. PyModule_AddObjectRef adds its own reference, so the type is not consumed.
template <class Cls>
int add_type(PyObject* module, const char* name) {
  PyResult<PyTypeObject*> t = Cls::type_object();
  if (!t.ok()) {
    std::move(t).error().restore();
    return -1;
  }
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(t.value()));
}

int exec_module(PyObject* module) noexcept {
  // Adds Graph, GraphPath, Laplacian and then QuorvaneError, and stops at the first failure.
  // exec_hook_module adds the functions only after all of these succeed.
  return hooks::exec_hook_module(module, kFunctions, [](PyObject* m) {
    if (add_type<GraphClass>(m, "Graph") < 0 || add_type<GraphPathClass>(m, "GraphPath") < 0 ||
        add_type<LaplacianClass>(m, "Laplacian") < 0)
      return -1;
    return PyModule_AddObjectRef(m, "QuorvaneError", quorvane_error_type());
  });
}

}  // namespace

}  // namespace quorvane::py::graph_hooks

// Defines the module's slots and PyInit__quorvane_graph_hooks. Initialization is multi-phase, so
// exec_module runs when the module is executed, not inside the init function.
QV_HOOK_MODULE(_quorvane_graph_hooks, "Test hooks of the graph argument helpers.", quorvane::py::graph_hooks::exec_module)
