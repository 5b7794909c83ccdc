// The batched exponential shared by GraphKrylov.evolve_batched and
// SymmetricOperator.evolve_batched: an [N, C] array evolved column by column by
// one exponential step of length t.
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_evolve.hpp"
#include "graph/graph_batched.hpp"
#include "graph/graph_krylov.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"

// Returns section of the batched exponentials.
#define QV_BATCHED_RESULT_DOC                                                                             \
  "Returns\n"                                                                                             \
  "-------\n"                                                                                             \
  "numpy.ndarray[float64]\n"                                                                              \
  "    New C-ordered array of shape (N, C).\n"

namespace quorvane::py {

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
