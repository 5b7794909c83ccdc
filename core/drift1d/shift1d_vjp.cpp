#include "drift1d/shift1d_vjp.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

#include "drift1d/entering_overflow.hpp"
#include "drift1d/shift1d.hpp"
#include "drift1d/shift1d_sampling.hpp"
#include "foundation/boundary.hpp"
#include "foundation/characteristic.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/panic.hpp"
#include "foundation/sample.hpp"
#include "foundation/sample_pair.hpp"
#include "foundation/transport_row.hpp"

namespace quorvane {

namespace {

constexpr const char* kLengthMismatch = "an array does not hold one value per grid node";
constexpr const char* kShiftGradLongStep =
    "the shift coefficient gradient beside a varying drift under the linear boundary (2 tau times the drift's "
    "largest slope at most 0.5, or 0.125 where data enter at an end where the drift is flat)";

// The three sample points of node p with their weights in the forward rule,
// in local coordinates (x − xmin, formed from the node's: sample.hpp).
struct SamplePoints {
  double x[3];
  bool drift_moves;  // 2bτ != 0: the drift sample is the transport sample (shift1d.hpp)
  double spread;     // 2√(aτ): the diffusion samples lie at x ± spread
  double drift;      // 2bτ: the drift sample lies at x + drift
};
constexpr double kSampleWeight[3] = {0.25, 0.25, 0.5};
// The one-sided slope's weights on the end node and the two inward of it
// (end_slope, end_line.hpp).
constexpr double kEndSlopeWeight[3] = {1.5, -2.0, 0.5};

SamplePoints sample_points(double x, double a, double b, double tau) {
  const double h = std::sqrt(a * tau) + std::sqrt(a * tau);
  const double drift = (b + b) * tau;
  return {{x + h, x - h, x + drift}, drift != 0.0, h, drift};
}

// The local coordinate of node i.
double node_position(double dx, std::size_t i) { return static_cast<double>(i) * dx; }

// Whether b takes more than one value: the kernel's drift samples then take
// the shapes of a varying drift (ShiftChernoff1D::uniform_drift).
bool varies(std::span<const double> b) {
  return std::any_of(b.begin(), b.end(), [&](double v) { return !(v == b[0]); });
}

// How node p samples: the kernel's rule (shift_node_sampling, shift1d.hpp)
// with the drift read from the array at the nodes.
using NodeSampling = ShiftSampling;

Result<NodeSampling> node_sampling(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                                   bool varying, std::size_t p, const SamplePoints& pts, double tau) {
  const auto drift_at = [&](std::size_t j) { return Result<double>(b[j]); };
  return shift_node_sampling(grid, p, pts.x[2], pts.drift_moves, b[p], a[p], tau, varying, drift_at);
}

// The lines beyond the ends that the step from u reads under the linear
// policy (shift_step_slopes, shift1d.hpp: over the cells its end nodes'
// samples reach), with the spans they were read over; none otherwise.
struct StepRead {
  EndSlopes slopes;
  EndSlopeRead lo;
  EndSlopeRead hi;
};

StepRead step_read(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b, double tau,
                   std::span<const double> u, const EndSlopes& lines = {}) {
  StepRead out;
  out.slopes.carried_lo = lines.carried_lo;
  out.slopes.carried_hi = lines.carried_hi;
  const std::size_t n = grid.n;
  if (grid.boundary.tag != BoundaryTag::Linear || n < 3 || u.size() != n) return out;
  const double dx = grid.spacing();
  const SamplePoints lo = sample_points(node_position(dx, 0), a[0], b[0], tau);
  const SamplePoints hi = sample_points(node_position(dx, n - 1), a[n - 1], b[n - 1], tau);
  const double* v = u.data();
  out.lo = read_end_slope_span([v](std::size_t j) { return v[j]; }, n,
                               shift_slope_span(lo.spread, lo.drift, false, dx));
  out.hi = read_end_slope_span([v, n](std::size_t j) { return v[n - 1 - j]; }, n,
                               shift_slope_span(hi.spread, hi.drift, true, dx));
  out.slopes.keep_lo = lines.keep_lo;
  out.slopes.keep_hi = lines.keep_hi;
  out.slopes.lo = lines.carried_lo ? lines.keep_lo * lines.lo + (1.0 - lines.keep_lo) * out.lo.slope : out.lo.slope;
  out.slopes.hi = lines.carried_hi ? lines.keep_hi * lines.hi + (1.0 - lines.keep_hi) * out.hi.slope : out.hi.slope;
  return out;
}

// How each step carries the lines beyond the ends where data enter: by the
// step's own map on a line with its own foot (shift_line_carry, shift1d.hpp);
// none but under the linear policy.
EndLineCarry gradient_carry(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                            std::span<const double> c, double tau) {
  const std::size_t n = grid.n;
  if (grid.boundary.tag != BoundaryTag::Linear || n < 3) return EndLineCarry{};
  const double h = grid.spacing();
  const double span = h * static_cast<double>(n - 1);
  const EndLines bl = end_lines(h, span, b[0], b[1], b[2], b[n - 1], b[n - 2], b[n - 3]);
  const EndLines cl = end_lines(h, span, c[0], c[1], c[2], c[n - 1], c[n - 2], c[n - 3]);
  return shift_line_carry(bl, cl, h, tau, false, a[0], a[n - 1]);
}

// The step positions of node p from the arrays (ShiftChernoff1D::node_step
// with the coefficients read at the node, the drift sample its own foot).
ShiftNodeStep node_positions(const SamplePoints& pts, double c, double tau, const NodeSampling& ns) {
  return ShiftNodeStep{pts.spread, pts.drift, tau * c, ns};
}

// A sample of u at local coordinate y as the forward rule takes it
// (shift1d.hpp): the transport sample in the shape of its node for a drift
// sample that moves (`transport`), the diffusion sample otherwise.
Result<double> rule_sample(const GridFn1D<double>& u, const EndSlopes& slopes, bool transport, double y,
                           TransportShape shape = {}) {
  return transport ? shift_transport_sample(u, slopes, y, shape) : shift_diffusion_sample(u, slopes, y);
}

// The row of the transport sample at y in the given shape, each node listed
// once (a node that a periodic window meets twice carries the sum of its
// weights); a line row's weight on the end's slope as the row's slope
// weight.
Result<SamplerRow> transport_sampler_row(const Grid1D<double>& grid, double y, TransportShape shape) {
  QV_TRY(check_sample_local(grid, y));
  const TransportRow line = transport_row_local(grid, y, shape);
  SamplerRow row;
  if (line.line) {
    row.len = 1;
    row.node[0] = line.node[0];
    row.weight[0] = line.weight[0];
    (line.node[0] == 0 ? row.slope_lo : row.slope_hi) = line.weight[1];
    return row;
  }
  const TransportRow t = plain_row(line);
  for (std::size_t k = 0; k < t.count; ++k) {
    std::size_t j = 0;
    while (j < row.len && row.node[j] != t.node[k]) ++j;
    if (j == row.len) {
      row.node[row.len] = t.node[k];
      row.weight[row.len++] = t.weight[k];
    } else {
      row.weight[j] += t.weight[k];
    }
  }
  return row;
}

void add_unique(SamplerRow& row, std::size_t m) {
  if (row.len == SamplerRow::kMax) return;
  for (std::size_t k = 0; k < row.len; ++k)
    if (row.node[k] == m) return;
  row.node[row.len++] = m;
}

// The row of a linear sample of the grid function at local coordinate r
// (sample(probe, slopes) -> Result<double>, the lines beyond the ends those
// of `slopes`): the candidates of sampler_row_local and the node `also` (a
// diffusion pair's own node, which it reads however far the sample lies),
// each weight the sample of its node's unit vector with flat lines; under
// the linear policy the slope weights the sample of zeros with a unit slope
// at that end.
template <class Sample>
Result<SamplerRow> probed_row(GridFn1D<double>& probe, double r, const Sample& sample,
                              std::optional<std::size_t> also = std::nullopt) {
  const Grid1D<double>& grid = probe.grid;
  const std::size_t n = grid.n;
  if (probe.values.size() != n) panic("sampler_row: probe length differs from the grid");
  const double dx = grid.spacing();
  const std::int64_t i0 = to_index_saturating(std::floor(r / dx));
  SamplerRow row;
  for (std::int64_t j = -6; j <= 7; ++j) {
    const std::int64_t cand = offset_index(i0, j);
    if (cand >= 0 && static_cast<std::uint64_t>(cand) < n) {
      add_unique(row, static_cast<std::size_t>(cand));
      continue;
    }
    switch (grid.boundary.tag) {
      case BoundaryTag::Reflect:
        add_unique(row, mirror_index(cand, n));
        break;
      case BoundaryTag::Periodic:
        add_unique(row, periodic_index(cand, n));
        break;
      default:
        break;  // Zero, Linear: no node of its own beyond the ends
    }
  }
  // The Linear policy extrapolates from the three nodes at each end.
  for (std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{2}})
    if (m < n) add_unique(row, m);
  for (std::size_t back : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
    if (back <= n) add_unique(row, n - back);
  if (also) add_unique(row, *also);

  const EndSlopes flat{};
  for (std::size_t k = 0; k < row.len; ++k) {
    const std::size_t m = row.node[k];
    probe.values[m] = 1.0;
    Result<double> w = sample(probe, flat);
    probe.values[m] = 0.0;
    if (!w.ok()) return w.error();
    row.weight[k] = *w;
  }
  if (shift_line_sampling(grid, n)) {
    QV_ASSIGN_OR_RETURN(row.slope_lo, sample(probe, EndSlopes{1.0, 0.0}));
    QV_ASSIGN_OR_RETURN(row.slope_hi, sample(probe, EndSlopes{0.0, 1.0}));
  }
  return row;
}


// The row of a diffusion sample (or a drift sample that does not move) at
// local coordinate r as the step takes it (shift_diffusion_sample), behind
// the position check.
Result<SamplerRow> step_row(GridFn1D<double>& probe, double r) {
  QV_TRY(check_sample_local(probe.grid, r));
  return probed_row(probe, r, [r](const GridFn1D<double>& f, const EndSlopes& slopes) {
    return shift_diffusion_sample(f, slopes, r);
  });
}

// Rows of all three sample points of every node: rows[3p + r].  Under the
// linear policy a row's slope weights stand for the lines the step reads,
// whichever span it reads them over (apply_rows).
Status build_rows(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b, double tau,
                  GridFn1D<double>& probe, std::vector<SamplerRow>& rows) {
  const std::size_t n = grid.n;
  const double dx = grid.spacing();
  const bool varying = varies(b);
  rows.resize(3 * n);
  for (std::size_t p = 0; p < n; ++p) {
    const SamplePoints pts = sample_points(node_position(dx, p), a[p], b[p], tau);
    QV_ASSIGN_OR_RETURN(const NodeSampling ns, node_sampling(grid, a, b, varying, p, pts, tau));
    for (std::size_t r = 0; r < 2; ++r) {
      if (ns.pair) {
        const double disp = r == 0 ? pts.spread : -pts.spread;
        QV_ASSIGN_OR_RETURN(rows[3 * p + r],
                            probed_row(probe, pts.x[r], [&](const GridFn1D<double>& f, const EndSlopes& slopes) {
                              return shift_pair_sample(f, slopes, p, disp);
                            }, p));
      } else {
        QV_ASSIGN_OR_RETURN(rows[3 * p + r], step_row(probe, pts.x[r]));
      }
    }
    if (pts.drift_moves) {
      QV_ASSIGN_OR_RETURN(rows[3 * p + 2], transport_sampler_row(grid, pts.x[2], ns.shape));
    } else {
      QV_ASSIGN_OR_RETURN(rows[3 * p + 2], step_row(probe, pts.x[2]));
    }
  }
  return ok_status();
}

// next[j] += sigma times the weight of node j in the slope that `read` read
// at the low (high) end: the one-sided slope 1.5 e0 − 2 e1 + 0.5 e2, or
// the secant (e0 − e_m)/m, e_k the node k cells inward of the end.
void scatter_slope(const EndSlopeRead& read, bool high, double sigma, std::span<double> next) {
  const std::size_t n = next.size();
  const auto at = [&](std::size_t k) -> double& { return next[high ? n - 1 - k : k]; };
  if (read.cells == 0) {
    at(0) += 1.5 * sigma;
    at(1) += -2.0 * sigma;
    at(2) += 0.5 * sigma;
    return;
  }
  const double w = sigma / static_cast<double>(read.cells);
  at(0) += w;
  at(read.cells) -= w;
}

// next = Fᵀλ from prebuilt rows: node p's cotangent, times its reaction
// factor, spread over the nodes of its samples (shift_react in shift1d.hpp;
// with τc = 0 the factor is 1 and the zero (τc)·u_p term is kept), and the
// cotangent of the lines' slopes: over the nodes the step read them from
// (`read`), or, for a slope the step was handed (carried), into `slope_out`
// ([low, high]) together with the cotangent `slope_in` of the slopes the
// step leaves (`carry`: P' = m10h·U + m11·P at an end where data enter).
void apply_rows(std::span<const SamplerRow> rows, std::span<const double> c, double tau, const StepRead& read,
                std::span<const double> lambda, std::span<double> next, const EndLineCarry& carry = {},
                const double* slope_in = nullptr, double* slope_out = nullptr, double* used_out = nullptr) {
  std::fill(next.begin(), next.end(), 0.0);
  const std::size_t n = lambda.size();
  double sigma_lo = 0.0;
  double sigma_hi = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double tau_c = c[p] * tau;
    const double lp = lambda[p] * shift_reaction_factor(tau_c);
    for (std::size_t r = 0; r < 3; ++r) {
      const SamplerRow& row = rows[3 * p + r];
      const double wl = kSampleWeight[r] * lp;
      for (std::size_t k = 0; k < row.len; ++k) next[row.node[k]] += row.weight[k] * wl;
      sigma_lo += row.slope_lo * wl;
      sigma_hi += row.slope_hi * wl;
    }
    if (tau_c == 0.0) next[p] += lambda[p] * tau_c;
  }
  // The slopes the step leaves: P' = m10h·U + m11·P + what its diffusion
  // moved them by (diffusion_moved: the one-sided slope of e^{τc_p}·(¼(f1 +
  // f2) − ½u_p) at the end node and the two inward), U the end value of the
  // step's source and P the slope it used.
  if (slope_in != nullptr) {
    for (std::size_t k = 0; k < 2; ++k) {
      if (!carry.enters[k] || slope_in[k] == 0.0) continue;
      for (std::size_t m = 0; m < 3; ++m) {
        const std::size_t p = k == 1 ? n - 1 - m : m;
        const double q = slope_in[k] * kEndSlopeWeight[m] * shift_reaction_factor(c[p] * tau);
        for (std::size_t r = 0; r < 2; ++r) {
          const SamplerRow& row = rows[3 * p + r];
          const double wq = 0.25 * q;
          for (std::size_t j = 0; j < row.len; ++j) next[row.node[j]] += row.weight[j] * wq;
          sigma_lo += row.slope_lo * wq;
          sigma_hi += row.slope_hi * wq;
        }
        next[p] -= 0.5 * q;
      }
    }
    if (carry.enters[0]) {
      next[0] += carry.m10h[0] * slope_in[0];
      sigma_lo += carry.m11[0] * slope_in[0];
    }
    if (carry.enters[1]) {
      next[n - 1] += carry.m10h[1] * slope_in[1];
      sigma_hi += carry.m11[1] * slope_in[1];
    }
  }
  if (used_out != nullptr) {
    used_out[0] = sigma_lo;
    used_out[1] = sigma_hi;
  }
  // A carried slope the step took in the part keep, the rest read off its
  // source (step_read).
  const double kept[2] = {read.slopes.carried_lo && slope_out != nullptr ? read.slopes.keep_lo : 0.0,
                          read.slopes.carried_hi && slope_out != nullptr ? read.slopes.keep_hi : 0.0};
  if (slope_out != nullptr) {
    slope_out[0] = kept[0] * sigma_lo;
    slope_out[1] = kept[1] * sigma_hi;
  }
  if (sigma_lo != 0.0 && kept[0] < 1.0) scatter_slope(read.lo, false, (1.0 - kept[0]) * sigma_lo, next);
  if (sigma_hi != 0.0 && kept[1] < 1.0) scatter_slope(read.hi, true, (1.0 - kept[1]) * sigma_hi, next);
}

// out += the cotangents `mu` ([low, high]) of the slopes a step leaves
// (P' = m10h·U + m11·P, gradient_carry) times their derivatives in the
// coefficient `wrt` at the three end nodes the carry reads: the drift's and
// the reaction's end values and one-sided slopes.  U and P: the step's
// source end values and the slopes it used.
void accumulate_carry_partials(const Grid1D<double>& grid, std::span<const double> b, std::span<const double> c,
                               double tau, ShiftCoeff wrt, const EndLineCarry& carry, const double* mu,
                               std::span<const double> u, const EndSlopes& used, std::span<double> out) {
  if (wrt == ShiftCoeff::A) return;
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  for (std::size_t k = 0; k < 2; ++k) {
    if (!carry.enters[k] || mu[k] == 0.0) continue;
    const bool high = k == 1;
    // Node m cells inward of this end, and the outward sign of its values.
    const auto node = [&](std::size_t m) { return high ? n - 1 - m : m; };
    const double sign = high ? 1.0 : -1.0;
    const double b_out = sign * b[node(0)];
    const double c_out = end_slope(c[node(0)], c[node(1)], c[node(2)]) / h;
    const double factor = shift_reaction_factor(tau * c[node(0)]);
    const double U = u[node(0)];
    const double P = high ? used.hi : used.lo;
    // The one-sided slope's weights on the end node and the two inward.
    const double w[3] = {1.5 / h, -2.0 / h, 0.5 / h};
    for (std::size_t m = 0; m < 3; ++m) {
      double d_m10h = 0.0;
      double d_m11 = 0.0;
      if (wrt == ShiftCoeff::B) {
        // m11 = factor·(1 + τg + τ²c'·b_out): g through the slope, b_out at the end node.
        const double dg = sign * w[m];
        const double db_out = m == 0 ? sign : 0.0;
        d_m11 = factor * (tau * dg + (tau * tau) * c_out * db_out);
      } else {
        // factor = e^{τc_e}; m10h = factor·τc'h; m11 = factor·(1 + τg + τ²c'·b_out).
        const double dce = m == 0 ? 1.0 : 0.0;
        const double dcp = w[m];
        d_m10h = (tau * dce) * carry.m10h[k] + factor * (tau * dcp * h);
        d_m11 = (tau * dce) * carry.m11[k] + factor * ((tau * tau) * b_out * dcp);
      }
      out[node(m)] += mu[k] * (d_m10h * U + d_m11 * P);
    }
  }
}

Result<EndSlopes> diffusion_moved(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                                  std::span<const double> c, double tau, const GridFn1D<double>& u,
                                  const EndSlopes& slopes, const EndLineCarry& carry);

// One forward step from u into next (serial; the shift rule with the
// coefficients read from the arrays at the node, shift_step_value: the
// kernel's arithmetic).
Status forward_step(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                    std::span<const double> c, double tau, const GridFn1D<double>& u, std::vector<double>& next,
                    EndSlopes& lines, const EndLineCarry& carry) {
  const double dx = grid.spacing();
  const bool varying = varies(b);
  // Where data enter, a run reads the line once, as the policy does.
  const auto read = [&](const EndSlopes& taken) {
    return Result<EndSlopes>(step_read(grid, a, b, tau, u.values, taken).slopes);
  };
  const auto moved = [&](const EndSlopes& slopes) { return diffusion_moved(grid, a, b, c, tau, u, slopes, carry); };
  QV_ASSIGN_OR_RETURN(const EndSlopes slopes, carry_lines_through_step(carry, u, lines, read, moved));
  for (std::size_t j = 0; j < grid.n; ++j) {
    const double x = node_position(dx, j);
    const SamplePoints pts = sample_points(x, a[j], b[j], tau);
    QV_ASSIGN_OR_RETURN(const NodeSampling ns, node_sampling(grid, a, b, varying, j, pts, tau));
    QV_ASSIGN_OR_RETURN(next[j], shift_step_value(u, j, node_positions(pts, c[j], tau, ns), slopes));
  }
  return ok_status();
}

// Central difference of a sample of s (rule_sample) at local coordinate y,
// half-width eps, both samples in the shape of the one at y (the sample's
// slope as its node moves the foot).
Result<double> slope(const GridFn1D<double>& s, const EndSlopes& slopes, bool transport, double y, double eps,
                     double two_eps, TransportShape shape = {}) {
  QV_ASSIGN_OR_RETURN(const double up, rule_sample(s, slopes, transport, eps + y, shape));
  QV_ASSIGN_OR_RETURN(const double down, rule_sample(s, slopes, transport, y - eps, shape));
  return (up - down) / two_eps;
}

// ∂u^k[i]/∂θ_i for the step from s = u^{k−1}, the lines beyond the ends
// those the step reads (`slopes`).  The new value is e^{τc_i}·avg_i (avg_i
// the weighted samples), so ∂/∂c_i = τ·e^{τc_i}·avg_i and the slopes of
// ∂/∂a_i, ∂/∂b_i carry the factor e^{τc_i}.
Result<double> node_partial(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                            std::span<const double> c, double tau, ShiftCoeff wrt, const GridFn1D<double>& s,
                            const EndSlopes& slopes, bool varying, std::size_t i) {
  const double dx = grid.spacing();
  const double eps = 1e-4 * dx;
  const double two_eps = eps + eps;
  const double x = node_position(dx, i);
  const double factor = shift_reaction_factor(c[i] * tau);
  const SamplePoints pts = sample_points(x, a[i], b[i], tau);
  QV_ASSIGN_OR_RETURN(const NodeSampling ns, node_sampling(grid, a, b, varying, i, pts, tau));
  switch (wrt) {
    case ShiftCoeff::C: {
      // The step's average: its value with no reaction.
      QV_ASSIGN_OR_RETURN(const double avg, shift_step_value(s, i, node_positions(pts, 0.0, tau, ns), slopes));
      return tau * (factor * avg);
    }
    case ShiftCoeff::B: {
      QV_ASSIGN_OR_RETURN(const double d, slope(s, slopes, pts.drift_moves, pts.x[2], eps, two_eps, ns.shape));
      return factor * (tau * d);
    }
    case ShiftCoeff::A: {
      const double h = pts.spread;
      const double rho = std::sqrt(tau / a[i]) * 0.25;
      double dp, dm;
      if (ns.pair) {
        // The pair's slopes in the displacement, as its node moves the sample.
        QV_ASSIGN_OR_RETURN(const double pu, shift_pair_sample(s, slopes, i, eps + h));
        QV_ASSIGN_OR_RETURN(const double pd, shift_pair_sample(s, slopes, i, h - eps));
        QV_ASSIGN_OR_RETURN(const double mu, shift_pair_sample(s, slopes, i, eps - h));
        QV_ASSIGN_OR_RETURN(const double md, shift_pair_sample(s, slopes, i, -h - eps));
        dp = (pu - pd) / two_eps;
        dm = (mu - md) / two_eps;
      } else {
        QV_ASSIGN_OR_RETURN(dp, slope(s, slopes, false, x + h, eps, two_eps));
        QV_ASSIGN_OR_RETURN(dm, slope(s, slopes, false, x - h, eps, two_eps));
      }
      return factor * (rho * (dp - dm));
    }
  }
  return 0.0;
}

// out_i += λ_i · ∂u^k[i]/∂θ_i for every node (node_partial).
Status accumulate_partials(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                           std::span<const double> c, double tau, ShiftCoeff wrt, const GridFn1D<double>& s,
                           const EndSlopes& slopes, std::span<const double> lambda, std::span<double> out) {
  const bool varying = varies(b);
  for (std::size_t i = 0; i < grid.n; ++i) {
    QV_ASSIGN_OR_RETURN(const double partial, node_partial(grid, a, b, c, tau, wrt, s, slopes, varying, i));
    out[i] += partial * lambda[i];
  }
  return ok_status();
}

// Node j's change by its two diffusion samples in the step from u:
// e^{τc_j}·(¼(f1 + f2) − ½u_j) (ShiftChernoff1D::diffusion_slope_change).
Result<double> diffusion_change(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                                std::span<const double> c, double tau, const GridFn1D<double>& u,
                                const EndSlopes& slopes, bool varying, std::size_t j) {
  const SamplePoints pts = sample_points(node_position(grid.spacing(), j), a[j], b[j], tau);
  QV_ASSIGN_OR_RETURN(const NodeSampling ns, node_sampling(grid, a, b, varying, j, pts, tau));
  return shift_diffusion_change(u, j, node_positions(pts, c[j], tau, ns), slopes);
}

// What the step's diffusion adds to the slope carried at each end where
// data enter: the one-sided slope of the changes of the end node and the
// two inward of it.
Result<EndSlopes> diffusion_moved(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                                  std::span<const double> c, double tau, const GridFn1D<double>& u,
                                  const EndSlopes& slopes, const EndLineCarry& carry) {
  const bool varying = varies(b);
  return entering_slope_changes(carry, grid.n, [&](std::size_t j) {
    return diffusion_change(grid, a, b, c, tau, u, slopes, varying, j);
  });
}

// out += the cotangents `mu` of the slopes a step leaves times the
// derivative of what its diffusion added to them (diffusion_moved) in the
// coefficient `wrt` at the three end nodes: a through each node's value
// (node_partial), c through its factor.
Status accumulate_diffusion_partials(const Grid1D<double>& grid, std::span<const double> a,
                                     std::span<const double> b, std::span<const double> c, double tau,
                                     ShiftCoeff wrt, const EndLineCarry& carry, const double* mu,
                                     const GridFn1D<double>& s, const EndSlopes& slopes, std::span<double> out) {
  if (wrt == ShiftCoeff::B) return ok_status();
  const std::size_t n = grid.n;
  const bool varying = varies(b);
  for (std::size_t k = 0; k < 2; ++k) {
    if (!carry.enters[k] || mu[k] == 0.0) continue;
    for (std::size_t m = 0; m < 3; ++m) {
      const std::size_t p = k == 1 ? n - 1 - m : m;
      double partial;
      if (wrt == ShiftCoeff::A) {
        if (!(a[p] > 0.0)) continue;
        QV_ASSIGN_OR_RETURN(partial, node_partial(grid, a, b, c, tau, wrt, s, slopes, varying, p));
      } else {
        QV_ASSIGN_OR_RETURN(const double d, diffusion_change(grid, a, b, c, tau, s, slopes, varying, p));
        partial = tau * d;
      }
      out[p] += mu[k] * kEndSlopeWeight[m] * partial;
    }
  }
  return ok_status();
}

}  // namespace

Result<SamplerRow> sampler_row_local(GridFn1D<double>& probe, double r) {
  return probed_row(probe, r, [r](const GridFn1D<double>& f, const EndSlopes&) { return sample_local_f64(f, r); });
}

Result<SamplerRow> step_sampler_row_local(GridFn1D<double>& probe, double r) {
  QV_TRY(check_sample_local(probe.grid, r));
  return sampler_row_local(probe, r);
}

Status shift1d_adjoint_step(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                            std::span<const double> c, double tau, std::span<const double> u,
                            std::span<const double> lambda, std::span<double> next, GridFn1D<double>& probe) {
  std::vector<SamplerRow> rows;
  QV_TRY(build_rows(grid, a, b, tau, probe, rows));
  apply_rows(rows, c, tau, step_read(grid, a, b, tau, u), lambda, next);
  return ok_status();
}

Status shift1d_coeff_gradient(const Grid1D<double>& grid, std::span<const double> a, std::span<const double> b,
                              std::span<const double> c, double tau, std::uint64_t n_steps, ShiftCoeff wrt,
                              std::span<const double> u0, std::span<const double> dj_du_n, std::span<double> out) {
  const std::size_t n = grid.n;
  // In order: u0 against the grid, then every other array against u0.
  if (u0.size() != n) return Err(CoreError::domain_violation(kLengthMismatch, static_cast<double>(u0.size())));
  for (std::size_t len : {dj_du_n.size(), out.size(), a.size(), b.size(), c.size()})
    if (len != u0.size()) return Err(CoreError::domain_violation(kLengthMismatch, static_cast<double>(len)));
  if (!(tau > 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau = t / n_steps must be finite and > 0", tau));
  for (std::size_t i = 0; i < n; ++i) {
    if (wrt == ShiftCoeff::A) {
      if (!(a[i] > 0.0))
        return Err(CoreError::domain_violation(
            "with wrt=\"a\", a must be > 0 at every node (the derivative in a is undefined at a <= 0); a node has "
            "a = ",
            a[i]));
    } else if (!(a[i] >= 0.0)) {
      return Err(CoreError::domain_violation("a must be >= 0 at every node; a node has a = ", a[i]));
    }
  }
  // Under the linear policy an answer that overflows at an end where data
  // enter is refused before any step (entering_overflow.hpp), as the forward
  // evolution refuses it.
  // The t named is the caller's t = tau n_steps, whose steps tau = t /
  // n_steps run for (t / n_steps) n_steps.
  const double steps = static_cast<double>(n_steps);
  QV_TRY(check_entering_overflow_1d(
      grid, u0, tau * steps, [&](std::size_t j) { return Result<double>(b[j]); },
      [&](std::size_t j) { return Result<double>(c[j]); }, [steps](double t) { return (t / steps) * steps; }));
  if (grid.boundary.tag == BoundaryTag::Linear && varies(b)) {
    // The gradient differentiates the step's own drift sample x + 2bτ: it
    // takes the steps whose forward foot is that one (shift_foot_substeps).
    const auto at = [&](std::size_t j) { return Result<double>(b[j]); };
    QV_ASSIGN_OR_RETURN(const EndLines lines, coefficient_lines(n, grid.spacing(), at));
    const LongStepBounds bounds = long_step_bounds(n, grid.spacing(), [&](std::size_t j) { return b[j]; });
    const ShiftInflowEnds ends = shift_inflow_ends(n, [&](std::size_t j) { return b[j]; });
    QV_TRY(check_shift_own_foot(tau, lines, ends, bounds, kShiftGradLongStep));
  }
  if (grid.boundary.tag == BoundaryTag::Linear && varies(c)) {
    // The reaction's reach, as the forward step refuses it.
    const double h = grid.spacing();
    const double span = h * static_cast<double>(n - 1);
    double drift_max = 0.0;
    for (double v : b) drift_max = std::fmax(drift_max, std::fabs(v));
    const EndLines drift = end_lines(h, span, b[0], b[1], b[2], b[n - 1], b[n - 2], b[n - 3]);
    const double reaction_slope = slope_bound_of(n, h, [&](std::size_t j) { return c[j]; });
    QV_TRY(check_shift_reaction(tau, drift_max, drift, reaction_slope));
  }
  std::fill(out.begin(), out.end(), 0.0);
  if (n_steps == 0) return ok_status();
  const std::uint64_t spacing = checkpoint_spacing(n_steps);
  const std::uint64_t checkpoints = n_steps / spacing + (n_steps % spacing != 0 ? 1 : 0);
  // Checkpoints + one segment + the two forward and the three backward work
  // arrays, refused before anything is allocated when it cannot be addressed
  // or exceeds the machine's memory.
  const std::size_t values = checked_mul_add(static_cast<std::size_t>(checkpoints + spacing) + 6, n, 0);
  const std::size_t row_bytes = checked_mul_add(3 * sizeof(SamplerRow), n, 0);
  if (values > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double) ||
      row_bytes > static_cast<std::size_t>(PTRDIFF_MAX))
    throw std::bad_alloc();
  require_memory(bytes_sum(bytes_of(values, sizeof(double)), row_bytes));

  GridFn1D<double> probe{grid, std::vector<double>(n, 0.0)};
  std::vector<SamplerRow> rows;
  QV_TRY(build_rows(grid, a, b, tau, probe, rows));

  // Forward pass, keeping u^{jL} and the lines it carries for j = 0 …
  // checkpoints − 1 (the lines beyond the ends where data enter are read
  // once, from u0, and carried by every step: ShiftChernoff1D's runs).
  const EndLineCarry carry = gradient_carry(grid, a, b, c, tau);
  std::vector<std::vector<double>> saved(static_cast<std::size_t>(checkpoints));
  std::vector<EndSlopes> saved_lines(static_cast<std::size_t>(checkpoints));
  GridFn1D<double> cur{grid, std::vector<double>(u0.begin(), u0.end())};
  std::vector<double> nxt(n, 0.0);
  EndSlopes lines{};
  for (std::uint64_t k = 0; k < n_steps; ++k) {
    if (k % spacing == 0) {
      saved[static_cast<std::size_t>(k / spacing)] = cur.values;
      saved_lines[static_cast<std::size_t>(k / spacing)] = lines;
    }
    QV_TRY(poll_interrupt());
    QV_TRY(forward_step(grid, a, b, c, tau, cur, nxt, lines, carry));
    std::swap(cur.values, nxt);
  }

  // Backward sweep, segment by segment from the last: recompute the segment's
  // states (and the lines each step used) from its checkpoint, then walk it
  // backwards, carrying the cotangent of the carried slopes alongside λ.
  std::vector<GridFn1D<double>> segment(static_cast<std::size_t>(spacing), GridFn1D<double>{grid, {}});
  std::vector<EndSlopes> segment_lines(static_cast<std::size_t>(spacing));
  std::vector<double> lambda(dj_du_n.begin(), dj_du_n.end());
  std::vector<double> next(n, 0.0);
  double mu[2] = {0.0, 0.0};
  for (std::uint64_t seg = checkpoints; seg-- > 0;) {
    const std::uint64_t start = seg * spacing;
    const std::uint64_t end = std::min(start + spacing, n_steps);
    segment[0].values = std::move(saved[static_cast<std::size_t>(seg)]);
    segment_lines[0] = saved_lines[static_cast<std::size_t>(seg)];
    for (std::uint64_t k = start + 1; k < end; ++k) {
      const std::size_t j = static_cast<std::size_t>(k - start);
      segment[j].values.resize(n);
      segment_lines[j] = segment_lines[j - 1];
      QV_TRY(poll_interrupt());
      QV_TRY(forward_step(grid, a, b, c, tau, segment[j - 1], segment[j].values, segment_lines[j], carry));
    }
    for (std::uint64_t k = end; k > start; --k) {
      const std::size_t j = static_cast<std::size_t>(k - 1 - start);
      const GridFn1D<double>& s = segment[j];
      QV_TRY(poll_interrupt());
      const StepRead read = step_read(grid, a, b, tau, s.values, segment_lines[j]);
      QV_TRY(accumulate_partials(grid, a, b, c, tau, wrt, s, read.slopes, lambda, out));
      accumulate_carry_partials(grid, b, c, tau, wrt, carry, mu, s.values, read.slopes, out);
      QV_TRY(accumulate_diffusion_partials(grid, a, b, c, tau, wrt, carry, mu, s, read.slopes, out));
      double mu_used[2] = {0.0, 0.0};
      double sigma[2] = {0.0, 0.0};
      apply_rows(rows, c, tau, read, lambda, next, carry, mu, mu_used, sigma);
      if (wrt == ShiftCoeff::A) {
        // The slope a step takes beside a diffusion, keep·P + (1 − keep)·read
        // with keep = e^{−2τa/h²} at the end node: its part in a there.
        const double h = grid.spacing();
        const EndSlopes& lines = segment_lines[j];
        const bool carried[2] = {lines.carried_lo, lines.carried_hi};
        const double keep[2] = {lines.keep_lo, lines.keep_hi};
        const double held[2] = {lines.lo, lines.hi};
        const double fresh[2] = {read.lo.slope, read.hi.slope};
        const std::size_t end[2] = {0, n - 1};
        for (std::size_t e = 0; e < 2; ++e) {
          if (!carried[e] || !(keep[e] < 1.0)) continue;
          out[end[e]] += sigma[e] * ((-(tau + tau) / (h * h)) * keep[e] * (held[e] - fresh[e]));
        }
      }
      mu[0] = mu_used[0];
      mu[1] = mu_used[1];
      std::swap(lambda, next);
    }
  }
  return check_all_finite(std::span<const double>(out));
}

}  // namespace quorvane
