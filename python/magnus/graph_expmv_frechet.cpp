// graph_expmv_frechet: the gradient of sum_c <dj_c, exp(-tL) u0_c> with respect
// to edge weights of the Laplacian held by a GraphKrylov.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "foundation/finite.hpp"
#include "magnus/edge_weight_sensitivity.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_frechet.hpp"
#include "graph/graph_krylov_class.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// The argument order fixes the indices read below: gk, u0 and dj are positional (0 to 2), while t
// and params are keyword-only (3 and 4).
constexpr Param kParams[] = {{"gk"}, {"u0"}, {"dj"}, {"t", kKwOnly}, {"params", kKwOnly}};
constexpr ArgSpec kSpec{nullptr, "graph_expmv_frechet", kParams};

// Validation runs in a fixed order before any computation: gk, then the u0 and dj arrays against
// gk's node count, t, the Laplacian kind, the column shapes, and finally params. The quadrature
// then runs inside compute. The result holds one summed entry per pair in params.
PyResult<Ref> frechet_body(PyObject*, const Args& args) {
  // A failed borrow is reported as an error on argument 0. A successful one keeps gk's state alive
  // for the rest of the call, including inside the compute lambda.
  PyResult<Shared<GraphKrylovState>> gk = GraphKrylovClass::borrow_shared(args.get(0));
  if (!gk.ok()) return args.argument_error(0, std::move(gk).error());
  // The same row shape is passed for both arrays, so u0 and dj are each checked against gk's graph
  // node count.
  const std::string shape = rows_shape(gk.value()->graph->n_nodes);
  QV_PY_ASSIGN(const F64Array2D u0, extract_f64_array_2d(args, 1, shape));
  QV_PY_ASSIGN(const F64Array2D dj, extract_f64_array_2d(args, 2, shape));
  QV_PY_ASSIGN(const double t, args.f64(3));
  // Writing the test as !(t > 0.0) also refuses NaN, because every comparison with NaN is false.
  // For example, t = NaN and t = 0 fail the first test, and t = +inf passes it but fails isfinite.
  if (!(t > 0.0) || !std::isfinite(t))
    return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  const GraphKrylovChernoff& engine = gk.value()->engine;
  // E_ij is the derivative of D - W; a normalized Laplacian depends on the
  // weights through the degrees as well, so these numbers would not be dJ/dw.
  if (engine.op()->kind == LaplacianKind::Normalized)
    return make_py_error(ReportKind::OutOfDomain,
                         "gk's Laplacian is normalized; the edge-weight derivatives need a combinatorial one");
  // From here on, the node count is taken from the engine's operator, and every row and pair check
  // below uses it.
  const std::uint64_t n = engine.op()->n_nodes;
  // The returned pair is (rows, columns). Its first and second members are later passed to
  // gather_columns, and the column count becomes n_cols.
  QV_PY_ASSIGN(const auto u0_nc, check_f0_2d(u0, n, "u0", RowsOf::GraphNodes));
  QV_PY_ASSIGN(const auto dj_nc, check_f0_2d(dj, n, "dj", RowsOf::GraphNodes));
  // Column c of dj is paired with column c of u0 in the sum over c, so both arrays must have the
  // same number of columns.
  QV_PY_TRY(check_same_shape("dj", dj_nc, "u0", u0_nc));
  PyObject* params_obj = args.get(4);
  // A str is refused before node_pairs_or sees it, so passing "all_edges" gets its own message
  // instead of the generic one about node pairs.
  if (PyUnicode_Check(params_obj))
    return make_py_error(ReportKind::OutOfDomain,
                         "params must be a list of (int, int) node pairs; a str (\"all_edges\") is not taken here");
  QV_PY_ASSIGN(const std::vector<IndexPair> pairs,
               node_pairs_or(params_obj, "params", n, "params must be a list of (int, int) node pairs"));
  // The range here, a pair of one node where the computation first uses it.
  QV_PY_TRY(check_node_pairs(pairs, n, "params", true));
  // The sensitivity object is built from the checked pairs. grad starts at zero with one slot per
  // parameter, and graph_expmv_frechet fills it in place.
  const EdgeWeightSensitivity sens(pairs);
  std::vector<double> grad(sens.n_params(), 0.0);
  const std::uint64_t n_cols = u0_nc.second;
  // The inner lambda returns a core Status so that the core macros can return early. Only at the
  // end is a failure turned into a Python error through pair_refusal.
  QV_PY_TRY(compute([&]() -> PyResult<void> {
    const Status done = [&]() -> Status {
      // One WorkPoll serves both gathers.
      WorkPoll poll;
      // The u0 array, whatever its strides, is copied into a flat vector of rows times columns
      // doubles, which the quadrature reads as columns.
      QV_ASSIGN_OR_RETURN(const std::vector<double> u0_cols, gather_columns(u0, u0_nc.first, u0_nc.second, poll));
      QV_ASSIGN_OR_RETURN(const std::vector<double> dj_cols, gather_columns(dj, dj_nc.first, dj_nc.second, poll));
      // gk's path, at a tolerance no looser than the quadrature's needs.
      QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff kernel,
                          GraphKrylovChernoff::create(engine.op(), engine.path(),
                                                      std::min(engine.tol(), graph_frechet::kActionTol),
                                                      engine.floor()));
      // The pool provides scratch storage for the quadrature and is passed on with the kernel.
      ScratchPool<double> pool;
      QV_TRY(graph_frechet::graph_expmv_frechet(kernel, sens, u0_cols, dj_cols, n, n_cols, t, grad, pool));
      // grad is checked for values that are not finite. The callback tells whether every gathered
      // u0 and dj value was finite.
      return check_finite_from(std::span<const double>(grad),
                               [&] { return all_finite(u0_cols) && all_finite(dj_cols); });
    }();
    // Any core failure, including one from the gathers or from kernel creation, goes through
    // pair_refusal together with the pairs and n, so the error can refer to params.
    if (!done.ok()) return pair_refusal(done.error(), pairs, n, "params");
    return {};
  }));
  // The returned array has len(params) values, in the order of params.
  return new_f64_array(grad);
}

// Binds the argument spec to frechet_body. The docstring lists the refusals checked above in the
// same terms.
PyMethodDef kFrechetDef = fastcall_method<kSpec, &frechet_body>(
    "graph_expmv_frechet",
    "graph_expmv_frechet(gk, u0, dj, *, t, params)\n--\n\n"
    "Vector-Jacobian gradient dJ/dw with respect to edge weights, by the Frechet-Duhamel integral.\n"
    "\n"
    "For the exact heat flow u_c(t) = exp(-t L) u0_c of the Laplacian L held by gk and\n"
    "loss gradients dj_c = dJ/du_c(t), the result is\n"
    "    dJ/dw_k = -t sum_c int_0^1 <exp(-(1-s)tL) dj_c, E_k exp(-stL) u0_c> ds,\n"
    "E_k = (e_i - e_j)(e_i - e_j)^T for the pair (i, j) = params[k], the derivative of a\n"
    "combinatorial Laplacian D - W with respect to w_ij.  The integral is the 8-point\n"
    "Gauss-Legendre rule on P panels, each exponential by gk's path at tolerance\n"
    "min(gk's tol, 1e-12) (16 P exponential actions per column).  P = 1 for t * rho <= 6\n"
    "(rho the Laplacian's spectral bound); beyond, panels of width 6 / (t rho) at both\n"
    "ends grow by 1.5 towards the middle (P = 4 at t * rho = 20, 10 at 100, 30 at 1e4).\n"
    "Each term of the integrand is then integrated to 3e-11 of its size: the result is\n"
    "within about 6e-11 * t * sum_c |dj_c| |u0_c| of the exact derivative, plus 4e-12\n"
    "times that scale from the exponentials, for any topology (measured against SciPy's\n"
    "expm_frechet: 1e-11 relative up to t (lambda_max - lambda_min) = 1000 on a 40-node\n"
    "path).  A pair need not be an edge (the derivative of adding it), and (j, i) gives\n"
    "the same value as (i, j).  For a general symmetric matrix (Laplacian.from_csr) the\n"
    "result is the derivative along E_k of sum_c <dj_c, exp(-tA) u0_c>; a normalized\n"
    "Laplacian is refused, its entries depending on the weights through the degrees as\n"
    "well.  The columns and the exponentials' results are kept at unit size with their\n"
    "powers of two, multiplied out once per term: a gradient that is a double is returned\n"
    "for data from 1e-300 to 1e300 at any t, also where the products of the unit-size\n"
    "exponentials lie below the smallest double.  Runs on the calling thread with the\n"
    "interpreter lock released.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "gk : GraphKrylov\n"
    "    The exponential of the Laplacian L.\n"
    "u0 : numpy.ndarray[float64]\n"
    "    Initial signals, shape (N, C), N = gk.n_nodes(), C >= 1, any strides.\n"
    "dj : numpy.ndarray[float64]\n"
    "    Loss gradients dJ/du_c(t), the shape of u0.\n"
    "t : float, keyword-only\n"
    "    Evolution time, finite and > 0.\n"
    "params : sequence of (int, int), keyword-only\n"
    "    Explicit node pairs (i, j), 0-indexed, i != j, each naming one weight w_ij.  The\n"
    "    string \"all_edges\" is not accepted here.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    New array of len(params) values, summed over the columns.\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`OutOfDomain`' if t is not finite and > 0, gk holds a normalized Laplacian,\n"
    "    u0 or dj has no column, the shapes differ, params is a string or not a sequence of\n"
    "    (int, int) tuples, an index is >= N, a pair has i == j, or t is beyond the path's\n"
    "    sub-step range.\n"
    "    kind='`GridMismatch`' if u0 or dj is not 2-D with N rows.\n"
    "    kind='`NanInf`' if an exponential or the gradient would not be finite (NaN or inf\n"
    "    in u0 or dj).\n"
    "TypeError\n"
    "    If gk is not a GraphKrylov or u0, dj are not 2-D float64 arrays.\n"
    QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC);

}  // namespace

}  // namespace quorvane::py

// Exposes kFrechetDef in the module as graph_expmv_frechet.
QV_REGISTER_FUNCTION(graph_expmv_frechet, quorvane::py::kFrechetDef)
