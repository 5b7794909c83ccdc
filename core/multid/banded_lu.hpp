// Complex band matrices of shifted 2-D/3-D unit-diffusion operators, their
// solve by Gaussian elimination without pivoting (the elimination of
// foundation/banded_lu.hpp over complex entries), and the contour jump built
// on them: one band elimination per contour node, O(M·N·bw²).  The jumps of
// multid/resolvent_jump_nd.hpp evaluate the same rule through the axis
// eigenbases; this route is kept as the reference they are checked and
// timed against.
//
// Band storage as in foundation/banded_lu.hpp: N rows of 2·bw + 1 complex
// entries, the diagonal at offset bw.  The operator A is unit diffusion with
// zero-flux faces (rows sum to zero); zI − A has diagonal z + Σ_d c_d/h_d²
// (c_d = 1 on a face of axis d, 2 inside) and −1/h_d² towards every existing
// neighbour along axis d.
//
// Error contract of banded_lu_solve: that of foundation/banded_lu.hpp (a
// pivot or back-substitution diagonal whose magnitude is not >= 1e-300,
// quotients formed by cdiv_scaled).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "diffusion1d/contour_rule.hpp"
#include "foundation/banded_lu.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Writes zI − A for the grid with the given extents (x fastest) and spacings
// into band (N·(2·bw + 1) entries, bw = the product of all extents but the
// last); every entry is overwritten.
template <std::size_t D>
void assemble_banded(const std::array<std::size_t, D>& extents, const std::array<double, D>& spacings, Cplx z,
                     std::span<Cplx> band);

// band_eliminate_and_solve over complex entries: band·x = rhs in place, x
// receiving the solution.  O(n·bw²), allocates nothing.
Status banded_lu_solve(std::span<Cplx> band, std::size_t bw, std::size_t n, std::span<Cplx> rhs, std::span<Cplx> x);

// e^{tA}g by the parabolic contour rule with a banded solve per node, the
// mean of g carried by the rule's constant factor (contour_rule.hpp), for the
// grid with the given extents and spacings (g: their product of values, x
// fastest; t finite and > 0, 6 <= m_nodes, both the caller's to check).
// Errors: the solver's; a non-finite result from finite g → "the result is
// not finite (overflow from finite input)".  Memory: a band of N·(2·bw + 1)
// complex values.
template <std::size_t D>
Result<std::vector<double>> banded_contour_jump(const std::array<std::size_t, D>& extents,
                                                const std::array<double, D>& spacings, std::size_t m_nodes,
                                                double t, std::span<const double> g);

}  // namespace quorvane
