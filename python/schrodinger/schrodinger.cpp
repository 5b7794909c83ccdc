// Schrodinger1D: i psi_t = (-Delta + V(x)) psi on a uniform grid with the
// wave function kept as real and imaginary parts, evolved forwards or
// backwards by the palindromic real-split step.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "schrodinger/locked_state.hpp"
#include "schrodinger/schrodinger.hpp"
#include "schrodinger/wave_args.hpp"

namespace quorvane::py {

namespace {

// Stepper and wave function sit under one lock, so a snapshot of both is always a matching pair.
struct SplitState {
  SchrodingerChernoff stepper;
  SchrodingerState state;
};

// dx and n are fixed at construction and live outside the lock, so len and norm_squared read them
// without taking it.
struct SchrodingerPayload {
  LockedState<SplitState> state;
  double dx;
  std::size_t n;
};

struct SchrodingerClass : ClassBase<SchrodingerClass, SchrodingerPayload> {
  static const ClassSpec& desc();
};

using Built = std::pair<SchrodingerChernoff, SchrodingerState>;

// Splits the built pair into the locked state and stores dx and n beside it.
PyResult<Ref> create_instance(PyTypeObject* cls, Built built, const WaveGridArgs& g) {
  auto [stepper, state] = std::move(built);
  const double dx = g.dx();
  SchrodingerPayload payload{
      LockedState<SplitState>(SplitState{std::move(stepper), std::move(state)}, "Schrodinger1D mutex poisoned"), dx,
      g.n};
  // The static factories pass no class and get the default type; __new__ passes the class it was
  // called on.
  if (cls == nullptr) return SchrodingerClass::create(std::move(payload));
  return SchrodingerClass::create(cls, std::move(payload));
}

// The parts' values, the checks of the free stepper and the stepper itself
// scale with n: one compute phase.
PyResult<Ref> build_free(PyTypeObject* cls, const WaveGridArgs& g, HeldF64& re, HeldF64& im, WaveNames names) {
  // Both parts are taken and handed with the grid and boundary to SchrodingerChernoff::create in
  // one lock-free phase.
  QV_PY_ASSIGN(Built built, compute([&]() -> Result<Built> {
                 QV_ASSIGN_OR_RETURN(std::vector<double> re_values, re.take());
                 QV_ASSIGN_OR_RETURN(std::vector<double> im_values, im.take());
                 return SchrodingerChernoff::create(std::move(re_values), std::move(im_values), g.xmin, g.xmax, g.n,
                                                    g.boundary, names);
               }));
  return create_instance(cls, std::move(built), g);
}

// psi0 finite, v converted, the grid checks and the lengths of psi0, then v
// sampled at the nodes; psi0's values and checks, v's table and the stepper
// each in a compute phase, in that order.
PyResult<Ref> build_with_potential(const WaveGridArgs& g, PyObject* v, HeldF64& re, HeldF64& im, WaveNames names) {
  using ReIm = std::pair<std::vector<double>, std::vector<double>>;
  // First phase: take both parts and refuse non-finite values before the potential is looked at.
  QV_PY_ASSIGN(ReIm psi0, compute([&]() -> Result<ReIm> {
                 QV_ASSIGN_OR_RETURN(std::vector<double> re_values, re.take());
                 QV_ASSIGN_OR_RETURN(std::vector<double> im_values, im.take());
                 QV_TRY(check_psi0_finite(re_values, im_values, names));
                 return ReIm(std::move(re_values), std::move(im_values));
               }));
  // The potential is converted between the two compute phases, with the lock held, because it
  // reads the Python object v.
  QV_PY_ASSIGN(SharedCoeff table, extract_coeff_table(v, "v", g.n, g.xmin, g.xmax));
  // Second phase: the grid is built first, since both the length check and the sampling of v at
  // its nodes need it.
  QV_PY_ASSIGN(Built built, compute([&]() -> Result<Built> {
                 QV_ASSIGN_OR_RETURN(const Grid1D<double> grid,
                                     Grid1D<double>::create(g.xmin, g.xmax, g.n, g.boundary));
                 QV_TRY(check_wave_lengths(grid, psi0.first, psi0.second, names));
                 QV_ASSIGN_OR_RETURN(std::vector<double> nodes, sample_potential(*table, grid));
                 return SchrodingerChernoff::with_nodes(grid, std::move(nodes), std::move(psi0.first),
                                                        std::move(psi0.second));
               }));
  // Reached only from the static factories, so the default type is used.
  return create_instance(nullptr, std::move(built), g);
}

constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"psi0"}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"Schrodinger1D", "__new__", kNewParams};

// Constructor: one complex psi0 is split into real and imaginary parts held for the compute phase.
PyResult<Ref> schrodinger_new(PyTypeObject* cls, const Args& args) {
  // The index given to read_wave_grid_args matches the position of boundary in each factory's
  // parameter list: 4 here, 5 or 6 in the others.
  QV_PY_ASSIGN(const WaveGridArgs g, read_wave_grid_args(args, 4));
  QV_PY_ASSIGN(HeldParts parts, hold_complex_parts(args.get(3)));
  return build_free(cls, g, parts.re, parts.im, kComplexWaveNames);
}

constexpr Param kFromPartsParams[] = {{"xmin"},   {"xmax"},   {"n", kRequired, 4},
                                      {"psi_re"}, {"psi_im"}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kFromPartsSpec{"Schrodinger1D", "from_parts", kFromPartsParams};

// Takes psi_re and psi_im separately, each checked against n, and builds a free particle with the
// default names.
PyResult<Ref> from_parts_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const WaveGridArgs g, read_wave_grid_args(args, 5));
  QV_PY_ASSIGN(HeldF64 re, hold_named_f64_list(args.get(3), "psi_re", g.n));
  QV_PY_ASSIGN(HeldF64 im, hold_named_f64_list(args.get(4), "psi_im", g.n));
  return build_free(nullptr, g, re, im, WaveNames{});
}

constexpr Param kWithPotentialParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4},
                                          {"v"},    {"psi0"}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithPotentialSpec{"Schrodinger1D", "with_potential", kWithPotentialParams};

// Like the constructor, but psi0 is at position 4 and the potential v at 3.
PyResult<Ref> with_potential_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const WaveGridArgs g, read_wave_grid_args(args, 5));
  QV_PY_ASSIGN(HeldParts parts, hold_complex_parts(args.get(4)));
  return build_with_potential(g, args.get(3), parts.re, parts.im, kComplexWaveNames);
}

constexpr Param kWithPotentialPartsParams[] = {{"xmin"},   {"xmax"},   {"n", kRequired, 4}, {"v"},
                                               {"psi_re"}, {"psi_im"}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithPotentialPartsSpec{"Schrodinger1D", "with_potential_parts", kWithPotentialPartsParams};

// Parts variant of with_potential: v at 3, real part at 4, imaginary part at 5.
PyResult<Ref> with_potential_parts_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const WaveGridArgs g, read_wave_grid_args(args, 6));
  QV_PY_ASSIGN(HeldF64 re, hold_named_f64_list(args.get(4), "psi_re", g.n));
  QV_PY_ASSIGN(HeldF64 im, hold_named_f64_list(args.get(5), "psi_im", g.n));
  return build_with_potential(g, args.get(3), re, im, WaveNames{});
}

constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveSpec{"Schrodinger1D", "evolve", kEvolveParams};

// Steps a copy outside the state lock and stores the result only after every step succeeds, so any
// error leaves the stored wave function as it was.
PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  // An exclusive borrow makes evolve calls on one instance run one at a time, so no other evolve
  // can store in between.
  QV_PY_ASSIGN(Exclusive<SchrodingerPayload> p, SchrodingerClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const EvolveArgs e, read_evolve_args(args));
  // Only finiteness is checked here: a negative t runs the steps backwards.
  if (!std::isfinite(e.t))
    return make_py_error(ReportKind::OutOfDomain, "t must be finite (negative t is allowed for backward evolution)");
  // A full copy of stepper and state, taken under the lock; the compute phase then runs without
  // it.
  QV_PY_ASSIGN(SplitState copy, p->state.with([](SplitState& s) { return s; }));
  // A negative t gives a negative tau: t = -1 with 200 steps gives tau = -0.005.
  const double tau = e.t / static_cast<double>(e.n_steps);
  QV_PY_ASSIGN(SchrodingerState next,
               compute([&] { return evolve_schrodinger(copy.stepper, std::move(copy.state), tau, e.n_steps); }));
  // The finished state is moved in under the lock; the stepper is not written back.
  QV_PY_TRY(p->state.with([&](SplitState& s) { s.state = std::move(next); }));
  return Ref::ref(Py_None);
}

// Copies the state under the lock and builds the complex array after releasing it.
PyResult<Ref> values_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<SchrodingerPayload> p, SchrodingerClass::borrow_shared(self));
  QV_PY_ASSIGN(SchrodingerState s, p->state.with([](SplitState& st) { return st.state; }));
  // Uses the shorter of the two part lengths.
  const std::size_t n = std::min(s.psi_re.values.size(), s.psi_im.values.size());
  return new_complex_array(s.psi_re.values.data(), s.psi_im.values.data(), n);
}

// Same snapshot as values, returned as two separate float64 arrays in a tuple.
PyResult<Ref> values_parts_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<SchrodingerPayload> p, SchrodingerClass::borrow_shared(self));
  QV_PY_ASSIGN(SchrodingerState s, p->state.with([](SplitState& st) { return st.state; }));
  QV_PY_ASSIGN(Ref re, new_f64_array(s.psi_re.values));
  QV_PY_ASSIGN(Ref im, new_f64_array(s.psi_im.values));
  return new_tuple({&re, &im});
}

// Sums under the lock without copying the state, then scales by dx outside it.
PyResult<Ref> norm_squared_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<SchrodingerPayload> p, SchrodingerClass::borrow_shared(self));
  QV_PY_ASSIGN(const double sum, p->state.with([](SplitState& st) {
    const auto& re = st.state.psi_re.values;
    const auto& im = st.state.psi_im.values;
    const std::size_t n = std::min(re.size(), im.size());
    double acc = 0.0;
    // Every node counts with weight 1, ends included: re = [1, 0], im = [0, 1] gives sum 2, and
    // with dx = 0.5 the result 1.0.
    for (std::size_t i = 0; i < n; ++i) acc += re[i] * re[i] + im[i] * im[i];
    return acc;
  }));
  return Ref::steal(PyFloat_FromDouble(p->dx * sum));
}

// Backs Python len(); returns the stored n without taking the state lock.
PyResult<std::size_t> len_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<SchrodingerPayload> p, SchrodingerClass::borrow_shared(self));
  return p->n;
}

// The three factories are METH_STATIC, so they run without an instance; the all-null entry ends
// the table.
PyMethodDef kMethods[] = {
    fastcall_method<kFromPartsSpec, &from_parts_body>(
        "from_parts",
        "from_parts(xmin, xmax, n, psi_re, psi_im, *, boundary=\"reflect\")\n--\n\n"
        "Free-particle state from separate real and imaginary float64 arrays (length n,\n"
        "finite); equivalent to the constructor with psi_re + 1j*psi_im.\n"
        "\n"
        QV_SCHRODINGER_PARAMETERS_DOC
        QV_SCHRODINGER_PARTS_DOC
        QV_SCHRODINGER_BOUNDARY_DOC
        QV_SCHRODINGER_RETURNS_DOC("Schrodinger1D")
        QV_SCHRODINGER_RAISES_DOC("psi_re or psi_im, a wrong length or a bad grid", "psi_re or psi_im"),
        METH_STATIC),
    fastcall_method<kWithPotentialSpec, &with_potential_body>(
        "with_potential",
        "with_potential(xmin, xmax, n, v, psi0, *, boundary=\"reflect\")\n--\n\n"
        "State with a pre-sampled potential V(x_i) (float64, length n, finite) and a complex128\n"
        "psi0 (length n, finite).\n"
        "\n"
        QV_SCHRODINGER_PARAMETERS_DOC
        QV_SCHRODINGER_POTENTIAL_DOC
        "psi0 : numpy.ndarray[complex128]\n"
        "    Initial wave function, length n, finite (a float64 array is taken as real).\n"
        QV_SCHRODINGER_BOUNDARY_DOC
        QV_SCHRODINGER_RETURNS_DOC("Schrodinger1D")
        QV_SCHRODINGER_RAISES_DOC("psi0 or v, a wrong length or a bad grid", "psi0 or v"),
        METH_STATIC),
    fastcall_method<kWithPotentialPartsSpec, &with_potential_parts_body>(
        "with_potential_parts",
        "with_potential_parts(xmin, xmax, n, v, psi_re, psi_im, *, boundary=\"reflect\")\n--\n\n"
        "As with_potential, with psi0 given as separate real and imaginary float64 arrays.\n"
        "\n"
        QV_SCHRODINGER_PARAMETERS_DOC
        QV_SCHRODINGER_POTENTIAL_DOC
        QV_SCHRODINGER_PARTS_DOC
        QV_SCHRODINGER_BOUNDARY_DOC
        QV_SCHRODINGER_RETURNS_DOC("Schrodinger1D")
        QV_SCHRODINGER_RAISES_DOC("psi_re, psi_im or v, a wrong length or a bad\n    grid",
                                  "psi_re, psi_im or v"),
        METH_STATIC),
    fastcall_method<kEvolveSpec, &evolve_body>(
        "evolve",
        "evolve($self, t, n_steps=200)\n--\n\n"
        "Advance the wave function by t with n_steps palindromic steps of t/n_steps; mutates\n"
        "the instance and returns None.  The interpreter lock is released while stepping.\n"
        "t may be negative: the step satisfies S(-tau) = S(tau)^-1, so evolving back restores\n"
        "the state, and the norm is preserved to machine precision.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Evolution time, finite, any sign.\n"
        "n_steps : int, optional\n"
        "    Number of steps, >= 1 (default 200).\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n_steps = 0 or a non-finite t.\n"
        "    kind='`NanInf`' if the stored or the evolved wave function is not finite.\n"
        "    On any error the stored wave function is left unchanged.\n"
        QV_INTERRUPT_RAISES_DOC("the wave function is")),
    noargs_method<&values_body>("values",
                                "values($self)\n--\n\n"
                                "The wave function as a new complex128 array of length n.\n"),
    noargs_method<&values_parts_body>("values_parts",
                                      "values_parts($self)\n--\n\n"
                                      "(psi_re, psi_im) as two new float64 arrays of length n.\n"),
    noargs_method<&norm_squared_body>("norm_squared",
                                      "norm_squared($self)\n--\n\n"
                                      "dx * sum |psi_i|^2 over every node, both ends included.\n"),
    {nullptr, nullptr, 0, nullptr}};

// Built once on first call; mp_length makes len() call len_body, and tp_new binds kNewSpec to
// schrodinger_new.
const ClassSpec& SchrodingerClass::desc() {
  static const ClassSpec s = make_spec(ClassSpec{
      .name = "Schrodinger1D",
      .doc = "Schrodinger1D(xmin, xmax, n, psi0, *, boundary=\"reflect\")\n--\n\n"
             "1-D Schr\u00f6dinger equation i psi_t = (-Delta + V(x)) psi on a uniform grid, with the wave\n"
             "function kept as real and imaginary parts.  Each step is the palindromic Strang\n"
             "splitting e^{-iV tau/2} . Crank\u2013Nicolson(kinetic) . e^{-iV tau/2}: globally order 2 and\n"
             "unitary by construction.  The Crank\u2013Nicolson step is one complex tridiagonal solve\n"
             "(that of SchrodingerComplex1D, whose step of 2*tau it equals for V = 0), well\n"
             "conditioned at every step size: the norm is kept to rounding for any tau, however\n"
             "large against dx^2 (the kinetic factor then tends to -I).  The constructor builds a\n"
             "free particle (V = 0); see with_potential for a potential.\n"
             "\n"
             QV_SCHRODINGER_ACCURACY_DOC("-Delta_h + diag(V)", "4/dx^2 + max V", "x^2", "735")
             "\n"
             QV_SCHRODINGER_CONSTRUCTOR_DOC,
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &schrodinger_new>,
      .mp_length = &len_entry<&len_body>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class with the module under the name Schrodinger1D.
QV_REGISTER_CLASS(Schrodinger1D, SchrodingerClass)
