// Coefficients sampled at grid nodes, and finite-difference derivatives of
// such samples.
//
// SampledCoeff: an immutable table {samples (shared), x0, dx} evaluated by the
// uniform Catmull-Rom cubic with linearly extrapolated ghost values at both
// ends and clamped to the end samples outside [x0, x0 + (n-1)dx].  Evaluation
// allocates nothing, takes no lock and never fails, so worker threads use a
// table freely.  ConstOrSampled: a constant or such a table.
//
// Node coordinates.  The kernels evaluate their coefficients at the node
// coordinates x_k = x0 + k·dx as the grid computes them, which far from 0 are
// rounded to the coordinates' ulp: located by (x − x0)/dx, such a position is
// a little off its node.  Every table here therefore recognises a position
// equal to node k's coordinate and locates it at (k·dx)/dx, as the same table
// shifted to x0 = 0 would locate its node k (on a table with x0 = 0 nothing
// changes); other positions are located from x.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "foundation/coeff.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The Catmull-Rom value of samples v (spacing dx from x0) at x.  n = 0 gives
// 0, n = 1 gives v[0]; a NaN x gives NaN.
double catmull_rom_sample(std::span<const double> v, double x0, double dx, double x);

// dx of a table over [xmin, xmax] with n samples (1.0 when n < 2).
double table_spacing(double xmin, double xmax, std::size_t n);

class SampledCoeff final : public CoeffClosure {
 public:
  SampledCoeff(std::shared_ptr<const std::vector<double>> samples, double x0, double dx);
  double value(double x) const { return catmull_rom_sample(*samples_, x0_, dx_, x); }
  Result<double> eval(double x) const override { return value(x); }
  // A table whose samples are all equal (none: 0.0) is that value everywhere.
  std::optional<double> uniform_value() const override { return uniform_; }
  const std::vector<double>& samples() const { return *samples_; }
  double x0() const { return x0_; }
  double dx() const { return dx_; }

 private:
  std::shared_ptr<const std::vector<double>> samples_;
  double x0_;
  double dx_;
  std::optional<double> uniform_;
};

// A table over [xmin, xmax] owning `samples`.
BoxedCoeff make_sampled_coeff(std::vector<double> samples, double xmin, double xmax);

// A constant, or a Catmull-Rom table.
class ConstOrSampled {
 public:
  static ConstOrSampled constant(double c) { return ConstOrSampled(c); }
  static ConstOrSampled sampled(std::shared_ptr<const std::vector<double>> samples, double x0, double dx) {
    return ConstOrSampled(SampledCoeff(std::move(samples), x0, dx));
  }
  double operator()(double x) const {
    if (const double* c = std::get_if<double>(&v_)) return *c;
    return std::get<SampledCoeff>(v_).value(x);
  }
  bool is_constant() const { return std::holds_alternative<double>(v_); }
  // |constant|, or the largest |sample| of the table (0 for an empty one).
  double sup_norm() const;

 private:
  explicit ConstOrSampled(double c) : v_(c) {}
  explicit ConstOrSampled(SampledCoeff s) : v_(std::move(s)) {}
  std::variant<double, SampledCoeff> v_;
};

// A coefficient sampled at the m nodes of an axis [lo, hi], piecewise linear
// between the samples and constant beyond the end samples:
//   p = (m − 1)·((x − lo)/(hi − lo)) clamped to [0, m − 1],
//   i = min(⌊p⌋, m − 2) (NaN p: 0), s = p − i, a(x) = (1 − s)·v[i] + s·v[i+1];
// m = 1 gives v[0] everywhere (m = 0: 0).  It equals the samples at the nodes.
class SampledAxisTable final : public CoeffClosure {
 public:
  SampledAxisTable(std::shared_ptr<const std::vector<double>> samples, double lo, double hi);
  double value(double x) const;
  Result<double> eval(double x) const override { return value(x); }
  std::optional<double> uniform_value() const override { return uniform_; }

 private:
  std::shared_ptr<const std::vector<double>> samples_;
  double lo_;
  double hi_;
  std::optional<double> uniform_;
};

// A coefficient (x, y) -> f64 on a 2-D domain, shared and immutable, safe to
// evaluate from any thread.
class Coeff2D {
 public:
  virtual ~Coeff2D() = default;
  virtual double value(double x, double y) const = 0;
};
using SharedCoeff2D = std::shared_ptr<const Coeff2D>;

// c everywhere.
class ConstCoeff2D final : public Coeff2D {
 public:
  explicit ConstCoeff2D(double c) : c_(c) {}
  double value(double, double) const override { return c_; }

 private:
  double c_;
};

// nx·ny samples (x fastest: node (i, j) at i + j·nx) over [xmin, xmax] ×
// [ymin, ymax], evaluated bilinearly with the position clamped to the
// rectangle; a NaN coordinate gives NaN, a 1 × 1 table its sample.
class SampledCoeff2D final : public Coeff2D {
 public:
  SampledCoeff2D(std::shared_ptr<const std::vector<double>> samples, double xmin, double xmax, std::size_t nx,
                 double ymin, double ymax, std::size_t ny);
  double value(double x, double y) const override;

 private:
  std::shared_ptr<const std::vector<double>> samples_;
  double x0_, dx_;
  std::size_t nx_;
  double y0_, dy_;
  std::size_t ny_;
};

// First derivative of node samples with spacing h: fourth-order central
// differences inside, second-order one-sided ones at the two end nodes and
// central ones next to them.  Needs 3 samples or none (an internal fault
// otherwise).  The pass polls for interrupts (WorkPoll) and ends with the
// interrupted error when stopped.
Result<std::vector<double>> fd_first_derivative(std::span<const double> f, double h);
// Second derivative likewise: fourth-order inside, the three-point second
// difference of the first (last) three samples at the two nodes of each end.
Result<std::vector<double>> fd_second_derivative(std::span<const double> f, double h);

}  // namespace quorvane
