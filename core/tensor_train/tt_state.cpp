#include "tensor_train/tt_state.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "foundation/panic.hpp"
#include "foundation/pow2_scale.hpp"
#include "tensor_train/tt_scale.hpp"

namespace quorvane {

std::size_t checked_size(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
  return out;
}

std::size_t TtCore::index(std::size_t alpha, std::size_t j, std::size_t beta) const {
  const std::size_t pos = (alpha * n + j) * r_right + beta;
  if (alpha >= r_left || j >= n || beta >= r_right || pos >= data.size())
    panic("TtCore index (" + std::to_string(alpha) + ", " + std::to_string(j) + ", " + std::to_string(beta) +
          ") outside a core of shape (" + std::to_string(r_left) + ", " + std::to_string(n) + ", " +
          std::to_string(r_right) + ")");
  return pos;
}

TtState TtState::from_slices(std::vector<std::vector<double>> slices) {
  TtState state;
  state.cores.reserve(slices.size());
  for (std::vector<double>& f : slices) {
    const std::size_t n = f.size();
    state.cores.push_back(TtCore{std::move(f), 1, n, 1});
  }
  return state;
}

std::size_t TtState::peak_rank() const noexcept {
  std::size_t peak = 1;
  for (const TtCore& c : cores) peak = std::max(peak, c.r_right);
  return peak;
}

std::size_t TtState::storage_size() const noexcept {
  std::size_t total = 0;
  for (const TtCore& c : cores) total += c.data.size();
  return total;
}

double inner_separable(const TtState& state, const std::vector<std::vector<double>>& functionals) {
  if (functionals.size() != state.cores.size())
    panic("functional count " + std::to_string(functionals.size()) + " != ndim " +
          std::to_string(state.cores.size()));
  // The contraction runs on unit-size factors (tt_scale.hpp): before core k,
  // v and f_k are brought to unit size and share the core's power of two,
  // v taking the upper half of it and f_k the rest, so that the products
  // G_k * v stay within about 2^540 of 1 and their products with f_k near 1;
  // the powers of two go into `scale`, applied once to the result.  No
  // partial product then over- or underflows however the data and the
  // weights of the train are spread over the cores, and neither v nor f_k
  // leaves the normal range beside a core near either end of the doubles (v
  // taking the core's whole power would fall below the normal range beside a
  // core near 1e308, the last core of a train whose norm approaches the
  // largest double).
  std::vector<double> v{1.0};
  std::vector<double> w, f;
  long scale = 0;
  for (std::size_t k = 0; k < state.cores.size(); ++k) {
    const TtCore& core = state.cores[k];
    if (functionals[k].size() != core.n) panic("functional length mismatch at axis " + std::to_string(k));
    if (v.size() != core.r_left) panic("rank mismatch entering core " + std::to_string(k));
    const int ec = unit_exponent(core.data);
    const int ev = unit_exponent(v) + (ec - ec / 2);
    scale_by_pow2_once(v, -ev);
    f = functionals[k];
    const int ef = unit_exponent(f) + ec / 2;
    scale_by_pow2_once(f, -ef);
    scale += ev + ef;
    const std::size_t R = core.r_right;
    w.assign(R, 0.0);
    for (std::size_t beta = 0; beta < R; ++beta) {
      double sum = 0.0;
      for (std::size_t alpha = 0; alpha < v.size(); ++alpha)
        for (std::size_t j = 0; j < core.n; ++j) sum += (core.data[(alpha * core.n + j) * R + beta] * v[alpha]) * f[j];
      w[beta] = sum;
    }
    std::swap(v, w);
  }
  if (v.size() != 1) panic("separable inner product did not end in a scalar");
  return ldexp_clamped(v[0], scale);
}

}  // namespace quorvane
