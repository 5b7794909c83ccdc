// The 2-D and 3-D Strang steps: path identities, dispatch, error texts,
// scratch reuse and the decay of separable eigenmodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "foundation/grid_fn2d.hpp"
#include "multid/grid_evolve.hpp"
#include "multid/line_sweep.hpp"
#include "multid/strang2d.hpp"
#include "multid/strang2d_pencil.hpp"
#include "multid/strang3d.hpp"

namespace quorvane {
namespace {

constexpr double kPi = std::numbers::pi;

// Builds one axis and returns it even if creation failed, since EXPECT_TRUE only records the
// failure; the default policy is reflect, so callers that omit it get reflecting ends.
Grid1D<double> axis(double lo, double hi, std::size_t n, BoundaryPolicy<double> b = BoundaryPolicy<double>::reflect()) {
  auto g = Grid1D<double>::create(lo, hi, n, b);
  EXPECT_TRUE(g.ok());
  return *g;
}

// Seeding a fixed 64-bit Mersenne engine makes every field reproducible from its seed; values lie
// in [-1, 1).
std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

// Compares raw bytes rather than using ==, so 0.0 and -0.0 count as different. Equal results must
// match in every bit, not just within a rounding tolerance.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The x axis spans [-1, 2] and the y axis spans [0, 1.5], and both use the same policy. The nx·ny
// values are laid out with x running fastest, as the indexing i + j·nx elsewhere assumes.
GridFn2D<double> field2d(std::size_t nx, std::size_t ny, BoundaryPolicy<double> b, unsigned seed) {
  const Grid2D<double> g{axis(-1.0, 2.0, nx, b), axis(0.0, 1.5, ny, b)};
  return GridFn2D<double>{g, random_values(nx * ny, seed)};
}

// Same as field2d with a third axis on [-0.5, 0.5]; the nx·ny·nz values come from a single seeded
// stream.
GridFn3D<double> field3d(std::size_t nx, std::size_t ny, std::size_t nz, BoundaryPolicy<double> b, unsigned seed) {
  const Grid3D<double> g{axis(-1.0, 2.0, nx, b), axis(0.0, 1.5, ny, b), axis(-0.5, 0.5, nz, b)};
  return GridFn3D<double>{g, random_values(nx * ny * nz, seed)};
}

// The four boundary policies that the identity tests loop over, so each path is checked at every
// kind of edge.
const BoundaryPolicy<double> kPolicies[] = {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::zero(),
                                            BoundaryPolicy<double>::periodic(), BoundaryPolicy<double>::linear()};

// ---- worker counts and dispatch ------------------------------------------------------

TEST(StrangWorkerCount, Table) {
  struct Case {
    std::size_t n, processors, expected;
  };
  // Every row fits max(1, min(P, n/16)) with integer division. For example, 40/16 = 2 gives 2
  // under P = 8; 15/16 = 0 is raised to 1; 128/16 = 8 caps P = 16 at 8; and P = 0 still yields 1.
  const Case cases[] = {{40, 8, 2},  {1000, 8, 8}, {15, 8, 1}, {0, 8, 1},   {32, 8, 2},  {128, 8, 8},
                        {128, 16, 8}, {4096, 1, 1}, {31, 2, 1}, {47, 64, 2}, {100, 0, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(strang_worker_count(c.n, c.processors), c.expected) << "n=" << c.n << " P=" << c.processors;
  // The one-argument form asks the processor count afresh: same rule.
  EXPECT_EQ(strang2d_worker_count(1000), strang_worker_count(1000, query_available_threads()));
  // By the same rule, n = 40 gives 40/16 = 2 workers, or fewer when the machine reports fewer
  // threads.
  EXPECT_EQ(strang3d_worker_count(40), std::min<std::size_t>(2, query_available_threads()));
}

TEST(Strang3DDispatch, ThreadedOnlyWhenEveryPairAndNxReach32) {
  struct Case {
    std::size_t nx, ny, nz;
    bool threaded;
  };
  // The rows fit "nx ≥ 32 and each product of two extents ≥ 32". For example, 32·4·7 fails because
  // 4·7 = 28, 40·4·4 fails because 4·4 = 16, and 31·64·64 fails on nx alone.
  const Case cases[] = {{32, 4, 8, true},  {32, 4, 7, false},      {31, 64, 64, false}, {16, 64, 64, false},
                        {64, 64, 64, true}, {32, 4, 100000, true}, {40, 40, 4, true},   {40, 4, 4, false}};
  for (const Case& c : cases) {
    const Grid3D<double> g{axis(0, 1, c.nx), axis(0, 1, c.ny), axis(0, 1, c.nz)};
    EXPECT_EQ(strang3d_runs_threaded(g), c.threaded) << c.nx << "x" << c.ny << "x" << c.nz;
  }
}

// ---- sequential and threaded paths give the same bits ----------------------------------

struct Shape2D {
  std::size_t nx, ny;
};

TEST(Strang2DPaths, ThreadedEqualsSequentialForEveryWorkerCountAndBoundary) {
  // The ny values 31 and 32 sit on either side of the threaded threshold that the accuracy test
  // relies on, so both dispatch outcomes are covered.
  const Shape2D shapes[] = {{9, 31}, {9, 32}, {4, 32}, {50, 40}, {33, 5}};
  // A count of 64 exceeds every extent in these shapes, so some workers get no lines; 1 forces the
  // threaded code to run on a single worker.
  const std::size_t workers[] = {1, 2, 3, 8, 64};
  for (const auto& policy : kPolicies) {
    for (const Shape2D& s : shapes) {
      // The seed depends on the shape, so each shape sees a different field.
      const GridFn2D<double> f = field2d(s.nx, s.ny, policy, 7 + static_cast<unsigned>(s.nx * s.ny));
      const Strang2D strang = Strang2D::unit(f.grid);
      GridFn2D<double> seq;
      ScratchPool<double> pool;
      // The static sequential entry receives both lifts and the pool explicitly, giving a
      // reference result that does not depend on dispatch.
      ASSERT_TRUE(Strang2D::apply_sequential(f, seq, strang.x, strang.y, pool, 3e-3).ok());
      for (std::size_t w : workers) {
        GridFn2D<double> thr;
        // apply_threaded is called directly with a forced worker count, bypassing the dispatch
        // rule, so small grids also exercise the threaded code.
        ASSERT_TRUE(strang.apply_threaded(f, thr, w, 3e-3).ok());
        EXPECT_TRUE(same_bits(seq.values, thr.values)) << s.nx << "x" << s.ny << " W=" << w;
      }
      // The dispatching entry agrees with both.
      GridFn2D<double> via;
      ASSERT_TRUE(strang.apply_into(3e-3, f, via, pool).ok());
      EXPECT_TRUE(same_bits(seq.values, via.values));
    }
  }
}

struct Shape3D {
  std::size_t nx, ny, nz;
};

TEST(Strang3DPaths, ThreadedEqualsSequential) {
  const Shape3D shapes[] = {{32, 4, 8}, {32, 4, 7}, {31, 64, 64}, {5, 6, 7}};
  const std::size_t workers[] = {1, 3, 8};
  for (const Shape3D& s : shapes) {
    // Only the 32x4x7 shape uses periodic ends, adding one non-reflecting case on a sequential
    // grid.
    const auto policy = s.nz == 7 ? BoundaryPolicy<double>::periodic() : BoundaryPolicy<double>::reflect();
    const GridFn3D<double> f = field3d(s.nx, s.ny, s.nz, policy, 11);
    // By the dispatch rule, 32x4x8 would run threaded under apply_into, while the other three
    // shapes would run sequentially.
    const Strang3D strang = Strang3D::unit(f.grid);
    GridFn3D<double> seq;
    ScratchPool<double> pool;
    ASSERT_TRUE(Strang3D::apply_sequential(f, seq, strang, pool, 2e-3).ok());
    for (std::size_t w : workers) {
      GridFn3D<double> thr;
      ASSERT_TRUE(strang.apply_threaded(f, thr, w, 2e-3).ok());
      EXPECT_TRUE(same_bits(seq.values, thr.values)) << s.nx << "x" << s.ny << "x" << s.nz << " W=" << w;
    }
    GridFn3D<double> via;
    ASSERT_TRUE(strang.apply_into(2e-3, f, via, pool).ok());
    EXPECT_TRUE(same_bits(seq.values, via.values));
  }
}

// ---- error texts and values -------------------------------------------------------------

TEST(Strang2DErrors, BadTauIsReportedByTheFirstHalfStepOnEitherPath) {
  struct Case {
    std::size_t ny;
    double tau;
    const char* what;
    double value;
  };
  // The reported value is half of tau, because the first half-step is what rejects it: -1 becomes
  // -0.5 and -2 becomes -1.0, while infinity halves to infinity. ny = 31 and 32 reach the error on
  // both paths.
  const Case cases[] = {{31, -1.0, "tau must be finite and >= 0", -0.5},
                        {32, -1.0, "tau must be finite and >= 0", -0.5},
                        {64, -2.0, "tau must be finite and >= 0", -1.0},
                        {8, std::numeric_limits<double>::infinity(), "tau must be finite and >= 0",
                         std::numeric_limits<double>::infinity()}};
  for (const Case& c : cases) {
    const GridFn2D<double> f = field2d(8, c.ny, BoundaryPolicy<double>::reflect(), 3);
    GridFn2D<double> out;
    ScratchPool<double> pool;
    const Status s = Strang2D::unit(f.grid).apply_into(c.tau, f, out, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, c.what) << "ny=" << c.ny;
    EXPECT_EQ(s.error().a, c.value) << "ny=" << c.ny;
  }
  // NaN on the threaded path keeps NaN as the value.
  const GridFn2D<double> f = field2d(64, 64, BoundaryPolicy<double>::reflect(), 3);
  // Filling out with 42 beforehand makes any write by the failed step visible.
  GridFn2D<double> out{f.grid, std::vector<double>(f.values.size(), 42.0)};
  ScratchPool<double> pool;
  // A 64x64 grid takes the threaded path; NaN halved is still NaN, hence the isnan check rather
  // than EXPECT_EQ.
  const Status s = Strang2D::unit(f.grid).apply_into(std::nan(""), f, out, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  EXPECT_TRUE(std::isnan(s.error().a));
  EXPECT_EQ(out.values, std::vector<double>(f.values.size(), 42.0));  // threaded path: out untouched
}

TEST(Strang3DErrors, BadTauHasHalfTheValueOnBothPaths) {
  // 32x4x8 meets the threaded rule and 6x5x4 does not, so the halved value is checked on both
  // paths.
  for (const Shape3D s : {Shape3D{32, 4, 8}, Shape3D{6, 5, 4}}) {
    const GridFn3D<double> f = field3d(s.nx, s.ny, s.nz, BoundaryPolicy<double>::reflect(), 5);
    GridFn3D<double> out;
    ScratchPool<double> pool;
    const Status st = Strang3D::unit(f.grid).apply_into(-1.0, f, out, pool);
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(st.error().text, "tau must be finite and >= 0");
    EXPECT_EQ(st.error().a, -0.5);
  }
}

TEST(AxisLiftErrors, LengthThenAxisZ) {
  const GridFn2D<double> good = field2d(6, 5, BoundaryPolicy<double>::reflect(), 1);
  GridFn2D<double> short_f = good;
  // Dropping one value leaves 29 entries against 6·5 = 30 nodes.
  short_f.values.pop_back();
  // A 4x4 grid with only two values deliberately disagrees with everything, so any resizing or
  // write by the refused call would show.
  GridFn2D<double> out{Grid2D<double>{axis(0, 1, 4), axis(0, 1, 4)}, {1.0, 2.0}};
  ScratchPool<double> pool;
  const Status len = AxisLift{DiffusionChernoff::unit(good.grid.x), Axis::X}.apply_into(0.01, short_f, out, pool);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(classify_core_error(len.error()).message, "f has 29 values; the grid has 6 x 5 = 30 nodes");
  EXPECT_EQ(out.values, (std::vector<double>{1.0, 2.0}));  // refused before out is touched
  EXPECT_EQ(out.grid.nx(), 4u);

  // Here the length is correct, so the call gets past the size check and stops only at the axis
  // check.
  const Status z = AxisLift{DiffusionChernoff::unit(good.grid.x), Axis::Z}.apply_into(0.01, good, out, pool);
  ASSERT_FALSE(z.ok());
  EXPECT_STREQ(z.error().text, "AxisLift (2D): Axis::Z is not valid for GridFn2D; use AxisLift3D for 3D lifts");
  // The axis refusal carries no numeric payload, so a stays 0.0.
  EXPECT_EQ(z.error().a, 0.0);
  EXPECT_EQ(out.grid.nx(), 6u);  // prepared before the refusal
  EXPECT_EQ(out.grid.ny(), 5u);
  EXPECT_EQ(out.values.size(), 30u);
}

// A constant negative coefficient for the first coefficient slot.
double negative_one(double) { return -1.0; }

// Starts from the unit kernel and swaps only its coefficients. The tests below expect every line
// stepped with this kernel to fail with kEllipticityMessage.
DiffusionChernoff failing_kernel(const Grid1D<double>& g) {
  DiffusionChernoff k = DiffusionChernoff::unit(g);
  k.coeffs = CoeffSource::functions(&negative_one, &coef_zero, &coef_zero);
  return k;
}

TEST(StrangErrors, CoefficientErrorOfALineLeavesOutUntouchedOnTheThreadedPaths) {
  // At 40x40, ny ≥ 32, so apply_into takes the threaded path.
  const GridFn2D<double> f = field2d(40, 40, BoundaryPolicy<double>::reflect(), 2);
  Strang2D strang = Strang2D::unit(f.grid);
  strang.y.kernel = failing_kernel(f.grid.y);  // every column fails
  // The sentinel 7.0 shows that no sweep wrote to out, not even the x lines that would succeed on
  // their own.
  GridFn2D<double> out{f.grid, std::vector<double>(f.values.size(), 7.0)};
  ScratchPool<double> pool;
  const Status s = strang.apply_into(0.01, f, out, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kEllipticityMessage);
  EXPECT_EQ(out.values, std::vector<double>(f.values.size(), 7.0));

  // An error in the Z sweep: out untouched, no later sweep.
  const GridFn3D<double> g = field3d(32, 4, 8, BoundaryPolicy<double>::reflect(), 2);
  Strang3D s3 = Strang3D::unit(g.grid);
  s3.z.kernel = failing_kernel(g.grid.z);
  GridFn3D<double> out3{g.grid, std::vector<double>(g.values.size(), 7.0)};
  const Status e3 = s3.apply_into(0.01, g, out3, pool);
  ASSERT_FALSE(e3.ok());
  EXPECT_STREQ(e3.error().text, kEllipticityMessage);
  EXPECT_EQ(out3.values, std::vector<double>(g.values.size(), 7.0));
}

TEST(SweepPencils, ErrorInRowThreeKeepsEarlierRowsAndLeavesTheRest) {
  const std::size_t nx = 8, ny = 6;
  const Grid1D<double> gx = axis(0.0, 1.0, nx);
  // One kernel per row, all sharing the x axis; sweep_pencils steps row j of src with rows[j].
  std::vector<DiffusionChernoff> rows(ny, DiffusionChernoff::unit(gx));
  rows[3] = failing_kernel(gx);
  const std::vector<double> src = random_values(nx * ny, 9);
  // -5 marks the entries that the sweep never writes.
  std::vector<double> dst(nx * ny, -5.0);
  ScratchPool<double> pool;
  const Status s = sweep_pencils(gx, rows, src, dst, 0.01, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kEllipticityMessage);
  // Rows 0 to 2 must hold exactly the 1-D step of their source row, and rows 3 to 5 must still
  // hold -5. This shows that rows are stepped in order and the sweep stops at the first failing
  // row without writing it.
  for (std::size_t j = 0; j < ny; ++j) {
    std::vector<double> expect(dst.begin() + j * nx, dst.begin() + (j + 1) * nx);
    if (j < 3) {
      GridFn1D<double> line{gx, std::vector<double>(src.begin() + j * nx, src.begin() + (j + 1) * nx)};
      GridFn1D<double> stepped;
      // Recomputing a row through the 1-D kernel with the same pool gives the bit-exact reference
      // for what the sweep stored.
      ASSERT_TRUE(rows[j].apply_into(0.01, line, stepped, pool).ok());
      EXPECT_TRUE(same_bits(expect, stepped.values)) << "row " << j;
    } else {
      EXPECT_EQ(expect, std::vector<double>(nx, -5.0)) << "row " << j;
    }
  }
}

// ---- scratch reuse ------------------------------------------------------------------------

std::size_t buffers_of_at_least(const ScratchPool<double>& pool, std::size_t n) {
  std::size_t count = 0;
  // Counts free buffers whose capacity can hold n doubles, which tells full-grid scratch apart
  // from single-line scratch.
  for (const auto& b : pool.free_list()) count += b.capacity() >= n ? 1 : 0;
  return count;
}

std::multiset<std::pair<const double*, std::size_t>> pool_buffers(const ScratchPool<double>& pool) {
  std::multiset<std::pair<const double*, std::size_t>> out;
  // The key is the pair (data pointer, capacity), so equal sets mean the very same allocations
  // came back, not just buffers of the same size. A multiset ignores order in the free list.
  for (const auto& b : pool.free_list()) out.insert({b.data(), b.capacity()});
  return out;
}

TEST(StrangScratch, SecondSequentialStepAllocatesNothing) {
  // 12x20 stays below ny = 32, so both calls run sequentially through the pool.
  const GridFn2D<double> f = field2d(12, 20, BoundaryPolicy<double>::reflect(), 4);
  const Strang2D s2 = Strang2D::unit(f.grid);
  ScratchPool<double> pool;
  GridFn2D<double> out;
  ASSERT_TRUE(s2.apply_into(0.01, f, out, pool).ok());
  const auto warm = pool_buffers(pool);
  EXPECT_LE(buffers_of_at_least(pool, 12 * 20), 2u);  // at most two of nx·ny, the rest line buffers
  ASSERT_TRUE(s2.apply_into(0.01, f, out, pool).ok());
  // After warm-up, the second step takes and returns exactly the same buffers, so no allocation or
  // release happened.
  EXPECT_EQ(pool_buffers(pool), warm);

  // nx = 6 fails the 3-D threaded rule, so this is the sequential 3-D path.
  const GridFn3D<double> g = field3d(6, 9, 5, BoundaryPolicy<double>::reflect(), 4);
  const Strang3D s3 = Strang3D::unit(g.grid);
  ScratchPool<double> pool3;
  GridFn3D<double> out3;
  ASSERT_TRUE(s3.apply_into(0.01, g, out3, pool3).ok());
  const auto warm3 = pool_buffers(pool3);
  EXPECT_LE(buffers_of_at_least(pool3, 6 * 9 * 5), 2u);  // at most two of nx·ny·nz, the rest line buffers
  ASSERT_TRUE(s3.apply_into(0.01, g, out3, pool3).ok());
  EXPECT_EQ(pool_buffers(pool3), warm3);
}

// ---- the n-step loop ----------------------------------------------------------------------

TEST(EvolveAlternating, EqualsTheFreshBufferLoopBitForBit) {
  // 10x36 has ny ≥ 32 and so covers the threaded step. An odd step count (5) leaves the result in
  // the second buffer of the alternating pair.
  for (const Shape2D s : {Shape2D{9, 12}, Shape2D{10, 36}}) {
    const GridFn2D<double> f = field2d(s.nx, s.ny, BoundaryPolicy<double>::zero(), 8);
    const Strang2D k = Strang2D::unit(f.grid);
    // The alternating loop must give the same bits as the loop that builds a fresh grid function
    // each step.
    auto a = evolve_alternating(k, f.grid, f.values, 5, 4e-3);
    auto b = evolve_gridfn2d(k, f.grid, f.values, 5, 4e-3);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(*a, *b)) << s.nx << "x" << s.ny;
  }
  // 32x4x8 runs threaded and 5x6x7 sequentially; linear ends are used here.
  for (const Shape3D s : {Shape3D{5, 6, 7}, Shape3D{32, 4, 8}}) {
    const GridFn3D<double> f = field3d(s.nx, s.ny, s.nz, BoundaryPolicy<double>::linear(), 8);
    const Strang3D k = Strang3D::unit(f.grid);
    auto a = evolve_alternating(k, f.grid, f.values, 4, 4e-3);
    auto b = evolve_gridfn3d(k, f.grid, f.values, 4, 4e-3);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(*a, *b));
  }
}

TEST(EvolveAlternating, ChecksInputAndRefusesAnOverflowedResult) {
  const Grid2D<double> g{axis(0, 1, 4), axis(0, 1, 5)};
  const Strang2D k = Strang2D::unit(g);
  // 19 values against 4·5 = 20 nodes; the message comes from classify_core_error.
  auto len = evolve_alternating(k, g, std::vector<double>(19, 0.0), 1, 0.01);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(classify_core_error(len.error()).message, "the grid function has 19 values; the grid has 4 x 5 = 20 nodes");
  std::vector<double> v(20, 1.0);
  // A single NaN is enough to refuse the whole state before any step runs.
  v[6] = std::nan("");
  auto nan = evolve_alternating(k, g, v, 1, 0.01);
  ASSERT_FALSE(nan.ok());
  EXPECT_STREQ(nan.error().text, "all values must be finite (no NaN/Inf)");
  // Finite input whose step overflows: neighbours of opposite sign near the
  // largest float, whose differences overflow (a constant state stays).
  std::vector<double> alternating(20, 1e308);
  for (std::size_t i = 1; i < alternating.size(); i += 2) alternating[i] = -1e308;
  auto big = evolve_alternating(k, g, alternating, 1, 0.01);
  ASSERT_FALSE(big.ok());
  EXPECT_STREQ(big.error().text, "the result is not finite (overflow from finite input)");
  EXPECT_FALSE(std::isfinite(big.error().a));  // the first non-finite value (NaN or inf)

  const Grid3D<double> g3{axis(0, 1, 4), axis(0, 1, 4), axis(0, 1, 4)};
  auto nan3 = evolve_alternating(Strang3D::unit(g3), g3, std::vector<double>(64, std::nan("")), 1, 0.01);
  ASSERT_FALSE(nan3.ok());
  EXPECT_STREQ(nan3.error().text, "all values must be finite (no NaN/Inf)");
  auto len3 = evolve_alternating(Strang3D::unit(g3), g3, std::vector<double>(63, 0.0), 1, 0.01);
  ASSERT_FALSE(len3.ok());
  EXPECT_EQ(classify_core_error(len3.error()).message,
            "the grid function has 63 values; the grid has 4 x 4 x 4 = 64 nodes");
}

// evolve_into_array reads the state where it lies and writes the last step
// into the caller's array: the bits of evolve_alternating for every step
// count (the last step landing in the output after an odd or an even number
// of buffer swaps), on the sequential and the threaded paths, the state
// itself untouched.
TEST(EvolveIntoArray, EqualsEvolveAlternatingBitForBitAndOnlyReadsTheState) {
  const auto check = [](const auto& kernel, const auto& f, const char* what) {
    // Steps 1 to 4 make the final step land in the output after both odd and even numbers of
    // swaps.
    for (const std::size_t steps : {1, 2, 3, 4}) {
      auto want = evolve_alternating(kernel, f.grid, f.values, steps, 4e-3);
      ASSERT_TRUE(want.ok());
      // The copy gives a fixed pointer to read from and lets the final check prove that the
      // state's bits were never changed.
      const std::vector<double> u0 = f.values;
      // Prefilling with -7 exposes any entry that the last step failed to write.
      std::vector<double> out(u0.size(), -7.0);
      ScratchPool<double> pool;
      // Passing false for the finiteness flag makes the state be scanned. The callback turns a
      // non-finite value into the refusal Status through state_not_finite.
      const Status s = evolve_into_array(kernel, f.grid, u0.data(), out.data(), steps, 4e-3, pool, false,
                                         [&](double v) { return state_not_finite(f.grid, v); });
      ASSERT_TRUE(s.ok()) << what;
      EXPECT_TRUE(same_bits(out, *want)) << what << " steps=" << steps;
      EXPECT_TRUE(same_bits(u0, f.values)) << what << " steps=" << steps;
    }
  };
  for (const auto& policy : kPolicies) {
    for (const Shape2D s : {Shape2D{9, 12}, Shape2D{40, 36}}) {
      const GridFn2D<double> f = field2d(s.nx, s.ny, policy, 3);
      check(Strang2D::unit(f.grid), f, "2-D unit");
      // Per-node stencils: a coefficient that varies along each axis.
      std::vector<double> ax(s.nx), ay(s.ny);
      // Since sin lies in [-1, 1], ax stays within [0.5, 1.5], and ay does likewise through cos.
      // Both coefficients therefore stay positive, unlike failing_kernel's -1.
      for (std::size_t i = 0; i < s.nx; ++i) ax[i] = 1.0 + 0.5 * std::sin(f.grid.x.node(i));
      for (std::size_t j = 0; j < s.ny; ++j) ay[j] = 1.0 + 0.5 * std::cos(3.0 * f.grid.y.node(j));
      // Each lift samples its coefficient over its own axis bounds, so the x and y stencils differ
      // from node to node.
      const Strang2D var{AxisLift{axis_coeff_from_samples(ax, f.grid.x, f.grid.x.xmin, f.grid.x.xmax), Axis::X},
                         AxisLift{axis_coeff_from_samples(ay, f.grid.y, f.grid.y.xmin, f.grid.y.xmax), Axis::Y}};
      check(var, f, "2-D sampled");
    }
    // 32x4x8 runs threaded and 5x6x7 sequentially, under every policy.
    for (const Shape3D s : {Shape3D{5, 6, 7}, Shape3D{32, 4, 8}}) {
      const GridFn3D<double> f = field3d(s.nx, s.ny, s.nz, policy, 5);
      check(Strang3D::unit(f.grid), f, "3-D unit");
    }
  }
}

// A state holding NaN or inf is refused by its own first such value (not by
// the values they spread to), an overflow by the result's first non-finite
// value; a state said to be finite is not looked at.
// Neighbours of opposite sign near the largest float: the differences of a
// step overflow (a constant state, however large, stays as it is).
std::vector<double> alternating_big(std::size_t n) {
  // 1e308 − (−1e308) = 2e308 exceeds the largest double (about 1.8e308), so the first difference
  // already becomes infinity.
  std::vector<double> v(n, 1e308);
  for (std::size_t i = 1; i < n; i += 2) v[i] = -1e308;
  return v;
}

TEST(EvolveIntoArray, RefusesAStateByItsFirstNonFiniteValueAndAnOverflowByTheResults) {
  const Grid2D<double> g{axis(0, 1, 6), axis(0, 1, 36)};
  const Grid3D<double> g3{axis(0, 1, 4), axis(0, 1, 4), axis(0, 1, 4)};
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v(6 * 36, 1.0);
  // Index 20 is node i = 2, j = 3 with nx = 6. Being earlier than the NaN at 40, it is the value
  // the refusal must name.
  v[20] = inf;  // its neighbours of lower index turn NaN or inf first
  v[40] = std::nan("");
  std::vector<double> v3(64, 0.5);
  // The only non-finite entry, and its sign must come through in the reported value.
  v3[9] = -inf;
  struct Case {
    const char* what;
    Status status;
    const char* text;
    double value;
  };
  const auto run = [](const auto& grid, const auto& kernel, const std::vector<double>& u0, std::size_t steps,
                      bool u0_finite) {
    // out is not prefilled, because every case here ends in refusal.
    std::vector<double> out(u0.size());
    ScratchPool<double> pool;
    return evolve_into_array(kernel, grid, u0.data(), out.data(), steps, 0.01, pool, u0_finite,
                             [&](double x) { return state_not_finite(grid, x); });
  };
  // In the "said finite" case the state is not scanned, so the same inf goes into the step and
  // surfaces as the result's overflow instead of as a state error.
  const Case cases[] = {
      {"2-D inf", run(g, Strang2D::unit(g), v, 3, false), "all values must be finite (no NaN/Inf)", inf},
      {"3-D -inf", run(g3, Strang3D::unit(g3), v3, 1, false),
       "all values must be finite (no NaN/Inf)", -inf},
      {"overflow", run(g, Strang2D::unit(g), alternating_big(6 * 36), 2, false),
       "the result is not finite (overflow from finite input)", std::nan("")},
      {"said finite", run(g, Strang2D::unit(g), v, 1, true), "the result is not finite (overflow from finite input)",
       std::nan("")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.what;
    EXPECT_STREQ(c.status.error().text, c.text) << c.what;
    // A NaN expectation stands for "any non-finite value"; NaN never compares equal, and the
    // result may be NaN or inf.
    if (std::isnan(c.value))
      EXPECT_FALSE(std::isfinite(c.status.error().a)) << c.what;
    else
      EXPECT_EQ(c.status.error().a, c.value) << c.what;
  }
}

// ---- accuracy against separable Neumann eigenmodes --------------------------------------

// Max error of n steps to time t for the mode prod cos(k_d x_d), against
// exp(-(sum k_d^2) t).
double mode_error_2d(std::size_t nx, std::size_t ny, double t, std::size_t n) {
  // The mode is cos(πx)·cos(πy/2) on [0,1]×[0,2]. Its derivative vanishes at both ends of each
  // axis (sin 0 = sin π = 0), which fits the reflecting ends.
  const Grid2D<double> g{axis(0.0, 1.0, nx), axis(0.0, 2.0, ny)};
  std::vector<double> v(nx * ny);
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) v[i + j * nx] = std::cos(kPi * g.x.node(i)) * std::cos(kPi * g.y.node(j) / 2);
  // A step of t/n makes n steps reach exactly time t.
  auto r = evolve_alternating(Strang2D::unit(g), g, v, n, t / static_cast<double>(n));
  EXPECT_TRUE(r.ok());
  // k_x² + k_y² = π² + π²/4 = 5π²/4. For t = 0.1 the factor is exp(−1.2337), about 0.291.
  const double decay = std::exp(-5.0 * kPi * kPi * t / 4.0);
  double err = 0.0;
  for (std::size_t k = 0; k < v.size(); ++k) err = std::max(err, std::abs((*r)[k] - decay * v[k]));
  return err;
}

double mode_error_3d(std::size_t n_axis, double t, std::size_t n) {
  // The unit cube with π on each axis gives Σk² = 3π². For t = 0.05 the factor is exp(−1.480),
  // about 0.228.
  const Grid3D<double> g{axis(0, 1, n_axis), axis(0, 1, n_axis), axis(0, 1, n_axis)};
  std::vector<double> v(n_axis * n_axis * n_axis);
  // The layout is i + n(j + n·k), with x fastest and z slowest, matching the 2-D convention.
  for (std::size_t k = 0; k < n_axis; ++k)
    for (std::size_t j = 0; j < n_axis; ++j)
      for (std::size_t i = 0; i < n_axis; ++i)
        v[i + n_axis * (j + n_axis * k)] =
            std::cos(kPi * g.x.node(i)) * std::cos(kPi * g.y.node(j)) * std::cos(kPi * g.z.node(k));
  auto r = evolve_alternating(Strang3D::unit(g), g, v, n, t / static_cast<double>(n));
  EXPECT_TRUE(r.ok());
  const double decay = std::exp(-3.0 * kPi * kPi * t);
  double err = 0.0;
  for (std::size_t q = 0; q < v.size(); ++q) err = std::max(err, std::abs((*r)[q] - decay * v[q]));
  return err;
}

TEST(StrangAccuracy, NeumannModeDecaysWithSecondOrderTimeError) {
  // 41 x 81 nodes: ny >= 32, so every step runs threaded.  The axes commute,
  // so the only error is the 1-D rule's O(tau^2) global time error (the
  // septic Hermite sampling error of the smooth mode is far below it).
  const double t = 0.1;
  // Each call halves tau. A global error of O(tau²) should then fall by a factor of 4 from one run
  // to the next, within ±0.5.
  const double e1 = mode_error_2d(41, 81, t, 4), e2 = mode_error_2d(41, 81, t, 8), e3 = mode_error_2d(41, 81, t, 16);
  EXPECT_LT(e1, 2e-2);
  EXPECT_NEAR(e1 / e2, 4.0, 0.5) << e1 << " " << e2;
  EXPECT_NEAR(e2 / e3, 4.0, 0.5) << e2 << " " << e3;
}

TEST(StrangAccuracy, ThreeDModeDecaysWithSecondOrderTimeError) {
  // n_axis = 8 fails the 3-D threaded rule and 40 meets it, so the order is checked on both paths;
  // a wider tolerance of 0.6 is used.
  for (std::size_t n_axis : {8, 40}) {
    const double t = 0.05;
    const double e1 = mode_error_3d(n_axis, t, 4), e2 = mode_error_3d(n_axis, t, 8);
    EXPECT_NEAR(e1 / e2, 4.0, 0.6) << n_axis << ": " << e1 << " " << e2;
  }
}

TEST(StrangAccuracy, ConstantsAreKeptAndTauZeroIsTheIdentity) {
  for (const auto& policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic(),
                             BoundaryPolicy<double>::linear()}) {
    // 9x33 has ny ≥ 32, so the constant is stepped on the threaded path. Zero ends are left out of
    // this loop.
    const Grid2D<double> g{axis(0, 1, 9, policy), axis(0, 1, 33, policy)};
    auto r = evolve_alternating(Strang2D::unit(g), g, std::vector<double>(9 * 33, 2.5), 3, 0.02);
    ASSERT_TRUE(r.ok());
    // A constant must stay constant after three steps, within 1e-14.
    for (double v : *r) EXPECT_NEAR(v, 2.5, 1e-14);
  }
  const GridFn2D<double> f = field2d(7, 6, BoundaryPolicy<double>::reflect(), 12);
  // -0.0 passes "finite and >= 0" because -0.0 >= 0 is true in IEEE arithmetic. Both zeros must
  // reproduce f within 1e-15 rather than bit for bit.
  for (double tau : {0.0, -0.0}) {
    GridFn2D<double> out;
    ScratchPool<double> pool;
    ASSERT_TRUE(Strang2D::unit(f.grid).apply_into(tau, f, out, pool).ok());
    for (std::size_t k = 0; k < f.values.size(); ++k) EXPECT_NEAR(out.values[k], f.values[k], 1e-15);
  }
}

}  // namespace
}  // namespace quorvane
