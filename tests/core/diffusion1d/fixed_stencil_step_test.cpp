// Constant-coefficient steps as one fixed stencil: agreement with the point
// rule sampled node by node, the fallback where the stencil is wider than the
// grid, identical bits from every instruction-set build and thread count.
#include "foundation/fixed_stencil.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // An empty vector's data() may be null, which memcmp must not be given.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct ConstantKernel {
  const char* name;
  std::function<Status(double, const GridFn1D<double>&, GridFn1D<double>&, ScratchPool<double>&)> step;
  std::function<std::optional<FixedStencil>(double, const GridFn1D<double>&)> stencil;
  std::function<Result<double>(const GridFn1D<double>&, std::size_t, double)> per_node;
};

template <class K>
ConstantKernel constant_kernel(const char* name, K k) {
  return {name,
          [k](double tau, const GridFn1D<double>& s, GridFn1D<double>& d, ScratchPool<double>& p) {
            return k.apply_into(tau, s, d, p);
          },
          [k](double tau, const GridFn1D<double>& s) { return k.constant_stencil(tau, s); },
          [k](const GridFn1D<double>& f, std::size_t i, double tau) { return k.apply_at(f, i, tau); }};
}

std::vector<ConstantKernel> kernels_on(const Grid1D<double>& g) {
  return {constant_kernel("second_unit", DiffusionChernoff::unit(g)),
          constant_kernel("second_constant", DiffusionChernoff{CoeffSource::constant(0.37), g, 0.37}),
          constant_kernel("fourth_unit", Diffusion4thChernoff::unit(g)),
          constant_kernel("sixth_unit", Diffusion6thChernoff::unit(g))};
}

std::vector<double> per_node(const ConstantKernel& k, const GridFn1D<double>& src, double tau) {
  std::vector<double> out(src.values.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Result<double> r = k.per_node(src, i, tau);
    EXPECT_TRUE(r.ok());
    out[i] = r.ok() ? *r : 0.0;
  }
  return out;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Random data, every policy, grids from 5 nodes up, steps whose stencil fits
// and steps where it does not (those take the point rule and must give its
// bits exactly).
TEST(FixedStencilStep, AgreesWithTheRuleSampledNodeByNode) {
  std::size_t stencil_steps = 0, fallback_steps = 0;
  for (const auto& [policy_name, policy] : testing::all_policies()) {
    for (std::size_t n : {5, 6, 9, 17, 40, 121}) {
      const Grid1D<double> g = testing::make_grid(-0.4, 1.3, n, policy);
      const GridFn1D<double> src{g, testing::random_values(n, 11u + static_cast<unsigned>(n))};
      const double h = g.spacing();
      for (double tau : {0.0, 1e-3 * h * h, 0.05 * h * h, h * h, 7.3 * h * h, 0.02, 0.5}) {
        for (const ConstantKernel& k : kernels_on(g)) {
          SCOPED_TRACE(::testing::Message() << k.name << ' ' << policy_name << " n=" << n << " tau=" << tau);
          const std::vector<double> want = per_node(k, src, tau);
          ScratchPool<double> pool;
          GridFn1D<double> got;
          ASSERT_TRUE(k.step(tau, src, got, pool).ok());
          const std::optional<FixedStencil> st = k.stencil(tau, src);
          if (st) {
            ++stencil_steps;
            EXPECT_LE(2 * st->reach() + 1, n);
            const double scale = max_abs(want);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(got.values[i], want[i], 1e-13 * scale) << "node " << i;
          } else {
            ++fallback_steps;
            EXPECT_TRUE(same_bits(got.values, want));
          }
        }
      }
    }
  }
  EXPECT_GT(stencil_steps, 0u);
  EXPECT_GT(fallback_steps, 0u);
}

// On smooth data of a fine grid the two differ at rounding level only, and a
// constant state is kept exactly by the difference form.
TEST(FixedStencilStep, SmoothDataAndConstantsOnAFineGrid) {
  const Grid1D<double> g = testing::make_grid(-3.0, 5.0, 6001, BoundaryPolicy<double>::reflect());
  const GridFn1D<double> src = testing::sample_on(g, [](double x) { return std::exp(-x * x) * (2.0 + std::sin(3.0 * x)); });
  const GridFn1D<double> flat = testing::sample_on(g, [](double) { return 0.8125; });
  for (const ConstantKernel& k : kernels_on(g)) {
    SCOPED_TRACE(k.name);
    for (double tau : {1e-6, 1e-4, 3e-3}) {
      ASSERT_TRUE(k.stencil(tau, src));
      const std::vector<double> want = per_node(k, src, tau);
      ScratchPool<double> pool;
      GridFn1D<double> got;
      ASSERT_TRUE(k.step(tau, src, got, pool).ok());
      double worst = 0.0;
      for (std::size_t i = 0; i < g.n; ++i) worst = std::max(worst, std::fabs(got.values[i] - want[i]));
      EXPECT_LE(worst, 1e-13 * max_abs(want)) << "tau=" << tau;
      ASSERT_TRUE(k.step(tau, flat, got, pool).ok());
      for (double v : got.values) ASSERT_EQ(v, 0.8125);
    }
  }
}

// Every build of the stencil loop this processor runs gives the same bits,
// over lengths that exercise the blocked loop and its remainder.
TEST(FixedStencilStep, InstructionSetBuildsGiveIdenticalBits) {
  std::vector<StencilIsa> isas;
  for (StencilIsa isa : {StencilIsa::Baseline, StencilIsa::Avx2, StencilIsa::Avx512})
    if (stencil_isa_supported(isa)) isas.push_back(isa);
  ASSERT_TRUE(stencil_isa_supported(StencilIsa::Baseline));
  ASSERT_TRUE(stencil_isa_supported(best_stencil_isa()));
  const StencilSample samples[] = {{0.5L, 0.0L}, {0.2L, 3.37L}, {0.2L, -3.37L}, {0.05L, 7.9L}, {0.05L, -7.9L}};
  const std::optional<FixedStencil> st = FixedStencil::of_septic_samples(samples, 100);
  ASSERT_TRUE(st);
  ASSERT_GT(st->taps(), 10u);
  const std::size_t reach = st->reach();
  for (std::size_t count : {1, 7, 31, 32, 33, 1000, 1037}) {
    const std::vector<double> u = testing::random_values(count + 2 * reach, static_cast<unsigned>(count));
    std::vector<double> first(count);
    apply_fixed_stencil(isas[0], *st, u.data() + reach, first.data(), count);
    for (StencilIsa isa : isas) {
      std::vector<double> out(count);
      apply_fixed_stencil(isa, *st, u.data() + reach, out.data(), count);
      EXPECT_TRUE(same_bits(out, first)) << "isa " << static_cast<int>(isa) << " count " << count;
    }
  }
}

// Every build, on one line and across parallel lines, forms each node as the
// plain sum c + Σ_k Ŵ_k·((u[i + m_k] − c) + (u[i − m_k] − c)) in tap order,
// bit for bit: for every length up to past the widest block, so that each
// block size and the single-node tail are used.
TEST(FixedStencilStep, EveryBuildFormsEachNodeAsThePlainSumInTapOrder) {
  const StencilSample samples[] = {{0.5L, 0.0L}, {0.2L, 2.71L}, {0.2L, -2.71L}, {0.05L, 5.3L}, {0.05L, -5.3L}};
  const std::optional<FixedStencil> st = FixedStencil::of_septic_samples(samples, 100);
  ASSERT_TRUE(st);
  const std::size_t reach = st->reach(), taps = st->taps();
  const std::int64_t* m = st->offsets();
  const double* w = st->weights();
  for (std::size_t count = 0; count <= 75; ++count) {
    const std::vector<double> u = testing::random_values(count + 2 * reach, 40u + static_cast<unsigned>(count));
    const double* c = u.data() + reach;
    std::vector<double> want(count);
    for (std::size_t i = 0; i < count; ++i) {
      double acc = 0.0;
      for (std::size_t k = 0; k < taps; ++k) acc = acc + w[k] * ((c[i + m[k]] - c[i]) + (c[i - m[k]] - c[i]));
      want[i] = c[i] + acc;
    }
    // The same values as parallel lines: tap k's rows start m_k away.
    std::vector<const double*> plus(taps), minus(taps);
    for (std::size_t k = 0; k < taps; ++k) {
      plus[k] = c + m[k];
      minus[k] = c - m[k];
    }
    for (StencilIsa isa : {StencilIsa::Baseline, StencilIsa::Avx2, StencilIsa::Avx512}) {
      if (!stencil_isa_supported(isa)) continue;
      std::vector<double> line(count), across(count);
      apply_fixed_stencil(isa, *st, c, line.data(), count);
      apply_fixed_stencil_across(isa, *st, c, plus.data(), minus.data(), across.data(), count);
      EXPECT_TRUE(same_bits(line, want)) << "isa " << static_cast<int>(isa) << " count " << count;
      EXPECT_TRUE(same_bits(across, want)) << "across, isa " << static_cast<int>(isa) << " count " << count;
    }
  }
}

// The stencil's weights: symmetric septic sampling sums to one, reproduces
// quadratics at every node (the septic rule is exact for them), and the
// identity for τ = 0.
TEST(FixedStencil, WeightsReproduceLowDegreePolynomials) {
  const StencilSample samples[] = {{7.0L / 12.0L, 0.0L}, {3.0L / 16.0L, 2.6L}, {3.0L / 16.0L, -2.6L},
                                   {1.0L / 48.0L, 4.5L}, {1.0L / 48.0L, -4.5L}};
  const std::optional<FixedStencil> st = FixedStencil::of_septic_samples(samples, 50);
  ASSERT_TRUE(st);
  // Σ Ŵ_m·2m² = the rule's second moment Σ ω δ² (exact for quadratics).
  long double moment = 0.0L;
  for (std::size_t k = 0; k < st->taps(); ++k)
    moment += 2.0L * st->weights()[k] * static_cast<long double>(st->offsets()[k] * st->offsets()[k]);
  const long double want = 2.0L * (3.0L / 16.0L) * 2.6L * 2.6L + 2.0L * (1.0L / 48.0L) * 4.5L * 4.5L;
  EXPECT_NEAR(static_cast<double>(moment), static_cast<double>(want), 1e-14);
  for (std::size_t k = 1; k < st->taps(); ++k) EXPECT_LT(st->offsets()[k - 1], st->offsets()[k]);
  EXPECT_EQ(st->reach(), static_cast<std::size_t>(st->offsets()[st->taps() - 1]));
  // Too wide for the limit, or more samples than a rule has: no stencil.
  EXPECT_FALSE(FixedStencil::of_septic_samples(samples, 8));
  const StencilSample zero[] = {{1.0L, 0.0L}};
  const std::optional<FixedStencil> id = FixedStencil::of_septic_samples(zero, 0);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->reach(), 0u);
  EXPECT_EQ(id->taps(), 0u);
}

// Threads: a grid of 100003 nodes (several workers of the stencil's minimum)
// stepped inline and on the pool gives the same bits.
TEST(FixedStencilStep, ThreadCountDoesNotChangeTheBits) {
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, 100003, BoundaryPolicy<double>::robin(0.5, 2.0));
  const GridFn1D<double> src{g, testing::random_values(100003, 5u)};
  const DiffusionChernoff k = DiffusionChernoff::unit(g);
  ScratchPool<double> pool;
  GridFn1D<double> threaded, inline_out;
  for (double tau : {1e-11, 1e-9, 3e-7}) {  // the last one: bands too long for the stack
    ASSERT_TRUE(k.constant_stencil(tau, src));
    ASSERT_TRUE(k.apply_into(tau, src, threaded, pool).ok());
    const std::optional<std::size_t> saved = parallel1d_thread_override;
    parallel1d_thread_override = 1;
    ASSERT_TRUE(k.apply_into(tau, src, inline_out, pool).ok());
    parallel1d_thread_override = saved;
    EXPECT_TRUE(same_bits(threaded.values, inline_out.values));
  }
}

// A whole evolution in one fan-out gives the bits of the step-by-step loop
// (run inline), for odd and even step counts, with the result in the buffer
// the loop leaves it in.
TEST(FixedStencilSteps, OneFanOutPerEvolutionMatchesTheStepLoop) {
  const std::size_t n = 200003;
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, n, BoundaryPolicy<double>::linear());
  const GridFn1D<double> u0{g, testing::random_values(n, 21u)};
  const DiffusionChernoff k = DiffusionChernoff::unit(g);
  const double tau = 2e-11;
  const std::optional<FixedStencil> st = k.constant_stencil(tau, u0);
  ASSERT_TRUE(st);
  EXPECT_GT(stencil_workers(n, 8, 2048), 1u);
  EXPECT_EQ(stencil_workers(n, 8, 2048), n / kStencilMinNodesPerWorker);
  EXPECT_EQ(stencil_workers(1000, 8, 64), 1u);
  for (std::size_t n_steps : {1, 2, 7}) {
    GridFn1D<double> a = u0, b{g, {}};
    ScratchPool<double> pool;
    ASSERT_TRUE(fixed_stencil_steps(*st, n_steps, a, b, pool).ok());
    GridFn1D<double> x = u0, y{g, {}};
    const std::optional<std::size_t> saved = parallel1d_thread_override;
    parallel1d_thread_override = 1;
    for (std::size_t s = 1; s <= n_steps; ++s) ASSERT_TRUE(k.apply_into(tau, s % 2 == 1 ? x : y, s % 2 == 1 ? y : x, pool).ok());
    parallel1d_thread_override = saved;
    const auto& got = n_steps % 2 == 1 ? b.values : a.values;
    const auto& want = n_steps % 2 == 1 ? y.values : x.values;
    EXPECT_TRUE(same_bits(got, want)) << n_steps << " steps";
  }
}

// An interrupt seen by the calling thread stops every worker at its next
// barrier; the call returns the interrupt's error.
TEST(FixedStencilSteps, InterruptStopsAllWorkers) {
  const std::size_t n = 300001;
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, n);
  GridFn1D<double> a{g, testing::random_values(n, 4u)}, b{g, {}};
  const std::optional<FixedStencil> st = DiffusionChernoff::unit(g).constant_stencil(1e-11, a);
  ASSERT_TRUE(st);
  int calls = 0;
  const ScopedInterruptHook hook(InterruptHook{[](void* c) { return ++*static_cast<int*>(c) >= 1; }, &calls});
  ScratchPool<double> pool;
  // Minutes of work when not stopped.
  const Status s = fixed_stencil_steps(*st, 1000000, a, b, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_interrupted(s.error()));
  EXPECT_EQ(calls, 1);
}

// Heat1D4th's rule at a = 1 is Heat1D's five-node rule: the same stencil, the
// same bits.
TEST(FixedStencilStep, FourthOrderKernelAtUnitCoefficientStepsLikeTheSecondOrderOne) {
  const Grid1D<double> g = testing::make_grid(0.0, 2.0, 300, BoundaryPolicy<double>::clamp());
  const GridFn1D<double> src{g, testing::random_values(300, 9u)};
  ScratchPool<double> pool;
  GridFn1D<double> a, b;
  ASSERT_TRUE(DiffusionChernoff::unit(g).apply_into(2e-4, src, a, pool).ok());
  ASSERT_TRUE(Diffusion4thChernoff::unit(g).apply_into(2e-4, src, b, pool).ok());
  EXPECT_TRUE(same_bits(a.values, b.values));
}

}  // namespace
}  // namespace quorvane
