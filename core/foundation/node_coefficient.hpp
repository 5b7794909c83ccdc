// A coefficient read at the nodes of a grid for the steps of one step size.
//
// Provides read_node_drifts (every node's value through at(j) ->
// Result<double>, the nodes spread over the workers as a step's are:
// parallel1d.hpp, the calling thread polling for an interrupt between
// strides of nodes) and NodeCoefficient (the values read once into pooled
// memory, or given read already, or else read through where asked).  The
// reader's errors pass through (the first one stored; an interrupt before
// it); NodeCoefficient::read_all takes n doubles from the caller's
// ScratchPool and gives them back when the coefficient goes.  Nothing here
// locks beyond the workers' first-error slot.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// out[j] = drift_at(j) -> Result<double> for every node j < out.size(), the
// nodes spread over the workers as a step's are (parallel1d.hpp) in tickets
// of a poll's stride.  The interrupt, else the first error stored, is
// returned (out then partly written).
template <class DriftAt>
Status read_node_drifts(const DriftAt& drift_at, std::span<double> out) {
  return fill_polled(out, parallel_threshold(), kWorkUnitsPerPoll, drift_at);
}

// A coefficient at the nodes for the steps of one step size: read once into
// pooled memory by read_all (a drift or reaction that varies, whose shapes
// read neighbouring nodes), or else read through at(j) where asked.  Called
// as at(j) -> Result<double>, it serves as the steps' drift_at.
template <class At>
class NodeCoefficient {
 public:
  explicit NodeCoefficient(const At& at) : at_(at) {}
  // Reads every node's value, n of them (read_node_drifts).
  Status read_all(ScratchPool<double>& pool, std::size_t n) {
    values_.emplace(pool, n);
    return read_node_drifts(at_, values_->span());
  }
  // Reads the values from `values` (every node's, read already), which must
  // outlive the coefficient.
  void use(const double* values) { given_ = values; }
  // The values read or given, or nullptr before either.
  const double* data() const {
    if (given_ != nullptr) return given_;
    return values_ ? values_->data() : nullptr;
  }
  Result<double> operator()(std::size_t j) const {
    if (given_ != nullptr) return given_[j];
    if (values_) return (*values_)[j];
    return at_(j);
  }

 private:
  At at_;
  const double* given_ = nullptr;
  std::optional<PooledVector<double>> values_;
};

}  // namespace quorvane
