// Vector fields of the hypoelliptic models and the bracket check.
//
// A field set describes an operator as a sum of squares of generator fields
// plus a drift field.  The steps of the Kolmogorov and Engel kernels hard-code
// their splittings and never evaluate the fields; the sets are carried to
// describe the operator and, for the Kolmogorov plane, to run the bracket
// (Hörmander) check.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "foundation/result.hpp"

namespace quorvane {

class VectorField {
 public:
  virtual ~VectorField() = default;
  // Writes the field's components at x (both of the field's dimension).
  virtual Status eval(std::span<const double> x, std::span<double> out) const = 0;
};

using FieldPtr = std::unique_ptr<VectorField>;

// Heisenberg group H1 (D = 3).
struct HeisenbergX final : VectorField {  // (1, 0, -x1/2)
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
struct HeisenbergY final : VectorField {  // (0, 1, x0/2)
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
// Engel group (D = 4).
struct EngelX1 final : VectorField {  // (1, 0, 0, 0)
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
struct EngelX2 final : VectorField {  // (0, 1, x0, x0^2/2)
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
// Filiform group N5 (D = 5).
struct FiliformX1 final : VectorField {  // (1, 0, 0, 0, 0)
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
struct FiliformX2 final : VectorField {  // (0, 1, x0, x0^2/2, x0^3/6)
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
// Kolmogorov phase plane (x, v).
struct KolmogorovX0 final : VectorField {  // (v, 0): transport along x
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
struct KolmogorovX1 final : VectorField {  // (0, 1): diffusion direction
  Status eval(std::span<const double> x, std::span<double> out) const override;
};
// The zero drift of the sub-Laplacians, in any dimension.
struct ZeroDrift final : VectorField {
  Status eval(std::span<const double> x, std::span<double> out) const override;
};

struct CarnotFields {
  std::vector<FieldPtr> generators;
  FieldPtr drift;
};

CarnotFields heisenberg_fields();
CarnotFields engel_fields();
CarnotFields filiform_n5_fields();

// Tests at the origin of the (x, v) plane that the generator and its bracket
// with the drift KolmogorovX0 span the plane (central differences, h = 6e-6).
// On success the Kolmogorov field set {generator, KolmogorovX0}; an error of
// an evaluation is returned unchanged; a determinant |det| <= 1e-8 (or NaN) is
// DomainViolation "Hörmander condition violated: brackets fail to span T_xM at
// origin" with value 1.0 when the generator is non-zero at the origin, else 0.0.
Result<CarnotFields> check_hormander_bracket(FieldPtr generator);

}  // namespace quorvane
