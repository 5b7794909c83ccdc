// Real-split Schrödinger step: i psi_t = (-Delta + V(x)) psi on a uniform
// grid, psi kept as two real arrays.  One step of size tau is the palindromic
// Strang splitting  e^{-iV tau/2} . Cayley(kinetic) . e^{-iV tau/2}; both
// factors are unitary for the discrete norm and a step with -tau undoes a step
// with tau, so backward evolution is allowed.  The kinetic operator has
// homogeneous Dirichlet ends whatever the grid's boundary policy.  The
// kinetic factor is solved as one complex tridiagonal system (cayley.hpp, the
// solve of the complex stepper), the parts going in and out as real arrays:
// for V = 0 a step of tau is, bit for bit, the complex stepper's step of 2*tau.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/coeff.hpp"
#include "foundation/complex_pair.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "schrodinger/cayley.hpp"

namespace quorvane {

// The split wave function: real and imaginary parts on one grid.
struct SchrodingerState {
  GridFn1D<double> psi_re;
  GridFn1D<double> psi_im;
};

// Multiplies psi_i by e^{-i V_i s}: theta = V_i*s, (sin, cos) by one sincos,
// re_out = re*cos + im*sin, im_out = im*cos - re*sin.  The outputs may alias
// the inputs.
void phase_half_step(std::span<const double> re_in, std::span<const double> im_in, std::span<const double> v,
                     double s, std::span<double> re_out, std::span<double> im_out);
// cos and sin of V_i*s (resized to len v), for many steps of one s; the step
// forms phase_half_step's products with them (the same bits).
void phase_factors(std::span<const double> v, double s, std::vector<double>& cos_out, std::vector<double>& sin_out);

// The kinetic coefficient of a step: B = x*T with x = (-a0*s)/h^2 is the
// operator of the Crank-Nicolson step (I + iB) psi' = (I - iB) psi, which is
// the Cayley map of cayley.hpp with r = -x = (a0*s)/h^2 (0 for s = 0, also
// when h*h has underflowed to zero).
double schrodinger_cayley_ratio(double a0, double s, double h);

// The work vectors of one step: the phased wave function, the right-hand
// side and the solution of the Cayley solve.
struct SchrodingerWork {
  std::vector<Cplx> w;
  std::vector<Cplx> b;
  std::vector<Cplx> y;
};

// The caller's names for the two parts of a wave, shown in a length refusal
// and a finiteness refusal: "psi_re" and "psi_im" when they are given apart,
// "psi0" for both when they are the parts of one complex array.
struct WaveNames {
  const char* re = "psi_re";
  const char* im = "psi_im";
  const char* re_not_finite = "psi_re contains NaN or Inf";
  const char* im_not_finite = "psi_im contains NaN or Inf";
};
inline constexpr WaveNames kComplexWaveNames{"psi0", "psi0", "psi0 contains NaN or Inf", "psi0 contains NaN or Inf"};

// Refuses a non-finite entry of psi_re, then of psi_im: DomainViolation
// names.re_not_finite / names.im_not_finite ("psi0 contains NaN or Inf")
// with the entry.
Status check_psi0_finite(std::span<const double> psi_re, std::span<const double> psi_im, WaveNames names = {});

// The two parts have grid.n values each, psi_re checked first: the length
// form of DomainViolation (CoreError::length_mismatch, "psi0 has 7 values;
// the grid has n = 8 nodes" with the part's name from `names`), made before
// anything of size n is allocated.
Status check_wave_lengths(const Grid1D<double>& grid, std::span<const double> psi_re,
                          std::span<const double> psi_im, WaveNames names = {});

// V_i = potential(x_i) at the grid nodes; a non-finite value is refused with
// "v must be finite at every grid node".
Result<std::vector<double>> sample_potential(const CoeffClosure& potential, const Grid1D<double>& grid);

class SchrodingerChernoff {
 public:
  // The free-particle stepper (V = 0) and the state, checked in order:
  // psi0 finite, the grid checks, the two lengths.  The builders refuse a
  // stepper whose work vectors need more memory than the machine has
  // (MemoryRequestRefused) before allocating them.  A length refusal names
  // the parts as `names` does (check_wave_lengths).
  static Result<std::pair<SchrodingerChernoff, SchrodingerState>> create(std::vector<double> psi_re,
                                                                         std::vector<double> psi_im, double xmin,
                                                                         double xmax, std::size_t n,
                                                                         BoundaryPolicy<double> boundary,
                                                                         WaveNames names = {});
  // Stepper with the potential at the nodes (n finite values) on a checked
  // grid; psi0 is assumed checked for finiteness.
  static Result<std::pair<SchrodingerChernoff, SchrodingerState>> with_nodes(const Grid1D<double>& grid,
                                                                             std::vector<double> v,
                                                                             std::vector<double> psi_re,
                                                                             std::vector<double> psi_im);

  // One palindromic step of size tau (either sign) on the state, in place.
  // The kinetic factor is the Cayley solve of cayley.hpp, unitary and well
  // conditioned for every tau and h; the only failure is that solve's pivot
  // check, which a finite tau cannot trigger.  Non-finite values arise only
  // from non-finite or overflowing data and propagate unreported (the
  // evolution checks its result).
  Status step(SchrodingerState& state, double tau);

  const Grid1D<double>& grid() const { return grid_; }
  const std::vector<double>& potential() const { return v_; }

 private:
  SchrodingerChernoff(const Grid1D<double>& grid, std::vector<double> v);

  Grid1D<double> grid_;
  PlainCoeff a_ = &coef_one;  // kinetic coefficient, read at x_0 only
  std::vector<double> v_;
  SchrodingerWork work_;
  // The step size whose phases and Cayley factors are prepared (none yet: n 0).
  std::size_t prepared_n_ = 0;
  double prepared_tau_ = 0.0;
  std::vector<double> cos_;
  std::vector<double> sin_;
  CayleyFactors cayley_;
};

// n steps of tau on `state` (polling for interrupts between steps); the
// result is checked for finiteness (psi_re, then psi_im) before it is
// returned, so a caller storing it only on success keeps its state.
Result<SchrodingerState> evolve_schrodinger(SchrodingerChernoff& stepper, SchrodingerState state, double tau,
                                            std::size_t n_steps);

}  // namespace quorvane
