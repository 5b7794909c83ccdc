/*
 * Advances a function on the (x, v) plane by one palindromic Kolmogorov step. A half transport
 * shifts each v-row along x into work.buf. The diffusion then steps each v-line from buf into dst.
 * A second half transport goes from dst through buf and is copied back into dst. evolve_kolmogorov
 * checks the bracket, builds the state and repeats this step through run_chart_steps, sharing one
 * KolmogorovWork across every step.
 */
#include "hypoelliptic/kolmogorov.hpp"

#include <cmath>
#include <utility>

#include "foundation/sample.hpp"
#include "foundation/step_range.hpp"
#include "hypoelliptic/chart_steps.hpp"

namespace quorvane {

Status KolmogorovHypoelliptic::drift_half_step(const GridFn2D<double>& source, std::vector<double>& out, double s,
                                               GridFn1D<double>& row) {
  const Grid1D<double>& gx = source.grid.x;
  const Grid1D<double>& gv = source.grid.y;
  const std::size_t nx = gx.n, nv = gv.n;
  const double dx = gx.spacing();
  const double dv = gv.spacing();
  row.grid = gx;
  row.grid.interp = InterpKind::septic_hermite();
  row.values.resize(nx);
  for (std::size_t j = 0; j < nv; ++j) {
    // The shift is v_j·s. For example, v_j = -2 and s = 0.05 give c = -0.1, so node i reads the
    // row at i·dx + 0.1.
    const double c = (static_cast<double>(j) * dv + gv.xmin) * s;
    const double* src = source.values.data() + j * nx;
    // The row is copied into the septic Hermite buffer because the sampler reads the whole row,
    // while the writes go to out.
    std::copy(src, src + nx, row.values.begin());
    // The foot x_i − c at its local coordinate (x − xmin, sample.hpp).
    for (std::size_t i = 0; i < nx; ++i) {
      QV_ASSIGN_OR_RETURN(const double v, step_sample_local(row, static_cast<double>(i) * dx - c));
      out[j * nx + i] = v;
    }
  }
  return ok_status();
}

Status KolmogorovHypoelliptic::apply_into(const CarnotFields&, double tau, const GridFn2D<double>& src,
                                          GridFn2D<double>& dst, KolmogorovWork& work) {
  if (!std::isfinite(tau) || tau < 0.0)
    return Err(CoreError::domain_violation("tau must be finite and non-negative", tau));
  const DiffusionChernoff diffusion{CoeffSource::functions(&coef_one_half, &coef_zero, &coef_zero), src.grid.y,
                                    0.5};
  // Both parts' reach before any value is written: the transport moves a row
  // by up to max|v|·τ/2 along x, the diffusion samples 2·sqrt(3τ/2) along v.
  const Grid1D<double>& gx = src.grid.x;
  const Grid1D<double>& gv = src.grid.y;
  // max|v| comes from the grid's ends. For example, v in [-3, 1] gives a reach of 3·τ/2 along x.
  QV_TRY(check_step_reach(std::fmax(std::fabs(gv.xmin), std::fabs(gv.xmax)) * (0.5 * tau), gx.spacing()));
  QV_TRY(check_kernel_reach(diffusion, tau, gv.spacing()));
  const std::size_t nx = src.grid.nx(), nv = src.grid.ny();
  work.buf.resize(nx * nv);
  dst.grid = src.grid;
  dst.values.resize(nx * nv);
  // The first half transport reads src and writes only work.buf, so src stays unchanged.
  QV_TRY(drift_half_step(src, work.buf, 0.5 * tau, work.row));

  // Diffusion ½∂²_v along every v-line, from the transported values.
  work.line.grid = src.grid.y;
  work.line.values.resize(nv);
  for (std::size_t i = 0; i < nx; ++i) {
    // x runs fastest, so a v-line is gathered with stride nx.
    for (std::size_t k = 0; k < nv; ++k) work.line.values[k] = work.buf[i + k * nx];
    QV_TRY(diffusion.apply_into(tau, work.line, work.line_out, work.pool));
    for (std::size_t k = 0; k < nv; ++k) dst.values[i + k * nx] = work.line_out.values[k];
  }

  // Second half transport, from dst through buf back into dst.
  QV_TRY(drift_half_step(dst, work.buf, 0.5 * tau, work.row));
  // After this copy, dst holds the full step T(τ/2)∘D(τ)∘T(τ/2) applied to src.
  std::copy(work.buf.begin(), work.buf.end(), dst.values.begin());
  return ok_status();
}

Result<std::vector<double>> evolve_kolmogorov(const Grid2D<double>& grid, std::vector<double> values,
                                              std::size_t n_steps, double tau) {
  QV_ASSIGN_OR_RETURN(const CarnotFields fields, check_hormander_bracket(std::make_unique<KolmogorovX1>()));
  QV_ASSIGN_OR_RETURN(GridFn2D<double> a, GridFn2D<double>::create(grid, std::move(values)));
  KolmogorovWork work;
  return run_chart_steps(std::move(a), n_steps, tau,
                         [&](double t, const GridFn2D<double>& src, GridFn2D<double>& dst) {
                           return KolmogorovHypoelliptic::apply_into(fields, t, src, dst, work);
                         });
}

}  // namespace quorvane
