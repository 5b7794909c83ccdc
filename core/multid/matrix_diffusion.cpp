#include "multid/matrix_diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

bool same_bits(const Mat2& p, const Mat2& q) { return std::memcmp(&p, &q, sizeof(Mat2)) == 0; }

Mat2 evaluate(const MatrixField& field, double x) {
  Mat2 m;
  field(x, m);
  return m;
}

}  // namespace

Result<Mat2> mat_inv_m2(const Mat2& p) {
  const double det = p.m00 * p.m11 - p.m01 * p.m10;
  if (det == 0.0) return Err(CoreError::domain_violation("mat_inv_m2: singular matrix (det=0)", 0.0));
  const double s = 1.0 / det;
  return Mat2{p.m11 * s, -p.m01 * s, -p.m10 * s, p.m00 * s};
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
  if (!std::isfinite(tau) || tau < 0.0) return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const std::size_t n = src_grid.n;
  if (n < 2 || src.size() / 2 < n || dst.size() / 2 < n)
    panic("MatrixDiffusionChernoff::apply_into: state shorter than 2n values");
  const double h = (src_grid.xmax - src_grid.xmin) / static_cast<double>(n - 1);

  ws.a.resize(n);
  ws.b.resize(n);
  ws.r.resize(n);
  ws.g.resize(n);
  ws.v.resize(n);
  ws.rhs.resize(n);
  ws.y.resize(n);

  // Coefficients and reaction matrices; a node whose C equals its
  // predecessor's bit for bit reuses that node's exponential.
  const double half = 0.5 * tau;
  Mat2 c_prev;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) * h + src_grid.xmin;
    ws.a[k] = evaluate(a_, x);
    ws.b[k] = evaluate(b_, x);
    const Mat2 c = evaluate(c_, x);
    if (k > 0 && same_bits(c, c_prev))
      ws.r[k] = ws.r[k - 1];
    else
      ws.r[k] = exp_m2(scaled(half, c));
    c_prev = c;
  }

  // First reaction half step.
  for (std::size_t k = 0; k < n; ++k) ws.v[k] = mul(ws.r[k], Vec2{src[2 * k], src[2 * k + 1]});

  // Crank-Nicolson right-hand side with the reflecting ghosts.
  const double h2 = h * h;
  const double two_h = 2.0 * h;
  for (std::size_t k = 0; k < n; ++k) {
    const Vec2& vk = ws.v[k];
    const Vec2& vm = ws.v[k == 0 ? 0 : k - 1];
    const Vec2& vp = ws.v[k + 1 == n ? n - 1 : k + 1];
    const Vec2 d2{(vp.v0 - 2.0 * vk.v0 + vm.v0) / h2, (vp.v1 - 2.0 * vk.v1 + vm.v1) / h2};
    const Vec2 d1{(vp.v0 - vm.v0) / two_h, (vp.v1 - vm.v1) / two_h};
    const Vec2 ad2 = mul(ws.a[k], d2);
    const Vec2 bd1 = mul(ws.b[k], d1);
    ws.rhs[k] = Vec2{vk.v0 + half * (ad2.v0 + bd1.v0), vk.v1 + half * (ad2.v1 + bd1.v1)};
  }

  // Block rows of (I - tau/2 L_h) w = rhs, built as the elimination reaches them.
  const double g = half / h2;
  const double q = half / two_h;
  const double tau_h2 = tau / h2;
  const auto lower = [&](std::size_t k) {
    const Mat2& a = ws.a[k];
    const Mat2& b = ws.b[k];
    return Mat2{-(g * a.m00 - q * b.m00), -(g * a.m01 - q * b.m01), -(g * a.m10 - q * b.m10),
                -(g * a.m11 - q * b.m11)};
  };
  const auto upper = [&](std::size_t k) {
    const Mat2& a = ws.a[k];
    const Mat2& b = ws.b[k];
    return Mat2{-(g * a.m00 + q * b.m00), -(g * a.m01 + q * b.m01), -(g * a.m10 + q * b.m10),
                -(g * a.m11 + q * b.m11)};
  };
  const auto diag = [&](std::size_t k) {
    const Mat2& a = ws.a[k];
    const Mat2& b = ws.b[k];
    if (k == 0)
      return Mat2{1.0 + g * a.m00 + q * b.m00, g * a.m01 + q * b.m01, g * a.m10 + q * b.m10,
                  1.0 + g * a.m11 + q * b.m11};
    if (k + 1 == n)
      return Mat2{1.0 + g * a.m00 - q * b.m00, g * a.m01 - q * b.m01, g * a.m10 - q * b.m10,
                  1.0 + g * a.m11 - q * b.m11};
    return Mat2{1.0 + tau_h2 * a.m00, tau_h2 * a.m01, tau_h2 * a.m10, 1.0 + tau_h2 * a.m11};
  };

  // Block elimination: forward sweep, then back substitution (w in y).
  {
    QV_ASSIGN_OR_RETURN(const Mat2 pinv, mat_inv_m2(diag(0)));
    ws.g[0] = mul(pinv, upper(0));
    ws.y[0] = mul(pinv, ws.rhs[0]);
  }
  for (std::size_t k = 1; k < n; ++k) {
    const Mat2 l = lower(k);
    const Mat2 lg = mul(l, ws.g[k - 1]);
    const Mat2 d = diag(k);
    const Mat2 p{d.m00 - lg.m00, d.m01 - lg.m01, d.m10 - lg.m10, d.m11 - lg.m11};
    QV_ASSIGN_OR_RETURN(const Mat2 pinv, mat_inv_m2(p));
    if (k + 1 < n) ws.g[k] = mul(pinv, upper(k));
    ws.y[k] = mul(pinv, sub(ws.rhs[k], mul(l, ws.y[k - 1])));
  }
  for (std::size_t k = n - 1; k-- > 0;) ws.y[k] = sub(ws.y[k], mul(ws.g[k], ws.y[k + 1]));

  // Second reaction half step.
  for (std::size_t k = 0; k < n; ++k) {
    const Vec2 out = mul(ws.r[k], ws.y[k]);
    dst[2 * k] = out.v0;
    dst[2 * k + 1] = out.v1;
  }
  return ok_status();
}

Status matrix_sweep_lines(std::span<double> values, const MatrixDiffusionChernoff& kernel, const MatrixLines& lines,
                          double tau, MatrixStepWorkspace& ws) {
  const std::size_t n = kernel.grid().n;
  if (n == 0) return ok_status();
  const std::size_t nodes = values.size() / 2;
  if (lines.n_outer > 0 && lines.n_inner > 0) {
    const std::size_t last = (lines.n_outer - 1) * lines.outer_stride + (lines.n_inner - 1) * lines.inner_stride +
                             (n - 1) * lines.node_stride;
    if (last >= nodes) panic("matrix_sweep_lines: a line reaches beyond the values");
  }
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
      QV_TRY(kernel.apply_into(tau, ws.line, kernel.grid(), ws.line_out, ws));
      for (std::size_t m = 0; m < n; ++m) {
        const std::size_t at = 2 * (base + m * lines.node_stride);
        values[at] = ws.line_out[2 * m];
        values[at + 1] = ws.line_out[2 * m + 1];
      }
    }
  return ok_status();
}

Result<MatrixDiffusionChernoff2D> MatrixDiffusionChernoff2D::create(const Grid1D<double>& x, const Grid1D<double>& y,
                                                                    double a_diag, double c_coupling) {
  const double c = c_coupling / 2.0;
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff kx, MatrixDiffusionChernoff::create(x, a_diag, c));
  QV_ASSIGN_OR_RETURN(MatrixDiffusionChernoff ky, MatrixDiffusionChernoff::create(y, a_diag, c));
  return MatrixDiffusionChernoff2D{std::move(kx), std::move(ky)};
}

Status MatrixDiffusionChernoff2D::apply_into(double tau, const MatrixGridFn2D& src, MatrixGridFn2D& dst,
                                             MatrixStepWorkspace& ws) const {
  dst.x = src.x;
  dst.y = src.y;
  dst.values.resize(src.values.size(), 0.0);
  std::copy(src.values.begin(), src.values.end(), dst.values.begin());
  const std::size_t nx = src.x.n, ny = src.y.n;
  const double half = 0.5 * tau;
  const MatrixLines rows{ny, nx, 1, 0, 1};
  const MatrixLines columns{1, 0, nx, 1, nx};
  QV_TRY(matrix_sweep_lines(dst.values, x, rows, half, ws));
  QV_TRY(matrix_sweep_lines(dst.values, y, columns, tau, ws));
  return matrix_sweep_lines(dst.values, x, rows, half, ws);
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

Status MatrixDiffusionChernoff3D::apply_into(double tau, const MatrixGridFn3D& src, MatrixGridFn3D& dst,
                                             MatrixStepWorkspace& ws) const {
  dst.x = src.x;
  dst.y = src.y;
  dst.z = src.z;
  dst.values.resize(src.values.size(), 0.0);
  std::copy(src.values.begin(), src.values.end(), dst.values.begin());
  const std::size_t nx = src.x.n, ny = src.y.n, nz = src.z.n;
  const std::size_t plane = nx * ny;
  const double half = 0.5 * tau;
  const MatrixLines xs{nz, plane, ny, nx, 1};
  const MatrixLines ys{nz, plane, nx, 1, nx};
  const MatrixLines zs{ny, nx, nx, 1, plane};
  QV_TRY(matrix_sweep_lines(dst.values, x, xs, half, ws));
  QV_TRY(matrix_sweep_lines(dst.values, y, ys, half, ws));
  QV_TRY(matrix_sweep_lines(dst.values, z, zs, tau, ws));
  QV_TRY(matrix_sweep_lines(dst.values, y, ys, half, ws));
  return matrix_sweep_lines(dst.values, x, xs, half, ws);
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
