#include "multid/resolvent_jump_nd.hpp"

#include "diffusion1d/contour_rule.hpp"
#include "diffusion1d/resolvent_jump.hpp"
#include "foundation/finite.hpp"
#include "multid/banded_lu.hpp"

namespace quorvane {

namespace {

template <std::size_t D>
struct JumpTexts;
template <>
struct JumpTexts<2> {
  static constexpr const char* kMinNodes = "ResolventJumpChernoff2D: m_nodes must be >= 6";
  static constexpr const char* kMaxNodes = "ResolventJumpChernoff2D: m_nodes must be <= 128";
  static constexpr const char* kBand = "ResolventJumpChernoff2D: band storage N*(2*bw+1) exceeds 2^28 complex entries";
  static constexpr const char* kLength = "ResolventJumpChernoff2D::jump: g.len() != grid.len()";
};
template <>
struct JumpTexts<3> {
  static constexpr const char* kMinNodes = "ResolventJumpChernoff3D: m_nodes must be >= 6";
  static constexpr const char* kMaxNodes = "ResolventJumpChernoff3D: m_nodes must be <= 128";
  static constexpr const char* kBand = "ResolventJumpChernoff3D: band storage N*(2*bw+1) exceeds 2^28 complex entries";
  static constexpr const char* kLength = "ResolventJumpChernoff3D::jump: g.len() != grid.len()";
};

// a·b, or none when it does not fit in a size_t.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

template <std::size_t D>
Result<BandedResolventJump<D>> BandedResolventJump<D>::create(const std::array<double, D>& lo,
                                                              const std::array<double, D>& hi,
                                                              const std::array<std::size_t, D>& n,
                                                              std::size_t m_nodes) {
  using Texts = JumpTexts<D>;
  std::array<Grid1D<double>, D> axes;
  for (std::size_t d = 0; d < D; ++d) {
    QV_ASSIGN_OR_RETURN(axes[d], Grid1D<double>::create(lo[d], hi[d], n[d]));
  }
  if (m_nodes < kContourMinNodes) return Err(CoreError::domain_violation(Texts::kMinNodes, static_cast<double>(m_nodes)));
  if (m_nodes > kContourMaxNodes) return Err(CoreError::domain_violation(Texts::kMaxNodes, static_cast<double>(m_nodes)));
  // N and N·(2·bw + 1), refused before any allocation when the band is too big.
  std::size_t size = 1, bandwidth = 1, entries = 0;
  bool fits = true;
  for (std::size_t d = 0; d < D; ++d) {
    if (d + 1 == D) bandwidth = size;
    fits = fits && checked_mul(size, n[d], size);
  }
  fits = fits && checked_mul(size, 2 * bandwidth + 1, entries);
  if (!fits || entries > kMaxBandEntries) {
    // The reported count, also when it does not fit in 64 bits (finite in double precision).
    double nodes = 1.0;
    for (std::size_t d = 0; d < D; ++d) nodes *= static_cast<double>(n[d]);
    const double half_width = nodes / static_cast<double>(n[D - 1]);
    return Err(CoreError::domain_violation(Texts::kBand, nodes * (2.0 * half_width + 1.0)));
  }
  return BandedResolventJump(axes, m_nodes, size, bandwidth);
}

template <std::size_t D>
Result<std::vector<double>> BandedResolventJump<D>::jump(double t, std::span<const double> g) const {
  using Texts = JumpTexts<D>;
  QV_TRY(check_jump_time(t));
  if (m_nodes_ < kContourMinNodes)
    return Err(CoreError::domain_violation(Texts::kMinNodes, static_cast<double>(m_nodes_)));
  if (g.size() != size_) return Err(CoreError::domain_violation(Texts::kLength, static_cast<double>(g.size())));
  std::array<std::size_t, D> extents{};
  std::array<double, D> spacings{};
  for (std::size_t d = 0; d < D; ++d) {
    extents[d] = axes_[d].n;
    spacings[d] = axes_[d].spacing();
  }
  const std::size_t n = size_;
  std::vector<double> u(n);
  // u holds the zero-mean rest of g until the sum is done.
  const double mean = split_off_mean(g, u);
  std::vector<Cplx> band(n * (2 * bandwidth_ + 1));
  std::vector<Cplx> rhs(n), x(n), acc(n);
  QV_TRY(parabolic_contour_sum(
      t, m_nodes_,
      [&](Cplx z, std::span<Cplx> out) {
        assemble_banded<D>(extents, spacings, z, band);
        for (std::size_t p = 0; p < n; ++p) rhs[p] = Cplx{u[p], 0.0};
        return banded_lu_solve(band, bandwidth_, n, rhs, out);
      },
      std::span<Cplx>(x), std::span<Cplx>(acc)));
  const double kept = mean * contour_constant_factor(t, m_nodes_);
  for (std::size_t p = 0; p < n; ++p) u[p] = kept + acc[p].re;
  // Non-finite input flows through; only finite input must give a finite result.
  if (check_all_finite(g).ok()) QV_TRY(check_all_finite(u));
  return u;
}

template class BandedResolventJump<2>;
template class BandedResolventJump<3>;

}  // namespace quorvane
