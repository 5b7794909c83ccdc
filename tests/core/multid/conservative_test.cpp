// Conservative assembly: face conductances, the compressed-row arrays, the
// operator and the error contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "kernel_fixtures.hpp"
#include "multid/conservative.hpp"

namespace quorvane {
namespace {

using testing::make_grid;
using Span = std::span<const double>;

const double kInf = std::numeric_limits<double>::infinity();

// With unit k and dx = 1, each face is 1 and the scaling choice cannot matter. Each row's diagonal
// is the sum of its adjacent faces and its off-diagonals are their negatives. The end rows
// therefore hold two entries and the interior rows three, which gives row_ptr 0, 2, 5, 8, 10.
TEST(ConservativeCsr, FourNodesUnitConductivityExactly) {
  const std::vector<double> k(4, 1.0);
  const std::vector<double> faces = *conservative_face_conductances(k, std::nullopt, 1.0);
  EXPECT_EQ(faces, (std::vector<double>{1.0, 1.0, 1.0}));
  for (const FaceScaling s : {FaceScaling::SumThenDivide, FaceScaling::DivideFaces}) {
    const ConservativeCsr m = conservative_csr_from_faces(4, faces, 1.0, s);
    EXPECT_EQ(m.row_ptr, (std::vector<std::uint64_t>{0, 2, 5, 8, 10}));
    EXPECT_EQ(m.col_idx, (std::vector<std::uint32_t>{0, 1, 0, 1, 2, 1, 2, 3, 2, 3}));
    EXPECT_EQ(m.vals, (std::vector<double>{1, -1, -1, 2, -1, -1, 2, -1, -1, 1}));
  }
}

// The diagonal either divides the sum of two faces once, or sums two faces already divided. Only
// the diagonal can therefore differ, and then by a rounding or two, while each off-diagonal is one
// face divided once in both.
TEST(ConservativeCsr, ScalingsDifferOnlyInTheDiagonalRounding) {
  // Faces whose sums round differently when divided before or after summing.
  const std::vector<double> faces = {0.1, 0.7, 0.3, 1.9, 0.0};
  const double dx = 0.3;
  const ConservativeCsr a = conservative_csr_from_faces(6, faces, dx, FaceScaling::SumThenDivide);
  const ConservativeCsr b = conservative_csr_from_faces(6, faces, dx, FaceScaling::DivideFaces);
  EXPECT_EQ(a.row_ptr, b.row_ptr);
  EXPECT_EQ(a.col_idx, b.col_idx);
  // The loop walks the rows through row_ptr, so a.row_ptr.size() − 1 is the node count, here 6.
  for (std::size_t i = 0; i + 1 < a.row_ptr.size(); ++i)
    for (std::uint64_t p = a.row_ptr[i]; p < a.row_ptr[i + 1]; ++p) {
      if (a.col_idx[p] == i)
        EXPECT_NEAR(a.vals[p], b.vals[p], 4e-16 * std::fabs(a.vals[p]));
      else
        EXPECT_EQ(a.vals[p], b.vals[p]);  // one division either way
    }
  // The diagonal of a cut face's last row is a stored zero.
  EXPECT_EQ(a.vals.back(), 0.0);
  // Cut faces keep their entries: 6 rows of 3 entries, less the 2 absent outer neighbours, gives
  // 16.
  EXPECT_EQ(a.vals.size(), 3u * 6 - 2);
}

// One row of the conductance table: node values k, optional contact resistances r with one per
// face, spacing dx, and the expected faces.
struct FaceCase {
  const char* name;
  std::vector<double> k;
  std::optional<std::vector<double>> r;
  double dx;
  std::vector<double> faces;
};

class FaceConductances : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FaceConductances, Table) {
  const FaceCase& c = GetParam();
  std::optional<Span> r;
  if (c.r) r = Span(*c.r);
  Result<std::vector<double>> f = conservative_face_conductances(c.k, r, c.dx);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), c.faces.size());
  for (std::size_t i = 0; i < c.faces.size(); ++i) EXPECT_DOUBLE_EQ((*f)[i], c.faces[i]) << i;
}

// The cases fit face = 1/(dx/m + r), and m/dx without r, where m = 2ab/(a+b). For example,
// series_contact's first face with k 1 and 3 has m = 1.5, and with dx = 2 and r = 0.5 gives
// 1/(2/1.5 + 0.5). A node of k = 0, or of −0.0, cuts both faces beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceConductances,
    ::testing::Values(FaceCase{"unit_half_spacing", {1, 1, 1, 1}, std::nullopt, 0.5, {2, 2, 2}},
                      FaceCase{"contact_halves", {1, 1, 1, 1}, std::vector<double>{1, 1, 1}, 1.0, {0.5, 0.5, 0.5}},
                      FaceCase{"harmonic_mean", {1, 3, 3, 3}, std::nullopt, 1.0, {1.5, 3, 3}},
                      FaceCase{"series_contact", {1, 3, 3, 3}, std::vector<double>{0.5, 0, 2}, 2.0,
                               {1.0 / (2.0 / 1.5 + 0.5), 1.5, 1.0 / (2.0 / 3.0 + 2.0)}},
                      FaceCase{"cut_node", {1, 0, 1, 1}, std::nullopt, 1.0, {0, 0, 1}},
                      FaceCase{"negative_zero_cuts", {1, -0.0, 1, 1}, std::nullopt, 1.0, {0, 0, 1}},
                      FaceCase{"two_nodes", {2, 2}, std::nullopt, 1.0, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// With dx = 1 the faces are the means themselves, so the NaN of the first face reaches the
// assembled operator unchanged.
TEST(FaceConductances, OverflowingMeanGivesANaNFaceThatTheOperatorRefuses) {
  // 2ab and a + b both overflow: the mean is NaN, and the face is not cut to 0.
  const std::vector<double> k = {1e308, 1e308, 1.0, 1.0};
  // Face 1 pairs 1e308 with 1: 2ab overflows to infinity while a + b stays finite.
  const std::vector<double> faces = *conservative_face_conductances(k, std::nullopt, 1.0);
  EXPECT_TRUE(std::isnan(faces[0]));
  // 2a overflows alone: an infinite mean and an infinite face.
  EXPECT_EQ(faces[1], kInf);
  EXPECT_EQ(faces[2], 1.0);
  // The four-node grid on [0, 3] has dx = 1, which matches the spacing used for the faces above.
  Result<SymmetricOperator> op = assemble_conservative_csr_1d(make_grid(0.0, 3.0, 4), k, std::nullopt);
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(classify_core_error(op.error()).text(),
            "[NanInf] an entry of the assembled operator is NaN: the face conductances of k_nodes overflow");
}

// One rejected input, the message expected for it, and the value the error carries in its field a.
struct FaceError {
  const char* name;
  std::vector<double> k;
  std::optional<std::vector<double>> r;
  const char* text;
  double value;
};

class FaceErrors : public ::testing::TestWithParam<FaceError> {};

// The cases fix the order of the checks: k first, then the length of r, then r's values. Each
// failure reports the first offending value, or for a bad length the length it was given.
TEST_P(FaceErrors, FirstFailureWithItsValue) {
  const FaceError& c = GetParam();
  std::optional<Span> r;
  if (c.r) r = Span(*c.r);
  Result<std::vector<double>> f = conservative_face_conductances(c.k, r, 1.0);
  ASSERT_FALSE(f.ok());
  EXPECT_STREQ(f.error().text, c.text);
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(f.error().a));
  else
    EXPECT_EQ(f.error().a, c.value);
}

// These texts must match the library's messages exactly, as EXPECT_STREQ compares the characters.
const char* const kKText = "k_nodes must be non-negative and finite";
const char* const kRLen = kContactCount;
const char* const kRText = "r_contact entries must be finite and >= 0";

// −1e-310 is still refused, so the sign test applies to subnormals too. Negative zero is accepted,
// as the negative_zero_cuts case shows. r must hold n − 1 values: with four nodes, lengths 4 and 0
// both fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceErrors,
    ::testing::Values(
        FaceError{"negative_k", {1, -2, 1, 1}, std::nullopt, kKText, -2.0},
        FaceError{"negative_subnormal_k", {1, 1, -1e-310, 1}, std::nullopt, kKText, -1e-310},
        FaceError{"nan_k", {1, NAN, 1, 1}, std::nullopt, kKText, NAN},
        FaceError{"inf_k", {1, 1, 1, -kInf}, std::nullopt, kKText, -kInf},
        FaceError{"k_before_r_length", {-1, 1, 1, 1}, std::vector<double>{1}, kKText, -1.0},
        FaceError{"r_length_n", {1, 1, 1, 1}, std::vector<double>{1, 1, 1, 1}, kRLen, 4.0},
        FaceError{"r_empty", {1, 1, 1, 1}, std::vector<double>{}, kRLen, 0.0},
        FaceError{"r_length_before_values", {1, 1, 1, 1}, std::vector<double>{NAN}, kRLen, 1.0},
        FaceError{"negative_r", {1, 1, 1, 1}, std::vector<double>{0, -0.5, 1}, kRText, -0.5},
        FaceError{"inf_r", {1, 1, 1, 1}, std::vector<double>{kInf, 0, 0}, kRText, kInf}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the operator ------------------------------------------------------------------------------

TEST(ConservativeOperator, RowsSumToZeroAndTheBoundIsTheLargestRowSum) {
  // The zero k at node 3 cuts faces 2 and 3. r carries six values, one for each face between the
  // seven nodes.
  const std::vector<double> k = {0.5, 2.0, 1.0, 0.0, 3.0, 3.0, 0.25};
  const std::vector<double> r = {0.1, 0.0, 0.3, 0.0, 1.0, 0.2};
  const Grid1D<double> g = make_grid(-1.0, 2.0, k.size());
  // The operator is built two ways, directly and through the kernel, and both must keep zero row
  // sums and the same bound.
  const SymmetricOperator a = *assemble_conservative_csr_1d(g, k, Span(r));
  const ConservativeDiffusionChernoff c = *ConservativeDiffusionChernoff::from_k_array(g, BoundaryPolicy<double>::clamp(), k, Span(r));
  const SymmetricOperator b = *c.to_symmetric_operator();
  for (const SymmetricOperator* op : {&a, &b}) {
    const Laplacian<double>& m = *op->matrix();
    double bound = 0.0;
    for (std::size_t i = 0; i < k.size(); ++i) {
      double sum = 0.0, abs_sum = 0.0;
      for (std::uint64_t p = m.row_ptr[i]; p < m.row_ptr[i + 1]; ++p) sum += m.vals[p], abs_sum += std::fabs(m.vals[p]);
      // Each row sums to zero, since a row's diagonal balances its own faces. The tolerance scales
      // with the row's absolute sum, because the cancellation leaves roundings of that size.
      EXPECT_NEAR(sum, 0.0, 1e-14 * abs_sum);
      bound = std::max(bound, abs_sum);
    }
    // The bound must equal the largest absolute row sum (Gershgorin's), found by the loop above.
    EXPECT_DOUBLE_EQ(op->lambda_max_bound(), bound);
  }
}

TEST(ConservativeOperator, LengthChecksAndTheDirichletRefusal) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 5);
  // Six values against five nodes trigger the length check on both construction routes.
  const std::vector<double> k(6, 1.0);
  Result<SymmetricOperator> a = assemble_conservative_csr_1d(g, k, std::nullopt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(classify_core_error(a.error()).text(), "[GridMismatch] k_nodes has 6 values; the grid has n = 5 nodes");
  auto c = ConservativeDiffusionChernoff::from_k_array(g, BoundaryPolicy<double>::clamp(), k, std::nullopt);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(classify_core_error(c.error()).text(), "[GridMismatch] k_nodes has 6 values; the grid has n = 5 nodes");
  // Five r values for five nodes are refused: the message asks for one per face, which is four.
  const std::vector<double> r(5, 0.0);
  auto e = ConservativeDiffusionChernoff::from_k_array(g, BoundaryPolicy<double>::clamp(), std::vector<double>(5, 1.0),
                                                       Span(r));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(classify_core_error(e.error()).text(),
            "[OutOfDomain] r_contact has 5 values; the 5 nodes have 4 faces between them, one value each");

  const std::vector<double> k5(5, 1.0);
  // A constant boundary value of 2.0 still constructs a kernel, with dx = 1/(5 − 1) = 0.25. Only
  // the request for a symmetric operator is refused, as Unsupported.
  auto d = ConservativeDiffusionChernoff::from_k_array(g, BoundaryPolicy<double>::constant(2.0), k5, std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->n(), 5u);
  EXPECT_EQ(d->dx(), 0.25);
  Result<SymmetricOperator> op = d->to_symmetric_operator();
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().kind, ErrorKind::Unsupported);
  EXPECT_STREQ(op.error().text, ConservativeDiffusionChernoff::kDirichletNonZero);
}

}  // namespace
}  // namespace quorvane
