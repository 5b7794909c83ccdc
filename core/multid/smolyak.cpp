/*
 * Builds the fixed six-dimensional sparse quadrature and the step object that uses it.
 * smolyak_combination_nodes recurses over level multi-indices and emits signed tensor-product
 * nodes from the five stored one-dimensional rows. smolyak_node_set sorts, merges and prunes those
 * nodes and checks their weight sum. SmolyakGridND::create pairs the node set with a uniform
 * six-axis grid inside a shift-quadrature kernel. The step bound is the single ratio test
 * within_band, shared by check_step and max_stable_tau, so the largest tau reported is accepted by
 * the same predicate.
 */
#include "multid/smolyak.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// Rows of the ladder as stored decimals, nodes ascending.
constexpr double kNodes1[] = {0.0};
constexpr double kWeights1[] = {1.772453850905516};
constexpr double kNodes2[] = {-1.224744871391589, 0.0, 1.224744871391589};
constexpr double kWeights2[] = {0.295408975150919, 1.181635900603677, 0.295408975150919};
constexpr double kNodes3[] = {-2.020182870456086, -0.958572464613819, 0.0, 0.958572464613819, 2.020182870456086};
constexpr double kWeights3[] = {0.019953242059046, 0.393619323152241, 0.945308720482942, 0.393619323152241,
                                0.019953242059046};
constexpr double kNodes4[] = {-2.651961356835233, -1.673551628767471, -0.816287882858965, 0.0,
                              0.816287882858965,  1.673551628767471,  2.651961356835233};
constexpr double kWeights4[] = {0.00097178124509952, 0.05451558281912705, 0.4256072526101278, 0.8102646175568072,
                                0.4256072526101278,  0.05451558281912705, 0.00097178124509952};
constexpr double kNodes5[] = {-3.190993201781528, -2.266580584531843, -1.468553289216668,
                              -0.723551018752838, 0.0,                0.723551018752838,
                              1.468553289216668,  2.266580584531843,  3.190993201781528};
constexpr double kWeights5[] = {3.960697726326437e-05, 0.004943624275536941, 0.08847452739437664,
                                0.43265155900255564,   0.720235215606051,    0.43265155900255564,
                                0.08847452739437664,   0.004943624275536941, 3.960697726326437e-05};

// Row h sits at index h - 1, and each n_points must match the length of both of its arrays,
// because the tensor loop indexes them up to n_points - 1.
const GaussHermiteRule kLadder[kGhLadderDepth] = {
    {kNodes1, kWeights1, 1}, {kNodes2, kWeights2, 3}, {kNodes3, kWeights3, 5},
    {kNodes4, kWeights4, 7}, {kNodes5, kWeights5, 9}};

constexpr double kCoordinateScale = 1e14;
constexpr double kWeightFloor = 1e-15;
constexpr double kWeightSumTolerance = 1e-10;

// IEEE-754 total order as an unsigned key (-0.0 before +0.0).
std::uint64_t total_order_key(double v) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  // Negative values (sign bit set) are complemented, so larger magnitudes come first. Non-negative
  // ones get the sign bit set, so they sort above every negative. -0.0 and +0.0 end up adjacent
  // but distinct.
  return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}

// Lexicographic on the total-order keys, axis 0 first. Equal nodes return false, so stable_sort
// keeps their generation order, and that order fixes the order in which merged weights are added.
bool node_less(const SmolyakNode& a, const SmolyakNode& b) {
  for (std::size_t k = 0; k < kSmolyakDim; ++k) {
    const std::uint64_t ka = total_order_key(a.x[k]);
    const std::uint64_t kb = total_order_key(b.x[k]);
    if (ka != kb) return ka < kb;
  }
  return false;
}

// Bitwise equality, so -0.0 and +0.0 stay separate nodes, consistent with node_less ordering them
// apart.
bool same_coordinates(const SmolyakNode& a, const SmolyakNode& b) {
  for (std::size_t k = 0; k < kSmolyakDim; ++k)
    if (std::bit_cast<std::uint64_t>(a.x[k]) != std::bit_cast<std::uint64_t>(b.x[k])) return false;
  return true;
}

// C(5, j) with the sign (-1)^j, j = 9 - |h|.
double combination_coefficient(std::size_t j) {
  static constexpr double kBinomial5[] = {1.0, 5.0, 10.0, 10.0, 5.0, 1.0};
  // Here j is at most 3: a full index has six entries of at least 1, so total >= 6 and j = 9 -
  // total. Totals 9, 8, 7 and 6 give +1, -5, +10 and -10.
  const double c = kBinomial5[j];
  return j % 2 == 0 ? c : -c;
}

}  // namespace

const GaussHermiteRule& gh_ladder(std::size_t h) {
  // Rows are numbered from 1, so h = 0 panics as well as h > 5.
  if (h < 1 || h > kGhLadderDepth) panic("gh_ladder: row outside 1..5");
  return kLadder[h - 1];
}

Status smolyak_combination_nodes(std::vector<std::size_t>& prefix, std::vector<SmolyakNode>& out) {
  constexpr std::size_t kMinTotal = kSmolyakLevel - kSmolyakDim + 1;  // 4
  if (prefix.size() < kSmolyakDim) {
    const std::size_t a = prefix.size();
    std::size_t s = 0;
    for (std::size_t h : prefix) s += h;
    for (std::size_t h = 1; h <= kGhLadderDepth; ++h) {
      // The remaining entries are at least 1 each: keep the smallest reachable
      // total within the level.
      if (h + s > a + kMinTotal) break;
      // Example: at the top level a = 0 and s = 0, so h_0 runs 1..4. With prefix (4), a = 1 and s
      // = 4, so the next entry can only be 1, and the full index (4,1,1,1,1,1) reaches total 9.
      prefix.push_back(h);
      const Status st = smolyak_combination_nodes(prefix, out);
      prefix.pop_back();
      // prefix is restored before the status is checked, so on failure the caller still gets its
      // own prefix back unchanged.
      QV_TRY(st);
    }
    return ok_status();
  }
  std::size_t total = 0;
  for (std::size_t h : prefix) total += h;
  if (total < kMinTotal || total > kSmolyakLevel) return ok_status();
  const double coefficient = combination_coefficient(kSmolyakLevel - total);
  std::array<const GaussHermiteRule*, kSmolyakDim> rules{};
  std::size_t count = 1;
  for (std::size_t k = 0; k < kSmolyakDim; ++k) {
    // The recursion only pushes values 1..5, so this can fail only for entries the caller placed
    // in prefix.
    if (prefix[k] < 1 || prefix[k] > kGhLadderDepth)
      return Err(CoreError::domain_violation("the Smolyak level exceeds the Gauss-Hermite ladder (at most 5)",
                                             static_cast<double>(prefix[k])));
    rules[k] = &kLadder[prefix[k] - 1];
    // count is the tensor size. For example, h = (2,1,1,1,1,1) gives 3 * 1^5 = 3 nodes, each with
    // coefficient +10.
    count *= rules[k]->n_points;
  }
  for (std::size_t i = 0; i < count; ++i) {
    SmolyakNode node;
    // i is read as a mixed-radix number with axis 0 as the fastest digit, so each combination of
    // row points is visited exactly once.
    std::size_t rest = i;
    double w = coefficient;
    for (std::size_t k = 0; k < kSmolyakDim; ++k) {
      const std::size_t t = rest % rules[k]->n_points;
      rest /= rules[k]->n_points;
      // Rounding to multiples of 1e-14 turns coordinates that differ only below that scale into
      // the same double, so they merge.
      node.x[k] = std::round(rules[k]->nodes[t] * kCoordinateScale) / kCoordinateScale;
      // The weight is the signed coefficient times one row weight per axis, multiplied from axis 0
      // up.
      w = w * rules[k]->weights[t];
    }
    node.w = w;
    out.push_back(node);
  }
  return ok_status();
}

Status smolyak_node_set(std::vector<std::array<double, kSmolyakDim>>& nodes, std::vector<double>& weights) {
  std::vector<std::size_t> prefix;
  std::vector<SmolyakNode> raw;
  QV_TRY(smolyak_combination_nodes(prefix, raw));
  std::stable_sort(raw.begin(), raw.end(), node_less);
  std::vector<SmolyakNode> kept;
  for (const SmolyakNode& node : raw) {
    // After the sort, equal nodes are adjacent, so one pass merges each run into its first
    // element, adding weights in generation order.
    if (!kept.empty() && same_coordinates(kept.back(), node))
      kept.back().w = node.w + kept.back().w;
    else
      kept.push_back(node);
  }
  // Written as !(|w| > floor) so that a NaN weight is dropped along with near-cancelled ones.
  std::erase_if(kept, [](const SmolyakNode& n) { return !(std::fabs(n.w) > kWeightFloor); });
  if (kept.empty())
    return Err(CoreError::domain_violation("the Smolyak node set is empty (its level is too small)",
                                           static_cast<double>(kSmolyakLevel)));
  // Summed in node order starting from -0.0. The relative gap to the stored pi^3 must stay within
  // 1e-10.
  double s = -0.0;
  for (const SmolyakNode& n : kept) s = s + n.w;
  const double rel = std::fabs(s + (-kPiCubed)) / kPiCubed;
  if (rel > kWeightSumTolerance)
    return Err(CoreError::domain_violation(
        "the Smolyak weights do not sum to \u03c0^{D/2} (the zero step would not be the identity)", rel));
  nodes.clear();
  weights.clear();
  nodes.reserve(kept.size());
  weights.reserve(kept.size());
  for (const SmolyakNode& n : kept) {
    nodes.push_back(n.x);
    weights.push_back(n.w);
  }
  return ok_status();
}

std::array<double, kSmolyakDim> nd_point_coords(std::size_t index, const GridND<kSmolyakDim>& grid) {
  // Every axis must have nodes before node_coords is called; an empty axis panics instead of
  // returning an error.
  for (const Grid1D<double>& a : grid.axes)
    if (a.n == 0) panic("nd_point_coords: axis with no nodes");
  return node_coords(grid, index);
}

Result<GridND<kSmolyakDim>> smolyak_grid(std::size_t n_per_axis, double lo, double hi) {
  // Grid1D::create performs the finiteness, order and size checks and returns the first failure
  // unchanged. The one validated axis is then copied to all six dimensions.
  QV_ASSIGN_OR_RETURN(const Grid1D<double> axis, Grid1D<double>::create(lo, hi, n_per_axis));
  GridND<kSmolyakDim> grid;
  grid.axes.fill(axis);
  grid.interp = InterpKind::cubic_hermite();
  return grid;
}

Result<SmolyakGridND> SmolyakGridND::create(std::size_t n_per_axis, double lo, double hi) {
  // Grid errors are returned before the node set is built, which gives the error order of create.
  QV_ASSIGN_OR_RETURN(GridND<kSmolyakDim> grid, smolyak_grid(n_per_axis, lo, hi));
  std::vector<std::array<double, kSmolyakDim>> nodes;
  std::vector<double> weights;
  QV_TRY(smolyak_node_set(nodes, weights));
  // The diffusion tensor is the identity at every point: its factor is I,
  // used directly rather than stored n^6 times.
  return SmolyakGridND(ShiftQuadratureKernel<kSmolyakDim>(std::move(grid), {}, {}, {}, std::move(nodes),
                                                          std::move(weights), kInversePiCubed));
}

namespace {

// A NaN or negative tau makes sqrt return NaN, the comparison is then false, and the step is
// rejected.
bool within_band(double tau, double h) { return 2.0 * std::sqrt(tau) / h <= kSmolyakMaxStepRatio; }

}  // namespace

double SmolyakGridND::max_stable_tau() const {
  const double h = grid().axes[0].spacing();
  // Example: h = 0.5 gives half = 0.1575 and a starting tau of 0.02480625. The loops then absorb
  // any rounding in sqrt and in the division, so the result is the last double that within_band
  // accepts.
  const double half = 0.5 * kSmolyakMaxStepRatio * h;
  // The closed form, moved to the last double the predicate accepts.
  double tau = half * half;
  while (!within_band(tau, h)) tau = std::nextafter(tau, 0.0);
  while (within_band(std::nextafter(tau, INFINITY), h)) tau = std::nextafter(tau, INFINITY);
  return tau;
}

Status SmolyakGridND::check_step(double tau) const {
  const double h = grid().axes[0].spacing();
  if (within_band(tau, h)) return ok_status();
  // Computed only on failure. The named tau is max_stable_tau rounded down to four digits and
  // checked with the same predicate, so the reported value itself passes.
  const double named = four_digit_passing(max_stable_tau(), [&](double t) { return within_band(t, h); });
  return Err(CoreError::cfl_step_ratio_passing("Smolyak sparse-grid step", tau, h * h, 1.0, kSmolyakMaxStepRatio,
                                               named));
}

}  // namespace quorvane
