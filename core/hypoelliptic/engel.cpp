/*
 * Advances a four-axis grid function by the Engel group's heat flow, one palindromic Strang step
 * at a time. apply_into runs x1_substep at a quarter of τ, x2_substep at half of τ and x1_substep
 * at a quarter again, passing the state through work.buf1 and work.buf2. Each substep first fills
 * work.cells with interpolation cells that depend on one grid index and the Gauss–Hermite node
 * only, then splits the axis-0 lines among workers. Every substep overwrites work.cells, so one
 * EngelWork must serve only one substep at a time.
 */
#include "hypoelliptic/engel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "foundation/parallel1d.hpp"
#include "hypoelliptic/chart_steps.hpp"
#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

namespace {

// Axis-0 lines per worker: enough that a worker has about as many nodes as
// the parallel threshold asks of a 1-D point rule (each node here costs more).
std::uint64_t lines_per_worker(std::size_t n) {
  // When n exceeds the threshold, the integer quotient is 0 and the max keeps at least one line
  // per worker.
  return std::max<std::uint64_t>(1, parallel_threshold() / n);
}

// c.f is the position inside the cell: 0 gives lo and 1 gives hi.
double lerp(const LinearCell& c, double lo, double hi) { return (1.0 - c.f) * lo + c.f * hi; }

}  // namespace

void EngelHypoelliptic::x1_substep(const GridND<4>& grid, std::span<const double> src, std::span<double> out,
                                   double s, EngelWork& work) {
  // The negated test sends s <= 0 and NaN to the copy, since √(2s) would otherwise be NaN or give
  // a zero shift.
  if (!(s > 0.0)) {
    std::copy(src.begin(), src.end(), out.begin());
    return;
  }
  const Grid1D<double>& g0 = grid.axes[0];
  const std::size_t n = g0.n;
  const ClampedLinearAxis axis(g0);
  const GaussRule& rule = gauss_hermite_32();
  const std::size_t m_count = rule.nodes.size();
  // With the weight e^{-ξ²}, ξ has variance 1/2, so the shift ξ·a has variance a²/2 = s.
  const double a = std::sqrt(2.0 * s);

  // The cell of x0 - ξ_m·a depends on (i0, m) only.
  work.cells.resize(n * m_count);
  for (std::size_t i0 = 0; i0 < n; ++i0) {
    const double x = g0.node(i0);
    for (std::size_t m = 0; m < m_count; ++m) work.cells[i0 * m_count + m] = axis.place(x - rule.nodes[m] * a);
  }

  const double inv_sqrt_pi = 1.0 / std::sqrt(std::numbers::pi);
  const LinearCell* cells = work.cells.data();
  const double* w = rule.weights.data();
  // Axis 0 is fastest, so each of the src.size()/n lines holds n contiguous values, and each
  // worker writes only its own lines.
  parallel_ranges(src.size() / n, lines_per_worker(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t line = begin; line < end; ++line) {
      const double* v = src.data() + line * n;
      double* o = out.data() + line * n;
      for (std::size_t i0 = 0; i0 < n; ++i0) {
        const LinearCell* row = cells + i0 * m_count;
        double sum = 0.0;
        for (std::size_t m = 0; m < m_count; ++m) {
          const LinearCell c = row[m];
          sum += (c.f * v[c.c + 1] + (1.0 - c.f) * v[c.c]) * w[m];
        }
        // The Gauss–Hermite weights sum to √π, so this factor turns the weighted sum into an
        // average.
        o[i0] = inv_sqrt_pi * sum;
      }
    }
  });
}

void EngelHypoelliptic::x2_substep(const GridND<4>& grid, std::span<const double> src, std::span<double> out,
                                   double s, EngelWork& work) {
  if (!(s > 0.0)) {
    std::copy(src.begin(), src.end(), out.begin());
    return;
  }
  // The strides n, n² and n³ and the n-by-32 cell table use axis 0's size for every axis, which
  // assumes all four axes have n nodes.
  const std::size_t n = grid.axes[0].n;
  const ClampedLinearAxis ax0(grid.axes[0]), ax1(grid.axes[1]), ax2(grid.axes[2]), ax3(grid.axes[3]);
  const GaussRule& rule = gauss_hermite_32();
  const std::size_t m_count = rule.nodes.size();
  const double root = std::sqrt(2.0 * s);

  // The axis-1 cell of x1 - h_m depends on (i1, m) only.
  work.cells.resize(n * m_count);
  for (std::size_t i1 = 0; i1 < n; ++i1) {
    const double x1 = grid.axes[1].node(i1);
    for (std::size_t m = 0; m < m_count; ++m)
      work.cells[i1 * m_count + m] = ax1.place(x1 - rule.nodes[m] * root);
  }

  const double inv_sqrt_pi = 1.0 / std::sqrt(std::numbers::pi);
  const LinearCell* cells1 = work.cells.data();
  const double* xi = rule.nodes.data();
  const double* w = rule.weights.data();
  const double* v = src.data();
  const std::size_t s1 = n, s2 = n * n, s3 = n * n * n;
  parallel_ranges(src.size() / n, lines_per_worker(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t line = begin; line < end; ++line) {
      const std::size_t i1 = line % n, i2 = (line / n) % n, i3 = line / s2;
      const double x2 = grid.axes[2].node(i2);
      const double x3 = grid.axes[3].node(i3);
      const LinearCell* row1 = cells1 + i1 * m_count;
      double* o = out.data() + line * n;
      for (std::size_t i0 = 0; i0 < n; ++i0) {
        const double x0 = grid.axes[0].node(i0);
        const double half_x0_sq = 0.5 * x0 * x0;
        // The X2 flow leaves x0 fixed, so the axis-0 cell is the node's own cell and is the same
        // for every m.
        const LinearCell c0 = ax0.place(x0);
        double sum = 0.0;
        for (std::size_t m = 0; m < m_count; ++m) {
          const double h = xi[m] * root;
          // The time -h flow of X2 (x0 is constant along it): a translation
          // by h·(0, 1, x0, x0²/2), so T_r∘T_s = T_{r+s} exactly.
          const LinearCell c1 = row1[m];
          // These shifts depend on both x0 and the Gauss–Hermite node, so unlike the axis-1 cells
          // they are placed inside the loop.
          const LinearCell c2 = ax2.place(x2 - x0 * h);
          const LinearCell c3 = ax3.place(x3 - half_x0_sq * h);
          // Quadrilinear: fold axis 0, then 1, 2 and 3.
          auto along0 = [&](std::size_t base) {
            const double* p = v + base + c0.c;
            return lerp(c0, p[0], p[1]);
          };
          auto along1 = [&](std::size_t base) {
            const std::size_t b = base + c1.c * s1;
            return lerp(c1, along0(b), along0(b + s1));
          };
          auto along2 = [&](std::size_t base) {
            const std::size_t b = base + c2.c * s2;
            return lerp(c2, along1(b), along1(b + s2));
          };
          const std::size_t b3 = c3.c * s3;
          // The nested lambdas fold the 16 corners: along2 calls along1 twice, and each along1
          // call makes two along0 calls.
          sum += w[m] * lerp(c3, along2(b3), along2(b3 + s3));
        }
        o[i0] = inv_sqrt_pi * sum;
      }
    }
  });
}

Status EngelHypoelliptic::apply_into(const CarnotFields&, double tau, const GridFnND<double, 4>& src,
                                     GridFnND<double, 4>& dst, EngelWork& work) {
  // NaN fails isfinite, and −0.0 passes because −0.0 < 0.0 is false.
  if (!std::isfinite(tau) || tau < 0.0)
    return Err(CoreError::domain_violation("tau must be finite and non-negative", tau));
  const std::size_t len = src.values.size();
  work.buf1.resize(len);
  work.buf2.resize(len);
  dst.grid = src.grid;
  dst.values.resize(len);
  // Only the last substep writes dst.values, and the two intermediate states live in the work
  // buffers.
  x1_substep(src.grid, src.values, work.buf1, 0.25 * tau, work);
  x2_substep(src.grid, work.buf1, work.buf2, 0.5 * tau, work);
  x1_substep(src.grid, work.buf2, dst.values, 0.25 * tau, work);
  return ok_status();
}

Result<std::vector<double>> evolve_engel(const GridND<4>& grid, std::vector<double> values, std::size_t n_steps,
                                         double tau) {
  const CarnotFields fields = engel_fields();
  using State = GridFnND<double, 4>;
  QV_ASSIGN_OR_RETURN(State a, State::create(grid, std::move(values)));
  EngelWork work;
  // A single EngelWork serves every step, so its buffers are sized by the first step and reused by
  // the later ones.
  return run_chart_steps(std::move(a), n_steps, tau, [&](double t, const State& src, State& dst) {
    return EngelHypoelliptic::apply_into(fields, t, src, dst, work);
  });
}

}  // namespace quorvane
