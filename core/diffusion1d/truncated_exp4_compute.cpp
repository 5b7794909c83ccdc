/*
 * Computes, node by node, a five-point divergence-form stencil of a sampled function, evaluating
 * the coefficient four times per node, and the degree-four Taylor sum of five node arrays at one
 * index.
 */
#include "diffusion1d/truncated_exp4_compute.hpp"

namespace quorvane {

// dst must already hold at least n values, since it is indexed and not resized.
Status divergence_stencil4_into(PlainCoeff a, const GridFn1D<double>& src,
                                std::vector<double>& dst, double dx) {
  const std::size_t n = src.values.size();
  const double h = src.grid.spacing();
  const double half = 0.5 * dx;
  const double three_half = 1.5 * dx;
  const double two_dx = dx + dx;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i) * h;  // local coordinate (sample.hpp)
    const double x = r + src.grid.xmin;
    // A failing neighbour returns its error at once, leaving dst written only for earlier nodes.
    QV_ASSIGN_OR_RETURN(const double um2, stencil_neighbour(src, i, -2, r - two_dx));
    QV_ASSIGN_OR_RETURN(const double um1, stencil_neighbour(src, i, -1, r - dx));
    QV_ASSIGN_OR_RETURN(const double up1, stencil_neighbour(src, i, 1, r + dx));
    QV_ASSIGN_OR_RETURN(const double up2, stencil_neighbour(src, i, 2, r + two_dx));
    const double u0 = src.values[i];
    const double a_p32 = a(x + three_half);
    const double a_p12 = a(x + half);
    const double a_m12 = a(x - half);
    const double a_m32 = a(x - three_half);
    // With a ≡ 1, dx = 1 and u = j² around node 0: t1 = 0.25, t2 = 1.0, t3 = 2.25, and dst =
    // (−0.25 + 2.25) / 1 = 2, the exact second derivative.
    const double t1 = (up2 - up1) * a_p32 / 12.0;
    const double t2 = (up1 - u0) * (5.0 * a_p12) * 0.25 - t1;
    const double t3 = t2 - (u0 - um1) * (5.0 * a_m12) * 0.25;
    dst[i] = ((um1 - um2) * a_m32 / 12.0 + t3) / (dx * dx);
  }
  return ok_status();
}

double taylor4_at(const std::vector<double>* const arrays[5], std::size_t i, double tau) {
  const double tau2 = tau * tau;
  const double tau3 = tau * tau2;
  const double tau4 = tau * tau3;
  // Every arrays[k] must hold index i; the terms are added lowest power first.
  return ((((0.0 + (*arrays[0])[i]) + tau * (*arrays[1])[i]) + (tau2 * 0.5) * (*arrays[2])[i]) +
          (tau3 * (1.0 / 6.0)) * (*arrays[3])[i]) +
         (tau4 * (1.0 / 24.0)) * (*arrays[4])[i];
}

}  // namespace quorvane
