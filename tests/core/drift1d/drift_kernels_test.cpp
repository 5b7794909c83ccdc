// The Strang split, the fourth-order drift step and the adjoint wrapper: the
// τ checks, what dst holds afterwards, pooled work buffers and the
// unsupported dual of a kernel without a transpose primitive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/adjoint.hpp"
#include "drift1d/drift_reaction_zeta4.hpp"
#include "drift1d/strang.hpp"
#include "foundation/sample.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::make_grid;
using testing::sample_on;
using Split = StrangSplit<DiffusionChernoff, DriftReactionChernoff>;

// Each call builds a new split of unit diffusion and a drift-reaction kernel with constant drift b
// and zero reaction, so two calls in one test share no kernel object.
Split transport_split(const Grid1D<double>& g, double b) {
  return Split{DiffusionChernoff::unit(g),
               drift_reaction_from_shared(std::make_shared<const ConstCoeff>(b), std::make_shared<const ZeroCoeff>(),
                                          g, std::fabs(b))};
}

GridFn1D<double> bump(const Grid1D<double>& g) {
  // A Gaussian centred at 0.5 whose value at both ends of [0, 1] is e^-2 ≈ 0.135, so it is smooth
  // inside but not periodic across the wrap.
  return sample_on(g, [](double x) { return std::exp(-8.0 * (x - 0.5) * (x - 0.5)); });
}

// The addresses of the pool's free buffers.
std::vector<const double*> pooled(const ScratchPool<double>& pool) {
  std::vector<const double*> out;
  for (const auto& buf : pool.free_list()) out.push_back(buf.data());
  // Sorting makes the comparison depend only on which buffers are held, not on the order they were
  // returned to the free list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StrangSplit, BadHalfStepIsRefusedBeforeDstIsTouched) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 16);
  const GridFn1D<double> src = bump(g);
  // The -3.0 fill is a sentinel: any write by the refused call would show up in the comparison
  // below.
  GridFn1D<double> dst{g, std::vector<double>(16, -3.0)};
  ScratchPool<double> pool;
  Status s = transport_split(g, 0.5).apply_into(-1.0, src, dst, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "tau must be finite and >= 0");
  // The reported value is -0.5, half of the τ passed, so the check runs on the half step before
  // any sub-kernel writes dst.
  EXPECT_EQ(s.error().a, -0.5);
  EXPECT_EQ(dst.values, std::vector<double>(16, -3.0));
  // -0.0 passes because -0.0 >= 0 compares true in IEEE arithmetic.
  EXPECT_TRUE(transport_split(g, 0.5).apply_into(-0.0, src, dst, pool).ok());
}

TEST(StrangSplit, DstOfAnyLengthLeavesWithNValues) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 16);
  const GridFn1D<double> src = bump(g);
  ScratchPool<double> pool;
  GridFn1D<double> reference{g, {}};
  ASSERT_TRUE(transport_split(g, 0.3).apply_into(0.01, src, reference, pool).ok());
  // Lengths 0, 5 and 40 cover an empty dst, one shorter than and one longer than the 16 nodes;
  // each must end equal to the reference computed into an empty dst.
  for (std::size_t len : {0u, 5u, 40u}) {
    GridFn1D<double> dst{g, std::vector<double>(len, 9.0)};
    ASSERT_TRUE(transport_split(g, 0.3).apply_into(0.01, src, dst, pool).ok());
    EXPECT_EQ(dst.values, reference.values) << len;
  }
}

TEST(StrangSplit, WorkBuffersComeFromThePoolOnce) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 64);
  GridFn1D<double> a = bump(g);
  GridFn1D<double> b{g, std::vector<double>(64, 0.0)};
  ScratchPool<double> pool;
  const Split split = transport_split(g, 0.5);
  ASSERT_TRUE(split.apply_into(0.01, a, b, pool).ok());
  const std::vector<const double*> held = pooled(pool);
  // The first step leaves at least two work buffers in the pool; later steps must reuse exactly
  // these addresses.
  ASSERT_GE(held.size(), 2u);
  for (int k = 0; k < 5; ++k) {
    // a and b alternate as source and destination, so every step reads the previous result and no
    // state buffer doubles as a work buffer.
    ASSERT_TRUE(split.apply_into(0.01, b, a, pool).ok());
    std::swap(a, b);
  }
  const std::vector<const double*> after = pooled(pool);
  EXPECT_EQ(after, held);  // the same allocations serve every step
}

TEST(DriftReactionZeta4, BadTauFailsAndLeavesDst) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 16);
  const GridFn1D<double> src = bump(g);
  GridFn1D<double> dst{g, std::vector<double>(16, 2.0)};
  ScratchPool<double> pool;
  // NaN, a negative value and infinity each hit the τ check, and dst keeps its sentinel 2.0 after
  // every one.
  for (double tau : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()}) {
    Status s = DriftReactionZeta4Chernoff::unit(g).apply_into(tau, src, dst, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(std::string(s.error().text), "tau must be finite and >= 0");
    EXPECT_EQ(dst.values, std::vector<double>(16, 2.0));
  }
}

TEST(DriftReactionZeta4, HalfStepMovesNodesByAQuarterStep) {
  // b ≡ 0.5, b′ ≡ 0: R_sym(h/2) samples every node at x + h/4 and multiplies by 1.
  const Grid1D<double> g = make_grid(0.0, 1.0, 41, BoundaryPolicy<double>::periodic());
  const GridFn1D<double> src = bump(g);
  const DriftReactionZeta4Chernoff k = DriftReactionZeta4Chernoff::unit(g);
  std::vector<double> out(41);
  ASSERT_TRUE(k.drift.apply_half(src, out, 0.02).ok());
  // With 0.02 as the half step h/2 (so h = 0.04), each node is sampled at x + b·0.02 = x + 0.01;
  // the periodic grid gives a value even to points shifted past 1.
  for (std::size_t i = 0; i < 41; ++i) EXPECT_NEAR(out[i], *sample_f64(src, g.node(i) + 0.01), 1e-15);
}

double identity(double x) { return x; }
double one(double) { return 1.0; }

TEST(DriftReactionZeta4, NewtonCorrectionIsSkippedWhereItsJacobianVanishes) {
  // b(x) = x, b′ = 1 and h = 4 make J = 1 − b′·h/4 = 0: the node keeps its Euler
  // foot y0 = x + 2x instead of dividing by zero (formed from the node's local
  // coordinate, so up to the rounding of the positions).
  const Grid1D<double> g = make_grid(-1.0, 1.0, 21, BoundaryPolicy<double>::periodic());
  const GridFn1D<double> src = sample_on(g, [](double x) { return std::cos(3.0 * x); });
  SymmetricDriftReaction r{g, &identity, &one, &coef_zero, 0.0};
  std::vector<double> out(21);
  ASSERT_TRUE(r.apply_half(src, out, 2.0).ok());
  // The feet 3x reach ±3, outside [−1, 1], so this check relies on the periodic sampling wrapping
  // them back into the grid.
  for (std::size_t i = 0; i < 21; ++i) EXPECT_NEAR(out[i], *sample_f64(src, 3.0 * g.node(i)), 1e-14) << i;
}

TEST(DriftReactionZeta4, PoolServesEveryStepAfterTheFirst) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 32);
  GridFn1D<double> a = bump(g);
  GridFn1D<double> b{g, {}};
  ScratchPool<double> pool;
  const DriftReactionZeta4Chernoff k = DriftReactionZeta4Chernoff::unit(g);
  ASSERT_TRUE(k.apply_into(0.01, a, b, pool).ok());
  const std::vector<const double*> first = pooled(pool);
  // A full fourth-order step leaves at least seven work buffers pooled; each later step must
  // return exactly the same set.
  ASSERT_GE(first.size(), 7u);
  for (int s = 0; s < 3; ++s) {
    ASSERT_TRUE(k.apply_into(0.01, b, a, pool).ok());
    std::swap(a, b);
    EXPECT_EQ(pooled(pool), first);
  }
}

TEST(AdjointSemigroup, DualOfAKernelWithoutTransposeIsUnsupported) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 12);
  const GridFn1D<double> src = bump(g);
  const AdjointSemigroup forms[] = {
      AdjointSemigroup::new_dual(DiffusionChernoff::unit(g)), AdjointSemigroup::new_dual(Diffusion4thChernoff::unit(g)),
      AdjointSemigroup::new_dual(Diffusion6thChernoff::unit(g)),
      AdjointSemigroup::new_dual(ShiftChernoff1D::builtin(g, &coef_one_half, &coef_zero, &coef_zero, 0.5))};
  // Every one of the four kernels lacks a transpose primitive, so each dual must refuse with
  // UnsupportedOperation and report itself as not self-adjoint.
  for (const AdjointSemigroup& f : forms) {
    GridFn1D<double> dst{g, std::vector<double>(12, 1.0)};
    ScratchPool<double> pool;
    Status s = f.apply_into(0.01, src, dst, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::UnsupportedOperation);
    EXPECT_EQ(std::string(s.error().text), std::string(kNoTransposeApply));
    EXPECT_FALSE(f.is_self_adjoint());
  }
}

TEST(DriftReactionAdjoint, StepsBackwardAndChecksTau) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 33, BoundaryPolicy<double>::periodic());
  const GridFn1D<double> src = bump(g);
  const DriftReactionChernoff k = DriftReactionChernoff::constant(g, 0.5, 0.0);
  GridFn1D<double> dst{g, std::vector<double>(3, 0.0)};
  // A τ just below zero is refused, and dst keeps its three values: nothing is resized on failure.
  Status bad = k.apply_adjoint_into(src, dst, -1e-9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(dst.values.size(), 3u);
  ASSERT_TRUE(k.apply_adjoint_into(src, dst, 0.04).ok());
  // On success dst is resized from 3 to the 33 grid nodes.
  ASSERT_EQ(dst.values.size(), 33u);
  // The bump moved back by b·τ = 0.02, to the interpolation error of 33 nodes
  // (away from the wrap, where the bump is not periodic).
  for (std::size_t i = 6; i < 27; ++i) {
    // The backward shift is b·τ = 0.5·0.04 = 0.02.
    const double x = g.node(i) - 0.02;
    EXPECT_NEAR(dst.values[i], std::exp(-8.0 * (x - 0.5) * (x - 0.5)), 1e-6);
  }
  // On a periodic grid with a constant drift the backward step is the
  // transpose of the forward one: both samples have even cardinal functions.
  std::vector<double> fwd(33 * 33), back(33 * 33);
  // Column j of each matrix is the response to the unit vector e_j, so fwd and back hold the full
  // 33 × 33 operators.
  for (std::size_t j = 0; j < 33; ++j) {
    GridFn1D<double> e{g, std::vector<double>(33, 0.0)};
    e.values[j] = 1.0;
    GridFn1D<double> out{g, {}};
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(0.013, e, out, pool).ok());
    // Both matrices are stored row-major, entry (i, j) at i·33 + j.
    for (std::size_t i = 0; i < 33; ++i) fwd[i * 33 + j] = out.values[i];
    // The same out is reused for the adjoint step, so its values from the forward step must be
    // fully overwritten.
    ASSERT_TRUE(k.apply_adjoint_into(e, out, 0.013).ok());
    for (std::size_t i = 0; i < 33; ++i) back[i * 33 + j] = out.values[i];
  }
  for (std::size_t i = 0; i < 33; ++i)
    for (std::size_t j = 0; j < 33; ++j) EXPECT_NEAR(back[i * 33 + j], fwd[j * 33 + i], 1e-14);
}

}  // namespace
}  // namespace quorvane
