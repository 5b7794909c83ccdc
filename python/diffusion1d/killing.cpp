// Killing1D and Killing2nd1D: unit heat flow with hard killing outside a box
// and with soft killing at a constant rate.
#include <cmath>
#include <limits>
#include <string>

#include "diffusion1d/killing.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// Default for the lo and hi arguments. As a NaN it fails the isfinite tests in construct, so an
// omitted bound and a NaN or infinite one both fall back to the quarter-width default.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// ---- Killing1D ------------------------------------------------------------

struct Killing1DTraits {
  using Kernel = KillingChernoff;
  using Extra = NoExtra;
  // Python class name, read by State1DClass together with the other members of this traits struct.
  static constexpr const char* kName = "Killing1D";
  static constexpr const char* kDoc =
      "Killing1D(xmin, xmax, n, u0, *, lo=..., hi=..., boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with an absorbing Dirichlet condition by Feynman\u2013Kac killing.\n"
      "\n"
      "Solves \u2202_t u = \u2202\u00b2u with u = 0 outside the box [lo, hi): every step is one unit-diffusion\n"
      "step followed by setting to 0 each node x_i outside [lo, hi) (a node exactly at lo is kept, one\n"
      "exactly at hi is zeroed); the diffusion step is that of ``Heat1D``.\n"
      "``order()`` reports 1, the order of the diffusion step; the killed flow itself converges at\n"
      "order 1/2 in time: killing is applied only at the step times, so paths that leave and re-enter\n"
      "the box within a step survive, and the error falls by about sqrt(2) per halving of the step\n"
      "(measured orders 0.34 to 0.67 per halving, about 0.5 over several, for the lowest Dirichlet\n"
      "mode of the box).  The bounds need not lie inside [xmin, xmax]: a box covering the grid\n"
      "kills nothing, a box between two nodes kills everything.  u0 itself is stored as given;\n"
      "values outside the box vanish with the first step.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      QV_U0_PARAM_DOC
      "lo : float, optional, keyword-only\n"
      "    Lower bound of the box (default xmin + (xmax - xmin)/4; a NaN or infinite value is\n"
      "    replaced by the default).\n"
      "hi : float, optional, keyword-only\n"
      "    Upper bound of the box, exclusive (default xmax - (xmax - xmin)/4; a NaN or infinite\n"
      "    value is replaced by the default).\n"
      QV_BOUNDARY_PARAM_DOC
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if xmin >= xmax, n < 4 or len(u0) != n.\n"
      "    kind='`NanInf`' if u0, xmin or xmax is not finite.\n"
      "    kind='`OutOfDomain`' if lo >= hi or the boundary text is unknown.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n";
  // Order reported by order(): that of the diffusion step, not of the killed flow, as kOrderDoc
  // states.
  static constexpr std::size_t kOrder = 1;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the order of the diffusion step, always 1; the killed flow converges at about 1/2.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // Positions here are the argument indices construct reads: u0 at 3, lo at 4, hi at 5, boundary
  // at 6. The last three are optional and keyword-only.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"}, {"lo", kOptional | kKwOnly},
                                         {"hi", kOptional | kKwOnly}, {"boundary", kOptional | kKwOnly}};

  // All scalar arguments, including the boundary name, are read and parsed before u0 is converted,
  // so a bad boundary text is reported before any problem with u0. The box itself is validated
  // only after u0 passes.
  static PyResult<State1DPayload<Kernel>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(double lo, args.f64_or(4, kAbsent));
    QV_PY_ASSIGN(double hi, args.f64_or(5, kAbsent));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(6, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // For xmin = 0 and xmax = 1 the quarter is 0.25, so the default box is [0.25, 0.75).
    const double quarter = (g.xmax - g.xmin) * 0.25;
    if (!std::isfinite(lo)) lo = g.xmin + quarter;
    if (!std::isfinite(hi)) hi = g.xmax - quarter;
    // with_u0 converts argument 3 to n values and runs the lambda on them. Inside, the inputs are
    // checked, the grid is built with the chosen boundary policy, and then the box is created.
    return with_u0(args, 3, g.n, [&](std::vector<double> u0) -> PyResult<State1DPayload<Kernel>> {
      if (Status s = check_state_inputs(u0, g.xmin, g.xmax, g.n); !s.ok()) return core_error_to_py(s.error());
      const Grid1D<double> grid = state_grid(g.xmin, g.xmax, g.n, policy);
      // This is where lo >= hi is refused. The bounds themselves may lie outside [xmin, xmax].
      Result<BoxRegion> region = BoxRegion::create(lo, hi);
      if (!region.ok()) return core_error_to_py(region.error());
      // The kernel from KillingChernoff::unit is assembled with kDefaultStateSteps. u0 is moved in
      // as given, not masked by the box.
      return state_payload(
          assemble_state(KillingChernoff::unit(grid, region.value()), kDefaultStateSteps, grid, std::move(u0)));
    });
  }
};

// ---- Killing2nd1D ---------------------------------------------------------

struct Killing2nd1DTraits {
  using Kernel = SoftKillingChernoff;
  using Extra = NoExtra;
  static constexpr const char* kName = "Killing2nd1D";
  static constexpr const char* kDoc =
      "Killing2nd1D(xmin, xmax, n, u0, kappa=0.0, *, boundary=\"reflect\")\n--\n\n"
      "Order-2 soft-killing 1-D state for the Feynman\u2013Kac semigroup e^{t(L\u2212\u03ba)}.\n"
      "\n"
      "Solves \u2202_t u = \u2202\u00b2u \u2212 \u03ba\u00b7u for a constant \u03ba >= 0 by the palindromic Strang\n"
      "sandwich e^{\u2212\u03c4\u03ba/2} \u00b7 C(\u03c4) \u00b7 e^{\u2212\u03c4\u03ba/2}, C the unit-diffusion step of\n"
      "``Heat1D``; globally of order 2.  With kappa = 0 it evolves exactly as ``Heat1D``.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Initial values, length n, all finite.\n"
      "kappa : float, optional\n"
      "    Constant killing rate, finite and >= 0 (default 0.0).\n"
      "boundary : str, optional, keyword-only\n"
      "    Keyword-only: \"reflect\" (default), \"periodic\", \"zero\", \"linear\".\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if xmin >= xmax, n < 4 or len(u0) != n.\n"
      "    kind='`NanInf`' if u0, xmin or xmax is not finite.\n"
      "    kind='`OutOfDomain`' if kappa is negative or not finite, or the boundary is unknown.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n";
  // Reported order, fixed at 2 for the palindromic Strang split whatever kappa is.
  static constexpr std::size_t kOrder = 2;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order: always 2 (palindromic Strang).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // kappa sits at index 4 and may be passed by position; boundary at index 5 is keyword-only.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"}, {"kappa", kOptional},
                                         {"boundary", kOptional | kKwOnly}};

  // kappa is checked before the boundary is parsed and before u0 is converted, so when several
  // inputs are bad, the kappa error is the one raised.
  static PyResult<State1DPayload<Kernel>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const double kappa, args.f64_or(4, 0.0));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(5, "reflect"));
    // isfinite rejects NaN and the infinities. -0.0 passes, since -0.0 < 0.0 is false, and kappa =
    // 0 gives the plain Heat1D evolution.
    if (!std::isfinite(kappa) || kappa < 0.0)
      return make_py_error(ReportKind::OutOfDomain, "kappa must be finite and >= 0");
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // compute_with_values converts argument 3 under the node_floats description (named u0, length
    // n) and passes the values to the lambda.
    return compute_with_values(args.get(3), node_floats("u0", "n", g.n), [&](std::vector<double> u0) -> PyResult<State1DPayload<Kernel>> {
      if (Status s = check_state_inputs(u0, g.xmin, g.xmax, g.n); !s.ok()) return core_error_to_py(s.error());
      const Grid1D<double> grid = state_grid(g.xmin, g.xmax, g.n, policy);
      // Kernel creation can fail, and its error is converted before anything is assembled.
      Result<SoftKillingChernoff> kernel = SoftKillingChernoff::create(grid, kappa);
      if (!kernel.ok()) return core_error_to_py(kernel.error());
      // std::move(kernel).value() moves the kernel out of its Result and into the assembled state.
      return state_payload(assemble_state(std::move(kernel).value(), kDefaultStateSteps, grid, std::move(u0)));
    });
  }

  // n is taken from the stored values rather than kept separately: 64 nodes give
  // "Killing2nd1D(n=64, order=2)".
  static std::string repr(const State1DPayload<Kernel>& p) {
    return "Killing2nd1D(n=" + std::to_string(p.core.state.values.size()) + ", order=2)";
  }
};

}  // namespace

// Both classes are instances of the same State1DClass template and differ only in their traits.
QV_REGISTER_CLASS(Killing1D, State1DClass<Killing1DTraits>)
QV_REGISTER_CLASS(Killing2nd1D, State1DClass<Killing2nd1DTraits>)

}  // namespace quorvane::py
