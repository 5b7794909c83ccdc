// MeasureState: a signed measure on the line as weighted Dirac atoms.  Only
// the atoms as arrays and scalar observables cross into Python.  The
// constructor checks the atoms without the interpreter lock (a new measure is
// not yet shared), and marginal copies them into its arrays without it: its
// shared borrow makes the gridless evolver's calls, which borrow a measure
// exclusively, fail at once instead of overwriting the atoms meanwhile.  The
// observables keep the lock.
#include "drift1d/measure_state_arg.hpp"

#include <cmath>
#include <vector>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "foundation/finite.hpp"

namespace quorvane::py {

namespace {

// Binds MeasureState as the object payload. desc gives the Python type's spec, and the extract_
// functions below borrow through this class.
struct MeasureStateClass : ClassBase<MeasureStateClass, MeasureState> {
  static const ClassSpec& desc();
};

}  // namespace

// Positions are read first because the weights' type-error message states the expected count. With
// 3 positions, it asks for 3 floats, one per position. The returned pair holds both inputs, and
// their values are taken later, off the lock.
PyResult<HeldAtoms> hold_atoms(PyObject* positions, PyObject* weights) {
  QV_PY_ASSIGN(HeldF64 x, hold_f64(positions, [](PyObject* o) { return extract_named_floats(o, "positions"); }));
  const std::string wanted = floats_wanted("weights", format_integer(x.size()), "one per position");
  QV_PY_ASSIGN(HeldF64 w, hold_f64(weights, [&](PyObject* o) { return f64_sequence_or_type_error(o, wanted); }));
  return HeldAtoms{std::move(x), std::move(w)};
}

namespace {

constexpr Param kNewParams[] = {{"positions"}, {"weights"}, {"dim", kRequired, 1}};
constexpr ArgSpec kNewSpec{"MeasureState", "__new__", kNewParams};

PyResult<Ref> measure_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(HeldAtoms held, hold_atoms(args.get(0), args.get(1)));
  HeldF64& positions_held = held.positions;
  HeldF64& weights_held = held.weights;
  // dim is read only after both arrays have been accepted, so a bad positions or weights argument
  // raises before a bad dim does.
  QV_PY_ASSIGN(const std::size_t dim, args.usize(2));
  if (dim != 1)
    return make_py_error(ReportKind::Unsupported, "dim = " + format_integer(dim) + "; a measure on the line has dim = 1");
  const std::size_t n_positions = positions_held.size(), n_weights = weights_held.size();
  // An empty input is reported before a length mismatch. With 0 positions and 2 weights, the
  // message names positions; when both are empty, it also names positions.
  if (n_positions == 0 || n_weights == 0)
    return make_py_error(ReportKind::GridMismatch, std::string(n_positions == 0 ? "positions" : "weights") +
                                                       " has 0 values; a measure needs at least 1 atom");
  // The lengths match from here on, so the loop below can index both arrays with the same i.
  if (n_positions != n_weights)
    return make_py_error(ReportKind::GridMismatch, "positions has " + format_counted(n_positions, "value", "values") +
                                                       " and weights has " + format_integer(n_weights) +
                                                       "; every atom takes one of each");
  // The copies, the check of every atom and the atom list scale with the atom
  // count: without the interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(MeasureState m, compute([&]() -> PyResult<MeasureState> {
                 // The values are taken inside compute, off the interpreter lock. A failure there
                 // leaves without building a measure.
                 QV_PY_ASSIGN(const std::vector<double> positions, take_values(positions_held));
                 QV_PY_ASSIGN(const std::vector<double> weights, take_values(weights_held));
                 WorkPoll poll;
                 for (std::size_t i = 0; i < positions.size(); ++i) {
                   // The loop stops at the first atom whose position or weight is NaN or infinite.
                   // MeasureState::from_arrays is never reached with such a value.
                   if (!std::isfinite(positions[i]) || !std::isfinite(weights[i]))
                     return make_py_error(ReportKind::NanInf, "MeasureState: NaN/Inf in positions or weights");
                   // Stopped: the phase raises the interrupt's exception instead.
                   if (Status s = poll.tick(); !s.ok()) return core_error_to_py(s.error());
                 }
                 // Errors from the core constructor are turned into Python errors here, off the
                 // lock like the rest of the phase.
                 Result<MeasureState> m = MeasureState::from_arrays(positions, weights);
                 if (!m.ok()) return core_error_to_py(m.error());
                 return std::move(m).value();
               }));
  // The Python object is created only after the whole phase succeeds, with the lock held again.
  return MeasureStateClass::create(cls, std::move(m));
}

constexpr Param kMarginalParams[] = {{"axis"}};
constexpr ArgSpec kMarginalSpec{"MeasureState", "marginal", kMarginalParams};

// The shared borrow is held while atoms_to_arrays copies without the lock. A concurrent exclusive
// borrow, such as the evolver's, fails instead of changing the atoms under the copy.
PyResult<Ref> measure_marginal(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<MeasureState> m, MeasureStateClass::borrow_shared(self));
  // Any axis other than 0 is OutOfDomain; a negative or non-integer axis already fails in
  // args.usize.
  QV_PY_ASSIGN(const std::size_t axis, args.usize(0));
  if (axis != 0)
    return make_py_error(ReportKind::OutOfDomain,
                         "MeasureState.marginal: axis = " + format_integer(axis) + "; a measure on the line has axis 0 only");
  return atoms_to_arrays(m->diracs);
}

PyResult<Ref> measure_n_diracs(PyObject* self) {
  QV_PY_ASSIGN(Shared<MeasureState> m, MeasureStateClass::borrow_shared(self));
  // The count comes from the atoms themselves. It always equals the construction lengths, because
  // from_arrays received arrays of equal length.
  return Ref::steal(PyLong_FromSize_t(m->diracs.size()));
}

// One observable of the measure, on the calling thread under the compute
// fence.  A measure's atoms are finite, so an infinite sum is an overflow.
template <double (*Observable)(const MeasureState&) noexcept>
PyResult<Ref> measure_observable(PyObject* self) {
  QV_PY_ASSIGN(Shared<MeasureState> m, MeasureStateClass::borrow_shared(self));
  // The observable runs with the lock held. check_finite_result turns a sum that overflowed to
  // infinity into a NanInf error instead of returning it.
  QV_PY_ASSIGN(const double v, compute_holding_lock([&]() -> Result<double> {
                 const double s = Observable(*m);
                 QV_TRY(check_finite_result(s));
                 return s;
               }));
  return Ref::steal(PyFloat_FromDouble(v));
}

// These named constexpr pointers let the two observables become template arguments. Their noexcept
// type matches the template parameter of measure_observable.
constexpr double (*kSecondMoment)(const MeasureState&) noexcept = &second_moment;
constexpr double (*kTotalVariation)(const MeasureState&) noexcept = &total_variation;

// The all-null entry ends the table, as CPython requires.
PyMethodDef kMethods[] = {
    fastcall_method<kMarginalSpec, &measure_marginal>(
        "marginal",
        "marginal($self, axis)\n--\n\n"
        "The projection of the measure onto one axis as (positions, weights).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "axis : int\n"
        "    The axis; must be 0 (the measure lives on the line).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "positions : numpy.ndarray[float64]\n"
        "    The atom positions in atom order, n_diracs() values (a copy).\n"
        "weights : numpy.ndarray[float64]\n"
        "    The signed atom weights in the same order (a copy).\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if axis != 0.\n"
        "TypeError\n"
        "    If axis is not a non-negative integer.\n"),
    noargs_method<&measure_n_diracs>("n_diracs",
                                     "n_diracs($self)\n--\n\n"
                                     "The number of Dirac atoms.\n"
                                     "\n"
                                     "Returns\n"
                                     "-------\n"
                                     "int\n"),
    noargs_method<&measure_observable<kSecondMoment>>(
        "second_moment",
        "second_moment($self)\n--\n\n"
        "The second moment <x**2, rho> = sum of x_i**2 * w_i, a tightness monitor.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    Negative weights count with their sign.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`NanInf`' if the sum overflows.\n"),
    noargs_method<&measure_observable<kTotalVariation>>(
        "total_variation",
        "total_variation($self)\n--\n\n"
        "The total-variation norm ||rho||_TV = sum of |w_i|.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`NanInf`' if the sum overflows.\n"),
    {nullptr, nullptr, 0, nullptr}};

// The spec is built once on first use. The class sets no mp_length, so len() is not offered;
// n_diracs gives the count.
const ClassSpec& MeasureStateClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "MeasureState",
      .doc = "MeasureState(positions, weights, dim)\n--\n\n"
             "A signed measure rho = sum_i w_i delta_{x_i} on the real line (D = 1), held as a\n"
             "sparse ensemble of weighted Dirac atoms.\n"
             "\n"
             "Only the atoms as arrays (``marginal``) and scalar observables cross the Python\n"
             "boundary.  ``GridlessEvolver`` advances a measure in place.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "positions : numpy.ndarray[float64] or sequence of float\n"
             "    The atom positions, n_part finite values.\n"
             "weights : numpy.ndarray[float64] or sequence of float\n"
             "    The signed atom weights, n_part finite values.\n"
             "dim : int\n"
             "    The dimension; must be 1.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`Unsupported`' if dim != 1 (checked first).\n"
             "    kind='`GridMismatch`' if n_part is 0 or the lengths differ.\n"
             "    kind='`NanInf`' for NaN or Inf in positions or weights.\n"
             "TypeError\n"
             "    If positions or weights is not a sequence of numbers, or dim not a\n"
             "    non-negative integer.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &measure_new>,
  });
  return s;
}

}  // namespace

// Used by other bindings that take a measure as argument i and change it. A failed exclusive
// borrow, for example while marginal holds a shared one, is reported by argument_error as an error
// of that argument.
PyResult<Exclusive<MeasureState>> extract_measure_state_mut(const Args& args, std::size_t i) {
  PyResult<Exclusive<MeasureState>> r = MeasureStateClass::borrow_exclusive(args.get(i));
  if (!r.ok()) return args.argument_error(i, std::move(r).error());
  return r;
}

// The read-only counterpart: several shared borrows may coexist, but an exclusive one blocks it,
// and the error again names argument i.
PyResult<Shared<MeasureState>> extract_measure_state_ref(const Args& args, std::size_t i) {
  PyResult<Shared<MeasureState>> r = MeasureStateClass::borrow_shared(args.get(i));
  if (!r.ok()) return args.argument_error(i, std::move(r).error());
  return r;
}

// Both arrays are allocated with the lock held, before the unlocked copy. An empty span gives two
// empty arrays and a loop that does nothing.
PyResult<Ref> atoms_to_arrays(std::span<const DiracAtom> atoms) {
  const std::size_t n = atoms.size();
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref positions = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  // If the second allocation fails, the Ref releases the first array on return. Only the pending
  // Python error is passed up.
  if (!positions) return PendingError::fetch();
  Ref weights = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  if (!weights) return PendingError::fetch();
  // PyArray_SimpleNew makes C-contiguous arrays, so plain pointer indexing from 0 to n − 1 fills
  // them in order.
  double* x = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(positions.get())));
  double* w = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(weights.get())));
  // The first writes map the arrays' pages, slow for tens of millions of
  // atoms: the copy into the new arrays, which no other code sees yet, runs
  // without the interpreter lock and polls for interrupts like the push that
  // made the atoms.
  QV_PY_TRY(compute([&]() -> Status {
    for (std::size_t i = 0; i < n; ++i) {
      // An interrupt seen here returns from compute, so both unfinished arrays are dropped rather
      // than returned.
      QV_TRY(poll_atom_loop(i));
      x[i] = atoms[i].x;
      w[i] = atoms[i].w;
    }
    return ok_status();
  }));
  // PyTuple_Pack adds its own references to both arrays, so the local Refs can release theirs on
  // return.
  return Ref::steal(PyTuple_Pack(2, positions.get(), weights.get()));
}

}  // namespace quorvane::py

// Registers the class under the Python name MeasureState.
QV_REGISTER_CLASS(MeasureState, MeasureStateClass)
