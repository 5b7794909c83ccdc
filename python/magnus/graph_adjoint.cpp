// The Python classes GraphAdjoint and GraphAdjointPresampled: backward costate
// sweeps lambda_0 = S_1^T ... S_n^T lambda_n through the fourth-order Magnus
// map of du/dt = -L(t) u (kernel "magnus_graph") or du/dt = -sqrt(a) L sqrt(a) u
// (kernel "varcoef_magnus_graph"), calling the Python callables during the
// sweep (GraphAdjoint) or only once, at construction, on samples kept for
// every sweep (GraphAdjointPresampled).
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_evolve.hpp"
#include "magnus/adjoint_sweep.hpp"
#include "magnus/lap_provider.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/node_weight_provider.hpp"
#include "magnus/presampled.hpp"
#include "magnus/var_coef_magnus_step.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

constexpr std::string_view kMagnusKernel = "magnus_graph";
constexpr std::string_view kVarCoefKernel = "varcoef_magnus_graph";

// Both constructors return this error when kernel "varcoef_magnus_graph" is chosen but a is absent
// or None.
PendingError requires_a() {
  return make_py_error(ReportKind::OutOfDomain, "varcoef_magnus_graph requires a= callback");
}

// Converts an unsigned 64-bit count to a Python int. The n_nodes method and the n_steps method of
// the presampled class both use it.
PyResult<Ref> node_count(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

// ---- GraphAdjoint ---------------------------------------------------------------------------

struct GraphAdjointState {
  // True only when kernel equals kVarCoefKernel exactly. It picks the branch in
  // graph_adjoint_evolve, and graph_adjoint_new refuses that kernel without a, so s->a is always
  // present when this is set.
  bool varcoef;
  bool convergence_check;  // kernel "magnus_graph" only
  double rho_bar;          // rho_bar_max, and a_sup_max of the variable-coefficient kernel
  GraphHandle<double> graph;
  // The lap_at_t callable, held for the instance's lifetime and called again on every
  // evolve_state_adjoint call.
  HeldLapAtT lap_at_t;
  // Set whenever a is given and not None, even for kernel "magnus_graph", where it is held but
  // never called.
  std::optional<HeldLapAtT> a;

  // Reports the held callables to Python's cycle collector. It visits lap_at_t first and stops at
  // the first nonzero result, then visits a only if it is held. clear drops the same references to
  // break cycles.
  int traverse(visitproc visit, void* arg) const {
    if (int r = lap_at_t.traverse(visit, arg)) return r;
    return a ? a->traverse(visit, arg) : 0;
  }
  void clear() {
    lap_at_t.clear();
    if (a) a->clear();
  }
};

struct GraphAdjointClass : ClassBase<GraphAdjointClass, GraphAdjointState> {
  static const ClassSpec& desc();
};

// graph, laplacian and the rest may be omitted. lap_at_t and rho_bar are keyword-only and not
// marked optional, so a call has to pass both by name.
constexpr Param kAdjointNewParams[] = {{"graph", kOptional},
                                       {"laplacian", kOptional},
                                       {"lap_at_t", kKwOnly},
                                       {"rho_bar", kKwOnly},
                                       {"a", kOptional | kKwOnly},
                                       {"kernel", kOptional | kKwOnly},
                                       {"convergence_check", kOptional | kKwOnly}};
constexpr ArgSpec kAdjointNewSpec{"GraphAdjoint", "__new__", kAdjointNewParams};

// Reads and checks the arguments, resolves the topology, picks the kernel, and stores the
// callables unevaluated. lap_at_t and a are first called in evolve_state_adjoint, not here.
PyResult<Ref> graph_adjoint_new(PyTypeObject* cls, const Args& args) {
  // A graph of None counts as absent, the same as leaving it out, so resolve_base_graph can fall
  // back on the laplacian argument.
  PyObject* graph = args.given_not_none(0) ? args.get(0) : nullptr;
  QV_PY_ASSIGN(const std::optional<Shared<LaplacianState>> lap, optional_laplacian_arg(args, 1));
  PyObject* lap_at_t = args.get(2);
  QV_PY_ASSIGN(const double rho_bar, args.f64(3));
  PyObject* a = args.given_not_none(4) ? args.get(4) : nullptr;
  QV_PY_ASSIGN(const std::string_view kernel, args.str_or(5, kMagnusKernel));
  QV_PY_ASSIGN(const bool convergence_check, args.boolean_or(6, true));
  // rho_bar is checked before the topology is resolved. A call with both a bad rho_bar and no
  // graph reports rho_bar.
  QV_PY_TRY(check_rho_bar(rho_bar, "rho_bar"));
  QV_PY_ASSIGN(GraphHandle<double> base, resolve_base_graph(graph, lap ? lap->get() : nullptr));
  bool varcoef = false;
  // Kernel names are compared byte for byte, so "Magnus_graph" falls through to the unknown-kernel
  // error. a is required only on this branch.
  if (kernel == kVarCoefKernel) {
    if (a == nullptr) return requires_a();
    varcoef = true;
  } else if (kernel != kMagnusKernel) {
    return make_py_error(ReportKind::OutOfDomain, "unknown kernel '" + std::string(kernel) +
                                                      "'; expected magnus_graph|varcoef_magnus_graph");
  }
  std::optional<HeldLapAtT> held_a;
  // a is kept for either kernel. Only the variable-coefficient branch of the sweep reads it.
  if (a != nullptr) held_a.emplace(a);
  return GraphAdjointClass::create(
      cls, GraphAdjointState{varcoef, convergence_check, rho_bar, std::move(base), HeldLapAtT(lap_at_t),
                             std::move(held_a)});
}

// n_steps may be omitted. graph_adjoint_evolve then uses 100 through u32_or.
constexpr Param kAdjointEvolveParams[] = {{"lambda_n"}, {"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kAdjointEvolveSpec{"GraphAdjoint", "evolve_state_adjoint", kAdjointEvolveParams};

// Each call parses the terminal costate, wraps the callables as providers sharing one error slot,
// builds the chosen kernel, and runs the backward sweep into out. The kernel and scratch pool are
// built anew on every call; nothing persists between sweeps.
PyResult<Ref> graph_adjoint_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GraphAdjointState> s, GraphAdjointClass::borrow_shared(self));
  QV_PY_ASSIGN(const double t, args.f64(1));
  QV_PY_ASSIGN(const std::uint32_t n_steps, args.u32_or(2, 100));
  QV_PY_TRY(check_t_final(t, "t"));
  QV_PY_TRY(check_n_steps(n_steps));
  // A local copy of the handle, so the graph used for the node count and the kernel stays the same
  // through the sweep.
  const GraphHandle<double> graph = s->graph;
  // The graph's node count is passed to the extraction, and check_f0_len then rejects a costate of
  // any other length with GridMismatch before any callback runs.
  QV_PY_ASSIGN(const std::vector<double> lambda_n, extract_node_floats(args.get(0), "lambda_n", "", graph->n_nodes));
  QV_PY_TRY(check_f0_len(lambda_n.size(), graph->n_nodes, "lambda_n"));
  // Uniform step width, for example t = 1.0 and n_steps = 100 give tau = 0.01. t = 0 is allowed by
  // check_t_final and gives tau = 0.
  const double tau = t / static_cast<double>(n_steps);
  // Shared by the lap_at_t and a providers. A Python exception raised inside a callback is
  // recorded here, and run_with_provider turns it into the call's error once the sweep returns.
  const auto slot = std::make_shared<CallbackErrorSlot>();
  const LaplacianProvider<double> lap = call_py_lap_at_t(s->lap_at_t.get(), slot);
  std::vector<double> out(lambda_n.size(), 0.0);
  if (!s->varcoef) {
    QV_PY_TRY(run_with_provider(*slot, [&]() -> Status {
      // The kernel is created inside the provider run, so a failure of create, such as a failed
      // radius test when convergence_check is on, returns as a Status. run_with_provider reports
      // it like any other sweep error.
      QV_ASSIGN_OR_RETURN(const MagnusGraphHeatChernoff<double> kernel,
                          MagnusGraphHeatChernoff<double>::create(graph, lap, s->convergence_check, s->rho_bar));
      // Fresh scratch for this sweep only. Nothing is kept in the instance between calls.
      ScratchPool<double> pool;
      return magnus_adjoint_sweep<double>(kernel, lambda_n, out, n_steps, tau, pool);
    }));
    return new_f64_array(out);
  }
  // Dereferencing s->a relies on the rule set in graph_adjoint_new that varcoef is only true when
  // a was given.
  const NodeWeightProvider<double> a = call_py_node_weights(s->a->get(), slot, "a");
  QV_PY_TRY(run_with_provider(*slot, [&]() -> Status {
    // Both bounds are rho_bar, and the radius test is always on here.
    QV_ASSIGN_OR_RETURN(const VarCoefMagnusGraphHeatChernoff<double> kernel,
                        VarCoefMagnusGraphHeatChernoff<double>::create(graph->n_nodes, lap, a, s->rho_bar,
                                                                       s->rho_bar));
    ScratchPool<double> pool;
    return varcoef_magnus_adjoint_sweep<double>(kernel, lambda_n, out, n_steps, tau, pool);
  }));
  return new_f64_array(out);
}

// Returns the node count of the topology resolved at construction, not of any Laplacian lap_at_t
// returns.
PyResult<Ref> graph_adjoint_n_nodes(PyObject* self) {
  QV_PY_ASSIGN(Shared<GraphAdjointState> s, GraphAdjointClass::borrow_shared(self));
  return node_count(s->graph->n_nodes);
}

#define QV_ADJOINT_N_NODES_DOC "n_nodes($self)\n--\n\nNumber of graph nodes."

// Method table for GraphAdjoint, ended by the all-null sentinel entry that Python requires.
PyMethodDef kAdjointMethods[] = {
    fastcall_method<kAdjointEvolveSpec, &graph_adjoint_evolve>(
        "evolve_state_adjoint",
        "evolve_state_adjoint($self, lambda_n, t, n_steps=100)\n--\n\n"
        "Run n_steps transposed Magnus steps of total time t backwards, from the terminal\n"
        "costate lambda_n to the initial costate lambda_0 = S_1^T ... S_n^T lambda_n, with\n"
        "the interpreter lock released (taken back for each callback call).\n"
        "\n"
        "Step k (k = n_steps - 1 down to 0, tau = t / n_steps) samples lap_at_t (and a) at\n"
        "k*tau + c1*tau and k*tau + c2*tau, the times of the forward step it transposes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "lambda_n : numpy.ndarray or sequence of float\n"
        "    Terminal costate, one value per node.\n"
        "t : float\n"
        "    Horizon of the forward map, finite and >= 0.\n"
        "n_steps : int, optional\n"
        "    Number of steps (>= 1, default 100).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    The initial costate.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t is negative or not finite, n_steps is 0, a step\n"
        "    violates the convergence radius, a Laplacian has another node count than the\n"
        "    graph, a returns another number of values, or a value of a is 0.\n"
        "    kind='`GridMismatch`' if lambda_n has another length than the node count.\n"
        "    kind='`NanInf`' if a value of a is negative, NaN or infinite, or the costate would\n"
        "    not be finite.\n"
        "TypeError\n"
        "    If lambda_n is not a sequence of numbers, lap_at_t returns something other than\n"
        "    a Graph, GraphPath or Laplacian, or a returns something other than a sequence\n"
        "    of floats.\n"
        "Exception\n"
        "    Whatever lap_at_t or a raises.\n" QV_INTERRUPT_RAISES_DOC("the instance is")),
    noargs_method<&graph_adjoint_n_nodes>("n_nodes", QV_ADJOINT_N_NODES_DOC),
    {nullptr, nullptr, 0, nullptr}};

// ---- GraphAdjointPresampled -----------------------------------------------------------------

struct PresampledState {
  // Filled once by presampled_from and only read afterwards, through the pointer to const, by
  // every sweep of the instance.
  std::shared_ptr<const PresampledAdjoint> sweep;
  GraphHandle<double> graph;
  // The step count of construction. Sweeps always use this value and never a caller's, and a given
  // n_steps that differs is refused.
  std::uint32_t n_steps;
};

struct GraphAdjointPresampledClass : ClassBase<GraphAdjointPresampledClass, PresampledState> {
  static const ClassSpec& desc();
};

// lap_at_t(t) called with the lock held: its exception, or the TypeError of
// a result of the wrong type, is the call's error.
PyResult<LaplacianHandle<double>> call_lap_at_t(PyObject* lap_at_t, double t) {
  // If the float cannot be allocated, arg is empty and out stays empty, so PendingError::fetch
  // reports that allocation failure instead of a call.
  Ref arg = Ref::steal(PyFloat_FromDouble(t));
  Ref out = arg ? Ref::steal(PyObject_CallOneArg(lap_at_t, arg.get())) : Ref();
  if (!out) return PendingError::fetch();
  return laplacian_from_py(out.get());
}

// Unlike GraphAdjoint's constructor, none of these is keyword-only, so all can be passed by
// position. n_steps is required and read as unsigned 32-bit.
constexpr Param kFromParams[] = {{"graph"},
                                 {"lap_at_t"},
                                 {"rho_bar"},
                                 {"n_steps", kRequired, 1},
                                 {"t_horizon"},
                                 {"a", kOptional},
                                 {"kernel", kOptional},
                                 {"convergence_check", kOptional}};
constexpr ArgSpec kFromSpec{"GraphAdjointPresampled", "from_presampled", kFromParams};

// A weight sample of the wrong length (CoreError::refusal, a = its length,
// b = the graph's node count).
constexpr const char* kWeightsMessage = "a returned {a|value|values}; it must return one per node, {b}";

// Calls lap_at_t once at t = 0.0 for the pattern and twice per step for the samples, then calls a
// twice per step for the variable-coefficient kernel. It checks node counts and stores everything
// in one PresampledAdjoint. Every callback runs here with the lock held. The later sweeps only
// read the store.
PyResult<Ref> presampled_from(PyObject*, const Args& args) {
  PyObject* graph = args.get(0);
  PyObject* lap_at_t = args.get(1);
  QV_PY_ASSIGN(const double rho_bar, args.f64(2));
  QV_PY_ASSIGN(const std::uint32_t n_steps, args.u32(3));
  QV_PY_ASSIGN(const double t_horizon, args.f64(4));
  PyObject* a = args.given_not_none(5) ? args.get(5) : nullptr;
  QV_PY_ASSIGN(const std::string_view kernel, args.str_or(6, kMagnusKernel));
  QV_PY_ASSIGN(const bool convergence_check, args.boolean_or(7, true));
  QV_PY_TRY(check_rho_bar(rho_bar, "rho_bar"));
  QV_PY_TRY(check_n_steps(n_steps));
  QV_PY_TRY(check_t_final(t_horizon, "t_horizon"));
  // This constructor has no laplacian fallback, so None is refused here with its own message
  // instead of passing a null graph to resolve_base_graph.
  if (graph == Py_None) return make_py_error(ReportKind::OutOfDomain, "graph must be a Graph or GraphPath");
  QV_PY_ASSIGN(GraphHandle<double> base, resolve_base_graph(graph, nullptr));
  const std::uint64_t n = base->n_nodes;

  // The template (t = 0.0) fixes the pattern; the store's size is checked
  // before the first step sample is taken.
  QV_PY_ASSIGN(const LaplacianHandle<double> pattern, call_lap_at_t(lap_at_t, 0.0));
  // The pattern's copy and each sample's check and copy are polled passes,
  // run in compute phases when a sample (its pattern and values) is large;
  // small samples are stored at once with the lock held, the way a long
  // horizon of a small graph is cheapest.
  const std::size_t sample_bytes = pattern->row_ptr.size() * sizeof(std::uint64_t) +
                                   pattern->col_idx.size() * (sizeof(std::uint32_t) + sizeof(double));
  auto state = std::make_shared<PresampledAdjoint>();
  // Decided once from the template. Every sample must repeat the template's pattern, so each
  // sample copy has the same size and takes the same path. For example, 1001 row pointers and 5000
  // entries give 1001*8 + 5000*12 = 68008 bytes.
  const bool polled = sample_bytes >= kPolledArrayBytes;
  if (polled) {
    // The store is sized from the template and n_steps inside a polled compute phase. A refusal
    // from create, such as a store too large, returns before any step sample is requested.
    QV_PY_ASSIGN(state->laplacians, compute([&] {
                   WorkPoll poll;
                   return PresampledLaplacians::create(*pattern, n_steps, poll);
                 }));
  } else {
    Result<PresampledLaplacians> store = PresampledLaplacians::create(*pattern, n_steps);
    if (!store.ok()) return core_error_to_py(store.error());
    state->laplacians = std::move(store).value();
  }
  // Step width of the stored samples, for example t_horizon = 2.0 and n_steps = 4 give h = 0.5.
  // The same h is stored in the state for the sweeps.
  const double h = t_horizon / static_cast<double>(n_steps);
  // Two samples per step, appended in the order of j and slot. PresampledLaplacians::sample_time
  // maps that order to the sample's time. This loop makes 2*n_steps calls after the template call.
  for (std::uint64_t j = 0; j < n_steps; ++j)
    for (int slot = 0; slot < 2; ++slot) {
      QV_PY_ASSIGN(const LaplacianHandle<double> l,
                   call_lap_at_t(lap_at_t, PresampledLaplacians::sample_time(n_steps, j, slot, h)));
      // Each append compares the sample's pattern with the template and copies its values. On the
      // polled path that happens inside a compute phase, which can be interrupted. On the small
      // path it happens directly, with the lock held.
      if (polled) {
        QV_PY_TRY(compute([&] {
          WorkPoll poll;
          return state->laplacians.append(*l, poll);
        }));
      } else {
        const Status s = state->laplacians.append(*l);
        if (!s.ok()) return core_error_to_py(s.error());
      }
    }

  // The node count comes from the stored samples, not the graph. An empty template or a mismatch
  // is refused below, only after every lap_at_t call has already been made.
  const std::uint64_t n_s = state->laplacians.n_nodes();
  if (kernel == kMagnusKernel) {
    if (n_s == 0 || n_s != n)
      return core_error_to_py(
          CoreError::refusal(Refused::Value, kSampleNodes, static_cast<double>(n_s), static_cast<double>(n)));
    state->kernel = PresampledAdjoint::Kernel::Magnus;
    // Only this kernel records convergence_check. The variable-coefficient branch leaves it at the
    // default value of PresampledAdjoint.
    state->convergence_check = convergence_check;
  } else if (kernel == kVarCoefKernel) {
    // Checked only after all Laplacian samples are stored, so a missing a is reported after 1 +
    // 2*n_steps calls to lap_at_t.
    if (a == nullptr) return requires_a();
    {
      // Checks the size of the a store, 2 samples per step of n values each, before a is called
      // even once.
      const Status s = check_presampled_size(n_steps, 2, n);
      if (!s.ok()) return core_error_to_py(s.error());
    }
    // Reserves the whole store up front. For example, n_steps = 10 and n = 1000 reserve 20000
    // doubles, so the inserts below do not reallocate.
    state->a_samples.reserve(static_cast<std::size_t>(2 * n_steps * n));
    for (std::uint64_t j = 0; j < n_steps; ++j)
      for (int slot = 0; slot < 2; ++slot) {
        QV_PY_ASSIGN(const std::vector<double> w,
                     call_node_weights(a, PresampledLaplacians::sample_time(n_steps, j, slot, h), "a"));
        // Each sample must hold exactly n values. The first sample of another length stops
        // construction, with its length as a and n as b in kWeightsMessage.
        if (w.size() != n)
          return core_error_to_py(CoreError::refusal(Refused::Value, kWeightsMessage, static_cast<double>(w.size()),
                                                     static_cast<double>(n)));
        // The copy path is chosen per sample from its own size, n * 8 bytes. Large samples are
        // appended in a polled compute phase, small ones directly.
        if (w.size() * sizeof(double) < kPolledArrayBytes) {
          // Values are stored as returned. Their sign and finiteness are checked only by the
          // sweeps, which raise OutOfDomain or NanInf then.
          state->a_samples.insert(state->a_samples.end(), w.begin(), w.end());
        } else {
          QV_PY_TRY(compute([&] {
            WorkPoll poll;
            return append_polled(state->a_samples, std::span<const double>(w), poll);
          }));
        }
      }
    // The same node-count check as the "magnus_graph" branch, made here after the a samples have
    // been collected.
    if (n_s == 0 || n != n_s)
      return core_error_to_py(
          CoreError::refusal(Refused::Value, kSampleNodes, static_cast<double>(n_s), static_cast<double>(n)));
    state->kernel = PresampledAdjoint::Kernel::VarCoef;
  } else {
    // An unknown kernel is found only after all lap_at_t calls. This message, unlike the one from
    // GraphAdjoint, does not list the accepted names.
    return make_py_error(ReportKind::OutOfDomain, "unknown kernel '" + std::string(kernel) + "'");
  }
  // rho_bar and h are stored for both kernels. The sweeps read h from the state, never from the
  // caller.
  state->rho_bar = rho_bar;
  state->h = h;
  // The shared state moves into the new instance. Later calls read it through borrow_shared and
  // never change it.
  return GraphAdjointPresampledClass::create(PresampledState{std::move(state), std::move(base), n_steps});
}

constexpr Param kPresampledEvolveParams[] = {{"lambda_n"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kPresampledEvolveSpec{"GraphAdjointPresampled", "evolve_state_adjoint", kPresampledEvolveParams};
constexpr Param kPresampledBatchedParams[] = {{"lambda_cols"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kPresampledBatchedSpec{"GraphAdjointPresampled", "evolve_state_adjoint_batched",
                                         kPresampledBatchedParams};

// n_steps (argument i): absent or None, or an unsigned 32-bit value.
PyResult<std::optional<std::uint32_t>> optional_steps(const Args& args, std::size_t i) {
  // None and an absent argument both mean the construction step count.
  if (!args.given_not_none(i)) return std::optional<std::uint32_t>{};
  QV_PY_ASSIGN(const std::uint32_t n_steps, args.u32(i));
  return std::optional<std::uint32_t>{n_steps};
}

// A given n_steps must equal the construction's.
PyResult<void> check_presampled_steps(std::optional<std::uint32_t> given, std::uint32_t built) {
  // Only a given value is compared. For example, n_steps=50 against a construction of 100 is
  // refused, while None passes.
  if (given && *given != built)
    return make_py_error(ReportKind::OutOfDomain, "n_steps=" + format_integer(*given) +
                                                      " != construction n_steps=" + format_integer(built));
  return {};
}

// The costate is extracted and its length checked before n_steps is compared, so a wrong-length
// lambda_n reports GridMismatch even when n_steps also differs. The sweep always runs with the
// stored n_steps and h.
PyResult<Ref> presampled_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<PresampledState> s, GraphAdjointPresampledClass::borrow_shared(self));
  QV_PY_ASSIGN(const std::optional<std::uint32_t> given, optional_steps(args, 1));
  QV_PY_ASSIGN(const std::vector<double> lambda_n, extract_node_floats(args.get(0), "lambda_n", "", s->graph->n_nodes));
  QV_PY_TRY(check_f0_len(lambda_n.size(), s->graph->n_nodes, "lambda_n"));
  QV_PY_TRY(check_presampled_steps(given, s->n_steps));
  const PresampledAdjoint& sweep = *s->sweep;
  std::vector<double> out(lambda_n.size(), 0.0);
  // compute runs the sweep on the stored samples only, with no callback, using scratch local to
  // this call.
  QV_PY_TRY(compute([&]() -> Status {
    ScratchPool<double> pool;
    return presampled_adjoint_sweep(sweep, lambda_n, out, s->n_steps, sweep.h, pool);
  }));
  return new_f64_array(out);
}

// Extracts an array with one row per node, checks it is 2-D with at least one column, and checks
// n_steps. evolve_block then calls the lambda with source and destination spans and builds the
// result array.
PyResult<Ref> presampled_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<PresampledState> s, GraphAdjointPresampledClass::borrow_shared(self));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_any(args, 0, rows_shape(s->graph->n_nodes)));
  QV_PY_ASSIGN(const std::optional<std::uint32_t> given, optional_steps(args, 1));
  // check_f0_2d returns a pair that is passed unchanged, as nc.first and nc.second, to
  // evolve_block.
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->graph->n_nodes, "lambda_cols", RowsOf::GraphNodes));
  QV_PY_TRY(check_presampled_steps(given, s->n_steps));
  const PresampledAdjoint& sweep = *s->sweep;
  return evolve_block(v, nc.first, nc.second, [&](std::span<const double> src, std::span<double> dst) -> Status {
    ScratchPool<double> pool;
    // Unlike presampled_evolve, the step count and h are not passed here. The columns function
    // reads everything from the stored sweep, and no radius test applies.
    return presampled_adjoint_columns(sweep, src, dst, pool);
  });
}

PyResult<Ref> presampled_n_nodes(PyObject* self) {
  QV_PY_ASSIGN(Shared<PresampledState> s, GraphAdjointPresampledClass::borrow_shared(self));
  return node_count(s->graph->n_nodes);
}

// n_steps is an unsigned 32-bit value, so node_count's unsigned 64-bit conversion to a Python int
// holds it unchanged.
PyResult<Ref> presampled_n_steps(PyObject* self) {
  QV_PY_ASSIGN(Shared<PresampledState> s, GraphAdjointPresampledClass::borrow_shared(self));
  return node_count(s->n_steps);
}

// Raises text shared by both presampled sweep docstrings. It covers the checks on stored
// coefficients and the final costate made during a sweep.
#define QV_PRESAMPLED_RAISES_DOC                                                                         \
  "    kind='`OutOfDomain`' if a stored coefficient of the variable-coefficient kernel is 0.\n"         \
  "    kind='`NanInf`' if a stored coefficient is negative, NaN or infinite, or a costate\n"             \
  "    would not be finite.\n"

// Method table for GraphAdjointPresampled. from_presampled carries METH_CLASS, so it is called on
// the class, and the table ends with the null sentinel.
PyMethodDef kPresampledMethods[] = {
    fastcall_method<kFromSpec, &presampled_from>(
        "from_presampled",
        "from_presampled($cls, graph, lap_at_t, rho_bar, n_steps, t_horizon, a=None, "
        "kernel=\"magnus_graph\", convergence_check=True)\n--\n\n"
        "Sample lap_at_t (and a) once, with the interpreter lock held, and keep the samples\n"
        "for sweeps that run without it and without any callback.\n"
        "\n"
        "lap_at_t is called first at t = 0.0 (its pattern, the row pointers and column\n"
        "indices, is the template every sample must repeat exactly, the order of the entries\n"
        "within each row included), then at the two Gauss-Legendre times k*h + c1*h and\n"
        "k*h + c2*h of every step k, last step first (h = t_horizon / n_steps):\n"
        "1 + 2*n_steps calls.  For kernel \"varcoef_magnus_graph\", a is then called at the\n"
        "same 2*n_steps times.  The samples are held as 2*n_steps*nnz floats (and 2*n_steps*N\n"
        "for a); stores above 2**32 bytes are refused before the first step sample.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph or GraphPath\n"
        "    The topology; its node count N is the costates' length.\n"
        "lap_at_t : callable\n"
        "    lap_at_t(t: float) -> Graph, GraphPath or Laplacian of N nodes.\n"
        "rho_bar : float\n"
        "    Bound for the radius test of kernel \"magnus_graph\", finite and > 0.\n"
        "n_steps : int\n"
        "    Number of steps (>= 1).\n"
        "t_horizon : float\n"
        "    Horizon of the forward map, finite and >= 0.\n"
        "a : callable, optional\n"
        "    a(t: float) -> sequence of N node coefficients (required by, and only used by,\n"
        "    kernel \"varcoef_magnus_graph\"); stored as given and checked (finite, > 0) by\n"
        "    the sweeps.\n"
        "kernel : str, optional\n"
        "    \"magnus_graph\" (default) or \"varcoef_magnus_graph\" (case-sensitive).\n"
        "convergence_check : bool, optional\n"
        "    Kernel \"magnus_graph\": evolve_state_adjoint requires h * rho_bar < pi/2.\n"
        "    The batched sweep and the variable-coefficient kernel have no radius test; the\n"
        "    transposed map is exact for any h, the test only decides whether a sweep runs.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "GraphAdjointPresampled\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if rho_bar is not finite and > 0, n_steps is 0, t_horizon is\n"
        "    negative or not finite, graph is not a Graph or GraphPath, a sample's pattern\n"
        "    differs from the template's, the store would exceed 2**32 bytes, the kernel is\n"
        "    unknown, a is missing for \"varcoef_magnus_graph\", an a sample has another length\n"
        "    than N, or the template has no node or another node count than the graph.\n"
        "TypeError\n"
        "    If lap_at_t returns something other than a Graph, GraphPath or Laplacian, or a\n"
        "    something other than a sequence of floats.\n"
        "Exception\n"
        "    Whatever lap_at_t or a raises.\n",
        METH_CLASS),
    fastcall_method<kPresampledEvolveSpec, &presampled_evolve>(
        "evolve_state_adjoint",
        "evolve_state_adjoint($self, lambda_n, n_steps=None)\n--\n\n"
        "Map the terminal costate lambda_n to lambda_0 = S_1^T ... S_n^T lambda_n on the\n"
        "stored samples, without the interpreter lock and without callbacks.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "lambda_n : numpy.ndarray or sequence of float\n"
        "    Terminal costate, N values.\n"
        "n_steps : int, optional\n"
        "    Must equal the construction n_steps when given (None: that value).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if lambda_n has another length than N.\n"
        "    kind='`OutOfDomain`' if n_steps differs from the construction value, or (kernel\n"
        "    \"magnus_graph\" with convergence_check) h * rho_bar >= pi/2.\n" QV_PRESAMPLED_RAISES_DOC
        "TypeError\n"
        "    If lambda_n is not a sequence of numbers.\n" QV_INTERRUPT_RAISES_DOC("the instance is")),
    fastcall_method<kPresampledBatchedSpec, &presampled_evolve_batched>(
        "evolve_state_adjoint_batched",
        "evolve_state_adjoint_batched($self, lambda_cols, n_steps=None)\n--\n\n"
        "Map every column of lambda_cols [N, C] as evolve_state_adjoint does, one column\n"
        "after another, with one release of the interpreter lock and the stored samples\n"
        "shared by all columns; column c equals evolve_state_adjoint(lambda_cols[:, c]) bit\n"
        "for bit.  There is no radius test here (the transposed map is exact for any h).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "lambda_cols : numpy.ndarray[float64]\n"
        "    Shape (N, C), C >= 1, any strides.\n"
        "n_steps : int, optional\n"
        "    Must equal the construction n_steps when given (None: that value).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New C-ordered array of shape (N, C).\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if lambda_cols is not 2-D or has another row count than N.\n"
        "    kind='`OutOfDomain`' if lambda_cols has no column or n_steps differs from the\n"
        "    construction value.\n" QV_PRESAMPLED_RAISES_DOC
        "TypeError\n"
        "    If lambda_cols is not a float64 array.\n" QV_INTERRUPT_RAISES_DOC("the instance is")),
    noargs_method<&presampled_n_nodes>("n_nodes", QV_ADJOINT_N_NODES_DOC),
    noargs_method<&presampled_n_steps>("n_steps", "n_steps($self)\n--\n\nThe construction step count."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built once, on first use, as a function-local static. It supplies the docstring, the method
// table and the __new__ entry that routes construction through graph_adjoint_new with
// kAdjointNewSpec.
const ClassSpec& GraphAdjointClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphAdjoint",
      "GraphAdjoint(graph=None, laplacian=None, *, lap_at_t, rho_bar, a=None, kernel=\"magnus_graph\", "
      "convergence_check=True)\n--\n\n"
      "State adjoint of the fourth-order Magnus map of graph heat flow: the backward\n"
      "costate sweep lambda_0 = S_1^T ... S_n^T lambda_n, S_k the Magnus step over\n"
      "[(k - 1) tau, k tau], with <lambda_n, S u_0> = <lambda_0, u_0> to rounding.\n"
      "\n"
      "Kernel \"magnus_graph\": du/dt = -L(t) u.  Kernel \"varcoef_magnus_graph\": du/dt =\n"
      "-sqrt(a(t)) L(t) sqrt(a(t)) u.  The callables are called during the sweeps (see\n"
      "GraphAdjointPresampled for sweeps without callbacks).\n"
      "\n"
      "Every step runs on the data brought to unit size by a power of two: s * lambda_n gives\n"
      "s times the result of lambda_n for s from 1e-300 to 1e300 (measured within 1e-15\n"
      "relative, also on graphs with weights of 1e12), and only a result beyond the\n"
      "double range is refused (kind='`NanInf`').\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "graph : Graph or GraphPath, optional\n"
      "    The topology (wins when both graph and laplacian are given).\n"
      "laplacian : Laplacian, optional\n"
      "    Only its node count is used.\n"
      "lap_at_t : callable, keyword-only\n"
      "    lap_at_t(t: float) -> Graph, GraphPath or Laplacian with the graph's node count.\n"
      "rho_bar : float, keyword-only\n"
      "    Finite and > 0.  Kernel \"magnus_graph\": bound on the Gershgorin bound of L(t);\n"
      "    with convergence_check every step requires tau * rho_bar < pi/2.  Kernel\n"
      "    \"varcoef_magnus_graph\": used as both the Laplacian bound and the bound on\n"
      "    sqrt(max a), so every sweep requires tau * rho_bar**3 < pi/2, whatever\n"
      "    convergence_check says.  The transposed map is exact for any tau: the test\n"
      "    only decides whether a sweep runs.\n"
      "a : callable, optional, keyword-only\n"
      "    a(t: float) -> sequence of n_nodes coefficients, finite and > 0 (required by\n"
      "    kernel \"varcoef_magnus_graph\").\n"
      "kernel : str, optional, keyword-only\n"
      "    \"magnus_graph\" (default) or \"varcoef_magnus_graph\" (case-sensitive).\n"
      "convergence_check : bool, optional, keyword-only\n"
      "    Kernel \"magnus_graph\" only (default True).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if rho_bar is not finite and > 0, graph is not a Graph or\n"
      "    GraphPath, neither graph nor laplacian is given, the kernel is unknown, or a is\n"
      "    missing for \"varcoef_magnus_graph\".\n"
      "TypeError\n"
      "    If laplacian is not a Laplacian.\n",
      0, nullptr, kAdjointMethods, nullptr, &new_entry<kAdjointNewSpec, &graph_adjoint_new>, nullptr, nullptr});
  return s;
}

// No __new__ entry is given here, so from_presampled is the way instances are made, and every
// instance has its samples stored when it exists.
const ClassSpec& GraphAdjointPresampledClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "GraphAdjointPresampled",
      "Costate sweeps of the fourth-order Magnus map (as GraphAdjoint) on Laplacians (and\n"
      "node coefficients) sampled once, at construction: no Python callback runs during a\n"
      "sweep, and the sweeps run without the interpreter lock.\n"
      "\n"
      "Instances are built by GraphAdjointPresampled.from_presampled, which calls the\n"
      "callbacks once for every sample time.  The stored values are those of the\n"
      "construction: later changes of whatever lap_at_t reads have no effect.\n"
      "\n"
      "Every step runs on the costate brought to unit size by a power of two: s * lambda_n\n"
      "gives s times the result of lambda_n for s from 1e-300 to 1e300 (measured within\n"
      "1e-15 relative, also on graphs with weights of 1e12), and only a result beyond the\n"
      "double range is refused (kind='`NanInf`').\n",
      0, nullptr, kPresampledMethods, nullptr, nullptr, nullptr, nullptr});
  return s;
}

// Registers both classes with the module under their Python names.
QV_REGISTER_CLASS(GraphAdjoint, GraphAdjointClass)
QV_REGISTER_CLASS(GraphAdjointPresampled, GraphAdjointPresampledClass)

}  // namespace quorvane::py
