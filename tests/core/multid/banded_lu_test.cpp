#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "multid/banded_lu.hpp"

namespace quorvane {
namespace {

// Entry (p, q) of a band of half width bw.
Cplx entry(const std::vector<Cplx>& band, std::size_t bw, std::size_t p, std::size_t q) {
  if (q + bw < p || q > p + bw) return Cplx{};
  return band[p * (2 * bw + 1) + (q + bw - p)];
}

// The dense zI − A of unit diffusion with zero-flux faces on a tensor grid,
// built from its definition (x fastest): row p couples to the neighbour one
// stride away along every axis with −1/h², and its diagonal balances them.
template <std::size_t D>
std::vector<Cplx> dense_shifted(const std::array<std::size_t, D>& n, const std::array<double, D>& h, Cplx z,
                                std::size_t& size) {
  size = 1;
  for (std::size_t e : n) size *= e;
  std::vector<Cplx> m(size * size);
  for (std::size_t p = 0; p < size; ++p) {
    m[p * size + p] = z;
    std::size_t rest = p, stride = 1;
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t i = rest % n[d];
      rest /= n[d];
      const double c = 1.0 / (h[d] * h[d]);
      for (const bool up : {false, true}) {
        if ((!up && i == 0) || (up && i + 1 == n[d])) continue;
        const std::size_t q = up ? p + stride : p - stride;
        m[p * size + q].re -= c;
        m[p * size + p].re += c;
      }
      stride *= n[d];
    }
  }
  return m;
}

template <std::size_t D>
void check_assembly_and_solve(const std::array<std::size_t, D>& n, const std::array<double, D>& h) {
  const Cplx z{0.3, -1.7};
  std::size_t size = 0;
  const std::vector<Cplx> dense = dense_shifted<D>(n, h, z, size);
  const std::size_t bw = size / n[D - 1];
  std::vector<Cplx> band(size * (2 * bw + 1), Cplx{99.0, 99.0});
  assemble_banded<D>(n, h, z, band);
  for (std::size_t p = 0; p < size; ++p)
    for (std::size_t q = 0; q < size; ++q) {
      const Cplx b = entry(band, bw, p, q);
      ASSERT_NEAR(b.re, dense[p * size + q].re, 1e-12) << p << ", " << q;
      ASSERT_EQ(b.im, dense[p * size + q].im) << p << ", " << q;
    }
  // Out-of-matrix corners of the band are zero, not left over.
  EXPECT_EQ(band[0].re, 0.0);
  EXPECT_EQ(band.back().re, 0.0);

  std::vector<Cplx> rhs(size), x(size);
  for (std::size_t p = 0; p < size; ++p) rhs[p] = Cplx{std::sin(1.0 + static_cast<double>(p)), 0.0};
  const std::vector<Cplx> b0 = rhs;
  ASSERT_TRUE(banded_lu_solve(band, bw, size, rhs, x).ok());
  for (std::size_t p = 0; p < size; ++p) {
    Cplx s{};
    for (std::size_t q = 0; q < size; ++q) {
      const Cplx t = cmul(dense[p * size + q], x[q]);
      s = Cplx{s.re + t.re, s.im + t.im};
    }
    EXPECT_NEAR(s.re, b0[p].re, 1e-11) << p;
    EXPECT_NEAR(s.im, b0[p].im, 1e-11) << p;
  }
}

TEST(BandedResolvent, TwoDimensionalBandIsTheShiftedOperatorAndSolvesIt) {
  check_assembly_and_solve<2>({5, 4}, {0.25, 0.5});
}

TEST(BandedResolvent, ThreeDimensionalBandIsTheShiftedOperatorAndSolvesIt) {
  check_assembly_and_solve<3>({4, 3, 5}, {0.5, 0.2, 1.0});
}

// A 3x3 band (bw = 1) with the given diagonal and unit off-diagonals.
std::vector<Cplx> tridiagonal(Cplx d0, Cplx d1, Cplx d2) {
  std::vector<Cplx> band(9);
  band[1] = d0;
  band[2] = Cplx{1.0, 0.0};
  band[3] = Cplx{1.0, 0.0};
  band[4] = d1;
  band[5] = Cplx{1.0, 0.0};
  band[6] = Cplx{1.0, 0.0};
  band[7] = d2;
  return band;
}

TEST(BandedLuSolve, VanishingAndNaNPivotsFailWithTheirMagnitude) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Cplx d0, d1;
    double magnitude;
  };
  // The second pivot is d1 − 1/d0: zero for d0 = d1 = 1, NaN when d1 is.
  for (const Case c : {Case{{0.0, 0.0}, {1.0, 0.0}, 0.0}, Case{{1.0, 0.0}, {1.0, 0.0}, 0.0},
                       Case{{2.0, 0.0}, {nan, 0.0}, nan}, Case{{1e-301, 0.0}, {3.0, 0.0}, 1e-301}}) {
    std::vector<Cplx> band = tridiagonal(c.d0, c.d1, Cplx{3.0, 0.0});
    std::vector<Cplx> rhs(3, Cplx{1.0, 0.0}), x(3);
    const Status s = banded_lu_solve(band, 1, 3, rhs, x);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, kBandPivotMessage);
    if (std::isnan(c.magnitude)) {
      EXPECT_TRUE(std::isnan(s.error().a));
    } else {
      EXPECT_EQ(s.error().a, c.magnitude);
    }
  }
}

}  // namespace
}  // namespace quorvane
