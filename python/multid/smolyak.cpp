// SmolyakD6V8: six-dimensional unit heat steps on a Smolyak sparse grid.
//
// An instance holds only the cube and the grid size.  `apply` takes a flat
// state of n^6 values, builds the step (node set and grid) and runs the steps
// with the interpreter lock released, the points of a step spread over the
// worker pool (each point's value depends only on the source, so the result
// does not depend on the thread count).  Sizes are exact: n^6 is never reduced
// modulo 2^64, neither in `size` nor in the length check of `apply`.
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "module/cube_args.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "multid/smolyak.hpp"

namespace quorvane::py {

namespace {

struct SmolyakPayload {
  double domain_lo = 0.0;
  double domain_hi = 0.0;
  std::size_t n_per_axis = 0;

  ExtentProduct size() const {
    std::array<std::size_t, kSmolyakDim> e;
    e.fill(n_per_axis);
    return extent_product(e);
  }
};

struct SmolyakClass : ClassBase<SmolyakClass, SmolyakPayload> {
  static constexpr Param kNewParams[] = {{"domain_lo"}, {"domain_hi"}, {"n_per_axis"}};
  static constexpr ArgSpec kNewSpec{"SmolyakD6V8", "__new__", kNewParams};
  static constexpr Param kApplyParams[] = {{"tau"}, {"u0"}, {"n_steps", kOptional}};
  static constexpr ArgSpec kApplySpec{"SmolyakD6V8", "apply", kApplyParams};

  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(const CubeArgs c, read_cube_args(args));
    return create(cls, SmolyakPayload{c.lo, c.hi, c.n_per_axis});
  }

  static PyResult<Ref> apply_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    QV_PY_ASSIGN(const double tau, args.f64(0));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(2, 1));
    if (!std::isfinite(tau) || !(tau >= 0.0))
      return make_py_error(ReportKind::OutOfDomain, "tau must be finite and >= 0");
    if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
    QV_PY_ASSIGN(std::vector<double> u0, replace_failure(extract_f64_sequence(args.get(1)), [] {
                   return PendingError::type_error("u0 must be numpy.ndarray[float64] or sequence of floats");
                 }));
    const ExtentProduct size = p->size();
    if (!size.fits || u0.size() != size.value)
      return make_py_error(ReportKind::GridMismatch,
                           "len(u0)=" + std::to_string(u0.size()) + " != n_per_axis^6=" + size.text);
    const SmolyakPayload geometry = *p;
    QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                   QV_ASSIGN_OR_RETURN(const SmolyakGridND step,
                                       SmolyakGridND::create(geometry.n_per_axis, geometry.domain_lo,
                                                             geometry.domain_hi));
                   return evolve_shift_steps(step, step.grid(), std::move(u0), n_steps, tau);
                 }));
    return new_f64_array(out);
  }

  static PyResult<Ref> n_nodes_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    // The node set alone: it does not depend on the cube or the grid size,
    // and the grid's checks come first as in apply.
    Result<GridND<kSmolyakDim>> grid = smolyak_grid(p->n_per_axis, p->domain_lo, p->domain_hi);
    if (!grid.ok()) return core_error_to_py(grid.error());
    std::vector<std::array<double, kSmolyakDim>> nodes;
    std::vector<double> weights;
    QV_PY_TRY(from_core(smolyak_node_set(nodes, weights)));
    return Ref::steal(PyLong_FromSize_t(nodes.size()));
  }

  static PyResult<Ref> level_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    return Ref::steal(PyLong_FromSize_t(kSmolyakLevel));
  }

  static PyResult<Ref> size_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    const std::string text = p->size().text;
    return Ref::steal(PyLong_FromString(text.c_str(), nullptr, 10));
  }

  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {fastcall_method<kApplySpec, &apply_body>("apply", kApplyDoc),
                                    noargs_method<&n_nodes_body>("n_nodes", kNNodesDoc),
                                    noargs_method<&level_body>("level", kLevelDoc),
                                    noargs_method<&size_body>("size", kSizeDoc),
                                    {nullptr, nullptr, 0, nullptr}};
    static const ClassSpec s =
        make_spec(ClassSpec{"SmolyakD6V8", kDoc, 0, nullptr, methods, nullptr, &new_entry<kNewSpec, &new_body>});
    return s;
  }

  static constexpr const char* kDoc =
      "SmolyakD6V8(domain_lo, domain_hi, n_per_axis)\n--\n\n"
      "Sparse-grid Smolyak Chernoff kernel for D = 6 and unit diffusion: u_t = Laplacian(u) on the\n"
      "cube [domain_lo, domain_hi]^6 with n_per_axis points per axis (a = I, b = 0, c = 0; variable\n"
      "coefficients are not offered).\n"
      "\n"
      "One step of size tau replaces u(x) by pi^-3 * sum_k w_k u(x + 2 sqrt(tau) xi_k) over the\n"
      "level-9 (= D + 3) Smolyak combination of 1-D Gauss-Hermite rules, 533 nodes, with tensor cubic\n"
      "interpolation of the grid values reflected at the faces.  The six-dimensional state stays\n"
      "inside the library: ``apply`` takes and returns flat float64 arrays, axis 0 fastest (point\n"
      "(i0, ..., i5) at i0 + n*i1 + ... + n^5*i5).\n"
      "\n"
      "Choosing tau and n_steps: a step is the exact heat kernel up to the Smolyak rule, and its\n"
      "cubic interpolation adds an error that does not shrink with tau, so reaching a time in more\n"
      "steps is worse: take the fewest steps the rule resolves (tau of order h^2 or larger, h the\n"
      "node spacing).  Measured on cos(pi x0) on [0, 1]^6, t = 0.05: 5 points per axis, 9.3e-4 in\n"
      "1 step (tau = 0.8 h^2), 1.8e-3 in 2, 1.9e-2 in 8; 4 points, 6.7e-3, 1.7e-2 and 4.7e-2.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "domain_lo, domain_hi : float\n"
      "    Bounds of every axis, finite, domain_hi > domain_lo.\n"
      "n_per_axis : int\n"
      "    Grid points per axis (>= 4).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if domain_lo >= domain_hi or n_per_axis < 4.\n"
      "    kind='`OutOfDomain`' for a non-finite bound.\n";

  static constexpr const char* kApplyDoc =
      "apply($self, tau, u0, n_steps=1)\n--\n\n"
      "Apply n_steps Chernoff steps of size tau to u0 and return the flat result.\n"
      "\n"
      "The interpreter lock is released during the quadrature, whose points are spread over the\n"
      "worker threads (the values do not depend on their number).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "tau : float\n"
      "    Step size, finite and >= 0.\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Flat grid function of length n_per_axis**6.  Non-finite values propagate.\n"
      "n_steps : int, optional\n"
      "    Number of steps (>= 1, default 1).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n"
      "    A new array of the length of u0.\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' if len(u0) != n_per_axis**6.\n"
      "    kind='`OutOfDomain`' if tau < 0 or is not finite, or n_steps == 0" QV_STEP_RANGE_RAISES_DOC
      "    kind='`NanInf`' if finite values overflow.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n"
      "KeyboardInterrupt\n"
      "    On Ctrl-C (or another signal handler raising), inside a step as well as between two\n"
      "    steps; u0 is left unchanged.\n";

  static constexpr const char* kNNodesDoc =
      "n_nodes($self)\n--\n\n"
      "The number of sparse-grid nodes (533).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  static constexpr const char* kLevelDoc =
      "level($self)\n--\n\n"
      "The Smolyak level (9).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
  static constexpr const char* kSizeDoc =
      "size($self)\n--\n\n"
      "The number of grid points, n_per_axis**6 (exact for every n_per_axis).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
};

}  // namespace

QV_REGISTER_CLASS(SmolyakD6V8, SmolyakClass)

}  // namespace quorvane::py
