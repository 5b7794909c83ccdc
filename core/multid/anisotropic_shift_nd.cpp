/*
 * Builds the tensor 5-point Gauss-Hermite rule and the two makers of AnisotropicShiftChernoffND,
 * plus its tau check. create refuses grids with fewer than 5^D nodes. It then factors the
 * diffusion tensor at every node, taken from the caller's table or the callable, and keeps the
 * largest row sum of |L| per axis. A ShiftQuadratureKernel is built from the factors, the rule and
 * pi^(-D/2), and its coefficients are tabulated. unit builds a kernel with no coefficients and
 * only finds its still step.
 */
#include "multid/anisotropic_shift_nd.hpp"

#include <numbers>

namespace quorvane {

template <>
double inverse_pi_power_half<2>() {
  return std::numbers::inv_pi;
}
template <>
double inverse_pi_power_half<3>() {
  return 1.0 / (std::sqrt(std::numbers::pi) * std::numbers::pi);
}

// q is read in base 5, axis 0 least significant. Example D = 2, q = 7: digits a0 = 2 and a1 = 1
// give node (0.0, -0.958572464613819) with weight w[2]*w[1].
template <std::size_t D>
void gauss_hermite5_tensor(std::vector<std::array<double, D>>& nodes, std::vector<double>& weights) {
  constexpr std::size_t m = pow5<D>();
  nodes.assign(m, std::array<double, D>{});
  weights.assign(m, 0.0);
  for (std::size_t q = 0; q < m; ++q) {
    std::size_t digits = q;
    double w = 1.0;
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t a = digits % 5;
      digits /= 5;
      nodes[q][d] = kGaussHermite5Nodes[a];
      w = d == 0 ? kGaussHermite5Weights[a] : w * kGaussHermite5Weights[a];
    }
    weights[q] = w;
  }
}

namespace {

template <std::size_t D>
Status check_node_count(const GridND<D>& grid) {
  const std::size_t n = grid.len();
  // Example: a 4 x 6 grid has 24 nodes, fewer than 25, so the refusal carries 4, 6 and 24.
  if (n >= pow5<D>()) return ok_status();
  const auto extent = [&](std::size_t d) { return static_cast<double>(grid.axes[d].n); };
  if constexpr (D == 2)
    return Err(CoreError::refusal(Refused::Sizes, kTooFewNodes2D, extent(0), extent(1), static_cast<double>(n)));
  else
    return Err(CoreError::refusal(Refused::Sizes, kTooFewNodes3D, extent(0), extent(1), extent(2),
                                  static_cast<double>(n)));
}

}  // namespace

template <std::size_t D>
Result<AnisotropicShiftChernoffND<D>> AnisotropicShiftChernoffND<D>::create(const GridND<D>& grid,
                                                                            const DiffusionFn& diffusion,
                                                                            DriftFn drift, ReactionFn reaction,
                                                                            const NodeValues& values) {
  QV_TRY(check_node_count(grid));
  const std::size_t n = grid.len();
  std::vector<CholeskyFactor<D>> factors;
  factors.reserve(n);
  WorkPoll poll;
  // The table is used only at exactly n*D*D values; any other length, empty included, falls back
  // to the callable.
  const bool from_table = values.diffusion.size() == n * D * D;
  std::array<double, D> rows{};
  for (std::size_t k = 0; k < n; ++k) {
    std::array<double, D * D> a;
    if (from_table) {
      // Row by row in the table, column by column for the factorisation.
      const double* row = values.diffusion.data() + k * D * D;
      for (std::size_t r = 0; r < D; ++r)
        for (std::size_t c = 0; c < D; ++c) a[c * D + r] = row[D * r + c];
    } else {
      a = diffusion(node_coords(grid, k));
    }
    Result<CholeskyFactor<D>> f = cholesky_lower<D>(a);
    // The pivot stays the error's value, and b gains the failing node's flat index.
    if (!f.ok()) {
      CoreError at_node = f.error();
      at_node.b = static_cast<double>(k);
      return Err(at_node);
    }
    // The largest row sum of |L| per axis (the still step's, find_still_step).
    for (std::size_t r = 0; r < D; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c <= r; ++c) sum += std::fabs(f->at(r, c));
      // Only c <= r is summed because entries above the diagonal are 0. A NaN, once taken, stays
      // in rows[r]: NaN compares false and sum is then finite.
      rows[r] = sum > rows[r] || std::isnan(sum) ? sum : rows[r];
    }
    factors.push_back(*f);
    QV_TRY(poll.tick());
  }
  std::vector<Point> nodes;
  std::vector<double> weights;
  gauss_hermite5_tensor<D>(nodes, weights);
  ShiftQuadratureKernel<D> kernel(grid, std::move(factors), std::move(drift), std::move(reaction), std::move(nodes),
                                  std::move(weights), inverse_pi_power_half<D>());
  // The row sums go along so that find_still_step does not scan the factors again.
  QV_TRY(kernel.tabulate_coefficients(values.tables, rows));
  return AnisotropicShiftChernoffND(std::move(kernel));
}

template <std::size_t D>
Result<AnisotropicShiftChernoffND<D>> AnisotropicShiftChernoffND<D>::unit(const GridND<D>& grid) {
  QV_TRY(check_node_count(grid));
  std::vector<Point> nodes;
  std::vector<double> weights;
  gauss_hermite5_tensor<D>(nodes, weights);
  // With no factors, drift or reaction, the kernel indexes its coordinates for the pass route;
  // there is nothing to tabulate, so only the still step is found.
  ShiftQuadratureKernel<D> kernel(grid, {}, {}, {}, std::move(nodes), std::move(weights), inverse_pi_power_half<D>());
  QV_TRY(kernel.find_still_step());
  return AnisotropicShiftChernoffND(std::move(kernel));
}

template <std::size_t D>
Status AnisotropicShiftChernoffND<D>::apply_into(double tau, const GridFnND<double, D>& src,
                                                 std::span<double> dst) const {
  // A fresh work per call carries nothing between steps; an evolution should keep one work and use
  // the four-argument form.
  ShiftStepWork work;
  return apply_into(tau, src, dst, work);
}

template <std::size_t D>
Status AnisotropicShiftChernoffND<D>::apply_into(double tau, const GridFnND<double, D>& src, std::span<double> dst,
                                                 ShiftStepWork& work) const {
  // -0.0 passes because -0.0 >= 0.0 holds; NaN and infinities fail isfinite.
  if (!std::isfinite(tau) || !(tau >= 0.0))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  return kernel_.apply_into(tau, src, dst, work);
}

template void gauss_hermite5_tensor<2>(std::vector<std::array<double, 2>>&, std::vector<double>&);
template void gauss_hermite5_tensor<3>(std::vector<std::array<double, 3>>&, std::vector<double>&);
template class AnisotropicShiftChernoffND<2>;
template class AnisotropicShiftChernoffND<3>;

}  // namespace quorvane
