// Strang1D: advection-diffusion u_t = u_xx + b u_x by the palindromic split
// D(τ/2) R(τ) D(τ/2) of the unit diffusion and the transport kernels.
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/strang.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

using StrangKernel = StrangSplit<DiffusionChernoff, DriftReactionChernoff>;

// These traits are read by State1DClass: the kernel type, the class name and docs, the fixed
// order, the constructor parameters, and construct, which turns parsed arguments into a state
// payload.
struct Strang1DTraits {
  using Kernel = StrangKernel;
  using Extra = NoExtra;
  static constexpr const char* kName = "Strang1D";
  static constexpr const char* kDoc =
      "Strang1D(xmin, xmax, n, u0, *, b=0.5, boundary=\"reflect\")\n--\n\n"
      "1-D advection-diffusion u_t = a u_xx + b u_x by Strang operator splitting, with unit\n"
      "diffusion a = 1 and a constant drift b.\n"
      "\n"
      "One step is the palindromic sandwich D(tau/2) R(tau) D(tau/2) of the diffusion step of\n"
      "``Heat1D`` and the transport step of ``DriftReaction1D``; global order 2.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      QV_U0_PARAM_DOC
      "b : float, optional, keyword-only\n"
      "    Constant drift, finite (default 0.5); b > 0 carries the profile towards xmin.\n"
      QV_BOUNDARY_PARAM_DOC
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n.\n"
      "    kind='`NanInf`' if u0, xmin, xmax or b is not finite.\n"
      "    kind='`OutOfDomain`' for an unknown boundary.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n";
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the global approximation order: always 2 for Strang splitting.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // Reported by order(); it matches kOrderDoc's "always 2".
  static constexpr std::size_t kOrder = 2;
  // construct reads by these positions: 0 xmin, 1 xmax, 2 n, 3 u0, 4 b, 5 boundary.
  static constexpr Param kNewParams[] = {
      {"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"}, {"b", kOptional | kKwOnly}, {"boundary", kOptional | kKwOnly}};

  // The scalar arguments and the boundary are parsed before u0 is converted, so a bad b or
  // boundary is reported before any problem with u0. with_u0 converts argument 3 against n and
  // hands the vector to build_state. build_state creates the grid and calls the lambda to make the
  // kernel on it.
  static PyResult<State1DPayload<StrangKernel>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    // If b is omitted, it defaults to 0.5.
    QV_PY_ASSIGN(const double b, args.f64_or(4, 0.5));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(5, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    return with_u0(args, 3, g.n, [&](std::vector<double> u0) {
      return state_payload(build_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax,
                                       [&](const Grid1D<double>& grid) -> Result<StrangKernel> {
                                         // A non-finite drift would make every value NaN.
                                         QV_TRY(check_finite_drift_reaction(b, 0.0));
                                         // The transport half is a drift-reaction kernel with the
                                         // constant drift b and a zero reaction coefficient, so on
                                         // its own it only moves the profile.
                                         DriftReactionChernoff transport = drift_reaction_from_shared(
                                             std::make_shared<const ConstCoeff>(b),
                                             std::make_shared<const ZeroCoeff>(), grid, std::fabs(b));
                                         // The diffusion half steps hold the reflecting condition the
                                         // interpolant's mirrored ghosts match (drift_reaction.hpp).
                                         transport.feet = FootSampling::GridInterpolant;
                                         // The diffusion kernel comes first and the transport
                                         // kernel second, matching the order of the StrangSplit
                                         // template arguments.
                                         return StrangKernel{DiffusionChernoff::unit(grid), std::move(transport)};
                                       }));
    });
  }
};

}  // namespace

QV_REGISTER_CLASS(Strang1D, State1DClass<Strang1DTraits>)

}  // namespace quorvane::py
