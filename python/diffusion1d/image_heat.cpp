// Reflected1D, Robin1D, DirichletHeat2nd1D: the unit heat state with a
// boundary condition imposed by an image beyond both ends of the grid.
//
// The `boundary` keyword is parsed and kept in the state's grid, but every
// step samples through a copy whose policy encodes the condition, so it does
// not change the results; neither does `origin`, which is stored in the
// region (a non-finite or absent origin means xmin).
#include <cmath>
#include <limits>

#include "diffusion1d/image_heat.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// The default for an omitted origin. `construct_image_state` replaces any non-finite origin with
// xmin, so an omitted origin, NaN or ±inf all give xmin.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// The part of construction shared by the three classes, after the keywords
// have been read: boundary, u0, origin default, the grid checks; then the
// kernel from make_kernel(grid, region) (which may fail), then the length
// check.  `interp` is the state's interpolation kind (cubic Hermite for
// Robin1D, septic Hermite for the others).
template <class Kernel, class MakeKernel>
PyResult<State1DPayload<Kernel>> construct_image_state(const Args& args, const GridArgs& g, double origin,
                                                       std::string_view boundary, InterpKind interp,
                                                       MakeKernel&& make_kernel) {
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // `origin` is a by-value parameter, so the substitution stays local to this call.
  if (!std::isfinite(origin)) origin = g.xmin;
  return with_u0(args, 3, g.n, [&](std::vector<double> u0) -> PyResult<State1DPayload<Kernel>> {
    // Inputs are checked against xmin, xmax and n before any grid, region or kernel exists. A bad
    // u0 is therefore reported before any error from the origin or from alpha and beta.
    if (Status s = check_state_inputs(u0, g.xmin, g.xmax, g.n); !s.ok()) return core_error_to_py(s.error());
    Grid1D<double> grid = state_grid(g.xmin, g.xmax, g.n, policy);
    grid.interp = interp;
    // The origin can still fail here after being made finite. That error comes after the u0 and
    // grid checks.
    Result<HalfSpaceRegion> region = HalfSpaceRegion::create(origin);
    if (!region.ok()) return core_error_to_py(region.error());
    // `make_kernel` runs inside this lambda, so lambdas that capture the caller's locals by
    // reference (as `Robin1D`'s does) stay valid.
    Result<Kernel> kernel = make_kernel(grid, region.value());
    if (!kernel.ok()) return core_error_to_py(kernel.error());
    // Starts with `kDefaultStateSteps` recorded and no extra data.
    return state_payload(assemble_state(std::move(kernel).value(), kDefaultStateSteps, grid, std::move(u0)));
  });
}

// The traits members Reflected1D and DirichletHeat2nd1D share: the
// constructor (xmin, xmax, n, u0, *, origin=..., boundary="reflect"), septic
// Hermite sampling, and the kernel Kernel::unit(grid, region).
template <class K>
struct OriginStateTraits {
  using Kernel = K;
  using Extra = NoExtra;
  // Positions: origin at 4, boundary at 5. `Robin1DTraits` puts alpha and beta first, which is why
  // it does not derive from this struct.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"},
                                         {"origin", kOptional | kKwOnly}, {"boundary", kOptional | kKwOnly}};

  // Shared by `Reflected1D` and `DirichletHeat2nd1D`; only the kernel type differs.
  static PyResult<State1DPayload<K>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const double origin, args.f64_or(4, kAbsent));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(5, "reflect"));
    return construct_image_state<K>(args, g, origin, boundary, InterpKind::septic_hermite(),
                                    [](const Grid1D<double>& grid, const HalfSpaceRegion& region) {
                                      return Result<K>(K::unit(grid, region));
                                    });
  }
};

// The parameters every image class shares, before its own keywords.
#define QV_IMAGE_GRID_PARAMS_DOC                             \
  "Parameters\n"                                             \
  "----------\n"                                             \
  "xmin : float\n"                                           \
  "    Left domain boundary.\n"                              \
  "xmax : float\n"                                           \
  "    Right domain boundary, must exceed xmin.\n"           \
  "n : int\n"                                                \
  "    Number of nodes, at least 4.\n"                       \
  "u0 : numpy.ndarray[float64] or sequence of float\n"       \
  "    Initial values, length n, all finite.\n"

// The `boundary` parameter and the start of the Raises section.
#define QV_IMAGE_BOUNDARY_RAISES_DOC                                          \
  "boundary : str, optional, keyword-only\n"                                  \
  "    Validated and stored (default \"reflect\"); the steps read the image beyond the ends\n" \
  "    instead, so it does not change the results.\n"                         \
  "\n"                                                                        \
  "Raises\n"                                                                  \
  "------\n"                                                                  \
  "QuorvaneError\n"                                                           \
  "    kind='`GridMismatch`' for xmin >= xmax, n < 4 or len(u0) != n.\n"

// ---- Reflected1D --------------------------------------------------------

struct Reflected1DTraits : OriginStateTraits<ReflectedHeatChernoff> {
  static constexpr const char* kName = "Reflected1D";
  // The kernel is built with the same `K::unit(grid, region)` call as `DirichletHeat2nd1D`; only
  // the kernel type sets the reflecting condition.
  static constexpr const char* kDoc =
      "Reflected1D(xmin, xmax, n, u0, *, origin=..., boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with a Neumann (zero-flux) boundary by the image method, order 2.\n"
      "\n"
      "Solves ∂_t u = ∂²u with ∂_x u = 0 at both ends of the grid, x = xmin and x = xmax, whatever\n"
      "origin is.  Every step is a unit-diffusion step of the state mirrored across the ends of the\n"
      "grid.\n"
      "\n"
      QV_IMAGE_GRID_PARAMS_DOC
      "origin : float, optional, keyword-only\n"
      "    Stored, not used: the condition holds at xmin and xmax for every origin (default xmin).\n"
      QV_IMAGE_BOUNDARY_RAISES_DOC
      "    kind='`NanInf`' if u0 holds NaN or Inf.\n"
      "    kind='`OutOfDomain`' for an unrecognised boundary.\n";
  // `kOrderDoc` states the same number, so the two change together.
  static constexpr std::size_t kOrder = 2;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order, inherited from the inner diffusion kernel: 2.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
};

// ---- Robin1D ------------------------------------------------------------

struct Robin1DTraits {
  using Kernel = RobinHeatChernoff;
  using Extra = NoExtra;
  static constexpr const char* kName = "Robin1D";
  // A worked example of the damping: alpha = beta = 1 and d = 0.5 give exp(−1) ≈ 0.368, so the
  // image half a unit beyond an end is about 37% of the mirrored value.
  static constexpr const char* kDoc =
      "Robin1D(xmin, xmax, n, u0, *, alpha=1.0, beta=1.0, origin=..., boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with a Robin boundary condition by the skew image method, order 1.\n"
      "\n"
      "Solves ∂_t u = ∂²u with α·u + β·∂_ν u = 0 (ν the outward normal) at both ends of the grid,\n"
      "whatever origin is: α·u − β·∂_x u = 0 at x = xmin and α·u + β·∂_x u = 0 at x = xmax.  The\n"
      "image a distance d beyond an end is the mirrored state damped by exp(−2·(α/β)·d); the state\n"
      "is sampled by cubic Hermite interpolation.  Every step is a unit-diffusion step of the state\n"
      "extended by these images.\n"
      "\n"
      QV_IMAGE_GRID_PARAMS_DOC
      "alpha : float, optional, keyword-only\n"
      "    Robin coefficient on u (default 1.0, at least 0).\n"
      "beta : float, optional, keyword-only\n"
      "    Coefficient on the normal derivative (default 1.0, positive).\n"
      "origin : float, optional, keyword-only\n"
      "    Stored, not used: the condition holds at xmin and xmax for every origin (default xmin).\n"
      QV_IMAGE_BOUNDARY_RAISES_DOC
      "    kind='`NanInf`' if u0, alpha or beta is NaN or infinite.\n"
      "    kind='`OutOfDomain`' for alpha < 0, beta <= 0 or an unknown boundary name.\n";
  // `kOrderDoc` says "always 1", matching this constant.
  static constexpr std::size_t kOrder = 1;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order of the skew image: always 1.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // Positions: alpha 4, beta 5, origin 6, boundary 7. These differ from `OriginStateTraits`, so
  // its indexes cannot be reused here.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"alpha", kOptional | kKwOnly},
                                         {"beta", kOptional | kKwOnly},
                                         {"origin", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  // alpha and beta are read here but validated only inside the kernel lambda, after the u0, grid
  // and origin checks.
  static PyResult<State1DPayload<Kernel>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    // Defaults of 1.0 apply only when the keyword is omitted. Any value given still goes through
    // `HalfSpaceRobin::create`.
    QV_PY_ASSIGN(const double alpha, args.f64_or(4, 1.0));
    QV_PY_ASSIGN(const double beta, args.f64_or(5, 1.0));
    QV_PY_ASSIGN(const double origin, args.f64_or(6, kAbsent));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(7, "reflect"));
    // Cubic Hermite here, where the other two image classes use septic Hermite.
    return construct_image_state<Kernel>(args, g, origin, boundary, InterpKind::cubic_hermite(),
                                 [&](const Grid1D<double>& grid, const HalfSpaceRegion& region) -> Result<Kernel> {
                                   QV_ASSIGN_OR_RETURN(const HalfSpaceRobin robin,
                                                       HalfSpaceRobin::create(region, alpha, beta));
                                   // The Robin parameters travel inside `robin`; the region alone
                                   // does not carry them.
                                   return Kernel::unit(grid, robin);
                                 });
  }
};

// ---- DirichletHeat2nd1D -------------------------------------------------

struct DirichletHeat2nd1DTraits : OriginStateTraits<DirichletHeat2ndChernoff> {
  static constexpr const char* kName = "DirichletHeat2nd1D";
  // The kernel comes from `K::unit(grid, region)`, the same call `Reflected1D` uses; the odd image
  // is supplied by `DirichletHeat2ndChernoff`.
  static constexpr const char* kDoc =
      "DirichletHeat2nd1D(xmin, xmax, n, u0, *, origin=..., boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with an absorbing Dirichlet condition by the odd image method, order 2.\n"
      "\n"
      "Solves ∂_t u = ∂²u with u = 0 at both ends of the grid, x = xmin and x = xmax, whatever\n"
      "origin is.  Every step is a unit-diffusion step of the state extended by odd (sign-flipped)\n"
      "images across the ends.  The order-2 companion of ``Killing1D`` (order 1) and the Dirichlet\n"
      "counterpart of ``Reflected1D`` (Neumann, order 2).\n"
      "\n"
      QV_IMAGE_GRID_PARAMS_DOC
      "origin : float, optional, keyword-only\n"
      "    Stored, not used: the condition holds at xmin and xmax for every origin (default xmin).\n"
      QV_IMAGE_BOUNDARY_RAISES_DOC
      "    kind='`NanInf`' if u0 holds NaN or Inf.\n"
      "    kind='`OutOfDomain`' for an unknown boundary name.\n"
      "\n"
      "Notes\n"
      "-----\n"
      "The odd ghost subtracts mass, so the solution does not preserve non-negativity.\n";
  // `kOrderDoc` states the same number, so the two change together.
  static constexpr std::size_t kOrder = 2;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the approximation order of the odd image: 2, the inner order.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
};

#undef QV_IMAGE_GRID_PARAMS_DOC
#undef QV_IMAGE_BOUNDARY_RAISES_DOC

}  // namespace

// Registers each class under its name; the three are independent of one another.
QV_REGISTER_CLASS(Reflected1D, State1DClass<Reflected1DTraits>)
QV_REGISTER_CLASS(Robin1D, State1DClass<Robin1DTraits>)
QV_REGISTER_CLASS(DirichletHeat2nd1D, State1DClass<DirichletHeat2nd1DTraits>)

}  // namespace quorvane::py
