// Heat3D: unit diffusion on a box by palindromic Strang splitting.
#include "module/registry.hpp"
#include "multid/grid_heat.hpp"
#include "multid/grid_heat_docs.hpp"
#include "multid/strang3d.hpp"

namespace quorvane::py {

namespace {

// Traits consumed by GridHeatClass for the 3-D box: splitting type, grid type, axis count,
// parameters, grid assembly and docstrings.
struct Heat3DTraits {
  using Strang = Strang3D;
  using Grid = Grid3D<double>;
  // Three axes, matching the three Grid1D entries grid_of takes.
  static constexpr std::size_t kAxes = 3;
  // Python-visible class name.
  static constexpr const char* kName = "Heat3D";
  // Warning text naming the copy-mode fallback of evolve_into.
  static constexpr const char* kWarning = "Heat3D::evolve_into falling back to copy mode";
  // Three entries per axis in x, y, z order, then the keyword-only optional boundary.
  static constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"nx", kRequired, 4}, {"ymin"},
                                         {"ymax"}, {"ny", kRequired, 4}, {"zmin"}, {"zmax"},
                                         {"nz", kRequired, 4}, {"boundary", kOptional | kKwOnly}};
  // Assembles the box grid from the per-axis grids in x, y, z order.
  static Grid grid_of(const std::array<Grid1D<double>, 3>& a) { return Grid{a[0], a[1], a[2]}; }

  // The shared sections come from the grid heat macros; only the 3-D splitting order and indexing
  // are written here.
  static constexpr const char* kDoc =
      "Heat3D(xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz, *, boundary=\"reflect\")\n--\n\n"
      "Solves u_t = u_xx + u_yy + u_zz (unit diffusion) on the box [xmin, xmax] x [ymin, ymax] x\n"
      "[zmin, zmax], sampled on an nx x ny x nz tensor grid, by palindromic Strang splitting:\n"
      "each step of size tau is X(tau/2), Y(tau/2), Z(tau), Y(tau/2), X(tau/2), every\n"
      "grid line stepped by the 1-D rule of ``Heat1D``.  Large grids sweep their lines on all\n"
      "threads; the values do not depend on the thread count.\n"
      "\n"
      "An instance holds no state values: ``evolve`` returns a new array and ``evolve_into``\n"
      "writes into the caller's buffer.  Flat states have x fastest, then y, then z:\n"
      "values[k * nx * ny + j * nx + i] ~ u(x_i, y_j, z_k); ``evolve`` also takes the (nx, ny, nz)\n"
      "array itself (see there).  Several threads may use one instance at once.\n"
      "\n" QV_GRID_HEAT_KEPT_MEMORY_DOC
      "A call leaves two arrays of the grid's size there, the result's block included, after one\n"
      "step and four after three or more; an instance itself holds only its grid and its step.\n"
      "\n" QV_GRID_HEAT_STEP_CHOICE_DOC
      "\n"
      QV_GRID_HEAT_NEW_SECTIONS_DOC(QV_AXES_3D_PARAMS_DOC(">= 4"));

  // Macro arguments give the 3-D shape, its indexing and the flat length nx*ny*nz.
  static constexpr const char* kEvolveDoc = QV_GRID_HEAT_EVOLVE_DOC("(nx, ny, nz)", "[i, j, k] is u(x_i, y_j, z_k)", "nx*ny*nz");

  // Only the flat length differs from the other grid heat classes.
  static constexpr const char* kEvolveIntoDoc = QV_GRID_HEAT_EVOLVE_INTO_DOC("nx*ny*nz");
};

using Heat3DClass = GridHeatClass<Heat3DTraits>;

}  // namespace

// Registers GridHeatClass<Heat3DTraits> under the name Heat3D.
QV_REGISTER_CLASS(Heat3D, Heat3DClass)

}  // namespace quorvane::py
