#include "diffusion1d/laplace_resolvent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/banded_lu.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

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

const std::array<std::array<long double, 8>, 8>& septic_basis_coefficients() {
  // Value, D1, D2, D3 weights at the cell's left node, then at its right node.
  static const std::array<std::array<long double, 8>, 8> kBasis = {{
      {1.0L, 0.0L, 0.0L, 0.0L, -35.0L, 84.0L, -70.0L, 20.0L},
      {0.0L, 1.0L, 0.0L, 0.0L, -20.0L, 45.0L, -36.0L, 10.0L},
      {0.0L, 0.0L, 0.5L, 0.0L, -5.0L, 10.0L, -7.5L, 2.0L},
      {0.0L, 0.0L, 0.0L, 1.0L / 6.0L, -4.0L / 6.0L, 1.0L, -4.0L / 6.0L, 1.0L / 6.0L},
      {0.0L, 0.0L, 0.0L, 0.0L, 35.0L, -84.0L, 70.0L, -20.0L},
      {0.0L, 0.0L, 0.0L, 0.0L, -15.0L, 39.0L, -34.0L, 10.0L},
      {0.0L, 0.0L, 0.0L, 0.0L, 2.5L, -7.0L, 6.5L, -2.0L},
      {0.0L, 0.0L, 0.0L, 0.0L, -1.0L / 6.0L, 0.5L, -0.5L, 1.0L / 6.0L},
  }};
  return kBasis;
}

namespace {

// Polynomials in the fraction t of a sample in the cell to the right of its
// node, by node offset −5 … 5: the septic value there as a combination of
// node values.
using OffsetPolys = std::array<std::array<long double, 8>, 2 * kStepGeneratorReach + 1>;

template <std::size_t N>
void add_row_poly(OffsetPolys& p, const fd_detail::RowTable<N>& row, int node, const std::array<long double, 8>& b) {
  constexpr int kHalf = static_cast<int>(N / 2);
  for (std::size_t j = 0; j < N; ++j) {
    const long double c = static_cast<long double>(row.c[j]) / static_cast<long double>(row.divisor);
    const int m = node + static_cast<int>(j) - kHalf + static_cast<int>(kStepGeneratorReach);
    for (std::size_t q = 0; q < 8; ++q) p[static_cast<std::size_t>(m)][q] += c * b[q];
  }
}

// A[m − 1][p] for p = 0 … 7: the coefficient of s^p in the step's symmetric
// weight Ŵ_m, m = 1 … 5.  A sample at +σs lies in the cell right of the
// node at fraction σs, its mirror at −σs is the mirror image, so each node
// pair of the rule contributes ω·σ^p·(P_m + P_−m) with P the right-cell
// polynomials.  The terms p = 0, 1, 3 cancel (the D1 and D3 rows are odd);
// p = 2 is ¼ of the 7-point second difference.
using GeneratorPolys = std::array<std::array<long double, 8>, kStepGeneratorReach>;

const GeneratorPolys& generator_polys() {
  static const GeneratorPolys kPolys = [] {
    const auto& b = septic_basis_coefficients();
    OffsetPolys p{};
    const std::size_t k0 = kStepGeneratorReach;
    for (std::size_t q = 0; q < 8; ++q) {
      p[k0][q] += b[0][q];
      p[k0 + 1][q] += b[4][q];
    }
    add_row_poly(p, fd_detail::kD1_9pt, 0, b[1]);
    add_row_poly(p, fd_detail::kD2_7pt, 0, b[2]);
    add_row_poly(p, fd_detail::kD3_7pt, 0, b[3]);
    add_row_poly(p, fd_detail::kD1_9pt, 1, b[5]);
    add_row_poly(p, fd_detail::kD2_7pt, 1, b[6]);
    add_row_poly(p, fd_detail::kD3_7pt, 1, b[7]);
    GeneratorPolys a{};
    for (const RuleNode& node : kFiveNodeRule) {
      if (node.spread == 0.0L) continue;
      const long double sigma = std::sqrt(node.spread);
      long double sigma_p = 1.0L;
      for (std::size_t q = 0; q < 8; ++q) {
        for (std::size_t m = 1; m <= kStepGeneratorReach; ++m)
          a[m - 1][q] += node.weight * sigma_p * (p[k0 + m][q] + p[k0 - m][q]);
        sigma_p *= sigma;
      }
    }
    return a;
  }();
  return kPolys;
}

// Made while the library is loaded, by one thread: a fork can then never
// copy it half made (a child would wait for its guard for ever).
[[maybe_unused]] const GeneratorPolys& g_polys_at_load = generator_polys();

}  // namespace

std::array<double, kStepGeneratorReach> step_generator_weights(double s) {
  const GeneratorPolys& a = generator_polys();
  const long double x = s;
  std::array<double, kStepGeneratorReach> c{};
  for (std::size_t m = 0; m < kStepGeneratorReach; ++m) {
    // Ŵ_m/s² = A_2 + A_4 s² + A_5 s³ + A_6 s⁴ + A_7 s⁵.
    const long double high = a[m][4] + x * (a[m][5] + x * (a[m][6] + x * a[m][7]));
    c[m] = static_cast<double>(a[m][2] + x * x * high);
  }
  return c;
}

Result<LaplaceChernoffResolvent> LaplaceChernoffResolvent::create(const Grid1D<double>& grid, std::size_t n_chernoff) {
  if (n_chernoff == 0) return Err(CoreError::domain_violation("n_chernoff must be >= 1", 0.0));
  return LaplaceChernoffResolvent(grid, n_chernoff);
}

namespace {

constexpr const char* kResolventWhat = "Resolvent1D.eval";
constexpr const char* kStepRangeMessage =
    "tau must be > 0 with every sample in a neighbouring cell (2*sqrt(3*tau) < h)";

// A running sum with Neumaier's compensation: the rounding error of every
// addition is carried apart and added back when the value is read.
struct CompensatedSum {
  double sum = 0.0;
  double carry = 0.0;

  void add(double v) {
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  double value() const { return sum + carry; }
};

// The trapezoid mean of g, summed with compensation: it is divided by λ.
double trapezoid_mean(std::span<const double> g) {
  const std::size_t m = g.size();
  CompensatedSum sum;
  for (std::size_t i = 0; i < m; ++i) sum.add((i == 0 || i + 1 == m) ? 0.5 * g[i] : g[i]);
  return sum.value() / static_cast<double>(m - 1);
}

// The shifted generator on the node differences, scaled by 1/σ (σ =
// max(λ, ρ), so that entries are O(1) for every λ and h): rows of
// λ/σ − c·G_τ/σ with G_τ's stencil acting on the differences continued
// oddly about the end nodes (d_j sits at x_{j+½}; the even continuation of u
// makes d_{−1−k} = −d_k and d_{N−1+k} = −d_{N−k}).
struct DifferenceSystem {
  std::size_t size;     // N = n − 1 differences
  std::size_t bw;       // min(5, N − 1)
  double lambda;        // λ/σ
  double q;             // (4/h²)/σ, so that s² = q·θ for θ = τσ
};

// Writes λ/σ − c·G_τ/σ for θ = τσ into band (size·(2·bw + 1) values).
void assemble_difference_band(const DifferenceSystem& sys, double theta, std::span<double> band) {
  const std::size_t n = sys.size;
  const std::size_t bw = sys.bw;
  const std::size_t width = 2 * bw + 1;
  const double s = std::sqrt(sys.q * theta);
  const double x = sys.lambda * theta;  // λτ
  // c = λτ/(e^{λτ} − 1), 1 − λτ/2 to rounding where λτ is tiny (or zero).
  const double c = x < 1e-10 ? 1.0 - 0.5 * x : x / std::expm1(x);
  const std::array<double, kStepGeneratorReach> cm = step_generator_weights(s);
  std::array<double, kStepGeneratorReach> t{};
  double sum = 0.0;
  for (std::size_t m = 0; m < kStepGeneratorReach; ++m) {
    t[m] = c * (sys.q * cm[m]);
    sum += t[m];
  }
  const double diag = sys.lambda + 2.0 * sum;
  const std::int64_t period = 2 * static_cast<std::int64_t>(n);
  const auto general_row = [&](std::size_t j) {
    double* row = band.data() + j * width;
    std::fill(row, row + width, 0.0);
    row[bw] += diag;
    const auto jj = static_cast<std::int64_t>(j);
    for (std::size_t m = 1; m <= kStepGeneratorReach; ++m) {
      const auto mm = static_cast<std::int64_t>(m);
      for (const std::int64_t p : {jj + mm, jj - mm}) {
        std::int64_t r = p % period;
        if (r < 0) r += period;
        const bool mirrored = r >= static_cast<std::int64_t>(n);
        const std::size_t col = static_cast<std::size_t>(mirrored ? period - 1 - r : r);
        const double w = t[m - 1];
        row[col + bw - j] += mirrored ? w : -w;
      }
    }
  };
  const std::size_t reach = kStepGeneratorReach;
  if (bw < reach || n < 2 * reach + 1) {
    for (std::size_t j = 0; j < n; ++j) general_row(j);
    return;
  }
  for (std::size_t j = 0; j < reach; ++j) general_row(j);
  for (std::size_t j = reach; j + reach < n; ++j) {
    double* row = band.data() + j * width;
    row[bw] = diag;
    for (std::size_t m = 1; m <= reach; ++m) {
      row[bw + m] = -t[m - 1];
      row[bw - m] = -t[m - 1];
    }
  }
  for (std::size_t j = n - reach; j < n; ++j) general_row(j);
}

// u (N + 1 values) from its differences d (N values): running sums
// (compensated) shifted to trapezoid mean zero.
void nodes_from_differences(std::span<const double> d, std::span<double> u) {
  CompensatedSum sum;
  u[0] = 0.0;
  for (std::size_t j = 0; j < d.size(); ++j) {
    sum.add(d[j]);
    u[j + 1] = sum.value();
  }
  const double mean = trapezoid_mean(u);
  for (double& v : u) v -= mean;
}

// The level solves of one call with their work buffers, taken from the pool
// for the call and given back when it ends: the band, and the right-hand side
// and solution of the differences.  Every vector has n values (the
// differences use n − 1 of theirs), so that a pool serving several calls
// hands each buffer back to a vector of its size.
class LevelSolver {
 public:
  LevelSolver(const DifferenceSystem& sys, std::size_t n, ScratchPool<double>& pool)
      : sys_(sys), band_(pool, sys.size * (2 * sys.bw + 1)), rhs_(pool, n), y_(pool, n) {}

  // The scaled rest σ·(R_τ(λ)g − m/λ) at θ = τσ, node values into u.
  Status solve(double theta, std::span<const double> g, std::span<double> u) {
    assemble_difference_band(sys_, theta, band_.span());
    const std::span<double> rhs = rhs_.span().first(sys_.size);
    for (std::size_t j = 0; j < sys_.size; ++j) rhs[j] = g[j + 1] - g[j];
    const std::span<double> y = y_.span().first(sys_.size);
    QV_TRY(banded_lu_solve(band_.span(), sys_.bw, sys_.size, rhs, y));
    nodes_from_differences(y, u);
    return ok_status();
  }

 private:
  DifferenceSystem sys_;
  PooledVector<double> band_;
  PooledVector<double> rhs_;
  PooledVector<double> y_;
};

// The weight of each level 0 … ℓ in one extrapolant T_{ℓ,k}.
using LevelWeights = std::array<double, kResolventMaxLevels>;

// Row ℓ of the Richardson tableau, T_{ℓ,0} … T_{ℓ,ℓ} as level weights (s
// halving per level, the term s^{k+1} removed at column k); the entries
// beyond column ℓ are zero.
using RichardsonRow = std::array<LevelWeights, kResolventMaxLevels>;

// Row ℓ from row ℓ − 1 (all zeros before row 0).
RichardsonRow next_richardson_row(const RichardsonRow& prev, std::size_t level) {
  RichardsonRow cur{};
  cur[0][level] = 1.0;
  for (std::size_t k = 1; k <= level; ++k) {
    const double f = std::ldexp(1.0, static_cast<int>(k) + 1) - 1.0;
    for (std::size_t j = 0; j <= level; ++j) cur[k][j] = cur[k - 1][j] + (cur[k - 1][j] - prev[k - 1][j]) / f;
  }
  return cur;
}

// What both transforms solve with: the kept part m/λ, σ = max(λ, ρ) and the
// difference system scaled by σ.
struct TransformSetup {
  double kept;
  double sigma;
  DifferenceSystem sys;
};

// Refuses a working set of `vectors` doubles per node beyond the machine's
// memory, before anything is taken.
void require_vectors(std::size_t n, std::uint64_t vectors) {
  require_memory(bytes_of(bytes_of(n, vectors), sizeof(double)));
}

// Whether g is one value repeated (nothing decays).
bool is_constant(std::span<const double> g) {
  return std::all_of(g.begin(), g.end(), [&](double v) { return v == g[0]; });
}

// The start both transforms share.  λ, then the lengths of g and out, then
// the caller's own argument check (`own_check`) are reported in this order.
// A constant g has the transform m/λ at every node: it is written into out
// (and checked finite) and there is no setup.  Otherwise the setup, or the
// refusal of a grid whose fastest rate ρ is not finite.
Result<std::optional<TransformSetup>> start_transform(const Grid1D<double>& grid, std::span<const double> g,
                                                      double lambda, std::span<double> out, const Status& own_check) {
  QV_TRY(check_resolvent_lambda(lambda));
  if (g.size() != grid.n) return Err(CoreError::length_mismatch("g", g.size(), grid.n));
  if (out.size() != grid.n) return Err(CoreError::length_mismatch("out", out.size(), grid.n));
  QV_TRY(own_check);
  const double kept = trapezoid_mean(g) / lambda;
  if (is_constant(g)) {
    std::fill(out.begin(), out.end(), kept);
    QV_TRY(check_all_finite<double>(out));
    return std::optional<TransformSetup>{};
  }
  const ResolventRates rates = resolvent_rates(grid);
  if (!std::isfinite(rates.fastest))
    return Err(CoreError::estimate_exceeds(kResolventWhat, std::numeric_limits<double>::infinity(),
                                           kResolventTolerance, 0));
  const double h = grid.spacing();
  const double sigma = std::max(lambda, rates.fastest);
  const std::size_t size = grid.n - 1;
  return std::optional<TransformSetup>{TransformSetup{
      kept, sigma,
      DifferenceSystem{size, std::min(kStepGeneratorReach, size - 1), lambda / sigma, (4.0 / (h * h)) / sigma}}};
}

}  // namespace

Result<GridFn1D<double>> LaplaceChernoffResolvent::apply(const GridFn1D<double>& g, double lambda) const {
  std::vector<double> out(g.values.size());
  ScratchPool<double> pool;
  QV_TRY(apply_into(g.values, lambda, out, pool));
  return GridFn1D<double>{g.grid, std::move(out)};
}

Status LaplaceChernoffResolvent::apply_into(std::span<const double> g, double lambda, std::span<double> out,
                                            ScratchPool<double>& pool, double tolerance) const {
  QV_ASSIGN_OR_RETURN(const std::optional<TransformSetup> setup, start_transform(grid_, g, lambda, out, ok_status()));
  if (!setup) return ok_status();
  const std::size_t n = g.size();
  // Band, right-hand side, solution, and the node values of every level.
  require_vectors(n, 2 * setup->sys.bw + 1 + 2 + kResolventMaxLevels);
  LevelSolver solver(setup->sys, n, pool);
  std::array<std::optional<PooledVector<double>>, kResolventMaxLevels> levels;

  const double theta0 = 1.0 / (2048.0 * static_cast<double>(n_chernoff_));
  RichardsonRow row{};
  double estimate = std::numeric_limits<double>::infinity();
  std::size_t level = 0;
  while (level < kResolventMaxLevels) {
    QV_TRY(poll_interrupt());
    PooledVector<double>& u = levels[level].emplace(pool, n);
    QV_TRY(solver.solve(std::ldexp(theta0, -2 * static_cast<int>(level)), g, u.span()));
    row = next_richardson_row(row, level);
    ++level;
    if (level < 2) continue;
    // T_{ℓ,ℓ} into out (as R), and its change from T_{ℓ,ℓ−1}.
    const LevelWeights& best = row[level - 1];
    const LevelWeights& lower = row[level - 2];
    double diff = 0.0;
    double scale = 0.0;
    // Whether every value of both extrapolants is finite, and the first
    // value of T_{ℓ,ℓ−1} that is not.
    bool both_finite = true;
    double lower_non_finite = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double b = 0.0;
      double p = 0.0;
      for (std::size_t j = 0; j < level; ++j) {
        b += best[j] * (*levels[j])[i];
        p += lower[j] * (*levels[j])[i];
      }
      const double r = setup->kept + b / setup->sigma;
      out[i] = r;
      if (both_finite && !std::isfinite(p)) lower_non_finite = setup->kept + p / setup->sigma;
      both_finite = both_finite && std::isfinite(r) && std::isfinite(p);
      diff = std::max(diff, std::fabs(b - p));
      scale = std::max(scale, std::fabs(r));
    }
    // An extrapolant beyond the double range (m/λ or the rest overflowing)
    // has no estimate: the first non-finite value of the result is reported,
    // else that of T_{ℓ,ℓ−1}.
    if (!both_finite) {
      QV_TRY(check_all_finite<double>(out));
      return Err(non_finite_result(lower_non_finite));
    }
    estimate = scale > 0.0 ? (diff / setup->sigma) / scale : 0.0;
    if (estimate <= tolerance) return ok_status();
  }
  return Err(CoreError::estimate_exceeds(kResolventWhat, estimate, tolerance, level));
}

Status LaplaceChernoffResolvent::step_transform_into(std::span<const double> g, double lambda, double tau,
                                                     std::span<double> out, ScratchPool<double>& pool) const {
  const double h = grid_.spacing();
  const Status step_check = tau > 0.0 && 2.0 * std::sqrt(3.0 * tau) < h
                                ? ok_status()
                                : Status{Err(CoreError::domain_violation(kStepRangeMessage, tau))};
  QV_ASSIGN_OR_RETURN(const std::optional<TransformSetup> setup, start_transform(grid_, g, lambda, out, step_check));
  if (!setup) return ok_status();
  const std::size_t n = g.size();
  require_vectors(n, 2 * setup->sys.bw + 1 + 3);
  LevelSolver solver(setup->sys, n, pool);
  PooledVector<double> u(pool, n);
  QV_TRY(solver.solve(tau * setup->sigma, g, u.span()));
  for (std::size_t i = 0; i < n; ++i) out[i] = setup->kept + u[i] / setup->sigma;
  return check_all_finite<double>(out);
}

}  // namespace quorvane
