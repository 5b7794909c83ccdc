#include "tensor_train/tt_range.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "foundation/finite.hpp"
#include "foundation/pow2_scale.hpp"

namespace quorvane {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// A chain whose bound lies below 2^kTopBits holds no entry beyond the largest
// double, 2^1024 (1 - 2^-53).  The margin, far above the rounding of the
// logarithms and of the norms the bounds are made of, only makes the search
// visit a few more chains; entries are decided exactly.
constexpr double kTopBits = 1024.0 - 1e-6;

// log2 of the Euclidean norm of x (-inf for zero), computed on x scaled by a
// power of two, so that squares of any finite values stay in range.
double norm_bits(std::span<const double> x) {
  const double big = max_magnitude(x);
  if (!(big > 0.0)) return kMinusInf;
  const int e = exponent_of_magnitude(big);
  const double f = std::ldexp(1.0, -e);
  double ss = 0.0;
  for (double v : x) ss += (v * f) * (v * f);
  return 0.5 * std::log2(ss) + e;
}

// log2 of the largest Frobenius norm of a slice G[:, i, :] of the core, a
// bound on the operator norm of every slice.
double slice_bound_bits(const TtCore& c) {
  const std::size_t n = c.n, R = c.r_right;
  double best = kMinusInf;
  std::vector<double> slice(c.r_left * R);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < c.r_left; ++a)
      for (std::size_t b = 0; b < R; ++b) slice[a * R + b] = c.data[(a * n + i) * R + b];
    best = std::max(best, norm_bits(slice));
  }
  return best;
}

// The depth-first search of the chains whose bound reaches the top of the
// range.  One set of work arrays per core, reused by every chain through it.
class RangeSearch {
 public:
  RangeSearch(const std::vector<TtCore>& cores, WorkPoll& poll) : cores_(cores), poll_(poll), levels_(cores.size()) {
    after_bits_.assign(cores.size(), 0.0);
    for (std::size_t k = cores.size() - 1; k-- > 0;) after_bits_[k] = after_bits_[k + 1] + slice_bound_bits(cores[k + 1]);
    first_bits_ = slice_bound_bits(cores[0]);
  }

  // The bound of every entry, in bits, for a train of this exponent.
  double top_bits(long long exponent) const { return first_bits_ + after_bits_[0] + static_cast<double>(exponent); }

  // Visits the chains through core k that continue the partial product
  // v * 2^scale (v of length r_left of core k).
  Status visit(std::size_t k, std::span<const double> v, long long scale) {
    const TtCore& c = cores_[k];
    const std::size_t n = c.n, R = c.r_right;
    Level& level = levels_[k];
    // w[i] = v G_k[:, i, :], each entry summed over the left index in order
    // (the order of inner_separable's contraction).
    level.w.assign(n * R, 0.0);
    for (std::size_t a = 0; a < v.size(); ++a) {
      const double va = v[a];
      const double* g = c.data.data() + a * n * R;
      for (std::size_t q = 0; q < n * R; ++q) level.w[q] += va * g[q];
      QV_TRY(poll_.tick(n * R));
    }
    if (k + 1 == cores_.size()) {
      for (std::size_t i = 0; i < n; ++i) {
        const double entry = ldexp_clamped(level.w[i * R], scale);
        if (std::isinf(entry)) return Err(non_finite_result(entry));
      }
      return ok_status();
    }
    level.bits.resize(n);
    level.order.clear();
    for (std::size_t i = 0; i < n; ++i) {
      level.bits[i] = norm_bits(std::span<const double>(level.w).subspan(i * R, R)) + static_cast<double>(scale) +
                      after_bits_[k];
      if (level.bits[i] >= kTopBits) level.order.push_back(i);
    }
    std::stable_sort(level.order.begin(), level.order.end(),
                     [&](std::size_t x, std::size_t y) { return level.bits[x] > level.bits[y]; });
    // The visits below write only the arrays of the cores after k, so this
    // level's arrays stay as they are for the next child.
    level.child.resize(R);
    for (const std::size_t i : level.order) {
      std::copy_n(level.w.begin() + static_cast<std::ptrdiff_t>(i * R), R, level.child.begin());
      const int e = unit_exponent(level.child);
      scale_by_pow2_once(level.child, -e);
      QV_TRY(visit(k + 1, level.child, scale + e));
    }
    return ok_status();
  }

 private:
  struct Level {
    std::vector<double> w, bits, child;
    std::vector<std::size_t> order;
  };

  const std::vector<TtCore>& cores_;
  WorkPoll& poll_;
  std::vector<Level> levels_;
  std::vector<double> after_bits_;
  double first_bits_ = kMinusInf;
};

}  // namespace

Status check_entries_in_range(const std::vector<TtCore>& cores, long long exponent, WorkPoll& poll) {
  if (cores.empty()) return ok_status();
  RangeSearch search(cores, poll);
  if (!(search.top_bits(exponent) >= kTopBits)) return ok_status();
  const double one = 1.0;
  return search.visit(0, std::span<const double>(&one, 1), exponent);
}

Status write_train_exponent(std::vector<TtCore>& cores, long long exponent, WorkPoll& poll) {
  QV_TRY(check_entries_in_range(cores, exponent, poll));
  if (cores.empty() || exponent == 0) return ok_status();
  // A zero core makes the whole array 0, whatever the exponent.
  for (const TtCore& c : cores)
    if (!(max_magnitude(std::span<const double>(c.data)) > 0.0)) return ok_status();
  // The last core takes what keeps it below 2^1024; the cores before it take
  // the rest, each up to 2^1023 times below its largest value.
  TtCore& last = cores.back();
  long long excess = unit_exponent(last.data) + exponent - 1024;
  std::vector<long long> share(cores.size(), 0);
  for (std::size_t k = 0; excess > 0 && k + 1 < cores.size(); ++k) {
    const long long room = 1023 - unit_exponent(cores[k].data);
    share[k] = std::clamp(room, 0LL, excess);
    excess -= share[k];
  }
  if (excess > 0) return Err(non_finite_result(std::numeric_limits<double>::infinity()));
  long long rest = exponent;
  for (std::size_t k = 0; k + 1 < cores.size(); ++k) {
    scale_by_pow2_once(cores[k].data, share[k]);
    rest -= share[k];
  }
  scale_by_pow2_once(last.data, rest);
  return ok_status();
}

}  // namespace quorvane
