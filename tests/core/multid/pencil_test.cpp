// The per-line Strang step and the sampled axis coefficient.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/sampled_coeff.hpp"
#include "multid/strang2d.hpp"
#include "multid/strang2d_pencil.hpp"

namespace quorvane {
namespace {

// EXPECT only records a failed create; the helper still dereferences the result.
Grid1D<double> axis(double lo, double hi, std::size_t n) {
  auto g = Grid1D<double>::create(lo, hi, n, BoundaryPolicy<double>::reflect());
  EXPECT_TRUE(g.ok());
  return *g;
}

// A fixed seed gives the same values on each run, so the bitwise comparisons below are repeatable.
std::vector<double> random_values(std::size_t n, unsigned seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

// Four samples over [0, 3] give one sample per unit of x. For instance, 0.5 falls midway between 1
// and 3, giving 2, and 2.25 gives 2 + 0.25·3 = 2.75. Points beyond either end take the end value,
// and NaN propagates. uniform_value is present only for a one-sample table.
TEST(SampledAxisTable, NodesLinearBetweenAndClampedBeyond) {
  const SampledAxisTable t(std::make_shared<const std::vector<double>>(std::vector<double>{1.0, 3.0, 2.0, 5.0}), 0.0,
                           3.0);
  struct Case {
    double x, expected;
  };
  const Case cases[] = {{0.0, 1.0}, {1.0, 3.0}, {2.0, 2.0}, {3.0, 5.0}, {0.5, 2.0},  {2.25, 2.75},
                        {-7.0, 1.0}, {9.0, 5.0}, {2.999999, 5.0 - 3.0 * 1e-6}};
  for (const Case& c : cases) EXPECT_NEAR(t.value(c.x), c.expected, 1e-12) << c.x;
  EXPECT_TRUE(std::isnan(t.value(std::nan(""))));
  EXPECT_FALSE(t.uniform_value().has_value());
  const SampledAxisTable one(std::make_shared<const std::vector<double>>(std::vector<double>{4.0}), 0.0, 1.0);
  EXPECT_EQ(one.value(0.3), 4.0);
  EXPECT_EQ(one.uniform_value(), 4.0);
}

TEST(SampledCoeff2D, BilinearInsideClampedOutside) {
  // v(i, j) = i + 10 j on a 3 x 2 table over [0, 2] x [0, 1].
  const SampledCoeff2D t(std::make_shared<const std::vector<double>>(std::vector<double>{0, 1, 2, 10, 11, 12}), 0.0,
                         2.0, 3, 0.0, 1.0, 2);
  EXPECT_EQ(t.value(2.0, 1.0), 12.0);
  // (0.5, 0.5) lies at fractional indices (0.5, 0.5), so i + 10j gives 0.5 + 5 = 5.5.
  EXPECT_NEAR(t.value(0.5, 0.5), 5.5, 1e-14);
  // x = −3 clamps to column 0, so the value is 0 + 10·0.25 = 2.5.
  EXPECT_NEAR(t.value(-3.0, 0.25), 2.5, 1e-14);
  EXPECT_NEAR(t.value(7.0, 9.0), 12.0, 1e-14);
  EXPECT_TRUE(std::isnan(t.value(std::nan(""), 0.5)));
}

TEST(AxisCoeffFromSamples, BoundIsTheLargestSampleSkippingNaN) {
  const Grid1D<double> g = axis(0.0, 1.0, 4);
  // The NaN sample is skipped, and the largest remaining sample, 2.0, is the bound.
  EXPECT_EQ(axis_coeff_from_samples({0.5, 2.0, std::nan(""), 1.0}, g, 0.0, 1.0).a_norm_bound, 2.0);
  // With every sample negative, the bound is 0 rather than the largest sample.
  EXPECT_EQ(axis_coeff_from_samples({-1.0, -2.0, -3.0, -4.0}, g, 0.0, 1.0).a_norm_bound, 0.0);
}

Strang2DPencil uniform_pencil(const DiffusionChernoff& kx, const DiffusionChernoff& ky, const Grid2D<double>& g) {
  // There is one row kernel per y node (ny rows along x) and one column kernel per x node.
  return Strang2DPencil{g.x, g.y, std::vector<DiffusionChernoff>(g.ny(), kx),
                        std::vector<DiffusionChernoff>(g.nx(), ky)};
}

TEST(Strang2DPencil, EqualLineKernelsGiveTheStrang2DStep) {
  const Grid2D<double> g{axis(0.0, 1.0, 9), axis(-1.0, 2.0, 12)};
  const DiffusionChernoff kx = axis_coeff_from_samples(random_values(9, 1, 0.5, 2.0), g.x, 0.0, 1.0);
  const DiffusionChernoff ky = axis_coeff_from_samples(random_values(12, 2, 0.5, 2.0), g.y, -1.0, 2.0);
  const GridFn2D<double> f{g, random_values(9 * 12, 3)};
  const Strang2D strang{AxisLift{kx, Axis::X}, AxisLift{ky, Axis::Y}};
  // got starts with 5 values, so matching sizes later show that apply_into resizes dst.
  GridFn2D<double> want, got{g, std::vector<double>(5, 1.0)};  // a dst of another length
  ScratchPool<double> pool;
  ASSERT_TRUE(Strang2D::apply_sequential(f, want, strang.x, strang.y, pool, 4e-3).ok());
  ASSERT_TRUE(uniform_pencil(kx, ky, g).prepare(4e-3).apply_into(4e-3, f, got, pool).ok());
  ASSERT_EQ(got.values.size(), f.values.size());
  // Equal line kernels must reproduce the sequential Strang2D step to the bit, not just within a
  // tolerance.
  EXPECT_EQ(std::memcmp(got.values.data(), want.values.data(), want.values.size() * sizeof(double)), 0);
}

TEST(Strang2DPencil, AKernelChangesOnlyItsOwnLine) {
  // The row leg alone: replacing row kernel 2 changes row 2 and nothing else.
  const Grid2D<double> g{axis(0.0, 1.0, 8), axis(0.0, 1.0, 6)};
  const DiffusionChernoff k1 = axis_coeff_from_samples(std::vector<double>(8, 1.0), g.x, 0.0, 1.0);
  const DiffusionChernoff k2 = axis_coeff_from_samples(random_values(8, 4, 0.5, 3.0), g.x, 0.0, 1.0);
  std::vector<DiffusionChernoff> rows(6, k1);
  const std::vector<double> src = random_values(48, 5);
  std::vector<double> base(48), changed(48);
  ScratchPool<double> pool;
  // Only the row sweep runs here; row j occupies flat entries 8j..8j+7, so row 2 starts at 16.
  ASSERT_TRUE(sweep_pencils(g.x, rows, src, base, 0.01, pool).ok());
  rows[2] = k2;
  ASSERT_TRUE(sweep_pencils(g.x, rows, src, changed, 0.01, pool).ok());
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t i = 0; i < 8; ++i) {
      if (j == 2)
        continue;
      EXPECT_EQ(base[i + 8 * j], changed[i + 8 * j]) << i << "," << j;
    }
  bool row_two_differs = false;
  for (std::size_t i = 0; i < 8; ++i) row_two_differs |= base[i + 16] != changed[i + 16];
  EXPECT_TRUE(row_two_differs);
}

// A negative diffusion coefficient breaks ellipticity, making one column fail during apply_into.
double negative_one(double) { return -1.0; }

TEST(Strang2DPencil, AFailingColumnReturnsItsErrorAndGivesTheGridBuffersBack) {
  const Grid2D<double> g{axis(0.0, 1.0, 7), axis(0.0, 1.0, 5)};
  Strang2DPencil p = uniform_pencil(DiffusionChernoff::unit(g.x), DiffusionChernoff::unit(g.y), g);
  p.col_kernels[3].coeffs = CoeffSource::functions(&negative_one, &coef_zero, &coef_zero);
  const GridFn2D<double> f{g, random_values(35, 6)};
  GridFn2D<double> dst;
  ScratchPool<double> pool;
  const Status s = p.prepare(0.01).apply_into(0.01, f, dst, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kEllipticityMessage);
  std::size_t grid_sized = 0;
  // Buffers holding at least nx·ny = 35 values are the grid-sized ones; smaller line buffers are
  // not counted.
  for (const auto& b : pool.free_list()) grid_sized += b.capacity() >= 35 ? 1 : 0;
  EXPECT_EQ(grid_sized, 2u);  // the step's work array and the result buffer are back
  // On failure dst stays empty instead of receiving a partial result.
  EXPECT_TRUE(dst.values.empty());
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The step by its definition: every row stepped by its own kernel (τ/2),
// then every column (τ), then the rows again, each line by its 1-D step.
std::vector<double> by_lines(const Strang2DPencil& p, const std::vector<double>& v, double tau) {
  const std::size_t nx = p.grid_x.n, ny = p.grid_y.n;
  ScratchPool<double> pool;
  std::vector<double> a(v.size()), b(v.size());
  // The first half step runs rows with tau/2 from v into a.
  EXPECT_TRUE(sweep_pencils(p.grid_x, p.row_kernels, v, a, 0.5 * tau, pool).ok());
  for (std::size_t i = 0; i < nx; ++i) {
    GridFn1D<double> line{p.grid_y, std::vector<double>(ny)}, out;
    // Column i is gathered with stride nx, stepped for the full tau by its own kernel, and
    // scattered into b.
    for (std::size_t j = 0; j < ny; ++j) line.values[j] = a[i + j * nx];
    EXPECT_TRUE(p.col_kernels[i].apply_into(tau, line, out, pool).ok());
    for (std::size_t j = 0; j < ny; ++j) b[i + j * nx] = out.values[j];
  }
  // The second row half step writes back into a, which is then returned.
  EXPECT_TRUE(sweep_pencils(p.grid_x, p.row_kernels, b, a, 0.5 * tau, pool).ok());
  return a;
}

TEST(Strang2DPencil, EveryWorkerCountGivesTheBitsAndTheLinesAgreeWithAKernelPerLine) {
  for (std::size_t ny : {31, 32, 40}) {
    const Grid2D<double> g{axis(0.0, 1.0, 11), axis(0.0, 2.0, ny)};
    Strang2DPencil p{g.x, g.y, {}, {}};
    for (std::size_t j = 0; j < ny; ++j)
      p.row_kernels.push_back(axis_coeff_from_samples(random_values(11, 10 + j, 0.5, 2.0), g.x, 0.0, 1.0));
    for (std::size_t i = 0; i < 11; ++i)
      p.col_kernels.push_back(axis_coeff_from_samples(random_values(ny, 100 + i, 0.5, 2.0), g.y, 0.0, 2.0));
    const GridFn2D<double> f{g, random_values(11 * ny, 7)};
    PreparedPencil call = p.prepare(3e-3);
    // prepare uses one worker below 32 rows and otherwise strang2d_worker_count(ny), so ny = 31,
    // 32 and 40 cover both sides of that threshold.
    EXPECT_EQ(call.workers, ny < 32 ? 1u : strang2d_worker_count(ny));
    ScratchPool<double> pool;
    GridFn2D<double> one;
    // The single-worker result is the reference; it is compared to by_lines within 1e-14 because
    // the two routes round differently.
    call.workers = 1;
    ASSERT_TRUE(call.apply_into(3e-3, f, one, pool).ok());
    const std::vector<double> want = by_lines(p, f.values, 3e-3);
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(one.values[k], want[k], 1e-14) << "ny=" << ny << " node " << k;
    // Each threaded split must match the single-worker bits exactly.
    for (std::size_t w : {2, 3, 8}) {
      GridFn2D<double> thr;
      call.workers = w;
      ASSERT_TRUE(call.apply_into(3e-3, f, thr, pool).ok());
      ASSERT_EQ(thr.values.size(), one.values.size());
      EXPECT_EQ(std::memcmp(thr.values.data(), one.values.data(), one.values.size() * sizeof(double)), 0)
          << "ny=" << ny << " W=" << w;
    }
  }
}

}  // namespace
}  // namespace quorvane
