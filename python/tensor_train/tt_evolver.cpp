// TtEvolver: separable constant-coefficient diffusion with drift and reaction
// on a tensor-train state, evolved in place by Chernoff steps with a rounding
// after every step.  Runs on the calling thread with the interpreter lock released.
#include "binding/entry.hpp"
#include "module/registry.hpp"
#include "tensor_train/tt_chernoff.hpp"
#include "tensor_train/tt_evolver_frame.hpp"
#include "tensor_train/tt_state_arg.hpp"

namespace quorvane::py {

namespace {

// Python binding whose payload is a TtChernoff; tt_evolver_new builds it and evolve borrows it
// shared.
struct TtEvolverClass : ClassBase<TtEvolverClass, TtChernoff> {
  static const ClassSpec& desc();
};

// The signature has no coupling argument, so dom_min, dom_max and eps_round sit at positions 3, 4
// and 5.
constexpr Param kNewParams[] = {{"a"}, {"b"}, {"c"}, {"dom_min"}, {"dom_max"}, {"eps_round"}};
constexpr ArgSpec kNewSpec{"TtEvolver", "__new__", kNewParams};

PyResult<Ref> tt_evolver_new(PyTypeObject* cls, const Args& args) {
  // kNoCoupling takes the coupling slot, so no tuple is converted and the domain and eps_round
  // positions move down by one compared with TtCoupledEvolver.
  QV_PY_ASSIGN(SeparableCoefficients k,
               read_separable_coefficients(args, {0, 1, 2, kNoCoupling, 3, 4, 5}, "TtEvolver"));
  // Lengths are checked after the value checks, so a non-finite b[j] is reported before a b of the
  // wrong length.
  QV_PY_TRY(check_separable_lengths(k, "TtEvolver"));
  // The vectors are moved into the evolver, and c and eps_round are passed by value.
  return TtEvolverClass::create(
      cls, TtChernoff{std::move(k.a), std::move(k.b), std::move(k.domain), k.c, k.eps_round});
}

constexpr Param kEvolveParams[] = {{"state"}, {"t_final"}, {"n_steps", kRequired, 1}};
constexpr ArgSpec kEvolveSpec{"TtEvolver", "evolve", kEvolveParams};

// Validation runs fully before the steps: scalar arguments, the reaction factor, then the step
// check; only after that does run_tt_steps touch a copy of the cores.
PyResult<Ref> tt_evolver_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(auto ev, TtEvolverClass::borrow_shared(self));
  QV_PY_ASSIGN(auto state, extract_state_mut(args, 0));
  QV_PY_ASSIGN(const double t_final, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
  // tau = t_final / n_steps, e.g. t_final = 1 and n_steps = 4 give 0.25; a state with another axis
  // count is refused here.
  QV_PY_ASSIGN(const double tau, check_evolve_args(t_final, n_steps, ev->ndim(), state->ndim(), "TtEvolver.evolve"));
  // Refused when the factor for this tau is <= 0, before any step is taken.
  QV_PY_TRY(check_reaction_factor(ev->reaction_factor(tau), "TtEvolver.evolve"));
  const TtChernoff& chernoff = *ev;
  // A core-level check of the cores against tau; its error is turned into the Python error.
  if (const Status s = chernoff.check_step(state->cores, tau); !s.ok()) return core_error_to_py(s.error());
  // The lambda captures tau by reference and is called n_steps times on the working copy of the
  // cores.
  QV_PY_TRY(run_tt_steps(*state, n_steps, [&](std::vector<TtCore>& cores, long long& exponent, WorkPoll& poll) {
                           return chernoff.step(cores, tau, exponent, poll);
                         }));
  // The result is held in the state itself, so evolve returns None.
  return Ref::ref(Py_None);
}

// Holds ndim and evolve, ended by the all-null sentinel entry that CPython requires.
PyMethodDef kMethods[] = {
    tt_evolver_ndim_method<TtEvolverClass>(),
    fastcall_method<kEvolveSpec, &tt_evolver_evolve>(
        "evolve",
        QV_TT_EVOLVE_DOC_HEAD "    kind='`OutOfDomain`' if the reaction factor 1 + c*tau is <= 0, or if a step shifts\n"
                              "    an axis by 2^52 cells or more (|b_j tau| + 2 sqrt(a_j tau)), beyond which the\n"
                              "    wrapped positions no longer resolve a cell.\n" QV_TT_EVOLVE_DOC_TAIL),
    {nullptr, nullptr, 0, nullptr}};

// The spec is built once, on the first call, and shared by every later call.
const ClassSpec& TtEvolverClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "TtEvolver",
      .doc = "TtEvolver(a, b, c, dom_min, dom_max, eps_round)\n--\n\n"
             "Tensor-train Chernoff evolver for separable diagonal diffusion with drift and\n"
             "reaction, L = sum_j (a_j d_j^2 + b_j d_j) + c, on periodic per-axis grids.\n"
             "\n"
             "One step of size tau maps every mode fibre of axis j by\n"
             "f -> 1/2 f(x + b_j tau) + 1/4 f(x + b_j tau + 2 sqrt(a_j tau))\n"
             "       + 1/4 f(x + b_j tau - 2 sqrt(a_j tau))\n"
             "(local cubic interpolation between grid points), multiplies by 1 + c tau and\n"
             "rounds the train.  Axis j of a state with n points has the spacing\n"
             "(dom_max[j] - dom_min[j]) / (n - 1).\n"
             "\n"
             "Choosing n_steps: the step is first order.  It multiplies a mode cos(k x) of axis j by\n"
             "about cos(k sqrt(a_j tau))^2 where the equation multiplies it by exp(-a_j k^2 tau): a\n"
             "mode with a_j k^2 tau = (m pi)^2 is not damped at all, and for small a_j k^2 tau the\n"
             "amplitude is off by a relative (a_j k^2 t_final) (a_j k^2 tau) / 6.  Take\n"
             "n_steps >= a_j k^2 t_final (a_j k^2 tau <= 1) for the finest mode k the result should\n"
             "damp (for the grid's finest mode, k = pi / h, that is a_j pi^2 t_final / h^2), and more\n"
             "for the modes it should follow closely.  Measured with a = 1 on 64 points of period 1:\n"
             "\n"
             "    cos(16 pi x), t_final = 0.625 (exact amplitude exp(-1579)):\n"
             "        10, 40, 160 steps (a k^2 tau = 158, 39.5, 9.87): amplitude 1.000;\n"
             "        640 steps (a k^2 tau = 2.47) and more: below 1e-29.\n"
             "    cos(6 pi x), t_final = 0.05 (exact amplitude 1.93e-8):\n"
             "        10 steps (a k^2 tau = 1.78): 2.8e-13;  40 (0.44): 4.3e-9;\n"
             "        160 (0.11): 1.36e-8;  640 (0.028): 1.73e-8;  2560: 1.52e-8;  10240: 9.4e-9.\n"
             "The last two show the cubic interpolation between grid points, which damps a mode by\n"
             "an amount per step that does not shrink with tau (of order (k h)^4): beyond some\n"
             "number of steps more steps are worse.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "a : sequence of float\n"
             "    Per-axis diffusion coefficients, finite and >= 0.\n"
             "b : sequence of float\n"
             "    Per-axis drift coefficients, finite; one per axis.\n"
             "c : float\n"
             "    Scalar reaction coefficient, finite.\n"
             "dom_min, dom_max : sequence of float\n"
             "    Per-axis domain bounds, finite, each upper bound above its lower bound; one\n"
             "    pair per axis (surplus upper bounds are ignored).\n"
             "eps_round : float\n"
             "    Relative rounding tolerance, finite (a negative value keeps every singular\n"
             "    value).\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' if a is empty, or b or the domain pairs do not have\n"
             "    the length of a.\n"
             "    kind='`NanInf`' for a non-finite or negative a[j], a non-finite b[j], c or\n"
             "    eps_round, or an invalid domain.\n"
             "TypeError\n"
             "    If an argument does not convert.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &tt_evolver_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class under the Python name TtEvolver.
QV_REGISTER_CLASS(TtEvolver, TtEvolverClass)
