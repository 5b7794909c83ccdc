#include "hypoelliptic/complex_triple_jump.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/step_range.hpp"
#include "hypoelliptic/chart_steps.hpp"
#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

namespace {

// Smallest spacing used as a difference step, and smallest imaginary shift
// that gets derivative corrections in the middle substep.
constexpr double kTiny = 1e-30;
// Nodes per interrupt poll: a few tens of milliseconds of work per block.
constexpr std::size_t kX1BlockNodes = std::size_t{1} << 18;
constexpr std::size_t kX2BlockNodes = std::size_t{1} << 14;

// Node geometry of one axis.
struct Axis {
  double xmin;
  double h;     // (xmax - xmin)/(n - 1)
  double xend;  // xmin + (n - 1)·h, the last node as the steps compute it
  std::size_t n;
  std::size_t stride;

  static Axis of(const Grid1D<double>& g, std::size_t stride) {
    const double h = g.spacing();
    return {g.xmin, h, g.xmin + static_cast<double>(g.n - 1) * h, g.n, stride};
  }
  double node(std::size_t i) const { return xmin + static_cast<double>(i) * h; }
};

// The cell of a coordinate: corner indices and the fraction towards hi.  At
// or beyond an end both corners are that end with fraction 0; a NaN
// coordinate gives a NaN fraction (and so a NaN value), never a wild index.
struct AxisLoc {
  std::size_t lo;
  std::size_t hi;
  double theta;
};

AxisLoc locate(const Axis& a, double p) {
  if (p <= a.xmin) return {0, 0, 0.0};
  if (p >= a.xend) return {a.n - 1, a.n - 1, 0.0};
  const double t = (p - a.xmin) / a.h;
  const double fl = std::floor(t);
  const double last = static_cast<double>(a.n - 2);
  const std::size_t i = fl >= last ? a.n - 2 : (fl > 0.0 ? static_cast<std::size_t>(fl) : 0);
  const double theta = std::clamp(t - static_cast<double>(i), 0.0, 1.0);
  return {i, i + 1, theta};
}

using Axes5 = std::array<Axis, 5>;

Axes5 axes_of(const std::array<Grid1D<double>, 5>& g) {
  Axes5 a{};
  std::size_t stride = 1;
  for (std::size_t k = 0; k < 5; ++k) {
    a[k] = Axis::of(g[k], stride);
    stride *= g[k].n;
  }
  return a;
}

// Five-linear interpolation over the 32 corners; corner c takes the hi index
// on axis a when bit a of c is set, and its weight is the product of the
// axes' fractions in axis order.
Cplx sample_at(const std::array<AxisLoc, 5>& loc, const Axes5& ax, const Cplx* values) {
  std::array<double, 32> w{};
  std::array<std::size_t, 32> off{};
  w[0] = 1.0;
  off[0] = 0;
  std::size_t count = 1;
  for (std::size_t a = 0; a < 5; ++a) {
    const double th = loc[a].theta;
    const std::size_t lo = loc[a].lo * ax[a].stride, hi = loc[a].hi * ax[a].stride;
    for (std::size_t c = 0; c < count; ++c) {
      w[c + count] = w[c] * th;
      off[c + count] = off[c] + hi;
      w[c] = w[c] * (1.0 - th);
      off[c] = off[c] + lo;
    }
    count *= 2;
  }
  Cplx acc{};
  for (std::size_t c = 0; c < 32; ++c) {
    const Cplx v = values[off[c]];
    acc.re += w[c] * v.re;
    acc.im += w[c] * v.im;
  }
  return acc;
}

// The linear interpolant of a line along axis 0 at p, constant beyond the ends.
Cplx interpolate(const Axis& a, const Cplx* f, double p) {
  const AxisLoc c = locate(a, p);
  const double th = c.theta;
  return {th * f[c.hi].re + (1.0 - th) * f[c.lo].re, th * f[c.hi].im + (1.0 - th) * f[c.lo].im};
}

// The value at a quadrature node: v − i·δ·d1 (− ½·δ²·d2).
Cplx shifted_value(Cplx v, double delta, Cplx d1, Cplx d2, ShiftTerms terms) {
  Cplx out{v.re + delta * d1.im, v.im - delta * d1.re};
  if (terms == ShiftTerms::quadratic) {
    const double half_d2 = 0.5 * delta * delta;
    out.re -= half_d2 * d2.re;
    out.im -= half_d2 * d2.im;
  }
  return out;
}

// (1/√π)·Σ_k w_k·value(k) over the nodes of the Gauss–Hermite rule gh in
// order, the real and imaginary parts summed apart: the substeps' average of
// their shifted values.
template <class Value>
Cplx gauss_hermite_mean(const GaussRule& gh, const Value& value) {
  Cplx acc{};
  for (std::size_t k = 0; k < gh.nodes.size(); ++k) {
    const Cplx v = value(k);
    acc.re += gh.weights[k] * v.re;
    acc.im += gh.weights[k] * v.im;
  }
  return cscale(acc, std::numbers::inv_sqrtpi);
}

bool is_zero(Cplx s) { return s.re == 0.0 && s.im == 0.0; }

void copy_lines(const CplxGridFn5& src, std::span<Cplx> dst, std::size_t first, std::size_t last) {
  const std::size_t n0 = src.axes[0].n;
  std::copy(src.values.begin() + first * n0, src.values.begin() + last * n0, dst.begin() + first * n0);
}

// Runs fn(first, last) over consecutive blocks of lines that cover [0, lines),
// each of about `nodes` nodes, and polls for interrupts before every block:
// a long substep stops within one block of a Ctrl-C.
template <class Fn>
Status in_blocks(std::size_t lines, std::size_t n0, std::size_t nodes, const Fn& fn) {
  const std::size_t block = std::max<std::size_t>(1, nodes / n0);
  for (std::size_t first = 0; first < lines; first += block) {
    QV_TRY(poll_interrupt());
    fn(first, std::min(first + block, lines));
  }
  return ok_status();
}

Status check_axes(const std::array<Grid1D<double>, 5>& axes) {
  for (const Grid1D<double>& g : axes) {
    const double h = g.n >= 2 ? g.spacing() : 0.0;
    if (g.n < 2 || !std::isfinite(g.xmin) || !(std::isfinite(h) && h > 0.0))
      return Err(CoreError::domain_violation(
          "every axis needs at least 2 nodes and a finite spacing > 0", static_cast<double>(g.n)));
  }
  return ok_status();
}

std::size_t product_of_sizes(const std::array<Grid1D<double>, 5>& axes) {
  std::size_t total = 1;
  for (const Grid1D<double>& g : axes)
    if (__builtin_mul_overflow(total, g.n, &total)) return SIZE_MAX;
  return total;
}

// The first non-finite part in index order (real before imaginary) as
// `error`, of a result (non_finite_result) or of an input (non_finite_input).
Status check_all_finite_cplx(const std::vector<Cplx>& values, CoreError (*error)(double) = &non_finite_result) {
  for (const Cplx& v : values) {
    if (!std::isfinite(v.re)) return Err(error(v.re));
    if (!std::isfinite(v.im)) return Err(error(v.im));
  }
  return ok_status();
}

// Lines along axis 0 per worker: at least `nodes` nodes of work each.
std::uint64_t lines_per_worker(std::size_t n0, std::size_t nodes) { return (nodes + n0 - 1) / n0; }

}  // namespace

Cplx complex_sqrt(Cplx w) {
  if (w.im == 0.0) {
    if (!std::signbit(w.re)) return {std::sqrt(w.re), w.im};
    const double r = std::sqrt(-w.re);
    return {0.0, std::signbit(w.im) ? -r : r};
  }
  if (w.re == 0.0) {
    const double r = std::sqrt(std::fabs(w.im) * 0.5);
    return {r, w.im < 0.0 ? -r : r};
  }
  const double m = std::sqrt(std::hypot(w.re, w.im));
  const double phi = 0.5 * std::atan2(w.im, w.re);
  double sn = 0.0, cs = 0.0;
  ::sincos(phi, &sn, &cs);
  return {m * cs, m * sn};
}

std::size_t CplxGridFn5::len() const { return product_of_sizes(axes); }

Result<CplxGridFn5> CplxGridFn5::create(const std::array<Grid1D<double>, 5>& axes, std::vector<Cplx> values) {
  QV_TRY(check_axes(axes));
  if (values.size() != product_of_sizes(axes))
    return Err(CoreError::domain_violation("the values must number the product of the grid's axis sizes",
                                           static_cast<double>(values.size())));
  return CplxGridFn5{axes, std::move(values)};
}

CplxGridFn5 CplxGridFn5::from_real(const GridFnND<double, 5>& u) {
  CplxGridFn5 out{u.grid.axes, std::vector<Cplx>(u.values.size())};
  for (std::size_t k = 0; k < u.values.size(); ++k) out.values[k] = {u.values[k], 0.0};
  return out;
}

Cplx sample_cplx_5d(const std::array<double, 5>& p, const CplxGridFn5& src) {
  const Axes5 ax = axes_of(src.axes);
  std::array<AxisLoc, 5> loc{};
  for (std::size_t a = 0; a < 5; ++a) loc[a] = locate(ax[a], p[a]);
  return sample_at(loc, ax, src.values.data());
}

namespace {

// Lines [first, last) along axis 0 of the x1 substep.
void x1_lines(Cplx s, const CplxGridFn5& src, std::span<Cplx> dst, ShiftTerms terms, std::size_t first,
              std::size_t last) {
  if (is_zero(s)) return copy_lines(src, dst, first, last);
  const Cplx sigma = complex_sqrt({2.0 * s.re, 2.0 * s.im});
  const GaussRule& gh = gauss_hermite_32();
  const Axis a = Axis::of(src.axes[0], 1);
  const std::size_t n0 = a.n;
  const Cplx* values = src.values.data();
  Cplx* out = dst.data();
  parallel_ranges(last - first, lines_per_worker(n0, 8192), [&](std::size_t begin, std::size_t end) {
    for (std::size_t line = first + begin; line < first + end; ++line) {
      const Cplx* f = values + line * n0;
      for (std::size_t i0 = 0; i0 < n0; ++i0) {
        const double x0 = a.node(i0);
        out[line * n0 + i0] = gauss_hermite_mean(gh, [&](std::size_t k) {
          const double xi = gh.nodes[k];
          const double p = x0 - sigma.re * xi;
          const double delta = xi * sigma.im;
          Cplx v{}, slope{}, curv{};
          if (p <= a.xmin) {
            v = f[0];
          } else if (p >= a.xend) {
            v = f[n0 - 1];
          } else {
            const AxisLoc c = locate(a, p);
            const double th = c.theta;
            const Cplx lo = f[c.lo], hi = f[c.hi];
            v = {th * hi.re + (1.0 - th) * lo.re, th * hi.im + (1.0 - th) * lo.im};
            const double dx = std::max(std::fabs(a.node(c.hi) - a.node(c.lo)), kTiny);
            if (terms == ShiftTerms::linear || std::fabs(delta) <= dx) {
              slope = {(hi.re - lo.re) / dx, (hi.im - lo.im) / dx};
            }
            if (terms == ShiftTerms::quadratic) {
              // Differences of the interpolant around p.  Where the shift
              // exceeds the cell their step grows with it, so that the
              // correction of a mode too fine for the shift stays bounded (a
              // one-cell step amplifies grid-scale content by δ/dx and
              // (δ/dx)² in every substep).
              const double d = std::max(dx, std::fabs(delta));
              const Cplx above = interpolate(a, f, p + d), below = interpolate(a, f, p - d);
              if (std::fabs(delta) > dx) slope = cscale(csub(above, below), 0.5 / d);
              const Cplx second = cadd(csub(above, cscale(v, 2.0)), below);
              curv = {second.re / (d * d), second.im / (d * d)};
            }
          }
          return shifted_value(v, delta, slope, curv, terms);
        });
      }
    }
  });
}

}  // namespace

void complex_x1_substep(Cplx s, const CplxGridFn5& src, std::span<Cplx> dst, ShiftTerms terms) {
  x1_lines(s, src, dst, terms, 0, src.values.size() / src.axes[0].n);
}

namespace {

// Lines [first, last) along axis 0 of the x2 substep.
void x2_lines(Cplx s, const CplxGridFn5& src, std::span<Cplx> dst, ShiftTerms terms, std::size_t first,
              std::size_t last) {
  if (is_zero(s)) return copy_lines(src, dst, first, last);
  const Cplx sigma0 = complex_sqrt({2.0 * s.re, 2.0 * s.im});
  const GaussRule& gh = gauss_hermite_32();
  const Axes5 ax = axes_of(src.axes);
  const auto difference_step = [](const Axis& a) {
    const double h = std::fabs((a.xmin + a.h) - a.xmin);
    return h > kTiny ? h : kTiny;
  };
  const double h1 = difference_step(ax[1]), h2 = difference_step(ax[2]);
  const std::size_t n0 = ax[0].n;
  const Cplx* values = src.values.data();
  Cplx* out = dst.data();
  parallel_ranges(last - first, lines_per_worker(n0, 256), [&](std::size_t begin, std::size_t end) {
    for (std::size_t line = first + begin; line < first + end; ++line) {
      std::size_t rest = line;
      std::array<double, 5> x{};
      for (std::size_t a = 1; a < 5; ++a) {
        x[a] = ax[a].node(rest % ax[a].n);
        rest /= ax[a].n;
      }
      for (std::size_t i0 = 0; i0 < n0; ++i0) {
        x[0] = ax[0].node(i0);
        const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
        out[line * n0 + i0] = gauss_hermite_mean(gh, [&](std::size_t k) {
          const double xi = gh.nodes[k];
          const double r = sigma0.re * xi;
          const double delta = xi * sigma0.im;
          const double r2 = r * r;
          // The time −r flow of the field (0, 1, x0, x2, x3).
          const std::array<double, 5> p{x0, x1 - r, x2 - x0 * r, (x3 + x0 * r2 * 0.5) - x2 * r,
                                        ((r * r2 * x0) / (-6.0) + x4) + r2 * x2 * 0.5 - x3 * r};
          std::array<AxisLoc, 5> loc{};
          for (std::size_t a = 0; a < 5; ++a) loc[a] = locate(ax[a], p[a]);
          const Cplx v = sample_at(loc, ax, values);
          Cplx value = v;
          if (std::fabs(delta) >= kTiny) {
            // Samples with one or two coordinates moved; the other axes' cells are kept.
            const auto moved = [&](double step1, double step2) {
              std::array<AxisLoc, 5> l = loc;
              l[1] = locate(ax[1], p[1] + step1);
              if (step2 != 0.0) l[2] = locate(ax[2], p[2] + step2);
              return sample_at(l, ax, values);
            };
            const auto moved2 = [&](double step2) {
              std::array<AxisLoc, 5> l = loc;
              l[2] = locate(ax[2], p[2] + step2);
              return sample_at(l, ax, values);
            };
            const bool wide = terms == ShiftTerms::quadratic && std::fabs(delta) > h1;
            Cplx d1{}, d2{};
            if (!wide) {
              const Cplx d_axis1 = cscale(csub(moved(h1, 0.0), moved(-h1, 0.0)), 0.5 / h1);
              const Cplx d_axis2 = cscale(cscale(csub(moved2(h2), moved2(-h2)), 0.5 / h2), x0);
              d1 = cadd(d_axis1, d_axis2);
            }
            if (terms == ShiftTerms::quadratic) {
              // Differences along the direction (1, x0) of axes 1 and 2, with
              // a step of one axis-1 spacing or the shift, whichever is larger
              // (as along axis 0); the slope takes the wide step only where
              // the shift exceeds the spacing.
              const double t = std::max(h1, std::fabs(delta));
              const double along2 = x0 * t;
              const Cplx plus = moved(t, along2), minus = moved(-t, -along2);
              if (wide) d1 = cscale(csub(plus, minus), 0.5 / t);
              const Cplx second = cadd(csub(plus, cscale(v, 2.0)), minus);
              d2 = {second.re / (t * t), second.im / (t * t)};
            }
            value = shifted_value(v, delta, d1, d2, terms);
          }
          return value;
        });
      }
    }
  });
}

}  // namespace

void complex_x2_substep(Cplx s, const CplxGridFn5& src, std::span<Cplx> dst, ShiftTerms terms) {
  x2_lines(s, src, dst, terms, 0, src.values.size() / src.axes[0].n);
}

double triple_jump_residual(Cplx gamma, Cplx middle) {
  const Cplx g3 = cmul(cmul(gamma, gamma), gamma);
  const Cplx m3 = cmul(cmul(middle, middle), middle);
  const Cplx r = cadd(cscale(g3, 2.0), m3);
  return std::hypot(r.re, r.im);
}

bool verify_gamma_star_table(Cplx gamma, Cplx middle) {
  const Cplx one_minus_2g{1.0 - 2.0 * gamma.re, -2.0 * gamma.im};
  const bool consistent = std::fabs(middle.re - one_minus_2g.re) <= 1e-15 && std::fabs(middle.im - one_minus_2g.im) <= 1e-15;
  return triple_jump_residual(gamma, one_minus_2g) < 1e-12 && consistent && gamma.re > 0.0 && middle.re > 0.0;
}

bool verify_gamma_star() {
  return verify_gamma_star_table(kTripleJumpFactors[0], kTripleJumpFactors[1]) &&
         kTripleJumpFactors[2] == kTripleJumpFactors[0];
}

Status ComplexTripleJump::run(double tau, const std::array<Grid1D<double>, 5>& axes, std::vector<Cplx>& cur) const {
  const std::size_t n = cur.size();
  const std::size_t n0 = axes[0].n, lines = n / n0;
  CplxGridFn5 a{axes, std::move(cur)};
  CplxGridFn5 b{axes, std::vector<Cplx>(n)};
  CplxGridFn5 c{axes, std::vector<Cplx>(n)};
  for (const Cplx& factor : kTripleJumpFactors) {
    const Cplx sub_time{factor.re * tau, factor.im * tau};
    if (!std::isfinite(sub_time.re) || sub_time.re < 0.0 || !std::isfinite(sub_time.im))
      return Err(CoreError::domain_violation("a complex sub-step must have a real part >= 0", sub_time.re));
    const Cplx quarter = cscale(sub_time, 0.25), half = cscale(sub_time, 0.5);
    QV_TRY(in_blocks(lines, n0, kX1BlockNodes, [&](std::size_t f, std::size_t l) {
      x1_lines(quarter, a, b.values, terms, f, l);
    }));
    QV_TRY(in_blocks(lines, n0, kX2BlockNodes, [&](std::size_t f, std::size_t l) {
      x2_lines(half, b, c.values, terms, f, l);
    }));
    QV_TRY(in_blocks(lines, n0, kX1BlockNodes, [&](std::size_t f, std::size_t l) {
      x1_lines(quarter, c, a.values, terms, f, l);
    }));
  }
  QV_TRY(check_all_finite_cplx(a.values));
  cur = std::move(a.values);
  return ok_status();
}

namespace {

Status check_tau(double tau) {
  if (!std::isfinite(tau) || tau < 0.0)
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  return ok_status();
}

// The largest real shift of the step's samples from their node along axis 0
// (the X1 substeps) and along axis 1 (the X2 substeps), by the arithmetic of
// the substeps: σ = √(2s) of the sub-time s, shift Re σ·ξ_max.
std::array<double, 2> generator_shifts(double tau) {
  const double xi = gauss_hermite_32().nodes.back();
  std::array<double, 2> shift{0.0, 0.0};
  for (const Cplx& factor : kTripleJumpFactors) {
    const Cplx sub_time{factor.re * tau, factor.im * tau};
    const Cplx quarter = cscale(sub_time, 0.25), half = cscale(sub_time, 0.5);
    shift[0] = std::max(shift[0], complex_sqrt({2.0 * quarter.re, 2.0 * quarter.im}).re * xi);
    shift[1] = std::max(shift[1], complex_sqrt({2.0 * half.re, 2.0 * half.im}).re * xi);
  }
  return shift;
}

bool within_chart(double tau, const std::array<Grid1D<double>, 5>& axes) {
  const std::array<double, 2> shift = generator_shifts(tau);
  for (std::size_t a = 0; a < 2; ++a) {
    const Axis ax = Axis::of(axes[a], 1);
    if (!(shift[a] <= ax.xend - ax.xmin)) return false;
  }
  return true;
}

// The refusal of a step whose X2 samples cannot be placed on axes 2 to 4:
// the flow moves them by up to r·|x0|, r²·|x0|/2 + r·|x2| and
// r³·|x0|/6 + r²·|x2|/2 + r·|x3| (r the largest shift along axis 1, |x_a|
// at most the larger end of axis a), which must be finite and below the
// representable grid range of their axis (step_range.hpp).
Status check_flow_reach(double tau, const std::array<Grid1D<double>, 5>& axes) {
  const double r = generator_shifts(tau)[1];
  std::array<double, 5> m{};
  for (std::size_t a = 0; a < 5; ++a) {
    const Axis ax = Axis::of(axes[a], 1);
    m[a] = std::max(std::fabs(ax.xmin), std::fabs(ax.xend));
  }
  const double r2 = r * r;
  const double reach[3] = {r * m[0], r2 * m[0] / 2.0 + r * m[2], r2 * r * m[0] / 6.0 + r2 * m[2] / 2.0 + r * m[3]};
  for (std::size_t k = 0; k < 3; ++k) {
    const double h = Axis::of(axes[k + 2], 1).h;
    if (std::isnan(reach[k])) return Err(unrepresentable_step(reach[k]));
    QV_TRY(check_step_reach(reach[k], h));
  }
  return ok_status();
}

bool passes_step_limits(double tau, const std::array<Grid1D<double>, 5>& axes) {
  return within_chart(tau, axes) && check_flow_reach(tau, axes).ok();
}

const char* const kChartRangeStep =
    "complex triple jump (samples within one box width of their node along axes 0 and 1)";

}  // namespace

double max_chart_tau(const std::array<Grid1D<double>, 5>& axes) {
  return last_passing_tau([&](double t) { return passes_step_limits(t, axes); });
}

Status check_chart_range(double tau, const std::array<Grid1D<double>, 5>& axes) {
  if (!within_chart(tau, axes)) {
    const double passing =
        four_digit_passing(max_chart_tau(axes), [&](double t) { return passes_step_limits(t, axes); });
    return Err(CoreError::cfl_step_limit(kChartRangeStep, tau, passing));
  }
  return check_flow_reach(tau, axes);
}

Result<CplxGridFn5> ComplexTripleJump::apply(double tau, const CplxGridFn5& psi) const {
  QV_TRY(check_tau(tau));
  QV_TRY(check_axes(psi.axes));
  QV_TRY(check_chart_range(tau, psi.axes));
  QV_ASSIGN_OR_RETURN(CplxGridFn5 out, CplxGridFn5::create(psi.axes, psi.values));
  QV_TRY(check_all_finite_cplx(out.values, &non_finite_input));
  QV_TRY(run(tau, out.axes, out.values));
  return out;
}

Result<GridFnND<double, 5>> ComplexTripleJump::apply_real(double tau, const GridFnND<double, 5>& u) const {
  QV_TRY(check_tau(tau));
  QV_TRY(check_axes(u.grid.axes));
  QV_TRY(check_chart_range(tau, u.grid.axes));
  if (u.values.size() != product_of_sizes(u.grid.axes))
    return Err(CoreError::domain_violation("the values must number the product of the grid's axis sizes",
                                           static_cast<double>(u.values.size())));
  QV_TRY(require_all_finite(u.values));
  std::vector<Cplx> cur(u.values.size());
  for (std::size_t k = 0; k < cur.size(); ++k) cur[k] = {u.values[k], 0.0};
  QV_TRY(run(tau, u.grid.axes, cur));
  GridFnND<double, 5> out{u.grid, std::vector<double>(cur.size())};
  for (std::size_t k = 0; k < cur.size(); ++k) out.values[k] = cur[k].re;
  return out;
}

}  // namespace quorvane
