// Tensor-train test helpers: dense expansion of a train, random cores, random
// orthogonal matrices and the Frobenius distance of two dense arrays.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "tensor_train/tt_state.hpp"

namespace quorvane::testing {

// The represented array, axis 0 slowest (row-major over i_0, ..., i_{d-1}),
// contracted in long double.
inline std::vector<double> tt_full(const std::vector<TtCore>& cores) {
  std::vector<long double> cur{1.0L};  // (prefix index, bond) row-major
  std::size_t prefix = 1, rank = 1;
  for (const TtCore& c : cores) {
    std::vector<long double> next(prefix * c.n * c.r_right, 0.0L);
    for (std::size_t p = 0; p < prefix; ++p)
      for (std::size_t a = 0; a < rank; ++a) {
        const long double x = cur[p * rank + a];
        for (std::size_t j = 0; j < c.n; ++j)
          for (std::size_t b = 0; b < c.r_right; ++b)
            next[(p * c.n + j) * c.r_right + b] += x * c.data[(a * c.n + j) * c.r_right + b];
      }
    cur = std::move(next);
    prefix *= c.n;
    rank = c.r_right;
  }
  return std::vector<double>(cur.begin(), cur.end());
}

inline double frobenius(const std::vector<double>& x) {
  long double s = 0.0L;
  for (double v : x) s += static_cast<long double>(v) * v;
  return static_cast<double>(std::sqrt(s));
}

inline double distance(const std::vector<double>& x, const std::vector<double>& y) {
  long double s = 0.0L;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const long double d = static_cast<long double>(x[i]) - y[i];
    s += d * d;
  }
  return static_cast<double>(std::sqrt(s));
}

inline TtCore random_core(std::size_t rl, std::size_t n, std::size_t rr, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  TtCore c{std::vector<double>(rl * n * rr), rl, n, rr};
  for (double& x : c.data) x = g(rng);
  return c;
}

// Random orthogonal k x k matrix (row-major), Gram-Schmidt twice on Gaussian rows.
inline std::vector<double> random_orthogonal(std::size_t k, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<double> q(k * k);
  for (double& x : q) x = g(rng);
  for (std::size_t i = 0; i < k; ++i)
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t j = 0; j < i; ++j) {
        double d = 0.0;
        for (std::size_t c = 0; c < k; ++c) d += q[i * k + c] * q[j * k + c];
        for (std::size_t c = 0; c < k; ++c) q[i * k + c] -= d * q[j * k + c];
      }
      double nrm = 0.0;
      for (std::size_t c = 0; c < k; ++c) nrm += q[i * k + c] * q[i * k + c];
      nrm = std::sqrt(nrm);
      for (std::size_t c = 0; c < k; ++c) q[i * k + c] /= nrm;
    }
  return q;
}

// Bond ranks r_right of cores 0 .. d-2.
inline std::vector<std::size_t> bond_ranks(const std::vector<TtCore>& cores) {
  std::vector<std::size_t> r;
  for (std::size_t k = 0; k + 1 < cores.size(); ++k) r.push_back(cores[k].r_right);
  return r;
}

}  // namespace quorvane::testing
