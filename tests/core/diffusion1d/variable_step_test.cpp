// Variable-coefficient diffusion steps: the stencil cached per step size
// against the point rule sampled node by node (the path without the cache),
// thread budgets, the cache's step sizes, and the stability check's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "diffusion1d/variable_step.hpp"
#include "foundation/chernoff.hpp"
#include "foundation/sampled_coeff.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using quorvane::testing::all_policies;
using quorvane::testing::make_grid;

constexpr double kPi = std::numbers::pi;

double smooth_a(double x) { return 1.0 + 0.5 * std::sin(2.0 * kPi * x); }
double smooth_ap(double x) { return kPi * std::cos(2.0 * kPi * x); }
double smooth_app(double x) { return -2.0 * kPi * kPi * std::sin(2.0 * kPi * x); }

// a, a', a'' of the sampled table of smooth_a at the grid's nodes, as the
// with_a_array constructors build them.
std::array<SharedCoeff, 3> sampled_smooth(const Grid1D<double>& g) {
  std::vector<double> a(g.n), ap(g.n), app(g.n);
  for (std::size_t i = 0; i < g.n; ++i) {
    a[i] = smooth_a(g.node(i));
    ap[i] = smooth_ap(g.node(i));
    app[i] = smooth_app(g.node(i));
  }
  const double h = g.spacing();
  auto table = [&](std::vector<double> v) {
    return std::make_shared<const SampledCoeff>(std::make_shared<const std::vector<double>>(std::move(v)), g.xmin, h);
  };
  return {table(std::move(a)), table(std::move(ap)), table(std::move(app))};
}

// One kernel seen through its step (the cached stencil where the plan has
// one), its point rule node by node (apply_into_with_rows), and its plan.
struct Kernel {
  std::function<Status(double, const GridFn1D<double>&, GridFn1D<double>&, ScratchPool<double>&)> step;
  std::function<Status(double, const GridFn1D<double>&, GridFn1D<double>&, ScratchPool<double>&)> per_node;
  std::function<Result<std::shared_ptr<const VariableStepPlan>>(double)> plan;
  std::function<std::shared_ptr<VariableStepCache>()> cache;
  std::function<Status(double, std::size_t, GridFn1D<double>&, GridFn1D<double>&, ScratchPool<double>&)> run;
};

template <class K>
Kernel kernel_of(K k) {
  return {[k](double tau, const GridFn1D<double>& s, GridFn1D<double>& d, ScratchPool<double>& p) {
            return k.apply_into(tau, s, d, p);
          },
          [k](double tau, const GridFn1D<double>& s, GridFn1D<double>& d, ScratchPool<double>& p) {
            return k.apply_into_with_rows(tau, s, d, p);
          },
          [k](double tau) { return variable_step_plan(k, tau); }, [k] { return k.step_cache; },
          [k](double tau, std::size_t n_steps, GridFn1D<double>& a, GridFn1D<double>& b, ScratchPool<double>& p) {
            return run_alternating_steps(k, tau, n_steps, a, b, p);
          }};
}

DiffusionChernoff second_order(const Grid1D<double>& g, std::array<SharedCoeff, 3> c) {
  DiffusionChernoff k;
  k.coeffs = CoeffSource::closures(c[0], c[1], c[2]);
  k.grid = g;
  k.step_cache = new_variable_step_cache();
  return k;
}

struct KernelCase {
  const char* name;
  Kernel (*make)(const Grid1D<double>&);
};

const KernelCase kKernels[] = {
    {"second", [](const Grid1D<double>& g) { return kernel_of(second_order(g, sampled_smooth(g))); }},
    {"fourth",
     [](const Grid1D<double>& g) {
       const auto c = sampled_smooth(g);
       return kernel_of(Diffusion4thChernoff::with_closures(g, c[0], c[1], c[2], 1.5));
     }},
    {"sixth",
     [](const Grid1D<double>& g) {
       const auto c = sampled_smooth(g);
       return kernel_of(Diffusion6thChernoff::with_closures(g, c[0], c[1], c[2], 1.5));
     }},
    // The analytic coefficient (closures evaluated anywhere, as callables are).
    {"second_analytic",
     [](const Grid1D<double>& g) {
       return kernel_of(second_order(g, {make_coeff(&smooth_a), make_coeff(&smooth_ap), make_coeff(&smooth_app)}));
     }},
    // A coefficient that barely varies: a small correction at any step size.
    {"sixth_gentle",
     [](const Grid1D<double>& g) {
       return kernel_of(Diffusion6thChernoff::with_closures(g, make_coeff([](double x) { return 1.0 + 1e-3 * x; }),
                                                            make_coeff([](double) { return 1e-3; }),
                                                            make_coeff([](double) { return 0.0; }), 1.5));
     }},
};

std::vector<double> bumpy(std::size_t n) {
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n - 1);
    u[i] = std::exp(-40.0 * (x - 0.35) * (x - 0.35)) + 0.3 * std::cos(9.0 * x) + 0.05 * std::sin(97.0 * x);
  }
  return u;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---- the cached stencil against the point rule ------------------------------------------

struct EqualityCase {
  std::size_t kernel;
  std::size_t policy;  // into all_policies()
  std::size_t n;
  double r;  // 2·sqrt(τ·max a)/h
};

class CachedStencilMatchesPointRule : public ::testing::TestWithParam<EqualityCase> {};

// Ten steps through the cache against ten steps of the point rule: the
// stencil is the rule's own linear map with its weights summed in long
// double, so the two differ by rounding only; 1e-13 of max|u| leaves room
// for the few hundred roundings of a node over ten steps.
TEST_P(CachedStencilMatchesPointRule, WithinRounding) {
  const EqualityCase& c = GetParam();
  const Grid1D<double> g = make_grid(0.0, 1.0, c.n, all_policies()[c.policy].policy);
  const Kernel k = kKernels[c.kernel].make(g);
  const double h = g.spacing();
  const double tau = (c.r * h / 2.0) * (c.r * h / 2.0) / 1.5;
  auto plan = k.plan(tau);
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE((*plan)->verdict.ok()) << (*plan)->verdict.error().display();
  ASSERT_NE((*plan)->stencil, nullptr);

  GridFn1D<double> a{g, bumpy(c.n)}, b{g, {}}, ra{g, bumpy(c.n)}, rb{g, {}};
  ScratchPool<double> pool;
  for (int s = 0; s < 10; ++s) {
    ASSERT_TRUE(k.step(tau, a, b, pool).ok());
    ASSERT_TRUE(k.per_node(tau, ra, rb, pool).ok());
    std::swap(a, b);
    std::swap(ra, rb);
  }
  const double scale = max_abs(ra.values);
  for (std::size_t i = 0; i < c.n; ++i) ASSERT_NEAR(a.values[i], ra.values[i], 1e-13 * scale) << "node " << i;
}

std::vector<EqualityCase> equality_cases() {
  std::vector<EqualityCase> out;
  for (std::size_t k = 0; k < std::size(kKernels); ++k)
    for (std::size_t p = 0; p < all_policies().size(); ++p) {
      out.push_back({k, p, 97, 1.5});
      out.push_back({k, p, 300, 0.4});
    }
  // Tiny grids (one band for every node) and many blocks with a partial end.
  out.push_back({0, 0, 9, 0.8});
  out.push_back({2, 2, 13, 0.8});
  out.push_back({1, 1, 1001, 2.0});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kernels, CachedStencilMatchesPointRule, ::testing::ValuesIn(equality_cases()),
                         [](const ::testing::TestParamInfo<EqualityCase>& info) {
                           return std::string(kKernels[info.param.kernel].name) + "_" +
                                  all_policies()[info.param.policy].name + "_n" + std::to_string(info.param.n);
                         });

// ---- thread budgets ------------------------------------------------------------------------------

// Grids large enough for several workers, both for building the weights
// (the process threshold) and for applying them: the same bits for budgets
// 1, 2 and every processor.
TEST(VariableStencil, SameBitsForEveryThreadBudget) {
  const std::size_t n = 60001;
  const Grid1D<double> g = make_grid(0.0, 1.0, n);
  std::vector<std::vector<double>> results;
  for (std::size_t budget : {std::size_t{1}, std::size_t{2}, available_threads()}) {
    parallel1d_thread_override = budget;
    const Kernel k = kKernels[1].make(g);  // a fresh cache: the weights are built under this budget
    const double tau = 0.25 * g.spacing() * g.spacing();
    GridFn1D<double> a{g, bumpy(n)}, b{g, {}};
    ScratchPool<double> pool;
    for (int s = 0; s < 3; ++s) {
      ASSERT_TRUE(k.step(tau, a, b, pool).ok());
      std::swap(a, b);
    }
    ASSERT_NE((*k.plan(tau))->stencil, nullptr);
    results.push_back(a.values);
    // Rounds of steps region by region: the regions follow the budget.
    GridFn1D<double> c{g, bumpy(n)}, d{g, std::vector<double>(n, 0.0)};
    ASSERT_TRUE(k.run(tau, 11, c, d, pool).ok());
    results.push_back(d.values);
  }
  parallel1d_thread_override.reset();
  for (std::size_t r = 2; r < results.size(); r += 2) {
    EXPECT_TRUE(same_bits(results[0], results[r])) << r;
    EXPECT_TRUE(same_bits(results[1], results[r + 1])) << r;
  }
}

// ---- several steps in one pass -----------------------------------------------------------------

// run_alternating_steps takes the kernel's multi-step pass (rounds of steps
// over regions and chunks, ghost values at the ends from each step's own
// values): the same bits as the steps one by one, for every policy (the
// periodic one runs step by step), step counts around the round length, and
// grids of one and of many chunks.
struct MultiStepCase {
  std::size_t kernel;
  std::size_t policy;
  std::size_t n;
  double r;
};

class MultiStep : public ::testing::TestWithParam<MultiStepCase> {};

TEST_P(MultiStep, SameBitsAsOneStepAtATime) {
  const MultiStepCase& c = GetParam();
  const Grid1D<double> g = make_grid(0.0, 1.0, c.n, all_policies()[c.policy].policy);
  const Kernel k = kKernels[c.kernel].make(g);
  const double h = g.spacing();
  const double tau = (c.r * h / 2.0) * (c.r * h / 2.0) / 1.5;
  for (std::size_t n_steps : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{17}}) {
    GridFn1D<double> a{g, bumpy(c.n)}, b{g, std::vector<double>(c.n, 0.0)};
    ScratchPool<double> pool;
    ASSERT_TRUE(k.run(tau, n_steps, a, b, pool).ok());
    const std::vector<double>& got = n_steps % 2 == 1 ? b.values : a.values;
    GridFn1D<double> u{g, bumpy(c.n)}, v{g, {}};
    for (std::size_t s = 0; s < n_steps; ++s) {
      ASSERT_TRUE(k.step(tau, u, v, pool).ok());
      std::swap(u, v);
    }
    EXPECT_TRUE(same_bits(got, u.values)) << n_steps << " steps";
  }
}

std::vector<MultiStepCase> multi_step_cases() {
  std::vector<MultiStepCase> out;
  for (std::size_t p = 0; p < all_policies().size(); ++p) {
    out.push_back({0, p, 5000, 1.5});
    out.push_back({2, p, 3001, 0.6});
  }
  out.push_back({1, 0, 700, 2.0});   // below two end bands of nodes: step by step
  out.push_back({3, 1, 20000, 3.0});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kernels, MultiStep, ::testing::ValuesIn(multi_step_cases()),
                         [](const ::testing::TestParamInfo<MultiStepCase>& info) {
                           return std::string(kKernels[info.param.kernel].name) + "_" +
                                  all_policies()[info.param.policy].name + "_n" + std::to_string(info.param.n);
                         });

// ---- the cache -----------------------------------------------------------------------------------

// The cache keeps the plans of the last two step sizes: steps alternating
// two sizes reuse both plans, a third size drops the least recently used,
// each step matches the point rule at its own size, and the process's store
// of kept memory is charged with the bytes of the plans kept.
TEST(VariableStepCache, PlansOfTheLastTwoStepSizes) {
  for (const KernelCase& kc : kKernels) {
    const Grid1D<double> g = make_grid(0.0, 1.0, 120, BoundaryPolicy<double>::reflect());
    const Kernel k = kc.make(g);
    if (!k.cache()) continue;
    const double h = g.spacing();
    const double t1 = 0.3 * h * h, t2 = 0.7 * h * h, t3 = 0.5 * h * h;
    const std::uint64_t kept_before = kept_memory().counters().kept_bytes;
    std::map<double, std::shared_ptr<const VariableStepPlan>> built;
    // The plan a step of size tau ran with, after checking the step.
    const auto step = [&](double tau) -> std::shared_ptr<const VariableStepPlan> {
      GridFn1D<double> src{g, bumpy(g.n)}, out{g, {}}, ref{g, {}};
      ScratchPool<double> pool;
      EXPECT_TRUE(k.step(tau, src, out, pool).ok());
      EXPECT_TRUE(k.per_node(tau, src, ref, pool).ok());
      for (std::size_t i = 0; i < g.n; ++i) EXPECT_NEAR(out.values[i], ref.values[i], 1e-14) << tau << " node " << i;
      Result<std::shared_ptr<const VariableStepPlan>> p = k.plan(tau);
      EXPECT_TRUE(p.ok());
      EXPECT_EQ((*p)->tau, tau);
      return *p;
    };
    built[t1] = step(t1);
    built[t2] = step(t2);
    ASSERT_NE(built[t1], built[t2]) << kc.name;
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(step(t1), built[t1]) << kc.name << ": alternating two sizes rebuilt the first";
      EXPECT_EQ(step(t2), built[t2]) << kc.name << ": alternating two sizes rebuilt the second";
    }
    // The two kept plans are charged to the process's store with what they
    // hold.
    std::uint64_t bytes = 0;
    for (double tau : {t1, t2}) {
      const VariableStepPlan& p = *built[tau];
      bytes += sizeof(VariableStepPlan) + (p.stencil ? p.stencil->bytes() : 0);
      if (p.stencil) {
        EXPECT_GE(p.stencil->bytes(), g.n * sizeof(double)) << kc.name;
      }
    }
    EXPECT_EQ(kept_memory().counters().kept_bytes - kept_before, bytes) << kc.name;
    // A third size drops the least recently used (t1); t2 stays.
    built[t3] = step(t3);
    EXPECT_EQ(step(t2), built[t2]) << kc.name;
    EXPECT_NE(step(t1), built[t1]) << kc.name << ": the least recently used size was kept beside two others";
  }
}

// A kernel given other coefficients does not reuse the plan of its copy.
TEST(VariableStepCache, KeyedOnTheCoefficients) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 64, BoundaryPolicy<double>::reflect());
  DiffusionChernoff k = second_order(g, sampled_smooth(g));
  const double tau = 0.5 * g.spacing() * g.spacing();
  ASSERT_TRUE(variable_step_plan(k, tau).ok());
  DiffusionChernoff other = k;  // shares the cache
  other.coeffs = CoeffSource::closures(make_coeff(&smooth_a), make_coeff(&smooth_ap), make_coeff(&smooth_app));
  const auto p1 = variable_step_plan(k, tau);
  const auto p2 = variable_step_plan(other, tau);
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_NE(*p1, *p2);
  EXPECT_EQ((*p2)->coefficients, closure_identity(other.coeffs));
}

// ---- fallbacks -----------------------------------------------------------------------------------

double steep_a(double x) { return 1.0 + 0.9 * std::sin(20.0 * x); }
double zero_fn(double) { return 0.0; }

// A coefficient with zero derivative data adds no correction: any step size
// passes the check, and a step whose samples reach beyond kMaxWidth nodes
// keeps the point rule (same bits as apply_into_with_rows).
TEST(VariableStencil, TooWideKeepsThePointRule) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 200, BoundaryPolicy<double>::reflect());
  const Kernel k = kernel_of(second_order(g, {make_coeff(&steep_a), make_coeff(&zero_fn), make_coeff(&zero_fn)}));
  const double tau = 0.05;  // 2·sqrt(3·1.9·τ)/h ≈ 213 nodes
  const auto plan = k.plan(tau);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE((*plan)->verdict.ok());
  EXPECT_EQ((*plan)->stencil, nullptr);
  GridFn1D<double> src{g, bumpy(g.n)}, out{g, {}}, ref{g, {}};
  ScratchPool<double> pool;
  ASSERT_TRUE(k.step(tau, src, out, pool).ok());
  ASSERT_TRUE(k.per_node(tau, src, ref, pool).ok());
  EXPECT_TRUE(same_bits(out.values, ref.values));
}

// ---- the stability check ------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::size_t kernel;  // into kKernels (sampled smooth coefficient)
  std::size_t n;
  double r;
  CflForm form;
};

class StabilityCheck : public ::testing::TestWithParam<RefusalCase> {};

// Outside the region the step fails with CflViolated before anything is
// touched (dst keeps its values and length), names the node, the value and
// its limit, and the reported step size passes.
TEST_P(StabilityCheck, RefusesAndNamesAPassingStep) {
  const RefusalCase& c = GetParam();
  const Grid1D<double> g = make_grid(0.0, 1.0, c.n, BoundaryPolicy<double>::reflect());
  const Kernel k = kKernels[c.kernel].make(g);
  const double h = g.spacing();
  const double tau = (c.r * h / 2.0) * (c.r * h / 2.0) / 1.5;
  GridFn1D<double> src{g, bumpy(c.n)}, dst{g, std::vector<double>(7, 42.0)};
  ScratchPool<double> pool;
  const Status s = k.step(tau, src, dst, pool);
  ASSERT_FALSE(s.ok());
  const CoreError& e = s.error();
  EXPECT_EQ(e.kind, ErrorKind::CflViolated);
  EXPECT_EQ(e.cfl_form, c.form);
  EXPECT_GT(e.c, e.d);  // the value exceeds its limit
  EXPECT_EQ(e.a, tau);
  EXPECT_EQ(dst.values, std::vector<double>(7, 42.0));
  const double passing = e.e;
  ASSERT_GT(passing, 0.0);
  ASSERT_LT(passing, tau);
  EXPECT_TRUE(k.step(passing, src, dst, pool).ok());
  // Just above the reported size the step is refused again.
  EXPECT_FALSE(k.step(passing * 1.01, src, dst, pool).ok());
  const std::string text = e.display();
  EXPECT_NE(text.find("CFL violated for heat-"), std::string::npos) << text;
  EXPECT_NE(text.find("(need <= "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Kernels, StabilityCheck,
                         ::testing::Values(RefusalCase{"second_weight", 0, 200, 12.0, CflForm::CorrectionWeight},
                                           RefusalCase{"fourth_weight", 1, 200, 12.0, CflForm::CorrectionWeight},
                                           RefusalCase{"sixth_weight", 2, 200, 12.0, CflForm::CorrectionWeight},
                                           // 2·sqrt(τ·a)/h beyond (n − 1)/2 on a small grid
                                           RefusalCase{"sixth_ratio", 4, 21, 14.0, CflForm::VaryingRatio}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The weight the check bounds is the correction's: for a = 1 + x on a fine
// grid the D3 term alone, τ²·a·a'·|D3|/ε³.
TEST(StabilityCheck, WeightOfTheSecondOrderCorrection) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 401, BoundaryPolicy<double>::reflect());
  const DiffusionChernoff k = second_order(g, {make_coeff([](double x) { return 1.0 + x; }),
                                               make_coeff([](double) { return 1.0; }), make_coeff(&zero_fn)});
  const double tau = 1e-4;  // ε = sqrt(τ) = 0.01 > 2h
  const double w = correction_weight(k.correction(), tau, k.correction_step(tau), NodeCoeffs{2.0, 1.0, 0.0});
  EXPECT_NEAR(w, tau * tau * 2.0 * 3.0 / 1e-6, 1e-15);
}

}  // namespace
}  // namespace quorvane
