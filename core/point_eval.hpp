// Point evaluation of grid functions.
//
// sample_gridfn2d: bilinear value of a 2-D grid function at (cx, cy), clamped
// to the rectangle (no extrapolation).  Reads only the axes' bounds and node
// counts and the nx*ny values (x fastest); boundary policies and
// interpolation kinds are not consulted.  A NaN coordinate gives NaN.
// Precondition: values.size() == nx*ny, nx >= 2, ny >= 2.  Allocates nothing.
#pragma once

#include "grid_fn2d.hpp"

namespace quorvane::point_eval {

double sample_gridfn2d(const GridFn2D<double>& grid_fn, double cx, double cy);

}  // namespace quorvane::point_eval
