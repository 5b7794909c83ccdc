// Vector-Jacobian product of the heat-type evolution u(t) = exp(-tA) u0 with
// respect to parameters theta_k of the operator, by the Frechet-Duhamel
// integral
//   dJ/dtheta_k = sum_c t int_0^1 < exp(-(1-s)tA) dj_c, (dG/dtheta_k) exp(-stA) u0_c > ds,   G = -A,
// for C columns u0_c with loss gradients dj_c = dJ/du_c(t); each exponential
// action is one step of an exponential kernel.
//
// Quadrature.  In A's eigenbasis the integrand is a sum of terms
// c e^{mu s} with |mu| <= t (lambda_max - lambda_min) <= m = t * w, w the
// kernel's spectral width.  The 8-point Gauss-Legendre rule on [0, 1]
// (kFrechetNodes) integrates e^{mu s} to 1.6e-11 relative for |mu| <= 6, but
// to 3.8e-5 at 20 and 0.30 at 100.  So for m > 6 the interval is split into
// panels (frechet_panels), each with the 8-point rule: the two end panels of
// width 6/m, growing by 1.5 towards the middle, where every term is far below
// its value at the end it peaks at.  Every term is then integrated to 2.7e-11
// of its integral (measured in 50-digit arithmetic over |mu| <= m for m up to
// 1e5); the panel count is 2 ceil(log_1.5(1 + m/24)) (4 at m = 20, 10 at
// 100, 30 at 1e4).  For m <= 6 the one panel is [0, 1] and the nodes and
// weights are the table's, bit for bit.  The gradient's quadrature error is
// then below 3e-11 t ||E_k||_F sum_c ||dj_c|| ||u0_c|| for a positive
// semidefinite A (the terms' coefficients sum to at most that bound), and the
// exponential actions add their own error (2 tol t ||E_k|| sum_c ||dj_c||
// ||u0_c|| for actions within tol ||v||).
//
// The routine is generic over the parameterisation (ParamSensitivity): a
// parameter's derivative dG/dtheta_k is an elementary symmetric matrix that
// touches at most two entries of a vector, so (dG/dtheta_k) y is returned
// sparse (ParamDeriv) and the inner product costs O(1) per parameter.  The
// value is exactly that of a full-length dot product in index order: every
// other term is a signed zero, which leaves the running sum unchanged (the
// left factor is finite, the kernel refuses non-finite results).
//
// Scale.  The gradient is bilinear in (u0_c, dj_c), and its terms are
// products y1 y2 of two exponential actions.  Each column pair runs brought
// to unit size by powers of two, each action returns its result at unit size
// with its power (the kernel's scaled entry, Pow2Scale), and every term is
// multiplied by the product of the powers (and that of t) once, as it is
// added: ordinary data give the numbers of unscaled products bit for bit,
// and a gradient that is a double is returned even where y1, y2, their
// product or t alone lies outside the double range (data near 1e+-300, long
// times).  The actions end early with zeros (graph_krylov.hpp) only once the
// terms they enter can only end below the doubles: the first of a node's
// two actions is told a bound of the second (the data's size and the
// kernel's growth bound), the second the size of the first's result.
//
// Kernel contract (Kernel), one exponential action of length tau:
//   Status apply_scaled(std::span<const double> src, std::span<double> dst, Pow2Scale& scale, double tau,
//                       ScratchPool<double>& pool) const;
//   double growth_bits(double tau) const;   // log2 of a bound on ||dst|| / ||src|| (+inf: none)
//   double spectral_width() const;          // lambda_max - lambda_min <= spectral_width()
// with src and dst of n values (GraphKrylovChernoff, graph_krylov.hpp).
// Sensitivity contract (S):
//   std::uint64_t n_params() const;
//   Result<ParamDeriv> param_deriv(std::uint64_t k, std::span<const double> y) const;   // k < n_params()
// with |value| <= 2 max_i |y_i| for each returned entry.
//
// Error contract (DomainViolation, in this order, before any work):
//   t NaN, infinite or <= 0          "t must be finite and > 0"  value = t
//   u0_cols.len() != C * n           "u0 does not hold n_cols columns of n_nodes values"   value = that length
//   dj_cols.len() != u0_cols.len()   "dj does not hold n_cols columns of n_nodes values"   value = that length
//   grad.len() != n_params()         "the gradient does not hold one value per parameter"             value = grad.len()
// then, as they come: the kernel's errors and the sensitivity's errors;
// interrupted between quadrature nodes: interrupted_error(); finally a
// gradient entry beyond the double range: "the result is not finite (overflow
// from finite input)" with that entry.  On error grad's content is unspecified.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// A node pair (i, j) naming one parameter of a sensitivity.
using IndexPair = std::pair<std::uint64_t, std::uint64_t>;

// The texts of the refusals of a node pair (i, j) on a graph of N nodes, each
// followed by the node's index: i or j >= N, and i == j.
inline constexpr const char* kPairBeyondGraph = "a node pair names a node beyond the graph: node ";
inline constexpr const char* kPairOfOneNode = "a node pair names one node twice: node ";

}  // namespace quorvane

namespace quorvane::graph_frechet {

struct QuadratureNode {
  double s;  // node on [0, 1]
  double w;  // weight (the weights sum to 1)
};

// 8-point Gauss-Legendre on [0, 1] (s = (1 + x)/2, w = omega/2), increasing s.
inline constexpr std::array<QuadratureNode, 8> kFrechetNodes = {{
    {0.01985507175123188, 0.05061426814518829},
    {0.10166676129318665, 0.11119051722668724},
    {0.2372337950418355, 0.15685332293894363},
    {0.4082826787521751, 0.1813418916891806},
    {0.591717321247825, 0.1813418916891806},
    {0.7627662049581645, 0.15685332293894363},
    {0.8983332387068134, 0.11119051722668724},
    {0.9801449282487681, 0.05061426814518829},
}};

// The non-zero entries of (dG/dtheta_k) y: count <= 2, indices strictly
// increasing.
struct ParamDeriv {
  std::uint32_t count = 0;
  std::array<std::uint64_t, 2> index{};
  std::array<double, 2> value{};
};

// Panel boundaries 0 = b_0 < b_1 < ... < b_P = 1 of the composite rule for
// terms e^{mu s} with |mu| <= m: {0, 1} for m <= 6 (or m not finite, which
// the kernel refuses); else end panels of width 6/m growing by the factor 1.5
// towards 1/2 from both sides, symmetric about 1/2 (b_{P-i} = 1 - b_i).
inline constexpr double kFrechetPanelReach = 6.0;
inline constexpr double kFrechetPanelGrowth = 1.5;
std::vector<double> frechet_panels(double m);

// Tolerance of the exponential actions of the library's Frechet derivatives:
// their error then adds at most 2e-12 t ||E_k|| sum_c ||dj_c|| ||u0_c|| (for a
// positive semidefinite A), below the quadrature's share.
inline constexpr double kActionTol = 1e-12;

template <class K>
concept FrechetKernel = requires(const K& k, std::span<const double> src, std::span<double> dst, Pow2Scale& scale,
                                 double tau, ScratchPool<double>& pool) {
  { k.apply_scaled(src, dst, scale, tau, pool) } -> std::same_as<Status>;
  { k.growth_bits(tau) } -> std::convertible_to<double>;
  { k.spectral_width() } -> std::convertible_to<double>;
};

template <class S>
concept ParamSensitivity = requires(const S& s, std::uint64_t k, std::span<const double> y) {
  { s.n_params() } -> std::convertible_to<std::uint64_t>;
  { s.param_deriv(k, y) } -> std::same_as<Result<ParamDeriv>>;
};

// grad (n_params() values, overwritten) = dJ/dtheta for the column blocks
// u0_cols and dj_cols (column c at c*n .. c*n + n - 1).  Node q of the panel
// [a, a + h] is s = a + h s_q with weight h w_q.  Accumulation order: columns
// outer, quadrature nodes middle (increasing s), parameters inner; grad_k <-
// sigma * (weight t) + grad_k.  Cost: 16 P C exponential actions (P panels
// for m = t * kernel.spectral_width()) and 8 P C n_params() O(1) updates; four
// work vectors from the pool.
template <FrechetKernel Kernel, ParamSensitivity S>
Status graph_expmv_frechet(const Kernel& kernel, const S& sens, std::span<const double> u0_cols,
                           std::span<const double> dj_cols, std::uint64_t n, std::uint64_t n_cols, double t,
                           std::span<double> grad, ScratchPool<double>& pool) {
  if (!(t > 0.0) || !std::isfinite(t))
    return Err(CoreError::domain_violation("t must be finite and > 0", t));
  const bool fits = n == 0 || n_cols <= UINT64_MAX / n;
  if (!fits || u0_cols.size() != n_cols * n)
    return Err(CoreError::domain_violation("u0 does not hold n_cols columns of n_nodes values",
                                           static_cast<double>(u0_cols.size())));
  if (dj_cols.size() != u0_cols.size())
    return Err(CoreError::domain_violation("dj does not hold n_cols columns of n_nodes values",
                                           static_cast<double>(dj_cols.size())));
  const std::uint64_t n_params = sens.n_params();
  if (grad.size() != n_params)
    return Err(CoreError::domain_violation("the gradient does not hold one value per parameter",
                                           static_cast<double>(grad.size())));
  std::fill(grad.begin(), grad.end(), 0.0);

  const std::size_t len = static_cast<std::size_t>(n);
  std::vector<double> y1 = pool.take(len), y2 = pool.take(len), dj = pool.take(len), u0 = pool.take(len);
  auto give_back = [&] {
    for (std::vector<double>* v : {&y1, &y2, &dj, &u0}) {
      v->clear();
      pool.give(std::move(*v));
    }
  };
  const std::vector<double> panels = frechet_panels(t * kernel.spectral_width());
  // t = t_unit * 2^t_exponent: a weight (h w) t is formed as (h w) t_unit,
  // and 2^t_exponent joins the terms' power, so a subnormal t keeps its
  // digits.
  int t_exponent = 0;
  const double t_unit = std::frexp(t, &t_exponent);
  const double norm_bits = unit_size_norm_bits(len);
  for (std::uint64_t c = 0; c < n_cols; ++c) {
    const int dj_exponent = unit_exponent(dj_cols.subspan(c * len, len));
    const int u0_exponent = unit_exponent(u0_cols.subspan(c * len, len));
    scaled_copy(dj_cols.subspan(c * len, len), dj, -dj_exponent);
    scaled_copy(u0_cols.subspan(c * len, len), u0, -u0_exponent);
    for (std::size_t p = 0; p + 1 < panels.size(); ++p) {
      const double a = panels[p];
      const double h = panels[p + 1] - a;
      for (const QuadratureNode& q : kFrechetNodes) {
        const double s = a + h * q.s;
        const double f = (h * q.w) * t_unit;
        // A term is f y1_i v with |v| <= 2 max |y2| and at most two entries
        // per parameter: at most 4 f max |y1| max |y2| times the powers.
        const double f_bits = std::log2(f) + static_cast<double>(t_exponent) + 2.0;
        // y1 is told ||y2|| <= ||u0_c|| 2^growth_bits(s t); y2 the size of y1.
        Pow2Scale s1{dj_exponent, static_cast<double>(u0_exponent) + norm_bits + kernel.growth_bits(s * t) + f_bits};
        Status st = poll_interrupt();
        if (st.ok()) st = kernel.apply_scaled(dj, y1, s1, (1.0 - s) * t, pool);
        const bool y1_zero = max_magnitude(std::span<const double>(y1)) == 0.0;
        Pow2Scale s2{u0_exponent, y1_zero ? -std::numeric_limits<double>::infinity()
                                          : static_cast<double>(s1.exponent) + f_bits};
        if (st.ok()) st = kernel.apply_scaled(u0, y2, s2, s * t, pool);
        if (!st.ok()) {
          give_back();
          return st;
        }
        const long long scale = s1.exponent + s2.exponent + t_exponent;
        for (std::uint64_t k = 0; k < n_params; ++k) {
          Result<ParamDeriv> d = sens.param_deriv(k, y2);
          if (!d.ok()) {
            give_back();
            return Err(d.error());
          }
          double sigma = 0.0;
          for (std::uint32_t e = 0; e < d->count; ++e) sigma += y1[d->index[e]] * d->value[e];
          grad[k] = ldexp_clamped(sigma * f, scale) + grad[k];
        }
      }
    }
  }
  give_back();
  // The kernel has refused non-finite data, so a non-finite entry here is a
  // gradient beyond the double range.
  return check_all_finite(std::span<const double>(grad));
}

}  // namespace quorvane::graph_frechet
