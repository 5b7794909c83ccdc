// Heat1DZeta4, Heat1DZeta6, Heat1DZeta8: the unit heat state stepped by the
// Richardson zeta rungs over the fourth-order diffusion step.
#include "diffusion1d/diffusion8_zeta8.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

// The long docstring of the order-4 and order-6 classes; `name`, `order`,
// `zeta` and `bound` (the rung's largest 2·sqrt(tau)/dx) fill it.
#define QV_ZETA_DOC(name, order, zeta, bound)                                                                       \
  name "(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"                                                 \
       "1-D heat equation with an order-" order " temporal " zeta " Chernoff kernel.\n"                       \
       "\n"                                                                                                   \
       "Solves ∂_t u = ∂²u with unit diffusion a = 1 by Richardson extrapolation of the fourth-order\n"      \
       "diffusion step (that of ``Heat1D4th``) over halved steps.\n"                                          \
       "\n"                                                                                                   \
       "On smooth data the error falls like tau**3 (measured order 3 in time): the extrapolation\n"           \
       "cancels the base step's third-order term but not its fourth.  ``order()`` reports " order ".\n"       \
       "\n"                                                                                                   \
       "Each step tau = t / n_steps needs 2*sqrt(tau)/dx <= " bound " (dx the grid spacing); beyond it the\n"  \
       "extrapolation amplifies the highest grid frequency and a long run diverges, so ``evolve``\n"         \
       "refuses such steps.\n"                                                                               \
       "\n"                                                                                                   \
       "Parameters\n"                                                                                         \
       "----------\n"                                                                                         \
       "xmin : float\n"                                                                                       \
       "    Left boundary.\n"                                                                                 \
       "xmax : float\n"                                                                                       \
       "    Right boundary, must be > xmin.\n"                                                                \
       "n : int\n"                                                                                            \
       "    Number of grid nodes, must be >= 4.\n"                                                            \
       "u0 : numpy.ndarray[float64] or sequence of float\n"                                                   \
       "    Initial condition, length n, all finite.\n"                                                       \
       "boundary : str, optional, keyword-only\n"                                                             \
       "    One of \"reflect\" (default), \"periodic\", \"zero\", \"linear\".\n"                              \
       "\n"                                                                                                   \
       "Raises\n"                                                                                             \
       "------\n"                                                                                             \
       "QuorvaneError\n"                                                                                      \
       "    kind='`GridMismatch`' if xmin >= xmax or n < 4 or len(u0) != n.\n"                                \
       "    kind='`NanInf`' if u0 contains NaN or Inf.\n"                                                     \
       "    kind='`OutOfDomain`' if boundary is not recognised.\n"

// Adjacent string literals concatenate, so order and zeta must be string literals such as "4" and
// "ζ⁴".
#define QV_ZETA_ORDER_DOC(order, zeta)         \
  "order($self)\n--\n\n"                       \
  "Return the approximation order, always " order " for the " zeta " kernel.\n" \
  "\n"                                         \
  "Returns\n"                                  \
  "-------\n"                                  \
  "int\n"

// The rungs amplify high frequencies beyond their step bound, so evolve
// refuses such steps before the first one (the state stays unchanged).
template <class K>
struct ZetaTraits : UnitState1DTraits<K> {
  // tau = t / n_steps is checked once before evolve_state runs any step, so a refused step count
  // leaves the state untouched. For Heat1DZeta4 with dx = 0.1, the ratio bound 2.675 allows tau up
  // to about 0.0179, so t = 1 needs n_steps of at least 56.
  static PyResult<void> evolve(State1DPayload<K>& p, double t, std::size_t n_steps) {
    // The bound itself lives in each kernel's check_step_ratio. The numbers in the docstrings here
    // are text only and must be changed along with it.
    const Status bound = p.core.semigroup.function().check_step_ratio(t / static_cast<double>(n_steps));
    if (!bound.ok()) return core_error_to_py(bound.error());
    // Reached only when the ratio check passed; the stepping itself is the same as for the other
    // unit states.
    return evolve_state(p, t, n_steps);
  }
};

// The kernel is the ζ⁴ rung. order() reports 4, while the class text states a measured time order
// of 3.
struct Heat1DZeta4Traits : ZetaTraits<Diffusion4thZeta4Chernoff> {
  static constexpr const char* kName = "Heat1DZeta4";
  static constexpr const char* kDoc = QV_ZETA_DOC("Heat1DZeta4", "4", "ζ⁴", "2.675");
  static constexpr std::size_t kOrder = 4;
  static constexpr const char* kOrderDoc = QV_ZETA_ORDER_DOC("4", "ζ⁴");
  // Evolve docstring with the documented bound; it is text only, and check_step_ratio in the
  // kernel enforces the bound.
  static constexpr const char* kEvolveDoc = QV_CFL_EVOLVE_DOC("2*sqrt(tau)/dx <= 2.675");
};

// Same as Heat1DZeta4 with the ζ⁶ kernel, order 6 and the bound 3.743 in its texts.
struct Heat1DZeta6Traits : ZetaTraits<Diffusion6thZeta6Chernoff> {
  static constexpr const char* kName = "Heat1DZeta6";
  static constexpr const char* kDoc = QV_ZETA_DOC("Heat1DZeta6", "6", "ζ⁶", "3.743");
  static constexpr std::size_t kOrder = 6;
  static constexpr const char* kOrderDoc = QV_ZETA_ORDER_DOC("6", "ζ⁶");
  static constexpr const char* kEvolveDoc = QV_CFL_EVOLVE_DOC("2*sqrt(tau)/dx <= 3.743");
};

// This class writes its docstring out instead of using QV_ZETA_DOC, because its step window has a
// lower bound too, so t = 0 and very small steps are refused.
struct Heat1DZeta8Traits : ZetaTraits<Diffusion8thZeta8Chernoff> {
  static constexpr const char* kName = "Heat1DZeta8";
  static constexpr const char* kDoc =
      "Heat1DZeta8(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with an order-8 temporal ζ⁸ Chernoff kernel.\n"
      "\n"
      "Solves ∂_t u = ∂²u with unit diffusion by nested Richardson\n"
      "extrapolation of the fourth-order diffusion step over halved steps, of nominal order 8 in\n"
      "time (what ``order()`` reports), with Chebyshev sampling on: every base step samples its\n"
      "source through one Chebyshev interpolant of degree 64 over the whole interval.\n"
      "\n"
      "No order in the step shows in measurement.  The step window below ties tau to dx**2, so on\n"
      "a fixed grid the step count can change only fourfold, and within that range the error has\n"
      "no trend in the step.  For exp(-x**2) on [-10, 10] at t = 0.5, the errors of every step\n"
      "count the window admits lie between 9.3e-9 and 3.3e-7 on 201 nodes (8 to 32 steps) and\n"
      "between 1.7e-10 and 1.9e-7 on 401 nodes (32 to 128 steps).\n"
      "\n"
      "Each step tau = t / n_steps needs 2.5 <= 2*sqrt(tau)/dx <= 5 (dx the grid spacing; kind\n"
      "CflViolated otherwise, the state unchanged), so t = 0 is refused.  Below the lower bound the\n"
      "steps amplify through that interpolant (one-step growth factors up to 1.7 on grids of 10 to\n"
      "200 nodes below 2*sqrt(tau)/dx = 0.59, and 1.08 at 1.5 on 2049 nodes), beyond the upper one\n"
      "the highest grid frequency grows; in between no mode grows on the grids measured (every n\n"
      "from 4 to 64 and a sample of n up to 4097, every boundary policy).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin : float\n"
      "    Left boundary.\n"
      "xmax : float\n"
      "    Right boundary, must be > xmin.\n"
      "n : int\n"
      "    Number of grid nodes, must be >= 4.\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Initial condition, length n, all finite.\n"
      "boundary : str, optional, keyword-only\n"
      "    One of \"reflect\" (default), \"periodic\", \"zero\", \"linear\".\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if the grid is invalid or len(u0) != n.\n"
      "    kind='`NanInf`' if u0 contains NaN or Inf.\n"
      "    kind='`OutOfDomain`' if boundary or n_steps is invalid.\n"
      "    kind='`CflViolated`' if an evolve step lies outside the step bounds.\n";
  // Nominal order; the docstring states that no trend in the step shows in measurement.
  static constexpr std::size_t kOrder = 8;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the nominal approximation order, always 8 for the ζ⁸ kernel (no order in the step\n"
      "shows in measurement: see the class docstring).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // Four text pieces fill the shared evolve docstring, each stating the [2.5, 5] window instead of
  // a single upper bound.
  static constexpr const char* kEvolveDoc =
      QV_EVOLVE_DOC("Every step has the same size\n"
                    "tau = t / n_steps and is refused unless 2.5 <= 2*sqrt(tau)/dx <= 5 (so t = 0 is refused).",
                    "; choose it to place\n    2*sqrt(tau)/dx in [2.5, 5].",
                    "    kind='`CflViolated`' if 2*sqrt(tau)/dx lies outside [2.5, 5].\n", ".\n");
  // Only this class sets kValuesDoc, hiding any kValuesDoc inherited through ZetaTraits; the other
  // two classes keep whatever their bases give.
  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "Return the current grid values as a float64 array (copy).\n";
};

#undef QV_ZETA_DOC
#undef QV_ZETA_ORDER_DOC

}  // namespace

// All three classes share State1DClass and differ only in their traits: kernel type, order, bound
// text and docstrings.
QV_REGISTER_CLASS(Heat1DZeta4, State1DClass<Heat1DZeta4Traits>)
QV_REGISTER_CLASS(Heat1DZeta6, State1DClass<Heat1DZeta6Traits>)
QV_REGISTER_CLASS(Heat1DZeta8, State1DClass<Heat1DZeta8Traits>)

}  // namespace quorvane::py
