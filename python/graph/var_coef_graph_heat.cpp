// The Python class VarCoefGraphHeat: heat flow with node conductivities,
// du/dt = -A^1/2 L A^1/2 u, by order-2 Chernoff steps, for one node signal in
// double or single precision or for the columns of an [N, C] block.
#include <cmath>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_evolve.hpp"
#include "graph/var_coef_heat.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// Holds what each evolve call needs to build its kernel afresh: the validated conductivities, the
// graph, the bound and the chosen precision.
struct VarCoefHeatState {
  // The conductivities, one per node. They were checked in full at construction, including by a
  // trial VarCoefGraphHeatChernoff::create, and are never changed afterwards.
  std::vector<double> a;
  GraphHandle<double> graph;
  double rho_bar;
  std::uint64_t n_nodes;
  // Selects the evolve path: F32 uses evolve_var_coef_heat_f32, and evolve_batched refuses it.
  Dtype dtype;
};

struct VarCoefGraphHeatClass : ClassBase<VarCoefGraphHeatClass, VarCoefHeatState> {
  static const ClassSpec& desc();
};

constexpr Param kNewParams[] = {{"graph"}, {"a"}, {"rho_bar", kKwOnly}, {"dtype", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"VarCoefGraphHeat", "__new__", kNewParams};

// Cheap checks come first (graph type, rho_bar, dtype), so a bad rho_bar or dtype fails before a
// is read or walked.
PyResult<Ref> var_coef_new(PyTypeObject* cls, const Args& args) {
  PyResult<Shared<GraphState>> g = GraphClass::borrow_shared(args.get(0));
  if (!g.ok()) return args.argument_error(0, std::move(g).error());
  QV_PY_ASSIGN(const double rho_bar, args.f64(2));
  QV_PY_ASSIGN(const std::string dtype_name, dtype_text(args, 3));
  QV_PY_TRY(check_rho_bar(rho_bar, "rho_bar"));
  QV_PY_ASSIGN(const Dtype dtype, parse_dtype(dtype_name));
  const GraphHandle<double> graph = g.value()->graph;
  // Reading a, the checks that walk it and the assembly of the graph's
  // Laplacian: without the interpreter lock, stopped by Ctrl-C.
  const auto check_a = [&](std::vector<double> a) -> PyResult<std::vector<double>> {
    if (a.size() != graph->n_nodes)
      return make_py_error(ReportKind::OutOfDomain, "a has " + format_counted(a.size(), "value", "values") +
                                                        "; the graph has " +
                                                        format_counted(graph->n_nodes, "node", "nodes"));
    WorkPoll poll;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const double v = a[i];
      // !(v > 0.0) also rejects NaN, since every comparison with NaN is false. A value of 0, -1 or
      // NaN at node 3 is reported as "not at node 3".
      if (!(v > 0.0) || !std::isfinite(v))
        return make_py_error(ReportKind::OutOfDomain,
                             "a must be finite and > 0 at every node; it is not at node " + format_integer(i));
      // Stopped: the phase raises the interrupt's exception instead.
      if (Status s = poll.tick(); !s.ok()) return core_error_to_py(s.error());
    }
    // Any error that create reports is converted and raised here, at construction, rather than at
    // the first evolve.
    Result<VarCoefGraphHeatChernoff<double>> check = VarCoefGraphHeatChernoff<double>::create(graph, a, rho_bar);
    if (!check.ok()) return core_error_to_py(check.error());
    return a;
  };
  // The reader is told the node count so that conversion messages can refer to it.
  const auto read_a = node_floats("a", "", graph->n_nodes);
  QV_PY_ASSIGN(std::vector<double> a, compute_with_values(args.get(1), read_a, check_a));
  const std::uint64_t n = graph->n_nodes;
  return VarCoefGraphHeatClass::create(cls, VarCoefHeatState{std::move(a), graph, rho_bar, n, dtype});
}

constexpr Param kEvolveParams[] = {{"t_final"}, {"n_steps", kRequired, 1}, {"f0"}};
constexpr ArgSpec kEvolveSpec{"VarCoefGraphHeat", "evolve", kEvolveParams};
constexpr ArgSpec kBatchedSpec{"VarCoefGraphHeat", "evolve_batched", kEvolveParams};

// signal_args converts and checks the steps and f0 against n_nodes. Each precision then takes its
// own path and returns an array of that precision.
PyResult<Ref> var_coef_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<VarCoefHeatState> s, VarCoefGraphHeatClass::borrow_shared(self));
  QV_PY_ASSIGN(const SignalArgs in, signal_args(args, s->n_nodes));
  const double t = in.steps.t;
  const std::uint32_t n_steps = in.steps.n_steps;
  const std::vector<double>& f0 = in.f0;
  const GraphHandle<double> graph = s->graph;
  // The lambdas read these copies of the conductivities and the bound rather than reading through
  // s.
  const std::vector<double> a = s->a;
  const double rho_bar = s->rho_bar;
  if (s->dtype == Dtype::F32) {
    QV_PY_ASSIGN(const std::vector<float> out,
                 compute([&] { return evolve_var_coef_heat_f32(*graph, a, rho_bar, f0, t, n_steps); }));
    return new_f32_array(out);
  }
  // The kernel is created inside the lambda, so its creation errors, like the stepping errors, are
  // returned as the lambda's Status.
  return evolve_signal(f0, [&](std::span<const double> in, std::span<double> out) -> Status {
    QV_ASSIGN_OR_RETURN(const VarCoefGraphHeatChernoff<double> kernel,
                        VarCoefGraphHeatChernoff<double>::create(graph, a, rho_bar));
    return evolve_signal_into(kernel, graph, n_steps, t, in, out);
  });
}

// The order differs from evolve: steps and the 2-D array are converted first, then an f32 instance
// is refused, and only after that are the step arguments checked. A conversion error therefore
// wins over the f32 refusal.
PyResult<Ref> var_coef_evolve_batched(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<VarCoefHeatState> s, VarCoefGraphHeatClass::borrow_shared(self));
  QV_PY_ASSIGN(const StepArgs steps, convert_step_args(args));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 2, rows_shape(s->n_nodes)));
  if (s->dtype == Dtype::F32) return f32_batched_refused();
  QV_PY_TRY(check_step_args(steps));
  // The pair returned by check_f0_2d gives the two block dimensions passed on to evolve_block.
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, s->n_nodes, "f0", RowsOf::GraphNodes));
  const double t = steps.t;
  const std::uint32_t n_steps = steps.n_steps;
  const GraphHandle<double> graph = s->graph;
  const std::vector<double> a = s->a;
  const double rho_bar = s->rho_bar;
  // One kernel is built inside the lambda and evolve_batched applies it to the whole block.
  return evolve_block(v, nc.first, nc.second, [&](std::span<const double> src, std::span<double> dst) -> Status {
    QV_ASSIGN_OR_RETURN(const VarCoefGraphHeatChernoff<double> kernel,
                        VarCoefGraphHeatChernoff<double>::create(graph, a, rho_bar));
    return evolve_batched(kernel, graph, n_steps, src, t, dst);
  });
}

// Shared by the evolve and evolve_batched docstrings, so both list the same two step bounds.
#define QV_VAR_COEF_CFL_DOC                                                                              \
  "    kind='`CflViolated`' if a step is too long: tau * rho_bar * max(a)**2 > 1/2, or\n"                \
  "    tau * rho_a > 2 with rho_a the largest absolute row sum of A^1/2 L_G A^1/2 (the\n"                \
  "    stability limit of the order-2 step).\n"

PyMethodDef kMethods[] = {
    fastcall_method<kEvolveSpec, &var_coef_evolve>(
        "evolve",
        "evolve($self, t_final, n_steps, f0)\n--\n\n"
        "Evolve f0 to t = t_final with n_steps order-2 Chernoff steps (tau = t_final /\n"
        "n_steps), with the interpreter lock released.\n"
        "\n" QV_GRAPH_EVOLVE_PARAMS_DOC
        "f0 : numpy.ndarray or sequence of float\n"
        "    Node signal of length n_nodes.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64] or numpy.ndarray[float32]\n"
        "    float32 when dtype=\"f32\" was chosen at construction (every input is then rounded\n"
        "    to float32 once and the steps run in single precision).\n"
        "\n" QV_GRAPH_EVOLVE_RAISES_DOC_WITH(
            "    kind='`NanInf`' also with dtype=\"f32\" if an a[i] or rho_bar lies beyond single\n"
            "    precision (\"a must be finite at every node: inf\").\n" QV_VAR_COEF_CFL_DOC)
            QV_INTERRUPT_RAISES_DOC("the instance is")),
    fastcall_method<kBatchedSpec, &var_coef_evolve_batched>(
        "evolve_batched",
        QV_GRAPH_BATCHED_DOC_RAISING("  Only dtype=\"f64\" is supported: an f32 instance is refused\n"
                                     "with kind='`OutOfDomain`'; use evolve() per channel for f32.",
                                     QV_VAR_COEF_CFL_DOC)),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built once on first call. The spec provides the constructor through new_entry but no getters and
// no custom repr.
const ClassSpec& VarCoefGraphHeatClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      "VarCoefGraphHeat",
      "VarCoefGraphHeat(graph, a, *, rho_bar, dtype=\"f64\")\n--\n\n"
      "Graph heat flow with node conductivities: du/dt = -L_a u, L_a = A^1/2 L_G A^1/2,\n"
      "A = diag(a), by the order-2 Chernoff step u - tau L_a u + tau^2/2 L_a^2 u.\n"
      "\n"
      "The interpreter lock is released during evolve and evolve_batched.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "graph : Graph\n"
      "    Topology; its combinatorial Laplacian L_G (with the edge weights) is assembled\n"
      "    internally.  A GraphPath is refused.\n"
      "a : numpy.ndarray or sequence of float\n"
      "    Conductivities, length n_nodes, finite, a[i] > 0 and a[i] >= 1e-12 * max(a).\n"
      "rho_bar : float, keyword-only\n"
      "    Gershgorin spectral-radius bound for L_G, finite and > 0; every step must satisfy\n"
      "    tau * rho_bar * max(a)**2 <= 1/2, and tau * rho_a <= 2 with rho_a the largest\n"
      "    absolute row sum of A^1/2 L_G A^1/2 (a longer step is refused with kind\n"
      "    '`CflViolated`', naming both bounds and the longest step that passes).\n"
      "dtype : str or numpy float type, optional, keyword-only\n"
      "    \"f64\" (default) or \"f32\" (evolve in single precision, float32 result); also\n"
      "    numpy.float64 / numpy.float32 or their numpy.dtype.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if rho_bar <= 0 or not finite, dtype is not supported, a has another length\n"
      "    than n_nodes, or an a[i] is not positive and finite or below 1e-12 * max(a).\n"
      "TypeError\n"
      "    If graph is not a Graph or a is not a sequence of numbers.\n",
      0, nullptr, kMethods, nullptr, &new_entry<kNewSpec, &var_coef_new>, nullptr, nullptr});
  return s;
}

// Registers the class with the module under the Python name VarCoefGraphHeat.
QV_REGISTER_CLASS(VarCoefGraphHeat, VarCoefGraphHeatClass)

}  // namespace quorvane::py
