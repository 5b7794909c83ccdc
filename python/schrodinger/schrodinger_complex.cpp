// SchrodingerComplex1D: i psi_t = (-1/2 Delta + V(x)) psi on a uniform grid
// with the wave function stored as complex numbers, evolved forwards in time
// by the complex palindromic step.  The instance keeps the grid, psi and the
// potential at the nodes; every evolve builds its stepper from them.
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "foundation/chernoff.hpp"
#include "foundation/interrupt.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/convert.hpp"
#include "module/state_docs.hpp"
#include "schrodinger/locked_state.hpp"
#include "schrodinger/schrodinger_complex.hpp"
#include "schrodinger/wave_args.hpp"

namespace quorvane::py {

namespace {

// The potential between nodes: v_k at the nearest node k = round((x - xmin)/h)
// (halves away from zero), k below 0 taken as 0 and above the last sample as
// the last.  At the nodes x_i = i*h + xmin it returns v_i.
class NearestNodePotential final : public CoeffClosure {
 public:
  // The samples sit behind a shared pointer, so copies of this closure share one vector instead of
  // duplicating all n values.
  NearestNodePotential(std::shared_ptr<const std::vector<double>> v, double xmin, double h)
      : v_(std::move(v)), xmin_(xmin), h_(h) {}

  // Returns the sample at the nearest node. With xmin = -1 and h = 0.5: x = -0.2 gives (0.8)/0.5 =
  // 1.6, which rounds to k = 2 and returns v[2]. x = -0.75 gives 0.5, which rounds away from zero
  // to k = 1.
  Result<double> eval(double x) const override {
    const std::vector<double>& v = *v_;
    // An empty sample list gives a zero potential everywhere, so the code below never reads
    // front() or back() of an empty vector.
    if (v.empty()) return 0.0;
    const double k = std::round((x - xmin_) / h_);
    // Written as !(k > 0) so a NaN k, coming from a NaN x, also falls to the first sample. k = 0
    // lands here too and gives the same v[0].
    if (!(k > 0.0)) return v.front();
    // v.size() - 1 cannot wrap because v is non-empty here. With a single sample, every k above 0
    // returns that sample.
    if (k >= static_cast<double>(v.size() - 1)) return v.back();
    // Here 0 < k < size - 1 and k is a whole number after std::round, so the cast gives a valid
    // index.
    return v[static_cast<std::size_t>(k)];
  }

 private:
  std::shared_ptr<const std::vector<double>> v_;
  double xmin_;
  double h_;
};

// Takes v by value and moves it into a const shared vector. The spacing comes from the grid, so
// the nodes match psi's nodes.
NearestNodePotential nearest_node_potential(std::vector<double> v, const Grid1D<double>& grid) {
  return NearestNodePotential(std::make_shared<const std::vector<double>>(std::move(v)), grid.xmin, grid.spacing());
}

// The mutable part of an instance, always read and written under the payload's lock. v is kept
// alongside psi so each evolve can rebuild the stepper from it.
struct ComplexState {
  GridFnComplex1D psi;
  std::vector<double> v;  // the potential at the nodes
};

// dx and n are fixed at construction and live outside the lock, so len reads n without taking the
// lock and norm_squared reads dx outside it.
struct ComplexPayload {
  LockedState<ComplexState> state;
  double dx;
  std::size_t n;
};

struct ComplexClass : ClassBase<ComplexClass, ComplexPayload> {
  static const ClassSpec& desc();
};

// The values of psi0's held parts paired into complex values; any non-finite
// part is refused with NaN as the reported value.  Without the lock.
Result<std::vector<Cplx>> complex_psi0(HeldParts& parts) {
  // Both parts are taken here, inside the compute phase. hold_complex_parts has already checked
  // that they have equal lengths, so im[i] below stays in range.
  QV_ASSIGN_OR_RETURN(const std::vector<double> re, parts.re.take());
  QV_ASSIGN_OR_RETURN(const std::vector<double> im, parts.im.take());
  std::vector<Cplx> values(re.size());
  WorkPoll poll;
  for (std::size_t i = 0; i < re.size(); ++i) {
    // Checks each node before pairing it, so the first non-finite part ends the conversion with no
    // partial result.
    if (!std::isfinite(re[i]) || !std::isfinite(im[i]))
      return Err(CoreError::domain_violation("psi0 contains NaN or Inf", std::nan("")));
    values[i] = Cplx{re[i], im[i]};
    // A failing tick ends the conversion early with its error, which is how a long psi0 can be
    // interrupted.
    QV_TRY(poll.tick());
  }
  return values;
}

// psi0 on the grid (xmin, xmax, n and boundary checked first): its length is
// checked before anything of size n is allocated.
Result<GridFnComplex1D> wave_on_grid(const WaveGridArgs& g, std::vector<Cplx> psi0) {
  // The grid is built first, so a bad xmin, xmax, n or boundary is reported before psi0's length
  // is compared with n.
  QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(g.xmin, g.xmax, g.n, g.boundary));
  return GridFnComplex1D::create("psi0", grid, std::move(psi0));
}

PyResult<Ref> create_instance(PyTypeObject* cls, const WaveGridArgs& g, ComplexState state) {
  // dx and n are taken from the arguments and cached in the payload next to the locked state.
  ComplexPayload payload{LockedState<ComplexState>(std::move(state), "SchrodingerComplex1D mutex poisoned"), g.dx(),
                         g.n};
  // A null cls comes from the static with_potential factory. Otherwise the type given to __new__
  // is used, which lets subclasses construct.
  if (cls == nullptr) return ComplexClass::create(std::move(payload));
  return ComplexClass::create(cls, std::move(payload));
}

// The order here fixes the indices used below: psi0 at 3 and the keyword-only boundary at 4.
constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"psi0"}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"SchrodingerComplex1D", "__new__", kNewParams};

PyResult<Ref> complex_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const WaveGridArgs g, read_wave_grid_args(args, 4));
  QV_PY_ASSIGN(HeldParts parts, hold_complex_parts(args.get(3)));
  // psi0's values and checks, the grid and the zero potential scale with n:
  // without the interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(ComplexState state, compute([&]() -> Result<ComplexState> {
                 QV_ASSIGN_OR_RETURN(std::vector<Cplx> psi0, complex_psi0(parts));
                 QV_ASSIGN_OR_RETURN(GridFnComplex1D psi, wave_on_grid(g, std::move(psi0)));
                 // The constructor always starts a free particle: n zero samples for the
                 // potential.
                 return ComplexState{std::move(psi), std::vector<double>(g.n, 0.0)};
               }));
  return create_instance(cls, g, std::move(state));
}

constexpr Param kWithPotentialParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4},
                                          {"v"},    {"psi0"}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithPotentialSpec{"SchrodingerComplex1D", "with_potential", kWithPotentialParams};

PyResult<Ref> with_potential_body(PyObject*, const Args& args) {
  // In this factory v sits at 3 and psi0 at 4, so the boundary is at index 5.
  QV_PY_ASSIGN(const WaveGridArgs g, read_wave_grid_args(args, 5));
  QV_PY_ASSIGN(HeldParts parts, hold_complex_parts(args.get(4)));
  // psi0's values and checks, then (once v is converted) v's checks, the grid,
  // psi0's length and the stepper's check of v: two compute phases.
  QV_PY_ASSIGN(std::vector<Cplx> psi0, compute([&] { return complex_psi0(parts); }));
  QV_PY_ASSIGN(HeldF64 v_held, hold_named_f64_list(args.get(3), "v", g.n));
  QV_PY_ASSIGN(ComplexState state, compute([&]() -> PyResult<ComplexState> {
                 QV_PY_ASSIGN(std::vector<double> v, take_values(v_held));
                 // Length is checked before finiteness, so a short v reports GridMismatch rather
                 // than NanInf.
                 if (v.size() != g.n)
                   return make_py_error(ReportKind::GridMismatch,
                                        "len(v) = " + format_integer(v.size()) + " but n = " + format_integer(g.n));
                 // first_non_finite_value's result is compared with v.size(); an index of v.size()
                 // or more means no bad entry was found.
                 QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(v));
                 if (bad < v.size()) return make_py_error(ReportKind::NanInf, "v contains NaN or Inf");
                 Result<GridFnComplex1D> psi = wave_on_grid(g, std::move(psi0));
                 if (!psi.ok()) return core_error_to_py(psi.error());
                 // The stepper's own check of the sampled potential (v is finite by now).
                 Result<SchrodingerChernoffComplex> stepper =
                     SchrodingerChernoffComplex::create(psi->grid, nearest_node_potential(v, psi->grid));
                 if (!stepper.ok()) return core_error_to_py(stepper.error());
                 return ComplexState{std::move(psi).value(), std::move(v)};
               }));
  return create_instance(nullptr, g, std::move(state));
}

constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveSpec{"SchrodingerComplex1D", "evolve", kEvolveParams};

// Works on a copy taken by value, so the stored state is untouched while stepping and after any
// failure.
Result<GridFnComplex1D> evolve_copy(ComplexState copy, double t, std::size_t n_steps) {
  // The grid is copied out before copy.v and copy.psi.values are moved away below.
  const Grid1D<double> grid = copy.psi.grid;
  QV_ASSIGN_OR_RETURN(SchrodingerChernoffComplex stepper,
                      SchrodingerChernoffComplex::create(grid, nearest_node_potential(std::move(copy.v), grid)));
  QV_ASSIGN_OR_RETURN(const auto semigroup,
                      ChernoffSemigroup<SchrodingerChernoffComplex>::create(std::move(stepper), n_steps));
  // Re-wraps the moved values as "psi" on the same grid, then advances them through the semigroup
  // built from n_steps steps.
  QV_ASSIGN_OR_RETURN(const GridFnComplex1D psi, GridFnComplex1D::create("psi", grid, std::move(copy.psi.values)));
  return evolve_schrodinger_complex(semigroup, t, psi);
}

PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
  // The exclusive borrow is held for the whole call, across both lock sections below.
  QV_PY_ASSIGN(Exclusive<ComplexPayload> p, ComplexClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const EvolveArgs e, read_evolve_args(args));
  // n_steps was already checked by read_evolve_args; here t is refused if negative, infinite or
  // NaN.
  if (!std::isfinite(e.t) || e.t < 0.0) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  // Copies the whole state under the lock, then releases the lock, so the long computation runs on
  // the copy.
  QV_PY_ASSIGN(ComplexState copy, p->state.with([](ComplexState& s) { return s; }));
  QV_PY_ASSIGN(GridFnComplex1D next, compute([&] { return evolve_copy(std::move(copy), e.t, e.n_steps); }));
  // psi is replaced only after success, and v is never changed by evolve. Any earlier error
  // returns with the old wave function kept.
  QV_PY_TRY(p->state.with([&](ComplexState& s) { s.psi = std::move(next); }));
  return Ref::ref(Py_None);
}

PyResult<Ref> values_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ComplexPayload> p, ComplexClass::borrow_shared(self));
  // The values are copied under the lock; the NumPy array is built from the copy after the lock is
  // released.
  QV_PY_ASSIGN(std::vector<Cplx> psi, p->state.with([](ComplexState& s) { return s.psi.values; }));
  return new_complex_array(psi);
}

PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ComplexPayload> p, ComplexClass::borrow_shared(self));
  // The result is always 2. p is not used, so only a failing borrow changes the outcome.
  return Ref::steal(PyLong_FromLong(2));
}

PyResult<Ref> norm_squared_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ComplexPayload> p, ComplexClass::borrow_shared(self));
  QV_PY_ASSIGN(const double sum, p->state.with([](ComplexState& s) {
    double acc = 0.0;
    // Sums over every stored node, both ends included. For psi = [1, i, 0] with dx = 0.5, the sum
    // is 2 and the result is 1.0.
    for (const Cplx& z : s.psi.values) acc += z.re * z.re + z.im * z.im;
    return acc;
  }));
  return Ref::steal(PyFloat_FromDouble(p->dx * sum));
}

PyResult<std::size_t> len_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<ComplexPayload> p, ComplexClass::borrow_shared(self));
  // n is the node count given at construction; psi's length is not consulted.
  return p->n;
}

// The table ends with the all-null sentinel entry. evolve's documented default of 200 matches
// read_evolve_args.
PyMethodDef kMethods[] = {
    fastcall_method<kWithPotentialSpec, &with_potential_body>(
        "with_potential",
        "with_potential(xmin, xmax, n, v, psi0, *, boundary=\"reflect\")\n--\n\n"
        "State with a pre-sampled real potential V(x_i) and a complex128 psi0.\n"
        "\n"
        QV_SCHRODINGER_PARAMETERS_DOC
        QV_SCHRODINGER_POTENTIAL_DOC
        "psi0 : numpy.ndarray[complex128]\n"
        "    Initial wave function, length n, finite.\n"
        QV_SCHRODINGER_BOUNDARY_DOC
        QV_SCHRODINGER_RETURNS_DOC("SchrodingerComplex1D")
        QV_SCHRODINGER_RAISES_DOC("psi0 or v, a wrong length or a bad grid", "psi0 or v"),
        METH_STATIC),
    fastcall_method<kEvolveSpec, &evolve_body>(
        "evolve",
        "evolve($self, t, n_steps=200)\n--\n\n"
        "Advance the wave function by t with n_steps palindromic steps of t/n_steps; mutates\n"
        "the instance and returns None.  The interpreter lock is released while stepping.\n"
        "Only forward evolution is offered.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Evolution time, finite and >= 0.\n"
        "n_steps : int, optional\n"
        "    Number of steps, >= 1 (default 200).\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n_steps = 0, t < 0 or a non-finite t.\n"
        "    kind='`NanInf`' if the evolved wave function is not finite (data so close to the\n"
        "    double limit that a step overflows).\n"
        "    On any error the stored wave function is left unchanged.\n"
        QV_INTERRUPT_RAISES_DOC("the wave function is")),
    noargs_method<&values_body>("values",
                                "values($self)\n--\n\n"
                                "The wave function as a new complex128 array of length n.\n"),
    noargs_method<&order_body>("order",
                               "order($self)\n--\n\n"
                               "The approximation order in time: 2 (palindromic Strang splitting).\n"),
    noargs_method<&norm_squared_body>("norm_squared",
                                      "norm_squared($self)\n--\n\n"
                                      "dx * sum |psi_i|^2 over every node, both ends included; 1.0 for a\n"
                                      "normalised wave function and kept by evolve up to rounding.\n"),
    {nullptr, nullptr, 0, nullptr}};

const ClassSpec& ComplexClass::desc() {
  // Function-local static, so the spec is built once, on the first call.
  static const ClassSpec s = make_spec(ClassSpec{
      .name = "SchrodingerComplex1D",
      .doc = "SchrodingerComplex1D(xmin, xmax, n, psi0, *, boundary=\"reflect\")\n--\n\n"
             "1-D Schr\u00f6dinger equation i psi_t = (-1/2 Delta + V(x)) psi with the wave function\n"
             "stored as a native complex128 array.  Each step is the palindromic Strang splitting\n"
             "e^{-iV tau/2} . Crank\u2013Nicolson(kinetic) . e^{-iV tau/2}, globally order 2 and\n"
             "unitary (the norm is kept to machine precision at every step size: for tau/dx^2\n"
             "beyond 1e150 the tridiagonal rows are scaled before they could overflow, and the\n"
             "kinetic factor tends to -I).  Unlike Schrodinger1D, which keeps\n"
             "real and imaginary parts apart and solves i psi_t = (-Delta + V) psi, this class has\n"
             "the factor 1/2 on the Laplacian and evolves forwards only.  The constructor builds a\n"
             "free particle (V = 0); see with_potential for a potential.\n"
             "\n"
             QV_SCHRODINGER_ACCURACY_DOC("-Delta_h / 2 + diag(V)", "2/dx^2 + max V", "x^2/2", "367")
             "\n"
             QV_SCHRODINGER_CONSTRUCTOR_DOC,
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &complex_new>,
      .mp_length = &len_entry<&len_body>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class under the Python name SchrodingerComplex1D, using ComplexClass's spec.
QV_REGISTER_CLASS(SchrodingerComplex1D, ComplexClass)
