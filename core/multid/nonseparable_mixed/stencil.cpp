/*
 * Samples grid values at indices that fall up to one step outside the grid, following each axis's
 * boundary policy, and applies the centred cross-difference stencil for β ∂x∂y. map_mixed_index
 * turns an index into a node, a zero, or a three-node extrapolation. sample_mixed_2d resolves y
 * first and then x along each row it needs, so corner ghosts combine both policies.
 * apply_mixed_stencil reads the four diagonal neighbours of each node through it.
 */
#include "multid/nonseparable_mixed/stencil.hpp"

namespace quorvane {

MixedIndex map_mixed_index(const BoundaryPolicy<double>& policy, std::size_t n, std::int64_t d) {
  const std::int64_t nn = static_cast<std::int64_t>(n);
  // An in-range index maps to itself whatever the policy.
  if (d >= 0 && d < nn) return MixedIndex{MixedIndex::Kind::Node, static_cast<std::size_t>(d)};
  switch (policy.tag) {
    case BoundaryTag::Reflect:
    case BoundaryTag::OddReflect:
      // Both reflect tags mirror the index; no sign change is applied here.
      return MixedIndex{MixedIndex::Kind::Node, mirror_index(d, n)};
    case BoundaryTag::Zero:
    case BoundaryTag::Constant:
      return MixedIndex{MixedIndex::Kind::Zero};
    case BoundaryTag::Periodic:
      return MixedIndex{MixedIndex::Kind::Node, periodic_index(d, n)};
    case BoundaryTag::Linear:
      // k counts nodes beyond the end: d = -1 gives k = 1 from nodes 0, 1, 2, and d = n gives k =
      // 1 from nodes n-1, n-2, n-3. This reads three nodes, so the axis needs at least 3.
      if (d < 0) return MixedIndex{MixedIndex::Kind::Extrapolate, 0, 1, 2, static_cast<double>(-d)};
      return MixedIndex{MixedIndex::Kind::Extrapolate, n - 1, n - 2, n - 3, static_cast<double>(d - (nn - 1))};
    case BoundaryTag::Clamp:
    case BoundaryTag::Robin:
      return MixedIndex{MixedIndex::Kind::Node, d < 0 ? 0 : n - 1};
  }
  // Reached only for a tag not listed above, which then samples as zero.
  return MixedIndex{MixedIndex::Kind::Zero};
}

namespace {

// Steps k spacings past the end node using the one-sided slope (3a0 - 4a1 + a2)/2 per spacing.
// This is exact on linear data: a0 = 3, a1 = 2, a2 = 1, k = 1 gives 3 + 0.5·2 = 4.
double extrapolate(double a0, double a1, double a2, double k) { return a0 + (k / 2.0) * ((3.0 * a0 - 4.0 * a1) + a2); }

}  // namespace

double sample_mixed_row(const BoundaryPolicy<double>& policy_x, std::span<const double> row, std::int64_t i) {
  const MixedIndex r = map_mixed_index(policy_x, row.size(), i);
  switch (r.kind) {
    case MixedIndex::Kind::Node:
      return row[r.i0];
    case MixedIndex::Kind::Zero:
      return 0.0;
    case MixedIndex::Kind::Extrapolate:
      return extrapolate(row[r.i0], row[r.i1], row[r.i2], r.k);
  }
  return 0.0;
}

double sample_mixed_2d(std::span<const double> values, std::size_t nx, std::size_t ny,
                       const BoundaryPolicy<double>& policy_x, const BoundaryPolicy<double>& policy_y, std::int64_t i,
                       std::int64_t j) {
  // A Zero in y returns 0 without sampling x. An extrapolation in y extrapolates across three
  // rows, each sampled along x.
  const MixedIndex r = map_mixed_index(policy_y, ny, j);
  const auto row = [&](std::size_t l) { return sample_mixed_row(policy_x, values.subspan(l * nx, nx), i); };
  switch (r.kind) {
    case MixedIndex::Kind::Node:
      return row(r.i0);
    case MixedIndex::Kind::Zero:
      return 0.0;
    case MixedIndex::Kind::Extrapolate:
      return extrapolate(row(r.i0), row(r.i1), row(r.i2), r.k);
  }
  return 0.0;
}

void apply_mixed_stencil(const Coeff2D& beta, std::span<const double> input, std::span<double> output,
                         const Grid2D<double>& grid) {
  const std::size_t nx = grid.nx(), ny = grid.ny();
  const double dx = mixed_spacing(grid.x), dy = mixed_spacing(grid.y);
  const double denom = (4.0 * dx) * dy;
  const BoundaryPolicy<double>& px = grid.x.boundary;
  const BoundaryPolicy<double>& py = grid.y.boundary;
  const auto s = [&](std::int64_t i, std::int64_t j) { return sample_mixed_2d(input, nx, ny, px, py, i, j); };
  for (std::size_t j = 0; j < ny; ++j) {
    const double y = static_cast<double>(j) * dy + grid.y.xmin;
    const std::int64_t jj = static_cast<std::int64_t>(j);
    for (std::size_t i = 0; i < nx; ++i) {
      const double x = static_cast<double>(i) * dx + grid.x.xmin;
      const std::int64_t ii = static_cast<std::int64_t>(i);
      // a, b, c and d are the (+,+), (+,-), (-,+) and (-,-) diagonal neighbours, so (a - b - c +
      // d)/(4 dx dy) is the centred ∂x∂y.
      const double a = s(ii + 1, jj + 1), b = s(ii + 1, jj - 1), c = s(ii - 1, jj + 1), d = s(ii - 1, jj - 1);
      // output is row-major, at index j·nx + i, and must hold nx·ny values. β is evaluated at the
      // node coordinates built above.
      output[j * nx + i] = ((((a - b) - c) + d) / denom) * beta.value(x, y);
    }
  }
}

}  // namespace quorvane
