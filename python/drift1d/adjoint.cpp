// Adjoint: the dual evolution exp(τA*) of one of five 1-D kernels.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drift1d/adjoint.hpp"
#include "drift1d/kernel_keyword.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

using AdjointPayload = State1DPayload<AdjointSemigroup>;

// The form named by `kernel` on `grid`; self_adjoint is honoured only by
// "drift", every other form is self-adjoint.
PyResult<AdjointSemigroup> adjoint_form(std::string_view kernel, const Grid1D<double>& grid, bool self_adjoint) {
  // An unknown kernel name returns here as an error before any semigroup is built.
  QV_PY_ASSIGN(NamedKernel inner, parse_kernel_keyword(kernel, grid));
  // The dual treatment applies only when the parsed form is DriftReactionChernoff and self_adjoint
  // is false. For example, kernel="drift" with self_adjoint=False takes new_dual. "drift" with
  // True, and "heat4" with either value, take new_self_adjoint.
  const bool dual = !self_adjoint && std::holds_alternative<DriftReactionChernoff>(inner);
  return dual ? AdjointSemigroup::new_dual(std::move(inner)) : AdjointSemigroup::new_self_adjoint(std::move(inner));
}

// The constants and hooks here are read by State1DClass, which builds the Adjoint Python type from
// them. kName, kDoc, kNewParams, construct, kEvolveDoc and methods_after_evolve are what this file
// supplies.
struct AdjointTraits {
  using Kernel = AdjointSemigroup;
  using Extra = NoExtra;
  static constexpr const char* kName = "Adjoint";
  static constexpr const char* kDoc =
      "Adjoint(xmin, xmax, n, u0, *, kernel=\"heat2\", self_adjoint=False, boundary=\"reflect\")\n--\n\n"
      "Adjoint semigroup wrapper for a 1-D Chernoff kernel: evolves the dual semigroup exp(tau A*).\n"
      "\n"
      "For the self-adjoint kernels (\"heat2\", \"heat4\", \"heat6\" and \"shift\" with a = 0.5,\n"
      "b = c = 0) the wrapper costs nothing: a step is the kernel's forward step.  \"drift\" (b = 0.5,\n"
      "c = 0) steps along the backward characteristic unless self_adjoint=True, sampling its feet\n"
      "as ``DriftReaction1D`` does: the backward flow's data leave through xmax and the boundary's\n"
      "inflow value enters at xmin, the mirror image of that class's limits.  On a periodic grid\n"
      "its step is the transpose of the forward one (both samples have even cardinal functions).\n"
      "The backward feet, their weights and factors are computed node by node at a step size's\n"
      "first step and, from its second (in that call or a later one), into a table kept for the last\n"
      "two step sizes (104 bytes per node each) in the process's store of kept memory, as\n"
      "``DriftReaction1D`` keeps its feet.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Exactly n finite initial values.\n"
      "kernel : str, optional, keyword-only\n"
      "    \"heat2\" (default), \"heat4\", \"heat6\", \"drift\" or \"shift\" (case-sensitive).\n"
      "self_adjoint : bool, optional, keyword-only\n"
      "    True asserts that the kernel is self-adjoint and skips the dual treatment even for\n"
      "    \"drift\" (default False).\n"
      QV_BOUNDARY_PARAM_DOC
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for n < 4, xmin >= xmax, len(u0) != n or a u0 that is not a\n"
      "    sequence of numbers.\n"
      "    kind='`NanInf`' if u0, xmin or xmax is not finite.\n"
      "    kind='`OutOfDomain`' for an unknown boundary or kernel.\n";
  static constexpr std::size_t kOrder = 0;
  static constexpr bool kEvolveReturnsState = true;
  // Indices used by construct: the first three grid arguments, u0 3, kernel 4, self_adjoint 5 and
  // boundary 6.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"kernel", kOptional | kKwOnly},
                                         {"self_adjoint", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  // The grid first, then u0's length and finiteness, then the kernel name.
  static PyResult<AdjointPayload> construct(const Args& args) {
    // read_grid_args reads xmin, xmax and n. The boundary name is then checked before u0 is
    // converted, so an unknown boundary is reported ahead of any u0 problem.
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const std::string_view kernel, args.str_or(4, "heat2"));
    QV_PY_ASSIGN(const bool self_adjoint, args.boolean_or(5, false));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(6, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    const auto convert = [&](PyObject* o) { return f64_sequence_or_mismatch(o, node_floats_wanted("u0", "n", g.n)); };
    return compute_with_values(args.get(3), convert, [&](std::vector<double> u0) -> PyResult<AdjointPayload> {
      // This lambda returns PyResult rather than Result, so each core error is converted with
      // core_error_to_py before returning.
      Result<Grid1D<double>> grid = Grid1D<double>::create(g.xmin, g.xmax, g.n, policy);
      if (!grid.ok()) return core_error_to_py(grid.error());
      Result<GridFn1D<double>> state = GridFn1D<double>::create("u0", *grid, std::move(u0));
      if (!state.ok()) return core_error_to_py(state.error());
      // The kernel is resolved only after the grid and u0 passed, so an unknown kernel with a bad
      // u0 reports the u0.
      QV_PY_ASSIGN(AdjointSemigroup form, adjoint_form(kernel, *grid, self_adjoint));
      // The semigroup takes its default step settings. The state is moved out of the checked
      // Result into the payload.
      return AdjointPayload{
          State1D<AdjointSemigroup>{ChernoffSemigroup<AdjointSemigroup>::with_default_steps(std::move(form)),
                                    std::move(state).value()}};
    });
  }

  static constexpr const char* kEvolveDoc =
      "evolve($self, t, n_steps=100)\n--\n\n"
      "Evolve the state by time t using n_steps adjoint Chernoff steps and return it.\n"
      "\n"
      "The interpreter lock is released during the compute loop.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "t : float\n"
      "    Time to advance, finite and > 0.\n"
      "n_steps : int, optional\n"
      "    Number of steps of size t / n_steps (>= 1, default 100).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n"
      "    The new state, n values (a copy, equal to ``values()`` afterwards).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' if n_steps == 0 or t is not finite and > 0.\n"
      "    kind='`NanInf`' if the values are no longer finite.\n"
      "    On any error the state is left unchanged.\n";

  // Hook for State1DClass to append order and is_self_adjoint after evolve in the method list.
  static std::span<const PyMethodDef> methods_after_evolve();
};

using AdjointClass = State1DClass<AdjointTraits>;

// PyLong_FromSize_t returns a new reference, which Ref::steal takes over without an extra
// increment.
PyResult<Ref> order_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<AdjointPayload> p, AdjointClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(p->core.semigroup.function().order()));
}

// Py_True and Py_False are borrowed singletons, so Ref::ref adds the reference that the caller
// will own.
PyResult<Ref> is_self_adjoint_body(PyObject* self) {
  QV_PY_ASSIGN(Shared<AdjointPayload> p, AdjointClass::borrow_shared(self));
  return Ref::ref(p->core.semigroup.function().is_self_adjoint() ? Py_True : Py_False);
}

// Exposed as a span, which carries its own length, so unlike kAdaptiveMethods this array has no
// null sentinel.
const PyMethodDef kAdjointAfterEvolve[] = {
    noargs_method<&order_body>("order",
                               "order($self)\n--\n\n"
                               "Return the order of the wrapped kernel: 1 for \"shift\", 2 otherwise.\n"
                               "\n"
                               "Returns\n"
                               "-------\n"
                               "int\n"),
    noargs_method<&is_self_adjoint_body>("is_self_adjoint",
                                         "is_self_adjoint($self)\n--\n\n"
                                         "Return whether the inner kernel is declared self-adjoint.\n"
                                         "\n"
                                         "Returns\n"
                                         "-------\n"
                                         "bool\n")};

std::span<const PyMethodDef> AdjointTraits::methods_after_evolve() { return kAdjointAfterEvolve; }

}  // namespace

// Registers the type under the Python name Adjoint.
QV_REGISTER_CLASS(Adjoint, AdjointClass)

}  // namespace quorvane::py
