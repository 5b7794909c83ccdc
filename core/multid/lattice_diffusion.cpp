/*
 * Turns a symmetric matrix sigma (stored column by column) into lattice stencils in 2-D or 3-D. An
 * obtuse superbase yields Selling's decomposition, D(D+1)/2 weights mu on integer directions e,
 * with sigma = Σ mu·e·eᵀ for positive definite sigma. lattice_diffusion_rule folds the terms along
 * ±one axis into per-axis lines and gives each other direction a share of the total weight.
 * line_taps spreads a five-node Gauss–Hermite rule of a given variance onto integer offsets.
 * positive_semidefinite tests principal minors.
 */
#include "multid/lattice_diffusion.hpp"

#include <algorithm>
#include <utility>

#include "foundation/merged_taps.hpp"
#include "multid/anisotropic_shift_nd.hpp"

namespace quorvane {

namespace {

template <std::size_t D>
using Vec = std::array<std::int64_t, D>;

// xᵀ·s·y for integer vectors (s column by column).
template <std::size_t D>
double form(const std::array<double, D * D>& s, const Vec<D>& x, const Vec<D>& y) {
  double sum = 0.0;
  for (std::size_t c = 0; c < D; ++c) {
    double col = 0.0;
    // col is column c of s dotted with x, so sum gathers (xᵀ·s)_c·y_c.
    for (std::size_t r = 0; r < D; ++r) col += s[c * D + r] * static_cast<double>(x[r]);
    sum += col * static_cast<double>(y[c]);
  }
  return sum;
}

template <std::size_t D>
Vec<D> negate(const Vec<D>& a) {
  Vec<D> r{};
  for (std::size_t d = 0; d < D; ++d) r[d] = -a[d];
  return r;
}

template <std::size_t D>
Vec<D> add(const Vec<D>& a, const Vec<D>& b) {
  Vec<D> r{};
  for (std::size_t d = 0; d < D; ++d) r[d] = a[d] + b[d];
  return r;
}

// The superbase (D + 1 vectors summing to 0) reduced until every pair has
// bᵢᵀ·s·bⱼ <= 0.  A pair with a positive product is flipped: in 2-D (bᵢ, bⱼ,
// bₖ) -> (−bᵢ, bⱼ, bᵢ − bⱼ), in 3-D bᵢ -> −bᵢ and the two others gain bᵢ;
// each flip lowers Σ bᵢᵀ·s·bᵢ, so for positive definite s it ends.
template <std::size_t D>
std::array<Vec<D>, D + 1> obtuse_superbase(const std::array<double, D * D>& s) {
  std::array<Vec<D>, D + 1> b{};
  // Start from the unit vectors and their negated sum, which is a superbase for any s.
  for (std::size_t d = 0; d < D; ++d) {
    b[d][d] = 1;
    b[D][d] = -1;
  }
  // After 256 rounds the superbase is returned as it stands, flips left or not.
  for (int round = 0; round < 256; ++round) {
    double worst = 0.0;
    std::size_t wi = 0, wj = 0;
    for (std::size_t i = 0; i < D + 1; ++i)
      for (std::size_t j = i + 1; j < D + 1; ++j) {
        const double v = form<D>(s, b[i], b[j]);
        if (v > worst) {
          worst = v;
          wi = i;
          wj = j;
        }
      }
    // A NaN product fails v > worst, so it is never chosen for a flip.
    if (!(worst > 0.0)) break;
    const Vec<D> bi = b[wi];
    b[wi] = negate<D>(bi);
    for (std::size_t k = 0; k < D + 1; ++k) {
      if (k == wi || k == wj) continue;
      // With s = [[1, 0.5], [0.5, 1]] the pair (e₁, e₂) has product 0.5, so the vectors become
      // (−1, 0), (0, 1), (1, −1), all of whose products are −0.5, ending the loop.
      if constexpr (D == 2)
        b[k] = add<D>(bi, negate<D>(b[wj]));
      else
        b[k] = add<D>(b[k], bi);
    }
  }
  return b;
}

}  // namespace

template <std::size_t D>
std::array<LatticeTerm<D>, D*(D + 1) / 2> selling_decomposition(const std::array<double, D * D>& sigma) {
  static_assert(D == 2 || D == 3, "selling_decomposition: D = 2 or 3");
  std::array<LatticeTerm<D>, D*(D + 1) / 2> out{};
  const std::array<Vec<D>, D + 1> b = obtuse_superbase<D>(sigma);
  std::size_t t = 0;
  for (std::size_t i = 0; i < D + 1; ++i)
    for (std::size_t j = i + 1; j < D + 1; ++j) {
      LatticeTerm<D>& term = out[t++];
      // A product still positive when the rounds ran out gives weight zero, not a negative one.
      term.mu = std::max(0.0, -form<D>(sigma, b[i], b[j]));
      // The other one (2-D, turned by a right angle) or two (3-D, their
      // cross product) vectors of the superbase.
      std::array<std::size_t, 2> rest{};
      std::size_t r = 0;
      for (std::size_t k = 0; k < D + 1; ++k)
        if (k != i && k != j) rest[r++] = k;
      // For the example above, pair (0, 1) has rest (1, −1), so e = (1, 1); the other pairs give
      // (−1, 0) and (0, −1), each mu 0.5, and Σ mu·e·eᵀ is s again.
      if constexpr (D == 2) {
        const Vec<D>& v = b[rest[0]];
        term.e = {-v[1], v[0]};
      } else {
        const Vec<D>& p = b[rest[0]];
        const Vec<D>& q = b[rest[1]];
        term.e = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
      }
    }
  return out;
}

LineTaps line_taps(double variance) {
  LineTaps taps;
  taps.count = 1;
  taps.offset[0] = 0;
  taps.weight[0] = 1.0;
  // A variance that is zero, negative or NaN leaves the single tap 1 at offset 0.
  if (!(variance > 0.0)) return taps;
  double total = 0.0;
  for (double w : kGaussHermite5Weights) total += w;
  const double spread = std::sqrt(2.0 * variance);  // E[ξ²] = 1/2 under e^(-ξ²)
  // The weights are divided by their sum, so the taps sum to 1.
  taps.weight[0] = kGaussHermite5Weights[2] / total;
  const auto put = [&](std::int64_t m, double w) {
    if (w != 0.0) merge_or_append(taps.offset, taps.weight, taps.count, m, w);
  };
  // Each pair ±t keeps its mass 2w and second moment 2w·t² on integer offsets, symmetric so the
  // mean stays 0.
  for (std::size_t q = 3; q < 5; ++q) {
    const double w = kGaussHermite5Weights[q] / total;  // each of the pair ±
    const double t = spread * kGaussHermite5Nodes[q];
    if (t <= 1.0) {
      put(0, 2.0 * w * (1.0 - t * t));
      put(1, w * t * t);
      put(-1, w * t * t);
      continue;
    }
    // Splitting linearly between m and m + 1 alone gives second moment m² + theta·(2m + 1), θ(1 −
    // θ) too much; alpha moves that excess to offset 0, e.g. t = 2.5: m = 2, theta = 0.5, alpha =
    // 0.25/6.5.
    const double fm = std::floor(t);
    const double theta = t - fm;
    const double alpha = (theta * (1.0 - theta)) / (fm * fm + theta * (2.0 * fm + 1.0));
    const auto m = static_cast<std::int64_t>(fm);
    put(0, 2.0 * w * alpha);
    put(m, w * (1.0 - alpha) * (1.0 - theta));
    put(-m, w * (1.0 - alpha) * (1.0 - theta));
    put(m + 1, w * (1.0 - alpha) * theta);
    put(-m - 1, w * (1.0 - alpha) * theta);
  }
  return taps;
}

template <std::size_t D>
LatticeDiffusionRule<D> lattice_diffusion_rule(const std::array<double, D * D>& sigma,
                                               const std::array<double, D>& axis_less) {
  LatticeDiffusionRule<D> rule = LatticeDiffusionRule<D>::identity();
  const auto terms = selling_decomposition<D>(sigma);
  double total = 0.0;
  std::array<double, D> axis{};
  double axis_total = 0.0;
  for (const LatticeTerm<D>& t : terms) {
    // Zero or NaN weights are skipped; axis[d] gathers the terms with e = ±unit vector d.
    if (!(t.mu > 0.0)) continue;
    total += t.mu;
    std::size_t nonzero = 0, along = 0;
    for (std::size_t d = 0; d < D; ++d)
      if (t.e[d] != 0) {
        ++nonzero;
        along = d;
      }
    if (nonzero == 1 && (t.e[along] == 1 || t.e[along] == -1)) {
      axis[along] += t.mu;
      axis_total += t.mu;
    }
  }
  // No positive term leaves the identity rule.
  if (!(total > 0.0)) return rule;
  rule.axis_share = axis_total / total;
  // Lowering axis d's weight by c leaves the mixture's covariance less c
  // along d: the axis lines carry the share axis_total/total.
  for (std::size_t d = 0; d < D; ++d)
    rule.axis[d] =
        line_taps(axis_total > 0.0 ? (axis[d] - std::min(axis_less[d], axis[d])) * (total / axis_total) : 0.0);
  // Each off-axis term gets share mu/total and a line of variance total, so share times variance
  // is mu; in the example, share 1/3 of variance 1.5.
  for (const LatticeTerm<D>& t : terms) {
    if (!(t.mu > 0.0)) continue;
    std::size_t nonzero = 0, along = 0;
    for (std::size_t d = 0; d < D; ++d)
      if (t.e[d] != 0) {
        ++nonzero;
        along = d;
      }
    if (nonzero == 1 && (t.e[along] == 1 || t.e[along] == -1)) continue;
    rule.share[rule.count] = t.mu / total;
    rule.direction[rule.count] = t.e;
    rule.line[rule.count] = line_taps(total);
    ++rule.count;
  }
  return rule;
}

template <std::size_t D>
bool positive_semidefinite(const std::array<double, D * D>& s) {
  static_assert(D == 2 || D == 3, "positive_semidefinite: D = 2 or 3");
  // Entries are read as at(r, c), column by column; every principal minor must be ≥ 0, and a NaN
  // fails each comparison.
  const auto at = [&](std::size_t r, std::size_t c) { return s[c * D + r]; };
  for (std::size_t d = 0; d < D; ++d)
    if (!(at(d, d) >= 0.0)) return false;
  for (std::size_t i = 0; i < D; ++i)
    for (std::size_t j = i + 1; j < D; ++j)
      if (!(at(i, i) * at(j, j) - at(i, j) * at(j, i) >= 0.0)) return false;
  if constexpr (D == 3) {
    const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                       at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                       at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    if (!(det >= 0.0)) return false;
  }
  return true;
}

// Instantiated for D = 2 and 3, the only dimensions the static_asserts admit.
template std::array<LatticeTerm<2>, 3> selling_decomposition<2>(const std::array<double, 4>&);
template std::array<LatticeTerm<3>, 6> selling_decomposition<3>(const std::array<double, 9>&);
template LatticeDiffusionRule<2> lattice_diffusion_rule<2>(const std::array<double, 4>&, const std::array<double, 2>&);
template LatticeDiffusionRule<3> lattice_diffusion_rule<3>(const std::array<double, 9>&, const std::array<double, 3>&);
template bool positive_semidefinite<2>(const std::array<double, 4>&);
template bool positive_semidefinite<3>(const std::array<double, 9>&);

}  // namespace quorvane
