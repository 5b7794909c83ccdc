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

#include "foundation/error_kind.hpp"
#include "dense_reference.hpp"
#include "schrodinger/cayley.hpp"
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
  double r;
};

class CayleySolve : public ::testing::TestWithParam<CayleyCase> {};

std::vector<Cplx> complex_of(const std::vector<double>& re, const std::vector<double>& im) {
  std::vector<Cplx> z(re.size());
  for (std::size_t i = 0; i < re.size(); ++i) z[i] = {re[i], im[i]};
  return z;
}

std::vector<Cplx> cayley(std::size_t n, double r, const std::vector<Cplx>& w) {
  CayleyFactors factors;
  const Status prepared = prepare_cayley(n, r, factors);
  EXPECT_TRUE(prepared.ok()) << r;
  std::vector<Cplx> b(n);
  std::vector<Cplx> y(n);
  apply_cayley(factors, w, b, y);
  return y;
}

// (I - irT) y = (I + irT) w for y = u' + iv', w = u + iv, solved densely in
// long double as the real system
//   [I rT; -rT I] [u'; v'] = [I -rT; rT I] [u; v].
TEST_P(CayleySolve, EqualsTheDenseCrankNicolsonSolveAndKeepsTheNorm) {
  const auto [name, n, r] = GetParam();
  const std::vector<double> u = wave(n, 0.3);
  const std::vector<double> v = wave(n, 1.9);
  const std::vector<Cplx> y = cayley(n, r, complex_of(u, v));

  Dense lhs(2 * n);
  Dense rhs(2 * n);
  for (std::size_t i = 0; i < 2 * n; ++i) lhs(i, i) = rhs(i, i) = 1.0L;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const Real t = i == j ? -2.0L : (i + 1 == j || j + 1 == i ? 1.0L : 0.0L);
      const Real rt = static_cast<Real>(r) * t;
      lhs(i, n + j) = rt;
      lhs(n + i, j) = -rt;
      rhs(i, n + j) = -rt;
      rhs(n + i, j) = rt;
    }
  std::vector<Real> psi(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    psi[i] = u[i];
    psi[n + i] = v[i];
  }
  const std::vector<Real> want = testing::solve(lhs, testing::apply(rhs, psi));
  std::vector<double> got(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    got[i] = y[i].re;
    got[n + i] = y[i].im;
  }
  // I - irT has condition number below 4/lambda_min(-T) (about 470 at
  // n = 33) for every r, so the solve loses at most that factor over rounding;
  // the norm of the unitary map is kept to the same order.
  EXPECT_LT(testing::max_rel_diff(got, want), 1e-13);
  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    before += u[i] * u[i] + v[i] * v[i];
    after += y[i].re * y[i].re + y[i].im * y[i].im;
  }
  EXPECT_NEAR(after, before, 1e-13 * before);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, CayleySolve,
    ::testing::Values(CayleyCase{"two_nodes", 2, 0.45}, CayleyCase{"three_nodes", 3, -1.2},
                      CayleyCase{"four_nodes", 4, -0.3}, CayleyCase{"mild", 33, 0.05},
                      CayleyCase{"stiff", 33, 40.0}, CayleyCase{"backward", 17, -2.5},
                      CayleyCase{"very_stiff", 33, 1e8}, CayleyCase{"huge", 33, 1e100},
                      // Beyond kCayleyScaleAbove: the rows are scaled by 1/r.
                      CayleyCase{"scaled", 33, 1e200}, CayleyCase{"scaled_backward", 33, -1e300}),
    [](const ::testing::TestParamInfo<CayleyCase>& info) { return std::string(info.param.name); });

TEST(CayleySolve, InverseRatioUndoesTheStepAndOverflowedRatioIsTheLimit) {
  const std::size_t n = 24;
  const std::vector<Cplx> w = complex_of(wave(n, 0.3), wave(n, 1.9));
  for (const double r : {3.0, 2e160}) {
    const std::vector<Cplx> back = cayley(n, -r, cayley(n, r, w));
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(back[i].re, w[i].re, 1e-13) << r;
      EXPECT_NEAR(back[i].im, w[i].im, 1e-13) << r;
    }
  }
  // r = +-inf (tau/h^2 overflowed): the limit of the map, -w.
  for (const double r : {kInf, -kInf}) {
    const std::vector<Cplx> y = cayley(n, r, w);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(y[i].re, -w[i].re, 1e-14) << r;
      EXPECT_NEAR(y[i].im, -w[i].im, 1e-14) << r;
    }
  }
  CayleyFactors factors;
  const Status nan = prepare_cayley(n, std::nan(""), factors);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(std::string(nan.error().text), kCayleyPivotMessage);
}

// A step prepares its phases and Cayley factors once per step size; the steps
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
    ASSERT_TRUE(stepper.step(state, tau).ok());
    const double s = tau * 0.5;
    std::vector<double> re1(n);
    std::vector<double> im1(n);
    phase_half_step(re, im, v, s, re1, im1);
    const std::vector<Cplx> y = cayley(n, (1.0 * s) / (h * h), complex_of(re1, im1));
    for (std::size_t i = 0; i < n; ++i) {
      re1[i] = y[i].re;
      im1[i] = y[i].im;
    }
    phase_half_step(re1, im1, v, s, re, im);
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
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(stepper.step(state, k % 2 == 0 ? 0.01 : -0.02).ok());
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

TEST(SchrodingerChernoffComplex, HugeRatioGivesTheLimitOfTheUnitaryStep) {
  // r = tau/(4h^2) ~ 1e300, and an r that overflows: both solve the scaled
  // rows, whose solution tends to -w (V = 0, so the phases are 1).
  for (const double xmax : {1e-150, 1e-160}) {
    const Grid1D<double> grid = make_grid(0.0, xmax, 6);
    auto stepper = SchrodingerChernoffComplex::create(grid, *make_coeff([](double) { return 0.0; }));
    ASSERT_TRUE(stepper.ok());
    const std::vector<Cplx> src = complex_wave(6);
    std::vector<Cplx> dst(6);
    const Status s = stepper->apply_into(src, dst, 1.0);
    ASSERT_TRUE(s.ok()) << s.error().display();
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_NEAR(dst[i].re, -src[i].re, 1e-15) << xmax;
      EXPECT_NEAR(dst[i].im, -src[i].im, 1e-15) << xmax;
    }
  }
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
  EXPECT_EQ(classify_core_error(s.error()).text(), "[GridMismatch] dst has 7 values; the grid has n = 8 nodes");
  std::vector<Cplx> dst(8);
  const Status short_src = stepper->apply_into(complex_wave(5), dst, 0.1);
  ASSERT_FALSE(short_src.ok());
  EXPECT_STREQ(short_src.error().text, "src");
  EXPECT_EQ(short_src.error().a, 5.0);
  EXPECT_EQ(classify_core_error(GridFnComplex1D::create("psi0", grid, complex_wave(9)).error()).text(),
            "[GridMismatch] psi0 has 9 values; the grid has n = 8 nodes");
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
