/*
 * Evaluates the fixed polynomial vector fields of the Heisenberg, Engel, filiform N5 and
 * Kolmogorov models. It bundles two generators with a zero drift into field sets. It also tests
 * Hörmander's bracket condition for a Kolmogorov generator at the origin using central differences
 * of field values.
 */
#include "hypoelliptic/vector_fields.hpp"

#include <array>
#include <cmath>

namespace quorvane {

Status HeisenbergX::eval(std::span<const double> x, std::span<double> out) const {
  out[0] = 1.0;
  out[1] = 0.0;
  // Only the third component depends on position, through x1; the other two are constant.
  out[2] = x[1] * -0.5;
  return ok_status();
}
Status HeisenbergY::eval(std::span<const double> x, std::span<double> out) const {
  out[0] = 0.0;
  out[1] = 1.0;
  out[2] = x[0] * 0.5;
  return ok_status();
}
Status EngelX1::eval(std::span<const double>, std::span<double> out) const {
  out[0] = 1.0;
  // The chained assignment zeroes the three remaining components, so out must hold four entries.
  out[1] = out[2] = out[3] = 0.0;
  return ok_status();
}
Status EngelX2::eval(std::span<const double> x, std::span<double> out) const {
  out[0] = 0.0;
  out[1] = 1.0;
  out[2] = x[0];
  out[3] = (0.5 * x[0]) * x[0];
  return ok_status();
}
Status FiliformX1::eval(std::span<const double>, std::span<double> out) const {
  out[0] = 1.0;
  out[1] = out[2] = out[3] = out[4] = 0.0;
  return ok_status();
}
Status FiliformX2::eval(std::span<const double> x, std::span<double> out) const {
  out[0] = 0.0;
  out[1] = 1.0;
  out[2] = x[0];
  out[3] = (0.5 * x[0]) * x[0];
  // The constant rounds 1/6, so this component is x0³/6 up to the rounding of the products.
  out[4] = ((0.16666666666666666 * x[0]) * x[0]) * x[0];
  return ok_status();
}
Status KolmogorovX0::eval(std::span<const double> x, std::span<double> out) const {
  out[0] = x[1];
  out[1] = 0.0;
  return ok_status();
}
Status KolmogorovX1::eval(std::span<const double>, std::span<double> out) const {
  out[0] = 0.0;
  out[1] = 1.0;
  return ok_status();
}
Status ZeroDrift::eval(std::span<const double>, std::span<double> out) const {
  // Fills the whole span whatever its length, which is why one type serves every dimension.
  for (double& o : out) o = 0.0;
  return ok_status();
}

namespace {

// Each built-in sub-Laplacian set has exactly these two generators and a ZeroDrift, in the order A
// then B.
template <class A, class B>
CarnotFields pair_fields() {
  CarnotFields f;
  f.generators.push_back(std::make_unique<A>());
  f.generators.push_back(std::make_unique<B>());
  f.drift = std::make_unique<ZeroDrift>();
  return f;
}

}  // namespace

CarnotFields heisenberg_fields() { return pair_fields<HeisenbergX, HeisenbergY>(); }
CarnotFields engel_fields() { return pair_fields<EngelX1, EngelX2>(); }
CarnotFields filiform_n5_fields() { return pair_fields<FiliformX1, FiliformX2>(); }

Result<CarnotFields> check_hormander_bracket(FieldPtr generator) {
  using P = std::array<double, 2>;
  constexpr double h = 6e-6;
  const KolmogorovX0 drift;
  const auto at = [&](const VectorField& f, P x) -> Result<P> {
    P out{};
    QV_TRY(f.eval(x, out));
    return out;
  };
  // a and b evaluate the generator at the same point: a is the first column of the determinant, b
  // the direction used for differentiating the drift.
  QV_ASSIGN_OR_RETURN(const P a, at(*generator, {0.0, 0.0}));
  QV_ASSIGN_OR_RETURN(const P b, at(*generator, {0.0, 0.0}));
  QV_ASSIGN_OR_RETURN(const P gxp, at(*generator, {h, 0.0}));
  QV_ASSIGN_OR_RETURN(const P gxm, at(*generator, {-h, 0.0}));
  QV_ASSIGN_OR_RETURN(const P gvp, at(*generator, {0.0, h}));
  QV_ASSIGN_OR_RETURN(const P gvm, at(*generator, {0.0, -h}));
  QV_ASSIGN_OR_RETURN(const P d0, at(drift, {0.0, 0.0}));
  QV_ASSIGN_OR_RETURN(const P dxp, at(drift, {h, 0.0}));
  QV_ASSIGN_OR_RETURN(const P dxm, at(drift, {-h, 0.0}));
  QV_ASSIGN_OR_RETURN(const P dvp, at(drift, {0.0, h}));
  QV_ASSIGN_OR_RETURN(const P dvm, at(drift, {0.0, -h}));
  // [X1, X0] = (X1 . grad) X0 - (X0 . grad) X1 at the origin.
  P c{};
  for (std::size_t i = 0; i < 2; ++i) {
    const double dx_x0 = (dxp[i] - dxm[i]) / (2.0 * h);
    const double dv_x0 = (dvp[i] - dvm[i]) / (2.0 * h);
    const double dx_x1 = (gxp[i] - gxm[i]) / (2.0 * h);
    const double dv_x1 = (gvp[i] - gvm[i]) / (2.0 * h);
    // KolmogorovX0 vanishes at the origin, so d0 is zero and the second product drops out. For the
    // generator KolmogorovX1, b = (0, 1), dv_x0 at i = 0 is (h + h)/(2h) = 1, and so c = (1, 0).
    c[i] = (b[0] * dx_x0 + b[1] * dv_x0) - (d0[0] * dx_x1 + d0[1] * dv_x1);
  }
  // Continuing that example with a = (0, 1) gives det = 0·0 - 1·1 = -1, so the set is accepted.
  const double det = a[0] * c[1] - a[1] * c[0];
  // A NaN det fails this comparison and falls through to the error.
  if (std::fabs(det) > 1e-8) {
    CarnotFields f;
    f.generators.push_back(std::move(generator));
    f.drift = std::make_unique<KolmogorovX0>();
    return f;
  }
  // The error value only records whether the generator itself is non-zero at the origin;
  // KolmogorovX0 as generator gives a = (0, 0) and value 0.0.
  const double nonzero = (std::fabs(a[0]) > 1e-8 || std::fabs(a[1]) > 1e-8) ? 1.0 : 0.0;
  return Err(CoreError::domain_violation("Hörmander condition violated: brackets fail to span T_xM at origin", nonzero));
}

}  // namespace quorvane
