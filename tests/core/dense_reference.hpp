// Small dense linear algebra used as an independent reference by the kernel
// tests: matrix products, a matrix exponential by scaling and squaring with a
// long Taylor series, and Gaussian elimination with partial pivoting.  All
// arithmetic is in long double so that the reference is well below the
// tolerances the tests assert.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvane::testing {

using Real = long double;

struct Dense {
  std::size_t n = 0;
  std::vector<Real> a;  // row-major n x n

  explicit Dense(std::size_t n_) : n(n_), a(n_ * n_, 0.0L) {}
  static Dense identity(std::size_t n) {
    Dense m(n);
    for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0L;
    return m;
  }
  Real& operator()(std::size_t i, std::size_t j) { return a[i * n + j]; }
  Real operator()(std::size_t i, std::size_t j) const { return a[i * n + j]; }
};

inline Dense operator*(const Dense& x, const Dense& y) {
  Dense r(x.n);
  for (std::size_t i = 0; i < x.n; ++i)
    for (std::size_t k = 0; k < x.n; ++k)
      for (std::size_t j = 0; j < x.n; ++j) r(i, j) += x(i, k) * y(k, j);
  return r;
}

inline Dense scaled(const Dense& x, Real c) {
  Dense r = x;
  for (Real& v : r.a) v *= c;
  return r;
}

inline Dense plus(const Dense& x, const Dense& y) {
  Dense r = x;
  for (std::size_t k = 0; k < r.a.size(); ++k) r.a[k] += y.a[k];
  return r;
}

inline std::vector<Real> apply(const Dense& m, const std::vector<Real>& v) {
  std::vector<Real> r(m.n, 0.0L);
  for (std::size_t i = 0; i < m.n; ++i)
    for (std::size_t j = 0; j < m.n; ++j) r[i] += m(i, j) * v[j];
  return r;
}

inline Real inf_norm(const Dense& m) {
  Real best = 0.0L;
  for (std::size_t i = 0; i < m.n; ++i) {
    Real row = 0.0L;
    for (std::size_t j = 0; j < m.n; ++j) row += std::fabs(m(i, j));
    if (row > best) best = row;
  }
  return best;
}

// exp(m): scale by 2^-j until ||m|| <= 1/8, sum 30 Taylor terms (truncation
// error below 1e-40), then square j times.
inline Dense expm(const Dense& m) {
  int squarings = 0;
  Real norm = inf_norm(m);
  while (norm > 0.125L) {
    norm /= 2.0L;
    ++squarings;
  }
  const Dense x = scaled(m, std::ldexp(1.0L, -squarings));
  Dense sum = Dense::identity(m.n);
  Dense term = Dense::identity(m.n);
  for (int k = 1; k <= 30; ++k) {
    term = scaled(term * x, 1.0L / static_cast<Real>(k));
    sum = plus(sum, term);
  }
  for (int j = 0; j < squarings; ++j) sum = sum * sum;
  return sum;
}

// Solves m x = b by Gaussian elimination with partial pivoting.
inline std::vector<Real> solve(Dense m, std::vector<Real> b) {
  const std::size_t n = m.n;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(m(r, col)) > std::fabs(m(piv, col))) piv = r;
    if (m(piv, col) == 0.0L) throw std::runtime_error("singular reference matrix");
    if (piv != col) {
      for (std::size_t j = 0; j < n; ++j) std::swap(m(col, j), m(piv, j));
      std::swap(b[col], b[piv]);
    }
    for (std::size_t r = col + 1; r < n; ++r) {
      const Real f = m(r, col) / m(col, col);
      for (std::size_t j = col; j < n; ++j) m(r, j) -= f * m(col, j);
      b[r] -= f * b[col];
    }
  }
  std::vector<Real> x(n, 0.0L);
  for (std::size_t i = n; i-- > 0;) {
    Real s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= m(i, j) * x[j];
    x[i] = s / m(i, i);
  }
  return x;
}

inline std::vector<Real> widen(const std::vector<double>& v) {
  return std::vector<Real>(v.begin(), v.end());
}

// max_i |got_i - want_i| / max(1, max_i |want_i|).
inline double max_rel_diff(const std::vector<double>& got, const std::vector<Real>& want) {
  Real scale = 1.0L;
  for (Real w : want) scale = std::fmax(scale, std::fabs(w));
  Real worst = 0.0L;
  for (std::size_t i = 0; i < want.size(); ++i)
    worst = std::fmax(worst, std::fabs(static_cast<Real>(got.at(i)) - want[i]));
  return static_cast<double>(worst / scale);
}

}  // namespace quorvane::testing
