// Subordinated1D: the subordinated unit heat flows (fractional, relativistic
// and inverse-Gaussian heat semigroups) as a 1-D state.
#include <string>

#include "diffusion1d/subordinated.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// Traits that State1DClass reads to build the Python class: Kernel names the step type stored in
// the payload, and construct is its only factory. The remaining members are text and constants
// that the template exposes unchanged.
struct Subordinated1DTraits {
  using Kernel = SubordinatedChernoff;
  using Extra = NoExtra;
  // Python-visible class name; QV_REGISTER_CLASS below registers the same identifier.
  static constexpr const char* kName = "Subordinated1D";
  // Signature line, the "--" separator, then the body. The limits this text states (alpha in (0,
  // 1), c > 0, n_nodes 1 to 32) are enforced by Subordinator and SubordinatedChernoff::create, not
  // by this file, so the text must be kept in step with them.
  static constexpr const char* kDoc =
      "Subordinated1D(xmin, xmax, n, u0, *, subordinator=\"stable\", alpha=0.5, c=1.0, n_nodes=32, "
      "boundary=\"reflect\")\n--\n\n"
      "1-D subordinated heat semigroup exp(-t*phi(-d^2/dx^2)) by Bochner subordination.\n"
      "\n"
      "A step over tau is u + sum_k W_k (D(s_k)u - u), with D(s) an accurate unit-heat evolution over\n"
      "the length s (sub-stepped\n"
      "unit-diffusion steps) and W_k >= 0, sum_k W_k <= 1, so constants are kept and nothing grows.\n"
      "The subordinator is chosen by name:\n"
      "\n"
      "* \"stable\": phi(lambda) = lambda**alpha, 0 < alpha < 1, the fractional heat semigroup\n"
      "  exp(-t(-d^2/dx^2)**alpha).  First order in time: the jumps of the Levy measure longer than\n"
      "  s_0 (tau*nu([s_0, inf)) = 1/2) by quadrature, the shorter ones by their diffusion limit.\n"
      "* \"gamma\": phi(lambda) = log(1 + lambda/c), c > 0, the relativistic heat semigroup\n"
      "  exp(-t log(I - Laplacian/c)); the step is the expectation of D(S_tau) over the\n"
      "  Gamma(tau, c) law, exact in time.\n"
      "* \"inverse_gaussian\": phi(lambda) = sqrt(c**2 + 2*lambda) - c, c > 0; the expectation over\n"
      "  the inverse Gaussian law (mean tau/c, shape tau**2), exact in time.\n"
      "\n"
      "The lengths s_k are n_nodes log-spaced points with the trapezoid rule in log s, from below\n"
      "the grid's diffusive scale to where the remaining weight is negligible: about\n"
      "4*(xmax - xmin)**2 for \"stable\"; for \"gamma\" and \"inverse_gaussian\" the lengths follow\n"
      "the law of S_tau at every step length (ten standard deviations beyond its mean, a narrow law\n"
      "resolved at a spacing of 0.75 of its relative width) up to 16*(xmax - xmin)**2, where every\n"
      "heat evolution on the grid has relaxed and the weight beyond is lumped, so one step over any\n"
      "t is exact in time.  Each D(s_k) is read off one walk of sub-steps, each at most 1/8 of the\n"
      "length walked (after a few of spacing**2/4): about 100 to 250 unit-diffusion sweeps per\n"
      "step, more on finer grids.  With 16 or more nodes the decay rates of the modes cos(k*pi*x),\n"
      "k <= 4, on a unit interval are met to about 1e-3 relative or better (gamma about 1e-4)\n"
      "beyond the time error of \"stable\"; one step of \"gamma\" (c = 0.01, 1) or\n"
      "\"inverse_gaussian\" (c = 0.2, 1) over t from 0.1 to 1000 meets exp(-t*phi(k**2 pi**2))\n"
      "to 2e-4 (measured, 201 nodes).  Fewer nodes cannot span the range at the largest log\n"
      "spacing (0.75): they cover the part where the law's mass is (upwards from s_0 for stable,\n"
      "centred on the mean tau/c otherwise) and the rest is lumped on the end nodes.  The step\n"
      "stays sound (non-negative weights, constants kept, nothing grows) but the rates are then\n"
      "only roughly met: errors of a few percent with 8 nodes, and up to a factor of 2 or 3 in the\n"
      "decay of resolved modes with 1 to 4 nodes.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      QV_U0_PARAM_DOC
      "subordinator : str, optional, keyword-only\n"
      "    \"stable\" (default), \"gamma\" or \"inverse_gaussian\" (case-sensitive).\n"
      "alpha : float, optional, keyword-only\n"
      "    Stable index in (0, 1) (default 0.5); ignored by the other subordinators.\n"
      "c : float, optional, keyword-only\n"
      "    Rate (gamma) or drift (inverse Gaussian) parameter, > 0 and finite (default 1.0);\n"
      "    ignored by \"stable\".\n"
      "n_nodes : int, optional, keyword-only\n"
      "    Number of lengths of the s-quadrature, 1 to 32 (default 32).\n"
      "boundary : str, optional, keyword-only\n"
      "    Boundary policy of the inner diffusion kernel: \"reflect\" (default), \"zero\",\n"
      "    \"periodic\" or \"linear\".\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for an invalid grid, a grid whose longest length\n"
      "    16*(xmax - xmin)**2 overflows or whose spacing**2/64 underflows to 0, or len(u0) != n.\n"
      "    kind='`NanInf`' for NaN or Inf in u0, alpha or c.\n"
      "    kind='`OutOfDomain`' for alpha, c or n_nodes out of range, or an unknown boundary.\n"
      "    kind='`Unsupported`' for an unknown subordinator name.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n";
  // order() reports 1 for all three subordinators, although the text above calls "gamma" and
  // "inverse_gaussian" exact in time.
  static constexpr std::size_t kOrder = 1;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order: always 1.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // The position of each entry is the index construct reads. Indices 0 to 3 are the grid and u0,
  // and indices 4 (subordinator) through 8 (boundary) are optional and keyword-only. Reordering
  // this list means changing every index in construct.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"subordinator", kOptional | kKwOnly},
                                         {"alpha", kOptional | kKwOnly},
                                         {"c", kOptional | kKwOnly},
                                         {"n_nodes", kOptional | kKwOnly, 1},
                                         {"boundary", kOptional | kKwOnly}};

  // Argument parsing, u0 holding and subordinator selection run with the interpreter lock held.
  // Only the u0 copy, the input checks and the kernel build move into compute. Both alpha and c
  // are read whatever the name, and the subordinator that is not chosen ignores its parameter.
  static PyResult<State1DPayload<Kernel>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const std::string_view name, args.str_or(4, "stable"));
    QV_PY_ASSIGN(const double alpha, args.f64_or(5, 0.5));
    QV_PY_ASSIGN(const double c, args.f64_or(6, 1.0));
    QV_PY_ASSIGN(const std::size_t n_nodes, args.usize_or(7, 32));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
    // An unknown boundary name is rejected here, before u0 is held or the subordinator is chosen.
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // u0 is only held here with the lock. take_values inside compute makes the vector copy, so
    // that O(n) work runs without the lock.
    QV_PY_ASSIGN(HeldF64 u0_held, hold_f64(args.get(3), node_floats("u0", "n", g.n)));
    // Result needs a value at declaration, so it starts as a placeholder error. Each branch below
    // either overwrites it or returns, so the placeholder is never reported.
    Result<Subordinator> sub = Err(CoreError::domain_violation("", 0.0));
    // Name matching is exact and case-sensitive. The name is checked before the parameters, so
    // "foo" with alpha = 2 reports Unsupported, not OutOfDomain.
    if (name == "stable") {
      sub = Subordinator::stable(alpha);
    } else if (name == "gamma") {
      sub = Subordinator::gamma(c);
    } else if (name == "inverse_gaussian") {
      sub = Subordinator::inverse_gaussian(c);
    } else {
      return make_py_error(ReportKind::Unsupported, "Unknown subordinator '" + std::string(name) +
                                                        "'. Must be 'stable', 'gamma', or 'inverse_gaussian'.");
    }
    // A range error in alpha or c from the chosen factory surfaces here, still before any work on
    // u0.
    if (!sub.ok()) return core_error_to_py(sub.error());
    // The copy of u0, the checks and the kernel scale with n: without the
    // interpreter lock, stopped by Ctrl-C.
    return compute([&]() -> PyResult<State1DPayload<Kernel>> {
      QV_PY_ASSIGN(std::vector<double> u0, take_values(u0_held));
      // u0 and the grid are validated before the grid is built, because state_grid and the kernel
      // assume a valid grid.
      if (Status s = check_state_inputs(u0, g.xmin, g.xmax, g.n); !s.ok()) return core_error_to_py(s.error());
      const Grid1D<double> grid = state_grid(g.xmin, g.xmax, g.n, policy);
      // n_nodes is checked here, together with the length scales this kernel derives from the
      // grid. A failure returns before any state exists.
      Result<SubordinatedChernoff> kernel = SubordinatedChernoff::create(grid, sub.value(), n_nodes);
      if (!kernel.ok()) return core_error_to_py(kernel.error());
      // Both kernel and u0 are moved into the state, which steps with kDefaultStateSteps.
      return state_payload(assemble_state(std::move(kernel).value(), kDefaultStateSteps, grid, std::move(u0)));
    });
  }
};

}  // namespace

// Exposes the traits through the shared 1-D state class template under the name Subordinated1D.
QV_REGISTER_CLASS(Subordinated1D, State1DClass<Subordinated1DTraits>)

}  // namespace quorvane::py
