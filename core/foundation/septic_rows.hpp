// Septic sampling with the derivative rows prepared once per step.
//
// The septic rule needs, at both ends of a sample's cell, the node value and
// the rows D1 (9 points), D2 and D3 (7 points) of fd_stencils.hpp.  Sampled
// node by node, a step recomputes those six rows for every sample.  SepticRows
// computes them once for all nodes of the grid function plus `pad` ghost nodes
// beyond each end (values from the grid's boundary policy), so a sample costs
// locate, basis and combination.  Every row is the same window code the
// per-sample rule evaluates, and the spacing is the same expression, so a
// sample is bit-identical to septic_hermite_sample_local_f64 at every local
// coordinate.
// Positions whose cell lies beyond the prepared nodes take the per-sample rule.
//
// apply_into_1d_with_rows is the parallel 1-D driver over such prepared rows:
// the kernel supplies
//   template <class Sample> Result<double> rule(const Sample& sample, std::size_t i, double tau) const;
// (sample(r) -> Result<double>, r the local coordinate x − xmin of the
// sample, formed from the node's local_node: see sample.hpp), and its
// apply_at(f, i, tau) is the same rule sampling f per sample; the two give
// the same bits.  The rows driver hands the rule step_sample, which refuses a
// position beyond the representable grid range (step_range.hpp), as
// StepSampler does for apply_at.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/hermite.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

class SepticRows {
 public:
  // Most ghost nodes prepared beyond each end.
  static constexpr std::size_t kMaxPad = 64;

  // Prepares f's nodes -pad .. n - 1 + pad (pad at most kMaxPad; n = f's
  // value count, equal to its grid's n, at least 4): the rows of the n grid
  // nodes into three buffers of n taken from pool (in parallel for large
  // grids), those of the ghost nodes into the object.
  SepticRows(const GridFn1D<double>& f, std::size_t pad, ScratchPool<double>& pool);

  // The same for a step that polls: the buffers taken polled, the rows of the
  // grid nodes written in tickets of one poll's stride of nodes with the
  // calling thread polling between them (parallel_ranges_polled).  The
  // interrupt is returned, the buffers then given back to the pool.
  static Result<SepticRows> prepare(const GridFn1D<double>& f, std::size_t pad, ScratchPool<double>& pool);

  // The septic value of f at local coordinate r = x − xmin, for every r (NaN
  // and infinities included): the cell index saturates and every read stays
  // inside the prepared tables or goes through the boundary policy.
  double sample(double r) const {
    const double s = r / h_;
    const double fl = std::floor(s);
    const std::int64_t i = to_index_saturating(fl);
    const double t = s - fl;
    // Compared as i < n - 1 rather than i + 1 < n: a saturated i has no successor.
    if (i >= 0 && i < n_ - 1) {
      const std::size_t k = static_cast<std::size_t>(i);
      const double* v = f_->values.data();
      return septic_combine(v[k], d1_[k], d2_[k], d3_[k], v[k + 1], d1_[k + 1], d2_[k + 1], d3_[k + 1], t);
    }
    if (i >= -pad_ && i < n_ + pad_ - 1) {
      double a[4], b[4];
      node(i, a);
      node(i + 1, b);
      return septic_combine(a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], t);
    }
    return septic_hermite_sample_local_f64(f_->values.data(), f_->grid, r);
  }

  // The sample a step takes at local coordinate r: sample(r), refused when r
  // lies beyond the representable range (step_range.hpp).
  Result<double> step_sample(double r) const {
    QV_TRY(check_sample_local(f_->grid, r));
    return sample(r);
  }

  // Gives the buffers back to the pool.
  void release(ScratchPool<double>& pool);

 private:
  SepticRows(const GridFn1D<double>& f, std::size_t pad);
  // The rows of the grid nodes [begin, end).
  void fill_rows(std::size_t begin, std::size_t end);
  // The rows of the ghost nodes.
  void fill_ghosts();

  // f, D1, D2, D3 at a prepared node j (-pad_ <= j < n_ + pad_).
  void node(std::int64_t j, double out[4]) const {
    if (j >= 0 && j < n_) {
      const std::size_t k = static_cast<std::size_t>(j);
      out[0] = f_->values[k];
      out[1] = d1_[k];
      out[2] = d2_[k];
      out[3] = d3_[k];
      return;
    }
    const double* g = j < 0 ? left_[static_cast<std::size_t>(-j - 1)] : right_[static_cast<std::size_t>(j - n_)];
    for (int c = 0; c < 4; ++c) out[c] = g[c];
  }

  const GridFn1D<double>* f_;
  double h_;
  std::int64_t n_;
  std::int64_t pad_;
  std::vector<double> d1_, d2_, d3_;
  double left_[kMaxPad][4];   // nodes -1, -2, ...
  double right_[kMaxPad][4];  // nodes n, n + 1, ...
};

// Ghost nodes worth preparing for samples reaching `reach` beyond the grid
// (in x units, NaN or infinite allowed): reach/h plus the rule's own
// half-width, at least 8 and at most SepticRows::kMaxPad.  Samples beyond take
// the per-sample rule.
std::size_t septic_pad_nodes(double reach, double h);

namespace detail {
template <class K>
struct RowsRule {
  const K* kernel;
  const SepticRows* rows;
  Result<double> apply_at(const GridFn1D<double>&, std::size_t i, double tau) const {
    const SepticRows* r = rows;
    return kernel->rule([r](double y) -> Result<double> { return r->step_sample(y); }, i, tau);
  }
};
}  // namespace detail

// One step dst = F(tau) src of `kernel` (see the top of this file) whose
// samples reach at most about `reach` from a node (used to size the ghost
// nodes).  A source sampled by another interpolation kind, or whose grid does
// not match its value count, is stepped by the per-sample driver.  Errors as
// parallel_apply_into_1d; the step checks (check_kernel_step) come before the
// rows are prepared.
template <class K>
Status apply_into_1d_with_rows(const K& kernel, double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                               ScratchPool<double>& pool, double reach) {
  QV_TRY(check_kernel_step(kernel, tau, src));
  const std::size_t n = src.values.size();
  if (src.grid.interp.tag != InterpTag::SepticHermite || n != src.grid.n || n < 4)
    return parallel_apply_into_1d(kernel, tau, src, dst);
  SepticRows rows(src, septic_pad_nodes(reach, src.grid.spacing()), pool);
  const detail::RowsRule<K> rule{&kernel, &rows};
  const Status s = parallel_apply_into_1d(rule, tau, src, dst);
  rows.release(pool);
  return s;
}

}  // namespace quorvane
