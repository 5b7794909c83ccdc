// KilledDirichlet1D: unit heat flow with absorbing end nodes, stepped by the
// Crank–Nicolson (Cayley) map of the killed Dirichlet generator.
//
// The step count is fixed at construction; apply(t) advances the stored state
// by n_chernoff steps of t/n_chernoff and returns a copy of the new values.
// Each step is one O(n) tridiagonal solve on the calling thread; the steps run
// as a compute phase without the interpreter lock that polls for interrupts
// (Ctrl-C) between steps.
#include <cmath>
#include <memory>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/coeff.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/evolver_args.hpp"
#include "foundation/grid_fn.hpp"
#include "diffusion1d/killed_dirichlet.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "diffusion1d/state1d.hpp"

namespace quorvane::py {

namespace {

// semigroup.n() is n_chernoff.
using KilledDirichletState = State1D<KilledDirichletChernoff>;

// Binds KilledDirichletState to a Python type through ClassBase, which takes the class itself as
// its first template argument; desc supplies the type's name, docstring, method table and
// constructor entry.
struct KilledDirichletClass : ClassBase<KilledDirichletClass, KilledDirichletState> {
  static const ClassSpec& desc();
};

// Constructor spec whose parameter names come from the shared kEvolverNewParams, so
// KilledDirichlet1D takes the same arguments as the other evolvers; it is wired in as tp_new in
// desc.
constexpr ArgSpec kNewSpec{"KilledDirichlet1D", "__new__", kEvolverNewParams};

// Each stage returns its error before the next one runs. A bad grid is therefore reported before a
// bad kernel, and both before a bad step count; u0 is moved into the state only when all three
// pass.
Result<KilledDirichletState> build_killed_dirichlet(double lo, double hi, std::size_t n_grid, std::vector<double> u0,
                                         std::size_t n_chernoff) {
  // The grid comes first because the kernel needs it and the absorbing end indices come from
  // n_grid: for 33 nodes they are 0 and 32.
  QV_ASSIGN_OR_RETURN(Grid1D<double> grid, Grid1D<double>::create(lo, hi, n_grid));
  // a = 1, b = 0, both end nodes absorbing.
  QV_ASSIGN_OR_RETURN(KilledDirichletChernoff kernel,
                      KilledDirichletChernoff::create(grid, {0, n_grid - 1},
                                                      CoeffFn::closure(std::make_shared<const OneCoeff>()),
                                                      CoeffFn::closure(std::make_shared<const ZeroCoeff>())));
  // The step count is checked only after the kernel exists; the value fixed here is used by every
  // later apply call.
  QV_TRY(check_evolver_steps(n_chernoff));
  return assemble_state(std::move(kernel), n_chernoff, grid, std::move(u0));
}

// Parses the shared evolver arguments once. build_evolver hands the converted u0 to the lambda,
// which passes it on with the bounds, node count and step count taken from the same parsed set.
PyResult<Ref> killed_dirichlet_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(EvolverArgs in, read_evolver_args(args));
  QV_PY_ASSIGN(KilledDirichletState built, build_evolver(in, [&](std::vector<double> u0) {
                 return build_killed_dirichlet(in.lo, in.hi, in.n_grid, std::move(u0), in.n_chernoff);
               }));
  // create places the fully built state in a new instance of cls.
  return KilledDirichletClass::create(cls, std::move(built));
}

constexpr Param kApplyParams[] = {{"t"}};
constexpr ArgSpec kApplySpec{"KilledDirichlet1D", "apply", kApplyParams};

// t is read before the exclusive borrow and range-checked after it, so a non-number argument fails
// first. The borrow is held for the whole call, the compute phase included.
PyResult<Ref> killed_dirichlet_apply(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(Exclusive<KilledDirichletState> kd, KilledDirichletClass::borrow_exclusive(self));
  // Written as !(t >= 0.0) so that NaN, for which every comparison is false, is refused along with
  // negatives; isfinite then removes +inf. t = 0 passes and runs n_chernoff steps of size 0.
  if (!(t >= 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  const KilledDirichletState& state = *kd;
  const std::size_t n_chernoff = state.semigroup.n();
  // The steps read the stored grid and values and build a new vector. With t = 1 and n_chernoff =
  // 1000, each of the 1000 steps has tau = 0.001.
  QV_PY_ASSIGN(std::vector<double> next, compute([&] {
                 return run_state_steps(state.semigroup.function(), state.state.grid, state.state.values,
                                        t / static_cast<double>(n_chernoff), n_chernoff);
               }));
  // The stored values are replaced only after every step has succeeded, so an error or interrupt
  // inside compute leaves the state as it was.
  kd->state.values = std::move(next);
  return new_f64_array(kd->state.values);
}

// Method table in CPython's PyMethodDef form: apply, the shared size method, and the all-null
// entry that ends the table.
PyMethodDef kMethods[] = {
    fastcall_method<kApplySpec, &killed_dirichlet_apply>(
        "apply",
        "apply($self, t)\n--\n\n"
        "Advance the state by time t and return the evolved grid.\n"
        "\n"
        "Runs n_chernoff Crank\u2013Nicolson steps of t/n_chernoff; the values of the two end\n"
        "nodes are carried over unchanged.  A step is the Cayley map computed to working\n"
        "precision for every tau = t/n_chernoff with tau/h\u00b2 < 2^53 (h the grid spacing).  From\n"
        "tau/h\u00b2 = 2^53 on the identity is rounded away and the step no longer depends on tau: it\n"
        "is refused.  Large steps are not refused but leave stiff modes undamped: see the class\n"
        "docstring for how to choose n_chernoff.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Evolution time, finite and >= 0.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    A new 1-D array with a copy of the new values.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' if t is negative or not finite, or if tau/h\u00b2 >= 2^53\n"
        "    (\"Crank-Nicolson step loses all precision (need tau*a/h^2 < 2^53), tau: <tau>\").\n"
        "    kind='`NanInf`' if the evolved values are not finite.\n"
        "    On any error the state is left unchanged.\n"
        QV_INTERRUPT_RAISES_DOC("the state is")),
    evolver_size_method<KilledDirichletClass>(),
    {nullptr, nullptr, 0, nullptr}};

// The spec is a function-local static, built once on the first call and then returned by reference
// for the life of the process; basicsize 0 and a null dealloc are passed as given.
const ClassSpec& KilledDirichletClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "KilledDirichlet1D",
      .doc = "KilledDirichlet1D(domain_lo, domain_hi, n_grid, u0, n_chernoff)\n--\n\n"
             "Steps by the Crank\u2013Nicolson (Cayley) map of the killed Dirichlet generator of\n"
             "\u2202t u = \u2202\u00b2u on [domain_lo, domain_hi].\n"
             "\n"
             "The endpoints are absorbing (u = 0 on the boundary): interior nodes see them as zero.\n"
             "The method is of order 2.\n"
             "\n"
             "Choosing n_chernoff: large steps leave stiff modes undamped.  A step of tau multiplies\n"
             "a mode of the generator with eigenvalue -lambda by (1 - z/2)/(1 + z/2), z = tau lambda,\n"
             "where the equation multiplies it by exp(-z): close for z below 1, but tending to -1 as z\n"
             "grows, so n steps leave a mode with z >> 1 damped only by about\n"
             "exp(-4 n^2 / (lambda t)) and flipping sign each step.  The grid's fastest mode\n"
             "(lambda about 4/h^2, h the spacing) gets exp(-n^2 h^2 / t): take\n"
             "n_chernoff >= 5 sqrt(t)/h (every mode then damped by e^-25 at least) and, to follow the\n"
             "slowest mode (lambda about pi^2/(domain_hi - domain_lo)^2) to second order,\n"
             "n_chernoff >= lambda t.  Measured on 33 nodes of [0, 1]:\n"
             "\n"
             "    sin(pi x), apply(1e6) (exact 0): 0.667 with 1,000 steps (z = 9862),\n"
             "        1.2e-14 with 10,000 (z = 986), 1.2e-16 (the end value) from 100,000.\n"
             "    random data (largest 2.3), apply(1) against the exact flow (largest 1.3e-5):\n"
             "        errors 2.2, 1.17, 2.8e-5, 1.0e-9 with 1, 10, 100, 1,000 steps\n"
             "        (n^2 h^2 / t = 0.001, 0.098, 9.8, 977).\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "domain_lo, domain_hi : float\n"
             "    The domain boundaries, finite, domain_lo < domain_hi.\n"
             QV_EVOLVER_GRID_PARAMS_DOC
             "n_chernoff : int\n"
             "    Chernoff iteration count per ``apply``, >= 1.\n"
             "\n"
             QV_EVOLVER_RAISES_DOC
             "    kind='`OutOfDomain`' for other invalid parameters.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &killed_dirichlet_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

QV_REGISTER_CLASS(KilledDirichlet1D, KilledDirichletClass)
