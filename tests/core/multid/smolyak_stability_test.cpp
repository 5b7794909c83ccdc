// The stability band of the Smolyak sparse-grid step.
//
// Reflect folding extends a grid function evenly with period 2n - 2 per
// axis, and both the node set and the Catmull-Rom interpolant are symmetric
// under x -> -x, so the tensor cosine modes
//   v_q(i) = prod_d cos(theta_{q_d} i_d),   theta_q = pi q/(n - 1),
// are eigenvectors of the step, with the step's Fourier symbol as eigenvalue:
//   lambda(q) = pi^-3 sum_k w_k prod_d mu(theta_{q_d}, r xi_{k,d}),
//   mu(theta, delta) = sum_{m=-1..2} c_m(t) e^{i theta (floor(delta) + m)},
// with r = 2 sqrt(tau)/h, t = delta - floor(delta) and c_m the Catmull-Rom
// weights.  The suite checks that relation on the real step (so the symbol
// is the step's spectrum, not a model of it), then bounds the spectral
// radius over every mode of the grids n = 4 ... 7 inside the band, finds the
// onset of growth, and shows the growth beyond it on the real step.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/complex_pair.hpp"
#include "multid/smolyak.hpp"

namespace quorvane {
namespace {

constexpr std::size_t D = kSmolyakDim;
using Tuple = std::array<std::size_t, D>;

// Catmull-Rom multiplier of a shift by delta cells on the mode e^{i theta j}.
Cplx multiplier(double theta, double delta) {
  const double f = std::floor(delta), t = delta - f;
  const double t2 = t * t, t3 = t2 * t;
  const double c[4] = {0.5 * (2 * t2 - t - t3), 0.5 * ((2 - 5 * t2) + 3 * t3), 0.5 * ((4 * t2 + t) - 3 * t3),
                       0.5 * (t3 - t2)};
  Cplx acc{};
  for (int m = -1; m <= 2; ++m) acc = cadd(acc, cscale(Cplx{std::cos(theta * (f + m)), std::sin(theta * (f + m))}, c[m + 1]));
  return acc;
}

// The symbol of the step at every cosine frequency of an n-point axis, for
// the step ratio r = 2 sqrt(tau)/h: table[k][d][q] = mu(theta_q, r xi_{k,d}).
class Symbol {
 public:
  Symbol(const SmolyakGridND& step, std::size_t n, double r) : n_(n), weights_(step.weights()) {
    const auto& nodes = step.nodes();
    table_.resize(nodes.size() * D * n);
    for (std::size_t k = 0; k < nodes.size(); ++k)
      for (std::size_t d = 0; d < D; ++d)
        for (std::size_t q = 0; q < n; ++q)
          table_[(k * D + d) * n + q] =
              multiplier(std::numbers::pi * static_cast<double>(q) / static_cast<double>(n - 1), r * nodes[k][d]);
  }
  // lambda(q); its imaginary part vanishes up to rounding (symmetric nodes).
  Cplx at(const Tuple& q) const {
    Cplx acc{};
    for (std::size_t k = 0; k < weights_.size(); ++k) {
      Cplx p{1.0, 0.0};
      for (std::size_t d = 0; d < D; ++d) p = cmul(p, table_[(k * D + d) * n_ + q[d]]);
      acc = cadd(acc, cscale(p, weights_[k]));
    }
    return cscale(acc, kInversePiCubed);
  }

 private:
  std::size_t n_;
  const std::vector<double>& weights_;
  std::vector<Cplx> table_;
};

// Calls fn(q) for every non-decreasing frequency tuple: one per orbit of the
// axis permutations, under which the node set is invariant (checked below).
template <class Fn>
void for_each_sorted_tuple(std::size_t n, Fn&& fn) {
  Tuple q{};
  while (true) {
    fn(q);
    std::size_t d = D;
    while (d > 0 && q[d - 1] == n - 1) --d;
    if (d == 0) return;
    const std::size_t v = q[d - 1] + 1;
    for (std::size_t e = d - 1; e < D; ++e) q[e] = v;
  }
}

// Largest |lambda| over all modes of an n-point grid at step ratio r.
double spectral_radius(const SmolyakGridND& step, std::size_t n, double r) {
  const Symbol symbol(step, n, r);
  double rho = 0.0;
  for_each_sorted_tuple(n, [&](const Tuple& q) { rho = std::max(rho, cabs(symbol.at(q))); });
  return rho;
}

std::vector<double> cosine_mode(std::size_t n, const Tuple& q) {
  std::size_t size = 1;
  for (std::size_t d = 0; d < D; ++d) size *= n;
  std::vector<double> v(size);
  for (std::size_t j = 0; j < size; ++j) {
    std::size_t rest = j;
    double p = 1.0;
    for (std::size_t d = 0; d < D; ++d) {
      p *= std::cos(std::numbers::pi * static_cast<double>(q[d] * (rest % n)) / static_cast<double>(n - 1));
      rest /= n;
    }
    v[j] = p;
  }
  return v;
}

SmolyakGridND make_step(std::size_t n) {
  auto s = SmolyakGridND::create(n, 0.0, 1.0);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

double tau_of(double ratio_tau_over_h2, std::size_t n) {
  const double h = 1.0 / static_cast<double>(n - 1);
  return ratio_tau_over_h2 * h * h;
}

double step_ratio(double ratio_tau_over_h2) { return 2.0 * std::sqrt(ratio_tau_over_h2); }

// The largest sum of |w - w'| over the transpositions (0 a) of the axes,
// w' the weight of the node a transposition maps onto: the coordinates map
// onto each other exactly, and a weight, a product in axis order summed over
// merged nodes, differs from its image's by rounding only.  Every permutation
// is a product of at most five such transpositions.
double permutation_weight_defect(const SmolyakGridND& step) {
  using Node = std::pair<std::array<double, D>, double>;
  std::vector<Node> base;
  for (std::size_t k = 0; k < step.n_nodes(); ++k) base.emplace_back(step.nodes()[k], step.weights()[k]);
  const auto by_coordinates = [](const Node& a, const Node& b) { return a.first < b.first; };
  std::sort(base.begin(), base.end(), by_coordinates);
  double defect = 0.0;
  for (std::size_t a = 1; a < D; ++a) {
    auto swapped = base;
    for (auto& [x, w] : swapped) std::swap(x[0], x[a]);
    std::sort(swapped.begin(), swapped.end(), by_coordinates);
    double sum = 0.0;
    for (std::size_t k = 0; k < base.size(); ++k) {
      if (swapped[k].first != base[k].first) return INFINITY;
      sum += std::fabs(swapped[k].second - base[k].second);
    }
    defect = std::max(defect, sum);
  }
  return defect;
}

TEST(SmolyakStability, NodeSetIsInvariantUnderAxisPermutations) {
  EXPECT_LT(permutation_weight_defect(make_step(4)), 1e-12);
}

// The real step maps each cosine mode onto lambda(q) times itself, inside the
// band and beyond it, on every grid size of the band's measurement.
struct EigenCase {
  std::size_t n;
  Tuple q;
};

TEST(SmolyakStability, CosineModesAreEigenvectorsWithTheSymbolAsEigenvalue) {
  const std::vector<EigenCase> cases = {
      {4, {3, 3, 3, 3, 3, 3}}, {4, {0, 1, 2, 3, 1, 0}}, {4, {1, 0, 0, 0, 0, 0}}, {4, {2, 2, 3, 0, 0, 1}},
      {5, {4, 4, 4, 4, 4, 4}}, {5, {0, 3, 1, 4, 2, 2}}, {6, {5, 5, 5, 5, 5, 5}}, {6, {1, 4, 0, 2, 5, 3}},
      {7, {6, 6, 6, 6, 6, 6}}, {7, {2, 6, 6, 0, 5, 6}}};
  for (const EigenCase& c : cases) {
    const SmolyakGridND step = make_step(c.n);
    const std::vector<double> v = cosine_mode(c.n, c.q);
    const GridFnND<double, D> src{step.grid(), v};
    for (double ratio : {0.05, 0.0992, 0.125, 0.25, 1.5}) {
      const double tau = tau_of(ratio, c.n);
      const Cplx lambda = Symbol(step, c.n, step_ratio(ratio)).at(c.q);
      ASSERT_LT(std::fabs(lambda.im), 1e-14);
      std::vector<double> out(v.size());
      ASSERT_TRUE(step.apply_into(tau, src, out).ok());
      double residual = 0.0;
      for (std::size_t j = 0; j < v.size(); ++j) residual = std::max(residual, std::fabs(out[j] - lambda.re * v[j]));
      EXPECT_LT(residual, 1e-12) << "n " << c.n << " ratio " << ratio << " lambda " << lambda.re;
    }
  }
}

// Inside the band every eigenvalue of every grid n = 4 ... 7 lies in [-1, 1]
// (the constant mode has eigenvalue 1 up to the rounding of the weight sum),
// up to the refusal limit itself.  The sorted tuples stand for their
// permutations, whose eigenvalues differ by at most
// 5 * defect * max|mu|^6 / pi^3 (|mu| <= 1.25 for the Catmull-Rom weights).
TEST(SmolyakStability, SpectralRadiusAtMostOneInsideTheBand) {
  for (std::size_t n = 4; n <= 7; ++n) {
    const SmolyakGridND step = make_step(n);
    const double spread = 5.0 * permutation_weight_defect(step) * std::pow(1.25, 6) * kInversePiCubed;
    ASSERT_LT(spread, 1e-13);
    const double h = 1.0 / static_cast<double>(n - 1);
    std::vector<double> ratios;
    for (int i = 0; i <= 48; ++i) ratios.push_back(kSmolyakMaxStepRatio * i / 48.0);
    ratios.push_back(2.0 * std::sqrt(step.max_stable_tau()) / h);
    for (double r : ratios) {
      const double rho = spectral_radius(step, n, r);
      EXPECT_LE(rho + spread, 1.0 + 1e-12) << "n " << n << " r " << r;
      EXPECT_GE(rho, 1.0 - 1e-12) << "n " << n << " r " << r;  // the constant mode
    }
  }
}

// The first r at which some mode grows: the band's limit lies 4 % below it.
TEST(SmolyakStability, OnsetOfGrowthLiesAboveTheLimitWithItsMargin) {
  const SmolyakGridND step = make_step(4);
  double lo = kSmolyakMaxStepRatio, hi = 0.7;
  ASSERT_LE(spectral_radius(step, 4, lo), 1.0 + 1e-12);
  ASSERT_GT(spectral_radius(step, 4, hi), 1.0 + 1e-12);
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    (spectral_radius(step, 4, mid) > 1.0 + 1e-12 ? hi : lo) = mid;
  }
  EXPECT_NEAR(hi, 0.6586, 1e-4);  // tau/h^2 = 0.1084
  EXPECT_GT(hi, 1.04 * kSmolyakMaxStepRatio);
  // The mode that grows first is the sawtooth, on every grid of the measurement.
  for (std::size_t n = 4; n <= 7; ++n) {
    const SmolyakGridND s = make_step(n);
    Tuple saw;
    saw.fill(n - 1);
    EXPECT_LT(Symbol(s, n, 1.001 * hi).at(saw).re, -1.0) << n;
    EXPECT_NEAR(spectral_radius(s, n, 1.001 * hi), -Symbol(s, n, 1.001 * hi).at(saw).re, 1e-14) << n;
  }
}

// Beyond the band the real step amplifies the sawtooth mode.
TEST(SmolyakStability, RealStepGrowsBeyondTheBand) {
  struct Point {
    double ratio;  // tau/h^2
    double lambda;
  };
  const Point points[] = {{0.11, -1.011}, {0.125, -1.059}, {0.22, 1.177}, {0.25, 1.978}, {0.5, -2.478},
                          {1.5, -5.768}, {4.0, -14.787}};
  for (std::size_t n : {std::size_t{4}, std::size_t{5}}) {
    const SmolyakGridND step = make_step(n);
    Tuple saw;
    saw.fill(n - 1);
    const std::vector<double> v = cosine_mode(n, saw);
    const GridFnND<double, D> src{step.grid(), v};
    for (const Point& p : points) {
      std::vector<double> out(v.size());
      ASSERT_TRUE(step.apply_into(tau_of(p.ratio, n), src, out).ok());
      double num = 0.0, den = 0.0;
      for (std::size_t j = 0; j < v.size(); ++j) {
        num += out[j] * v[j];
        den += v[j] * v[j];
      }
      EXPECT_NEAR(num / den, p.lambda, 1e-3) << "n " << n << " tau/h^2 " << p.ratio;
      EXPECT_GT(std::fabs(num / den), 1.01);
    }
  }
}

TEST(SmolyakStability, CheckStepRefusesBeyondTheBandAndNamesAPassingStep) {
  const SmolyakGridND step = make_step(5);  // h = 1/4
  const double limit = step.max_stable_tau();
  EXPECT_NEAR(limit, 0.25 * 0.63 * 0.63 * 0.0625, 1e-17);  // (0.63 h/2)^2
  EXPECT_TRUE(step.check_step(0.0).ok());
  EXPECT_TRUE(step.check_step(limit).ok());
  const Status beyond = step.check_step(std::nextafter(limit, 1.0));
  ASSERT_FALSE(beyond.ok());
  const CoreError& e = beyond.error();
  EXPECT_EQ(e.kind, ErrorKind::CflViolated);
  EXPECT_STREQ(e.text, "Smolyak sparse-grid step");
  EXPECT_EQ(e.d, kSmolyakMaxStepRatio);
  EXPECT_TRUE(step.check_step(e.e).ok());  // the named step passes
  EXPECT_GT(e.e, limit * (1.0 - 1e-3));
  EXPECT_EQ(step.check_step(4.0 / 256.0).error().display(),
            "CFL violated for Smolyak sparse-grid step: tau = 1.562e-2, dx\u00b2 = 6.250e-2, "
            "\u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 0.63; "
            "tau <= 6.201e-3 passes)");
  // Whatever the spacing, the named step passes and lies within 1e-3 of the limit.
  for (double hi : {1e-150, 1e-3, 7.0, 1e150}) {
    const SmolyakGridND s = *SmolyakGridND::create(4, 0.0, hi);
    const Status st = s.check_step(1e300);
    ASSERT_FALSE(st.ok()) << hi;
    EXPECT_TRUE(s.check_step(st.error().e).ok()) << hi;
    EXPECT_GT(st.error().e, s.max_stable_tau() * (1.0 - 1e-3)) << hi;
  }
}

}  // namespace
}  // namespace quorvane
