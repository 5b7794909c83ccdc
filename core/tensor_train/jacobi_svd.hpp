// Dense building blocks of the tensor-train truncations: a Householder
// triangular factor, the one-sided Jacobi orthogonalisation of the columns of
// a matrix, column norms and the descending index sort that orders singular
// values.
//
// Singular values come from the norms of the Jacobi-rotated columns, never from
// the eigenvalues of a Gram matrix: the Gram matrix A^T A knows its eigenvalues
// only to about eps * sigma_max^2, so every singular value below about
// 1e-8 * sigma_max would be lost.  One-sided Jacobi on the columns keeps the
// small ones to about eps * sigma_max absolute.
//
// All matrices are column-major (entry (i, j) at i + j*rows) and supplied by
// the caller; nothing here allocates except `householder_r`'s output and the
// merge buffer of long sorts.
//
// Polls: the factorisations tick `poll` (a WorkPoll, or NoWorkPoll for a pass
// that must run to its end) once per row or column pair they update, with the
// entries that update touches, so two polls are never much more than one
// poll's work apart.  Their only failure is the poll's interrupt, returned as
// it stands (the matrices are then left half transformed).
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/result.hpp"

namespace quorvane {

// Sorts `indices` (into `values`) by value, largest first, stably: equal values
// keep their order, so from 0, 1, 2, ... ties end in ascending index order.
// At most 20 indices are sorted by insertion, longer arrays by a stable merge
// sort; both give the same order.  Values must not be NaN.
void sort_indices_by_value_desc(std::vector<std::size_t>& indices, const std::vector<double>& values);

// R x R upper-triangular factor R of A = QR by Householder reflections.
// `a` is rows x cols column-major with rows >= cols.  Returns R, column-major,
// cols x cols, lower part 0.  Cost 2 rows cols^2.
template <class Poll>
Result<std::vector<double>> householder_r(const std::vector<double>& a, std::size_t rows, std::size_t cols,
                                          Poll& poll);

// Householder QR with column pivoting, A P = Q R, stopped as soon as the
// Frobenius norm of the block not yet eliminated is at most
// rel_tol * |R_00| (rel_tol = 0: run to min(rows, cols) steps or an exactly
// zero remainder).  Every singular value dropped with that block is at most
// its Frobenius norm, and the kept ones move by no more than that.
// `a` is rows x cols column-major; Q is not formed.
struct PivotedQr {
  std::size_t rank = 0;           // rows of R kept
  std::vector<double> r;          // rank x cols, row-major, columns in pivot order
  std::vector<std::size_t> perm;  // perm[p] = original column of pivot column p
};
template <class Poll>
Result<PivotedQr> householder_qrcp(const std::vector<double>& a, std::size_t rows, std::size_t cols, double rel_tol,
                                   Poll& poll);

// One-sided Jacobi: rotates pairs of columns (p, q), p < q in row-cyclic
// order, until every pair is orthogonal to |gamma|/sqrt(alpha*beta) <= 1e-14
// (alpha, beta the squared norms, gamma the inner product, each summed in row
// order) or 100 sweeps have run.  Pairs with a column of squared norm at most
// eps^2 |M|_F^2 (eps the double epsilon; rounding noise, including exact 0)
// are not rotated.  The same rotations are applied to the
// columns of `v` (v_rows x cols, column-major; pass the identity to obtain the
// right singular vectors).  A sweep without a rotation ends the iteration;
// non-convergence is accepted as it stands.
template <class Poll>
Status one_sided_jacobi(double* m, std::size_t rows, std::size_t cols, double* v, std::size_t v_rows, Poll& poll);

// The rounding level below which one_sided_jacobi leaves a column alone:
// eps^2 times the sum of squares of the `count` entries of m (eps the double
// epsilon), summed in order.  A column whose squared norm (column_sq_norms) is
// at most this was never rotated against the others, so its direction is
// noise: it is not orthogonal to them, and dividing it by its norm gives no
// singular vector.  Computed on the matrix before the rotations (which keep
// its sum of squares), it is the level the Jacobi used.
double jacobi_noise_level(const double* m, std::size_t count);

// The sum of squares of every column, summed in row order.
std::vector<double> column_sq_norms(const double* m, std::size_t rows, std::size_t cols);

// sqrt(sum of squares) of every column, summed in row order.
std::vector<double> column_norms(const double* m, std::size_t rows, std::size_t cols);

}  // namespace quorvane
