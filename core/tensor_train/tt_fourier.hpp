// Fourier tools of the periodic tensor-train factors: the symbols of the
// periodic second and central first differences, a table of the N-th roots
// of unity, and the real circulant kernel of a real even spectral multiplier.
//
// Axis convention: n points, spacing h, mode k (k = 0 .. n-1) is
// m -> e^{i 2 pi k m / n}.  The periodic second difference
// (u_{m-1} - 2 u_m + u_{m+1}) / h^2 multiplies it by
// lambda_k = (2 cos(2 pi k / n) - 2) / h^2, the central difference
// (u_{m+1} - u_{m-1}) / (2h) by i mu_k, mu_k = sin(2 pi k / n) / h.
// Nothing here fails.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvane {

struct AxisSymbols {
  std::vector<double> lambda;  // second difference
  std::vector<double> mu;      // central difference (times i)
};

// Symbols of an axis of n points with spacing h (empty for n = 0).
AxisSymbols periodic_laplacian_symbols(std::size_t n, double h);

// cos and sin of 2 pi m / n for m = 0 .. n-1: the angle of any integer
// product p is read at p mod n, one evaluation per table entry instead of one
// per term of a transform.
struct Twiddles {
  std::vector<double> cos;
  std::vector<double> sin;
  explicit Twiddles(std::size_t n);
  std::size_t size() const noexcept { return cos.size(); }
};

// Kernel c of the real map u -> Re(IDFT(e * DFT(u))) for a real multiplier
// e of length n: that map is the circulant (Cu)_i = sum_j c_{(i - j) mod n} u_j
// with c_m = (1/n) sum_k e_k cos(2 pi k m / n).  O(n^2).
std::vector<double> circulant_kernel(const std::vector<double>& e, const Twiddles& tw);

}  // namespace quorvane
