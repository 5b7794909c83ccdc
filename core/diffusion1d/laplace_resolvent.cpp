#include "diffusion1d/laplace_resolvent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

Status check_resolvent_lambda(double lambda) {
  if (!(std::isfinite(lambda) && lambda > 0.0)) return Err(CoreError::domain_violation(kResolventLambdaMessage, lambda));
  return ok_status();
}

ResolventRates resolvent_rates(const Grid1D<double>& grid) {
  const double h = grid.spacing();
  // The 7-point row (2, -27, 270, -490, 270, -27, 2)/180 on cos(kθ) is
  // -(1080 sin²(θ/2) - 108 sin²θ + 8 sin²(3θ/2))/180, written with sines so
  // that small θ keeps its digits.
  const auto rate = [h](double theta) {
    const double s1 = std::sin(0.5 * theta);
    const double s2 = std::sin(theta);
    const double s3 = std::sin(1.5 * theta);
    return ((1080.0 * s1 * s1 - 108.0 * s2 * s2) + 8.0 * s3 * s3) / 180.0 / (h * h);
  };
  return {rate(std::numbers::pi / static_cast<double>(grid.n - 1)), rate(std::numbers::pi)};
}

Result<LaplaceChernoffResolvent> LaplaceChernoffResolvent::create(const Grid1D<double>& grid, std::size_t n_chernoff) {
  if (n_chernoff == 0) return Err(CoreError::domain_violation("LaplaceChernoffResolvent n must be >= 1", 0.0));
  return LaplaceChernoffResolvent(grid, n_chernoff);
}

namespace {

constexpr const char* kResolventWhat = "Resolvent1D.eval";

// Times are scaled by sigma = max(λ, ρ) (t = T/sigma), so that neither the
// nodes nor the weights under- or overflow for any λ.
struct ScaledTimes {
  double sigma;
  double lambda;  // λ/sigma
  double t0;      // 10⁻³/(λ + ρ), scaled
  double t_max;   // 36/(λ + μ_1), scaled
};

ScaledTimes scaled_times(double lambda, const ResolventRates& rates) {
  const double sigma = std::max(lambda, rates.fastest);
  const double lam = lambda / sigma;
  return {sigma, lam, 1e-3 / (lam + rates.fastest / sigma), 36.0 / (lam + rates.slowest / sigma)};
}

}  // namespace

Result<GridFn1D<double>> LaplaceChernoffResolvent::apply(const GridFn1D<double>& g, double lambda) const {
  QV_TRY(check_resolvent_lambda(lambda));
  const std::size_t m = g.values.size();
  const ResolventRates rates = resolvent_rates(kernel_.grid);
  if (!std::isfinite(rates.fastest))
    return Err(CoreError::estimate_exceeds(kResolventWhat, std::numeric_limits<double>::infinity(),
                                           kResolventTolerance, 0));

  // The trapezoid mean, which every step keeps; the rest decays.  The mean
  // is divided by λ, so it is summed with compensation (Neumaier).
  double sum = 0.0;
  double carry = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = (i == 0 || i + 1 == m) ? 0.5 * g.values[i] : g.values[i];
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  const double mean = (sum + carry) / static_cast<double>(m - 1);
  std::vector<double> rest(m);
  bool decays = false;
  for (std::size_t i = 0; i < m; ++i) {
    rest[i] = g.values[i] - mean;
    decays = decays || rest[i] != 0.0;
  }
  const double kept = mean / lambda;
  if (!decays) {
    std::vector<double> out(m, kept);
    QV_TRY(check_all_finite(out));
    return GridFn1D<double>{g.grid, std::move(out)};
  }

  const ScaledTimes st = scaled_times(lambda, rates);
  const double steps = static_cast<double>(n_chernoff_);
  const auto weight = [&](double t, double delta) { return delta * t * std::exp(-st.lambda * t); };

  GridFn1D<double> u{g.grid, rest};
  GridFn1D<double> w{g.grid, rest};
  ScratchPool<double> pool;
  const auto step = [&](double tau) -> Status {
    QV_TRY(poll_interrupt());
    QV_TRY(kernel_.apply_into(tau, u, w, pool));
    QV_TRY(check_all_finite(w.values));
    std::swap(u, w);
    return ok_status();
  };

  // The rest's integral at the current level, at the two before, and the
  // extrapolation of the level before.
  std::vector<double> acc(m);
  std::vector<double> back1(m);
  std::vector<double> back2(m);
  std::vector<double> extra(m);
  std::vector<double> extra_prev(m);
  double diff_prev = 0.0;
  double estimate = std::numeric_limits<double>::infinity();
  std::size_t level = 0;
  while (level < kResolventMaxLevels) {
    const double delta = std::ldexp(0.5, -static_cast<int>(level));
    const auto last = static_cast<std::size_t>(std::ceil(std::log(st.t_max / st.t0) / delta));

    std::copy(rest.begin(), rest.end(), u.values.begin());
    QV_TRY(step(st.t0 / st.sigma));
    // Nodes below t_0, with S(t)r = r + (t/t_0)(S(t_0)r - r).
    double below = 0.0;
    double below_linear = 0.0;
    for (int j = -1;; --j) {
      const double t = st.t0 * std::exp(j * delta);
      const double wt = weight(t, delta);
      below += wt;
      below_linear += wt * (t / st.t0);
      if (wt < 1e-18 * delta * st.t0) break;
    }
    const double w0 = weight(st.t0, delta);
    for (std::size_t i = 0; i < m; ++i)
      acc[i] = (below * rest[i] + below_linear * (u.values[i] - rest[i])) + w0 * u.values[i];
    double t_prev = st.t0;
    for (std::size_t j = 1; j <= last; ++j) {
      const double t = st.t0 * std::exp(static_cast<double>(j) * delta);
      const double tau = ((t - t_prev) / steps) / st.sigma;
      for (std::size_t k = 0; k < n_chernoff_; ++k) QV_TRY(step(tau));
      const double wt = weight(t, delta);
      for (std::size_t i = 0; i < m; ++i) acc[i] += wt * u.values[i];
      t_prev = t;
    }
    for (std::size_t i = 0; i < m; ++i) acc[i] /= st.sigma;
    ++level;

    if (level >= 3) {
      // Richardson over the last three levels, removing the terms of first
      // and second order in the step size.
      for (std::size_t i = 0; i < m; ++i) extra[i] = ((8.0 * acc[i] - 6.0 * back1[i]) + back2[i]) / 3.0;
      if (level >= 4) {
        double diff = 0.0;
        double scale = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
          diff = std::max(diff, std::fabs(extra[i] - extra_prev[i]));
          scale = std::max(scale, std::fabs(kept + extra[i]));
        }
        // The difference from the level before is about that level's error,
        // so it bounds this level's (smaller) error.
        estimate = scale > 0.0 ? diff / scale : 0.0;
        if (estimate <= kResolventTolerance) break;
        if (level >= 5) {
          const double q = std::clamp(diff_prev > 0.0 ? estimate / diff_prev : 0.9, 0.125, 0.9);
          const double levels_left = static_cast<double>(kResolventMaxLevels - level);
          if (estimate * std::pow(q, levels_left) > kResolventTolerance) break;
        }
        diff_prev = estimate;
      }
      std::swap(extra, extra_prev);
    }
    std::swap(back2, back1);
    std::swap(back1, acc);
  }
  if (!(estimate <= kResolventTolerance))
    return Err(CoreError::estimate_exceeds(kResolventWhat, estimate, kResolventTolerance, level));
  for (std::size_t i = 0; i < m; ++i) extra[i] += kept;
  QV_TRY(check_all_finite(extra));
  return GridFn1D<double>{g.grid, std::move(extra)};
}

}  // namespace quorvane
