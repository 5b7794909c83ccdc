#include "magnus/magnus6_step.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/taylor_exp.hpp"

namespace quorvane {

namespace {

constexpr const char* kRhoMessage = "rho_bar_max must be finite and > 0";
constexpr const char* kNodesMessage = "the graph has no nodes; it needs at least 1";
constexpr const char* kTauMessage = "tau must be finite and >= 0";

using K = Magnus6Constants;

// Up to six independent sparse products y_k = M_k x_k computed in one pass
// over the rows, cut into chunks on the worker pool for large graphs (in line
// on a pool thread or under a budget of one).  Each product is formed exactly
// as Laplacian::matvec forms it, so chunking never changes a bit.
struct Products {
  struct Item {
    const Laplacian<double>* m;
    const double* x;
    double* y;
  };
  std::array<Item, 6> items{};
  std::size_t count = 0;
  std::size_t n = 0;
  std::size_t chunk = 0;

  void rows(std::size_t begin, std::size_t end) const {
    for (std::size_t k = 0; k < count; ++k)
      items[k].m->matvec_rows(std::span<const double>(items[k].x, n), std::span<double>(items[k].y, n), begin, end);
  }
  static void run(void* ctx, std::size_t c) {
    const auto* self = static_cast<const Products*>(ctx);
    const std::size_t begin = c * self->chunk;
    self->rows(begin, std::min(begin + self->chunk, self->n));
  }
};

// The operators of one step acting on vectors of n values.
struct Ops {
  const Laplacian<double>& l1;
  const Laplacian<double>& l2;
  const Laplacian<double>& l3;
  double tau;
  double minus_tau;
  double g;  // sqrt(15)/3 * tau
  double l;  // 10/3 * tau
  std::size_t n;
  ChunkPlan plan;

  // Products given as (matrix, x, y) triples, all in one pass.
  template <class... T>
  void products(T... items) const {
    Products p;
    for (const Products::Item& it : {items...}) p.items[p.count++] = it;
    p.n = n;
    p.chunk = plan.chunk;
    if (plan.inline_run()) {
      p.rows(0, n);
    } else {
      detail::run_chunks(plan.chunks, plan.workers, &Products::run, &p);
    }
  }
  static Products::Item item(const Laplacian<double>& m, std::span<const double> x, std::span<double> y) {
    return Products::Item{&m, x.data(), y.data()};
  }
  // L1 u, L2 u, L3 u in one pass.
  void all_three(std::span<const double> u, std::span<double> p1, std::span<double> p2, std::span<double> p3) const {
    products(item(l1, u, p1), item(l2, u, p2), item(l3, u, p3));
  }

  // From the products p1 = L1 u, p2 = L2 u, p3 = L3 u: B1 u, B2 u, B3 u.
  void b_terms(std::span<const double> p1, std::span<const double> p2, std::span<const double> p3,
               std::span<double> b1, std::span<double> b2, std::span<double> b3) const {
    for (std::size_t i = 0; i < n; ++i) {
      b1[i] = minus_tau * p2[i];
      b2[i] = g * (p1[i] - p3[i]);
      b3[i] = l * ((2.0 * p2[i] - p1[i]) - p3[i]);
    }
  }

  // C1 u = B1 B2 u - B2 B1 u = -tau q - g (r1 - r3) from q = L2 (B2 u),
  // r1 = L1 (B1 u), r3 = L3 (B1 u).
  void c1_from(std::span<const double> q, std::span<const double> r1, std::span<const double> r3,
               std::span<double> c1u) const {
    for (std::size_t i = 0; i < n; ++i) c1u[i] = minus_tau * q[i] - g * (r1[i] - r3[i]);
  }

  // C1 u and C2 u = -(1/60)(B1 w - (2 B3 + C1) B1 u), w = 2 B3 u + C1 u, from
  // B1 u, B2 u, B3 u; s holds eight scratch vectors.  z = B1 u.
  void commutators(std::span<const double> b1u, std::span<const double> b2u, std::span<const double> b3u,
                   std::span<double> c1u, std::span<double> c2u, const std::span<double>* s) const {
    const std::span<double> lz1 = s[0], lz3 = s[1], q = s[2], lz2 = s[3];
    const std::span<double> b1z = s[4], b2z = s[5], b3z = s[6], spare = s[7];
    // L2 B2 u, L1 z, L3 z, L2 z.
    products(item(l2, b2u, q), item(l1, b1u, lz1), item(l3, b1u, lz3), item(l2, b1u, lz2));
    c1_from(q, lz1, lz3, c1u);
    b_terms(lz1, lz2, lz3, b1z, b2z, b3z);
    // w = 2 B3 u + C1 u (in lz2); then L2 B2 z, L1 B1 z, L3 B1 z and L2 w.
    for (std::size_t i = 0; i < n; ++i) lz2[i] = 2.0 * b3u[i] + c1u[i];
    products(item(l2, b2z, q), item(l1, b1z, lz1), item(l3, b1z, lz3), item(l2, lz2, spare));
    // C1 z (into b2z), then C2 u.
    c1_from(q, lz1, lz3, b2z);
    for (std::size_t i = 0; i < n; ++i)
      c2u[i] = K::c2_factor * (minus_tau * spare[i] - (2.0 * b3z[i] + b2z[i]));
  }
};

}  // namespace

void magnus6_omega_apply(const Laplacian<double>& l1, const Laplacian<double>& l2, const Laplacian<double>& l3,
                         std::span<const double> v, std::span<double> out, double tau,
                         const std::array<std::span<double>, kMagnus6WorkVectors>& w) {
  const std::size_t n = v.size();
  if (out.size() != n || l1.n_nodes != n || l2.n_nodes != n || l3.n_nodes != n)
    panic("magnus6_omega_apply: v/out of " + std::to_string(n) + "/" + std::to_string(out.size()) +
          " values for samples of " + std::to_string(l1.n_nodes) + "/" + std::to_string(l2.n_nodes) + "/" +
          std::to_string(l3.n_nodes) + " nodes");
  for (const std::span<double>& x : w)
    if (x.size() != n) panic("magnus6_omega_apply: work vector of " + std::to_string(x.size()) + " values");
  const Ops ops{l1,
                l2,
                l3,
                tau,
                -tau,
                K::b2_factor * tau,
                K::b3_factor * tau,
                n,
                magnus_row_plan(n)};
  const std::span<double> p1 = w[0], p2 = w[1], p3 = w[2], b1 = w[3];
  const std::span<double> t4 = w[4], t5 = w[5], t6 = w[6];
  const std::span<double>* scratch = &w[7];  // w[7] .. w[14]
  const std::span<double> x = w[15], y = w[16], xy = w[17], c1x = w[18], c2x = w[19];

  // B1 v, B2 v (t4), B3 v (held in out), C1 v (t5), C2 v (t6); then X v, Y v.
  ops.all_three(v, p1, p2, p3);
  ops.b_terms(p1, p2, p3, b1, t4, out);
  ops.commutators(b1, t4, out, t5, t6, scratch);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = (K::x_factor * b1[i] - out[i]) + t5[i];
    y[i] = t4[i] + t6[i];
  }

  // X y = C1 y - 20 B1 y - B3 y.
  ops.all_three(y, p1, p2, p3);
  ops.b_terms(p1, p2, p3, t4, t5, t6);
  ops.products(Ops::item(l2, t5, scratch[2]), Ops::item(l1, t4, scratch[0]), Ops::item(l3, t4, scratch[1]));
  ops.c1_from(scratch[2], scratch[0], scratch[1], xy);
  for (std::size_t i = 0; i < n; ++i) xy[i] = (xy[i] + K::x_factor * t4[i]) - t6[i];

  // Y x = B2 x + C2 x (into t4).
  ops.all_three(x, p1, p2, p3);
  ops.b_terms(p1, p2, p3, t4, t5, t6);
  ops.commutators(t4, t5, t6, c1x, c2x, scratch);
  for (std::size_t i = 0; i < n; ++i) t4[i] = t5[i] + c2x[i];

  for (std::size_t i = 0; i < n; ++i)
    out[i] = (xy[i] - t4[i]) * K::commutator_weight + (out[i] * K::b3_weight + b1[i]);
}

void magnus6_exp_apply(const Laplacian<double>& l1, const Laplacian<double>& l2, const Laplacian<double>& l3,
                       std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool) {
  if (dst.size() != src.size())
    panic("magnus6_exp_apply: dst has " + std::to_string(dst.size()) + " values, src " + std::to_string(src.size()));
  const std::size_t n = src.size();
  PooledVector<double> term_buf(pool, n), previous_buf(pool, n);
  std::vector<std::optional<PooledVector<double>>> held(kMagnus6WorkVectors);
  std::array<std::span<double>, kMagnus6WorkVectors> work;
  for (std::size_t k = 0; k < kMagnus6WorkVectors; ++k) {
    held[k].emplace(pool, n);
    work[k] = held[k]->span();
  }
  auto omega = [&](std::span<const double> v, std::span<double> out) {
    magnus6_omega_apply(l1, l2, l3, v, out, tau, work);
  };
  taylor_exp_apply<double>(omega, std::span<const double>(K::taylor), src, dst, term_buf.span(),
                           previous_buf.span());
}

Result<MagnusGraphHeat6thChernoff> MagnusGraphHeat6thChernoff::create(GraphHandle<double> graph,
                                                                      LaplacianProvider<double> lap_at_t,
                                                                      bool convergence_check, double rho_bar_max) {
  if (!(rho_bar_max > 0.0) || !std::isfinite(rho_bar_max))
    return Err(CoreError::domain_violation(kRhoMessage, rho_bar_max));
  if (!graph || graph->n_nodes == 0) return Err(CoreError::domain_violation(kNodesMessage, 0.0));
  if (!lap_at_t) panic("MagnusGraphHeat6thChernoff: no provider");
  return MagnusGraphHeat6thChernoff(std::move(graph), std::move(lap_at_t), convergence_check, rho_bar_max);
}

Status MagnusGraphHeat6thChernoff::check_step(double tau) const {
  return check_magnus_step(tau, rho_bar_max_, convergence_check_, kTauMessage);
}

Result<Magnus6Samples> MagnusGraphHeat6thChernoff::sample(double t, double tau) const {
  const double times[3] = {K::c1 * tau + t, K::c2 * tau + t, K::c3 * tau + t};
  Samples s;
  LaplacianHandle<double>* slots[3] = {&s.l1, &s.l2, &s.l3};
  for (int k = 0; k < 3; ++k) {
    QV_ASSIGN_OR_RETURN(*slots[k], lap_at_t_->at(times[k]));
    QV_TRY(check_sample_nodes(**slots[k], n_nodes()));
  }
  return s;
}

Status MagnusGraphHeat6thChernoff::apply_into(std::span<const double> src, std::span<double> dst, double t,
                                              double tau, ScratchPool<double>& pool) const {
  if (src.size() != n_nodes() || dst.size() != n_nodes())
    panic("MagnusGraphHeat6thChernoff: src/dst of " + std::to_string(src.size()) + "/" +
          std::to_string(dst.size()) + " values for " + std::to_string(n_nodes()) + " nodes");
  QV_TRY(check_step(tau));
  QV_ASSIGN_OR_RETURN(const Samples s, sample(t, tau));
  magnus6_exp_apply(*s.l1, *s.l2, *s.l3, src, dst, tau, pool);
  return ok_status();
}

}  // namespace quorvane
