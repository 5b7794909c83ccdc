#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/panic.hpp"

namespace quorvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

void expect_domain(const CoreError& e, const std::string& what, double value) {
  EXPECT_EQ(e.kind, ErrorKind::DomainViolation);
  EXPECT_EQ(std::string(e.text), what);
  if (std::isnan(value))
    EXPECT_TRUE(std::isnan(e.a));
  else
    EXPECT_EQ(e.a, value);
}

struct GridCase {
  const char* name;
  double xmin, xmax;
  std::size_t n;
  const char* what;
  double value;
};

class Grid1DChecks : public ::testing::TestWithParam<GridCase> {};

TEST_P(Grid1DChecks, FirstFailingCheckWins) {
  const auto& c = GetParam();
  const auto g = Grid1D<double>::create(c.xmin, c.xmax, c.n);
  ASSERT_FALSE(g.ok());
  expect_domain(g.error(), c.what, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Order, Grid1DChecks,
    ::testing::Values(
        // every later check would fail too: the order decides the message
        GridCase{"XminNaN", kNaN, kNaN, 1, "xmin must be finite", kNaN},
        GridCase{"XminInf", -kInf, 1.0, 2, "xmin must be finite", -kInf},
        GridCase{"XmaxInf", 2.0, kInf, 1, "xmax must be finite", kInf},
        GridCase{"Reversed", 2.0, 1.0, 1, "xmin must be < xmax", 2.0},
        GridCase{"Equal", 1.0, 1.0, 10, "xmin must be < xmax", 1.0},
        GridCase{"TooFewNodes", 0.0, 1.0, 3, kTooFewNodes, 3.0},
        // a spacing that is inf or rounds to 0, reported without the spacing itself
        GridCase{"RangeOverflows", -1e308, 1e308, 4, "grid spacing must be finite and > 0", 0.0},
        GridCase{"SpacingUnderflows", 0.0, 5e-324, 4, "grid spacing must be finite and > 0", 0.0},
        // a positive spacing whose nodes coincide: the nodes' text, with h
        GridCase{"NodesRoundTogether", 1e16, 1e16 + 2.0, 5, kNodesCoincide<double>, 0.5},
        // more nodes than doubles in the range, beyond the walk limit
        GridCase{"NodesRoundTogetherInside", 1.0, 1.0 + 1e-12, 100000, kNodesCoincide<double>,
                 ((1.0 + 1e-12) - 1.0) / 99999.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Grid1D, TightButDistinctNodesAreAccepted) {
  // Spacing of a few units in the last place: every node still distinct.
  const double lo = 1.0;
  const double hi = lo + 64 * std::numeric_limits<double>::epsilon();
  const auto g = Grid1D<double>::create(lo, hi, 17);
  ASSERT_TRUE(g.ok());
  for (std::size_t i = 0; i + 1 < 17; ++i) EXPECT_LT(g->node(i), g->node(i + 1));
}

// Whether the computed nodes x_i = xmin + i*h are strictly increasing: the
// property the spacing check decides, here by walking every node.
template <class F>
bool nodes_increase(F xmin, F xmax, std::size_t n) {
  const Grid1D<F> g{xmin, xmax, n, BoundaryPolicy<F>::reflect(), InterpKind::septic_hermite()};
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (!(primal(g.node(i)) < primal(g.node(i + 1)))) return false;
  return true;
}

struct SpacingCase {
  const char* name;
  double xmin, xmax;
  std::size_t n;
  bool accepted;
};

class Grid1DSpacing : public ::testing::TestWithParam<SpacingCase> {};

// Grids at the rounding boundary, on both sides of the walk limit: the check
// accepts exactly when the nodes are distinct (walked here where that is
// affordable; the largest grids are decided by the index range and by exact
// integer nodes).
TEST_P(Grid1DSpacing, AcceptsExactlyTheGridsWithDistinctNodes) {
  const auto& c = GetParam();
  EXPECT_EQ(Grid1D<double>::create(c.xmin, c.xmax, c.n).ok(), c.accepted);
  if (c.n <= (std::size_t{1} << 22)) {
    EXPECT_EQ(nodes_increase(c.xmin, c.xmax, c.n), c.accepted);
  }
}

constexpr double kEps = std::numeric_limits<double>::epsilon();  // the spacing of doubles in [1, 2)
constexpr std::size_t kBeyondWalk = (std::size_t{1} << 20) + 1;

INSTANTIATE_TEST_SUITE_P(
    Boundary, Grid1DSpacing,
    ::testing::Values(
        SpacingCase{"OneUlpApart", 1.0, 1.0 + 3 * kEps, 4, true},
        SpacingCase{"TwoThirdsOfAnUlp", 1.0, 1.0 + 2 * kEps, 4, false},
        SpacingCase{"OneUlpApartBeyondTheWalk", 1.0, 1.0 + (kBeyondWalk - 1) * kEps, kBeyondWalk, true},
        SpacingCase{"MoreNodesThanFloatsBeyondTheWalk", 1.0, 1.0 + (kBeyondWalk - 1) * kEps, kBeyondWalk + 1, false},
        SpacingCase{"HalfAnUlpAcrossAPowerOfTwo", 1.0 - 64 * kEps, 1.0 + 64 * kEps, 257, false},
        SpacingCase{"OneUlpAcrossAPowerOfTwo", 1.0 - 64 * kEps, 1.0 + 64 * kEps, 193, false},
        SpacingCase{"TwoUlpsAcrossAPowerOfTwo", 1.0 - 64 * kEps, 1.0 + 64 * kEps, 65, true},
        SpacingCase{"FourUlpsOfTheLargestEnd", 0.0, 1.0, (std::size_t{1} << 50), true},
        // every index up to 2^53 converts exactly: the nodes are the integers
        SpacingCase{"LargestExactIndex", 0.0, 0x1p53, (std::size_t{1} << 53) + 1, true},
        // indices 2^53 and 2^53 + 1 convert to one double: two nodes coincide
        SpacingCase{"IndicesCollide", 0.0, 0x1p54, (std::size_t{1} << 53) + 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Random grids whose spacing is a fraction to a few units of the rounding of
// their coordinates, over the whole exponent range of F: an accepted grid
// always has distinct nodes, and up to the walk limit a refused one never
// has.  Returns the number of refused grids (beyond the walk limit) whose
// nodes are distinct after all.
template <class F>
int sweep_near_the_rounding(int trials, double max_log2_n, int max_exponent) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  int refused_but_distinct = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const F sign = uniform() < 0.3 ? F(-1) : F(1);
    const F xmin = sign * std::ldexp(F(1) + F(uniform()), static_cast<int>((2 * uniform() - 1) * max_exponent));
    const std::size_t n = 4 + static_cast<std::size_t>(std::exp2(uniform() * max_log2_n));
    const F ulp = std::nextafter(std::fabs(xmin), std::numeric_limits<F>::infinity()) - std::fabs(xmin);
    const F xmax = xmin + static_cast<F>(n - 1) * (F(0.25 + 5.0 * uniform()) * ulp);
    if (!(xmax > xmin) || !std::isfinite(xmax)) continue;
    const bool accepted = Grid1D<F>::create(xmin, xmax, n).ok();
    const bool distinct = nodes_increase(xmin, xmax, n);
    EXPECT_TRUE(distinct || !accepted) << xmin << " " << xmax << " " << n;
    if (n <= Grid1D<F>::kSpacingWalkLimit) {
      EXPECT_EQ(accepted, distinct) << xmin << " " << xmax << " " << n;
    }
    if (distinct && !accepted) ++refused_but_distinct;
  }
  return refused_but_distinct;
}

TEST(Grid1DSpacing, NeverAcceptsCoincidingNodes) {
  RecordProperty("double_refused_but_distinct", sweep_near_the_rounding<double>(600, 19.0, 1000));
  RecordProperty("float_refused_but_distinct", sweep_near_the_rounding<float>(600, 19.0, 120));
}

TEST(Grid1DSpacing, OtherFloatTypesUseTheirOwnPrecision) {
  EXPECT_TRUE(Grid1D<float>::create(0.0f, 0x1p24f, (std::size_t{1} << 24) + 1).ok());
  EXPECT_FALSE(Grid1D<float>::create(0.0f, 0x1p25f, (std::size_t{1} << 24) + 2).ok());
  EXPECT_TRUE(Grid1D<float>::create(1.0f, 1.0f + 3 * std::numeric_limits<float>::epsilon(), 4).ok());
  EXPECT_FALSE(Grid1D<float>::create(1.0f, 1.0f + 2 * std::numeric_limits<float>::epsilon(), 4).ok());
  const Dual<double> lo{1.0, 1.0};
  EXPECT_TRUE(Grid1D<Dual<double>>::create(lo, Dual<double>{1.0 + 3 * kEps, 0.0}, 4).ok());
  EXPECT_FALSE(Grid1D<Dual<double>>::create(lo, Dual<double>{1.0 + 2 * kEps, 0.0}, 4).ok());
}

// The node refusals show h after their text and name the grid's precision;
// a spacing that is inf or 0 keeps its own text (every message GridMismatch).
TEST(Grid1D, NodeRefusalsShowTheSpacingAndThePrecision) {
  const auto text = [](const auto& r) { return classify_core_error(r.error()).text(); };
  EXPECT_EQ(text(Grid1D<double>::create(1e16, 1e16 + 2.0, 5)),
            "[GridMismatch] grid nodes xmin + i*h coincide in double precision: the spacing is below the "
            "rounding of the coordinates, h = 0.5");
  EXPECT_EQ(text(Grid1D<float>::create(1e5f, 1e5f + 0.0078125f, 5)),
            "[GridMismatch] grid nodes xmin + i*h coincide in single precision: the spacing is below the "
            "rounding of the coordinates, h = 0.001953125");
  EXPECT_EQ(text(Grid1D<double>::create(-1e308, 1e308, 4)),
            "[GridMismatch] grid spacing must be finite and > 0");
  // A spacing of about one ulp above 1 (two below), more nodes than the walk
  // compares and fewer than the doubles in the range: not shown distinct.
  const std::size_t n = Grid1D<double>::kSpacingWalkLimit + 2;
  const auto far = Grid1D<double>::create(1.0 - (n - 1) * kEps / 2, 1.0 + (n - 1) * kEps / 2, n);
  ASSERT_FALSE(far.ok());
  EXPECT_STREQ(far.error().text, kNodesNotShownDistinct<double>);
}

TEST(Grid1D, OtherFloatTypesRefuseTheSameCounts) {
  const auto gf = Grid1D<float>::create(0.0f, 1.0f, 2);
  ASSERT_FALSE(gf.ok());
  expect_domain(gf.error(), kTooFewNodes, 2.0);
  EXPECT_EQ(classify_core_error(gf.error()).text(), "[GridMismatch] n = 2; the grid needs at least 4 nodes");
  const auto gd = Grid1D<Dual<double>>::create({3.0, 1.0}, {1.0, 0.0}, 8);
  ASSERT_FALSE(gd.ok());
  expect_domain(gd.error(), "xmin must be < xmax", 3.0);
}

TEST(Grid1D, ValidGridDefaultsAndSpacing) {
  const auto g = Grid1D<double>::create(-1.0, 1.0, 5);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->interp.tag, InterpTag::SepticHermite);
  EXPECT_EQ(g->boundary.tag, BoundaryTag::Reflect);
  EXPECT_EQ(g->spacing(), 0.5);
  EXPECT_EQ(g->node(3), 0.5);
  ASSERT_TRUE(Grid1D<double>::create(0.0, 1.0, 4).ok());
}

TEST(GridFn1D, LengthIsCheckedBeforeFiniteness) {
  const auto g = *Grid1D<double>::create(0.0, 1.0, 5);
  auto short_nan = GridFn1D<double>::create(g, {1, kNaN, 3, 4});
  ASSERT_FALSE(short_nan.ok());
  EXPECT_EQ(classify_core_error(short_nan.error()).text(),
            "[GridMismatch] the grid function has 4 values; the grid has n = 5 nodes");
  // A named sequence is refused under its name.
  NoWorkPoll none;
  auto named = GridFn1D<double>::create("u0", g, {1, 2, 3, 4, 5, 6}, none);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(classify_core_error(named.error()).text(), "[GridMismatch] u0 has 6 values; the grid has n = 5 nodes");
  auto bad = GridFn1D<double>::create(g, {1, 2, kNaN, 4, kInf});
  ASSERT_FALSE(bad.ok());
  expect_domain(bad.error(), "all values must be finite (no NaN/Inf)", kNaN);
  auto inf_first = GridFn1D<double>::create(g, {1, -kInf, kNaN, 4, 5});
  ASSERT_FALSE(inf_first.ok());
  expect_domain(inf_first.error(), "all values must be finite (no NaN/Inf)", -kInf);
  auto good = GridFn1D<double>::create(g, {1, 2, 3, 4, 5});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->values[4], 5.0);
}

Grid1D<double> axis(double a, double b, std::size_t n) { return *Grid1D<double>::create(a, b, n); }

TEST(GridFn2D, ChecksAndColumn) {
  Grid2D<double> g{axis(0, 1, 4), axis(0, 2, 5)};
  g.y.boundary = BoundaryPolicy<double>::periodic();
  std::vector<double> v(20);
  for (int k = 0; k < 20; ++k) v[k] = k;
  auto wrong = GridFn2D<double>::create(g, std::vector<double>(19, 0.0));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(classify_core_error(wrong.error()).message,
            "the grid function has 19 values; the grid has 4 x 5 = 20 nodes");
  auto nonfinite = v;
  nonfinite[7] = kInf;
  auto bad = GridFn2D<double>::create(g, nonfinite);
  ASSERT_FALSE(bad.ok());
  expect_domain(bad.error(), "all values must be finite (no NaN/Inf)", kInf);

  auto f = GridFn2D<double>::create(g, v);
  ASSERT_TRUE(f.ok());
  const GridFn1D<double> col = f->column(1);
  EXPECT_EQ(col.values, (std::vector<double>{1, 5, 9, 13, 17}));
  EXPECT_EQ(col.grid.n, 5u);
  EXPECT_EQ(col.grid.xmax, 2.0);
  EXPECT_EQ(col.grid.boundary.tag, BoundaryTag::Periodic);
  EXPECT_THROW((void)f->column(4), Panic);
}

TEST(GridFn3D, ChecksTheLengthThenTheValues) {
  Grid3D<double> g{axis(0, 1, 4), axis(0, 1, 4), axis(0, 1, 5)};
  auto wrong = GridFn3D<double>::create_generic(g, std::vector<double>(79, 0.0));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(classify_core_error(wrong.error()).message,
            "the grid function has 79 values; the grid has 4 x 4 x 5 = 80 nodes");
  std::vector<double> v(80, 1.0);
  v[50] = kNaN;
  auto bad = GridFn3D<double>::create_generic(g, v);
  ASSERT_FALSE(bad.ok());
  expect_domain(bad.error(), "all values must be finite (no NaN/Inf)", kNaN);
  v[50] = 2.0;
  ASSERT_TRUE(GridFn3D<double>::create_generic(g, v).ok());
}

GridND<2> grid2(InterpKind kind) {
  GridND<2> g;
  g.axes = {axis(0, 3, 4), axis(0, 4, 5)};
  g.interp = kind;
  return g;
}

TEST(GridFnND, LengthThenInterpChecks) {
  auto g = grid2(InterpKind::septic_hermite());
  auto wrong = GridFnND<double, 2>::create(g, std::vector<double>(3, 0.0));
  ASSERT_FALSE(wrong.ok());
  expect_domain(wrong.error(), "the values must number the grid's nodes", 3.0);
  auto unsupported = GridFnND<double, 2>::create(g, std::vector<double>(20, kNaN));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(std::string(unsupported.error().text),
            "an interpolation other than cubic Hermite or linear on a grid of more than one axis");
  // no finiteness check
  const bool accepted =
      GridFnND<double, 2>::create(grid2(InterpKind::linear()), std::vector<double>(20, kNaN)).ok();
  EXPECT_TRUE(accepted);
}

TEST(GridND, LayoutAndOverflowingLength) {
  GridND<3> g;
  g.axes = {axis(0, 1, 4), axis(0, 1, 5), axis(0, 1, 6)};
  EXPECT_EQ(g.len(), 120u);
  EXPECT_EQ(g.stride(0), 1u);
  EXPECT_EQ(g.stride(1), 4u);
  EXPECT_EQ(g.stride(2), 20u);
  GridND<6> huge;
  for (auto& a : huge.axes) a = axis(0, 1, std::size_t{1} << 20);
  EXPECT_EQ(huge.len(), SIZE_MAX);
}

// f(x, y) = value at node (i, j) = 3 + 2 i - j + 0.5 i j, a bilinear function.
GridFnND<double, 2> bilinear(InterpKind kind) {
  auto g = grid2(kind);
  std::vector<double> v(20);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 4; ++i) v[i + 4 * j] = 3 + 2 * i - j + 0.5 * i * j;
  return *GridFnND<double, 2>::create(g, v);
}

TEST(GridND, LinearStencilsReproduceNodesAndAverageCorners) {
  const auto f = bilinear(InterpKind::linear());
  EXPECT_EQ(f.evaluate({2.0, 3.0}), f.values[2 + 4 * 3]);
  const double mean = (f.values[1 + 4 * 2] + f.values[2 + 4 * 2] + f.values[1 + 4 * 3] + f.values[2 + 4 * 3]) / 4;
  EXPECT_DOUBLE_EQ(f.evaluate({1.5, 2.5}), mean);
}

TEST(GridND, CubicStencilsAreExactForBilinearDataInside) {
  const auto f = bilinear(InterpKind::cubic_hermite());
  // Catmull-Rom reproduces linear functions wherever its four nodes are inside.
  for (double x : {1.25, 1.5, 1.75})
    for (double y : {1.1, 2.0, 2.9}) EXPECT_NEAR(f.evaluate({x, y}), 3 + 2 * x - y + 0.5 * x * y, 1e-13);
}

TEST(GridND, BoundaryTermsFollowTheAxisPolicy) {
  auto g = grid2(InterpKind::linear());
  g.axes[0].boundary = BoundaryPolicy<double>::linear();
  g.axes[1].boundary = BoundaryPolicy<double>::odd_reflect();
  std::vector<double> v(20);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 4; ++i) v[i + 4 * j] = (i + 1) * (i + 1) + 10 * j;  // quadratic in i
  const auto f = *GridFnND<double, 2>::create(g, v);
  // x node 5 (d = 2 above), y node 1: the axis-0 values at y-row 1 are 11, 14, 19, 26
  const double slope = (3 * 26.0 - 4 * 19.0 + 14.0) / 2;
  EXPECT_DOUBLE_EQ(f.evaluate({5.0, 1.0}), 26 + 2 * slope);
  // y node -1 mirrors row 1 with a sign change
  EXPECT_DOUBLE_EQ(f.evaluate({2.0, -1.0}), -v[2 + 4 * 1]);

  g.axes[1].boundary = BoundaryPolicy<double>::robin(1.0, 2.0);
  const auto r = *GridFnND<double, 2>::create(g, v);
  EXPECT_DOUBLE_EQ(r.evaluate({2.0, -2.0}), std::exp(-2.0 * 0.5 * 2 * 1.0) * v[2 + 4 * 2]);

  g.axes[1].boundary = BoundaryPolicy<double>::constant(7.0);
  const auto c = *GridFnND<double, 2>::create(g, v);
  // Constant term: 7 times its weight, whatever the axis-0 position
  EXPECT_DOUBLE_EQ(c.evaluate({1.0, -0.5}), 0.5 * 7.0 + 0.5 * v[1]);
  EXPECT_DOUBLE_EQ(c.evaluate({2.5, -0.5}), 0.5 * 7.0 + 0.5 * (v[2] + v[3]) / 2);
}

TEST(GridND, EmptyAndOversizedStencils) {
  const auto f = bilinear(InterpKind::linear());
  std::array<AxisStencil, 2> st{f.grid.axis_stencil(0, f.grid.interp, 1.0), AxisStencil{}};
  EXPECT_EQ(GridND<2>::tensor_eval(f, 2, st.data(), 0), 0.0);
  st[1] = f.grid.axis_stencil(1, f.grid.interp, 1.0);
  st[1].count = 5;
  EXPECT_THROW((void)GridND<2>::tensor_eval(f, 2, st.data(), 0), Panic);
}

TEST(GridND, NonFiniteCoordinatesDoNotOverflowIndices) {
  const auto f = bilinear(InterpKind::cubic_hermite());
  EXPECT_TRUE(std::isnan(f.evaluate({kNaN, 1.0})));
  // A far position saturates its cell index; the reflecting axis folds it back
  // onto a node (t = 0 there, so the value is exactly that node's value).
  const double far = f.evaluate({1e300, 1.0});
  const std::vector<double> row1{f.values[4], f.values[5], f.values[6], f.values[7]};
  EXPECT_NE(std::find(row1.begin(), row1.end(), far), row1.end()) << far;
}

}  // namespace
}  // namespace quorvane
