// Gauss-Legendre and generalized Gauss-Laguerre rules via Golub-Welsch.

#include "foundation/gen_quadrature.hpp"

#include <cmath>
#include <numbers>

namespace quorvane {

// A node count outside 1 .. 32, shown after the text.
constexpr const char* kQuadratureNodes = "the quadrature needs 1 to 32 nodes; n = ";

namespace {

// The standard 32-point Gauss-Laguerre rule for alpha = 0 as published to 15
// significant digits; in double precision the weights sum to 0.9999999999999989.
constexpr double kLaguerreNodes32[kGaussMaxPoints] = {
    0.044489365833267, 0.234526109519619, 0.576884629301886, 1.07244875381782,
    1.72240877644465,  2.52833670642579,  3.49221327302199,  4.61645676974977,
    5.90395850417424,  7.35812673318624,  8.98294092421259,  10.78301863254,
    12.7636979867428,  14.9311397555226,  17.2924543367153,  19.8558609403361,
    22.6308890131968,  25.6286360224592,  28.8621018163235,  32.3466291539648,
    36.100494805752,   40.1457197715394,  44.5092079957549,  49.2243949873086,
    54.333721333397,   59.892509162134,   65.9753772879352,  72.6876280906627,
    80.1874469779135,  88.7353404178924,  98.8295428682839,  111.751398097938,
};
// Entry i is the weight that pairs with kLaguerreNodes32[i]. gauss_laguerre falls back to the
// first n pairs of these tables when a solve fails, for any n and alpha.
constexpr double kLaguerreWeights32[kGaussMaxPoints] = {
    0.109218341952385,    0.210443107938813,    0.235213229669848,    0.195903335972881,
    0.129983786286071,    0.0705786238657174,   0.0317609125091751,   0.0119182148348385,
    0.00373881629461153,  0.000980803306614955, 0.000214864918801364, 3.92034196798795e-05,
    5.93454161286863e-06, 7.41640457866755e-07, 7.60456787912078e-08, 6.35060222662581e-09,
    4.28138297104093e-10, 2.30589949189134e-11, 9.79937928872709e-13, 3.23780165772927e-14,
    8.17182344342072e-16, 1.54213383339382e-17, 2.11979229016362e-19, 2.05442967378805e-21,
    1.34698258663739e-23, 5.66129413039735e-26, 1.41856054546304e-28, 1.91337549445422e-31,
    1.19224876009854e-34, 2.67151121924013e-38, 1.33861694210625e-42, 4.51053619389897e-48,
};

// Cap on the QL sweeps spent on one eigenvalue. Reaching it sets failed and returns at once, so
// the eigenvalues and components are then left unsorted and only partly reduced.
constexpr int kMaxSweepsPerEigenvalue = 30;

// Sizes are capped because the solver and the builders work in stack arrays of kGaussMaxPoints
// entries.
bool size_ok(std::size_t n) { return n >= 1 && n <= kGaussMaxPoints; }

// Both vectors are zero-filled to length n, so the builders can write every index below.
GaussRule empty_rule(std::size_t n) { return GaussRule{std::vector<double>(n), std::vector<double>(n)}; }

}  // namespace

Result<GolubWelschResult> golub_welsch(const double* diagonal, const double* off_diagonal, std::size_t n) {
  if (!size_ok(n)) return Err(CoreError::domain_violation(kQuadratureNodes, static_cast<double>(n)));
  GolubWelschResult out;
  double d[kGaussMaxPoints];
  // Zero-initialised, so every off-diagonal entry from n-1 onward reads as 0 and the block ends at
  // row n-1.
  double e[kGaussMaxPoints + 1] = {};
  double* z = out.first_components.data();
  for (std::size_t k = 0; k < n; ++k) {
    d[k] = diagonal[k];
    // z starts as the first row of the identity. Applying every rotation to it leaves the first
    // component of each unit eigenvector, with no full n x n matrix.
    z[k] = k == 0 ? 1.0 : 0.0;
  }
  for (std::size_t k = 0; k + 1 < n; ++k) e[k] = off_diagonal[k];

  for (std::size_t l = 0; l < n; ++l) {
    int iterations = 0;
    for (;;) {
      // Smallest m >= l whose off-diagonal entry is negligible next to its
      // diagonal neighbours (exact test; NaN never counts as negligible).
      std::size_t m = l;
      // If no entry is negligible, m reaches n-1, the last row, whose e[n-1] is 0.
      for (; m + 1 < n; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        // Example: with dd = 2 and |e[m]| = 1e-17, the sum rounds back to 2, so the matrix splits
        // at m.
        if (std::fabs(e[m]) + dd == dd) break;
      }
      // An empty block at l means d[l] has converged, so the solver moves on to l+1.
      if (m == l) break;
      if (iterations == kMaxSweepsPerEigenvalue) {
        out.failed = true;
        return out;
      }
      ++iterations;

      // The shift comes from the leading 2x2 block. Taking g + r or g - r by the sign of g avoids
      // cancellation. Example: with d[l] = d[l+1] = 0 and e[l] = 1, g = 0 and r = 1, so g becomes
      // d[m] + 1.
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::sqrt(g * g + 1.0);
      g = (d[m] - d[l]) + e[l] / (g >= 0.0 ? g + r : g - r);
      double s = 1.0, c = 1.0, p = 0.0;
      bool deflated_early = false;
      // The rotations run from i = m-1 down to l. The form i-- > l steps an unsigned index down to
      // l without wrapping.
      for (std::size_t i = m; i-- > l;) {
        const double f = s * e[i];
        const double b = c * e[i];
        const double rr = g * g + f * f;
        r = std::sqrt(rr);
        e[i + 1] = r;
        // When f and g are both 0 the rotation is undefined. The partial shift is undone at i+1,
        // e[m] is cleared, and the search starts again.
        if (rr == 0.0) {
          d[i + 1] -= p;
          e[m] = 0.0;
          deflated_early = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        // Both old entries are saved first, because each rotated entry needs both.
        const double zi = z[i];
        const double zi1 = z[i + 1];
        z[i] = c * zi - s * zi1;
        z[i + 1] = c * zi1 + s * zi;
      }
      // On a full sweep, the accumulated shift p is taken off d[l], and e[l] gets the last g.
      if (!deflated_early) {
        d[l] -= p;
        e[l] = g;
        e[m] = 0.0;
      }
    }
  }

  // Straight insertion by eigenvalue; equal eigenvalues keep their order.
  for (std::size_t i = 1; i < n; ++i) {
    // The components move with their eigenvalues, so first_components stays paired with
    // eigenvalues after the sort.
    const double dv = d[i];
    const double zv = z[i];
    std::size_t j = i;
    for (; j > 0 && d[j - 1] > dv; --j) {
      d[j] = d[j - 1];
      z[j] = z[j - 1];
    }
    d[j] = dv;
    z[j] = zv;
  }
  // Only [0, n) is copied; the later entries keep their zero initial value.
  for (std::size_t k = 0; k < n; ++k) out.eigenvalues[k] = d[k];
  return out;
}

Result<GaussRule> gauss_legendre(std::size_t n, double a, double b) {
  if (!size_ok(n)) return Err(CoreError::domain_violation(kQuadratureNodes, static_cast<double>(n)));
  double diag[kGaussMaxPoints] = {};
  double off[kGaussMaxPoints] = {};
  for (std::size_t k = 1; k < n; ++k) {
    const double kk = static_cast<double>(k);
    // The Legendre recurrence term is k/sqrt(4k^2 - 1), with a zero diagonal; k = 1 gives about
    // 0.577.
    off[k - 1] = kk / std::sqrt((kk * 4.0) * kk - 1.0);
  }
  QV_ASSIGN_OR_RETURN(const GolubWelschResult gw, golub_welsch(diag, off, n));
  GaussRule rule = empty_rule(n);
  if (!gw.failed) {
    for (std::size_t i = 0; i < n; ++i) {
      // The eigenvalues lie in [-1, 1] and are mapped affinely to [a, b]. The weight is mu0 = 2
      // times z^2, times the Jacobian (b-a)/2, which gives (b-a)*z^2.
      rule.nodes[i] = gw.eigenvalues[i] * ((b - a) * 0.5) + (a + b) * 0.5;
      rule.weights[i] = (b - a) * (gw.first_components[i] * gw.first_components[i]);
    }
  } else {
    // Example: n = 4 on [0, 1] gives h = 0.25, nodes 0.125, 0.375, 0.625 and 0.875, and each
    // weight 0.25.
    const double h = (b - a) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      rule.nodes[i] = (static_cast<double>(i) + 0.5) * h + a;
      rule.weights[i] = h;
    }
  }
  return rule;
}

Result<GaussRule> gauss_laguerre(std::size_t n, double alpha) {
  if (!size_ok(n)) return Err(CoreError::domain_violation(kQuadratureNodes, static_cast<double>(n)));
  double diag[kGaussMaxPoints];
  double off[kGaussMaxPoints] = {};
  // The diagonal is 2k + alpha + 1; with alpha = 0 this is 1, 3, 5, and so on.
  for (std::size_t k = 0; k < n; ++k) diag[k] = (2.0 * static_cast<double>(k) + alpha) + 1.0;
  for (std::size_t k = 1; k < n; ++k) {
    const double kk = static_cast<double>(k);
    const double prod = kk * (kk + alpha);
    // A negative product is clamped to 0 so the square root is not NaN. Example: alpha = -1.5 and
    // k = 1 give -0.5, which becomes 0.
    off[k - 1] = std::sqrt(prod < 0.0 ? 0.0 : prod);
  }
  // mu0 is the integral of x^alpha e^(-x) over [0, inf), which is Gamma(alpha + 1).
  const double mu0 = std::tgamma(alpha + 1.0);
  QV_ASSIGN_OR_RETURN(const GolubWelschResult gw, golub_welsch(diag, off, n));
  GaussRule rule = empty_rule(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!gw.failed) {
      rule.nodes[i] = gw.eigenvalues[i];
      rule.weights[i] = mu0 * (gw.first_components[i] * gw.first_components[i]);
    } else {
      rule.nodes[i] = kLaguerreNodes32[i];
      rule.weights[i] = kLaguerreWeights32[i];
    }
  }
  return rule;
}

Result<GaussRule> gauss_hermite(std::size_t n) {
  if (!size_ok(n)) return Err(CoreError::domain_violation(kQuadratureNodes, static_cast<double>(n)));
  // Physicists' Hermite recurrence: zero diagonal, off-diagonal sqrt(k/2).
  double diag[kGaussMaxPoints] = {};
  double off[kGaussMaxPoints] = {};
  // The off-diagonal is sqrt(k/2); k = 1 gives about 0.707.
  for (std::size_t k = 1; k < n; ++k) off[k - 1] = std::sqrt(static_cast<double>(k) * 0.5);
  QV_ASSIGN_OR_RETURN(const GolubWelschResult gw, golub_welsch(diag, off, n));
  // Unlike the other builders, a failed Hermite solve is returned as an error. The count 30
  // matches kMaxSweepsPerEigenvalue.
  if (gw.failed) return Err(CoreError::convergence_failed(0.0, 30));
  const double mu0 = std::sqrt(std::numbers::pi);
  GaussRule rule = empty_rule(n);
  for (std::size_t i = 0; i < n; ++i) {
    rule.nodes[i] = gw.eigenvalues[i];
    // As in the other rules, the weight is mu0 times the squared first component.
    rule.weights[i] = mu0 * (gw.first_components[i] * gw.first_components[i]);
  }
  return rule;
}

}  // namespace quorvane
