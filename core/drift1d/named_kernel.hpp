// The five built-in 1-D kernels that classes select by a keyword:
//
//   "heat2"  DiffusionChernoff, unit diffusion (a = 1)
//   "heat4"  Diffusion4thChernoff, unit diffusion
//   "heat6"  Diffusion6thChernoff, unit diffusion
//   "drift"  DriftReactionChernoff, constant drift b = 0.5, reaction c = 0
//   "shift"  ShiftChernoff1D, a = 0.5, b = c = 0 (built-in functions, growth bound 0.5)
//
// Names are matched whole and case-sensitively; any other text selects none.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/grid_fn.hpp"

namespace quorvane {

using NamedKernel =
    std::variant<DiffusionChernoff, Diffusion4thChernoff, Diffusion6thChernoff, DriftReactionChernoff, ShiftChernoff1D>;

// The names in the order above, as error messages list them.
inline constexpr const char* kNamedKernelChoices = "heat2|heat4|heat6|drift|shift";

// The kernel called `name` on `grid`, or none for an unknown name.
inline std::optional<NamedKernel> named_kernel(std::string_view name, const Grid1D<double>& grid) {
  if (name == "heat2") return NamedKernel(DiffusionChernoff::unit(grid));
  if (name == "heat4") return NamedKernel(Diffusion4thChernoff::unit(grid));
  if (name == "heat6") return NamedKernel(Diffusion6thChernoff::unit(grid));
  if (name == "drift") return NamedKernel(DriftReactionChernoff::constant(grid, 0.5, 0.0));
  if (name == "shift") return NamedKernel(ShiftChernoff1D::builtin(grid, &coef_one_half, &coef_zero, &coef_zero, 0.5));
  return std::nullopt;
}

}  // namespace quorvane
