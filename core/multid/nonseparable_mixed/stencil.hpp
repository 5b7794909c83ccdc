// The mixed-derivative operator B u ≈ β(x, y)·∂x∂y u on a tensor grid: a
// centred four-point cross stencil whose off-grid samples follow the axes'
// boundary policies, and the couplings β that weight it.
//
// Index modes (map_mixed_index) for an index d outside [0, n):
//   Reflect, OddReflect  even reflection, period 2n − 2 (no sign change)
//   Zero, Constant       the value 0
//   Periodic             d mod n
//   Linear               second-order one-sided extrapolation k nodes beyond
//                        the end: v[i0] + (k/2)(3v[i0] − 4v[i1] + v[i2])
//   Clamp, Robin         the end node
// A 2-D sample resolves the y index first and applies the x rule inside each
// row the y rule picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "foundation/boundary.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/sampled_coeff.hpp"

namespace quorvane {

struct MixedIndex {
  enum class Kind : std::uint8_t { Node, Zero, Extrapolate };
  Kind kind = Kind::Node;
  std::size_t i0 = 0;  // Node: the index; Extrapolate: the end node
  std::size_t i1 = 0;
  std::size_t i2 = 0;
  double k = 0.0;  // Extrapolate: nodes beyond the end (>= 1)
};

MixedIndex map_mixed_index(const BoundaryPolicy<double>& policy, std::size_t n, std::int64_t d);
double sample_mixed_row(const BoundaryPolicy<double>& policy_x, std::span<const double> row, std::int64_t i);
double sample_mixed_2d(std::span<const double> values, std::size_t nx, std::size_t ny,
                       const BoundaryPolicy<double>& policy_x, const BoundaryPolicy<double>& policy_y, std::int64_t i,
                       std::int64_t j);

// Spacing of a grid axis: (xmax − xmin)/(n − 1).
inline double mixed_spacing(const Grid1D<double>& g) { return g.spacing(); }

// A coupling β with its bound b on |β| and its zero flag.  apply_mixed writes
// B·input into every value of output (both nx·ny values of grid), calling β
// once per node, row by row, x fastest, on the calling thread.
class MixedCoupling {
 public:
  virtual ~MixedCoupling() = default;
  virtual double norm_bound() const = 0;
  virtual bool is_zero() const = 0;
  virtual void apply_mixed(std::span<const double> input, std::span<double> output, const Grid2D<double>& grid) const = 0;
  virtual std::unique_ptr<MixedCoupling> clone_box() const = 0;
  virtual const char* name() const = 0;
};

// The two couplings share their fields and operator; they differ in name.
template <const char* kName>
class ClosureCoupling final : public MixedCoupling {
 public:
  ClosureCoupling(SharedCoeff2D beta, double bound, bool zero) : beta_(std::move(beta)), bound_(bound), zero_(zero) {}
  double norm_bound() const override { return bound_; }
  bool is_zero() const override { return zero_; }
  void apply_mixed(std::span<const double> input, std::span<double> output, const Grid2D<double>& grid) const override;
  std::unique_ptr<MixedCoupling> clone_box() const override { return std::make_unique<ClosureCoupling>(*this); }
  const char* name() const override { return kName; }

 private:
  SharedCoeff2D beta_;
  double bound_;
  bool zero_;
};

inline constexpr char kClosureScalarCouplingName[] = "ClosureScalarCoupling";
inline constexpr char kClosureBetaCouplingName[] = "ClosureBetaCoupling";
// A constant c: bound |c|, zero when c == 0.
using ClosureScalarCoupling = ClosureCoupling<kClosureScalarCouplingName>;
// A given β and bound b: zero when b == 0.
using ClosureBetaCoupling = ClosureCoupling<kClosureBetaCouplingName>;

// B·input with coupling β (the body of apply_mixed).
void apply_mixed_stencil(const Coeff2D& beta, std::span<const double> input, std::span<double> output,
                         const Grid2D<double>& grid);

template <const char* kName>
void ClosureCoupling<kName>::apply_mixed(std::span<const double> input, std::span<double> output,
                                         const Grid2D<double>& grid) const {
  apply_mixed_stencil(*beta_, input, output, grid);
}

}  // namespace quorvane
