// GridlessEvolver: the gridless three-child Chernoff step on a MeasureState,
// with the histogram merge that keeps the atom count at most voronoi_cap.
// apply and evolve release the interpreter lock and run on the calling thread;
// both predict their atom counts before allocating and refuse a call that
// would build more than kMaxAtoms atoms.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "drift1d/gridless.hpp"
#include "drift1d/measure_state_arg.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Python class wrapping a GridlessEvolver payload; desc() supplies its ClassSpec.
struct GridlessClass : ClassBase<GridlessClass, GridlessEvolver> {
  static const ClassSpec& desc();
};

// voronoi_cap (index 3) defaults to 64 and gaussian_background (index 4) to false.
constexpr Param kNewParams[] = {{"a"}, {"b"}, {"c"}, {"voronoi_cap", kOptional, 1}, {"gaussian_background", kOptional}};
constexpr ArgSpec kNewSpec{"GridlessEvolver", "__new__", kNewParams};

// Checks a, then b, then c, then the cap. The negated form !(isfinite(a) && a >= 0) also rejects a
// NaN a. voronoi_cap = 0 is accepted with gaussian_background, since the cap is then not read.
PyResult<Ref> gridless_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double a, args.f64(0));
  QV_PY_ASSIGN(const double b, args.f64(1));
  QV_PY_ASSIGN(const double c, args.f64(2));
  QV_PY_ASSIGN(const std::size_t cap, args.usize_or(3, 64));
  QV_PY_ASSIGN(const bool background, args.boolean_or(4, false));
  if (!(std::isfinite(a) && a >= 0.0)) return make_py_error(ReportKind::NanInf, "GridlessEvolver: a must be finite >= 0");
  if (!std::isfinite(b)) return make_py_error(ReportKind::NanInf, "GridlessEvolver: b is non-finite");
  if (!std::isfinite(c)) return make_py_error(ReportKind::NanInf, "GridlessEvolver: c is non-finite");
  if (!background && cap == 0) return make_py_error(ReportKind::OutOfDomain, "GridlessEvolver: voronoi_cap must be >= 1");
  const GridlessReduction reduction =
      background ? GridlessReduction::GaussianBackground : GridlessReduction::WeightedVoronoi;
  // Aggregate initialisation: the brace order must match GridlessEvolver's field order.
  return GridlessClass::create(cls, GridlessEvolver{reduction, cap, a, b, c});
}

// The outcome of a step run under the compute fence, kept whole so that its
// error is reported here rather than by the fence's default conversion.
struct StepOutcome {
  Status status;
};

// A step error: an overflow to a non-finite result (and an interrupt) as the
// core conversion reports it, every refusal of the step itself as kind
// OutOfDomain with the error's display text.
PendingError step_error(const CoreError& e) {
  // Interrupts and the non-finite-result error go through the core conversion, which gives NanInf
  // per the docstrings. The match compares message text with strcmp, so the core must report
  // exactly kNonFiniteResultMessage; a null text falls through to the next line.
  if (is_interrupted(e) || (e.text != nullptr && std::strcmp(e.text, kNonFiniteResultMessage) == 0))
    return core_error_to_py(e);
  // Every other step failure, such as a non-finite merged cell weight, becomes OutOfDomain
  // carrying the core error's text.
  return make_py_error(ReportKind::OutOfDomain, e.display());
}

// CflViolated for a step whose reaction factor 1 + tau·c would be negative
// (c < 0, tau·|c| > 1: every step would flip the weights' signs); `where`
// names the call, `tau_text` how tau came about and `passes` what passes.
PendingError reaction_refusal(const char* where, const GridlessEvolver& ev, double tau, const std::string& tau_text,
                              const std::string& passes) {
  // Only called when the step was refused for a negative c, so tau * -c equals tau·|c|. For
  // example, c = -2 and tau = 0.75 give 1.5, and the message names tau <= 0.5.
  return make_py_error(ReportKind::CflViolated,
                       std::string(where) + ": tau\u00b7|c| = " + format_shortest(tau * -ev.c) +
                           " exceeds 1, where the reaction factor 1 + tau\u00b7c turns negative (" + tau_text +
                           format_shortest(tau) + ", c = " + format_shortest(ev.c) + "); " + passes + " passes");
}

// "n_steps >= N", or no count when none below 2^63 passes.
std::string steps_text(std::uint64_t n) {
  // The uint64 maximum is the sentinel for "no step count passes".
  if (n == std::numeric_limits<std::uint64_t>::max()) return "no n_steps below 2^63";
  return "n_steps >= " + format_count(n);
}

// Runs the step inside compute. compute's own failures come out through QV_PY_ASSIGN, while the
// Status the step returns is carried inside StepOutcome and mapped by step_error.
template <class Fn>
PyResult<void> run_step(Fn&& body) {
  QV_PY_ASSIGN(StepOutcome r, compute([&] { return StepOutcome{body()}; }));
  if (!r.status.ok()) return step_error(r.status.error());
  return {};
}

constexpr Param kApplyParams[] = {{"tau"}, {"src"}, {"dst"}};
constexpr ArgSpec kApplySpec{"GridlessEvolver", "apply", kApplyParams};

// The evolver and src are shared borrows and dst is exclusive, so passing the same measure as src
// and dst fails at the exclusive borrow. Every refusal below happens before compute, which leaves
// dst untouched.
PyResult<Ref> gridless_apply(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GridlessEvolver> ev, GridlessClass::borrow_shared(self));
  QV_PY_ASSIGN(const double tau, args.f64(0));
  QV_PY_ASSIGN(Shared<MeasureState> src, extract_measure_state_ref(args, 1));
  QV_PY_ASSIGN(Exclusive<MeasureState> dst, extract_measure_state_mut(args, 2));
  if (!(std::isfinite(tau) && tau >= 0.0))
    return make_py_error(ReportKind::OutOfDomain, "GridlessEvolver.apply: tau must be finite >= 0");
  // Refuses tau·|c| > 1 when c < 0. The message names max_reaction_step(c), the largest tau that
  // passes.
  if (!reaction_step_admissible(ev->c, tau))
    return reaction_refusal("GridlessEvolver.apply", *ev, tau, "tau = ",
                            "tau <= " + format_shortest(max_reaction_step(ev->c)));
  // Predicts the atom count one step from src's current count would produce, before anything is
  // allocated.
  if (!ev->steps_within_atom_limit(src->diracs.size(), 1))
    return make_py_error(ReportKind::OutOfDomain, "GridlessEvolver.apply: the step would create more than " +
                                                      format_integer(kMaxAtoms) + " atoms");
  QV_PY_TRY(run_step([&] { return ev->step(*src, *dst, tau); }));
  return Ref::ref(Py_None);
}

constexpr Param kEvolveParams[] = {{"state"}, {"t_final"}, {"n_steps", kRequired, 1}};
constexpr ArgSpec kEvolveSpec{"GridlessEvolver", "evolve", kEvolveParams};

PyResult<Ref> gridless_evolve(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<GridlessEvolver> ev, GridlessClass::borrow_shared(self));
  QV_PY_ASSIGN(Exclusive<MeasureState> state, extract_measure_state_mut(args, 0));
  QV_PY_ASSIGN(const double t_final, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "GridlessEvolver.evolve: n_steps must be >= 1");
  if (!(std::isfinite(t_final) && t_final >= 0.0))
    return make_py_error(ReportKind::OutOfDomain, "GridlessEvolver.evolve: t_final must be finite >= 0");
  // For example, c = -1 and t_final = 100 in 16 steps give tau = 6.25, which is refused. The
  // message then names the fewest steps that keep tau·|c| <= 1, here 100.
  if (const double tau = t_final / static_cast<double>(n_steps); !reaction_step_admissible(ev->c, tau))
    return reaction_refusal("GridlessEvolver.evolve", *ev, tau, "tau = t_final / n_steps = ",
                            steps_text(reaction_steps_needed(ev->c, t_final)));
  // The atom prediction covers all n_steps from the state's current count, so a run that would
  // pass kMaxAtoms is refused before the first step.
  if (!ev->steps_within_atom_limit(state->diracs.size(), n_steps))
    return make_py_error(ReportKind::OutOfDomain, "GridlessEvolver.evolve: the steps would create more than " +
                                                      format_integer(kMaxAtoms) + " atoms");
  // The evolver steps between its own scratch measures; per the docstring, state is replaced only
  // when every step succeeded.
  QV_PY_TRY(run_step([&] { return ev->evolve(*state, t_final, n_steps); }));
  return Ref::ref(Py_None);
}

// A CPython method table, ended by the null sentinel entry. The docstrings spell out 67108864 as a
// literal, so a change to kMaxAtoms has to be copied into them by hand.
PyMethodDef kMethods[] = {
    fastcall_method<kApplySpec, &gridless_apply>(
        "apply",
        "apply($self, tau, src, dst)\n--\n\n"
        "One Chernoff step of size tau from the measure src into the measure dst.\n"
        "\n"
        "Every atom (x, w) of src becomes (x + h, w/4), (x - h, w/4), (x + k, w/2) with\n"
        "h = 2 sqrt(a tau), k = 2 b tau; the atoms that share a histogram cell are then\n"
        "merged into one atom at their weighted mean (keeping each\n"
        "cell's total weight and first moment; a cell whose weights cancel leaves no\n"
        "atom), and the weights are multiplied by 1 + tau c.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tau : float\n"
        "    The step size, finite and >= 0.\n"
        "src : MeasureState\n"
        "    The measure to step from; read only.\n"
        "dst : MeasureState\n"
        "    The measure overwritten with the result; must not be src.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if tau is negative or not finite, if the step would create\n"
        "    more than 67108864 atoms, or if a merged cell weight is not finite.\n"
        "    kind='`CflViolated`' if c < 0 and tau |c| > 1 (the message names the largest tau\n"
        "    that passes).\n"
        "    kind='`NanInf`' if a resulting position or weight would overflow.\n"
        "    dst is left unchanged on every failure.\n"
        "TypeError\n"
        "    If src or dst is not a MeasureState.\n"
        "RuntimeError\n"
        "    If a measure is in use by another call (also when src is dst).\n"),
    fastcall_method<kEvolveSpec, &gridless_evolve>(
        "evolve",
        "evolve($self, state, t_final, n_steps)\n--\n\n"
        "Evolve state in place by n_steps Chernoff steps of size t_final / n_steps.\n"
        "\n"
        "Equal to n_steps chained ``apply`` calls; the steps alternate between two\n"
        "scratch measures and state is replaced only when all of them succeeded.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "state : MeasureState\n"
        "    The measure to evolve.\n"
        "t_final : float\n"
        "    The time span, finite and >= 0.\n"
        "n_steps : int\n"
        "    The number of steps, >= 1.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if n_steps is 0 (checked first), t_final is negative or not\n"
        "    finite, the steps would create more than 67108864 atoms, or a merged cell\n"
        "    weight is not finite.\n"
        "    kind='`CflViolated`' if c < 0 and tau |c| > 1, tau = t_final / n_steps (the\n"
        "    message names the fewest n_steps that pass).\n"
        "    kind='`NanInf`' if a resulting position or weight would overflow.\n"
        "    The state is unchanged on every failure.\n"
        "TypeError\n"
        "    If state is not a MeasureState.\n"
        "RuntimeError\n"
        "    If state is in use by another call.\n" QV_INTERRUPT_RAISES_DOC("the state is")),
    {nullptr, nullptr, 0, nullptr}};

const ClassSpec& GridlessClass::desc() {
  // A function-local static, so the spec is built once on the first call (thread-safe
  // initialisation in C++11 and later) and shared afterwards.
  static const ClassSpec s = make_spec({
      .name = "GridlessEvolver",
      .doc = "GridlessEvolver(a, b, c, voronoi_cap=64, gaussian_background=False)\n--\n\n"
             "Gridless particle-ensemble Chernoff evolver of u_t = a u_xx + b u_x + c u on\n"
             "the line (D = 1), advancing a ``MeasureState``.\n"
             "\n"
             "One step maps each atom by the three-branch kernel\n"
             "(x, w) -> (x + h, w/4) + (x - h, w/4) + (x + k, w/2), h = 2 sqrt(a tau),\n"
             "k = 2 b tau, merges atoms into at most voronoi_cap histogram cells and\n"
             "multiplies the weights by 1 + tau c.\n"
             "\n"
             "Step limit.  With c < 0 every step needs tau |c| <= 1: beyond it the factor\n"
             "1 + tau c is negative, so the measure flips sign every step and its mass grows\n"
             "like |1 + tau c|**n_steps (3.3e11 for delta_0, a = 0.5, c = -1, t = 100 in 16\n"
             "steps, where the exact mass is 3.7e-44).  ``apply`` and ``evolve`` refuse such\n"
             "steps with kind CflViolated, naming the largest tau or the fewest n_steps that\n"
             "pass, and leave every measure unchanged.  Within the limit the mass is\n"
             "(1 + tau c)**n_steps, first order in tau towards exp(c t).\n"
             "\n"
             "Merging and the variance.  A merge keeps each cell's mass and mean (first\n"
             "moment) exactly but replaces the atoms of a cell by one atom at their mean,\n"
             "dropping the spread inside the cell: every merge lowers the variance, and more\n"
             "steps mean more merges.  Measured from delta_0 with a = 0.5, b = 0.3, c = 0 to\n"
             "t = 1 (exact variance 1), the relative error of the variance:\n"
             "\n"
             "    n_steps        4        16       64       256      1024     4096\n"
             "    cap 64     +2.3e-2  +3.9e-4  -4.2e-2  -0.36    -0.49    -0.52\n"
             "    cap 256    +2.3e-2  +5.6e-3  +1.0e-5  -2.6e-2  -0.35    -0.48\n"
             "    cap 1024   +2.3e-2  +5.6e-3  +1.3e-3  +7.3e-7  -2.2e-2  -0.37\n"
             "    cap 4096   +2.3e-2  +5.6e-3  +1.4e-3  +9.0e-5  +4.6e-8  +2.8e-9\n"
             "\n"
             "The positive entries are the step's own error, b**2 tau / (2 a) before merging\n"
             "sets in; once n_steps approaches the cap the merges dominate (about -2% at\n"
             "n_steps = cap, -35% at 4 cap).  Keep n_steps at most about cap / 4, or raise\n"
             "voronoi_cap, when the spread matters; mass and mean stay exact to rounding.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "a : float\n"
             "    Diffusion coefficient, finite and >= 0.\n"
             "b : float\n"
             "    Drift coefficient, finite.\n"
             "c : float\n"
             "    Reaction coefficient, finite.\n"
             "voronoi_cap : int, default 64\n"
             "    The most atoms the merge of a step leaves, >= 1.\n"
             "gaussian_background : bool, default False\n"
             "    True: nothing is merged and\n"
             "    the atom count triples every step (voronoi_cap is then not read).\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`NanInf`' for a non-finite or negative a, or a non-finite b or c.\n"
             "    kind='`OutOfDomain`' for voronoi_cap = 0 without gaussian_background.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &gridless_new>,
  });
  // Every call returns the same ClassSpec object.
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class with the module under the name GridlessEvolver.
QV_REGISTER_CLASS(GridlessEvolver, GridlessClass)
