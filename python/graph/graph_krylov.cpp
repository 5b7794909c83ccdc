// The Python class GraphKrylov: exp(-tL) of a graph Laplacian applied to every
// column of a feature matrix.
#include <string>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_krylov_class.hpp"
#include "graph/krylov_batched.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Only laplacian is positional. path, tol and m_max are keyword-only, with defaults "chebyshev",
// 1e-10 and 18 applied in graph_krylov_new.
constexpr Param kNewParams[] = {
    {"laplacian"}, {"path", kOptional | kKwOnly}, {"tol", kOptional | kKwOnly}, {"m_max", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"GraphKrylov", "__new__", kNewParams};

// Reads arguments in the order laplacian, path, tol, m_max, then matches the path text. The engine
// and node-count graph are built inside compute, and the Python object is created only once both
// exist.
PyResult<Ref> graph_krylov_new(PyTypeObject* cls, const Args& args) {
  PyResult<Shared<LaplacianState>> lap = LaplacianClass::borrow_shared(args.get(0));
  if (!lap.ok()) return args.argument_error(0, std::move(lap).error());
  QV_PY_ASSIGN(const std::string_view path_text, args.str_or(1, "chebyshev"));
  QV_PY_ASSIGN(const double tol, args.f64_or(2, 1e-10));
  // m_max is read for every path but stored and checked only for "lanczos". With "chebyshev",
  // m_max = 0 passes.
  QV_PY_ASSIGN(const std::uint32_t m_max, args.u32_or(3, 18));
  ExpmvPath path;
  // "implicit" is matched before the general dispatch so its error can point to the other entry
  // point.
  if (path_text == "implicit")
    return make_py_error(ReportKind::Unsupported,
                         "path='implicit' is not available on GraphKrylov; use "
                         "SymmetricOperator.evolve_batched(path='implicit') instead");
  // The comparison is exact, so "Chebyshev" falls through to the Unsupported error.
  if (path_text == "chebyshev") {
    path.tag = ExpmvPath::Tag::Chebyshev;
  } else if (path_text == "lanczos") {
    path.tag = ExpmvPath::Tag::Lanczos;
    path.m_max = m_max;
    // Only zero is refused here; any larger value is stored as given.
    if (m_max == 0) return make_py_error(ReportKind::OutOfDomain, "m_max must be >= 1 on the lanczos path");
  } else {
    return make_py_error(ReportKind::Unsupported,
                         "path must be 'chebyshev' or 'lanczos', got '" + std::string(path_text) + "'");
  }
  // The handle is copied while the state is borrowed, so the lambda works from a local.
  const LaplacianHandle<double> l = lap.value()->laplacian;
  // The spectral floor walks every entry and the node-count graph writes a
  // row pointer per node: without the interpreter lock, both polled.
  QV_PY_ASSIGN(GraphKrylovState state, compute([&]() -> Result<GraphKrylovState> {
                 // path and tol go straight to GraphKrylovChernoff::create. tol is not checked in
                 // this function, so any refusal of it comes from there.
                 QV_ASSIGN_OR_RETURN(GraphKrylovChernoff engine, GraphKrylovChernoff::create(l, path, tol));
                 // Sized to the Laplacian's node count. Later shape checks and
                 // krylov_evolve_columns read n_nodes from this graph.
                 QV_ASSIGN_OR_RETURN(GraphHandle<double> nodes, zero_edge_graph(l->n_nodes));
                 return GraphKrylovState{std::move(engine), std::move(nodes)};
               }));
  return GraphKrylovClass::create(cls, std::move(state));
}

// t at index 0, the [N, C] feature block at index 1.
constexpr Param kEvolveParams[] = {{"t"}, {"features_nc"}};
constexpr ArgSpec kEvolveSpec{"GraphKrylov", "evolve_batched", kEvolveParams};

// Checks run in the order array extraction, t, shape, so a non-2-D or non-float64 input fails
// before a bad t is noticed. The evolution itself is left to krylov_evolve_columns.
PyResult<Ref> evolve_batched_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GraphKrylovState> s, GraphKrylovClass::borrow_shared(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 1, rows_shape(s->graph->n_nodes)));
  QV_PY_TRY(check_t_final(t, "t"));
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->graph->n_nodes, "features_nc", RowsOf::GraphNodes));
  // Bound by reference to the engine inside the borrowed state, which s keeps alive until this
  // function returns.
  const GraphKrylovChernoff& engine = s->engine;
  // The factory constructs a GraphKrylovChernoff by copy from the shared engine each time
  // krylov_evolve_columns calls it. The engine held in the state is therefore only read.
  return krylov_evolve_columns(v, nc.first, nc.second, s->graph, t,
                               [&]() -> Result<GraphKrylovChernoff> { return engine; });
}

// Exposed as a no-argument method, not a property as in GraphHeat6. The count comes from the
// node-count graph built in graph_krylov_new.
PyResult<Ref> n_nodes_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphKrylovState> s, GraphKrylovClass::borrow_shared(self));
  return Ref::steal(PyLong_FromUnsignedLongLong(s->graph->n_nodes));
}

PyMethodDef kMethods[] = {
    fastcall_method<kEvolveSpec, &evolve_batched_body>(
        "evolve_batched",
        "evolve_batched($self, t, features_nc)\n--\n\n"
        "exp(-t L) applied to every column of features_nc, all columns in one call.\n"
        "\n"
        "The columns run on worker threads (at most the thread budget) with the\n"
        "interpreter lock released; each column's result is bit-identical to evolving it\n"
        "alone, whatever the layout of features_nc or the number of threads.\n"
        "\n"
        "Chebyshev path: each column is within tol * max(1, ||exp(-tL)||) * ||v|| of\n"
        "exp(-tL) v (2-norms) at any t, plus rounding, which grows with t * rho (3e-11\n"
        "relative at t * rho = 4e6 on a path); that is tol * ||v|| for a positive\n"
        "semidefinite L, so the mean of a heat flow is kept to tol * ||v||.  The expansion\n"
        "runs on [lo, rho]: lo = 0 for combinatorial and normalized Laplacians and for\n"
        "matrices whose Gershgorin lower bound is >= -1e-9 rho, else that bound (an\n"
        "indefinite matrix is computed to the same bound, in more sub-steps).  Lanczos path:\n"
        "no tolerance, sub-steps sized for double precision (measured errors 1e-13 relative\n"
        "and below for t * rho up to 1e3; 2.4e-12 for an indefinite matrix growing by e^100).\n"
        "Refused where more than 2^32 - 1 sub-steps would be needed: t * rho beyond 1.7e12\n"
        "on the Chebyshev path, beyond about 7.8e8 on the Lanczos path (use a shorter t,\n"
        "evolving in parts, or the Chebyshev path).  Except where the result is known to lie\n"
        "below the smallest double: a matrix from from_csr whose Gershgorin lower bound is\n"
        "lo > 0 damps every column by e^(-t lo) at least, and a column that this bound puts\n"
        "below it is returned as exact zeros (+0) at such times.  A graph Laplacian keeps the\n"
        "mean of a heat flow, so its long times stay refused.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time, finite and >= 0.\n"
        "features_nc : numpy.ndarray[float64]\n"
        "    Shape (N, C): N = n_nodes() rows, C >= 1 columns, any strides.\n"
        "\n"
        QV_BATCHED_RESULT_DOC
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t is negative or not finite, features_nc has no column, or\n"
        "    t * rho is beyond the path's sub-step range.\n"
        "    kind='`GridMismatch`' if features_nc is not 2-D with N rows.\n"
        "    kind='`NanInf`' if the input or the result is not finite (an exponential that\n"
        "    overflows).\n"
        "TypeError\n"
        "    If features_nc is not a 2-D float64 array.\n"
        "KeyboardInterrupt\n"
        "    On Ctrl-C (or another signal handler raising), within a sub-step, between two\n"
        "    applications of the operator (about once per 16,384 units of operator and vector\n"
        "    work: one application of a large operator runs to its end); the input is left\n"
        "    unchanged.\n"),
    noargs_method<&n_nodes_body>("n_nodes", "n_nodes($self)\n--\n\nNumber of nodes of the Laplacian."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Static spec built once on the first call. kMethods supplies evolve_batched and n_nodes, no
// getter table is given, and graph_krylov_new is the constructor.
const ClassSpec& GraphKrylovClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphKrylov",
      "GraphKrylov(laplacian, *, path=\"chebyshev\", tol=1e-10, m_max=18)\n--\n\n"
      "Heat flow exp(-t L) of a graph Laplacian applied to [N, C] feature matrices.\n"
      "\n"
      "L is a symmetric Laplacian, combinatorial or normalised, or any symmetric matrix\n"
      "from Laplacian.from_csr.  The Chebyshev path expands the exponential on [lo, rho]\n"
      "(rho = laplacian.spectral_bound; lo = 0 unless a matrix from from_csr has a negative\n"
      "Gershgorin lower bound, see evolve_batched) with a degree chosen so that tol bounds\n"
      "the whole step; the Lanczos path builds a Krylov space of dimension <= m_max.  Both\n"
      "split long steps into sub-steps, so their cost grows linearly in t * rho; Chebyshev is\n"
      "the cheaper default.  A column whose result falls below the smallest double ends there\n"
      "with exact zeros when L cannot grow (combinatorial and normalised Laplacians, or a\n"
      "Gershgorin lower bound >= 0), so a longer t costs no more.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "laplacian : Laplacian\n"
      "    The operator; shared, not copied.\n"
      "path : str, optional, keyword-only\n"
      "    \"chebyshev\" (default) or \"lanczos\" (exact, case-sensitive).  For the implicit\n"
      "    path use SymmetricOperator.evolve_batched(path='implicit').\n"
      "tol : float, optional, keyword-only\n"
      "    Accuracy target, finite and > 0 (default 1e-10): the Chebyshev error of a whole\n"
      "    evolve_batched call, relative to the column's 2-norm.\n"
      "m_max : int, optional, keyword-only\n"
      "    Largest Krylov dimension of the Lanczos path, >= 1 (default 18).  Capped at 18\n"
      "    internally.  Ignored by the Chebyshev path.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`Unsupported`' for path \"implicit\" or an unknown path.\n"
      "    kind='`OutOfDomain`' for m_max == 0 on the lanczos path or tol <= 0.\n"
      "    kind='`NanInf`' for a NaN or infinite tol.\n"
      "TypeError\n"
      "    If laplacian is not a Laplacian.\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &graph_krylov_new>, nullptr, nullptr});
  return s;
}

QV_REGISTER_CLASS(GraphKrylov, GraphKrylovClass)

}  // namespace quorvane::py
