#include "hypoelliptic/manifold.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "foundation/complex_pair.hpp"
#include "foundation/parallel1d.hpp"
#include "hypoelliptic/chart_steps.hpp"
#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kTinyStep = 2.220446049250313e-16;  // 2^-52: a shorter geodesic step stays put

struct Chart {
  const GridFn2D<double>& f;
  ClampedLinearAxis ax0, ax1;
  std::size_t nx;

  explicit Chart(const GridFn2D<double>& g) : f(g), ax0(g.grid.x), ax1(g.grid.y), nx(g.grid.nx()) {}

  double at(const LinearCell& c0, const LinearCell& c1) const {
    const double* lo = f.values.data() + c1.c * nx + c0.c;
    const double* hi = lo + nx;
    return (1.0 - c1.f) * ((1.0 - c0.f) * lo[0] + c0.f * lo[1]) + c1.f * ((1.0 - c0.f) * hi[0] + c0.f * hi[1]);
  }
  double at(double p, double q) const { return at(ax0.place(p), ax1.place(q)); }
};

// p wrapped into one period [lo, lo + period) of the chart axis.
double wrap(double p, double lo, double period) {
  double d = p - lo;
  d = d - std::floor(d / period) * period;
  if (d < 0.0) d += period;
  return lo + d;
}

// The torus tables: cells[i*5 + a] of the wrapped x_i + ξ_a·v on one axis.
// The flat torus has no distinguished point: the shifts are formed and
// wrapped in local coordinates x - xmin, from the nodes' i*h, so a chart far
// from 0 steps as the same chart at 0.
void torus_cells(const Grid1D<double>& g, const GaussRule& rule, double v, std::vector<LinearCell>& cells) {
  const ClampedLinearAxis axis = ClampedLinearAxis::local(g);
  const double period = g.xmax - g.xmin;
  const double h = g.spacing();
  const std::size_t k = rule.nodes.size();
  cells.resize(g.n * k);
  for (std::size_t i = 0; i < g.n; ++i) {
    const double r = static_cast<double>(i) * h;
    for (std::size_t a = 0; a < k; ++a) cells[i * k + a] = axis.place(wrap(r + rule.nodes[a] * v, 0.0, period));
  }
}

// Σ_a Σ_b (w_b·w_a)·sample(a, b) / π over the rule points whose shifts are
// finite; sample(a, b) receives the rule indices.
template <class Sample>
double rule_average(const GaussRule& rule, const Sample& sample) {
  const std::size_t k = rule.nodes.size();
  double acc = 0.0;
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) {
      double value = 0.0;
      if (sample(a, b, value)) acc += (rule.weights[b] * rule.weights[a]) * value;
    }
  return acc / std::numbers::pi;
}

// What every row of one step reads: the rule, the source chart and its axes,
// and √τ.
struct ChartStep {
  const GaussRule& rule;
  const Chart& chart;
  const Grid1D<double>& g0;
  const Grid1D<double>& g1;
  double root;
};

// The curvature correction's factor 1 + τR/12, applied only when it is on.
struct Curvature {
  bool on;
  double factor;
  double apply(double avg) const { return on ? avg * factor : avg; }
};

// Row j of the torus step from the wrapped cells of both axes (torus_cells).
void torus_row(const ChartStep& step, const ManifoldWork& work, std::size_t j, double* out) {
  const std::size_t k = step.rule.nodes.size();
  const LinearCell* row1 = work.cells1.data() + j * k;
  for (std::size_t i = 0; i < step.g0.n; ++i) {
    const LinearCell* row0 = work.cells0.data() + i * k;
    out[i] = rule_average(step.rule, [&](std::size_t a, std::size_t b, double& value) {
      value = step.chart.at(row0[a], row1[b]);
      return true;
    });
  }
}

// Row j of the sphere step of radius r, chart (θ, φ) = (colatitude, azimuth):
// the samples lie along the great circles through the node, polar step
// ξ_a·2√τ/r and azimuthal step ξ_b·2√τ/(r sin θ).
void sphere_row(const ChartStep& step, double r, const Curvature& curvature, std::size_t j, double* out) {
  const double* xi = step.rule.nodes.data();
  const double y = step.g1.node(j);
  const double sphi = std::sin(y), cphi = std::cos(y);
  for (std::size_t i = 0; i < step.g0.n; ++i) {
    const double x = step.g0.node(i);
    if (!std::isfinite(x) || !std::isfinite(y)) {
      out[i] = 0.0;
      continue;
    }
    const double sth = std::sin(x), cth = std::cos(x);
    const double m = std::max(sth, 1e-10);
    const double k_theta = 2.0 * step.root / r;
    const double k_phi = 2.0 * step.root / (m * r);
    const double px = cphi * sth, py = sphi * sth, pz = cth;
    const double avg = rule_average(step.rule, [&](std::size_t a, std::size_t b, double& value) {
      const double alpha = xi[a] * k_theta;
      const double beta = xi[b] * k_phi;
      if (!std::isfinite(alpha) || !std::isfinite(beta)) return false;
      const double vx = (alpha * cth * cphi - beta * sth * sphi) * r;
      const double vy = (beta * sth * cphi + alpha * cth * sphi) * r;
      const double vz = -alpha * sth * r;
      const double len = std::sqrt(vx * vx + vy * vy + vz * vz);
      if (len < kTinyStep) {
        value = step.chart.at(x, y);
        return true;
      }
      const double gamma = len / r;
      const double cg = std::cos(gamma), sg = std::sin(gamma) / len;
      const double qx = cg * px + sg * vx, qy = cg * py + sg * vy, qz = cg * pz + sg * vz;
      const double theta = std::acos(std::max(std::min(qz, 1.0), -1.0));
      double phi = std::atan2(qy, qx);
      phi = phi - std::floor(phi / kTwoPi) * kTwoPi;
      if (phi < 0.0) phi += kTwoPi;
      value = step.chart.at(theta, phi);
      return true;
    });
    out[i] = curvature.apply(avg);
  }
}

// Row j of the Poincaré disk step of scale s: the samples are the Möbius
// translates of the node by hyperbolic steps of length 2√τ·|ξ|; chart nodes
// outside the disk keep their values.
void hyperbolic_row(const ChartStep& step, const GridFn2D<double>& src, double s, const Curvature& curvature,
                    std::size_t j, double* out) {
  const double* xi = step.rule.nodes.data();
  const std::size_t nx = step.g0.n;
  const double y = step.g1.node(j);
  for (std::size_t i = 0; i < nx; ++i) {
    const double x = step.g0.node(i);
    if (!std::isfinite(x) || !std::isfinite(y)) {
      out[i] = 0.0;
      continue;
    }
    const double b_conf = 1.0 - (x * x + y * y);
    if (b_conf <= 1e-10) {  // not a point of the disk: kept
      out[i] = src.values[j * nx + i];
      continue;
    }
    const double c = b_conf * step.root / s;
    const Cplx z{x, y};
    const Cplx z_conj{x, -y};
    const double avg = rule_average(step.rule, [&](std::size_t a, std::size_t b, double& value) {
      const double e = xi[a] * c, g = xi[b] * c;
      if (!std::isfinite(e) || !std::isfinite(g)) return false;
      const double jlen = std::sqrt(g * g + e * e);
      if (jlen < kTinyStep) {
        value = step.chart.at(x, y);
        return true;
      }
      // Disk coordinate of a geodesic of length 2√τ·|ξ| in the metric
      // 2s|dz|/(1 - |z|²) of curvature -1/s².
      const double l = std::tanh(jlen / b_conf);
      // The Möbius sum (z + w)/(1 + conj(z) w); |z|, |w| < 1 keep the
      // denominator away from 0.
      const Cplx w = cscale(Cplx{e, g}, l / jlen);
      const Cplx moved = cdiv(cadd(z, w), cadd(Cplx{1.0, 0.0}, cmul(z_conj, w)));
      value = step.chart.at(moved.re, moved.im);
      return true;
    });
    out[i] = curvature.apply(avg);
  }
}

}  // namespace

void ManifoldChernoff::apply_into(const ManifoldBackend& backend, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                  double tau, ManifoldWork& work) {
  const Grid1D<double>& g0 = src.grid.x;
  const Grid1D<double>& g1 = src.grid.y;
  const std::size_t nx = g0.n, ny = g1.n;
  dst.grid = src.grid;
  dst.values.resize(nx * ny);
  const GaussRule& rule = gauss_hermite_5();
  const Chart chart(src);
  const ChartStep step{rule, chart, g0, g1, std::sqrt(tau)};
  const double r = backend.scale;
  // Every row is computed independently: rows are spread over the workers.
  const auto each_row = [&](const auto& row) {
    parallel_ranges(ny, std::max<std::uint64_t>(1, parallel_threshold() / (4 * nx)),
                    [&](std::size_t begin, std::size_t end) {
                      for (std::size_t j = begin; j < end; ++j) row(j, dst.values.data() + j * nx);
                    });
  };
  switch (backend.kind) {
    case ManifoldKind::Torus:  // R = 0: no curvature factor
      torus_cells(g0, rule, 2.0 * step.root, work.cells0);
      torus_cells(g1, rule, 2.0 * step.root, work.cells1);
      each_row([&](std::size_t j, double* out) { torus_row(step, work, j, out); });
      break;
    case ManifoldKind::Sphere: {
      const Curvature curvature{backend.curvature_correction, tau / 12.0 * (2.0 / (r * r)) + 1.0};
      each_row([&](std::size_t j, double* out) { sphere_row(step, r, curvature, j, out); });
      break;
    }
    case ManifoldKind::Hyperbolic: {
      const Curvature curvature{backend.curvature_correction, tau / (-12.0) * (2.0 / (r * r)) + 1.0};
      each_row([&](std::size_t j, double* out) { hyperbolic_row(step, src, r, curvature, j, out); });
      break;
    }
  }
}

namespace {

// The largest |ξ| of the 5-point rule.
double outermost_node() {
  double xi = 0.0;
  for (double node : gauss_hermite_5().nodes) xi = std::max(xi, std::fabs(node));
  return xi;
}

// Hyperbolic distance 2s·artanh(ρ), ρ = |p - q|/|1 - conj(p) q|, between
// two points of the disk, from 1 - ρ² = (1 - |p|²)(1 - |q|²)/|1 - conj(p) q|²
// so that points near the rim keep their distance (ρ itself rounds to 1):
// 2 artanh ρ = 2 log(1 + ρ) - log(1 - ρ²).
double disk_distance(Cplx p, Cplx q, double scale) {
  const double bp = 1.0 - (p.re * p.re + p.im * p.im), bq = 1.0 - (q.re * q.re + q.im * q.im);
  const Cplx den = csub(Cplx{1.0, 0.0}, cmul(Cplx{p.re, -p.im}, q));
  const double gap = bp * bq / (den.re * den.re + den.im * den.im);
  const double rho = std::sqrt(std::max(0.0, 1.0 - gap));
  return scale * (2.0 * std::log1p(rho) - std::log(gap));
}

// The ends of the chart's range along one axis on the line through the chart
// point nearest the origin (where the chart is narrowest in the hyperbolic
// metric), each pulled into the part of the disk whose nodes the step moves
// (1 - |z|² > 1e-10).
double disk_chart_width(const Grid1D<double>& along, const Grid1D<double>& across, double scale) {
  const double c = std::clamp(0.0, across.xmin, across.xmax);
  const double reach = std::sqrt(std::max(0.0, (1.0 - 1e-10) - c * c));
  const double lo = std::max(along.xmin, -reach), hi = std::min(along.xmax, reach);
  if (!(lo < hi)) return 0.0;
  return disk_distance(Cplx{lo, c}, Cplx{hi, c}, scale);
}

const char* chart_step_name(ManifoldKind kind) {
  switch (kind) {
    case ManifoldKind::Torus:
      return "torus step (shifts within one period of each chart axis)";
    case ManifoldKind::Sphere:
      return "sphere step (geodesic steps within half a great circle)";
    case ManifoldKind::Hyperbolic:
      break;
  }
  return "Poincar\u00e9 disk step (geodesic steps within the chart's hyperbolic width)";
}

}  // namespace

bool within_manifold_chart(const ManifoldBackend& backend, const Grid2D<double>& grid, double tau) {
  const double xi = outermost_node();
  const double root = std::sqrt(tau);
  switch (backend.kind) {
    case ManifoldKind::Torus: {
      const double shift = xi * (2.0 * root);
      return shift <= grid.x.xmax - grid.x.xmin && shift <= grid.y.xmax - grid.y.xmin;
    }
    case ManifoldKind::Sphere:
      return std::sqrt(2.0) * xi * (2.0 * root) / backend.scale <= std::numbers::pi;
    case ManifoldKind::Hyperbolic: {
      const double width = std::min(disk_chart_width(grid.x, grid.y, backend.scale),
                                    disk_chart_width(grid.y, grid.x, backend.scale));
      return std::sqrt(2.0) * xi * (2.0 * root) <= width;
    }
  }
  return false;
}

double max_manifold_tau(const ManifoldBackend& backend, const Grid2D<double>& grid) {
  return last_passing_tau([&](double t) { return within_manifold_chart(backend, grid, t); });
}

Status check_manifold_step(const ManifoldBackend& backend, const Grid2D<double>& grid, double tau,
                           std::size_t n_steps) {
  if (within_manifold_chart(backend, grid, tau)) return ok_status();
  const auto passes = [&](double t) { return within_manifold_chart(backend, grid, t); };
  const double passing = four_digit_passing(max_manifold_tau(backend, grid), passes);
  // The step count that brings this evolution's time within the limit (with a
  // margin for the rounding of t / n_steps).
  std::size_t min_steps = 0;
  const double t = tau * static_cast<double>(n_steps);
  if (passing > 0.0 && std::isfinite(t)) {
    const double count = std::ceil(t * (1.0 + 1e-12) / passing);
    if (count < 1e18) {
      min_steps = static_cast<std::size_t>(std::max(count, 1.0));
      while (t * (1.0 + 1e-12) / static_cast<double>(min_steps) > passing) ++min_steps;
    }
  }
  return Err(CoreError::cfl_step_limit(chart_step_name(backend.kind), tau, passing, min_steps));
}

Result<std::vector<double>> evolve_manifold(const ManifoldBackend& backend, const Grid2D<double>& grid,
                                            std::vector<double> values, std::size_t n_steps, double tau) {
  QV_ASSIGN_OR_RETURN(GridFn2D<double> a, GridFn2D<double>::create(grid, std::move(values)));
  QV_TRY(check_manifold_step(backend, grid, tau, n_steps));
  ManifoldWork work;
  return run_chart_steps(std::move(a), n_steps, tau,
                         [&](double t, const GridFn2D<double>& src, GridFn2D<double>& dst) {
                           ManifoldChernoff::apply_into(backend, src, dst, t, work);
                           return ok_status();
                         });
}

}  // namespace quorvane
