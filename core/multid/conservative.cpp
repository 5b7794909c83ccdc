/*
 * Turns node conductivities and optional contact resistances into face conductances, lays them out
 * as a three-band compressed-row matrix, and hands it to SymmetricOperator::from_csr. A non-finite
 * entry rejected there is re-reported as a face-overflow refusal. The fallible paths tick a
 * WorkPoll per node so that an interrupt can stop them. ConservativeDiffusionChernoff keeps the
 * validated faces and builds the operator on demand, either with zero flux or with homogeneous
 * Dirichlet ends made by zeroing the end rows and couplings.
 */
#include "multid/conservative.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// The symmetry tolerance that every operator built here passes to from_csr.
constexpr double kSymTol = 1e-10;

// NaN and infinities fail isfinite; -0.0 passes because it is not < 0.
bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

// The 32-bit column indices reach n - 1.
Status check_index_range(std::size_t n) {
  // The n > 0 test keeps n - 1 from wrapping around when n = 0.
  if (n > 0 && n - 1 > std::numeric_limits<std::uint32_t>::max())
    return Err(CoreError::domain_violation("n exceeds the 32-bit column index range",
                                           static_cast<double>(n)));
  return ok_status();
}

// The matrix of conservative_csr_from_faces, ticking `poll` (a WorkPoll or
// NoWorkPoll) once per node; fails only with an interrupt.
template <class Poll>
Result<ConservativeCsr> csr_from_faces(std::size_t n, std::span<const double> faces, double dx, FaceScaling scaling,
                                       Poll& poll) {
  if (n < 2 || faces.size() + 1 != n) panic("conservative_csr_from_faces: n >= 2 nodes and n - 1 faces");
  // DivideFaces: each face over dx (into a vector of their own), then
  // entries over 1 (exact); SumThenDivide: the faces as they are, every entry
  // over dx.
  std::vector<double> divided;
  std::span<const double> g = faces;
  double d = dx;
  if (scaling == FaceScaling::DivideFaces) {
    divided.reserve(faces.size());
    for (const double v : faces) {
      divided.push_back(v / dx);
      QV_TRY(poll.tick());
    }
    g = divided;
    d = 1.0;
  }
  ConservativeCsr m;
  m.row_ptr.reserve(n + 1);
  // 3n - 2 entries: two in each end row and three in each of the n - 2 inner rows.
  m.col_idx.reserve(3 * n - 2);
  m.vals.reserve(3 * n - 2);
  const auto push = [&](std::size_t col, double v) {
    m.col_idx.push_back(static_cast<std::uint32_t>(col));
    m.vals.push_back(v);
  };
  m.row_ptr.push_back(0);
  // Row 0 has no left face, which counts as 0. Example with n = 3, faces {2, 4}, dx 0.5 and
  // SumThenDivide: the rows are {4, −4}, {−4, 12, −8} and {−8, 8}, row_ptr is {0, 2, 5, 7}, and
  // each row sums to 0.
  push(0, (0.0 + g[0]) / d);
  push(1, (-g[0]) / d);
  m.row_ptr.push_back(m.vals.size());
  for (std::size_t i = 1; i < n; ++i) {
    // The last row has no right face: right is 0 and column i + 1 is not stored.
    const double right = i + 1 < n ? g[i] : 0.0;
    push(i - 1, (-g[i - 1]) / d);
    push(i, (g[i - 1] + right) / d);
    if (i + 1 < n) push(i + 1, (-g[i]) / d);
    m.row_ptr.push_back(m.vals.size());
    // Ticks three units per row, one for each entry pushed.
    QV_TRY(poll.tick(3));
  }
  return m;
}

// The operator of assembled arrays; an entry that is not finite came from
// faces that overflow, and is refused as such (kFaceOverflow).
Result<SymmetricOperator> operator_of_csr(std::size_t n, ConservativeCsr csr) {
  Result<SymmetricOperator> op =
      SymmetricOperator::from_csr(n, std::move(csr.row_ptr), std::move(csr.col_idx), std::move(csr.vals), kSymTol);
  // strcmp compares the message text, so only this one failure is remapped, keeping the offending
  // value b; every other failure is returned as it is.
  if (!op.ok() && op.error().kind == ErrorKind::DomainViolation && std::strcmp(op.error().text, kCsrNonFinite) == 0)
    return Err(CoreError::refusal(Refused::NonFinite, kFaceOverflow, op.error().b));
  return op;
}

Result<SymmetricOperator> operator_of(std::size_t n, std::span<const double> faces, double dx, FaceScaling scaling) {
  // The index range is checked before any allocation or polling.
  QV_TRY(check_index_range(n));
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(ConservativeCsr csr, csr_from_faces(n, faces, dx, scaling, poll));
  return operator_of_csr(n, std::move(csr));
}

}  // namespace

Result<std::vector<double>> conservative_face_conductances(std::span<const double> k_nodes,
                                                           std::optional<std::span<const double>> r_contact,
                                                           double dx) {
  WorkPoll poll;
  // All k values are checked before the length of r_contact and its values, so the first failure
  // in that order is the one returned.
  for (const double k : k_nodes) {
    if (!finite_non_negative(k))
      return Err(CoreError::domain_violation("k_nodes must be non-negative and finite", k));
    QV_TRY(poll.tick());
  }
  // Empty k_nodes gives zero faces rather than a wrapped count.
  const std::size_t n_faces = k_nodes.empty() ? 0 : k_nodes.size() - 1;
  if (r_contact) {
    if (r_contact->size() != n_faces)
      return Err(CoreError::refusal(Refused::Value, kContactCount, static_cast<double>(r_contact->size()),
                                    static_cast<double>(k_nodes.size()), static_cast<double>(n_faces)));
    for (const double r : *r_contact) {
      if (!finite_non_negative(r))
        return Err(CoreError::domain_violation("r_contact entries must be finite and >= 0", r));
      QV_TRY(poll.tick());
    }
  }
  // Reserved and appended to, so the faces' memory is first written here,
  // under the polls.
  std::vector<double> faces;
  faces.reserve(n_faces);
  for (std::size_t f = 0; f < n_faces; ++f) {
    const double a = k_nodes[f];
    const double b = k_nodes[f + 1];
    const double r = r_contact ? (*r_contact)[f] : 0.0;
    // Example: a = 1 and b = 3 give h = 6/4 = 1.5; with dx = 0.1, G = 1/(0.1/1.5) = 15, and adding
    // r = 0.05 gives about 8.57. A zero conductivity at either node gives 0 whatever r is.
    if (a > 0.0 && b > 0.0) {
      // An overflowing mean (inf/inf) stays NaN: the face is refused later,
      // never cut.
      const double h = (2.0 * a) * b / (a + b);
      faces.push_back(1.0 / (dx / h + r));
    } else {
      faces.push_back(0.0);
    }
    QV_TRY(poll.tick());
  }
  return faces;
}

ConservativeCsr conservative_csr_from_faces(std::size_t n, std::span<const double> faces, double dx,
                                            FaceScaling scaling) {
  NoWorkPoll none;
  // Uses NoWorkPoll, so the result is unwrapped directly; unlike operator_of, no index range check
  // is made here.
  return csr_from_faces(n, faces, dx, scaling, none).value();
}

Result<SymmetricOperator> assemble_conservative_csr_1d(const Grid1D<double>& grid, std::span<const double> k_nodes,
                                                       std::optional<std::span<const double>> r_contact) {
  // The length check comes before any validation of the faces.
  if (k_nodes.size() != grid.n) return Err(CoreError::length_mismatch("k_nodes", k_nodes.size(), grid.n));
  const double dx = grid.spacing();
  QV_ASSIGN_OR_RETURN(const std::vector<double> faces, conservative_face_conductances(k_nodes, r_contact, dx));
  return operator_of(grid.n, faces, dx, FaceScaling::SumThenDivide);
}

Result<ConservativeDiffusionChernoff> ConservativeDiffusionChernoff::from_k_array(
    const Grid1D<double>& grid, BoundaryPolicy<double> boundary, std::span<const double> k_nodes,
    std::optional<std::span<const double>> r_contact) {
  if (k_nodes.size() != grid.n) return Err(CoreError::length_mismatch("k_nodes", k_nodes.size(), grid.n));
  QV_ASSIGN_OR_RETURN(std::vector<double> faces, conservative_face_conductances(k_nodes, r_contact, grid.spacing()));
  // The faces sit behind a shared pointer to const, so copies of the instance share them.
  return ConservativeDiffusionChernoff(grid, boundary, std::make_shared<const std::vector<double>>(std::move(faces)));
}

Result<SymmetricOperator> ConservativeDiffusionChernoff::to_symmetric_operator() const {
  // Any boundary other than Constant gets the zero-flux matrix.
  if (boundary_.tag != BoundaryTag::Constant) return operator_of(grid_.n, *faces_, dx(), FaceScaling::DivideFaces);
  // !(p0 == 0.0) also refuses a NaN value, while both signs of zero pass.
  if (!(boundary_.p0 == 0.0)) return Err(CoreError::unsupported(kDirichletNonZero));
  const std::size_t n = grid_.n;
  QV_TRY(check_index_range(n));
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(ConservativeCsr csr, csr_from_faces(n, *faces_, dx(), FaceScaling::DivideFaces, poll));
  // Rows 0 and n-1 hold two entries each; row 1 starts with column 0 and row
  // n-2 ends with column n-1 (n >= 3).
  const auto clear_row = [&](std::size_t row) {
    for (std::uint64_t k = csr.row_ptr[row]; k < csr.row_ptr[row + 1]; ++k) csr.vals[k] = 0.0;
  };
  // With n = 2 both rows are end rows and are fully cleared here, so the coupling step below is
  // skipped.
  clear_row(0);
  clear_row(n - 1);
  if (n >= 3) {
    // Columns ascend within each row, so these are the first entry of row 1 (column 0) and the
    // last entry of row n - 2 (column n - 1). For n = 4, row_ptr is {0, 2, 5, 8, 10} and these are
    // vals[2] and vals[7]. Both halves of each pair are now zero, so the matrix stays symmetric.
    csr.vals[csr.row_ptr[1]] = 0.0;
    csr.vals[csr.row_ptr[n - 1] - 1] = 0.0;
  }
  return operator_of_csr(n, std::move(csr));
}

}  // namespace quorvane
