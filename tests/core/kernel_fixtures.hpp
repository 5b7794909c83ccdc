// Shared fixtures of the 1-D kernel suites: grids, evolution loops, error
// norms and an independent finite-difference reference for variable-coefficient
// diffusion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane::testing {

using Step = std::function<Status(double, const GridFn1D<double>&, GridFn1D<double>&)>;

template <class K>
Step step_of(K kernel) {
  return [k = std::move(kernel)](double tau, const GridFn1D<double>& src, GridFn1D<double>& dst) {
    ScratchPool<double> pool;
    return k.apply_into(tau, src, dst, pool);
  };
}

// The eight boundary policies, with a Constant value and Robin weights that
// make their ghost values differ from every other policy's.
struct NamedPolicy {
  const char* name;
  BoundaryPolicy<double> policy;
};
inline const std::vector<NamedPolicy>& all_policies() {
  static const std::vector<NamedPolicy> p = {
      {"reflect", BoundaryPolicy<double>::reflect()},   {"zero", BoundaryPolicy<double>::zero()},
      {"periodic", BoundaryPolicy<double>::periodic()}, {"linear", BoundaryPolicy<double>::linear()},
      {"constant", BoundaryPolicy<double>::constant(0.7)}, {"clamp", BoundaryPolicy<double>::clamp()},
      {"robin", BoundaryPolicy<double>::robin(0.8, 1.3)}, {"odd_reflect", BoundaryPolicy<double>::odd_reflect()}};
  return p;
}

// n values uniform in [-1, 1] from a fixed seed.
inline std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

inline Grid1D<double> make_grid(double xmin, double xmax, std::size_t n,
                                BoundaryPolicy<double> policy = BoundaryPolicy<double>::reflect()) {
  auto g = Grid1D<double>::create(xmin, xmax, n, policy);
  EXPECT_TRUE(g.ok());
  return *g;
}

inline GridFn1D<double> sample_on(const Grid1D<double>& g, const std::function<double(double)>& u) {
  std::vector<double> v(g.n);
  for (std::size_t i = 0; i < g.n; ++i) v[i] = u(g.node(i));
  auto f = GridFn1D<double>::create(g, std::move(v));
  EXPECT_TRUE(f.ok());
  return *f;
}

// n_steps applications of the step of size t/n_steps, alternating two buffers.
inline Result<GridFn1D<double>> evolve(const Step& step, GridFn1D<double> u, double t, std::size_t n_steps) {
  const double tau = t / static_cast<double>(n_steps);
  GridFn1D<double> other = u;
  for (std::size_t s = 0; s < n_steps; ++s) {
    QV_TRY(step(tau, u, other));
    std::swap(u, other);
  }
  return u;
}

inline double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// u_t = (a u_x)_x on n nodes of [xmin, xmax] with zero flux at both ends
// (mirror ghost nodes), conservative second-order differences with a(x) at
// the half nodes, classical RK4 with a step well inside its stability bound.
inline std::vector<double> conservative_fd(const std::function<double(double)>& a, double a_max,
                                           const std::function<double(double)>& u0, double xmin,
                                           double xmax, std::size_t n, double t) {
  const double h = (xmax - xmin) / static_cast<double>(n - 1);
  std::vector<double> flux_coef(n + 1);  // a at x_{i-1/2}, i = 0..n
  for (std::size_t i = 0; i <= n; ++i) flux_coef[i] = a(xmin + (static_cast<double>(i) - 0.5) * h);
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i) u[i] = u0(xmin + static_cast<double>(i) * h);
  const auto rhs = [&](const std::vector<double>& v, std::vector<double>& out) {
    for (std::size_t i = 0; i < n; ++i) {
      const double left = i == 0 ? v[1] : v[i - 1];
      const double right = i + 1 == n ? v[n - 2] : v[i + 1];
      out[i] = (flux_coef[i + 1] * (right - v[i]) - flux_coef[i] * (v[i] - left)) / (h * h);
    }
  };
  // RK4 is stable for dt·λ_max <= 2.78; λ_max <= 4 a_max / h².
  const std::size_t steps = static_cast<std::size_t>(std::ceil(t * 4.0 * a_max / (h * h) / 2.0)) + 1;
  const double dt = t / static_cast<double>(steps);
  std::vector<double> k1(n), k2(n), k3(n), k4(n), tmp(n);
  for (std::size_t s = 0; s < steps; ++s) {
    rhs(u, k1);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = u[i] + 0.5 * dt * k1[i];
    rhs(tmp, k2);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = u[i] + 0.5 * dt * k2[i];
    rhs(tmp, k3);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = u[i] + dt * k3[i];
    rhs(tmp, k4);
    for (std::size_t i = 0; i < n; ++i) u[i] += dt / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
  }
  return u;
}

// The conservative reference at the nodes of a coarse grid of n nodes,
// Richardson-extrapolated in h from fine grids of 4(n-1)+1 and 8(n-1)+1 nodes
// so its spatial error is O(h⁴) of the fine grid.
inline std::vector<double> conservative_reference(const std::function<double(double)>& a, double a_max,
                                                  const std::function<double(double)>& u0, double xmin,
                                                  double xmax, std::size_t n, double t) {
  const std::size_t m1 = 4 * (n - 1) + 1, m2 = 8 * (n - 1) + 1;
  const auto f1 = conservative_fd(a, a_max, u0, xmin, xmax, m1, t);
  const auto f2 = conservative_fd(a, a_max, u0, xmin, xmax, m2, t);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (4.0 * f2[8 * i] - f1[4 * i]) / 3.0;
  return out;
}

// One step of the kernel run inline and with several thread budgets and
// thresholds (down to the smallest allowed, 64 nodes per worker) gives the same
// destination bit for bit.  The parallel driver must be included by the caller.
template <class K>
void expect_threading_invariant(const K& kernel, double tau, const GridFn1D<double>& src) {
  GridFn1D<double> inline_out;
  ASSERT_TRUE(parallel_apply_into_1d_planned(kernel, tau, src, inline_out, 1, 64).ok());
  for (const auto& [budget, threshold] :
       {std::pair<std::size_t, std::uint64_t>{2, 64}, {3, 100}, {8, 64}, {13, 97}, {64, 64}}) {
    GridFn1D<double> out;
    ASSERT_TRUE(parallel_apply_into_1d_planned(kernel, tau, src, out, budget, threshold).ok());
    EXPECT_EQ(out.values, inline_out.values) << "budget " << budget << ", threshold " << threshold;
  }
}

// Observed order of a sequence of errors at step counts doubling each time.
inline std::vector<double> observed_orders(const std::vector<double>& errs) {
  std::vector<double> p;
  for (std::size_t k = 0; k + 1 < errs.size(); ++k) p.push_back(std::log2(errs[k] / errs[k + 1]));
  return p;
}

}  // namespace quorvane::testing
