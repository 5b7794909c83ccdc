// 1-D unit-diffusion states stepped by exponential-type kernels:
//   DiffusionExpmv1D   exp(tau*L) by a scaled truncated Taylor series (zero flux)
//   TruncatedExp1D     degree-4 Taylor polynomial of the three-point stencil (CFL-checked)
//   TruncatedExp4th1D  degree-4 Taylor polynomial of the five-point stencil (CFL-checked)
// All three follow the common 1-D state frame; their steps run serially on
// the calling thread while the interpreter lock is released.
#include "diffusion1d/diffusion_expmv.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"
#include "diffusion1d/truncated_exp.hpp"
#include "diffusion1d/truncated_exp4.hpp"

namespace quorvane::py {

namespace {

// This Parameters section is shared by all three class docstrings through string-literal
// concatenation. It is documentation only, so editing it changes no check, and the #undef after
// the traits ends it before the registrations.
#define QV_STATE_PARAMETERS_DOC                                                  \
  "Parameters\n"                                                                 \
  "----------\n"                                                                 \
  "xmin : float\n"                                                               \
  "    Left boundary, finite.\n"                                                 \
  "xmax : float\n"                                                               \
  "    Right boundary, finite, must be > xmin.\n"                                \
  "n : int\n"                                                                    \
  "    Number of grid nodes, must be >= 4.\n"                                    \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                           \
  "    Initial condition, length n, all finite.\n"                               \
  "boundary : str, optional, keyword-only\n"                                     \
  "    Keyword-only; one of \"reflect\" (default), \"periodic\", \"zero\", \"linear\".\n"

// The constructor's Raises section; the truncated-exponential classes add
// their CFL failure first.
#define QV_STATE_RAISES_DOC(first)                                      \
  "Raises\n"                                                            \
  "------\n"                                                            \
  "QuorvaneError\n" first                                               \
  "    kind='`GridMismatch`' if xmin >= xmax or n < 4 or len(u0) != n.\n" \
  "    kind='`NanInf`' if u0 contains NaN or Inf.\n"                    \
  "    kind='`OutOfDomain`' if boundary is not recognised.\n"
// The CFL line is passed as `first`, so it follows "QuorvaneError" and comes before the
// GridMismatch line; DiffusionExpmv1D passes "", so its list starts at GridMismatch.
#define QV_TRUNCATED_EXP_RAISES_DOC \
  QV_STATE_RAISES_DOC("    kind='`CflViolated`' if an evolve step violates the CFL condition.\n")

// Both truncated-exponential steps are of order 2, whatever their stencil.
constexpr const char* kTruncatedExpOrderDoc =
    "order($self)\n--\n\n"
    "Return the kernel's approximation order, always 2.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n";

// ---- DiffusionExpmv1D ----------------------------------------------------------------

struct DiffusionExpmv1DTraits : UnitState1DTraits<DiffusionExpmvChernoff> {
  // This matches the name passed to QV_REGISTER_CLASS below.
  static constexpr const char* kName = "DiffusionExpmv1D";
  // The leading "signature\n--\n\n" is CPython's text-signature form, which is what lets help()
  // show the constructor's arguments. The docstring also records that `boundary` is validated and
  // stored, but the step always uses zero flux.
  static constexpr const char* kDoc =
      "DiffusionExpmv1D(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D heat equation with a tolerance-driven expmv Chernoff kernel.\n"
      "\n"
      "Solves \u2202t u = \u2202\u00b2u (unit diffusion a = 1) with a scaled truncated-Taylor method for\n"
      "exp(\u03c4L), L the conservative three-point operator with zero\n"
      "flux at both ends.  Its accuracy is set by a table of admissible arguments, not by a\n"
      "convergence order: ``order()`` returns 2**32 - 1, which is not to be read as one.  The\n"
      "boundary keyword is validated and stored, but the step always uses zero flux.\n"
      "\n"
      "Walls.  The end nodes take themselves as their missing neighbours, so the zero-flux walls\n"
      "sit half a spacing outside them, at xmin - dx/2 and xmax + dx/2 (dx = (xmax - xmin)/(n - 1)).\n"
      "Against the Neumann problem on [xmin, xmax] the result is therefore first order in dx;\n"
      "against the one on the cell-centred domain [xmin - dx/2, xmax + dx/2] it is second order.\n"
      "Measured for the slowest cosine mode of either domain at t = 0.1 in one step: errors\n"
      "5.6e-2, 2.8e-2, 1.4e-2, 7.2e-3, 3.6e-3 on [xmin, xmax] and 1.0e-3, 2.8e-4, 7.2e-5, 1.8e-5,\n"
      "4.6e-6 on the cell-centred domain for n = 17, 33, 65, 129, 257.\n"
      "\n"
      "Cost.  A step of size tau applies the operator about 30 (4 tau/dx**2)/3.54 times once\n"
      "4 tau/dx**2 exceeds a few, each application costing O(n): an evolve over t costs about\n"
      "t n**3 whatever n_steps is.  Measured (one thread, on a shared machine): t = 0.1 on [0, 1]\n"
      "takes 0.19 s for n = 257, 0.8 s for n = 513 and 7.8 s for n = 1025 (8.1 s in 10000 steps),\n"
      "and t = 0.025 on 1025 nodes 1.9 s.\n"
      "\n" QV_STATE_PARAMETERS_DOC
      "\n" QV_STATE_RAISES_DOC("");
  // This is a sentinel rather than an order: order() returns 2**32 - 1 for this kernel, and its
  // docstring tells users not to read it as a convergence order.
  static constexpr std::size_t kOrder = 4294967295u;
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "Return the largest unsigned 32-bit value, 2**32 - 1.\n"
      "\n"
      "The kernel is tolerance-driven and has no fixed convergence order.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  // QV_EVOLVE_DOC receives this kernel's own sentences, namely how each step picks its Taylor
  // degree and sub-steps from 4/dx² times t / n_steps, and the extra failure when a step is too
  // large for the Taylor table.
  static constexpr const char* kEvolveDoc =
      QV_EVOLVE_DOC("Each step chooses its Taylor\n"
                    "degree and number of sub-steps from the norm bound 4/dx\u00b2 times the step t / n_steps.",
                    ".", "", ", or a step is too\n    large for the Taylor table.\n");
};

// ---- TruncatedExp1D ------------------------------------------------------------------

struct TruncatedExp1DTraits : UnitState1DTraits<TruncatedExpDiffusionChernoff> {
  // Both truncated classes share the constructor frame with DiffusionExpmv1D and differ only in
  // their traits.
  static constexpr const char* kName = "TruncatedExp1D";
  // With a = 1, the CFL bound reads 2·τ < dx². For example, n = 11 on [0, 1] gives dx = 0.1 and
  // dx² = 0.01, so τ must stay below 0.005.
  static constexpr const char* kDoc =
      "TruncatedExp1D(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion with the K = 4 truncated-exponential Chernoff kernel.\n"
      "\n"
      "Solves \u2202t u = \u2202\u00b2u (unit diffusion a = 1): one step applies the degree-4 Taylor\n"
      "polynomial of exp(\u03c4L), L the three-point\n"
      "divergence-form stencil.  The scheme is conditionally stable; the CFL condition\n"
      "2\u00b7\u03c4\u00b7\u2016a\u2016_\u221e < dx\u00b2 is checked on every evolve call.\n"
      "\n" QV_STATE_PARAMETERS_DOC
      "\n" QV_TRUNCATED_EXP_RAISES_DOC;
  // Both truncated classes report 2 and share kTruncatedExpOrderDoc, so their docstring and their
  // value agree.
  static constexpr std::size_t kOrder = 2;
  static constexpr const char* kOrderDoc = kTruncatedExpOrderDoc;
  // The bound passed here is the class-docstring bound with ‖a‖∞ = 1.
  static constexpr const char* kEvolveDoc = QV_CFL_EVOLVE_DOC("2\u00b7\u03c4 < dx\u00b2");
};

// ---- TruncatedExp4th1D ---------------------------------------------------------------

struct TruncatedExp4th1DTraits : UnitState1DTraits<TruncatedExp4thDiffusionChernoff> {
  static constexpr const char* kName = "TruncatedExp4th1D";
  // The five-point bound 8·τ < 3·dx² is tighter: for n = 11 on [0, 1], τ must stay below 3·0.01/8
  // = 0.00375, against 0.005 for TruncatedExp1D.
  static constexpr const char* kDoc =
      "TruncatedExp4th1D(xmin, xmax, n, u0, *, boundary=\"reflect\")\n--\n\n"
      "1-D diffusion with the fourth-order truncated-exp Chernoff kernel.\n"
      "\n"
      "Solves \u2202t u = \u2202\u00b2u (unit diffusion): one step applies the degree-4 Taylor polynomial\n"
      "of exp(\u03c4L\u2084), L\u2084 the higher-resolution K=4 five-point\n"
      "stencil.  The scheme is CFL-conditional: every step needs 8\u00b7\u03c4\u00b7\u2016a\u2016_\u221e < 3\u00b7dx\u00b2.\n"
      "\n" QV_STATE_PARAMETERS_DOC
      "\n" QV_TRUNCATED_EXP_RAISES_DOC;
  static constexpr std::size_t kOrder = 2;
  static constexpr const char* kOrderDoc = kTruncatedExpOrderDoc;
  // This is the same doc macro as TruncatedExp1D, given the five-point bound instead.
  static constexpr const char* kEvolveDoc = QV_CFL_EVOLVE_DOC("8\u00b7\u03c4 < 3\u00b7dx\u00b2");
};

#undef QV_STATE_PARAMETERS_DOC
#undef QV_TRUNCATED_EXP_RAISES_DOC
#undef QV_STATE_RAISES_DOC

}  // namespace

// All three classes come from the one State1DClass template, so they share their behaviour and
// differ only in the kernel type, name, docs and kOrder carried by their traits.
QV_REGISTER_CLASS(DiffusionExpmv1D, State1DClass<DiffusionExpmv1DTraits>)
QV_REGISTER_CLASS(TruncatedExp1D, State1DClass<TruncatedExp1DTraits>)
QV_REGISTER_CLASS(TruncatedExp4th1D, State1DClass<TruncatedExp4th1DTraits>)

}  // namespace quorvane::py
