// The sixth-order Magnus step for the time-dependent graph heat equation
// du/dt = -L(t) u on a graph of fixed topology (double precision).
//
// One step from t to t + tau samples the operator at the three Gauss-Legendre
// points L1 = L(t + c1 tau), L2 = L(t + tau/2), L3 = L(t + c3 tau)
// (c1,3 = 1/2 -+ sqrt(15)/10) and, with A = -L,
//   B1 = -tau L2,  B2 = (sqrt(15)/3) tau (L1 - L3),  B3 = (10/3) tau (2 L2 - L1 - L3),
//   C1 = [B1, B2],  C2 = -(1/60) [B1, 2 B3 + C1],
//   X = -20 B1 - B3 + C1,  Y = B2 + C2,
//   Omega = B1 + B3/12 + [X, Y]/240,
// the sixth-order generator of the three-point rule; the step applies the
// degree-6 Taylor polynomial of exp(Omega), powers by repeated application,
// summed in rising order.  No matrix is formed: every operator acts on
// vectors through sparse products: 28 per generator application (products
// shared between the commutators are computed once), grouped into 8 passes
// over the rows that run in chunks on the worker pool for large graphs;
// chunking never changes a bit.
//
// Error contract of MagnusGraphHeat6thChernoff (DomainViolation unless noted):
//   create, in this order:
//     rho_bar_max not finite or <= 0   "rho_bar_max must be finite and > 0"  value rho_bar_max
//     graph without nodes              "the graph has no nodes; it needs at least 1"   value 0
//   check_step: tau NaN, infinite or < 0  "tau must be finite and >= 0"   value tau
//     then, with convergence_check, tau * rho_bar_max >= pi/2: OutOfMagnusRadius {tau, rho_bar_max}
//   sample: the provider's error unchanged; a sample whose node count is not n
//     kSampleNodes (laplacian_provider.hpp), its node count and n
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"
#include "graph/laplacian.hpp"
#include "magnus/laplacian_provider.hpp"

namespace quorvane {

struct Magnus6Constants {
  static constexpr double c1 = 0.11270166537925831;
  static constexpr double c2 = 0.5;
  static constexpr double c3 = 0.8872983346207417;
  static constexpr double b2_factor = 1.2909944487358056;   // sqrt(15)/3
  static constexpr double b3_factor = 3.3333333333333335;   // 10/3
  static constexpr double c2_factor = -0.016666666666666666;  // -1/60
  static constexpr double x_factor = -20.0;
  static constexpr double b3_weight = 0.08333333333333333;    // 1/12
  static constexpr double commutator_weight = 0.004166666666666667;  // 1/240
  static constexpr double taylor[5] = {0.5, 0.16666666666666666, 0.041666666666666664, 0.008333333333333333,
                                       0.001388888888888889};
};

inline constexpr std::size_t kMagnus6WorkVectors = 20;

// out = Omega v.  v, out and the 20 work vectors have n values and do not
// overlap; only out and the work vectors are written.
void magnus6_omega_apply(const Laplacian<double>& l1, const Laplacian<double>& l2, const Laplacian<double>& l3,
                         std::span<const double> v, std::span<double> out, double tau,
                         const std::array<std::span<double>, kMagnus6WorkVectors>& work);

// dst = degree-6 Taylor polynomial of exp(Omega) applied to src.  Takes 22
// buffers of n values from the pool and gives them back emptied (repeated
// calls with one pool allocate only on the first).  Checks neither tau nor
// the radius; dst has src's length and does not overlap it.
void magnus6_exp_apply(const Laplacian<double>& l1, const Laplacian<double>& l2, const Laplacian<double>& l3,
                       std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool);

struct Magnus6Samples {
  LaplacianHandle<double> l1;
  LaplacianHandle<double> l2;
  LaplacianHandle<double> l3;
};

class MagnusGraphHeat6thChernoff {
 public:
  using Samples = Magnus6Samples;
  using Float = double;

  static Result<MagnusGraphHeat6thChernoff> create(GraphHandle<double> graph, LaplacianProvider<double> lap_at_t,
                                                   bool convergence_check, double rho_bar_max);

  Status check_step(double tau) const;
  // L(c1 tau + t), L(0.5 tau + t), L(c3 tau + t): three provider calls in this
  // order, each sample's node count checked.
  Result<Samples> sample(double t, double tau) const;
  void advance(const Samples& s, std::span<const double> src, std::span<double> dst, double tau,
               ScratchPool<double>& pool) const {
    magnus6_exp_apply(*s.l1, *s.l2, *s.l3, src, dst, tau, pool);
  }
  // dst = the state at t + tau from src at t (src and dst of n values; a
  // violation panics).
  Status apply_into(std::span<const double> src, std::span<double> dst, double t, double tau,
                    ScratchPool<double>& pool) const;

  const GraphHandle<double>& graph() const noexcept { return graph_; }
  std::uint64_t n_nodes() const noexcept { return graph_->n_nodes; }
  double rho_bar_max() const noexcept { return rho_bar_max_; }
  bool convergence_check() const noexcept { return convergence_check_; }

 private:
  MagnusGraphHeat6thChernoff(GraphHandle<double> graph, LaplacianProvider<double> lap_at_t, bool convergence_check,
                             double rho_bar_max)
      : graph_(std::move(graph)),
        lap_at_t_(std::move(lap_at_t)),
        rho_bar_max_(rho_bar_max),
        convergence_check_(convergence_check) {}

  GraphHandle<double> graph_;
  LaplacianProvider<double> lap_at_t_;
  double rho_bar_max_;
  bool convergence_check_;
};

}  // namespace quorvane
