#include "multid/matrix_diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/panic.hpp"

namespace quorvane {

namespace {

Mat2 mul(const Mat2& p, const Mat2& q) {
  return {p.m00 * q.m00 + p.m01 * q.m10, p.m00 * q.m01 + p.m01 * q.m11, p.m10 * q.m00 + p.m11 * q.m10,
          p.m10 * q.m01 + p.m11 * q.m11};
}

Vec2 mul(const Mat2& p, const Vec2& v) { return {p.m00 * v.v0 + p.m01 * v.v1, p.m10 * v.v0 + p.m11 * v.v1}; }

Vec2 sub(const Vec2& a, const Vec2& b) { return {a.v0 - b.v0, a.v1 - b.v1}; }

Mat2 scaled(double s, const Mat2& m) { return {s * m.m00, s * m.m01, s * m.m10, s * m.m11}; }

double max_abs(const Mat2& m) {
  return std::max({std::fabs(m.m00), std::fabs(m.m01), std::fabs(m.m10), std::fabs(m.m11)});
}

bool same_bits(const Mat2& p, const Mat2& q) { return std::memcmp(&p, &q, sizeof(Mat2)) == 0; }

Mat2 evaluate(const MatrixField& field, double x) {
  Mat2 m;
  field(x, m);
  return m;
}

}  // namespace

Result<Mat2> mat_inv_m2(const Mat2& p) {
  const double det = p.m00 * p.m11 - p.m01 * p.m10;
  if (std::isnormal(det)) {
    const double s = 1.0 / det;
    return Mat2{p.m11 * s, -p.m01 * s, -p.m10 * s, p.m00 * s};
  }
  // det is 0, subnormal, infinite or NaN: the same formula on p scaled by a
  // power of two to a largest entry in [1, 2).  Blocks with a NaN or
  // infinite entry are left as they are (their inverse is NaN).
  const double big = std::max({std::fabs(p.m00), std::fabs(p.m01), std::fabs(p.m10), std::fabs(p.m11)});
  const int e = std::isfinite(big) && big > 0.0 ? std::ilogb(big) : 0;
  const Mat2 q{std::ldexp(p.m00, -e), std::ldexp(p.m01, -e), std::ldexp(p.m10, -e), std::ldexp(p.m11, -e)};
  const double qdet = q.m00 * q.m11 - q.m01 * q.m10;
  if (qdet == 0.0) return Err(CoreError::domain_violation("a 2 x 2 block of the step is singular (det = 0)", 0.0));
  const double s = 1.0 / qdet;
  return Mat2{std::ldexp(q.m11 * s, -e), std::ldexp(-q.m01 * s, -e), std::ldexp(-q.m10 * s, -e),
              std::ldexp(q.m00 * s, -e)};
}

Mat2 exp_m2(const Mat2& m) {
  const double tr = m.m00 + m.m11;
  const double disc = tr * tr + (-4.0) * (m.m00 * m.m11 - m.m10 * m.m01);
  if (std::fabs(disc) < 2.220446049250313e-13) {
    // A double eigenvalue tr/2: exp(m) = e^{tr/2} (I + (m - tr/2 I)), exact
    // when m - tr/2 I is nilpotent and within rounding of the threshold otherwise.
    const double e = std::exp(tr * 0.5);
    return {e * (m.m00 + 1.0 - tr / 2.0), e * m.m01, e * m.m10, e * (m.m11 + 1.0 - tr / 2.0)};
  }
  if (disc < 0.0) {
    // Complex pair mu +- i w.
    const double mu = tr * 0.5;
    const double w = std::sqrt(-disc) * 0.5;
    const double e = std::exp(mu);
    const double c = e * std::cos(w);
    const double s = e * (std::sin(w) / w);
    return {c + s * (m.m00 - mu), s * m.m01, s * m.m10, c + s * (m.m11 - mu)};
  }
  // Two real eigenvalues (a NaN discriminant lands here and gives NaN).
  const double s = std::sqrt(std::fabs(disc));
  const double l1 = (tr + s) * 0.5;
  const double l2 = (tr - s) * 0.5;
  const double e1 = std::exp(l1);
  const double e2 = std::exp(l2);
  const double alpha = (l1 * e2 - l2 * e1) / (l1 - l2);
  const double beta = (e1 - e2) / (l1 - l2);
  return {alpha + beta * m.m00, beta * m.m01, beta * m.m10, alpha + beta * m.m11};
}

Result<MatrixDiffusionChernoff> MatrixDiffusionChernoff::create(const Grid1D<double>& grid, double a_diag,
                                                                double c_coupling) {
  return with_fields(
      grid, [a_diag](double, Mat2& m) { m.m00 = a_diag, m.m11 = a_diag; }, [](double, Mat2&) {},
      [c_coupling](double, Mat2& m) { m.m01 = c_coupling, m.m10 = c_coupling; });
}

Result<MatrixDiffusionChernoff> MatrixDiffusionChernoff::with_fields(const Grid1D<double>& grid, MatrixField a,
                                                                     MatrixField b, MatrixField c) {
  if (grid.n < 5)
    return Err(CoreError::domain_violation("MatrixDiffusionChernoff requires grid.n >= 5 (5-pt stencil)",
                                           static_cast<double>(grid.n)));
  const Mat2 centre = evaluate(a, 0.5 * (grid.xmin + grid.xmax));
  if (!(std::isfinite(centre.m00) && std::isfinite(centre.m01) && std::isfinite(centre.m10) &&
        std::isfinite(centre.m11)))
    return Err(CoreError::domain_violation("a_ij_field at grid centre returned non-finite entry", std::nan("")));
  return MatrixDiffusionChernoff(grid, std::move(a), std::move(b), std::move(c));
}

Status MatrixDiffusionChernoff::apply_into(double tau, std::span<const double> src, const Grid1D<double>& src_grid,
                                           std::span<double> dst, MatrixStepWorkspace& ws) const {
  QV_TRY(prepare(tau, src_grid, ws.plans[0], ws));
  apply_prepared(ws.plans[0], src, dst, ws);
  return ok_status();
}

Status MatrixDiffusionChernoff::prepare(double tau, const Grid1D<double>& grid, MatrixStepPlan& plan,
                                        MatrixStepWorkspace& ws) const {
  if (!std::isfinite(tau) || tau < 0.0) return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const std::size_t n = grid.n;
  if (n < 2) panic("MatrixDiffusionChernoff::prepare: fewer than 2 nodes");
  plan.n = n;
  plan.identity = tau == 0.0;
  if (plan.identity) return ok_status();
  const double h = grid.spacing();
  plan.r.resize(n);
  plan.e.resize(n - 1);
  plan.f.resize(n);
  ws.lower.resize(n);
  ws.upper.resize(n);

  // Fields, reaction matrices (a node whose C equals its predecessor's bit for
  // bit reuses that node's exponential) and the unscaled blocks A -+ (h/2) B
  // with their largest entry.
  const double half = 0.5 * tau;
  const double half_h = 0.5 * h;
  double largest = 0.0;
  Mat2 c_prev;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) * h + grid.xmin;
    const Mat2 a = evaluate(a_, x);
    const Mat2 b = evaluate(b_, x);
    const Mat2 c = evaluate(c_, x);
    if (k > 0 && same_bits(c, c_prev))
      plan.r[k] = plan.r[k - 1];
    else
      plan.r[k] = exp_m2(scaled(half, c));
    c_prev = c;
    const Mat2 hb = scaled(half_h, b);
    ws.lower[k] = k == 0 ? Mat2{} : Mat2{a.m00 - hb.m00, a.m01 - hb.m01, a.m10 - hb.m10, a.m11 - hb.m11};
    ws.upper[k] = k + 1 == n ? Mat2{} : Mat2{a.m00 + hb.m00, a.m01 + hb.m01, a.m10 + hb.m10, a.m11 + hb.m11};
    largest = std::max({largest, max_abs(ws.lower[k]), max_abs(ws.upper[k])});
  }

  // G = tau * 2^m / (2 h^2), 2^m <= largest < 2^(m+1), from mantissas and
  // exponents so that no intermediate overflows or underflows.  G <= 1: the
  // blocks are G * (block / 2^m) and the identity weighs 1; G > 1: the system
  // divided by G, blocks block / 2^m and weight 1/G (0 once G is beyond the
  // double range: the limit of the step).  A non-finite field gives NaN.
  double scale = 0.0;
  plan.weight = 1.0;
  int m = 0;
  if (!std::isfinite(largest)) {
    scale = plan.weight = std::numeric_limits<double>::quiet_NaN();
  } else if (largest > 0.0) {
    m = std::ilogb(largest);
    int te = 0, he = 0;
    const double tm = std::frexp(tau, &te);
    const double hm = std::frexp(h, &he);
    const double mant = ((0.5 * tm) / hm) / hm;  // in (1/8, 2)
    const long exp2 = static_cast<long>(te) + m - 2L * he;
    if (exp2 <= 4 && std::ldexp(mant, static_cast<int>(exp2)) <= 1.0) {
      scale = std::ldexp(mant, static_cast<int>(exp2));
    } else {
      scale = 1.0;
      plan.weight = std::ldexp(1.0 / mant, static_cast<int>(-std::min(exp2, 4000L)));
    }
  }
  // scale * 2^-m as one factor while 2^-m is a normal number (every field
  // not below 1e-300 or so); the exact two-step form otherwise.
  const bool one_factor = m > -1000;
  const double factor = one_factor ? scale * std::ldexp(1.0, -m) : 0.0;
  const auto block = [&](const Mat2& unscaled) {
    if (one_factor)
      return Mat2{factor * unscaled.m00, factor * unscaled.m01, factor * unscaled.m10, factor * unscaled.m11};
    return Mat2{scale * std::ldexp(unscaled.m00, -m), scale * std::ldexp(unscaled.m01, -m),
                scale * std::ldexp(unscaled.m10, -m), scale * std::ldexp(unscaled.m11, -m)};
  };

  // Pivots P_k = w (I + L_k E_{k-1}) + U_k, E_k = P_k^{-1} (I + L_k E_{k-1}),
  // f_k = P_k^{-1} L_k; the last row's (I + L E)^{-1} L.
  const double w = plan.weight;
  Mat2 e_prev;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const Mat2 l = block(ws.lower[k]);
    const Mat2 u = block(ws.upper[k]);
    const Mat2 le = mul(l, e_prev);
    const Mat2 num{1.0 + le.m00, le.m01, le.m10, 1.0 + le.m11};
    const Mat2 p{w * num.m00 + u.m00, w * num.m01 + u.m01, w * num.m10 + u.m10, w * num.m11 + u.m11};
    QV_ASSIGN_OR_RETURN(const Mat2 pinv, mat_inv_m2(p));
    plan.e[k] = mul(pinv, num);
    plan.f[k] = mul(pinv, l);
    e_prev = plan.e[k];
  }
  const Mat2 l = block(ws.lower[n - 1]);
  const Mat2 le = mul(l, e_prev);
  QV_ASSIGN_OR_RETURN(const Mat2 qinv, mat_inv_m2(Mat2{1.0 + le.m00, le.m01, le.m10, 1.0 + le.m11}));
  plan.f[n - 1] = mul(qinv, l);
  return ok_status();
}

void MatrixDiffusionChernoff::apply_prepared(const MatrixStepPlan& plan, std::span<const double> src,
                                             std::span<double> dst, MatrixStepWorkspace& ws) {
  const std::size_t n = plan.n;
  if (n < 2 || src.size() / 2 < n || dst.size() / 2 < n)
    panic("MatrixDiffusionChernoff::apply_into: state shorter than 2n values");
  if (plan.identity) {
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(2 * n), dst.begin());
    return;
  }
  ws.v.resize(n);
  ws.d.resize(n);

  // First reaction half step, and the largest value of the line.
  double vmax = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    ws.v[k] = mul(plan.r[k], Vec2{src[2 * k], src[2 * k + 1]});
    vmax = std::max({vmax, std::fabs(ws.v[k].v0), std::fabs(ws.v[k].v1)});
  }
  // The solve's intermediates stay below about 4 (n + 2) vmax; a line that
  // could overflow there is solved scaled by a power of two (exact).
  int shift = 0;
  const double limit = std::ldexp(1.0, 1016) / static_cast<double>(n + 2);
  if (std::isfinite(vmax) && vmax > limit) {
    shift = std::ilogb(vmax) - std::ilogb(limit) + 1;
    for (Vec2& v : ws.v) v = Vec2{std::ldexp(v.v0, -shift), std::ldexp(v.v1, -shift)};
  }

  // Forward: d_k = E_k (v_k - v_{k+1}) + f_k d_{k-1}, the elimination's
  // right-hand side taken in differences of v.
  Vec2 d_prev;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const Vec2 step = sub(ws.v[k], ws.v[k + 1]);
    const Vec2 a = mul(plan.e[k], step);
    const Vec2 b = mul(plan.f[k], d_prev);
    ws.d[k] = Vec2{a.v0 + b.v0, a.v1 + b.v1};
    d_prev = ws.d[k];
  }
  // Backward: e = (I - tau/2 L)^{-1} v - v, then w = v + 2e and the second
  // reaction half step.
  const double w = plan.weight;
  Vec2 e = mul(plan.f[n - 1], d_prev);
  const auto emit = [&](std::size_t k, const Vec2& ek) {
    const Vec2& v = ws.v[k];
    const Vec2 out = mul(plan.r[k], Vec2{v.v0 + 2.0 * ek.v0, v.v1 + 2.0 * ek.v1});
    if (shift == 0) {
      dst[2 * k] = out.v0;
      dst[2 * k + 1] = out.v1;
    } else {
      dst[2 * k] = std::ldexp(out.v0, shift);
      dst[2 * k + 1] = std::ldexp(out.v1, shift);
    }
  };
  emit(n - 1, e);
  for (std::size_t k = n - 1; k-- > 0;) {
    const Vec2 up = sub(ws.v[k + 1], ws.v[k]);
    const Vec2 ee = mul(plan.e[k], e);
    e = Vec2{(up.v0 + e.v0) + w * (ws.d[k].v0 - ee.v0), (up.v1 + e.v1) + w * (ws.d[k].v1 - ee.v1)};
    emit(k, e);
  }
}

void matrix_sweep_lines(std::span<double> values, const MatrixStepPlan& plan, const MatrixLines& lines,
                        MatrixStepWorkspace& ws) {
  const std::size_t n = plan.n;
  if (n == 0 || lines.n_outer == 0 || lines.n_inner == 0) return;
  const std::size_t nodes = values.size() / 2;
  const std::size_t last = (lines.n_outer - 1) * lines.outer_stride + (lines.n_inner - 1) * lines.inner_stride +
                           (n - 1) * lines.node_stride;
  if (last >= nodes) panic("matrix_sweep_lines: a line reaches beyond the values");
  ws.line.resize(2 * n);
  ws.line_out.resize(2 * n);
  for (std::size_t o = 0; o < lines.n_outer; ++o)
    for (std::size_t i = 0; i < lines.n_inner; ++i) {
      const std::size_t base = o * lines.outer_stride + i * lines.inner_stride;
      for (std::size_t m = 0; m < n; ++m) {
        const std::size_t at = 2 * (base + m * lines.node_stride);
        ws.line[2 * m] = values[at];
        ws.line[2 * m + 1] = values[at + 1];
      }
      MatrixDiffusionChernoff::apply_prepared(plan, ws.line, ws.line_out, ws);
      for (std::size_t m = 0; m < n; ++m) {
        const std::size_t at = 2 * (base + m * lines.node_stride);
        values[at] = ws.line_out[2 * m];
        values[at + 1] = ws.line_out[2 * m + 1];
      }
    }
}

Status matrix_sweep_lines(std::span<double> values, const MatrixDiffusionChernoff& kernel, const MatrixLines& lines,
                          double tau, MatrixStepWorkspace& ws) {
  QV_TRY(kernel.prepare(tau, kernel.grid(), ws.plans[0], ws));
  matrix_sweep_lines(values, ws.plans[0], lines, ws);
  return ok_status();
}

namespace {

// Runs `legs` on the values in place.  One Crank-Nicolson leg can triple the
// largest value on its way (w = 2 mean - v) though the next leg undoes it, so
// a state within 2^14 of the overflow threshold is stepped scaled down by a
// power of two and scaled back at the end; only a result beyond the double
// range then overflows.
template <class Legs>
void run_legs_scaled(std::vector<double>& values, Legs legs) {
  double vmax = 0.0;
  for (const double v : values) vmax = std::max(vmax, std::fabs(v));
  const double limit = std::ldexp(1.0, 1010);
  if (!(std::isfinite(vmax) && vmax > limit)) {
    legs();
    return;
  }
  const int shift = std::ilogb(vmax) - 1009;
  for (double& v : values) v = std::ldexp(v, -shift);
  legs();
  for (double& v : values) v = std::ldexp(v, shift);
}

// The legs of the lifted steps on values already copied into place.
void sweep_2d(std::vector<double>& values, std::size_t nx, std::size_t ny, MatrixStepWorkspace& ws) {
  const MatrixLines rows{ny, nx, 1, 0, 1};
  const MatrixLines columns{1, 0, nx, 1, nx};
  run_legs_scaled(values, [&] {
    matrix_sweep_lines(values, ws.plans[0], rows, ws);
    matrix_sweep_lines(values, ws.plans[1], columns, ws);
    matrix_sweep_lines(values, ws.plans[0], rows, ws);
  });
}

void sweep_3d(std::vector<double>& values, std::size_t nx, std::size_t ny, std::size_t nz, MatrixStepWorkspace& ws) {
  const std::size_t plane = nx * ny;
  const MatrixLines xs{nz, plane, ny, nx, 1};
  const MatrixLines ys{nz, plane, nx, 1, nx};
  const MatrixLines zs{ny, nx, nx, 1, plane};
  run_legs_scaled(values, [&] {
    matrix_sweep_lines(values, ws.plans[0], xs, ws);
    matrix_sweep_lines(values, ws.plans[1], ys, ws);
    matrix_sweep_lines(values, ws.plans[2], zs, ws);
    matrix_sweep_lines(values, ws.plans[1], ys, ws);
    matrix_sweep_lines(values, ws.plans[0], xs, ws);
  });
}

}  // namespace

Result<MatrixDiffusionChernoff2D> MatrixDiffusionChernoff2D::create(const Grid1D<double>& x, const Grid1D<double>& y,
                                                                    double a_diag, double c_coupling) {
  const double c = c_coupling / 2.0;
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff kx, MatrixDiffusionChernoff::create(x, a_diag, c));
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff ky, MatrixDiffusionChernoff::create(y, a_diag, c));
  return MatrixDiffusionChernoff2D{std::move(kx), std::move(ky)};
}

Status MatrixDiffusionChernoff2D::prepare(double tau, const MatrixGridFn2D&, MatrixStepWorkspace& ws) const {
  QV_TRY(x.prepare(0.5 * tau, x.grid(), ws.plans[0], ws));
  return y.prepare(tau, y.grid(), ws.plans[1], ws);
}

void MatrixDiffusionChernoff2D::apply_prepared(const MatrixGridFn2D& src, MatrixGridFn2D& dst,
                                               MatrixStepWorkspace& ws) const {
  dst = src;
  sweep_2d(dst.values, src.x.n, src.y.n, ws);
}

Status MatrixDiffusionChernoff2D::apply_into(double tau, const MatrixGridFn2D& src, MatrixGridFn2D& dst,
                                             MatrixStepWorkspace& ws) const {
  dst = src;
  QV_TRY(prepare(tau, src, ws));
  sweep_2d(dst.values, src.x.n, src.y.n, ws);
  return ok_status();
}

Result<MatrixDiffusionChernoff3D> MatrixDiffusionChernoff3D::create(const Grid1D<double>& x, const Grid1D<double>& y,
                                                                    const Grid1D<double>& z, double a_diag,
                                                                    double c_coupling) {
  const double c = c_coupling / 3.0;
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff kx, MatrixDiffusionChernoff::create(x, a_diag, c));
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff ky, MatrixDiffusionChernoff::create(y, a_diag, c));
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff kz, MatrixDiffusionChernoff::create(z, a_diag, c));
  return MatrixDiffusionChernoff3D{std::move(kx), std::move(ky), std::move(kz)};
}

Status MatrixDiffusionChernoff3D::prepare(double tau, const MatrixGridFn3D&, MatrixStepWorkspace& ws) const {
  const double half = 0.5 * tau;
  QV_TRY(x.prepare(half, x.grid(), ws.plans[0], ws));
  QV_TRY(y.prepare(half, y.grid(), ws.plans[1], ws));
  return z.prepare(tau, z.grid(), ws.plans[2], ws);
}

void MatrixDiffusionChernoff3D::apply_prepared(const MatrixGridFn3D& src, MatrixGridFn3D& dst,
                                               MatrixStepWorkspace& ws) const {
  dst = src;
  sweep_3d(dst.values, src.x.n, src.y.n, src.z.n, ws);
}

Status MatrixDiffusionChernoff3D::apply_into(double tau, const MatrixGridFn3D& src, MatrixGridFn3D& dst,
                                             MatrixStepWorkspace& ws) const {
  dst = src;
  QV_TRY(prepare(tau, src, ws));
  sweep_3d(dst.values, src.x.n, src.y.n, src.z.n, ws);
  return ok_status();
}

Result<std::vector<double>> evolve_matrix_diffusion(std::span<const Grid1D<double>> axes, double a_diag,
                                                    double c_coupling, std::vector<double> values, double tau,
                                                    std::size_t n_steps) {
  switch (axes.size()) {
    case 1: {
      QV_ASSIGN_OR_RETURN(const MatrixDiffusionChernoff k, MatrixDiffusionChernoff::create(axes[0], a_diag, c_coupling));
      QV_ASSIGN_OR_RETURN(MatrixGridFn1D out,
                          evolve_matrix_state(k, MatrixGridFn1D{axes[0], std::move(values)}, tau, n_steps));
      return std::move(out.values);
    }
    case 2: {
      QV_ASSIGN_OR_RETURN(const MatrixDiffusionChernoff2D k,
                          MatrixDiffusionChernoff2D::create(axes[0], axes[1], a_diag, c_coupling));
      QV_ASSIGN_OR_RETURN(MatrixGridFn2D out,
                          evolve_matrix_state(k, MatrixGridFn2D{axes[0], axes[1], std::move(values)}, tau, n_steps));
      return std::move(out.values);
    }
    case 3: {
      QV_ASSIGN_OR_RETURN(const MatrixDiffusionChernoff3D k,
                          MatrixDiffusionChernoff3D::create(axes[0], axes[1], axes[2], a_diag, c_coupling));
      QV_ASSIGN_OR_RETURN(MatrixGridFn3D out,
                          evolve_matrix_state(k, MatrixGridFn3D{axes[0], axes[1], axes[2], std::move(values)}, tau,
                                              n_steps));
      return std::move(out.values);
    }
    default:
      panic("evolve_matrix_diffusion: 1, 2 or 3 axes");
  }
}

}  // namespace quorvane
