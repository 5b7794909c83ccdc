// The unit-diffusion evolver that writes into caller buffers
// (EvolverHeat1DUnitV3) and its growth-bound record (GrowthV3).
//
// EvolverHeat1DUnitV3 fixes its Chernoff step count and its Reflect boundary
// at construction; evolve_into(t, buf) advances the stored state by t with the
// same loop as Heat1D.evolve (DiffusionChernoff, tau = t/n_chernoff, two
// alternating buffers) and copies the result into the caller's float64 array,
// which stays exclusively registered in the array-borrow registry for the
// whole call.  The state and buf change only when every step succeeded.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "foundation/core_error.hpp"
#include "diffusion1d/diffusion.hpp"
#include "binding/quorvane_error.hpp"
#include "module/evolver_args.hpp"
#include "foundation/grid_fn.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "diffusion1d/state1d.hpp"

namespace quorvane::py {

namespace {

// ---- GrowthV3 ----------------------------------------------------------------------

struct Growth {
  // M of the bound; unit_evolver_growth sets it to 1.0.
  double multiplier;
  // The rate omega of the bound; unit_evolver_growth sets it to 0.0.
  double omega;
};

// Python type over a Growth record. desc sets no tp_new, and in this file records come only from
// GrowthClass::create in unit_evolver_growth.
struct GrowthClass : ClassBase<GrowthClass, Growth> {
  static const ClassSpec& desc();
};

// A shared borrow is enough, since the getters only read the record. Ref::steal takes ownership of
// the new float reference.
PyResult<Ref> growth_multiplier(PyObject* self) {
  QV_PY_ASSIGN(Shared<Growth> g, GrowthClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(g->multiplier));
}

PyResult<Ref> growth_omega(PyObject* self) {
  QV_PY_ASSIGN(Shared<Growth> g, GrowthClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(g->omega));
}

// Builds the text with format_shortest so that each field prints in its shortest form, for example
// multiplier 1.0 and omega 0.0 for unit diffusion.
PyResult<Ref> growth_repr(PyObject* self) {
  QV_PY_ASSIGN(Shared<Growth> g, GrowthClass::borrow_shared(self));
  const std::string text =
      "GrowthV3(multiplier=" + format_shortest(g->multiplier) + ", omega=" + format_shortest(g->omega) + ")";
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Read-only attribute table; CPython stops at the all-null sentinel entry.
PyGetSetDef kGrowthGetters[] = {
    getter_def<&growth_multiplier>("multiplier", "M in `\u2016S(\u03c4)\u2016 \u2264 M \u00b7 exp(\u03c9 \u00b7 \u03c4)`."),
    getter_def<&growth_omega>("omega", "\u03c9 in `\u2016S(\u03c4)\u2016 \u2264 M \u00b7 exp(\u03c9 \u00b7 \u03c4)`."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The spec is a function-local static, built once on the first call and reused for every later
// lookup.
const ClassSpec& GrowthClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "GrowthV3",
      .doc = "Growth bound \u2016S(\u03c4)\u2016 \u2264 M \u00b7 exp(\u03c9 \u00b7 \u03c4) of a Chernoff function.\n"
             "\n"
             "Records are made by ``EvolverHeat1DUnitV3.growth()``; the class itself cannot be\n"
             "instantiated.\n"
             "\n"
             "Attributes\n"
             "----------\n"
             "multiplier : float\n"
             "    The constant M >= 1.0; 1.0 for unit diffusion.\n"
             "omega : float\n"
             "    The finite rate \u03c9; 0.0 for unit diffusion.\n"
             "\n"
             "Examples\n"
             "--------\n"
             ">>> ev = EvolverHeat1DUnitV3(0.0, 1.0, 16, [0.0] * 16, 10)\n"
             ">>> g = ev.growth()\n"
             ">>> (g.multiplier, g.omega)\n"
             "(1.0, 0.0)\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .getters = kGrowthGetters,
      .tp_repr = &repr_entry<&growth_repr>,
  });
  // A reference to the static is returned, so callers share the one ClassSpec.
  return s;
}

// ---- EvolverHeat1DUnitV3 -----------------------------------------------------------

// semigroup.n() is n_chernoff; the grid is always Reflect.
using UnitEvolver = State1D<DiffusionChernoff>;

// Python type over UnitEvolver. Methods take a shared borrow to read and an exclusive borrow to
// step, so a read cannot overlap a step on the same instance.
struct UnitEvolverClass : ClassBase<UnitEvolverClass, UnitEvolver> {
  static const ClassSpec& desc();
};

// Names the class and method in argument errors, with the constructor parameters shared by the
// evolver classes.
constexpr ArgSpec kNewSpec{"EvolverHeat1DUnitV3", "__new__", kEvolverNewParams};

// read_evolver_args parses the arguments. build_evolver then passes u0 as a vector to the lambda,
// whose QV_TRY checks return the first failure: state inputs first, then the step count. The grid
// is always built with a reflecting boundary whatever the caller wants, and n_chernoff becomes
// semigroup.n().
PyResult<Ref> unit_evolver_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(EvolverArgs in, read_evolver_args(args));
  QV_PY_ASSIGN(UnitEvolver built, build_evolver(in, [&](std::vector<double> u0) -> Result<UnitEvolver> {
                 QV_TRY(check_state_inputs(u0, in.lo, in.hi, in.n_grid));
                 QV_TRY(check_evolver_steps(in.n_chernoff));
                 const Grid1D<double> grid = state_grid(in.lo, in.hi, in.n_grid, BoundaryPolicy<double>::reflect());
                 return assemble_state(DiffusionChernoff::unit(grid), in.n_chernoff, grid, std::move(u0));
               }));
  return UnitEvolverClass::create(cls, std::move(built));
}

// Both are positional; t is index 0 and buf index 1.
constexpr Param kEvolveIntoParams[] = {{"t"}, {"buf"}};
constexpr ArgSpec kEvolveIntoSpec{"EvolverHeat1DUnitV3", "evolve_into", kEvolveIntoParams};

// The exclusive borrow of self is taken first, so a concurrent call on the same instance fails
// before any argument is read. extract_buf is given the expected shape from the grid size.
PyResult<Ref> unit_evolver_evolve_into(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Exclusive<UnitEvolver> ev, UnitEvolverClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(ArrayView<double> buf, extract_buf(args, 1, vector_shape(ev->state.grid.n)));
  // The negated comparison also rejects NaN, because NaN >= 0 is false; isfinite rejects +inf. For
  // example, t = NaN or t = inf gives OutOfDomain.
  if (!(t >= 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");

  PyArrayObject* arr = buf.array();
  const std::size_t n_grid = ev->state.grid.n;
  // An empty buf skips the layout test and then still fails the length test below unless n_grid is
  // 0. memcpy later needs non-null, aligned data in one block; for a 1-D array either C or Fortran
  // order gives that.
  if (buf.size() > 0) {
    const bool contiguous = PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr);
    if (!contiguous || !PyArray_ISALIGNED(arr) || PyArray_DATA(arr) == nullptr)
      return make_py_error(ReportKind::GridMismatch,
                           "buf not contiguous: The given array is not contiguous or is misaligned.");
  }
  // The length must equal n_grid exactly, because memcpy below writes n_grid doubles into buf.
  if (buf.size() != n_grid)
    return make_py_error(ReportKind::GridMismatch,
                         "buf length " + format_integer(buf.size()) + " != n_grid " + format_integer(n_grid));

  // The exclusive borrows of the instance and of buf keep both untouched by
  // other calls while the lock is released.  The loop is the one every 1-D
  // state runs, so the result equals Heat1D.evolve(t, n_chernoff).
  const UnitEvolver& payload = *ev;
  // n_chernoff is at least 1 by check_evolver_steps at construction, so the division cannot be by
  // zero. For example, t = 1 and n_chernoff = 10 give ten steps of tau = 0.1.
  const std::size_t n_chernoff = payload.semigroup.n();
  const double tau = t / static_cast<double>(n_chernoff);
  // The raw pointer is taken while the lock is held. buf's exclusive borrow keeps it valid inside
  // compute.
  double* out = buf.data();
  // run_state_steps returns a fresh vector, and payload.state.values is not modified during the
  // loop. buf is written only after every step succeeded, and the state is replaced only after
  // compute returns, so a failure leaves both as they were.
  QV_PY_ASSIGN(std::vector<double> next, compute([&]() -> Result<std::vector<double>> {
                 QV_ASSIGN_OR_RETURN(std::vector<double> result,
                                     run_state_steps(payload.semigroup.function(), payload.state.grid,
                                                     payload.state.values, tau, n_chernoff));
                 // Copies n_grid doubles, the length already checked against buf.
                 std::memcpy(out, result.data(), n_grid * sizeof(double));
                 return result;
               }));
  // The stored state becomes the same values just written into buf.
  ev->state.values = std::move(next);
  return Ref::ref(Py_None);
}

// Returns constant values: unit diffusion needs no state-dependent bound.
PyResult<Ref> unit_evolver_growth(PyObject* self) {
  QV_PY_ASSIGN(Shared<UnitEvolver> ev, UnitEvolverClass::borrow_shared(self));
  // Unit diffusion is a contraction in the maximum norm: M = 1, omega = 0.
  return GrowthClass::create(Growth{1.0, 0.0});
}

// The count is fixed at construction; every evolve_into call runs this many steps.
PyResult<Ref> unit_evolver_n_chernoff(PyObject* self) {
  QV_PY_ASSIGN(Shared<UnitEvolver> ev, UnitEvolverClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(ev->semigroup.n()));
}

// Returns a new array built from the current values, so later steps do not change it.
PyResult<Ref> unit_evolver_values(PyObject* self) {
  QV_PY_ASSIGN(Shared<UnitEvolver> ev, UnitEvolverClass::borrow_shared(self));
  return new_f64_array(ev->state.values);
}

// Backs Python len() through mp_length and equals the grid node count.
PyResult<std::size_t> unit_evolver_len(PyObject* self) {
  QV_PY_ASSIGN(Shared<UnitEvolver> ev, UnitEvolverClass::borrow_shared(self));
  return ev->state.values.size();
}

// evolver_size_method adds size(), the length that evolve_into's buf must have. The table ends
// with the all-null sentinel CPython requires.
PyMethodDef kUnitEvolverMethods[] = {
    fastcall_method<kEvolveIntoSpec, &unit_evolver_evolve_into>(
        "evolve_into",
        "evolve_into($self, t, buf)\n--\n\n"
        "Evolve the current state by time t and write the values into buf.\n"
        "\n"
        "The internal state is updated to the same result.  The interpreter lock is released\n"
        "during the compute loop; buf stays borrowed for the whole call.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Evolution time, finite and >= 0.\n"
        "buf : numpy.ndarray[float64]\n"
        "    Writable, contiguous 1-D array of length ``size()``.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t is negative or not finite.\n"
        "    kind='`GridMismatch`' if buf is not contiguous or its length differs from ``size()``.\n"
        "    kind='`NanInf`' if the evolved values are not finite.\n"
        "    On any error the state and buf are left unchanged.\n"
        "TypeError\n"
        "    If buf is not a writable 1-D float64 array, or is in use by another call.\n"
        QV_INTERRUPT_RAISES_DOC("the state and buf are")),
    noargs_method<&unit_evolver_growth>(
        "growth",
        "growth($self)\n--\n\n"
        "Growth bound of the underlying Chernoff function.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "GrowthV3\n"
        "    The record (multiplier, omega); (1.0, 0.0) for unit diffusion.\n"),
    evolver_size_method<UnitEvolverClass>(),
    noargs_method<&unit_evolver_n_chernoff>("n_chernoff",
                                            "n_chernoff($self)\n--\n\n"
                                            "Chernoff iteration count of every ``evolve_into`` call.\n"
                                            "\n"
                                            "Returns\n"
                                            "-------\n"
                                            "int\n"),
    noargs_method<&unit_evolver_values>("values",
                                        "values($self)\n--\n\n"
                                        "Copy of the current grid values.\n"
                                        "\n"
                                        "Returns\n"
                                        "-------\n"
                                        "numpy.ndarray[float64]\n"
                                        "    A new 1-D array of length ``size()``.\n"),
    {nullptr, nullptr, 0, nullptr}};

// tp_new routes construction through unit_evolver_new with kNewSpec for argument errors, and
// mp_length routes len() through unit_evolver_len.
const ClassSpec& UnitEvolverClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "EvolverHeat1DUnitV3",
      .doc = "EvolverHeat1DUnitV3(domain_lo, domain_hi, n_grid, u0, n_chernoff)\n--\n\n"
             "Native evolver for \u2202t u = \u2202\u00b2u on [domain_lo, domain_hi] with n_grid nodes.\n"
             "\n"
             "Steps by the unit-diffusion step of ``Heat1D``: every ``evolve_into`` call runs\n"
             "n_chernoff Chernoff iterations and writes the result into a caller-owned buffer.  The\n"
             "boundary is always reflecting.  ``Heat1D`` remains the allocating interface.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "domain_lo : float\n"
             "    Left end, finite.\n"
             "domain_hi : float\n"
             "    Right end, finite and > domain_lo.\n"
             QV_EVOLVER_GRID_PARAMS_DOC
             "n_chernoff : int\n"
             "    Chernoff iterations per ``evolve_into`` call, >= 1.\n"
             "\n"
             QV_EVOLVER_RAISES_DOC,
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kUnitEvolverMethods,
      .tp_new = &new_entry<kNewSpec, &unit_evolver_new>,
      .mp_length = &len_entry<&unit_evolver_len>,
  });
  // Like GrowthClass::desc, this returns the one static spec built on the first call.
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers both types with the module; GrowthV3 has to be registered for growth() records to have
// their type.
QV_REGISTER_CLASS(GrowthV3, GrowthClass)
QV_REGISTER_CLASS(EvolverHeat1DUnitV3, UnitEvolverClass)
