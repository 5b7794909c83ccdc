// The batched exponential shared by GraphKrylov.evolve_batched and
// SymmetricOperator.evolve_batched: an [N, C] array evolved column by column by
// one exponential step of length t.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_batched.hpp"
#include "graph/graph_krylov.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"
#include "module/options.hpp"

// Returns section of the batched exponentials.
#define QV_BATCHED_RESULT_DOC                                                                             \
  "Returns\n"                                                                                             \
  "-------\n"                                                                                             \
  "numpy.ndarray[float64]\n"                                                                              \
  "    New C-ordered array of shape (N, C).\n"

namespace quorvane::py {

// OutOfDomain "t_final must be finite and >= 0" unless t is (-0.0 passes).
inline PyResult<void> check_t_final(double t) {
  if (!(t >= 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t_final must be finite and >= 0");
  return {};
}

// The path keyword of the operator evolutions: parse_expmv_path, then
// OutOfDomain "m_max must be >= 1 on the lanczos path" for a zero Krylov
// dimension on that path (the other paths ignore m_max).
inline PyResult<ExpmvPath> parse_krylov_path(std::string_view text, std::uint32_t m_max, std::size_t n_steps,
                                             std::optional<std::size_t> cg_max_iter) {
  QV_PY_ASSIGN(const ExpmvPath path, parse_expmv_path(text, m_max, n_steps, cg_max_iter));
  if (path.tag == ExpmvPath::Tag::Lanczos && m_max == 0)
    return make_py_error(ReportKind::OutOfDomain, "m_max must be >= 1 on the lanczos path");
  return path;
}

// With the shape (N = graph's node count, C) already checked: gathers the
// columns, releases the lock, builds the step with make_step() (a
// Result<GraphKrylovChernoff>; its failure is reported like the driver's),
// runs the batched driver on `graph`, and scatters the result.
template <class MakeStep>
PyResult<Ref> krylov_evolve_columns(const F64Array2D& v, std::size_t n, std::size_t c, const GraphHandle<double>& graph,
                                    double t, MakeStep make_step) {
  std::vector<double> src = gather_columns(v, n, c);
  std::vector<double> dst(src.size(), 0.0);
  QV_PY_TRY(compute([&]() -> Status {
    QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff step, make_step());
    return evolve_batched(step, graph, 1, std::span<const double>(src), t, std::span<double>(dst));
  }));
  return scatter_columns(dst.data(), dst.size(), n, c);
}

}  // namespace quorvane::py
