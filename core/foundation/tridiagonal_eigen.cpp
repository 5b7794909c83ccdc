/*
 * Computes all eigenvalues and eigenvectors of a real symmetric tridiagonal matrix. It checks the
 * sizes and finiteness of the input, then copies the diagonal into d, the off-diagonal into e and
 * unit vectors into v. Implicit QL sweeps then drive each e[l] to a negligible size, applying
 * every rotation to the matching rows of v. Finally it sorts the eigenvalues ascending and copies
 * the matching rows of v out beside them.
 */
#include "foundation/tridiagonal_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

// (a, b) ← (c·a − s·b, s·a + c·b) entrywise over two rows of n.
template <class T>
void rotate_rows(T* __restrict a, T* __restrict b, std::size_t n, T c, T s) {
  for (std::size_t j = 0; j < n; ++j) {
    const T x = a[j];
    const T y = b[j];
    a[j] = c * x - s * y;
    b[j] = s * x + c * y;
  }
}

template <class T>
Status check_finite_entries(std::span<const T> entries) {
  for (const T v : entries)
    if (!std::isfinite(v))
      return Err(CoreError::domain_violation("the tridiagonal matrix's entries must be finite",
                                             static_cast<double>(v)));
  return ok_status();
}

}  // namespace

template <class T>
Result<TridiagonalEigen<T>> symmetric_tridiagonal_eigen(std::span<const T> diagonal, std::span<const T> off_diagonal) {
  const std::size_t n = diagonal.size();
  // Both spans empty gives an empty decomposition. An empty diagonal with a non-empty off-diagonal
  // falls through to the length error.
  if (n == 0 && off_diagonal.empty()) return TridiagonalEigen<T>{};
  if (off_diagonal.size() + 1 != n)
    return Err(CoreError::domain_violation("the off-diagonal must have n - 1 entries",
                                           static_cast<double>(off_diagonal.size())));
  QV_TRY(check_finite_entries(diagonal));
  QV_TRY(check_finite_entries(off_diagonal));
  // Guards the n·n·sizeof(T) size of v against overflow before allocating it, and reports an
  // overflow as an allocation failure.
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) / n) throw std::bad_alloc();

  std::vector<T> d(diagonal.begin(), diagonal.end());
  // e[k] couples rows k and k + 1; e[n − 1] stays 0 and ends every search.
  std::vector<T> e(n, T(0));
  std::copy(off_diagonal.begin(), off_diagonal.end(), e.begin());
  // Row k: the vector that belongs to d[k], starting from the unit vectors.
  std::vector<T> v(n * n, T(0));
  for (std::size_t k = 0; k < n; ++k) v[k * n + k] = T(1);

  for (std::size_t l = 0; l < n; ++l) {
    for (int sweeps = 0;; ++sweeps) {
      // Finds m, the first index at or after l whose coupling e[m] is negligible. If none is
      // found, m stops at n − 1.
      std::size_t m = l;
      for (; m + 1 < n; ++m) {
        const T dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) + dd == dd) break;
      }
      // A negligible e[l] means d[l] has converged, so the solver moves on to the next row.
      if (m == l) break;
      if (sweeps == kTridiagonalEigenMaxSweeps)
        return Err(CoreError::convergence_failed(static_cast<double>(std::fabs(e[l])),
                                                 static_cast<std::size_t>(kTridiagonalEigenMaxSweeps)));
      QV_TRY(poll_interrupt());
      // Wilkinson shift: the eigenvalue of the 2×2 block at l nearer d[l].
      T g = (d[l + 1] - d[l]) / (T(2) * e[l]);
      T r = std::hypot(g, T(1));
      // The sign keeps g ± r large and avoids cancellation. For example, d[l]=1, d[l+1]=3 and
      // e[l]=1 give g=1 and r=√2. The shift is then 1 − 1/(1+√2) ≈ 0.586, which is the eigenvalue
      // of the 2×2 block that lies nearer 1.
      g = (d[m] - d[l]) + e[l] / (g >= T(0) ? g + r : g - r);
      T s = T(1), c = T(1), p = T(0);
      bool split = false;
      // Chases the bulge from row m up to row l, for i = m−1 down to l.
      for (std::size_t i = m; i-- > l;) {
        const T f = s * e[i];
        const T b = c * e[i];
        r = std::hypot(f, g);
        e[i + 1] = r;
        // The split restarts the search without the final update of d[l] and e[l].
        if (r == T(0)) {
          // The bulge vanished: the matrix splits at i + 1.
          d[i + 1] -= p;
          e[m] = T(0);
          split = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + T(2) * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        // Rotates rows i and i+1 of v, the same pair of rows that this Givens step mixes in the
        // matrix.
        rotate_rows(v.data() + i * n, v.data() + (i + 1) * n, n, c, s);
      }
      if (!split) {
        d[l] -= p;
        e[l] = g;
        e[m] = T(0);
      }
    }
  }

  // Ascending order by straight insertion on the indices (stable).
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t j = k;
    // Shifts indices only while the earlier value is strictly greater, so equal eigenvalues keep
    // the order in which they were found.
    for (; j > 0 && d[order[j - 1]] > d[k]; --j) order[j] = order[j - 1];
    order[j] = k;
  }
  TridiagonalEigen<T> out;
  out.values.resize(n);
  out.vectors.resize(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    out.values[k] = d[order[k]];
    std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(order[k] * n), n,
                out.vectors.begin() + static_cast<std::ptrdiff_t>(k * n));
  }
  return out;
}

// Only float and double are instantiated here.
template Result<TridiagonalEigen<float>> symmetric_tridiagonal_eigen<float>(std::span<const float>,
                                                                             std::span<const float>);
template Result<TridiagonalEigen<double>> symmetric_tridiagonal_eigen<double>(std::span<const double>,
                                                                               std::span<const double>);

}  // namespace quorvane
