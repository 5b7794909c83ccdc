// Time-dependent Laplacians for the Magnus steps: a provider maps an absolute
// time t to the operator L(t) of a graph whose topology stays fixed while its
// edge weights change.
//
// A provider is shared and immutable and may be called from any thread.  It
// can fail: a provider that wraps a foreign callable (a Python function) which
// raised, or returned something that is not an operator, keeps the foreign
// error itself and returns coeff_eval_failed(t) (foundation/coeff.hpp), so the
// step ends with that error and the binding re-raises the kept one.  The
// Magnus kernels check every sample's node count against their graph before
// touching a vector (check_sample_nodes).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "foundation/core_error.hpp"
#include "foundation/result.hpp"
#include "graph/graph.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

template <class F>
class LaplacianSource {
 public:
  virtual ~LaplacianSource() = default;
  // The operator at absolute time t.
  virtual Result<LaplacianHandle<F>> at(F t) const = 0;
};

template <class F>
using LaplacianProvider = std::shared_ptr<const LaplacianSource<F>>;

// The same operator at every time (t is ignored).
template <class F>
class ConstantLaplacian final : public LaplacianSource<F> {
 public:
  explicit ConstantLaplacian(LaplacianHandle<F> l) : l_(std::move(l)) {}
  Result<LaplacianHandle<F>> at(F) const override { return l_; }

 private:
  LaplacianHandle<F> l_;
};

// A provider of one fixed operator.
template <class F>
LaplacianProvider<F> constant_lap_provider(LaplacianHandle<F> l) {
  return std::make_shared<const ConstantLaplacian<F>>(std::move(l));
}

// The combinatorial Laplacian of `graph` at every time, assembled once.
inline LaplacianProvider<double> constant_lap_provider(const Graph<double>& graph) {
  return constant_lap_provider(share_laplacian(laplacian_from_graph(graph, false)));
}
inline LaplacianProvider<float> constant_lap_provider(const Graph<float>& graph) {
  return constant_lap_provider(share_laplacian(laplacian_from_graph(graph)));
}

// The refusals of a sample of the wrong size (CoreError::refusal, Value):
// a = the sample's node count or length, b = the graph's node count.
inline constexpr const char* kSampleNodes = "lap_at_t returned a Laplacian of {a|node|nodes}; the graph has {b}";
inline constexpr const char* kSampleWeights = "a_at_t returned {a|value|values}; it must return one per node, {b}";

// kSampleNodes unless the sample has n nodes.  A Laplacian's column indices
// are below its node count (every builder guarantees it), so a sample that
// passes is safe for vectors of n values.
template <class F>
Status check_sample_nodes(const Laplacian<F>& l, std::uint64_t n) {
  if (l.n_nodes != n)
    return Err(
        CoreError::refusal(Refused::Value, kSampleNodes, static_cast<double>(l.n_nodes), static_cast<double>(n)));
  return ok_status();
}

// kSampleWeights unless a weight sample of `length` values has n.
inline Status check_sample_weights(std::size_t length, std::uint64_t n) {
  if (length != n)
    return Err(CoreError::refusal(Refused::Value, kSampleWeights, static_cast<double>(length), static_cast<double>(n)));
  return ok_status();
}

}  // namespace quorvane
