// Heat1D4th: the 1-D diffusion state stepped by the fourth-order kernel.
#include "diffusion4.hpp"
#include "registry.hpp"
#include "state_1d.hpp"

namespace quorvane::py {

namespace {

struct Heat1D4thTraits {
  using Kernel = Diffusion4thChernoff;
  using Extra = NoExtra;
  static constexpr const char* kName = "Heat1D4th";
  static constexpr const char* kDoc =
      "Heat1D4th(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion state u_t = (a u_x)_x stepped by the fourth-order Chernoff kernel.\n"
      "\n"
      "The coefficient is the unit a = 1 unless built by ``with_a_array``.  Backed by\n"
      "``Diffusion4thChernoff``, of global spatial order 4.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin, xmax : float\n"
      "    Interval ends, finite, xmin < xmax.\n"
      "n : int\n"
      "    Number of uniformly spaced nodes (>= 4).\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Exactly n finite initial values.\n"
      "boundary : str, optional\n"
      "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\" (case-insensitive).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='GridMismatch' for n < 4, xmin >= xmax or len(u0) != n; kind='NanInf' if u0 or a\n"
      "    bound is not finite; kind='OutOfDomain' for an unknown boundary.\n";
  static constexpr std::size_t kOrder = 0;
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n"}, {"u0"}, {"boundary", kOptional | kKwOnly}};

  static PyResult<State1DPayload<Kernel>> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(4, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    QV_PY_ASSIGN(std::vector<double> u0, extract_u0(args.get(3)));
    return state_payload(build_diffusion4th_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax));
  }

  static std::span<const PyMethodDef> extra_methods();
};

using Heat1D4thClass = State1DClass<Heat1D4thTraits>;

constexpr Param kWithAArrayParams[] = {{"xmin"},
                                       {"xmax"},
                                       {"n"},
                                       {"a"},
                                       {"u0"},
                                       {"a_prime", kOptional | kKwOnly},
                                       {"a_double_prime", kOptional | kKwOnly},
                                       {"a_norm_bound", kOptional | kKwOnly},
                                       {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithAArraySpec{"Heat1D4th", "with_a_array", kWithAArrayParams};

PyResult<Ref> with_a_array_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  QV_PY_ASSIGN(const std::optional<double> bound, args.f64_opt(7));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(AArrays in, extract_a_arrays(g.n, args.get(3), args.get(4),
                                            args.given_not_none(5) ? args.get(5) : nullptr,
                                            args.given_not_none(6) ? args.get(6) : nullptr, g.xmin, g.xmax, bound,
                                            boundary));
  QV_PY_ASSIGN(auto p, state_payload(build_state(g.n, kDefaultStateSteps, std::move(in.u0), in.policy, g.xmin,
                                                 g.xmax, [&](const Grid1D<double>& grid) {
                                                   return Diffusion4thChernoff::with_closures(
                                                       grid, std::move(in.a), std::move(in.a_prime),
                                                       std::move(in.a_double_prime), in.a_norm_bound);
                                                 })));
  return Heat1D4thClass::create_from(std::move(p));
}

const PyMethodDef kHeat1D4thExtra[] = {fastcall_method<kWithAArraySpec, &with_a_array_body>(
    "with_a_array",
    "with_a_array(xmin, xmax, n, a, u0, *, a_prime=None, a_double_prime=None, a_norm_bound=None, "
    "boundary=\"reflect\")\n--\n\n"
    "Create a Heat1D4th from pre-sampled arrays a and u0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "xmin, xmax : float\n"
    "    Interval ends, finite, xmin < xmax.\n"
    "n : int\n"
    "    Number of nodes (>= 4).\n"
    "a : numpy.ndarray[float64]\n"
    "    a(x_i) at the n nodes, finite; interpolated by Catmull-Rom cubics.\n"
    "u0 : numpy.ndarray[float64] or sequence of float\n"
    "    Exactly n finite initial values.\n"
    "a_prime, a_double_prime : numpy.ndarray[float64], optional\n"
    "    Samples of a' and a''; when None, fourth-order finite differences of a.\n"
    "a_norm_bound : float, optional\n"
    "    Bound of |a|; when None, 1.1 * max(a).\n"
    "boundary : str, optional\n"
    "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\".\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Heat1D4th\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='GridMismatch' for an array of the wrong length or type, n < 4 or xmin >= xmax;\n"
    "    kind='NanInf' if a or u0 holds NaN or Inf; kind='OutOfDomain' for an unknown boundary.\n",
    METH_STATIC)};

std::span<const PyMethodDef> Heat1D4thTraits::extra_methods() { return kHeat1D4thExtra; }

}  // namespace

}  // namespace quorvane::py

namespace quorvane::py {
QV_REGISTER_CLASS(Heat1D4th, Heat1D4thClass)
}  // namespace quorvane::py
