#include "tensor_train/tt_pair.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/memory_budget.hpp"
#include "tensor_train/jacobi_svd.hpp"
#include "tensor_train/tt_fourier.hpp"
#include "tensor_train/tt_poll.hpp"
#include "tensor_train/tt_scale.hpp"

namespace quorvane {

Result<std::vector<double>> pair_expsym(const std::vector<TtCore>& cores, std::size_t j, std::size_t k, double c_j,
                                        double c_k, double r, double tau, double h_j, double h_k) {
  const double t = (c_j - c_k) * 0.5;
  if ((c_j + c_k) * 0.5 - std::sqrt(r * r + t * t) <= 0.0)
    return Err(CoreError::domain_violation(kPairBlockNotSpd, 0.0));
  const std::size_t nj = cores.at(j).n, nk = cores.at(k).n;
  const AxisSymbols sj = periodic_laplacian_symbols(nj, h_j), sk = periodic_laplacian_symbols(nk, h_k);
  require_memory(bytes_of(checked_size(nj, nk), sizeof(double)));
  std::vector<double> E(checked_size(nj, nk));
  for (std::size_t i = 0; i < nj; ++i)
    for (std::size_t l = 0; l < nk; ++l)
      E[i * nk + l] =
          std::exp(((sk.lambda[l] * c_k + sj.lambda[i] * c_j) - sk.mu[l] * (sj.mu[i] * (r + r))) * tau);
  return E;
}

namespace {

// (m + step) mod n for m, step < n: the twiddle index of the next term of a
// sum over a * step, stepped by an addition instead of a division per term.
std::size_t next_twiddle(std::size_t m, std::size_t step, std::size_t n) {
  m += step;
  return m >= n ? m - n : m;
}

// Real part of IDFT2(E * DFT2(X)) for every slice of a block X[i, l, f]
// (i < nj slow, l < nk, f < width fastest; width = r_r slices side by side),
// written back into X.  Direct sums with twiddle tables; every sum runs over
// its index in ascending order and is scaled by 1/n once.  Counts the
// entries each term of every sum updates, handed to `poll` in grains.
Status pair_transform(double* X, std::size_t nj, std::size_t nk, std::size_t width, const std::vector<double>& E,
                      const Twiddles& tj, const Twiddles& tk, WorkPoll& poll) {
  const std::size_t row = nk * width;  // one i-plane
  GrainedTick grain(poll);
  std::vector<double> re1(nj * row, 0.0), im1(nj * row, 0.0);
  // Forward along axis j: Y1[i'] = sum_i X[i] e^{-i 2 pi i i' / nj}.
  for (std::size_t ip = 0; ip < nj; ++ip) {
    double* yr = re1.data() + ip * row;
    double* yi = im1.data() + ip * row;
    std::size_t m = 0;  // (i * ip) mod nj
    for (std::size_t i = 0; i < nj; ++i, m = next_twiddle(m, ip, nj)) {
      const double c = tj.cos[m], s = -tj.sin[m];
      const double* x = X + i * row;
      for (std::size_t q = 0; q < row; ++q) {
        yr[q] += x[q] * c;
        yi[q] += x[q] * s;
      }
      if (grain.add(row)) QV_TRY(grain.flush());
    }
  }
  // Forward along axis k, multiply by E, inverse along axis k, per i'.
  std::vector<double> re2(row), im2(row);
  const double inv_k = 1.0 / static_cast<double>(nk), inv_j = 1.0 / static_cast<double>(nj);
  for (std::size_t ip = 0; ip < nj; ++ip) {
    double* yr = re1.data() + ip * row;
    double* yi = im1.data() + ip * row;
    std::fill(re2.begin(), re2.end(), 0.0);
    std::fill(im2.begin(), im2.end(), 0.0);
    for (std::size_t lp = 0; lp < nk; ++lp) {
      double* zr = re2.data() + lp * width;
      double* zi = im2.data() + lp * width;
      std::size_t m = 0;  // (l * lp) mod nk
      for (std::size_t l = 0; l < nk; ++l, m = next_twiddle(m, lp, nk)) {
        const double c = tk.cos[m], s = -tk.sin[m];
        const double* ar = yr + l * width;
        const double* ai = yi + l * width;
        for (std::size_t f = 0; f < width; ++f) {
          zr[f] += ar[f] * c - ai[f] * s;
          zi[f] += ai[f] * c + ar[f] * s;
        }
      }
      if (grain.add(nk * width)) QV_TRY(grain.flush());
      const double e = E[ip * nk + lp];
      for (std::size_t f = 0; f < width; ++f) {
        zr[f] *= e;
        zi[f] *= e;
      }
    }
    for (std::size_t l = 0; l < nk; ++l) {
      double* outr = yr + l * width;
      double* outi = yi + l * width;
      for (std::size_t f = 0; f < width; ++f) outr[f] = outi[f] = 0.0;
      std::size_t m = 0;  // (lp * l) mod nk
      for (std::size_t lp = 0; lp < nk; ++lp, m = next_twiddle(m, l, nk)) {
        const double c = tk.cos[m], s = tk.sin[m];
        const double* ar = re2.data() + lp * width;
        const double* ai = im2.data() + lp * width;
        for (std::size_t f = 0; f < width; ++f) {
          outr[f] += ar[f] * c - ai[f] * s;
          outi[f] += ai[f] * c + ar[f] * s;
        }
      }
      if (grain.add(nk * width)) QV_TRY(grain.flush());
      for (std::size_t f = 0; f < width; ++f) {
        outr[f] *= inv_k;
        outi[f] *= inv_k;
      }
    }
  }
  // Inverse along axis j, real part only.
  for (std::size_t i = 0; i < nj; ++i) {
    double* x = X + i * row;
    for (std::size_t q = 0; q < row; ++q) x[q] = 0.0;
    std::size_t m = 0;  // (ip * i) mod nj
    for (std::size_t ip = 0; ip < nj; ++ip, m = next_twiddle(m, i, nj)) {
      const double c = tj.cos[m], s = tj.sin[m];
      const double* ar = re1.data() + ip * row;
      const double* ai = im1.data() + ip * row;
      for (std::size_t q = 0; q < row; ++q) x[q] += ar[q] * c - ai[q] * s;
      if (grain.add(row)) QV_TRY(grain.flush());
    }
    for (std::size_t q = 0; q < row; ++q) x[q] *= inv_j;
  }
  return ok_status();
}

}  // namespace

Status apply_pair_factor(std::vector<TtCore>& cores, std::size_t j, std::size_t k, const std::vector<double>& E,
                         double eps, long long& exponent, WorkPoll& poll) {
  TtCore& cj = cores.at(j);
  TtCore& ck = cores.at(k);
  const std::size_t rl = cj.r_left, nj = cj.n, R = cj.r_right, nk = ck.n, rr = ck.r_right;
  if (E.size() != checked_size(nj, nk))
    return Err(CoreError::domain_violation("the pair factor does not hold n_j * n_k values",
                                           static_cast<double>(E.size())));

  // W[alpha, i, l, beta] = sum_gamma G_j[alpha, i, gamma] G_k[gamma, l, beta].
  // The super-core holds r_l n_j n_k r_r values: its size is checked before
  // it (and the unfolding copies of the same size) are allocated, and refused
  // when the super-core and one copy exceed the machine's memory.
  const std::size_t width = checked_size(nk, rr);
  require_memory(bytes_of(checked_size(checked_size(rl, nj), width), 2 * sizeof(double)));

  // The pair is transformed and split near unit size (tt_scale_exponent):
  // both cores are scaled by powers of two, which go into the train's
  // exponent; core j (U Sigma) stays at the scaled size, core k (orthonormal
  // rows) does not depend on the scale.  The thresholds of the split are then
  // relative to the pair's size, and no sum of squares or product of the two
  // cores leaves the double range.
  bring_near_unit(cj.data, exponent);
  bring_near_unit(ck.data, exponent);
  std::vector<double> W(checked_size(checked_size(rl, nj), width), 0.0);
  for (std::size_t a = 0; a < rl; ++a)
    for (std::size_t i = 0; i < nj; ++i) {
      double* w = W.data() + (a * nj + i) * width;
      for (std::size_t g = 0; g < R; ++g) {
        const double x = cj.data[(a * nj + i) * R + g];
        if (x == 0.0) continue;
        const double* gk = ck.data.data() + g * width;
        for (std::size_t q = 0; q < width; ++q) w[q] = gk[q] * x + w[q];
      }
      QV_TRY(poll.tick(R * width));
    }

  const Twiddles tj(nj), tk(nk);
  for (std::size_t a = 0; a < rl; ++a) QV_TRY(pair_transform(W.data() + a * nj * width, nj, nk, rr, E, tj, tk, poll));

  // Unfolding M of the transformed pair: rows alpha*nj + i, columns l*rr + beta.
  // Its truncated SVD: a column-pivoted QR, stopped once the remainder is
  // below a hundredth of the cut, reduces M to the rows R1 (k x Y) that carry
  // every singular value above the cut; one-sided Jacobi on the columns of
  // R1^T (k of them) gives sigma and the right singular vectors.  This keeps
  // the Jacobi on k columns instead of all Y = n_k * r_r.
  const std::size_t X = rl * nj, Y = width;
  std::vector<double> M(X * Y);
  for (std::size_t row = 0; row < X; ++row) {
    for (std::size_t col = 0; col < Y; ++col) M[row + col * X] = W[row * Y + col];
    QV_TRY(poll.tick(Y));
  }
  std::vector<double>().swap(W);
  QV_ASSIGN_OR_RETURN(const PivotedQr qr, householder_qrcp(M, X, Y, eps > 0.0 ? 0.01 * eps : 0.0, poll));
  const std::size_t K = qr.rank;
  std::vector<double> T(Y * K);  // R1^T, column-major
  for (std::size_t c = 0; c < K; ++c)
    for (std::size_t p = 0; p < Y; ++p) T[p + c * Y] = qr.r[c * Y + p];
  std::vector<double> Wk(K * K, 0.0);
  for (std::size_t c = 0; c < K; ++c) Wk[c + c * K] = 1.0;
  const double noise = jacobi_noise_level(T.data(), Y * K);
  QV_TRY(one_sided_jacobi(T.data(), Y, K, Wk.data(), K, poll));
  const std::vector<double> sq = column_sq_norms(T.data(), Y, K);
  std::vector<double> sigma(K);
  for (std::size_t c = 0; c < K; ++c) sigma[c] = std::sqrt(sq[c]);
  std::vector<std::size_t> order(K);
  std::iota(order.begin(), order.end(), std::size_t{0});
  sort_indices_by_value_desc(order, sigma);

  // Rank: the directions above the cut, less those at the rounding level of
  // T, which the Jacobi leaves unrotated.  Such a column is not orthogonal to
  // the others, and divided by its tiny norm it would make a unit row of core
  // k along the kept ones, which core j (M V) would then count twice; it
  // carries at most eps |M| of the pair, so dropping it keeps the split a
  // reproduction of M to rounding at every eps, 0 and negative ones included.
  const double smax = K > 0 ? sigma[order[0]] : 0.0;
  const double threshold = smax > 0.0 ? eps * smax : 0.0;
  std::size_t r = 0;
  while (r < K && sigma[order[r]] > threshold && sq[order[r]] > noise) ++r;
  if (r == 0) r = 1;
  if (r > Y) r = Y;

  // Core k: the first r right singular vectors (unpermuted); for an all-zero
  // M the first unit vector.
  TtCore nk_core{std::vector<double>(r * nk * rr, 0.0), r, nk, rr};
  if (K == 0) {
    nk_core.data[0] = 1.0;
  } else {
    for (std::size_t e = 0; e < r && e < K; ++e) {
      const std::size_t c = order[e];
      if (sigma[c] > 0.0)
        for (std::size_t p = 0; p < Y; ++p) nk_core.data[e * Y + qr.perm[p]] = T[p + c * Y] / sigma[c];
    }
  }
  // Core j: U Sigma = M V, summed over the columns of M in order.
  TtCore nj_core{std::vector<double>(rl * nj * r, 0.0), rl, nj, r};
  std::vector<double> column(X);
  for (std::size_t e = 0; e < r; ++e) {
    std::fill(column.begin(), column.end(), 0.0);
    const double* v = nk_core.data.data() + e * Y;
    for (std::size_t col = 0; col < Y; ++col) {
      const double ve = v[col];
      if (ve == 0.0) continue;
      const double* m = M.data() + col * X;
      for (std::size_t row = 0; row < X; ++row) column[row] += m[row] * ve;
      QV_TRY(poll.tick(X));
    }
    for (std::size_t row = 0; row < X; ++row) nj_core.data[row * r + e] = column[row];
  }
  cj = std::move(nj_core);
  ck = std::move(nk_core);
  return ok_status();
}

}  // namespace quorvane
