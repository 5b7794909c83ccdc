// Heat2D: unit diffusion on a rectangle by palindromic Strang splitting.
#include "module/registry.hpp"
#include "multid/grid_heat.hpp"
#include "multid/grid_heat_docs.hpp"
#include "multid/strang2d.hpp"

namespace quorvane::py {

namespace {

// Traits consumed by GridHeatClass: the splitting type, grid type, axis count, constructor
// parameters, grid assembly and docstrings that set Heat2D apart from the other grid heat classes.
struct Heat2DTraits {
  using Strang = Strang2D;
  using Grid = Grid2D<double>;
  // Two axes, matching the two Grid1D entries grid_of takes.
  static constexpr std::size_t kAxes = 2;
  // Python-visible class name.
  static constexpr const char* kName = "Heat2D";
  // Warning text naming the copy-mode fallback of evolve_into.
  static constexpr const char* kWarning = "Heat2D::evolve_into falling back to copy mode";
  // Three entries per axis, x then y, with boundary optional and keyword-only last.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"},
                                         {"ymax"}, {"ny", kRequired, 4}, {"boundary", kOptional | kKwOnly}};
  // Assembles the 2-D grid from the per-axis grids in x, y order, the order of the parameters.
  static Grid grid_of(const std::array<Grid1D<double>, 2>& a) { return Grid{a[0], a[1]}; }

  // The kept-memory, step-choice and parameter sections come from shared macros, so only the 2-D
  // specific text is written here.
  static constexpr const char* kDoc =
      "Heat2D(xmin, xmax, nx, ymin, ymax, ny, *, boundary=\"reflect\")\n--\n\n"
      "Solves u_t = u_xx + u_yy (unit diffusion) on [xmin, xmax] x [ymin, ymax], sampled on an\n"
      "nx x ny tensor grid, by palindromic Strang splitting: each step of size tau is\n"
      "X(tau/2), Y(tau), X(tau/2), every grid line stepped by the 1-D rule of ``Heat1D``.  Grids with\n"
      "ny >= 32 sweep their lines on all threads; the values do not depend on the thread count.\n"
      "\n"
      "An instance holds no state values: ``evolve`` returns a new array and ``evolve_into``\n"
      "writes into the caller's buffer.  Flat states have x fastest: values[j * nx + i] ~ u(x_i, y_j);\n"
      "``evolve`` also takes the (nx, ny) array itself (see there).  Several threads may use one\n"
      "instance at once.\n"
      "\n" QV_GRID_HEAT_KEPT_MEMORY_DOC
      "A call leaves two arrays of the grid's size there, the result's block included, after one\n"
      "step and four after three or more, and later calls on the grid's size take them: ten\n"
      "``Heat2D`` instances at 1024 x 1024, each used for a three-step call in turn, keep 32 MiB there\n"
      "together, as one alone does.  An instance itself holds only its grid and its step.\n"
      "\n" QV_GRID_HEAT_STEP_CHOICE_DOC
      "\n"
      QV_GRID_HEAT_NEW_SECTIONS_DOC(QV_AXES_2D_PARAMS_DOC(">= 4"));

  // Macro arguments give the 2-D array shape, its indexing and the flat length nx*ny.
  static constexpr const char* kEvolveDoc = QV_GRID_HEAT_EVOLVE_DOC("(nx, ny)", "[i, j] is u(x_i, y_j)", "nx*ny");

  // Only the flat length differs from the other grid heat classes.
  static constexpr const char* kEvolveIntoDoc = QV_GRID_HEAT_EVOLVE_INTO_DOC("nx*ny");
};

using Heat2DClass = GridHeatClass<Heat2DTraits>;

}  // namespace

// Registers GridHeatClass<Heat2DTraits> under the name Heat2D.
QV_REGISTER_CLASS(Heat2D, Heat2DClass)

}  // namespace quorvane::py
