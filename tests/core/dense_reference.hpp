// Small dense linear algebra used as an independent reference by the kernel
// tests: matrix products, a matrix exponential by scaling and squaring with a
// long Taylor series, Gaussian elimination with partial pivoting, and the
// eigenvalues of a general real matrix (spectral radii of step matrices).  All
// arithmetic is in long double so that the reference is well below the
// tolerances the tests assert.
#pragma once

#include <array>
#include <cmath>
#include <complex>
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

// e^{sM} of the 2x2 matrix M = [[m0, m1], [m2, m3]], row-major, rounded to
// double: the reference of closed-form 2x2 flows.
inline std::array<double, 4> expm2(double m0, double m1, double m2, double m3, double s) {
  Dense m(2);
  m(0, 0) = static_cast<Real>(m0) * s;
  m(0, 1) = static_cast<Real>(m1) * s;
  m(1, 0) = static_cast<Real>(m2) * s;
  m(1, 1) = static_cast<Real>(m3) * s;
  const Dense e = expm(m);
  return {static_cast<double>(e(0, 0)), static_cast<double>(e(0, 1)), static_cast<double>(e(1, 0)),
          static_cast<double>(e(1, 1))};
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

// The eigenvalues of a general real matrix: balancing, reduction to upper
// Hessenberg form by stabilised elementary similarity transforms, then the
// QR iteration with Francis double shifts and exceptional shifts after 10
// and 20 stalled iterations (the classical balance / elmhes / hqr sequence).
// Throws when an eigenvalue takes more than 60 iterations.
inline std::vector<std::complex<Real>> eigenvalues(Dense m) {
  const std::size_t n = m.n;
  // Balancing: scale row and column i by powers of 2 until their norms agree.
  for (bool done = false; !done;) {
    done = true;
    for (std::size_t i = 0; i < n; ++i) {
      Real c = 0.0L;
      Real r = 0.0L;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) {
          c += std::fabs(m(j, i));
          r += std::fabs(m(i, j));
        }
      if (c == 0.0L || r == 0.0L) continue;
      Real g = r / 2.0L;
      Real f = 1.0L;
      const Real total = c + r;
      while (c < g) {
        f *= 2.0L;
        c *= 4.0L;
      }
      g = r * 2.0L;
      while (c > g) {
        f /= 2.0L;
        c /= 4.0L;
      }
      if ((c + r) / f < 0.95L * total) {
        done = false;
        for (std::size_t j = 0; j < n; ++j) m(i, j) /= f;
        for (std::size_t j = 0; j < n; ++j) m(j, i) *= f;
      }
    }
  }
  // Hessenberg form, pivoting on the largest subdiagonal entry of each column.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    Real x = 0.0L;
    std::size_t piv = k;
    for (std::size_t j = k; j < n; ++j)
      if (std::fabs(m(j, k - 1)) > std::fabs(x)) {
        x = m(j, k - 1);
        piv = j;
      }
    if (piv != k) {
      for (std::size_t j = k - 1; j < n; ++j) std::swap(m(piv, j), m(k, j));
      for (std::size_t j = 0; j < n; ++j) std::swap(m(j, piv), m(j, k));
    }
    if (x == 0.0L) continue;
    for (std::size_t i = k + 1; i < n; ++i) {
      Real y = m(i, k - 1);
      if (y == 0.0L) continue;
      y /= x;
      m(i, k - 1) = 0.0L;
      for (std::size_t j = k; j < n; ++j) m(i, j) -= y * m(k, j);
      for (std::size_t j = 0; j < n; ++j) m(j, k) += y * m(j, i);
    }
  }
  // QR iteration on the Hessenberg matrix, 1-based indices as in its usual
  // statement: a(i, j) = m(i − 1, j − 1).
  const auto a = [&m](std::size_t i, std::size_t j) -> Real& { return m(i - 1, j - 1); };
  std::vector<std::complex<Real>> w(n);
  Real anorm = 0.0L;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = (i > 1 ? i - 1 : 1); j <= n; ++j) anorm += std::fabs(a(i, j));
  std::size_t nn = n;
  Real t = 0.0L;
  while (nn >= 1) {
    int its = 0;
    std::size_t l = 1;
    do {
      for (l = nn; l >= 2; --l) {
        Real s = std::fabs(a(l - 1, l - 1)) + std::fabs(a(l, l));
        if (s == 0.0L) s = anorm;
        if (std::fabs(a(l, l - 1)) + s == s) {
          a(l, l - 1) = 0.0L;
          break;
        }
      }
      if (l < 1) l = 1;
      Real x = a(nn, nn);
      if (l == nn) {
        w[nn - 1] = {x + t, 0.0L};
        --nn;
      } else {
        Real y = a(nn - 1, nn - 1);
        Real wv = a(nn, nn - 1) * a(nn - 1, nn);
        if (l == nn - 1) {
          const Real p = 0.5L * (y - x);
          const Real q = p * p + wv;
          Real z = std::sqrt(std::fabs(q));
          x += t;
          if (q >= 0.0L) {
            z = p + (p >= 0.0L ? z : -z);
            w[nn - 2] = w[nn - 1] = {x + z, 0.0L};
            if (z != 0.0L) w[nn - 1] = {x - wv / z, 0.0L};
          } else {
            w[nn - 2] = {x + p, -z};
            w[nn - 1] = {x + p, z};
          }
          nn -= 2;
        } else {
          if (its == 60) throw std::runtime_error("eigenvalues: no convergence");
          if (its == 10 || its == 20) {
            t += x;
            for (std::size_t i = 1; i <= nn; ++i) a(i, i) -= x;
            const Real s = std::fabs(a(nn, nn - 1)) + std::fabs(a(nn - 1, nn - 2));
            y = x = 0.75L * s;
            wv = -0.4375L * s * s;
          }
          ++its;
          std::size_t mm = nn - 2;
          Real p = 0.0L, q = 0.0L, r = 0.0L, z = 0.0L;
          for (;; --mm) {
            z = a(mm, mm);
            r = x - z;
            Real s = y - z;
            p = (r * s - wv) / a(mm + 1, mm) + a(mm, mm + 1);
            q = a(mm + 1, mm + 1) - z - r - s;
            r = a(mm + 2, mm + 1);
            s = std::fabs(p) + std::fabs(q) + std::fabs(r);
            p /= s;
            q /= s;
            r /= s;
            if (mm == l) break;
            const Real u = std::fabs(a(mm, mm - 1)) * (std::fabs(q) + std::fabs(r));
            const Real v = std::fabs(p) * (std::fabs(a(mm - 1, mm - 1)) + std::fabs(z) + std::fabs(a(mm + 1, mm + 1)));
            if (u + v == v) break;
          }
          for (std::size_t i = mm + 2; i <= nn; ++i) {
            a(i, i - 2) = 0.0L;
            if (i != mm + 2) a(i, i - 3) = 0.0L;
          }
          for (std::size_t k = mm; k + 1 <= nn; ++k) {
            if (k != mm) {
              p = a(k, k - 1);
              q = a(k + 1, k - 1);
              r = 0.0L;
              if (k != nn - 1) r = a(k + 2, k - 1);
              x = std::fabs(p) + std::fabs(q) + std::fabs(r);
              if (x != 0.0L) {
                p /= x;
                q /= x;
                r /= x;
              }
            }
            Real s = std::sqrt(p * p + q * q + r * r);
            if (p < 0.0L) s = -s;
            if (s == 0.0L) continue;
            if (k == mm) {
              if (l != mm) a(k, k - 1) = -a(k, k - 1);
            } else {
              a(k, k - 1) = -s * x;
            }
            p += s;
            x = p / s;
            y = q / s;
            z = r / s;
            q /= p;
            r /= p;
            for (std::size_t j = k; j <= nn; ++j) {
              p = a(k, j) + q * a(k + 1, j);
              if (k != nn - 1) {
                p += r * a(k + 2, j);
                a(k + 2, j) -= p * z;
              }
              a(k + 1, j) -= p * y;
              a(k, j) -= p * x;
            }
            const std::size_t last = nn < k + 3 ? nn : k + 3;
            for (std::size_t i = l; i <= last; ++i) {
              p = x * a(i, k) + y * a(i, k + 1);
              if (k != nn - 1) {
                p += z * a(i, k + 2);
                a(i, k + 2) -= p * r;
              }
              a(i, k + 1) -= p * q;
              a(i, k) -= p;
            }
          }
        }
      }
    } while (nn >= 1 && l + 1 < nn);
  }
  return w;
}

// The matrix of a linear map of n values, column by column: column j is what
// apply(e, col) writes into col (n values) for the j-th unit vector e.
template <class Apply>
Dense matrix_of(std::size_t n, Apply&& apply) {
  Dense m(n);
  std::vector<double> e(n, 0.0), col(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    e[j] = 1.0;
    apply(e, col);
    e[j] = 0.0;
    for (std::size_t i = 0; i < n; ++i) m(i, j) = col.at(i);
  }
  return m;
}

// max |λ| over the eigenvalues.
inline Real spectral_radius(const Dense& m) {
  Real best = 0.0L;
  for (const std::complex<Real>& z : eigenvalues(m)) best = std::fmax(best, std::abs(z));
  return best;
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
