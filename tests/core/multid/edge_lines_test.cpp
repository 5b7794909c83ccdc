// The lines beyond the edges of a tensor grid under the linear policy
// (edge_lines_nd.hpp): the policy's tensor continuation of multilinear data
// is the data themselves beyond every edge and every corner, a constant's
// slopes are exactly 0 and its continuation exactly the constant, and a
// contraction of anchored rows maps equal values to that value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_fixtures.hpp"
#include "multid/edge_lines_nd.hpp"

namespace quorvane {
namespace {

template <std::size_t D>
GridND<D> linear_grid(const std::array<std::size_t, D>& n) {
  GridND<D> g;
  for (std::size_t d = 0; d < D; ++d)
    g.axes[d] = testing::make_grid(0.0, 1.0, n[d], BoundaryPolicy<double>::linear());
  return g;
}

// f(i) = a + Σ g_d i_d + Σ_{d<e} h_de i_d i_e + t i_0 i_1 i_2 (D = 3) at
// signed indices: multilinear, so the policy's lines beyond every edge (and
// their products at the corners) are f itself.
template <std::size_t D>
struct Multilinear {
  double a = 0.0;
  std::array<double, D> g{};
  std::array<std::array<double, D>, D> h{};
  double t = 0.0;

  double operator()(const std::array<std::int64_t, D>& i) const {
    double v = a;
    for (std::size_t d = 0; d < D; ++d) v += g[d] * static_cast<double>(i[d]);
    for (std::size_t d = 0; d < D; ++d)
      for (std::size_t e = d + 1; e < D; ++e) v += h[d][e] * static_cast<double>(i[d]) * static_cast<double>(i[e]);
    if constexpr (D == 3) v += t * static_cast<double>(i[0] * i[1] * i[2]);
    return v;
  }
};

template <std::size_t D>
std::vector<double> sample_nodes(const GridND<D>& grid, const Multilinear<D>& f) {
  std::vector<double> v(grid.len());
  for (std::size_t k = 0; k < v.size(); ++k) {
    std::array<std::int64_t, D> i{};
    std::size_t rest = k;
    for (std::size_t d = 0; d < D; ++d) {
      i[d] = static_cast<std::int64_t>(rest % grid.axes[d].n);
      rest /= grid.axes[d].n;
    }
    v[k] = f(i);
  }
  return v;
}

// Every signed index within `reach` of the grid, each axis from -reach to
// n - 1 + reach.
template <std::size_t D, class Visit>
void for_each_index(const std::array<std::size_t, D>& n, std::int64_t reach, const Visit& visit) {
  std::array<std::int64_t, D> i{};
  for (std::size_t d = 0; d < D; ++d) i[d] = -reach;
  while (true) {
    visit(i);
    std::size_t d = 0;
    while (d < D && ++i[d] > static_cast<std::int64_t>(n[d] - 1) + reach) i[d++] = -reach;
    if (d == D) return;
  }
}

template <std::size_t D>
void check_multilinear_continuation(const std::array<std::size_t, D>& n, double span) {
  std::mt19937_64 rng(7 + D);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Multilinear<D> f;
  f.a = u(rng);
  for (std::size_t d = 0; d < D; ++d) {
    f.g[d] = u(rng);
    for (std::size_t e = 0; e < D; ++e) f.h[d][e] = u(rng);
  }
  f.t = u(rng);
  const GridND<D> grid = linear_grid<D>(n);
  const std::vector<double> v = sample_nodes<D>(grid, f);
  EdgeLines lines;
  lines.read(grid, v.data(), [&](std::size_t, bool, std::size_t) { return span; });
  double worst = 0.0;
  double size = 0.0;
  for_each_index<D>(n, 7, [&](const std::array<std::int64_t, D>& i) {
    worst = std::max(worst, std::fabs(lines.offset_value<D>(v.data(), i, 0.0) - f(i)));
    size = std::max(size, std::fabs(f(i)));
  });
  // A few roundings of the values' size (up to about 10^3 seven cells beyond a corner).
  EXPECT_LE(worst, 1e-14 * size) << "span " << span << ", size " << size;
}

TEST(EdgeLines, TheContinuationOfMultilinearDataIsTheDataBeyondEveryEdgeAndCorner) {
  for (const double span : {0.0, 3.0, 8.0}) {
    check_multilinear_continuation<2>({6, 5}, span);
    check_multilinear_continuation<3>({6, 5, 4}, span);
  }
}

template <std::size_t D>
void check_constant(const std::array<std::size_t, D>& n) {
  const GridND<D> grid = linear_grid<D>(n);
  const double c = 0.1 + 0.2;  // not a short binary fraction
  const std::vector<double> v(grid.len(), c);
  EdgeLines lines;
  lines.read(grid, v.data(), [](std::size_t d, bool high, std::size_t first) {
    return 1.0 + static_cast<double>(d + (high ? 3 : 0) + first % 5) * 1000.0;
  });
  for_each_index<D>(n, 9, [&](const std::array<std::int64_t, D>& i) {
    ASSERT_EQ(lines.offset_value<D>(v.data(), i, c), 0.0);
  });
  // Anchored rows over equal values, a slope on the line included: the value.
  TapRow x = TapRow::line(n[0], true, 1.0, 2500.0);
  TapRow y;
  for (std::size_t k = 0; k < 4; ++k) y.add(k, k == 1 ? 0.9 : 0.1 / 3.0 + 1e-17 * static_cast<double>(k));
  y.anchored = true;
  y.anchor = 1;
  std::array<const TapRow*, D> rows;
  rows.fill(&y);
  rows[0] = &x;
  const double got = contract_edge_rows<D, TapRow>(rows, grid, v.data(), lines);
  EXPECT_EQ(got, c);
}

TEST(EdgeLines, AConstantHasFlatLinesAndAnchoredRowsKeepIt) {
  check_constant<2>({7, 5});
  check_constant<3>({5, 6, 4});
}

}  // namespace

// e^{sM}, M = [[c, b], [c', g + c]], by its Taylor series summed to 40 terms
// in long double: the reference of the far-field map.
std::array<long double, 4> far_field_series(const FarEdge& e, double s) {
  const long double m[4] = {e.c * s, e.b * s, e.c_slope * s, (e.g + e.c) * s};
  std::array<long double, 4> sum = {1.0L, 0.0L, 0.0L, 1.0L};
  std::array<long double, 4> term = sum;
  for (int k = 1; k <= 40; ++k) {
    const std::array<long double, 4> t = term;
    term = {(t[0] * m[0] + t[1] * m[2]) / k, (t[0] * m[1] + t[1] * m[3]) / k, (t[2] * m[0] + t[3] * m[2]) / k,
            (t[2] * m[1] + t[3] * m[3]) / k};
    for (int q = 0; q < 4; ++q) sum[q] += term[q];
  }
  return sum;
}

TEST(EdgeLines, TheFarFieldMapHoldsOverEveryStepSize) {
  // Beside a drift growing where data enter, with and without a reaction that varies there: the
  // map over steps from 1e-300 (where every square of a rate times the step underflows and the
  // closed form's root vanishes) to 1 agrees with the matrix exponential's series to a few
  // roundings of its largest entry.
  for (const FarEdge e : {FarEdge{1.0, 0.3, 0.0, 0.0, 0.0, true, false}, FarEdge{2.0, 1.5, 0.0, -0.5, 10.0, true, true},
                          FarEdge{1.0, 0.3, 0.0, 0.2, -4.0, true, true}}) {
    for (const double s : {1e-300, 1e-200, 1e-160, 1e-12, 1e-9, 1e-6, 1e-3, 0.1, 1.0}) {
      const FarFieldMap m = edge_far_field_map(e, s);
      const std::array<long double, 4> want = far_field_series(e, s);
      const double got[4] = {m.m00, m.m01, m.m10, m.m11};
      long double size = 0.0L;
      for (long double w : want) size = std::max(size, std::fabs(w));
      for (int q = 0; q < 4; ++q)
        EXPECT_LE(std::fabs(static_cast<long double>(got[q]) - want[q]), 8e-16L * size) << "s " << s << " entry " << q;
    }
  }
}

}  // namespace quorvane
