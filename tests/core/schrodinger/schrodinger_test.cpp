// The Schrödinger steps below the Python classes: the real-split pieces
// against dense long-double references (also at grid sizes the classes refuse),
// unitarity, the allocation behaviour of the steps, and the complex step's
// refusals that no class argument can reach.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "dense_reference.hpp"
#include "schrodinger/schrodinger.hpp"
#include "schrodinger/schrodinger_complex.hpp"

// Counts the allocations of the calling thread, so that a test can see whether
// a step allocates.  Every unaligned form is replaced, scalar and array,
// throwing and nothrow, so that whatever the binary allocates with new is
// released by the matching replacement (malloc/free throughout; GCC cannot see
// that once it inlines one half and not the other).
namespace {
thread_local std::size_t g_allocations = 0;

void* counted_malloc(std::size_t size) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

constexpr double kInf = std::numeric_limits<double>::infinity();

Grid1D<double> make_grid(double xmin, double xmax, std::size_t n) {
  Result<Grid1D<double>> g = Grid1D<double>::create(xmin, xmax, n);
  if (!g.ok()) ADD_FAILURE() << g.error().display();
  return *g;
}

std::vector<double> wave(std::size_t n, double phase) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(1.3 * static_cast<double>(i) + phase) + 0.25 * phase;
  return v;
}

// x*T with T the second difference (Dirichlet ends), plus (w + 2x) on the diagonal.
Dense band(std::size_t n, double w, double x) {
  Dense m(n);
  for (std::size_t i = 0; i < n; ++i) {
    m(i, i) = w;
    if (i + 1 < n) m(i, i + 1) = m(i + 1, i) = x;
  }
  return m;
}

TEST(TridiagApply, EqualsTheDenseBandProductAtEverySize) {
  for (const std::size_t n : {1u, 2u, 3u, 7u}) {
    const std::vector<double> a = wave(n, 0.4);
    std::vector<double> out(3, 99.0);  // wrong length on purpose: the product resizes it
    tridiag_apply(n, a, out, 1.7, -0.6);
    ASSERT_EQ(out.size(), n);
    EXPECT_LT(testing::max_rel_diff(out, testing::apply(band(n, 1.7, -0.6), testing::widen(a))), 1e-15) << n;
  }
}

TEST(PhaseHalfStep, MultipliesByTheUnitPhaseAlsoInPlace) {
  const std::size_t n = 9;
  const std::vector<double> re = wave(n, 0.1);
  const std::vector<double> im = wave(n, 2.0);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = -3.0 + 0.9 * static_cast<double>(i);
  const double s = 0.37;
  std::vector<double> re_out(n);
  std::vector<double> im_out(n);
  phase_half_step(re, im, v, s, re_out, im_out);
  for (std::size_t i = 0; i < n; ++i) {
    const std::complex<long double> want = std::complex<long double>(re[i], im[i]) *
                                           std::polar(1.0L, -static_cast<long double>(v[i]) * s);
    EXPECT_NEAR(re_out[i], static_cast<double>(want.real()), 4e-16);
    EXPECT_NEAR(im_out[i], static_cast<double>(want.imag()), 4e-16);
  }
  // The outputs may alias the inputs: the same bits in place.
  std::vector<double> re_io = re;
  std::vector<double> im_io = im;
  phase_half_step(re_io, im_io, v, s, re_io, im_io);
  EXPECT_EQ(re_io, re_out);
  EXPECT_EQ(im_io, im_out);
}

struct CayleyCase {
  const char* name;
  std::size_t n;
  double x;
};

class CayleyStep : public ::testing::TestWithParam<CayleyCase> {};

// (I + iB) psi' = (I - iB) psi with B = x*T, solved densely as the real system
//   [I -B; B I] [u'; v'] = [I B; -B I] [u; v].
TEST_P(CayleyStep, EqualsTheDenseCrankNicolsonSolveAndKeepsTheNorm) {
  const auto [name, n, x] = GetParam();
  SchrodingerScratch work;
  work[0] = wave(n, 0.3);
  work[1] = wave(n, 1.9);
  const std::vector<double> u = work[0];
  const std::vector<double> v = work[1];
  schrodinger_cayley_step(n, work, x);

  const Dense b = band(n, -2.0 * x, x);
  Dense lhs(2 * n);
  Dense rhs(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    lhs(i, i) = lhs(n + i, n + i) = rhs(i, i) = rhs(n + i, n + i) = 1.0L;
    for (std::size_t j = 0; j < n; ++j) {
      lhs(i, n + j) = -b(i, j);
      lhs(n + i, j) = b(i, j);
      rhs(i, n + j) = b(i, j);
      rhs(n + i, j) = -b(i, j);
    }
  }
  std::vector<Real> psi(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    psi[i] = u[i];
    psi[n + i] = v[i];
  }
  const std::vector<Real> want = testing::solve(lhs, testing::apply(rhs, psi));
  const std::vector<Real> want_u(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<Real> want_v(want.begin() + static_cast<std::ptrdiff_t>(n), want.end());
  // I + B^2 has condition number up to 1 + 16x^2; the elimination's error grows with it.
  const double tol = 1e-15 * (1.0 + 16.0 * x * x);
  ASSERT_EQ(work[0].size(), n);
  ASSERT_EQ(work[1].size(), n);
  EXPECT_LT(testing::max_rel_diff(work[0], want_u), tol);
  EXPECT_LT(testing::max_rel_diff(work[1], want_v), tol);

  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    before += u[i] * u[i] + v[i] * v[i];
    after += work[0][i] * work[0][i] + work[1][i] * work[1][i];
  }
  EXPECT_NEAR(after, before, tol * before);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CayleyStep,
    ::testing::Values(CayleyCase{"two_nodes", 2, 0.45},
                      CayleyCase{"three_nodes", 3, -1.2}, CayleyCase{"four_nodes", 4, -0.3},
                      CayleyCase{"mild", 33, -0.05}, CayleyCase{"stiff", 33, -40.0},
                      CayleyCase{"backward", 17, 2.5}),
    [](const ::testing::TestParamInfo<CayleyCase>& info) { return std::string(info.param.name); });

TEST(CayleyStep, StepWithMinusXUndoesStepWithX) {
  const std::size_t n = 24;
  SchrodingerScratch work;
  work[0] = wave(n, 0.3);
  work[1] = wave(n, 1.9);
  const std::vector<double> u = work[0];
  const std::vector<double> v = work[1];
  schrodinger_cayley_step(n, work, -3.0);
  schrodinger_cayley_step(n, work, 3.0);
  EXPECT_LT(testing::max_rel_diff(work[0], testing::widen(u)), 1e-13);
  EXPECT_LT(testing::max_rel_diff(work[1], testing::widen(v)), 1e-13);
}

// A step prepares its phases and elimination once per step size; the steps
// that reuse them must give the bits of a step computed from scratch by the
// three pieces.
TEST(SchrodingerChernoffStep, StepsReusingTheirFactorsEqualFreshSteps) {
  const std::size_t n = 37;
  const Grid1D<double> grid = make_grid(-3.0, 2.0, n);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = grid.node(i) * grid.node(i) + std::sin(5.0 * grid.node(i));
  auto built = SchrodingerChernoff::with_nodes(grid, v, wave(n, 0.2), wave(n, 0.9));
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto& [stepper, state] = *built;
  std::vector<double> re = state.psi_re.values;
  std::vector<double> im = state.psi_im.values;
  const double h = grid.spacing();
  for (const double tau : {0.013, 0.013, -0.02, 0.013, 0.013}) {
    stepper.step(state, tau);
    const double s = tau * 0.5;
    SchrodingerScratch fresh;
    fresh[0].resize(n);
    fresh[1].resize(n);
    phase_half_step(re, im, v, s, fresh[0], fresh[1]);
    schrodinger_cayley_step(n, fresh, (-1.0 * s) / (h * h));
    phase_half_step(fresh[0], fresh[1], v, s, re, im);
    ASSERT_EQ(state.psi_re.values, re) << tau;
    ASSERT_EQ(state.psi_im.values, im) << tau;
  }
}

TEST(SchrodingerChernoffStep, AllocatesNothing) {
  const std::size_t n = 64;
  auto built = SchrodingerChernoff::create(wave(n, 0.2), wave(n, 0.9), -1.0, 2.0, n,
                                           BoundaryPolicy<double>::reflect());
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto& [stepper, state] = *built;
  const std::size_t before = g_allocations;
  for (int k = 0; k < 5; ++k) stepper.step(state, k % 2 == 0 ? 0.01 : -0.02);
  EXPECT_EQ(g_allocations, before);
}

// ---- complex step ------------------------------------------------------------

std::vector<Cplx> complex_wave(std::size_t n) {
  const std::vector<double> re = wave(n, 0.5);
  const std::vector<double> im = wave(n, 1.1);
  std::vector<Cplx> z(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = {re[i], im[i]};
  return z;
}

TEST(SchrodingerChernoffComplex, RefusesABadTauAndKeepsTheDestination) {
  const Grid1D<double> grid = make_grid(-2.0, 3.0, 12);
  const SharedCoeff v = make_coeff([](double x) { return 0.5 * x * x; });
  auto stepper = SchrodingerChernoffComplex::create(grid, *v);
  ASSERT_TRUE(stepper.ok());
  const std::vector<Cplx> src = complex_wave(12);
  for (const double tau : {-1e-300, -1.0, std::nan(""), kInf, -kInf}) {
    std::vector<Cplx> dst(12, Cplx{7.0, -7.0});
    const Status s = stepper->apply_into(src, dst, tau);
    ASSERT_FALSE(s.ok()) << tau;
    EXPECT_EQ(std::string(s.error().text), "SchrödingerChernoffComplex::apply_into: tau must be finite and non-negative");
    EXPECT_EQ(s.error().a, 0.0);
    EXPECT_EQ(dst, std::vector<Cplx>(12, Cplx{7.0, -7.0}));
  }
  // tau = 0 and -0.0 are the identity.
  for (const double tau : {0.0, -0.0}) {
    std::vector<Cplx> dst(12);
    ASSERT_TRUE(stepper->apply_into(src, dst, tau).ok());
    EXPECT_EQ(dst, src);
  }
}

TEST(SchrodingerChernoffComplex, OverflowingPivotIsAZeroPivotAndKeepsTheDestination) {
  const Grid1D<double> grid = make_grid(0.0, 1e-150, 6);  // r = tau/(4h^2) ~ 1e300
  auto stepper = SchrodingerChernoffComplex::create(grid, *make_coeff([](double) { return 0.0; }));
  ASSERT_TRUE(stepper.ok());
  std::vector<Cplx> dst(6, Cplx{1.0, 2.0});
  const Status s = stepper->apply_into(complex_wave(6), dst, 1.0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "SchrödingerChernoffComplex::thomas_solve: zero pivot");
  EXPECT_EQ(dst, std::vector<Cplx>(6, Cplx{1.0, 2.0}));
}

TEST(SchrodingerChernoffComplex, PotentialMustBeFiniteAndItsErrorsPassOn) {
  const Grid1D<double> grid = make_grid(0.0, 1.0, 8);
  const auto nan_at_end = make_coeff([](double x) { return x > 0.9 ? std::nan("") : x; });
  auto bad = SchrodingerChernoffComplex::create(grid, *nan_at_end);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(std::string(bad.error().text), "SchrödingerChernoffComplex: V(x_i) not finite");
  EXPECT_EQ(bad.error().a, 0.0);
  const auto failing = make_coeff([](double x) -> Result<double> { return coeff_eval_failed(x); });
  auto passed = SchrodingerChernoffComplex::create(grid, *failing);
  ASSERT_FALSE(passed.ok());
  EXPECT_TRUE(is_coeff_eval_failure(passed.error()));
}

TEST(SchrodingerChernoffComplex, RefusesSourcesAndDestinationsOfAnotherLength) {
  const Grid1D<double> grid = make_grid(0.0, 1.0, 8);
  auto stepper = SchrodingerChernoffComplex::create(grid, *make_coeff([](double) { return 1.0; }));
  ASSERT_TRUE(stepper.ok());
  std::vector<Cplx> short_dst(7);
  const Status s = stepper->apply_into(complex_wave(8), short_dst, 0.1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "GridFnComplex1D: values.len() must equal grid.n");
  EXPECT_EQ(s.error().a, 7.0);
  std::vector<Cplx> dst(8);
  EXPECT_FALSE(stepper->apply_into(complex_wave(5), dst, 0.1).ok());
  EXPECT_EQ(GridFnComplex1D::create(grid, complex_wave(9)).error().a, 9.0);
}

TEST(SchrodingerChernoffComplex, EvolutionEqualsRepeatedStepsAndAllocatesOncePerCall) {
  const std::size_t n = 40;
  const Grid1D<double> grid = make_grid(-4.0, 4.0, n);
  auto stepper = SchrodingerChernoffComplex::create(grid, *make_coeff([](double x) { return std::sin(x); }));
  ASSERT_TRUE(stepper.ok());
  const GridFnComplex1D psi{grid, complex_wave(n)};
  std::vector<std::size_t> allocations;
  for (const std::size_t steps : {1u, 2u, 37u}) {
    auto semigroup = ChernoffSemigroup<SchrodingerChernoffComplex>::create(*stepper, steps);
    ASSERT_TRUE(semigroup.ok());
    const std::size_t before = g_allocations;
    auto evolved = evolve_schrodinger_complex(*semigroup, 0.9, psi);
    allocations.push_back(g_allocations - before);
    ASSERT_TRUE(evolved.ok()) << evolved.error().display();
    // The same steps one by one through apply_into, which prepares its factors each time.
    std::vector<Cplx> a = psi.values;
    std::vector<Cplx> b(n);
    const double tau = 0.9 / static_cast<double>(steps);
    for (std::size_t k = 0; k < steps; ++k) {
      ASSERT_TRUE(stepper->apply_into(a, b, tau).ok());
      std::swap(a, b);
    }
    EXPECT_EQ(evolved->values, a) << steps;
  }
  EXPECT_EQ(allocations[0], allocations[2]);
  EXPECT_EQ(allocations[1], allocations[2]);
}

}  // namespace
}  // namespace quorvane
