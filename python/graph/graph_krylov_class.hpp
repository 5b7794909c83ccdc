// The Python class GraphKrylov as other graph functions see it: the Krylov
// step of its Laplacian and the node count of its batched evolutions.
#pragma once

#include "binding/class_builder.hpp"
#include "graph/graph.hpp"
#include "graph/graph_krylov.hpp"

namespace quorvane::py {

struct GraphKrylovState {
  GraphKrylovChernoff engine;
  GraphHandle<double> graph;  // no edges; the node count of the batched driver
};

struct GraphKrylovClass : ClassBase<GraphKrylovClass, GraphKrylovState> {
  static const ClassSpec& desc();
};

}  // namespace quorvane::py
