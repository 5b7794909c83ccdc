/*
 * Builds the complex band matrix of zI − A for unit diffusion on a 2-D or 3-D grid, solves it by
 * the shared no-pivot band elimination, and uses one assembly and one solve per contour node to
 * evaluate the contour jump of g. The mean of g is split off first and carried by the rule's
 * constant factor, so the solves see only the zero-mean rest. Only the real part of the
 * accumulated sum is kept.
 */
#include "multid/banded_lu.hpp"

#include <algorithm>

#include "foundation/finite.hpp"

namespace quorvane {

template <std::size_t D>
void assemble_banded(const std::array<std::size_t, D>& extents, const std::array<double, D>& spacings, Cplx z,
                     std::span<Cplx> band) {
  // Strides put x fastest, so the last axis's stride is the product of all the other extents, and
  // that is the half-bandwidth.
  std::array<double, D> inv_sq{};
  std::array<std::size_t, D> stride{};
  std::size_t n = 1;
  for (std::size_t d = 0; d < D; ++d) {
    inv_sq[d] = 1.0 / (spacings[d] * spacings[d]);
    stride[d] = n;
    n *= extents[d];
  }
  // Example: extents {3, 4} give strides {1, 3}, n = 12, bw = 3 and width = 7.
  const std::size_t bw = stride[D - 1];
  const std::size_t width = 2 * bw + 1;
  // Only existing neighbours are written below, so this fill leaves every other entry at zero,
  // including the slots of end rows that would reach past the matrix.
  std::fill(band.begin(), band.end(), Cplx{});
  std::array<std::size_t, D> idx{};
  for (std::size_t p = 0; p < n; ++p) {
    Cplx* row = band.data() + p * width;
    // Example with extents {3, 4}: node p = 4 has idx {1, 1} and is inside on both axes, so diag =
    // z.re + 2/hx² + 2/hy², with neighbours at offsets 2 and 4 (x) and 0 and 6 (y).
    double diag = z.re;
    for (std::size_t d = 0; d < D; ++d) {
      const bool first = idx[d] == 0;
      const bool last = idx[d] + 1 == extents[d];
      diag = diag + ((first || last) ? 1.0 : 2.0) * inv_sq[d];
      if (!first) row[bw - stride[d]] = Cplx{-inv_sq[d], 0.0};
      if (!last) row[bw + stride[d]] = Cplx{-inv_sq[d], 0.0};
    }
    // Only the diagonal carries z's imaginary part; every off-diagonal entry is real.
    row[bw] = Cplx{diag, z.im};
    // Advances idx like a counter with axis 0 fastest, so idx always matches p = Σ
    // idx[d]·stride[d].
    for (std::size_t d = 0; d < D; ++d) {
      if (++idx[d] < extents[d]) break;
      idx[d] = 0;
    }
  }
}

template void assemble_banded<2>(const std::array<std::size_t, 2>&, const std::array<double, 2>&, Cplx,
                                 std::span<Cplx>);
template void assemble_banded<3>(const std::array<std::size_t, 3>&, const std::array<double, 3>&, Cplx,
                                 std::span<Cplx>);

namespace {

// The complex scalar of the elimination: quotients by cdiv_scaled, the pivot
// test of the contour solvers.
struct ComplexBandOps {
  static double magnitude(Cplx a) { return cabs(a); }
  static bool usable(double magnitude) { return usable_pivot(magnitude); }
  static Cplx mul(Cplx a, Cplx b) { return cmul(a, b); }
  static Cplx sub(Cplx a, Cplx b) { return Cplx{a.re - b.re, a.im - b.im}; }
  static Cplx div(Cplx a, Cplx b) { return cdiv_scaled(a, b); }
  static Cplx one() { return Cplx{1.0, 0.0}; }
};

}  // namespace

Status banded_lu_solve(std::span<Cplx> band, std::size_t bw, std::size_t n, std::span<Cplx> rhs, std::span<Cplx> x) {
  return band_eliminate_and_solve<Cplx, ComplexBandOps>(band, bw, n, rhs, x);
}

template <std::size_t D>
Result<std::vector<double>> banded_contour_jump(const std::array<std::size_t, D>& extents,
                                                const std::array<double, D>& spacings, std::size_t m_nodes,
                                                double t, std::span<const double> g) {
  const std::size_t n = g.size();
  // Assumes g holds the product of the extents, so this equals the last-axis stride that
  // assemble_banded uses.
  const std::size_t bw = n / extents[D - 1];
  std::vector<double> u(n);
  // u holds the zero-mean rest of g until the sum is done.
  const double mean = split_off_mean(g, u);
  // The band and vectors are allocated once and reused by every contour node.
  std::vector<Cplx> band(n * (2 * bw + 1));
  std::vector<Cplx> rhs(n), x(n), acc(n);
  QV_TRY(parabolic_contour_sum(
      t, m_nodes,
      [&](Cplx z, std::span<Cplx> out) {
        // The solve overwrites band and rhs in place, so both are rebuilt from z and u for each
        // node before solving.
        assemble_banded<D>(extents, spacings, z, band);
        for (std::size_t p = 0; p < n; ++p) rhs[p] = Cplx{u[p], 0.0};
        return banded_lu_solve(band, bw, n, rhs, out);
      },
      std::span<Cplx>(x), std::span<Cplx>(acc)));
  const double kept = mean * contour_constant_factor(t, m_nodes);
  for (std::size_t p = 0; p < n; ++p) u[p] = kept + acc[p].re;
  // The finiteness of the result is checked only when g itself is finite; a non-finite g passes
  // through without this error.
  if (check_all_finite(g).ok()) QV_TRY(check_all_finite(u));
  return u;
}

template Result<std::vector<double>> banded_contour_jump<2>(const std::array<std::size_t, 2>&,
                                                            const std::array<double, 2>&, std::size_t, double,
                                                            std::span<const double>);
template Result<std::vector<double>> banded_contour_jump<3>(const std::array<std::size_t, 3>&,
                                                            const std::array<double, 3>&, std::size_t, double,
                                                            std::span<const double>);

}  // namespace quorvane
