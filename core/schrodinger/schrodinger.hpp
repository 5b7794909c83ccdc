// Real-split Schrödinger step: i psi_t = (-Delta + V(x)) psi on a uniform
// grid, psi kept as two real arrays.  One step of size tau is the palindromic
// Strang splitting  e^{-iV tau/2} . Cayley(kinetic) . e^{-iV tau/2}; both
// factors are unitary for the discrete norm and a step with -tau undoes a step
// with tau, so backward evolution is allowed.  The kinetic operator has
// homogeneous Dirichlet ends whatever the grid's boundary policy.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The split wave function: real and imaginary parts on one grid.
struct SchrodingerState {
  GridFn1D<double> psi_re;
  GridFn1D<double> psi_im;
};

// out_i = x*a_{i+1} + (w*a_i + x*a_{i-1}), zero outside 0 .. n-1; with
// w = -2x this is B*a for B = x*T (T the second-difference matrix).
void tridiag_apply(std::size_t n, std::span<const double> a, std::vector<double>& out, double w, double x);

// Multiplies psi_i by e^{-i V_i s}: theta = V_i*s, (sin, cos) by one sincos,
// re_out = re*cos + im*sin, im_out = im*cos - re*sin.  The outputs may alias
// the inputs.
void phase_half_step(std::span<const double> re_in, std::span<const double> im_in, std::span<const double> v,
                     double s, std::span<double> re_out, std::span<double> im_out);
// The same in two parts, for many steps of one s: cos and sin of V_i*s
// (resized to len v), then the products with them (the same bits as
// phase_half_step).
void phase_factors(std::span<const double> v, double s, std::vector<double>& cos_out, std::vector<double>& sin_out);
void phase_apply(std::span<const double> re_in, std::span<const double> im_in, std::span<const double> cs,
                 std::span<const double> sn, std::span<double> re_out, std::span<double> im_out);

// The twelve work vectors of one step (roles: 0 re, 1 im, 2 B*im, 3 B*re,
// 4 B^2*im, 5 rhs, 6 solution, 7 B*solution, 8 diagonal, 9 first and
// 10 second off-diagonal, 11 eliminated rhs).
using SchrodingerScratch = std::array<std::vector<double>, 12>;

// The multipliers l_i = E_i/D_i and m_i = G_i/D_i of the forward elimination
// of I + B^2.  They depend on x only, so one elimination serves every step of
// that x, and the right-hand side meets the same multipliers in the same
// order as in a fresh elimination (the same bits).
struct CayleyMultipliers {
  std::vector<double> l;
  std::vector<double> m;
};

// The Crank-Nicolson step (I + iB) psi' = (I - iB) psi on work vectors 0 (real
// part) and 1 (imaginary part), in place, with B = x*T.  The imaginary part
// is solved from (I + B^2) v' = v - 2Bu - B^2 v (symmetric positive definite
// pentadiagonal, eliminated without pivoting), then u' = u + Bv + Bv'.
// Needs n >= 2: the diagonal of the first and the last row is written as that
// of two distinct end rows (the steppers' grids have n >= 4).
void schrodinger_cayley_step(std::size_t n, SchrodingerScratch& work, double x);
// The same in two parts: the elimination of I + B^2 (work vectors 8, 9, 10
// eliminated, the multipliers into `mult`), then any number of solves with it.
void schrodinger_cayley_factor(std::size_t n, SchrodingerScratch& work, double x, CayleyMultipliers& mult);
void schrodinger_cayley_solve(std::size_t n, SchrodingerScratch& work, double x, const CayleyMultipliers& mult);

// Refuses a non-finite entry of psi_re, then of psi_im: DomainViolation
// "psi0 contains NaN or Inf" with the entry.
Status check_psi0_finite(std::span<const double> psi_re, std::span<const double> psi_im);

// The two parts have grid.n values each, psi_re checked first: DomainViolation
// "values.len() must equal grid.n" with the length (the check of GridFn1D,
// made before anything of size n is allocated).
Status check_wave_lengths(const Grid1D<double>& grid, std::span<const double> psi_re,
                          std::span<const double> psi_im);

// V_i = potential(x_i) at the grid nodes; a non-finite value is refused with
// "SchrodingerChernoff: V(x_i) must be finite at all grid nodes".
Result<std::vector<double>> sample_potential(const CoeffClosure& potential, const Grid1D<double>& grid);

class SchrodingerChernoff {
 public:
  // The free-particle stepper (V = 0) and the state, checked in order:
  // psi0 finite, the grid checks, the two lengths.  The builders refuse a
  // stepper whose work vectors need more memory than the machine has
  // (MemoryRequestRefused) before allocating them.
  static Result<std::pair<SchrodingerChernoff, SchrodingerState>> create(std::vector<double> psi_re,
                                                                         std::vector<double> psi_im, double xmin,
                                                                         double xmax, std::size_t n,
                                                                         BoundaryPolicy<double> boundary);
  // Stepper with the potential at the nodes (n finite values) on a checked
  // grid; psi0 is assumed checked for finiteness.
  static Result<std::pair<SchrodingerChernoff, SchrodingerState>> with_nodes(const Grid1D<double>& grid,
                                                                             std::vector<double> v,
                                                                             std::vector<double> psi_re,
                                                                             std::vector<double> psi_im);

  // One palindromic step of size tau (either sign) on the state, in place.
  // Never fails; non-finite values (x^2 overflowing) propagate unreported.
  void step(SchrodingerState& state, double tau);

  const Grid1D<double>& grid() const { return grid_; }
  const std::vector<double>& potential() const { return v_; }

 private:
  SchrodingerChernoff(const Grid1D<double>& grid, std::vector<double> v);

  Grid1D<double> grid_;
  PlainCoeff a_ = &coef_one;  // kinetic coefficient, read at x_0 only
  std::vector<double> v_;
  SchrodingerScratch work_;
  // The step size whose phases and elimination are prepared (none yet: n 0).
  std::size_t prepared_n_ = 0;
  double prepared_tau_ = 0.0;
  std::vector<double> cos_;
  std::vector<double> sin_;
  CayleyMultipliers mult_;
};

// n steps of tau on `state` (polling for interrupts between steps); the
// result is checked for finiteness (psi_re, then psi_im) before it is
// returned, so a caller storing it only on success keeps its state.
Result<SchrodingerState> evolve_schrodinger(SchrodingerChernoff& stepper, SchrodingerState state, double tau,
                                            std::size_t n_steps);

}  // namespace quorvane
