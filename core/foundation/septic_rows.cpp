/*
 * Computes, for one grid function, the node value and three finite-difference rows at every grid
 * node and at pad ghost nodes past each end. Both entry points build the bare object, take three
 * pool buffers of n values, fill the grid-node rows by ranges, then fill the ghost rows serially.
 * Every row comes from rows_at. The caller must call release to hand the buffers back.
 */
#include "foundation/septic_rows.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/fd_stencils.hpp"

namespace quorvane {

namespace {
// Node value and the three rows at node j, from the window the per-sample
// rule gathers around j.
void rows_at(const BoundaryPolicy<double>& policy, const double* values, std::size_t n, std::int64_t j, double h,
             double& f, double& d1, double& d2, double& d3) {
  double buf[9];
  // The nine-value window starts four nodes before j; adding 4 makes w[0] node j, so the stencils
  // read w[-4] through w[4].
  const double* w = gather_window(policy, values, n, offset_index(j, -4), h, buf) + 4;
  f = w[0];
  d1 = d1_9pt_window(w);
  d2 = d2_7pt_window(w);
  d3 = d3_7pt_window(w);
}
}  // namespace

// pad is capped at kMaxPad because left_ and right_ hold that many ghost rows.
SepticRows::SepticRows(const GridFn1D<double>& f, std::size_t pad)
    : f_(&f),
      h_(f.grid.spacing()),
      n_(static_cast<std::int64_t>(f.values.size())),
      pad_(static_cast<std::int64_t>(std::min(pad, kMaxPad))) {}

SepticRows::SepticRows(const GridFn1D<double>& f, std::size_t pad, ScratchPool<double>& pool) : SepticRows(f, pad) {
  const std::size_t n = f.values.size();
  d1_ = pool.take(n);
  d2_ = pool.take(n);
  d3_ = pool.take(n);
  parallel_ranges_1d(n, [this](std::size_t begin, std::size_t end) { fill_rows(begin, end); });
  fill_ghosts();
}

Result<SepticRows> SepticRows::prepare(const GridFn1D<double>& f, std::size_t pad, ScratchPool<double>& pool) {
  SepticRows rows(f, pad);
  const std::size_t n = f.values.size();
  WorkPoll poll;
  Status made = pool.take_polled_each(n, poll, {&rows.d1_, &rows.d2_, &rows.d3_});
  if (made.ok())
    made = parallel_ranges_polled(n, parallel_threshold(), kWorkUnitsPerPoll,
                                  [&rows](std::size_t begin, std::size_t end) { rows.fill_rows(begin, end); });
  // A failed take or fill gives back all three buffers, including any still empty.
  if (!made.ok()) {
    rows.release(pool);
    return Err(made.error());
  }
  rows.fill_ghosts();
  return rows;
}

void SepticRows::fill_rows(std::size_t begin, std::size_t end) {
  const std::size_t n = f_->values.size();
  const double* values = f_->values.data();
  const BoundaryPolicy<double>& policy = f_->grid.boundary;
  double unused;
  for (std::size_t k = begin; k < end; ++k)
    rows_at(policy, values, n, static_cast<std::int64_t>(k), h_, unused, d1_[k], d2_[k], d3_[k]);
}

void SepticRows::fill_ghosts() {
  const std::size_t n = f_->values.size();
  const double* values = f_->values.data();
  const BoundaryPolicy<double>& policy = f_->grid.boundary;
  for (std::int64_t g = 0; g < pad_; ++g) {
    double* l = left_[g];
    double* r = right_[g];
    // Ghost g is node -1 - g on the left and n + g on the right; for n = 10 and pad 2 these are
    // -1, -2, 10 and 11.
    rows_at(policy, values, n, -1 - g, h_, l[0], l[1], l[2], l[3]);
    rows_at(policy, values, n, n_ + g, h_, r[0], r[1], r[2], r[3]);
  }
}

void SepticRows::release(ScratchPool<double>& pool) {
  // Given back empty, as the steps that share the pool give theirs.
  for (std::vector<double>* b : {&d1_, &d2_, &d3_}) {
    b->clear();
    pool.give(std::move(*b));
  }
}

std::size_t septic_pad_nodes(double reach, double h) {
  constexpr std::size_t kMin = 8;
  // For example, reach 1 and h 0.25 give 4 + 6 = 10 nodes; a NaN fails the test below and yields
  // kMin.
  const double nodes = std::ceil(reach / h) + 6.0;
  if (!(nodes >= static_cast<double>(kMin))) return kMin;
  if (nodes >= static_cast<double>(SepticRows::kMaxPad)) return SepticRows::kMaxPad;
  return static_cast<std::size_t>(nodes);
}

}  // namespace quorvane
