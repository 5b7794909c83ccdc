// Heat1DZeta4, Heat1DZeta6, Heat1DZeta8: the unit heat state stepped by the
// Richardson zeta rungs over the fourth-order diffusion step.
#include "diffusion1d/diffusion8_zeta8.hpp"
#include "module/registry.hpp"
#include "module/state_1d.hpp"

namespace quorvane::py {

namespace {

// The long docstring of the order-4 and order-6 classes; `name`, `order`,
// `zeta` and `kernel` fill it.
#define QV_ZETA_DOC(name, order, zeta, kernel)                                                               \
  name "(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"                                                 \
       "1-D heat equation with an order-" order " temporal " zeta " Chernoff kernel.\n"                       \
       "\n"                                                                                                   \
       "Solves ∂_t u = ∂²u with unit diffusion a = 1 by the ``" kernel "`` kernel: Richardson\n"              \
       "extrapolation of the fourth-order diffusion step over halved steps.\n"                                \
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
       "boundary : str, optional\n"                                                                           \
       "    Keyword-only; one of \"reflect\" (default), \"periodic\", \"zero\", \"linear\".\n"                \
       "\n"                                                                                                   \
       "Raises\n"                                                                                             \
       "------\n"                                                                                             \
       "QuorvaneError\n"                                                                                      \
       "    kind='`GridMismatch`' if xmin >= xmax or n < 4 or len(u0) != n.\n"                                \
       "    kind='`NanInf`' if u0 contains NaN or Inf.\n"                                                     \
       "    kind='`OutOfDomain`' if boundary is not recognised.\n"

#define QV_ZETA_ORDER_DOC(order, zeta)         \
  "order($self)\n--\n\n"                       \
  "Return the approximation order, always " order " for the " zeta " kernel.\n" \
  "\n"                                         \
  "Returns\n"                                  \
  "-------\n"                                  \
  "int\n"

struct Heat1DZeta4Traits : UnitState1DTraits<Diffusion4thZeta4Chernoff> {
  static constexpr const char* kName = "Heat1DZeta4";
  static constexpr const char* kDoc = QV_ZETA_DOC("Heat1DZeta4", "4", "ζ⁴", "Diffusion4thZeta4Chernoff");
  static constexpr std::size_t kOrder = 4;
  static constexpr const char* kOrderDoc = QV_ZETA_ORDER_DOC("4", "ζ⁴");
};

struct Heat1DZeta6Traits : UnitState1DTraits<Diffusion6thZeta6Chernoff> {
  static constexpr const char* kName = "Heat1DZeta6";
  static constexpr const char* kDoc = QV_ZETA_DOC("Heat1DZeta6", "6", "ζ⁶", "Diffusion6thZeta6Chernoff");
  static constexpr std::size_t kOrder = 6;
  static constexpr const char* kOrderDoc = QV_ZETA_ORDER_DOC("6", "ζ⁶");
};

struct Heat1DZeta8Traits : UnitState1DTraits<Diffusion8thZeta8Chernoff> {
  static constexpr const char* kName = "Heat1DZeta8";
  static constexpr const char* kDoc =
      "Heat1DZeta8(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with an order-8 temporal ζ⁸ Chernoff kernel.\n"
      "\n"
      "Solves ∂_t u = ∂²u with unit diffusion by ``Diffusion8thZeta8Chernoff`` (order 8 in time by\n"
      "nested Richardson, Chebyshev sampling on by default).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if the grid is invalid or len(u0) != n.\n"
      "    kind='`NanInf`' if u0 contains NaN or Inf.\n"
      "    kind='`OutOfDomain`' if boundary or n_steps is invalid.\n";
  static constexpr std::size_t kOrder = 8;
  static constexpr const char* kOrderDoc = QV_ZETA_ORDER_DOC("8", "ζ⁸");
};

#undef QV_ZETA_DOC
#undef QV_ZETA_ORDER_DOC

}  // namespace

QV_REGISTER_CLASS(Heat1DZeta4, State1DClass<Heat1DZeta4Traits>)
QV_REGISTER_CLASS(Heat1DZeta6, State1DClass<Heat1DZeta6Traits>)
QV_REGISTER_CLASS(Heat1DZeta8, State1DClass<Heat1DZeta8Traits>)

}  // namespace quorvane::py
