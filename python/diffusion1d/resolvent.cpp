// Resolvents of 1-D unit diffusion: Resolvent1D, (λ − ∂²)^{-1}g as the
// Laplace transform of the Chernoff steps (exact per-step-size sums, one band
// solve each, extrapolated to the step size 0) with a residual check, and
// ResolventJumpV8, one large step e^{tA}g by parabolic-contour quadrature of
// resolvents.  Instances are immutable; computations run with the interpreter
// lock released.
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "diffusion1d/laplace_resolvent.hpp"
#include "diffusion1d/resolvent_jump.hpp"
#include "diffusion1d/resolvent_residual.hpp"
#include "foundation/scratch_pool.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_args.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// ---- Resolvent1D ----------------------------------------------------------------

struct Resolvent1DPayload {
  // Built once by new_body; eval and residual only read it, through shared borrows.
  LaplaceChernoffResolvent resolvent;
  Grid1D<double> grid;  // inputs are wrapped and the residual measured on it
};

// lambda and g of eval/residual, converted and checked in the methods' order.
struct ResolventInputs {
  double lambda;
  std::vector<double> g;
};

// Reads lambda, then converts g with the grid's n as its expected length and refuses NaN or Inf in
// it. lambda's range is not checked here, so a bad g is reported before a bad lambda, as the eval
// docstring says.
PyResult<ResolventInputs> resolvent_inputs(const Args& args, std::size_t n) {
  QV_PY_ASSIGN(const double lambda, args.f64(0));
  QV_PY_ASSIGN(std::vector<double> g, extract_node_floats(args.get(1), "g", "", n));
  QV_PY_TRY(check_values_finite(g, "g contains NaN or Inf"));
  return ResolventInputs{lambda, std::move(g)};
}

// The Parameters section of eval and residual.
#define QV_RESOLVENT_ARGS_DOC                              \
  "Parameters\n"                                           \
  "----------\n"                                           \
  "lambda : float\n"                                       \
  "    Spectral parameter, finite and > 0.\n"              \
  "g : numpy.ndarray[float64] or sequence of float\n"      \
  "    Values at the n grid nodes, all finite.\n"

// Parameter specs, entry functions, spec and docstrings are all static members of one class. The
// docstrings sit after desc, which works because member function bodies see the whole class.
struct Resolvent1DClass : ClassBase<Resolvent1DClass, Resolvent1DPayload> {
  // n_chernoff is index 3 and keyword-only; new_body reads it with a default of 32, the value the
  // docstring gives.
  static constexpr Param kNewParams[] = {
      {"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"n_chernoff", kOptional | kKwOnly, 1}};
  static constexpr ArgSpec kNewSpec{"Resolvent1D", "__new__", kNewParams};
  static constexpr Param kEvalParams[] = {{"lambda"}, {"g"}};
  static constexpr ArgSpec kEvalSpec{"Resolvent1D", "eval", kEvalParams};
  // residual shares eval's parameter list, so both take (lambda, g) and both are parsed by
  // resolvent_inputs.
  static constexpr ArgSpec kResidualSpec{"Resolvent1D", "residual", kEvalParams};

  // The grid is validated first, then the resolvent is created from it and n_chernoff, which is
  // where n_chernoff = 0 is refused. The payload keeps a copy of the grid for wrapping inputs and
  // measuring residuals.
  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(const double xmin, args.f64(0));
    QV_PY_ASSIGN(const double xmax, args.f64(1));
    QV_PY_ASSIGN(const std::size_t n, args.usize(2));
    QV_PY_ASSIGN(const std::size_t n_chernoff, args.usize_or(3, 32));
    Result<Grid1D<double>> grid = Grid1D<double>::create(xmin, xmax, n);
    if (!grid.ok()) return core_error_to_py(grid.error());
    Result<LaplaceChernoffResolvent> resolvent = LaplaceChernoffResolvent::create(*grid, n_chernoff);
    if (!resolvent.ok()) return core_error_to_py(resolvent.error());
    // std::move(resolvent).value() moves the resolvent out of its Result and into the payload.
    return create(cls, Resolvent1DPayload{std::move(resolvent).value(), *grid});
  }

  // Inputs are converted before compute. Inside compute, g is wrapped on the stored grid, the
  // output is sized to g, and apply_into fills it. lambda is passed on unchecked here, so any
  // refusal of lambda comes from apply_into.
  static PyResult<Ref> eval_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<Resolvent1DPayload> p, borrow_shared(self));
    QV_PY_ASSIGN(ResolventInputs in, resolvent_inputs(args, p->grid.n));
    QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                   QV_ASSIGN_OR_RETURN(const GridFn1D<double> g,
                                       GridFn1D<double>::create("g", p->grid, std::move(in.g)));
                   std::vector<double> r(g.values.size());
                   // A fresh scratch pool per call, so concurrent evaluations on one instance
                   // share no working storage.
                   ScratchPool<double> pool;
                   // apply_into writes the result into r, which already has g's length, and uses
                   // the pool for its working storage.
                   QV_TRY(p->resolvent.apply_into(g.values, in.lambda, r, pool));
                   return r;
                 }));
    return new_f64_array(out);
  }

  // Unlike eval, this checks lambda explicitly with check_resolvent_lambda before verify_residual,
  // which receives the stored resolvent and grid; failures of the resolvent itself come back from
  // verify_residual.
  static PyResult<Ref> residual_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<Resolvent1DPayload> p, borrow_shared(self));
    QV_PY_ASSIGN(ResolventInputs in, resolvent_inputs(args, p->grid.n));
    QV_PY_ASSIGN(const double residual, compute([&]() -> Result<double> {
                   QV_ASSIGN_OR_RETURN(const GridFn1D<double> g,
                                       GridFn1D<double>::create("g", p->grid, std::move(in.g)));
                   QV_TRY(check_resolvent_lambda(in.lambda));
                   // The residual uses the 3-point Laplacian, not the 7-point L that the resolvent
                   // inverts, so it need not vanish: it reflects the difference between the two
                   // stencils as well as the resolvent's own error.
                   return verify_residual(p->resolvent, p->grid, in.lambda, g);
                 }));
    return Ref::steal(PyFloat_FromDouble(residual));
  }

  // Supplies len(): the node count of the stored grid.
  static PyResult<std::size_t> len_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Resolvent1DPayload> p, borrow_shared(self));
    return p->grid.n;
  }

  // The method table and the spec are both function-local statics. The spec refers to the table,
  // so the table must outlive this call, and both are built once on first use.
  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {fastcall_method<kEvalSpec, &eval_body>("eval", kEvalDoc),
                                    fastcall_method<kResidualSpec, &residual_body>("residual", kResidualDoc),
                                    {nullptr, nullptr, 0, nullptr}};
    // Fields in order: name, docstring, basicsize 0, no dealloc, methods, a null slot, the
    // constructor entry, no repr, and the len entry.
    static const ClassSpec s = make_spec(ClassSpec{"Resolvent1D", kDoc, 0, nullptr, methods, nullptr,
                                                   &new_entry<kNewSpec, &new_body>, nullptr, &len_entry<&len_body>});
    return s;
  }

  // Type docstring; kDoc, kEvalDoc and kResidualDoc are all read by desc above.
  static constexpr const char* kDoc =
      "Resolvent1D(xmin, xmax, n, *, n_chernoff=32)\n--\n\n"
      "The 1-D Laplace-Chernoff resolvent (lambda*I - d^2/dx^2)^{-1} g on [xmin, xmax], computed as\n"
      "\n"
      "    R(lambda) g = integral over t in [0, inf) of exp(-lambda t) S(t) g dt,\n"
      "\n"
      "S(t) the semigroup of the unit-diffusion Chernoff function F (reflecting ends, so constants\n"
      "stay constant).  F(tau) = I + tau L + O(tau^2), L the 7-point second difference\n"
      "(2, -27, 270, -490, 270, -27, 2)/(180 h^2) reflected at the end nodes, so eval converges to\n"
      "(lambda - L)^{-1} g; cos(k pi (x - xmin)/(xmax - xmin)) at the nodes is an eigenvector with\n"
      "rate k^2 pi^2 (1 + O((k pi h)^6)) / (xmax - xmin)^2.\n"
      "\n"
      "For one step size tau the transform of the stepwise semigroup F(tau)^floor(t/tau) is a\n"
      "geometric series, summed exactly by one band solve with the step's fixed stencil:\n"
      "\n"
      "    R_tau(lambda) g = ((1 - exp(-lambda tau))/lambda) (I - exp(-lambda tau) F(tau))^{-1} g.\n"
      "\n"
      "The mean of g (trapezoid weights), which F keeps, comes back as mean/lambda exactly; the\n"
      "rest is solved through its node differences, which keeps the solve as accurate for lambda\n"
      "near 0 as for any other.  The step sizes tau_l = tau_0/4^l, tau_0 = 1/(2048 n_chernoff\n"
      "max(lambda, rho)) with rho = 6.04/h^2 the grid's fastest rate, are combined by Richardson\n"
      "extrapolation towards tau -> 0, and the change of the extrapolation from one level to the\n"
      "next estimates the relative error: the first result whose estimate is at most 1e-6 is\n"
      "returned, or ConvergenceFailed is raised with the estimate after 8 levels.  Smooth and most\n"
      "random data take 2 levels, data at the grid scale (the alternating mode) 3, or 4 with\n"
      "n_chernoff <= 3.  Measured against a dense solve of (lambda - L) g: within 4e-8 relative on\n"
      "1944 cases (n = 4 to 257; random, alternating, grid-scale, smooth and kinked data; lambda =\n"
      "1e-300 to 1e300; n_chernoff = 1 to 1000), none refused.  A level costs one band solve of\n"
      "bandwidth 5 over n - 1 unknowns: a call took 0.4 to 1.1 times one\n"
      "scipy.linalg.solve_banded of the 7-point system at n = 101, 1001 and 10001 (one core; a\n"
      "call run to its refusal costs about 4 times an accepted one).  ``len()`` is n.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "xmin : float\n"
      "    Left boundary, finite.\n"
      "xmax : float\n"
      "    Right boundary, finite, above xmin.\n"
      "n : int\n"
      "    Number of grid nodes, at least 4.\n"
      "n_chernoff : int, optional, keyword-only\n"
      "    Sets the largest step of the sums, tau_0 = 1/(2048 n_chernoff max(lambda, rho)); default\n"
      "    32, at least 1.  A larger value starts nearer the limit (the same tolerance either way).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for xmin >= xmax or n < 4.\n"
      "    kind='`OutOfDomain`' for n_chernoff = 0.\n"
      "    kind='`NanInf`' for a non-finite xmin or xmax.\n";

  // eval's docstring, which ends with the shared interrupt note for an unchanged instance.
  static constexpr const char* kEvalDoc =
      "eval($self, lambda, g)\n--\n\n"
      "Evaluate R(lambda) g to an estimated relative error of at most 1e-6 (relative to\n"
      "max |R(lambda) g|); the interpreter lock is released during the computation.  Rounding\n"
      "in the mean of g is divided by lambda: a g of mean zero up to rounding keeps a relative\n"
      "accuracy of about 1e-16 mu_1/lambda in that part.\n"
      "\n"
      QV_RESOLVENT_ARGS_DOC
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n"
      "    A new array of length n.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' for lambda <= 0; kind='`NanInf`' for a non-finite lambda, for NaN or\n"
      "    Inf in g, or when the result overflows (mean/lambda beyond the double range).\n"
      "    kind='`GridMismatch`' for len(g) != n (checked before lambda).\n"
      "    kind='`ConvergenceFailed`' when the estimated relative error stays above 1e-6; the\n"
      "    message gives the estimate and the levels run.\n"
      "TypeError\n"
      "    If g is not a sequence of numbers.\n" QV_INTERRUPT_RAISES_DOC("the instance is");

  // residual's docstring; its Parameters section is shared with eval through
  // QV_RESOLVENT_ARGS_DOC.
  static constexpr const char* kResidualDoc =
      "residual($self, lambda, g)\n--\n\n"
      "Compute max |(lambda*I - D2) R(lambda) g - g| over the interior nodes for validation, D2 the\n"
      "3-point finite-difference Laplacian on the grid; the interpreter lock is released.\n"
      "\n"
      QV_RESOLVENT_ARGS_DOC
      "\n"
      "Returns\n"
      "-------\n"
      "float\n"
      "    The largest residual over the nodes 1 .. n-2.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' for lambda <= 0; kind='`NanInf`' for a non-finite lambda or NaN or Inf\n"
      "    in g; kind='`GridMismatch`' for len(g) != n; kind='`ConvergenceFailed`' as in eval.\n"
      "TypeError\n"
      "    If g is not a sequence of numbers.\n" QV_INTERRUPT_RAISES_DOC("the instance is");
};

// ---- ResolventJumpV8 ------------------------------------------------------------

struct ResolventJumpPayload {
  // The whole jump state; jump_body, size_body and m_nodes_body all read it under shared borrows.
  ResolventJumpChernoff jump;
};

// Same layout as Resolvent1DClass: specs, entry functions, desc and docstrings as static members.
struct ResolventJumpClass : ClassBase<ResolventJumpClass, ResolventJumpPayload> {
  // m_nodes is required and sits at index 3. Its range of 6 to 128 is enforced by
  // ResolventJumpChernoff::create, not here.
  static constexpr Param kNewParams[] = {
      {"domain_lo"}, {"domain_hi"}, {"n_grid", kRequired, 4}, {"m_nodes", kRequired, 6}};
  static constexpr ArgSpec kNewSpec{"ResolventJumpV8", "__new__", kNewParams};
  static constexpr Param kJumpParams[] = {{"t"}, {"g"}};
  static constexpr ArgSpec kJumpSpec{"ResolventJumpV8", "jump", kJumpParams};

  // All four values go to ResolventJumpChernoff::create unchecked. Its error is turned into a
  // Python error by grid_count_error, which names n_grid as the count parameter.
  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(const double lo, args.f64(0));
    QV_PY_ASSIGN(const double hi, args.f64(1));
    QV_PY_ASSIGN(const std::size_t n_grid, args.usize(2));
    QV_PY_ASSIGN(const std::size_t m_nodes, args.usize(3));
    Result<ResolventJumpChernoff> jump = ResolventJumpChernoff::create(lo, hi, n_grid, m_nodes);
    if (!jump.ok()) return grid_count_error(jump.error(), "n_grid");
    return create(cls, ResolventJumpPayload{std::move(jump).value()});
  }

  // t is validated before g is converted, so a bad t wins over a bad g. Then g's length is
  // compared with the grid's node count, and only the jump itself runs in compute.
  static PyResult<Ref> jump_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<ResolventJumpPayload> p, borrow_shared(self));
    QV_PY_ASSIGN(const double t, args.f64(0));
    // The negated conjunction refuses NaN, the infinities, zero and negatives in one test; t =
    // 1e-300 passes.
    if (!(std::isfinite(t) && t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
    QV_PY_ASSIGN(std::vector<double> g, extract_node_floats(args.get(1), "g", "", p->jump.grid().n));
    // The mismatch text pairs g's length with n_grid, so the message names the constructor's
    // parameter.
    if (g.size() != p->jump.grid().n)
      return make_py_error(ReportKind::GridMismatch, length_mismatch_text("g", format_integer(g.size()), "n_grid",
                                                                          format_integer(p->jump.grid().n)));
    // The lambda returns jump's result as it is; its errors come back through compute.
    QV_PY_ASSIGN(std::vector<double> out, compute([&] { return p->jump.jump(t, g); }));
    return new_f64_array(out);
  }

  // Exposed as a size() method rather than len(), since the spec below has no len entry.
  static PyResult<Ref> size_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<ResolventJumpPayload> p, borrow_shared(self));
    // PyLong_FromSize_t keeps the full size_t range of the count.
    return Ref::steal(PyLong_FromSize_t(p->jump.grid().n));
  }

  // Returns the contour node count chosen at construction.
  static PyResult<Ref> m_nodes_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<ResolventJumpPayload> p, borrow_shared(self));
    return Ref::steal(PyLong_FromSize_t(p->jump.m_nodes()));
  }

  // Static method table and spec, each built once. Only the first seven spec fields are given,
  // ending with the constructor entry, so no repr or len entry is set.
  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {
        fastcall_method<kJumpSpec, &jump_body>("jump", kJumpDoc),
        noargs_method<&size_body>("size", "size($self)\n--\n\nThe number of grid nodes.\n"),
        noargs_method<&m_nodes_body>("m_nodes", "m_nodes($self)\n--\n\nThe number of contour nodes.\n"),
        {nullptr, nullptr, 0, nullptr}};
    static const ClassSpec s = make_spec(
        ClassSpec{"ResolventJumpV8", kDoc, 0, nullptr, methods, nullptr, &new_entry<kNewSpec, &new_body>});
    return s;
  }

  static constexpr const char* kDoc =
      "ResolventJumpV8(domain_lo, domain_hi, n_grid, m_nodes)\n--\n\n"
      "One large step u = exp(t A) g of 1-D unit diffusion (u_t = u_xx on a uniform grid with\n"
      "zero-flux ends), an alternative to a long Chernoff product: the Bromwich integral of the\n"
      "resolvents (z I - A)^{-1} g is taken along a parabolic contour by the midpoint rule with\n"
      "m_nodes nodes, one complex tridiagonal solve each, so a jump costs O(m_nodes * n_grid)\n"
      "whatever t.  Only self-adjoint or sectorial (diffusion-family) generators are in scope.\n"
      "\n"
      "A constant comes back times a factor that depends only on m_nodes (0.99601145 for 6 nodes,\n"
      "0.99999989 for 16, 1 to rounding for 32).  16 nodes are recommended for |t| <= 1; rounding\n"
      "grows like exp(0.1309 m_nodes), so more than 128 nodes are refused.  The mean of g, which\n"
      "the flow keeps, is carried by that factor and only the rest is solved for, so long jumps\n"
      "(t far beyond equilibrium) lose no accuracy.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "domain_lo, domain_hi : float\n"
      "    Finite ends of the interval, domain_lo < domain_hi.\n"
      "n_grid : int\n"
      "    Number of grid nodes, at least 4.\n"
      "m_nodes : int\n"
      "    Number of contour nodes, 6 to 128.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for invalid geometry (domain_lo >= domain_hi, n_grid < 4).\n"
      "    kind='`NanInf`' for a non-finite end.\n"
      "    kind='`OutOfDomain`' for m_nodes < 6 or m_nodes > 128.\n";

  // jump's docstring, also ending with the shared interrupt note.
  static constexpr const char* kJumpDoc =
      "jump($self, t, g)\n--\n\n"
      "Return exp(t A) g.  The interpreter lock is released during the m_nodes-node contour solve;\n"
      "complex values never leave the core.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "t : float\n"
      "    Time step, finite and > 0.\n"
      "g : numpy.ndarray[float64] or sequence of float\n"
      "    One-dimensional values of length n_grid, all finite.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n"
      "    A new array of length n_grid.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`OutOfDomain`' for a bad t (checked before g), or a vanishing pivot.\n"
      "    kind='`GridMismatch`' for len(g) != n_grid.\n"
      "    kind='`NanInf`' for NaN or Inf in g, a NaN pivot (t so small that the contour\n"
      "    overflows) or a result that would not be finite.\n"
      "TypeError\n"
      "    If g is not a sequence of numbers.\n" QV_INTERRUPT_RAISES_DOC("the instance is");
};

}  // namespace

// Both classes are registered here, each with its own ClassBase-derived class.
QV_REGISTER_CLASS(Resolvent1D, Resolvent1DClass)
QV_REGISTER_CLASS(ResolventJumpV8, ResolventJumpClass)

}  // namespace quorvane::py
