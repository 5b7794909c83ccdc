// Conservative (divergence-form) diffusion on a uniform 1-D grid: the
// finite-volume matrix A = -d/dx (k d/dx .) with zero-flux rows at both ends,
// assembled in compressed-row form as a validated SymmetricOperator.
//
// Faces: face f lies between nodes f and f + 1 (f = 0 .. n-2); with a = k_f,
// b = k_{f+1} and the contact resistance r_f (0 without one),
//   G_f = 1 / (dx / h + r_f),  h = (2a) b / (a + b)   when a > 0 and b > 0,
//   G_f = 0                                            when a or b is 0,
// the harmonic-mean conductance over one spacing in series with the contact.
// A node of conductivity 0 cuts both its faces.  Conductivities so large that
// the harmonic mean overflows give a non-finite face, which the operator's
// construction refuses rather than silently cutting the face.
//
// Matrix: row 0 holds columns 0, 1; rows 1 .. n-2 columns i-1, i, i+1; row n-1
// columns n-2, n-1 (3n - 2 entries, zero faces stored as zeros); off-diagonal
// -G/dx, diagonal the sum of the row's two faces over dx (a missing end face
// counts 0), so every row sums to 0 and (i, i+1), (i+1, i) are identical.
// The nodes act as cell centres: the zero-flux end rows put the walls half a
// spacing outside the end nodes, so the operator is second order for the
// equation on [x_lo - dx/2, x_hi + dx/2] and first order against the
// equation on [x_lo, x_hi].
//
// Error contract (CoreError DomainViolation, first failure in this order):
//   a k value NaN, infinite or < 0 (-0.0 passes)
//       "k_nodes must be non-negative and finite", value k
//   r_contact not of length n - 1
//       kContactCount (CoreError::refusal, OutOfDomain: "r_contact has 3
//       values; the 8 nodes have 7 faces between them, one value each")
//   an r value NaN, infinite or < 0
//       "r_contact entries must be finite and >= 0", value r
//   n - 1 beyond the 32-bit column indices
//       "n exceeds the 32-bit column index range", value n
// The assembly entries check len(k_nodes) == grid.n first, and the operator's
// construction (SymmetricOperator::from_csr, sym_tol 1e-10) refuses a
// non-finite entry, which only faces that overflow give: kFaceOverflow.
// Every fallible function here walks all nodes and polls for an interrupt as
// it goes (then interrupted_error(), interrupt.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane {

// The refusal of an r_contact of another length than the faces between the
// nodes: a = its length, b = the node count, c = the face count.
// An entry of the assembled operator that is not finite (NanInf; a = the
// entry's value).
inline constexpr const char* kFaceOverflow =
    "an entry of the assembled operator is {a}: the face conductances of k_nodes overflow";
inline constexpr const char* kContactCount =
    "r_contact has {a|value|values}; the {b} nodes have {c|face|faces} between them, one value each";

// The n - 1 face conductances of n >= 2 node conductivities at spacing dx.
Result<std::vector<double>> conservative_face_conductances(std::span<const double> k_nodes,
                                                           std::optional<std::span<const double>> r_contact,
                                                           double dx);

struct ConservativeCsr {
  std::vector<std::uint64_t> row_ptr;  // n + 1
  std::vector<std::uint32_t> col_idx;  // 3n - 2, ascending within a row
  std::vector<double> vals;            // 3n - 2
};

// How the entries are scaled by 1/dx: the faces of a diagonal summed first and
// the sum divided (SumThenDivide), or every face divided first (DivideFaces).
// The two agree up to the rounding of that one operation.
enum class FaceScaling { SumThenDivide, DivideFaces };

// The matrix of n >= 2 nodes from its n - 1 faces.
ConservativeCsr conservative_csr_from_faces(std::size_t n, std::span<const double> faces, double dx,
                                            FaceScaling scaling = FaceScaling::SumThenDivide);

// The whole assembly on `grid` (spacing grid.spacing()): k_nodes must hold
// grid.n values (the length form, "k_nodes has 7 values; the grid has n = 8
// nodes"), then faces, matrix (SumThenDivide) and operator.
Result<SymmetricOperator> assemble_conservative_csr_1d(const Grid1D<double>& grid, std::span<const double> k_nodes,
                                                       std::optional<std::span<const double>> r_contact);

// The face conductances of one grid with a boundary choice, turned into the
// operator on demand.  Immutable; copies share the faces.
class ConservativeDiffusionChernoff {
 public:
  // boundary: Clamp (zero flux) or Constant {value} (a Dirichlet value).
  // k_nodes must hold grid.n values (the length form, as above), then the
  // face checks.
  static Result<ConservativeDiffusionChernoff> from_k_array(const Grid1D<double>& grid,
                                                            BoundaryPolicy<double> boundary,
                                                            std::span<const double> k_nodes,
                                                            std::optional<std::span<const double>> r_contact);

  std::size_t n() const noexcept { return grid_.n; }
  // (xmax - xmin)/(n - 1), computed afresh.
  double dx() const { return grid_.spacing(); }
  const Grid1D<double>& grid() const noexcept { return grid_; }
  const BoundaryPolicy<double>& boundary() const noexcept { return boundary_; }
  std::span<const double> faces() const noexcept { return *faces_; }

  // The operator (DivideFaces).  Zero flux: the matrix above.  Dirichlet
  // value 0 (either sign of zero): the end nodes are the walls, held at 0;
  // rows 0 and n-1 are zero (exp(-tA) keeps those nodes at their initial
  // value) and so are the couplings (1, 0) and (n-2, n-1), while the wall
  // faces stay on the diagonals of rows 1 and n-2, so that exp(-tA) solves the
  // homogeneous Dirichlet problem for a state that is 0 at both ends.  Any
  // other Dirichlet value makes the generator affine: Unsupported
  // kDirichletNonZero (evolve u - value instead).  The sparsity pattern is the
  // zero-flux one, the removed entries stored as zeros.
  static constexpr const char* kDirichletNonZero =
      "to_symmetric_operator: a Dirichlet value other than 0 makes the operator affine; evolve u - value "
      "on an instance built with \"dirichlet:0\" and add value back";
  Result<SymmetricOperator> to_symmetric_operator() const;

 private:
  ConservativeDiffusionChernoff(const Grid1D<double>& grid, BoundaryPolicy<double> boundary,
                                std::shared_ptr<const std::vector<double>> faces)
      : grid_(grid), boundary_(boundary), faces_(std::move(faces)) {}

  Grid1D<double> grid_;
  BoundaryPolicy<double> boundary_;
  std::shared_ptr<const std::vector<double>> faces_;
};

}  // namespace quorvane
