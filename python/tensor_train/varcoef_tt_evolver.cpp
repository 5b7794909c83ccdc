// VarCoefTtEvolver: additive-separable variable-coefficient diffusion,
// drift and reaction on periodic per-axis grids, evolved in place on a
// tensor-train state.  Runs on the calling thread with the interpreter lock
// released.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"
#include "tensor_train/tt_evolver_frame.hpp"
#include "tensor_train/tt_state_arg.hpp"
#include "tensor_train/tt_varcoef.hpp"

namespace quorvane::py {

namespace {

using Bounds = std::vector<std::pair<double, double>>;

struct VarCoefTtEvolverClass : ClassBase<VarCoefTtEvolverClass, VarCoefTtChernoff> {
  static const ClassSpec& desc();
};

std::string at_axis(const char* ctx, const char* before, std::size_t i, const char* after) {
  return std::string(ctx) + before + format_integer(i) + after;
}

// One float vector per element of a coefficient list (ctx the argument name):
//   OutOfDomain "{ctx}: list is empty (d must be >= 1)"
//   OutOfDomain "{ctx}: axis {i} is not a list[float]"  (an empty inner list is fine)
//   NanInf "{ctx}: NaN/Inf in axis {i}"
// Each element is converted (an array held) with the lock, then its values
// read and scanned in a compute phase of its own, before the next element.
PyResult<std::vector<std::vector<double>>> float_lists_from_list(PyObject* list, const char* ctx) {
  if (PyList_Size(list) == 0)
    return make_py_error(ReportKind::OutOfDomain, std::string(ctx) + ": list is empty (d must be >= 1)");
  std::vector<std::vector<double>> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    Ref item = Ref::ref(PyList_GetItem(list, i));
    const auto convert = [&](PyObject* o) -> PyResult<std::vector<double>> {
      PyResult<std::vector<double>> r = extract_f64_sequence(o);
      if (!r.ok()) return make_py_error(ReportKind::OutOfDomain, at_axis(ctx, ": axis ", k, " is not a list[float]"));
      return r;
    };
    const auto finite = [&](std::vector<double> values) -> PyResult<std::vector<double>> {
      QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(values));
      if (bad < values.size()) return make_py_error(ReportKind::NanInf, at_axis(ctx, ": NaN/Inf in axis ", k, ""));
      return values;
    };
    QV_PY_ASSIGN(std::vector<double> v, compute_with_values(item.get(), convert, finite));
    out.push_back(std::move(v));
  }
  return out;
}

// Domain list of (lo, hi) tuples.
PyResult<Bounds> domain_from_list(PyObject* list) {
  if (PyList_Size(list) == 0) return make_py_error(ReportKind::OutOfDomain, "domain: domain list is empty");
  Bounds out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    Ref item = Ref::ref(PyList_GetItem(list, i));
    double bounds[2] = {0.0, 0.0};
    bool ok = PyTuple_Check(item.get()) && PyTuple_Size(item.get()) == 2;
    for (Py_ssize_t e = 0; ok && e < 2; ++e) {
      PyResult<double> x = to_f64(PyTuple_GetItem(item.get(), e));
      if (x.ok())
        bounds[e] = x.value();
      else
        ok = false;
    }
    if (!ok)
      return make_py_error(ReportKind::OutOfDomain, at_axis("domain", ": domain[", k, "] is not a (float, float) tuple"));
    const double lo = bounds[0], hi = bounds[1];
    if (!std::isfinite(lo) || !std::isfinite(hi))
      return make_py_error(ReportKind::NanInf, at_axis("domain", ": domain[", k, "] contains NaN/Inf"));
    if (lo >= hi) return make_py_error(ReportKind::OutOfDomain, at_axis("domain", ": domain[", k, "].lo >= hi"));
    out.emplace_back(lo, hi);
  }
  return out;
}

using Lists = std::vector<std::vector<double>>;

// The shapes VarCoefTtChernoff::create takes, in its order, each refusal
// naming the lists and their lengths (OutOfDomain): one entry of b_axis,
// v_axis and domain per axis of a_axis ("b_axis has 1 entry; a_axis has 2
// (one per axis)"), then per axis j at least 2 samples in a_axis[j], as many
// in b_axis[j] and in v_axis[j] unless it is empty.
PyResult<void> check_axis_shapes(const Lists& a, const Lists& b, const Lists& v, std::size_t n_domain) {
  const std::size_t d = a.size();
  const std::pair<const char*, std::size_t> counts[] = {{"b_axis", b.size()}, {"v_axis", v.size()},
                                                        {"domain", n_domain}};
  for (const auto& [name, len] : counts)
    if (len != d)
      return make_py_error(ReportKind::OutOfDomain, std::string(name) + " has " + format_counted(len, "entry", "entries") +
                                                        "; a_axis has " + format_integer(d) + " (one per axis)");
  for (std::size_t j = 0; j < d; ++j) {
    const std::string jj = std::string("[") + format_integer(j) + "]";
    const std::size_t n = a[j].size();
    if (n < 2)
      return make_py_error(ReportKind::OutOfDomain,
                           std::string("a_axis") + jj + " has " + format_counted(n, "value", "values") +
                               "; an axis needs at least 2");
    const std::string samples = std::string("; a_axis") + jj + " has " + format_integer(n);
    if (b[j].size() != n)
      return make_py_error(ReportKind::OutOfDomain,
                           std::string("b_axis") + jj + " has " + format_counted(b[j].size(), "value", "values") + samples);
    if (!v[j].empty() && v[j].size() != n)
      return make_py_error(ReportKind::OutOfDomain, std::string("v_axis") + jj + " has " +
                                                        format_counted(v[j].size(), "value", "values") + samples +
                                                        " (or pass [] for no reaction)");
  }
  return {};
}

// Every diffusion sample > 0; the first that is not is named with its
// value.  Polled for Ctrl-C; needs no interpreter lock.
PyResult<void> check_diffusion_positive(const Lists& a) {
  WorkPoll poll;
  for (std::size_t j = 0; j < a.size(); ++j)
    for (std::size_t i = 0; i < a[j].size(); ++i) {
      if (!(a[j][i] > 0.0))
        return make_py_error(ReportKind::OutOfDomain, std::string("a_axis[") + format_integer(j) + "][" +
                                                          format_integer(i) + "] = " + format_shortest(a[j][i]) +
                                                          "; every diffusion sample must be > 0");
      if (Status s = poll.tick(); !s.ok()) return core_error_to_py(s.error());
    }
  return {};
}

constexpr Param kNewParams[] = {{"a_axis"}, {"b_axis"}, {"v_axis"}, {"domain"}, {"eps_round"}};
constexpr ArgSpec kNewSpec{"VarCoefTtEvolver", "__new__", kNewParams};

PyResult<Ref> varcoef_tt_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(PyObject* const a_list, extract_list_arg(args, 0));
  QV_PY_ASSIGN(PyObject* const b_list, extract_list_arg(args, 1));
  QV_PY_ASSIGN(PyObject* const v_list, extract_list_arg(args, 2));
  QV_PY_ASSIGN(PyObject* const dom_list, extract_list_arg(args, 3));
  QV_PY_ASSIGN(const double eps_round, args.f64(4));
  QV_PY_ASSIGN(std::vector<std::vector<double>> a, float_lists_from_list(a_list, "a_axis"));
  QV_PY_ASSIGN(std::vector<std::vector<double>> b, float_lists_from_list(b_list, "b_axis"));
  // An empty v_axis is no reaction on any axis: an empty list per axis.
  std::vector<std::vector<double>> v(a.size());
  if (PyList_Size(v_list) != 0) {
    QV_PY_ASSIGN(v, float_lists_from_list(v_list, "v_axis"));
  }
  QV_PY_ASSIGN(Bounds domain, domain_from_list(dom_list));
  if (!std::isfinite(eps_round))
    return make_py_error(ReportKind::NanInf, "VarCoefTtEvolver: eps_round is non-finite");
  QV_PY_TRY(check_axis_shapes(a, b, v, domain.size()));
  // The checks of the samples walk every one of them: a compute phase.
  QV_PY_ASSIGN(VarCoefTtChernoff built, compute([&]() -> PyResult<VarCoefTtChernoff> {
                 QV_PY_TRY(check_diffusion_positive(a));
                 Result<VarCoefTtChernoff> r = VarCoefTtChernoff::create(std::move(a), std::move(b), std::move(v),
                                                                         std::move(domain), eps_round);
                 if (!r.ok()) return core_error_to_py(r.error());
                 return std::move(r).value();
               }));
  return VarCoefTtEvolverClass::create(cls, std::move(built));
}

constexpr Param kEvolveParams[] = {{"state"}, {"t_final"}, {"n_steps", kRequired, 1}};
constexpr ArgSpec kEvolveSpec{"VarCoefTtEvolver", "evolve", kEvolveParams};

PyResult<Ref> varcoef_tt_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(auto ev, VarCoefTtEvolverClass::borrow_shared(self));
  QV_PY_ASSIGN(auto state, extract_state_mut(args, 0));
  QV_PY_ASSIGN(const double t_final, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
  QV_PY_ASSIGN(const double tau,
               check_evolve_args(t_final, n_steps, ev->ndim(), state->ndim(), "VarCoefTtEvolver.evolve"));
  // The factor of axis j reads the coefficient samples at every mode index.
  for (std::size_t j = 0; j < ev->ndim(); ++j)
    if (state->mode_size(j) != ev->a_axis[j].size()) {
      const std::string jj = format_integer(j);
      return make_py_error(ReportKind::OutOfDomain, "VarCoefTtEvolver.evolve: state's axis " + jj + " has " +
                                                        format_integer(state->mode_size(j)) + " points; a_axis[" +
                                                        jj + "] has " + format_integer(ev->a_axis[j].size()));
    }
  const VarCoefTtChernoff& chernoff = *ev;
  const VarCoefTtChernoff::Plan plan = chernoff.plan(tau);
  QV_PY_TRY(run_tt_steps(*state, n_steps, [&](std::vector<TtCore>& cores, long long& exponent, WorkPoll& poll) {
                           return chernoff.step(cores, plan, exponent, poll);
                         }));
  return Ref::ref(Py_None);
}

PyMethodDef kMethods[] = {
    tt_evolver_ndim_method<VarCoefTtEvolverClass>(),
    fastcall_method<kEvolveSpec, &varcoef_tt_evolve>(
        "evolve", QV_TT_EVOLVE_DOC_HEAD
        "    kind='`OutOfDomain`' if n_j(j) != len(a_axis[j]) for some axis j.\n" QV_TT_EVOLVE_DOC_TAIL),
    {nullptr, nullptr, 0, nullptr}};

const ClassSpec& VarCoefTtEvolverClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "VarCoefTtEvolver",
      .doc = "VarCoefTtEvolver(a_axis, b_axis, v_axis, domain, eps_round)\n--\n\n"
             "Additive-separable variable-coefficient tensor-train evolver: evolves a TtState by\n"
             "exp(tau L), L = sum_j L_j, L_j = d_j(a_j d_j) + b_j d_j + v_j, each coefficient\n"
             "sampled on the periodic grid of its axis (n_j points, spacing\n"
             "(hi_j - lo_j) / (n_j - 1)).\n"
             "\n"
             "A step sweeps the axis factors 0 .. d-2 (tau/2), d-1 (tau), d-2 .. 0 (tau/2) and\n"
             "rounds the train.  Each factor is T(x/2) exp(x abar_j Delta_h) T(x/2): the mean\n"
             "diffusion abar_j exactly in Fourier space, the remainder by a second-order Taylor\n"
             "polynomial of its three-point matrix.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "a_axis : list of list of float\n"
             "    Per-axis diffusion samples, each of length n_j >= 2, all > 0.\n"
             "b_axis : list of list of float\n"
             "    Per-axis drift samples, each of length n_j.\n"
             "v_axis : list of list of float\n"
             "    Per-axis reaction samples, each of length n_j or empty (no reaction on that axis);\n"
             "    an empty list is no reaction on any axis.\n"
             "domain : list of (float, float)\n"
             "    Per-axis (lo, hi) bounds with hi > lo.\n"
             "eps_round : float\n"
             "    Rounding tolerance applied after each step, finite.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`OutOfDomain`' for an empty a_axis, b_axis or domain, a shape mismatch, n_j < 2,\n"
             "    any a <= 0, or a malformed domain.\n"
             "    kind='`NanInf`' for a non-finite coefficient, bound or eps_round.\n"
             "TypeError\n"
             "    If a_axis, b_axis, v_axis or domain is not a list.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &varcoef_tt_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

QV_REGISTER_CLASS(VarCoefTtEvolver, VarCoefTtEvolverClass)
