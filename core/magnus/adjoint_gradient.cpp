#include "magnus/adjoint_gradient.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/checkpoints.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/pow2_scale.hpp"
#include "graph/graph_batched.hpp"
#include "magnus/laplacian_provider.hpp"

namespace quorvane {

namespace {

constexpr std::size_t kPowers = 4;  // Omega^0 .. Omega^3 enter the derivative of T(Omega)
// Work vectors of one call: x_1..x_3, z_1..z_3, (L1 - L2) x_b, (L2 - L1) z_a,
// two products, three generator work vectors, the two costates and the two
// forward states.
constexpr std::size_t kWorkVectors = 3 + 3 + kPowers + kPowers + 2 + 3 + 2 + 2;

// Work spans carved from one pooled block.
struct StepWork {
  std::array<std::span<double>, kPowers> x;   // x[0] is set per step to the state y_k
  std::array<std::span<double>, kPowers> z;   // z[0] is set per step to lambda_{k+1}
  std::array<std::span<double>, kPowers> mx;  // (L1 - L2) x_b
  std::array<std::span<double>, kPowers> kz;  // (L2 - L1) z_a
  std::span<double> p1, p2, w1, w2, w3;
};

// The contribution of one backward step to every parameter:
//   grad_p += sum_{m<=3} 1/(m+1)! sum_{a+b=m} z_a^T G_p x_b
// with x_0 = y_k, z_0 = lambda_{k+1} (see the top of the header).
Status accumulate_step(const Laplacian<double>& l1, const Laplacian<double>& l2, double tau,
                       std::span<const double> y, std::span<const double> lambda, const EdgeWeightSensitivity& sens,
                       std::span<double> grad, StepWork& w) {
  const std::size_t n = y.size();
  std::array<std::span<const double>, kPowers> x, z;
  x[0] = y;
  z[0] = lambda;
  for (std::size_t b = 1; b < kPowers; ++b) {
    magnus4_omega_apply<double>(l1, l2, x[b - 1], w.x[b], tau, 1.0, w.w1, w.w2, w.w3);
    x[b] = w.x[b];
  }
  for (std::size_t a = 1; a < kPowers; ++a) {
    magnus4_omega_apply<double>(l1, l2, z[a - 1], w.z[a], tau, -1.0, w.w1, w.w2, w.w3);
    z[a] = w.z[a];
  }
  // One operator for both samples (a constant provider): the commutator
  // parts of the derivative vanish, and so do (L1 - L2) x and (L2 - L1) z.
  const bool same = same_samples<double>(l1, l2);
  for (std::size_t b = 0; b < kPowers && !same; ++b) {
    l1.matvec_parallel(x[b], w.p1);
    l2.matvec_parallel(x[b], w.p2);
    for (std::size_t m = 0; m < n; ++m) w.mx[b][m] = w.p1[m] - w.p2[m];
    l1.matvec_parallel(z[b], w.p1);
    l2.matvec_parallel(z[b], w.p2);
    for (std::size_t m = 0; m < n; ++m) w.kz[b][m] = w.p2[m] - w.p1[m];
  }
  const double c = tau * (Magnus4Constants<double>::commutator * tau);
  const double neg_tau = -tau;
  for (std::uint64_t p = 0; p < sens.n_params(); ++p) {
    QV_ASSIGN_OR_RETURN(const IndexPair pair, sens.pair(p, n));
    const auto [i, j] = pair;
    std::array<double, kPowers> dx, dz, dm, dk;
    for (std::size_t q = 0; q < kPowers; ++q) {
      dx[q] = x[q][i] - x[q][j];
      dz[q] = z[q][i] - z[q][j];
      dm[q] = same ? 0.0 : w.mx[q][i] - w.mx[q][j];
      dk[q] = same ? 0.0 : w.kz[q][i] - w.kz[q][j];
    }
    // z_a^T G x_b; negating both differences of every product (a swapped
    // pair) leaves each term bit for bit unchanged.
    auto term = [&](std::size_t a, std::size_t b) {
      return same ? neg_tau * dz[a] * dx[b] : neg_tau * dz[a] * dx[b] + c * (dz[a] * dm[b] + dx[b] * dk[a]);
    };
    double s = term(0, 0);
    s += (term(0, 1) + term(1, 0)) * 0.5;
    s += (term(0, 2) + term(1, 1) + term(2, 0)) / 6.0;
    s += (term(0, 3) + term(1, 2) + term(2, 1) + term(3, 0)) / 24.0;
    grad[p] += s;
  }
  return ok_status();
}

constexpr const char* kGradLength = "the gradient does not hold one value per parameter";
constexpr const char* kSignalLength = "u0 and dj_du_n do not hold one value per node";

}  // namespace

Status adjoint_state_gradient(const MagnusGraphHeatChernoff<double>& kernel, std::span<const double> u0,
                              std::uint64_t n_steps, std::span<const double> dj_du_n,
                              const EdgeWeightSensitivity& sens, double tau, std::span<double> grad_theta,
                              ScratchPool<double>& pool) {
  if (grad_theta.size() != sens.n_params())
    return Err(CoreError::domain_violation(kGradLength, static_cast<double>(grad_theta.size())));
  const std::size_t n = static_cast<std::size_t>(kernel.n_nodes());
  if (u0.size() != n) return Err(CoreError::domain_violation(kSignalLength, static_cast<double>(u0.size())));
  if (dj_du_n.size() != n) return Err(CoreError::domain_violation(kSignalLength, static_cast<double>(dj_du_n.size())));
  std::fill(grad_theta.begin(), grad_theta.end(), 0.0);
  if (n_steps == 0) return ok_status();

  const std::uint64_t spacing = checkpoint_spacing(n_steps);
  const std::uint64_t checkpoints = (n_steps - 1) / spacing + 1;
  if (checkpoints > SIZE_MAX || spacing > SIZE_MAX) throw std::bad_alloc();
  // Checkpoints, one segment and the work block, refused before anything is
  // allocated when the total cannot be addressed or exceeds the machine's
  // memory.
  const std::size_t held = checked_mul_add(static_cast<std::size_t>(checkpoints), 1,
                                           checked_mul_add(static_cast<std::size_t>(spacing), 1, kWorkVectors));
  if (checked_mul_add(held, n, 0) > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
  require_memory(bytes_of(checked_mul_add(held, n, 0), sizeof(double)));

  PooledVector<double> block(pool, kWorkVectors * n);
  std::size_t next_slot = 0;
  auto carve = [&]() { return block.span().subspan(n * next_slot++, n); };
  StepWork w;
  for (std::size_t q = 1; q < kPowers; ++q) w.x[q] = carve();
  for (std::size_t q = 1; q < kPowers; ++q) w.z[q] = carve();
  for (std::size_t q = 0; q < kPowers; ++q) w.mx[q] = carve();
  for (std::size_t q = 0; q < kPowers; ++q) w.kz[q] = carve();
  w.p1 = carve();
  w.p2 = carve();
  w.w1 = carve();
  w.w2 = carve();
  w.w3 = carve();
  std::span<double> lambda = carve(), mu = carve(), cur = carve(), next = carve();

  // The gradient is bilinear in (u0, dj_du_n): both sweeps run on them
  // brought to unit size by powers of two, and the gradient is multiplied by
  // their product once, at the end (foundation/pow2_scale.hpp).  Data of ordinary
  // size give the unscaled numbers bit for bit; data near 1e+-300 give the
  // scaled gradient instead of overflowing products.
  const int u0_exponent = unit_exponent(u0);
  const int dj_exponent = unit_exponent(dj_du_n);

  // Forward sweep, keeping y_{j s} for j = 0 .. checkpoints - 1.  It runs to
  // the end so that a step error is reported before anything else.
  std::vector<std::vector<double>> saved(static_cast<std::size_t>(checkpoints));
  scaled_copy(u0, cur, -u0_exponent);
  for (std::uint64_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    if (k % spacing == 0) saved[static_cast<std::size_t>(k / spacing)].assign(cur.begin(), cur.end());
    QV_TRY(kernel.apply_into(cur, next, static_cast<double>(k) * tau, tau, pool));
    std::swap(cur, next);
  }

  // Backward sweep, segment by segment from the last: recompute the
  // segment's states from its checkpoint once, then walk them backwards.
  scaled_copy(dj_du_n, lambda, -dj_exponent);
  std::vector<std::vector<double>> segment(static_cast<std::size_t>(spacing));
  for (std::uint64_t seg = checkpoints; seg-- > 0;) {
    const std::uint64_t start = seg * spacing;
    const std::uint64_t stop = std::min(start + spacing, n_steps);
    segment[0] = std::move(saved[static_cast<std::size_t>(seg)]);
    for (std::uint64_t j = 1; j < stop - start; ++j) {
      QV_TRY(poll_interrupt());
      std::vector<double>& s = segment[static_cast<std::size_t>(j)];
      s.resize(n);
      QV_TRY(kernel.apply_into(segment[static_cast<std::size_t>(j - 1)], s,
                               static_cast<double>(start + j - 1) * tau, tau, pool));
    }
    for (std::uint64_t k = stop; k-- > start;) {
      QV_TRY(poll_interrupt());
      const double t_k = static_cast<double>(k) * tau;
      QV_TRY(kernel.apply_adjoint_into(lambda, mu, t_k, tau, pool));  // lambda_k into mu
      QV_ASSIGN_OR_RETURN(const MagnusGraphHeatChernoff<double>::Samples samples, kernel.sample(t_k, tau));
      QV_TRY(accumulate_step(*samples.l1, *samples.l2, tau, segment[static_cast<std::size_t>(k - start)], lambda,
                             sens, grad_theta, w));
      std::swap(lambda, mu);
    }
  }
  scale_by_pow2(grad_theta, static_cast<long long>(u0_exponent) + dj_exponent);
  // The sweeps do not check their states: a non-finite u0 or dj_du_n shows
  // here first.
  return check_finite_from(std::span<const double>(grad_theta),
                           [&] { return all_finite(u0) && all_finite(dj_du_n); });
}

Status adjoint_state_gradient_column(const MagnusGraphHeatChernoff<double>& kernel, const EdgeWeightSensitivity& sens,
                                     std::span<const double> u0, std::span<const double> dj, std::uint64_t n_steps,
                                     double tau, std::span<double> dst, ScratchPool<double>& pool) {
  const std::size_t n = static_cast<std::size_t>(kernel.n_nodes());
  std::vector<double> grad(sens.n_params(), 0.0);
  QV_TRY(adjoint_state_gradient(kernel, u0.first(std::min(n, u0.size())), n_steps, dj.first(std::min(n, dj.size())),
                                sens, tau, grad, pool));
  const std::size_t len = std::min(grad.size(), dst.size());
  for (std::size_t k = 0; k < len; ++k) dst[k] += grad[k];
  return ok_status();
}

Result<MagnusGraphHeatChernoff<double>> edge_weight_kernel(const GraphHandle<double>& graph, double rho_bar) {
  return MagnusGraphHeatChernoff<double>::create(graph, constant_lap_provider(*graph), true, rho_bar);
}

namespace {

// The column runs of the batched gradient: worker r takes columns
// [r per_worker, (r + 1) per_worker), each into its own row of `columns`.
struct GradientColumnRuns {
  const MagnusGraphHeatChernoff<double>* kernel;
  const EdgeWeightSensitivity* sens;
  std::span<const double> u0_cols;
  std::span<const double> dj_cols;
  std::span<double> columns;  // C rows of n_params values, zeroed
  std::size_t n;
  std::size_t n_params;
  std::size_t count;
  std::size_t per_worker;
  std::uint64_t n_steps;
  double tau;
  detail::LowestColumnError* errors;
  std::thread::id caller;
  std::atomic<bool>* stop;

  static void run(void* ctx, std::size_t worker) {
    const auto* self = static_cast<const GradientColumnRuns*>(ctx);
    detail::ThreadOverrideGuard serial(1);
    const bool on_caller = std::this_thread::get_id() == self->caller;
    std::optional<ScopedInterruptHook> forward;
    if (!on_caller) forward.emplace(InterruptHook{&detail::stop_requested, self->stop});
    const std::size_t first = worker * self->per_worker;
    const std::size_t last = std::min(first + self->per_worker, self->count);
    ScratchPool<double> pool;
    for (std::size_t c = first; c < last; ++c) {
      const Status s = adjoint_state_gradient_column(
          *self->kernel, *self->sens, self->u0_cols.subspan(c * self->n, self->n),
          self->dj_cols.subspan(c * self->n, self->n), self->n_steps, self->tau,
          self->columns.subspan(c * self->n_params, self->n_params), pool);
      if (!s.ok()) {
        if (on_caller && is_interrupted(s.error())) self->stop->store(true, std::memory_order_relaxed);
        self->errors->store(c, s.error());
      }
    }
  }
};

}  // namespace

Result<std::vector<double>> adjoint_state_gradient_batched(const GraphHandle<double>& graph,
                                                           std::span<const double> u0_cols,
                                                           std::span<const double> dj_cols,
                                                           const EdgeWeightSensitivity& sens, double tau,
                                                           std::uint64_t n_steps, double rho_bar) {
  QV_ASSIGN_OR_RETURN(const MagnusGraphHeatChernoff<double> kernel, edge_weight_kernel(graph, rho_bar));
  const std::size_t n_params = static_cast<std::size_t>(sens.n_params());
  std::vector<double> grad(n_params, 0.0);
  if (u0_cols.size() != dj_cols.size())
    return Err(CoreError::domain_violation("u0_cols and dj_du_n_cols differ in length",
                                           static_cast<double>(u0_cols.size())));
  const std::size_t n = static_cast<std::size_t>(graph->n_nodes);
  if (u0_cols.size() % n != 0)
    return Err(CoreError::domain_violation("u0_cols is not a whole number of columns of n_nodes values",
                                           static_cast<double>(u0_cols.size())));
  const std::size_t count = u0_cols.size() / n;
  if (count == 0 || n_steps == 0) return grad;
  if (count == 1) {
    ScratchPool<double> pool;
    QV_TRY(adjoint_state_gradient_column(kernel, sens, u0_cols, dj_cols, n_steps, tau, grad, pool));
    return grad;
  }
  // Every column's gradient is kept apart until all have finished.
  std::vector<double> columns(checked_mul_add(count, n_params, 0), 0.0);
  const std::size_t workers = std::max<std::size_t>(std::min(count, thread_budget()), 1);
  const std::size_t per_worker = count / workers + (count % workers != 0 ? 1 : 0);
  const std::size_t runs = count / per_worker + (count % per_worker != 0 ? 1 : 0);
  detail::LowestColumnError errors;
  std::atomic<bool> stop{false};
  GradientColumnRuns job{&kernel,   &sens,      u0_cols, dj_cols, columns, n,      n_params,
                         count,     per_worker, n_steps, tau,     &errors, std::this_thread::get_id(), &stop};
  detail::run_chunks(runs, workers, &GradientColumnRuns::run, &job);
  QV_TRY(errors.result());
  for (std::size_t c = 0; c < count; ++c)
    for (std::size_t k = 0; k < n_params; ++k) grad[k] = columns[c * n_params + k] + grad[k];
  return grad;
}

}  // namespace quorvane
