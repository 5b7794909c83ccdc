// Complex Schrödinger step: i psi_t = (-1/2 Delta + V(x)) psi on a uniform
// grid, psi stored as complex numbers (pairs of doubles, real part first).
// One step of size tau >= 0 is the palindromic Strang splitting
//   e^{-iV tau/2} . (I - irT)^{-1} (I + irT) . e^{-iV tau/2},   r = tau/(4h^2),
// T the second-difference matrix with zero values outside the grid (whatever
// the grid's boundary policy).  Both factors are unitary for the discrete norm;
// the step is of order 2.  For V = 0 a step of tau is the real-split step of
// schrodinger.hpp with tau/2.
//
// Error contract (DomainViolation, value 0.0 unless said otherwise):
//   - a potential value that is not finite at a node:
//     "SchrödingerChernoffComplex: V(x_i) not finite";
//   - tau NaN, infinite or negative (-0.0 is accepted):
//     "SchrödingerChernoffComplex::apply_into: tau must be finite and non-negative";
//   - a pivot of the tridiagonal elimination that is not finite:
//     "SchrödingerChernoffComplex::thomas_solve: zero pivot" (cayley.hpp: it
//     cannot arise for a finite tau, whose rows are scaled before they could
//     overflow);
//   - a complex grid function whose length is not the grid's n: the length
//     form (CoreError::length_mismatch, value the length), naming the values
//     as the caller does ("psi0 has 7 values; the grid has n = 8 nodes"), and
//     in a step "src" or "dst".
// A failed step leaves its destination untouched.
//
// Complex products are (a+ib)(c+id) = (ac - bd) + i(ad + bc), and quotients
// p/q = p*conj(q)/|q|^2 with |q|^2 = re^2 + im^2, written out here rather
// than taken from std::complex, whose operators round (and treat overflow)
// differently.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/coeff.hpp"
#include "foundation/complex_pair.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "schrodinger/cayley.hpp"

namespace quorvane {

// A grid and its n complex node values.  Only the length is checked.
struct GridFnComplex1D {
  Grid1D<double> grid{};
  std::vector<Cplx> values;

  static Result<GridFnComplex1D> create(const char* name, const Grid1D<double>& grid, std::vector<Cplx> values);
};

// Everything of one step that depends on tau but not on the wave function:
// the phase factors e^{-iV_j tau/2} (one sincos per node) and the Cayley
// factors of r = tau/(4h^2) (cayley.hpp).  Stepping many times with one tau
// reuses them, which gives the same bits as recomputing them at every step.
struct ComplexStepFactors {
  CayleyFactors cayley;
  std::vector<Cplx> phase;
};

// The work vectors of a step: the phased source w, the right-hand side b, and
// y, which holds the forward-swept right-hand side and then the solution.
struct ComplexStepWork {
  std::vector<Cplx> w;
  std::vector<Cplx> b;
  std::vector<Cplx> y;
};

class SchrodingerChernoffComplex {
 public:
  // V_i = potential(x_i) at the nodes x_i = i*h + xmin of an already checked
  // grid; an evaluation error is passed on, a non-finite value refused.
  static Result<SchrodingerChernoffComplex> create(const Grid1D<double>& grid, const CoeffClosure& potential);

  // The factors of step size tau (tau check, then the elimination with its
  // pivot check).  `out` is resized to n; its capacity is reused.
  Status prepare(double tau, ComplexStepFactors& out) const;

  // One step with prepared factors: dst (n values) = F(tau) src (n values).
  // Cannot fail.  src and dst must not overlap; `work` is resized to n.
  void apply_prepared(const ComplexStepFactors& factors, std::span<const Cplx> src, std::span<Cplx> dst,
                      ComplexStepWork& work) const;

  // One step of size tau: prepare, then apply_prepared.  src and dst must
  // have the grid's n values (else the GridFnComplex1D length error); on
  // failure dst is untouched.
  Status apply_into(std::span<const Cplx> src, std::span<Cplx> dst, double tau, ComplexStepWork& work,
                    ComplexStepFactors& factors) const;
  Status apply_into(std::span<const Cplx> src, std::span<Cplx> dst, double tau) const;

  std::size_t order() const { return 2; }
  const Grid1D<double>& grid() const { return grid_; }
  const std::vector<double>& potential() const { return v_; }

 private:
  SchrodingerChernoffComplex(const Grid1D<double>& grid, std::vector<double> v) : grid_(grid), v_(std::move(v)) {}

  Grid1D<double> grid_;
  std::vector<double> v_;
};

// Evolves psi by the semigroup's n steps of tau = t/n, alternating two
// buffers, polling for interrupts between steps.  t must be finite and >= 0
// (the step's own tau check).  The result is checked before it is returned:
// the first non-finite real part in index order, then the first non-finite
// imaginary part, fails with the result's error of check_all_finite (psi is
// finite: its builders refuse NaN and inf).  The step
// factors and work vectors are allocated once for the whole evolution; a
// working set larger than the machine's memory is refused before
// (MemoryRequestRefused).
Result<GridFnComplex1D> evolve_schrodinger_complex(const ChernoffSemigroup<SchrodingerChernoffComplex>& semigroup,
                                                   double t, const GridFnComplex1D& psi);

}  // namespace quorvane
