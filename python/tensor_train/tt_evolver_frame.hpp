// What the tensor-train evolver classes share: the reading of the separable
// coefficients (a, b, c, dom_min, dom_max, eps_round), the checks of evolve's
// scalar arguments, and the step loop that works on a copy of the cores and
// swaps it into the state only when every step succeeded.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/quorvane_error.hpp"
#include "module/state_docs.hpp"
#include "tensor_train/tt_evolve.hpp"
#include "tensor_train/tt_state_arg.hpp"

namespace quorvane::py {

// Docstring of the evolvers' evolve method up to its Raises section; each
// class appends its QuorvaneError lines, then QV_TT_EVOLVE_DOC_TAIL.
#define QV_TT_EVOLVE_DOC_HEAD                                                         \
  "evolve($self, state, t_final, n_steps)\n--\n\n"                                   \
  "Evolve the state in place for time t_final by n_steps Chernoff steps.\n"          \
  "\n"                                                                               \
  "Each step of tau = t_final / n_steps applies the factors and rounds the train at\n" \
  "eps_round.  On failure the state is left unchanged.\n"                            \
  "\n"                                                                               \
  "Parameters\n"                                                                     \
  "----------\n"                                                                     \
  "state : TtState\n"                                                                \
  "    The mutable carrier: a rank-1 initial condition or a previous result, with\n" \
  "    ndim() axes.\n"                                                               \
  "t_final : float\n"                                                                \
  "    Total time, finite and >= 0.\n"                                               \
  "n_steps : int\n"                                                                  \
  "    Number of steps, >= 1.\n"                                                     \
  "\n"                                                                               \
  "Returns\n"                                                                        \
  "-------\n"                                                                        \
  "None\n"                                                                           \
  "\n"                                                                               \
  "Raises\n"                                                                         \
  "------\n"                                                                         \
  "QuorvaneError\n"                                                                  \
  "    kind='`OutOfDomain`' if n_steps is 0, t_final is negative or not finite, or\n" \
  "    the state has another number of axes.\n"
#define QV_TT_EVOLVE_DOC_TAIL                                                               \
  "    kind='`NanInf`' if an entry of the result lies beyond the largest double (the text\n"  \
  "    ends in inf or -inf), so that an overflow never comes back as inf or as zeros, or if\n" \
  "    a step's coefficients turn finite data into NaN or inf.  The steps carry the state's\n" \
  "    scale as a power of two beside the cores and write it into them only at the end, so\n" \
  "    every result whose entries are doubles is computed, also where the train's norm\n"     \
  "    (which the rounding leaves in the last core) or a reaction factor exceeds the\n"       \
  "    largest double, and s times the state evolves to s times the result (bit for bit\n"   \
  "    for a power of two s) as long as its entries stay doubles.  Measured on 3-axis\n"     \
  "    states: a result whose largest entry is 0.999 times the largest double equals, bit\n" \
  "    for bit, the evolution of the data divided by 2^64, multiplied back; at 1.001 times\n" \
  "    it is refused.  Entries below the smallest double come back as 0.  Overflow is\n"     \
  "    decided on the entries as inner_separable computes them: at once from a bound when\n" \
  "    the largest entries lie well inside the range (for rank 1 farther than about\n"      \
  "    10d 2^-52 relative below the top), else by a search of the entries near it, which a\n" \
  "    single chain of largest values ends for rank 1: one pass over the slices also for 14\n" \
  "    axes of 8 points whose every entry is (1 - 1e-10) or 1 times the largest double.\n"   \
  "    For rank above 1 the bound can exceed the largest entry by a factor that grows with\n" \
  "    the number of axes: on nearly flat data of rank 3 (slices 1 + 1e-4 cos after a\n"    \
  "    coupled step) about 2^3 on 8 axes of 8 points, 2^5 on 12, 2^8 on 16; 2^10 on 24\n"   \
  "    axes of 3 points.  Where the bound reaches the top over very many entries, which it\n" \
  "    cannot tell apart, they are searched with a budget of about 64 passes over the\n"     \
  "    train (a fixed multiple of one step at any number of axes); a result the search\n"    \
  "    cannot decide within it is refused (kind='`OutOfDomain`', \"the entries of the\n"     \
  "    result could not be shown to lie within the double range ...\"), never accepted,\n"  \
  "    so a result whose largest entry lies up to that factor below the largest double\n"   \
  "    may be refused (on that data: above 0.13 times it on 8 axes, 0.026 on 12, 0.0034\n"  \
  "    on 16).  The text ends in the power of two by which the state, scaled, passes at\n"  \
  "    once (at 0.9 times the largest double: 2^-5 = 0.03125 on 9 axes of 8 points, 2^-7\n" \
  "    on 12).\n"                                                                            \
  "TypeError\n"                                                                              \
  "    If state is not a TtState.\n"                                                         \
  "KeyboardInterrupt\n"                                                                      \
  "    On Ctrl-C (or another signal handler raising), between two steps or inside one (its\n" \
  "    factors and its rounding poll as they go); the state is left unchanged.\n"

// ndim(): the evolver payload's number of axes, under a shared borrow.
template <class Class>
PyResult<Ref> tt_evolver_ndim_body(PyObject* self) {
  QV_PY_ASSIGN(auto ev, Class::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(ev->ndim()));
}

template <class Class>
constexpr PyMethodDef tt_evolver_ndim_method() {
  return noargs_method<&tt_evolver_ndim_body<Class>>("ndim",
                                                     "ndim($self)\n--\n\n"
                                                     "Number of axes the evolver was built for.\n"
                                                     "\n"
                                                     "Returns\n"
                                                     "-------\n"
                                                     "int\n");
}

// The per-axis constant coefficients of TtEvolver and TtCoupledEvolver.
struct SeparableCoefficients {
  std::vector<double> a;
  std::vector<double> b;
  double c = 0.0;
  std::vector<std::pair<double, double>> domain;  // pairs formed up to the shorter bound list
  std::size_t dom_min_len = 0;                      // the lengths of the bound lists given
  std::size_t dom_max_len = 0;
  double eps_round = 0.0;
};

// Positions of the arguments in the constructor's signature; `coupling` is
// the position of a tuple argument converted between c and dom_min, or
// kNoCoupling.
struct SeparableArgPositions {
  std::size_t a, b, c, coupling, dom_min, dom_max, eps_round;
};
inline constexpr std::size_t kNoCoupling = static_cast<std::size_t>(-1);

// Converts the arguments in signature order (argument errors name the
// parameter), then checks, with `cls` as the message prefix:
//   GridMismatch "{cls}: axis list is empty"
//   NanInf "{cls}: c or eps_round is non-finite"
//   NanInf "{cls}: a[{k}] must be finite >= 0"
//   NanInf "{cls}: b[{j}] is non-finite"
//   NanInf "{cls}: domain[{k}] invalid"      (unless lo, hi finite and lo < hi)
PyResult<SeparableCoefficients> read_separable_coefficients(const Args& args, const SeparableArgPositions& at,
                                                            const char* cls);

// GridMismatch "{cls}: b has 3 values; a has 2 (one per axis)" unless b has
// the length of a, then the same naming the shorter of dom_min and dom_max
// unless there is one domain pair per axis (a surplus in the longer list is
// not read).
PyResult<void> check_separable_lengths(const SeparableCoefficients& k, const char* cls);

// The scalar arguments of evolve, checked in this order (OutOfDomain, `where`
// the message prefix, e.g. "TtEvolver.evolve"):
//   "{where}: n_steps must be >= 1", "{where}: t_final must be finite >= 0",
//   "{where}: state has 3 axes; this evolver takes 2".
// Returns tau = t_final / n_steps.
PyResult<double> check_evolve_args(double t_final, std::size_t n_steps, std::size_t evolver_ndim,
                                   std::size_t state_ndim, const char* where);

// OutOfDomain "{where}: reaction factor 1 + c*tau must be > 0" when the
// factor would flip the sign of the state or erase it.
PyResult<void> check_reaction_factor(double factor, const char* where);

// Runs step(cores, exponent, poll) n_steps times on a copy of the state's cores
// kept as cores * 2^exponent (with the interpreter lock released, see
// evolve_tt_copy) and swaps the copy in only at the end; any failure leaves
// the state as it was: a step's output holding NaN or inf, or a result entry
// beyond the double range ([NanInf] "the result is not finite (overflow from
// finite input): {value}", or "all values must be finite (no NaN/Inf): {value}"
// when the state held NaN or inf), an interrupt between or inside the steps
// (the signal handler's exception, e.g. KeyboardInterrupt), an internal fault
// (the Panic-kind error) or a failed allocation (MemoryError).
template <class Step>
PyResult<void> run_tt_steps(TtState& state, std::size_t n_steps, Step&& step) {
  QV_PY_ASSIGN(std::vector<TtCore> work, compute([&] { return evolve_tt_copy(state.cores, n_steps, step); }));
  state.cores.swap(work);
  return {};
}

}  // namespace quorvane::py
