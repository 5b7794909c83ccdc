// The batched exponential shared by GraphKrylov.evolve_batched and
// SymmetricOperator.evolve_batched: an [N, C] array evolved column by column by
// one exponential step of length t; and the option parsing of every operator
// evolution (SymmetricOperator, MassKOperator, mass_lumped_evolve).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_evolve.hpp"
#include "graph/graph_batched.hpp"
#include "graph/graph_krylov.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"

// Returns section of the batched exponentials.
#define QV_BATCHED_RESULT_DOC                                                                             \
  "Returns\n"                                                                                             \
  "-------\n"                                                                                             \
  "numpy.ndarray[float64]\n"                                                                              \
  "    New C-ordered array of shape (N, C).\n"

namespace quorvane::py {

// The options of the operator evolutions, parsed with the lock held.
struct KrylovOptions {
  ExpmvPath path;
  double tol;
};

// Arguments path, tol, m_max, n_steps (and cg_max_iter when with_cg_cap) at
// consecutive positions from `first`, defaults "chebyshev", 1e-10, 18, 100
// (None); then t is checked (check_t_final) and the path parsed
// (parse_expmv_path), in that order; a zero m_max on the lanczos path is
// OutOfDomain "m_max must be >= 1 on the lanczos path" (the other paths
// ignore m_max).
inline PyResult<KrylovOptions> krylov_options(const Args& args, std::size_t first, double t, bool with_cg_cap) {
  QV_PY_ASSIGN(const std::string_view path_text, args.str_or(first, "chebyshev"));
  QV_PY_ASSIGN(const double tol, args.f64_or(first + 1, 1e-10));
  QV_PY_ASSIGN(const std::uint32_t m_max, args.u32_or(first + 2, 18));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(first + 3, 100));
  std::optional<std::size_t> cg_max_iter;
  if (with_cg_cap) {
    QV_PY_ASSIGN(cg_max_iter, args.usize_opt(first + 4));
  }
  QV_PY_TRY(check_t_final(t, "t"));
  QV_PY_ASSIGN(const ExpmvPath path, parse_expmv_path(path_text, m_max, n_steps, cg_max_iter));
  if (path.tag == ExpmvPath::Tag::Lanczos && m_max == 0)
    return make_py_error(ReportKind::OutOfDomain, "m_max must be >= 1 on the lanczos path");
  return KrylovOptions{path, tol};
}

// With the shape (N = graph's node count, C) already checked: gathers the
// columns, releases the lock, builds the step with make_step() (a
// Result<GraphKrylovChernoff>; its failure is reported like the driver's),
// runs the batched driver on `graph`, and scatters the result.
template <class MakeStep>
PyResult<Ref> krylov_evolve_columns(const F64Array2D& v, std::size_t n, std::size_t c, const GraphHandle<double>& graph,
                                    double t, MakeStep make_step) {
  return evolve_block(v, n, c, [&](std::span<const double> src, std::span<double> dst) -> Status {
    QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff step, make_step());
    return evolve_batched(step, graph, 1, src, t, dst);
  });
}

}  // namespace quorvane::py
