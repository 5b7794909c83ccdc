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

thread_local std::uint64_t t_range_visits = 0;

// The search multiplies at most this many slices per slice of the train
// (n per partial chain it expands, each costing r_left * r_right products per
// slice, as a rounding spends per slice of the same core): so it costs at
// most about this many passes over the train, a fixed multiple of a step.
constexpr std::uint64_t kSearchSlicesPerSlice = 64;

// Values at or below this fraction of the largest in a bound vector are
// raised to it, so that an error of a few units of the smallest double in a
// unit-size vector stays far below the rounding slack of the bound it meets.
constexpr double kBoundFloor = 0x1p-900;

// Relative slack that covers the rounding of one chain step through a core of
// ranks r_left x r_right (a sum of r_left products, each at most 2^-53 off)
// together with the rounding of the bound's own sums and products.
double rounding_slack(std::size_t r_left, std::size_t r_right) {
  return static_cast<double>(r_left + r_right + 8) * 0x1p-52;
}

// Whether a bound of `bound` * 2^shift lies below 2^1024, decided on the
// exponents: bound = m 2^e with m in [0.5, 1) is below 2^(1024 - shift)
// exactly when e + shift <= 1024.
bool below_top(double bound, long long shift) {
  if (!(bound > 0.0)) return true;
  int e = 0;
  std::frexp(bound, &e);
  return static_cast<long long>(e) + shift <= 1024;
}

// log2 of bound * 2^shift, for ordering the children of a chain.
double bound_bits(double bound, long long shift) {
  return bound > 0.0 ? std::log2(bound) + static_cast<double>(shift) : -std::numeric_limits<double>::infinity();
}

// A core brought to unit size: data * 2^-exponent, the largest magnitude in
// [0.5, 1).  The chains multiply these, so no partial product over- or
// underflows whatever the size of the cores.
struct UnitCore {
  std::vector<double> data;
  int exponent = 0;
};

// Bounds on the entries reached from a core.  For a chain entering core k
// with a unit-size vector c (its largest magnitude in [0.5, 1)) and scale
// 2^sc, every entry it leads to, as the chain computes it, is at most
// sum_a |c_a| s_k[a] * 2^(sc + exponent_k).  s_k is built from the right:
//   s_k[a] = (1 + slack) * max_j sum_b |G'_k[a, j, b]| s_{k+1}[b] + absolute,
// G'_k the unit-size core and s_d = [1].  The slack covers the rounding of
// the chain's sums (the computed entry is the exact chain of cores each
// perturbed by at most r_left units of rounding) and of the bound's own
// arithmetic; the absolute term the products that fall below the normal
// range; the floor (kBoundFloor) the entries of a child vector that its
// scaling to unit size rounds.  For a rank-1 train the bound is the largest
// entry up to that slack (d * (r + 8) * 2^-52 relative).
struct SuffixBound {
  std::vector<double> s;  // largest value in [0.5, 1)
  long long exponent = 0;
};

// The chain search of the entries whose bound reaches 2^1024.  One set of
// work arrays per core, reused by every chain through it.
class RangeSearch {
 public:
  RangeSearch(const std::vector<TtCore>& cores, WorkPoll& poll)
      : cores_(cores), poll_(poll), unit_(cores.size()), bounds_(cores.size() + 1), levels_(cores.size()),
        rank_one_from_(cores.size() + 1, true) {
    std::uint64_t slices = 0;
    for (const TtCore& c : cores) slices += c.n;
    budget_ = kSearchSlicesPerSlice * slices;
  }

  // The bound pass: the unit-size cores and the bound of every core, from
  // the last to the first.  One pass over the train.
  Status prepare() {
    const std::size_t d = cores_.size();
    bounds_[d].s.assign(1, 0.5);
    bounds_[d].exponent = 1;
    for (std::size_t k = d; k-- > 0;) {
      const TtCore& c = cores_[k];
      UnitCore& u = unit_[k];
      u.exponent = unit_exponent(c.data);
      u.data = c.data;
      scale_by_pow2_once(u.data, -u.exponent);
      rank_one_from_[k] = rank_one_from_[k + 1] && c.r_right == 1;
      QV_TRY(bound_through(k));
    }
    return ok_status();
  }

  // Whether the bound of every entry of a train of this exponent lies below
  // 2^1024.
  bool all_below_top(long long exponent) const { return excess_bits(exponent) <= 0; }

  // The refusal of a search that ran out of its budget, with the power of two
  // by which the state scaled brings the bound of the whole train below
  // 2^1024 (every operation of an evolve commutes with it bit for bit, and
  // the bound of the result scales with it exactly).
  CoreError undecided(long long exponent) const {
    const long long bits = excess_bits(exponent);
    return CoreError::domain_violation_shown(kRangeUndecided,
                                             std::ldexp(1.0, -static_cast<int>(std::min<long long>(bits, 1074))));
  }

  // The search of a train of this exponent, from core 0.  Once it has
  // multiplied its budget of slices without a verdict, it ends with the
  // refusal `undecided`.
  Status search(long long exponent) {
    exponent_ = exponent;
    const double one = 1.0;
    return visit(0, std::span<const double>(&one, 1), exponent);
  }

 private:
  // Visits the chains through core k that continue the unit-size vector c
  // (of length r_left of core k) at scale 2^scale.
  Status visit(std::size_t k, std::span<const double> c, long long scale) {
    const TtCore& core = cores_[k];
    const std::size_t n = core.n, R = core.r_right;
    const std::vector<double>& g = unit_[k].data;
    const long long at = scale + unit_[k].exponent;
    if (visits_ + n > budget_) return Err(undecided(exponent_));
    visits_ += n;
    Level& level = levels_[k];
    // w[j] = c G'_k[:, j, :], each entry summed over the left index in order
    // (the order of inner_separable's contraction).
    level.w.assign(n * R, 0.0);
    for (std::size_t a = 0; a < c.size(); ++a) {
      const double ca = c[a];
      const double* row = g.data() + a * n * R;
      for (std::size_t q = 0; q < n * R; ++q) level.w[q] += ca * row[q];
      QV_TRY(poll_.tick(n * R));
    }
    t_range_visits += n;
    if (k + 1 == cores_.size()) {
      for (std::size_t j = 0; j < n; ++j) {
        const double entry = ldexp_clamped(level.w[j], at);
        if (std::isinf(entry)) return Err(non_finite_result(entry));
      }
      return ok_status();
    }
    if (rank_one_from_[k]) return largest_rank_one_chain(k, level.w, at);
    const SuffixBound& next = bounds_[k + 1];
    const double slack = 1.0 + rounding_slack(R, R);
    level.e.resize(n);
    level.bits.resize(n);
    level.order.clear();
    for (std::size_t j = 0; j < n; ++j) {
      const std::span<const double> wj = std::span<const double>(level.w).subspan(j * R, R);
      const int e = unit_exponent(wj);
      double sum = 0.0;
      for (std::size_t b = 0; b < R; ++b) sum += std::ldexp(std::fabs(wj[b]), -e) * next.s[b];
      const double bound = sum * slack;
      const long long shift = at + e + next.exponent;
      level.e[j] = e;
      if (below_top(bound, shift)) continue;
      level.bits[j] = bound_bits(bound, shift);
      level.order.push_back(j);
    }
    std::stable_sort(level.order.begin(), level.order.end(),
                     [&](std::size_t x, std::size_t y) { return level.bits[x] > level.bits[y]; });
    // The visits below write only the arrays of the cores after k, so this
    // level's arrays stay as they are for the next child.
    level.child.resize(R);
    for (const std::size_t j : level.order) {
      std::copy_n(level.w.begin() + static_cast<std::ptrdiff_t>(j * R), R, level.child.begin());
      scale_by_pow2_once(level.child, -level.e[j]);
      QV_TRY(visit(k + 1, level.child, at + level.e[j]));
    }
    return ok_status();
  }

 private:
  // How many powers of two the bound of the whole train, at this exponent,
  // lies at or above 2^1024 (<= 0: below it).
  long long excess_bits(long long exponent) const {
    const double root = bounds_[0].s[0] * (1.0 + rounding_slack(1, 1));
    if (!(root > 0.0)) return 0;
    int e = 0;
    std::frexp(root, &e);
    return static_cast<long long>(e) + exponent + bounds_[0].exponent - 1024;
  }

  struct Level {
    std::vector<double> w, bits, child;
    std::vector<int> e;
    std::vector<std::size_t> order;
  };

  // s_k from s_{k+1} (SuffixBound), polled per slice.
  Status bound_through(std::size_t k) {
    const TtCore& c = cores_[k];
    const std::size_t n = c.n, L = c.r_left, R = c.r_right;
    const std::vector<double>& g = unit_[k].data;
    const SuffixBound& next = bounds_[k + 1];
    SuffixBound& out = bounds_[k];
    out.s.assign(L, 0.0);
    const double slack = 1.0 + rounding_slack(L, R);
    // The products that fall below the normal range, in the chain (at most
    // L per entry of w) and in the sums below (R per row), each off by at
    // most 2^-1075; doubled, since the chain's vector has a largest entry of
    // at least 1/2.
    const double absolute = static_cast<double>(L + 1) * static_cast<double>(R) * 0x1p-1073;
    for (std::size_t a = 0; a < L; ++a) {
      double best = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double* row = g.data() + (a * n + j) * R;
        double sum = 0.0;
        for (std::size_t b = 0; b < R; ++b) sum += std::fabs(row[b]) * next.s[b];
        best = std::max(best, sum);
      }
      out.s[a] = best * slack + absolute;
      QV_TRY(poll_.tick(n * R));
    }
    const double floor = max_magnitude(std::span<const double>(out.s)) * kBoundFloor;
    for (double& v : out.s) v = std::max(v, floor);
    const int e = unit_exponent(out.s);
    scale_by_pow2_once(out.s, -e);
    out.exponent = next.exponent + unit_[k].exponent + e;
    return ok_status();
  }

  // The chains through the cores after k when every rank from core k on is
  // 1, w the values of core k's slices for the chain (at scale 2^at): the
  // entry of largest magnitude is the chain through the largest |w_j| and,
  // in each core after, the value of largest magnitude.  Rounding to nearest
  // is monotone, and the unit-size mantissas of these products never leave
  // the normal range, so no other chain computes a larger entry: one chain
  // decides them all.
  Status largest_rank_one_chain(std::size_t k, std::span<const double> w, long long at) {
    double x = 0.0;
    for (const double v : w)
      if (std::fabs(v) > std::fabs(x)) x = v;
    if (x == 0.0) return ok_status();
    for (std::size_t q = k + 1; q < cores_.size(); ++q) {
      if (visits_ + cores_[q].n > budget_) return Err(undecided(exponent_));
      visits_ += cores_[q].n;
      const int e = exponent_of_magnitude(std::fabs(x));
      const double c = std::ldexp(x, -e);
      at += e + unit_[q].exponent;
      double g = 0.0;
      for (const double v : unit_[q].data)
        if (std::fabs(v) > std::fabs(g)) g = v;
      t_range_visits += cores_[q].n;
      QV_TRY(poll_.tick(cores_[q].n));
      x = 0.0 + c * g;
    }
    const double entry = ldexp_clamped(x, at);
    if (std::isinf(entry)) return Err(non_finite_result(entry));
    return ok_status();
  }

  const std::vector<TtCore>& cores_;
  WorkPoll& poll_;
  std::vector<UnitCore> unit_;
  std::vector<SuffixBound> bounds_;
  std::vector<Level> levels_;
  std::vector<bool> rank_one_from_;
  std::uint64_t budget_ = 0, visits_ = 0;
  long long exponent_ = 0;
};

}  // namespace

std::uint64_t range_search_visits() noexcept { return t_range_visits; }

Status check_entries_in_range(const std::vector<TtCore>& cores, long long exponent, WorkPoll& poll) {
  if (cores.empty()) return ok_status();
  // A zero core makes every entry 0.
  for (const TtCore& c : cores)
    if (!(max_magnitude(std::span<const double>(c.data)) > 0.0)) return ok_status();
  RangeSearch search(cores, poll);
  QV_TRY(search.prepare());
  if (search.all_below_top(exponent)) return ok_status();
  return search.search(exponent);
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
