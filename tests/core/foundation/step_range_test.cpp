// Positions far beyond the grid: the samplers' cell index saturates without
// leaving the value table, and a step whose samples lie beyond the
// representable range is refused before its destination is written.
#include "foundation/step_range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/diffusion6.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/error_kind.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwo52 = 4503599627370496.0;

bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Positions whose cells lie beyond the int64 range, at its edges (where the
// ghost band and the window offsets would overflow an unchecked sum), beyond
// 2^52 cells, and non-finite.
const std::vector<double>& far_positions() {
  static const std::vector<double> xs = {1e300,  -1e300,  std::numeric_limits<double>::max(),
                                         -std::numeric_limits<double>::max(), 9.3e18, -9.3e18,
                                         9223372036854775808.0, -9223372036854775808.0, 2.9e17, -2.9e17,
                                         kTwo52, -kTwo52, kInf, -kInf, std::nan("")};
  return xs;
}

// The value every rule must give far beyond the ends for the policies whose
// far values are fixed: Zero 0, Constant its value, Clamp the end node.
std::optional<double> far_value(const BoundaryPolicy<double>& p, const std::vector<double>& v, double x) {
  if (!std::isfinite(x)) return std::nullopt;
  switch (p.tag) {
    case BoundaryTag::Zero: return 0.0;
    case BoundaryTag::Constant: return p.p0;
    case BoundaryTag::Clamp: return x > 0.0 ? v.back() : v.front();
    default: return std::nullopt;
  }
}

TEST(FarSamples, SaturatedCellsReadOnlyTheTable) {
  for (const auto& [name, policy] : testing::all_policies()) {
    for (std::size_t n : {4, 9}) {
      const Grid1D<double> g = testing::make_grid(0.0, 1.0, n, policy);
      const GridFn1D<double> f{g, testing::random_values(n, 5)};
      for (std::size_t pad : {std::size_t{0}, SepticRows::kMaxPad}) {
        ScratchPool<double> pool;
        SepticRows rows(f, pad, pool);
        for (double x : far_positions()) {
          SCOPED_TRACE(::testing::Message() << name << " n=" << n << " pad=" << pad << " x=" << x);
          const double per_sample = septic_hermite_sample_f64(f.values.data(), g, x);
          EXPECT_TRUE(same_value(rows.sample(x), per_sample));
          // NaN exactly where the position in cells is not finite (x itself,
          // or x/h beyond the double range).
          const bool cells_finite = std::isfinite((x - g.xmin) / g.spacing());
          EXPECT_EQ(std::isnan(per_sample), !cells_finite) << per_sample;
          const std::optional<double> want = far_value(policy, f.values, x);
          const double rules[] = {per_sample, octonic_hermite_sample_f64(f.values.data(), g, x),
                                  cubic_hermite_sample_f64(f.values.data(), g, x)};
          for (double got : rules) {
            EXPECT_EQ(std::isnan(got), !cells_finite) << got;
            if (want && cells_finite && std::fabs(x) > 1e18) {
              EXPECT_EQ(got, *want);
            }
          }
        }
        rows.release(pool);
      }
    }
  }
}

TEST(StepRange, SamplePositionsAreRefusedFrom2To52Cells) {
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, 33);  // h = 1/32
  const double h = g.spacing();
  for (double sign : {1.0, -1.0}) {
    EXPECT_TRUE(check_sample_position(g, sign * std::nextafter(kTwo52, 0.0) * h).ok());
    const Status at = check_sample_position(g, sign * kTwo52 * h);
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().kind, ErrorKind::StepOutOfRange);
    EXPECT_EQ(at.error().a, kTwo52);
    const ErrorReport r = classify_core_error(at.error());
    EXPECT_EQ(r.kind, ReportKind::OutOfDomain);
    EXPECT_EQ(r.message, "step displacement exceeds the representable grid range: 4.504e15");
    const Status inf = check_sample_position(g, sign * kInf);
    ASSERT_FALSE(inf.ok());
    EXPECT_EQ(classify_core_error(inf.error()).message, "step displacement exceeds the representable grid range: inf");
  }
  // NaN passes: it yields NaN, which the step's finiteness check reports.
  EXPECT_TRUE(check_sample_position(g, std::nan("")).ok());

  // Single precision resolves a cell only below 2^23 cells.
  const Grid1D<float> gf{0.0f, 1.0f, 33, BoundaryPolicy<float>::reflect(), InterpKind::septic_hermite()};
  EXPECT_TRUE(check_sample_position(gf, 8388607.0f / 32.0f).ok());
  EXPECT_FALSE(check_sample_position(gf, 8388608.0f / 32.0f).ok());
  EXPECT_EQ(max_step_cells<Dual<Dual<double>>>(), kTwo52);

  // The reach check: |reach|/h from 2^52 on, inf refused, NaN left to the rule.
  EXPECT_TRUE(check_step_reach(std::nextafter(kTwo52, 0.0) * h, h).ok());
  EXPECT_FALSE(check_step_reach(-kTwo52 * h, h).ok());
  EXPECT_FALSE(check_step_reach(kInf, h).ok());
  EXPECT_TRUE(check_step_reach(std::nan(""), h).ok());
}

// One refused step of every point-rule kernel: a reach known in advance
// (constant coefficients) is refused before the destination is resized or
// written; a per-node coefficient that sends one sample out fails the step
// at that sample.
TEST(StepRange, KernelStepsAreRefusedWithoutTouchingTheDestination) {
  const std::size_t n = 17;
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, n, BoundaryPolicy<double>::periodic());
  const GridFn1D<double> src{g, testing::random_values(n, 11)};
  const double tau_far = 1e40;  // 2·sqrt(3·τ) / h ≈ 1.1e22 cells
  const auto far_b = make_coeff([](double x) { return x > 0.5 ? 1e300 : 0.0; });

  struct Case {
    const char* name;
    std::function<Status(GridFn1D<double>&, ScratchPool<double>&)> step;
    bool before_the_loop;
  };
  const std::vector<Case> cases = {
      {"heat2", [&](auto& d, auto& p) { return DiffusionChernoff::unit(g).apply_into(tau_far, src, d, p); }, true},
      {"heat4", [&](auto& d, auto& p) { return Diffusion4thChernoff::unit(g).apply_into(tau_far, src, d, p); }, true},
      {"heat4 octonic",
       [&](auto& d, auto& p) {
         return Diffusion4thChernoff::unit(g).with_octonic_sampling().apply_into(tau_far, src, d, p);
       },
       true},
      {"heat6", [&](auto& d, auto& p) { return Diffusion6thChernoff::unit(g).apply_into(tau_far, src, d, p); }, true},
      {"drift",
       [&](auto& d, auto& p) { return DriftReactionChernoff::constant(g, 0.5, 0.0).apply_into(tau_far, src, d, p); },
       true},
      {"shift",
       [&](auto& d, auto& p) { return ShiftChernoff1D::constant(g, 0.5, 0.0, 0.0).apply_into(tau_far, src, d, p); },
       true},
      {"drift, one far foot",
       [&](auto& d, auto& p) {
         return drift_reaction_from_shared(far_b, std::make_shared<const ZeroCoeff>(), g, 1.0)
             .apply_into(0.1, src, d, p);
       },
       false},
      {"shift, one far drift",
       [&](auto& d, auto& p) {
         return shared_coeff_triple(std::make_shared<const ConstCoeff>(0.5), far_b, std::make_shared<const ZeroCoeff>(),
                                    1.0, g)
             .apply_into(0.1, src, d, p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GridFn1D<double> dst{g, std::vector<double>(3, -7.0)};
    ScratchPool<double> pool;
    const Status s = c.step(dst, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::StepOutOfRange);
    EXPECT_STREQ(s.error().text, kUnrepresentableStep);
    EXPECT_GE(s.error().a, kTwo52);
    if (c.before_the_loop) {
      EXPECT_EQ(dst.values, std::vector<double>(3, -7.0));
    }
  }
}

}  // namespace
}  // namespace quorvane
