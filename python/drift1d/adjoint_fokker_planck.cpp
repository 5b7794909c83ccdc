// AdjointFokkerPlanckV8: the four-child adjoint push of a Dirac measure given
// as two float arrays.  step and the observables read the arrays and run the
// push or the sum with the interpreter lock released.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "drift1d/adjoint_fokker_planck.hpp"
#include "drift1d/measure_state_arg.hpp"
#include "foundation/finite.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// The object stores the AdjointFokkerPlanck value itself, with its a, b and c, and holds no
// measure. Each call gets the atoms as arrays and returns new arrays.
struct AdjointFpClass : ClassBase<AdjointFpClass, AdjointFokkerPlanck> {
  static const ClassSpec& desc();
};

constexpr Param kNewParams[] = {{"a"}, {"b"}, {"c"}};
constexpr ArgSpec kNewSpec{"AdjointFokkerPlanckV8", "__new__", kNewParams};

// AdjointFokkerPlanck::create validates the three coefficients. A NaN or a negative a comes back
// as its core error, and only a valid value is copied into the new object.
PyResult<Ref> adjoint_fp_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double a, args.f64(0));
  QV_PY_ASSIGN(const double b, args.f64(1));
  QV_PY_ASSIGN(const double c, args.f64(2));
  Result<AdjointFokkerPlanck> core = AdjointFokkerPlanck::create(a, b, c);
  if (!core.ok()) return core_error_to_py(core.error());
  return AdjointFpClass::create(cls, core.value());
}

// The measure of held positions and weights of equal length, without the
// interpreter lock; the copies are dropped once the atoms are built.
Result<MeasureState> held_measure(HeldF64& positions, HeldF64& weights) {
  QV_ASSIGN_OR_RETURN(const std::vector<double> x, positions.take());
  QV_ASSIGN_OR_RETURN(const std::vector<double> w, weights.take());
  return MeasureState::from_arrays(x, w);
}

// n_steps sits at index 3 with default 1, the same default that usize_or uses in adjoint_fp_step.
constexpr Param kStepParams[] = {{"tau"}, {"positions"}, {"weights"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kStepSpec{"AdjointFokkerPlanckV8", "step", kStepParams};

// Scalar checks all run before the arrays are held: tau's range, then n_steps, then the reaction
// limit. Then come the length match, the atom limit and the push. A bad tau is therefore reported
// even when positions is not a sequence.
PyResult<Ref> adjoint_fp_step(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<AdjointFokkerPlanck> fp, AdjointFpClass::borrow_shared(self));
  QV_PY_ASSIGN(const double tau, args.f64(0));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(3, 1));
  if (!(std::isfinite(tau) && tau > 0.0)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and > 0");
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  // With c < 0 and tau·|c| > 1 the mass factor 1 + tau·c is negative: every
  // step would flip the measure's sign and scale its mass by |1 + tau·c|.
  if (!reaction_step_admissible(fp->c, tau))
    return make_py_error(ReportKind::CflViolated,
                         "AdjointFokkerPlanckV8.step: tau\u00b7|c| = " + format_shortest(tau * -fp->c) +
                             " exceeds 1, where the mass factor 1 + tau\u00b7c turns negative (tau = " +
                             format_shortest(tau) + ", c = " + format_shortest(fp->c) +
                             "); tau <= " + format_shortest(max_reaction_step(fp->c)) + " passes");
  QV_PY_ASSIGN(HeldAtoms held, hold_atoms(args.get(1), args.get(2)));
  HeldF64& positions = held.positions;
  HeldF64& weights = held.weights;
  if (positions.size() != weights.size())
    return make_py_error(ReportKind::GridMismatch, "len(positions) must equal len(weights)");
  // The result has len(positions) * 4**n_steps atoms. One atom with 13 steps gives 4**13 =
  // 67108864, which the docstring allows. Two atoms with 13 steps, or one with 14, exceed it and
  // are refused before any work.
  if (!AdjointFokkerPlanck::push_within_atom_limit(positions.size(), n_steps))
    return make_py_error(ReportKind::OutOfDomain,
                         "AdjointFokkerPlanckV8.step: len(positions) * 4**n_steps exceeds the limit of " +
                             format_integer(kMaxAtoms) + " atoms");
  // The shared borrow fp stays held while the push runs without the interpreter lock. The
  // measure's atoms are moved into push, so they are not copied again.
  QV_PY_ASSIGN(const std::vector<DiracAtom> atoms, compute([&]() -> Result<std::vector<DiracAtom>> {
                 QV_ASSIGN_OR_RETURN(MeasureState m, held_measure(positions, weights));
                 return fp->push(std::move(m.diracs), tau, n_steps);
               }));
  // Splits the pushed atoms into the two result arrays, keeping the four-children order that push
  // produced.
  return atoms_to_arrays(atoms);
}

constexpr Param kObservableParams[] = {{"positions"}, {"weights"}};
constexpr ArgSpec kSecondMomentSpec{"AdjointFokkerPlanckV8", "second_moment", kObservableParams};
constexpr ArgSpec kTotalVariationSpec{"AdjointFokkerPlanckV8", "total_variation", kObservableParams};

// One observable of the measure given as arrays, an O(atoms) sum without the
// interpreter lock, every pass over the atoms polled.  Finite input whose sum
// overflows is refused; non-finite input gives its non-finite sum.
template <Result<double> (*Observable)(std::span<const DiracAtom>, WorkPoll&)>
PyResult<Ref> adjoint_fp_observable(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<AdjointFokkerPlanck> fp, AdjointFpClass::borrow_shared(self));
  QV_PY_ASSIGN(HeldAtoms held, hold_atoms(args.get(0), args.get(1)));
  HeldF64& positions = held.positions;
  HeldF64& weights = held.weights;
  // Unlike step, there is no atom limit here, because the sum does not grow the measure.
  if (positions.size() != weights.size())
    return make_py_error(ReportKind::GridMismatch, "len(positions) != len(weights)");
  QV_PY_ASSIGN(const double v, compute([&]() -> Result<double> {
                 QV_ASSIGN_OR_RETURN(const MeasureState m, held_measure(positions, weights));
                 WorkPoll poll;
                 QV_ASSIGN_OR_RETURN(const double s, Observable(m.diracs, poll));
                 // A finite sum is returned at once. Otherwise the input is scanned, and only
                 // finite input turns a non-finite sum into an error. For example, two weights of
                 // 1e308 give total variation inf and raise NanInf, while a NaN weight returns
                 // NaN. Likewise, x = 1e200 overflows x**2 in second_moment and is refused.
                 if (std::isfinite(s)) return s;
                 QV_ASSIGN_OR_RETURN(const bool finite_input, atoms_finite(m.diracs));
                 if (finite_input) QV_TRY(check_finite_result(s));
                 return s;
               }));
  return Ref::steal(PyFloat_FromDouble(v));
}

// Named constexpr pointers select the overload taking a WorkPoll, so each can be used as a
// template argument in kMethods.
constexpr Result<double> (*kSecondMoment)(std::span<const DiracAtom>, WorkPoll&) = &second_moment;
constexpr Result<double> (*kTotalVariation)(std::span<const DiracAtom>, WorkPoll&) = &total_variation;

// Builds the shared docstring for both observables, with the method name and a one-line
// description spliced in. It is undefined right after kMethods.
#define QV_ADJOINT_FP_OBSERVABLE_DOC(name, what)                                  \
  name "($self, positions, weights)\n--\n\n" what                                 \
       "\n"                                                                       \
       "Parameters\n"                                                             \
       "----------\n"                                                             \
       "positions : numpy.ndarray[float64] or sequence of float\n"                \
       "    The atom positions.\n"                                                \
       "weights : numpy.ndarray[float64] or sequence of float\n"                  \
       "    The signed atom weights, as many as positions (both may be empty).\n" \
       "\n"                                                                       \
       "Returns\n"                                                                \
       "-------\n"                                                                \
       "float\n"                                                                  \
       "\n"                                                                       \
       "Raises\n"                                                                 \
       "------\n"                                                                 \
       "QuorvaneError\n"                                                          \
       "    kind='`GridMismatch`' if the lengths differ.\n"                       \
       "    kind='`NanInf`' if the sum of finite values overflows.\n"             \
       "TypeError\n"                                                              \
       "    If positions or weights is not a sequence of numbers.\n"

// Null-terminated method table. step and both observables are instance methods parsed by their
// ArgSpec.
PyMethodDef kMethods[] = {
    fastcall_method<kStepSpec, &adjoint_fp_step>(
        "step",
        "step($self, tau, positions, weights, n_steps=1)\n--\n\n"
        "Apply n_steps adjoint steps to the measure sum_i weights[i] delta_{positions[i]}.\n"
        "\n"
        "Each atom is replaced by four children, in this order:\n"
        "(x + h, w/4), (x - h, w/4), (x + k, w/2), (x, tau c w), h = 2 sqrt(a tau),\n"
        "k = 2 b tau.  The push and the copy into the result arrays run with the\n"
        "interpreter lock released.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tau : float\n"
        "    The step size, finite and > 0.\n"
        "positions : numpy.ndarray[float64] or sequence of float\n"
        "    The atom positions.\n"
        "weights : numpy.ndarray[float64] or sequence of float\n"
        "    The signed atom weights, as many as positions.\n"
        "n_steps : int, default 1\n"
        "    The number of steps, >= 1; len(positions) * 4**n_steps must not exceed\n"
        "    67108864 (13 steps from one atom).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "positions : numpy.ndarray[float64]\n"
        "    len(positions) * 4**n_steps positions (empty input gives empty arrays).\n"
        "weights : numpy.ndarray[float64]\n"
        "    The weights in the same order.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if tau <= 0 or not finite, n_steps is 0, or the result\n"
        "    would hold more than 67108864 atoms.\n"
        "    kind='`CflViolated`' if c < 0 and tau |c| > 1 (the message names the largest tau\n"
        "    that passes).\n"
        "    kind='`GridMismatch`' if the lengths differ.\n"
        "    kind='`NanInf`' if finite input would give a non-finite position or weight.\n"
        "TypeError\n"
        "    If positions or weights is not a sequence of numbers.\n" QV_INTERRUPT_RAISES_DOC("the input is")),
    fastcall_method<kSecondMomentSpec, &adjoint_fp_observable<kSecondMoment>>(
        "second_moment", QV_ADJOINT_FP_OBSERVABLE_DOC("second_moment",
                                                      "The second moment <x**2, rho> = sum of x_i**2 * w_i.\n")),
    fastcall_method<kTotalVariationSpec, &adjoint_fp_observable<kTotalVariation>>(
        "total_variation",
        QV_ADJOINT_FP_OBSERVABLE_DOC("total_variation", "The total-variation norm ||rho||_TV = sum of |w_i|.\n")),
    {nullptr, nullptr, 0, nullptr}};

#undef QV_ADJOINT_FP_OBSERVABLE_DOC

// Built once on first use as a function-local static. Only tp_new is installed, with no mp_length
// entry, so the objects do not support len().
const ClassSpec& AdjointFpClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "AdjointFokkerPlanckV8",
      .doc = "AdjointFokkerPlanckV8(a, b, c)\n--\n\n"
             "The adjoint Fokker-Planck Chernoff step on measures over the line, with a flat\n"
             "two-array interface: the measure is passed as positions and weights and no\n"
             "measure object crosses the boundary.\n"
             "\n"
             "Each Dirac delta_x is pushed to four children\n"
             "1/4 delta_{x+h} + 1/4 delta_{x-h} + 1/2 delta_{x+k} + tau c delta_x,\n"
             "h = 2 sqrt(a tau), k = 2 b tau: the mass is multiplied by 1 + tau c and the atom\n"
             "count grows by a factor of 4 per step; nothing is merged.  Scope: D = 1 with\n"
             "constant coefficients; the forward counterpart is the Brownian diffusion kernel.\n"
             "\n"
             "Step limit.  With c < 0 a step needs tau |c| <= 1: beyond it the mass factor\n"
             "1 + tau c is negative and the pushed mass flips sign and grows (from one atom with\n"
             "c = -1 and tau = 6.25: 760 after 4 steps, 4.4e8 after 12, total variation 2.1e10),\n"
             "so ``step`` refuses it with kind CflViolated naming the largest tau that passes.\n"
             "Within the limit the fourth child is still negative: the mass follows\n"
             "(1 + tau c)**n_steps while the total variation grows like (1 + tau |c|)**n_steps.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "a : float\n"
             "    Diffusion coefficient, finite and >= 0.\n"
             "b : float\n"
             "    Drift coefficient, finite.\n"
             "c : float\n"
             "    Reaction coefficient, finite (mass factor 1 + tau c).\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`NanInf`' if a, b or c is NaN or infinite.\n"
             "    kind='`OutOfDomain`' if a < 0.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &adjoint_fp_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the type under the Python name AdjointFokkerPlanckV8.
QV_REGISTER_CLASS(AdjointFokkerPlanckV8, AdjointFpClass)
