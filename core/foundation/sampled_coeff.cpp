#include "foundation/sampled_coeff.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/dual.hpp"
#include "foundation/panic.hpp"

namespace quorvane {

double catmull_rom_sample(std::span<const double> v, double x0, double dx, double x) {
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  if (n == 1) return v[0];
  const double t = (x - x0) / dx;
  if (t <= 0.0) return v[0];
  if (t >= static_cast<double>(n - 1)) return v[n - 1];
  // A NaN t passes both tests above; it indexes cell 0 and yields NaN.
  const std::size_t i = std::min(static_cast<std::size_t>(to_index_saturating(t)), n - 2);
  const double s = t - static_cast<double>(i);
  const double f = v[i];
  const double g = v[i + 1];
  const double l = i == 0 ? 2.0 * f - g : v[i - 1];
  const double r = i + 2 >= n ? 2.0 * g - f : v[i + 2];
  const double s3 = s * (s * s);
  return 0.5 * ((((3.0 * f - l) - 3.0 * g) + r) * s3 + ((4.0 * g + (-5.0 * f + 2.0 * l)) - r) * (s * s) +
                (2.0 * f + (g - l) * s));
}

SampledCoeff::SampledCoeff(std::shared_ptr<const std::vector<double>> samples, double x0, double dx)
    : samples_(std::move(samples)), x0_(x0), dx_(dx) {
  const std::vector<double>& v = *samples_;
  // Equal finite samples make every Catmull-Rom combination exactly that
  // value; an infinite one would not (inf - inf), so it is left to the table.
  if (v.empty()) {
    uniform_ = 0.0;
  } else if (std::isfinite(v[0]) && std::all_of(v.begin(), v.end(), [&](double s) { return s == v[0]; })) {
    uniform_ = v[0];
  }
}

double table_spacing(double xmin, double xmax, std::size_t n) {
  return n < 2 ? 1.0 : (xmax - xmin) / static_cast<double>(n - 1);
}

BoxedCoeff make_sampled_coeff(std::vector<double> samples, double xmin, double xmax) {
  const double dx = table_spacing(xmin, xmax, samples.size());
  auto shared = std::make_shared<const std::vector<double>>(std::move(samples));
  return std::make_unique<SampledCoeff>(std::move(shared), xmin, dx);
}

std::vector<double> fd_first_derivative(std::span<const double> f, double h) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  if (n < 3) panic("fd_first_derivative: needs at least 3 samples");
  const double ih = 1.0 / h;
  std::vector<double> d(n);
  d[0] = ((4.0 * f[1] - 3.0 * f[0]) - f[2]) * ih * 0.5;
  d[1] = (f[2] - f[0]) * ih * 0.5;
  for (std::size_t j = 2; j + 2 < n; ++j)
    d[j] = ((((8.0 * f[j + 1] - f[j + 2]) - 8.0 * f[j - 1]) + f[j - 2]) * ih) / 12.0;
  // Rows n-2 and n-1 are written last, so for n = 3 node 1 takes the central
  // row and node 2 the one-sided one.
  if (n > 3) d[n - 2] = (f[n - 1] - f[n - 3]) * ih * 0.5;
  d[n - 1] = (3.0 * f[n - 1] + (f[n - 3] - 4.0 * f[n - 2])) * ih * 0.5;
  return d;
}

std::vector<double> fd_second_derivative(std::span<const double> f, double h) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  if (n < 3) panic("fd_second_derivative: needs at least 3 samples");
  const double c = 1.0 / (h * h);
  std::vector<double> d(n);
  const double head = ((f[0] - 2.0 * f[1]) + f[2]) * c;
  const double tail = ((f[n - 3] - 2.0 * f[n - 2]) + f[n - 1]) * c;
  d[0] = head;
  d[1] = head;
  for (std::size_t j = 2; j + 2 < n; ++j)
    d[j] = (((((16.0 * f[j + 1] - f[j + 2]) - 30.0 * f[j]) + 16.0 * f[j - 1]) - f[j - 2]) * c) / 12.0;
  d[n - 2] = tail;
  d[n - 1] = tail;
  return d;
}

double ConstOrSampled::sup_norm() const {
  if (const double* c = std::get_if<double>(&v_)) return std::fabs(*c);
  double m = 0.0;
  for (double v : std::get<SampledCoeff>(v_).samples()) m = std::max(m, std::fabs(v));
  return m;
}

}  // namespace quorvane
