#include "foundation/sampled_coeff.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/dual.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// The table coordinate (x − x0)/dx of x on n nodes, except at the coordinate
// x0 + k·dx of a node k: (k·dx)/dx there (see the top of the header).
double table_coordinate(double x, double x0, double dx, std::size_t n) {
  const double t = (x - x0) / dx;
  const double k = std::round(t);
  if (k >= 0.0 && k < static_cast<double>(n)) {
    const double r = k * dx;
    if (x0 + r == x) return r / dx;
  }
  return t;
}

}  // namespace

double catmull_rom_sample(std::span<const double> v, double x0, double dx, double x) {
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  if (n == 1) return v[0];
  const double t = table_coordinate(x, x0, dx, n);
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

namespace {

// The value of samples that are all equal and finite (0 for none); none otherwise.
std::optional<double> equal_samples(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  if (std::isfinite(v[0]) && std::all_of(v.begin(), v.end(), [&](double s) { return s == v[0]; })) return v[0];
  return std::nullopt;
}

}  // namespace

SampledAxisTable::SampledAxisTable(std::shared_ptr<const std::vector<double>> samples, double lo, double hi)
    : samples_(std::move(samples)), lo_(lo), hi_(hi), uniform_(equal_samples(*samples_)) {}

double SampledAxisTable::value(double x) const {
  const std::vector<double>& v = *samples_;
  const std::size_t m = v.size();
  if (m == 0) return 0.0;
  if (m == 1) return v[0];
  // A node coordinate lo + k·h (h = (hi − lo)/(m − 1)) is located from k·h.
  const double span = hi_ - lo_;
  double p = static_cast<double>(m - 1) * ((x - lo_) / span);
  const double k = std::round(p);
  if (k >= 0.0 && k < static_cast<double>(m)) {
    const double r = k * (span / static_cast<double>(m - 1));
    if (lo_ + r == x) p = static_cast<double>(m - 1) * (r / span);
  }
  if (p < 0.0) p = 0.0;
  if (p > static_cast<double>(m - 1)) p = static_cast<double>(m - 1);
  const std::size_t i = std::min(static_cast<std::size_t>(to_index_saturating(p)), m - 2);
  const double s = p - static_cast<double>(i);
  return (1.0 - s) * v[i] + s * v[i + 1];
}

SampledCoeff2D::SampledCoeff2D(std::shared_ptr<const std::vector<double>> samples, double xmin, double xmax,
                               std::size_t nx, double ymin, double ymax, std::size_t ny)
    : samples_(std::move(samples)),
      x0_(xmin),
      dx_(table_spacing(xmin, xmax, nx)),
      nx_(nx),
      y0_(ymin),
      dy_(table_spacing(ymin, ymax, ny)),
      ny_(ny) {}

double SampledCoeff2D::value(double x, double y) const {
  if (nx_ == 0 || ny_ == 0) return 0.0;
  const std::vector<double>& v = *samples_;
  if (nx_ == 1 && ny_ == 1) return v[0];
  // Clamped to [0, n − 1]; a NaN stays NaN and indexes cell 0.
  const auto clamp = [](double t, std::size_t n) {
    if (t < 0.0) return 0.0;
    if (t > static_cast<double>(n - 1)) return static_cast<double>(n - 1);
    return t;
  };
  const double tx = clamp(table_coordinate(x, x0_, dx_, nx_), nx_);
  const double ty = clamp(table_coordinate(y, y0_, dy_, ny_), ny_);
  const std::size_t i0 = std::min(static_cast<std::size_t>(to_index_saturating(tx)), nx_ - 1);
  const std::size_t j0 = std::min(static_cast<std::size_t>(to_index_saturating(ty)), ny_ - 1);
  const std::size_t i1 = std::min(i0 + 1, nx_ - 1);
  const std::size_t j1 = std::min(j0 + 1, ny_ - 1);
  const double fx = tx - static_cast<double>(i0);
  const double fy = ty - static_cast<double>(j0);
  const auto at = [&](std::size_t i, std::size_t j) { return v[i + j * nx_]; };
  return (1.0 - fy) * ((1.0 - fx) * at(i0, j0) + fx * at(i1, j0)) + fy * ((1.0 - fx) * at(i0, j1) + fx * at(i1, j1));
}

SampledCoeff::SampledCoeff(std::shared_ptr<const std::vector<double>> samples, double x0, double dx)
    // Equal finite samples make every Catmull-Rom combination exactly that
    // value; an infinite one would not (inf - inf), so it is left to the table.
    : samples_(std::move(samples)), x0_(x0), dx_(dx), uniform_(equal_samples(*samples_)) {}

double table_spacing(double xmin, double xmax, std::size_t n) {
  return n < 2 ? 1.0 : (xmax - xmin) / static_cast<double>(n - 1);
}

BoxedCoeff make_sampled_coeff(std::vector<double> samples, double xmin, double xmax) {
  const double dx = table_spacing(xmin, xmax, samples.size());
  auto shared = std::make_shared<const std::vector<double>>(std::move(samples));
  return std::make_unique<SampledCoeff>(std::move(shared), xmin, dx);
}

namespace {

// Rows [begin, end) of d, each written by body(j), a stride of work at a time
// with a poll after each.  d holds `begin` values on entry and grows a block at
// a time, so its memory is first written under the polls (the block's zeros
// land in cache just before the rows overwrite them).
template <class Body>
Status polled_rows(std::vector<double>& d, std::size_t begin, std::size_t end, Body&& body) {
  if (end <= begin) return ok_status();
  WorkPoll poll;
  return for_each_polled_block(end - begin, poll, [&](std::size_t first, std::size_t last) {
    d.resize(begin + last);
    for (std::size_t j = begin + first; j < begin + last; ++j) body(j);
  });
}

}  // namespace

Result<std::vector<double>> fd_first_derivative(std::span<const double> f, double h) {
  const std::size_t n = f.size();
  if (n == 0) return std::vector<double>{};
  if (n < 3) panic("fd_first_derivative: needs at least 3 samples");
  const double ih = 1.0 / h;
  std::vector<double> d;
  d.reserve(n);
  d.push_back(((4.0 * f[1] - 3.0 * f[0]) - f[2]) * ih * 0.5);
  d.push_back((f[2] - f[0]) * ih * 0.5);
  QV_TRY(polled_rows(d, 2, n - 2, [&](std::size_t j) {
    d[j] = ((((8.0 * f[j + 1] - f[j + 2]) - 8.0 * f[j - 1]) + f[j - 2]) * ih) / 12.0;
  }));
  // Rows n-2 and n-1 come last; for n = 3 node 1 keeps the central row above
  // and node 2 takes the one-sided one.
  if (n > 3) d.push_back((f[n - 1] - f[n - 3]) * ih * 0.5);
  d.push_back((3.0 * f[n - 1] + (f[n - 3] - 4.0 * f[n - 2])) * ih * 0.5);
  return d;
}

Result<std::vector<double>> fd_second_derivative(std::span<const double> f, double h) {
  const std::size_t n = f.size();
  if (n == 0) return std::vector<double>{};
  if (n < 3) panic("fd_second_derivative: needs at least 3 samples");
  const double c = 1.0 / (h * h);
  const double head = ((f[0] - 2.0 * f[1]) + f[2]) * c;
  const double tail = ((f[n - 3] - 2.0 * f[n - 2]) + f[n - 1]) * c;
  // The first two nodes take head and the last two tail; for n = 3 the
  // middle node is one of the last two.
  std::vector<double> d;
  d.reserve(n);
  d.push_back(head);
  if (n > 3) d.push_back(head);
  QV_TRY(polled_rows(d, 2, n - 2, [&](std::size_t j) {
    d[j] = (((((16.0 * f[j + 1] - f[j + 2]) - 30.0 * f[j]) + 16.0 * f[j - 1]) - f[j - 2]) * c) / 12.0;
  }));
  d.push_back(tail);
  d.push_back(tail);
  return d;
}

double ConstOrSampled::sup_norm() const {
  if (const double* c = std::get_if<double>(&v_)) return std::fabs(*c);
  double m = 0.0;
  for (double v : std::get<SampledCoeff>(v_).samples()) m = std::max(m, std::fabs(v));
  return m;
}

}  // namespace quorvane
