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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "module/cube_args.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "foundation/finite.hpp"
#include "multid/smolyak.hpp"

namespace quorvane::py {

namespace {

// Plain value payload: the cube bounds and the per-axis count are all an instance keeps, fixed at
// construction, so every apply rebuilds the node set and grid from these three fields.
struct SmolyakPayload {
  double domain_lo = 0.0;
  double domain_hi = 0.0;
  // Set from read_cube_args in new_body; the grid checks on it (such as the minimum count) run
  // when smolyak_grid or SmolyakGridND::create is called, not here.
  std::size_t n_per_axis = 0;

  // Every one of the kSmolyakDim extents is n_per_axis, and extent_product gives the n^6 product
  // with a flag for whether it fits in size_t and its decimal text; for n_per_axis = 4 that is 4^6
  // = 4096, text "4096".
  ExtentProduct size() const {
    std::array<std::size_t, kSmolyakDim> e;
    e.fill(n_per_axis);
    return extent_product(e);
  }
};

// Python class SmolyakD6V8: ClassBase supplies create, borrow_shared and the entry glue, and the
// *_body functions below are the method bodies the method table wires in.
struct SmolyakClass : ClassBase<SmolyakClass, SmolyakPayload> {
  // Parameter lists in the order the bodies index them: new_body reads positions 0 to 2 through
  // read_cube_args, apply_body reads tau at 0, u0 at 1 and n_steps at 2.
  static constexpr Param kNewParams[] = {{"domain_lo"}, {"domain_hi"}, {"n_per_axis", kRequired, 4}};
  static constexpr ArgSpec kNewSpec{"SmolyakD6V8", "__new__", kNewParams};
  // The default of 1 for n_steps matches the usize_or(2, 1) fallback in apply_body.
  static constexpr Param kApplyParams[] = {{"tau"}, {"u0"}, {"n_steps", kOptional, 1}};
  static constexpr ArgSpec kApplySpec{"SmolyakD6V8", "apply", kApplyParams};

  // Argument checking is left to read_cube_args; the payload stores its lo, hi and n_per_axis
  // unchanged.
  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(const CubeArgs c, read_cube_args(args));
    return create(cls, SmolyakPayload{c.lo, c.hi, c.n_per_axis});
  }

  // Validates tau, n_steps and the length of u0 with the lock held, then does all per-node work in
  // one compute phase and builds the result array after it.
  static PyResult<Ref> apply_body(PyObject* self, const Args& args) {
    // A shared borrow, so several apply calls on one instance can run at once; apply only reads
    // the payload.
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    QV_PY_ASSIGN(const double tau, args.f64(0));
    // Absent n_steps is 1; an explicit 0 is read here and refused just below.
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(2, 1));
    // isfinite rejects NaN and infinities; the second test then rejects any negative value, while
    // -0.0 passes because -0.0 >= 0.0 is true.
    if (!std::isfinite(tau) || !(tau >= 0.0))
      return make_py_error(ReportKind::OutOfDomain, "tau must be finite and >= 0");
    if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
    // A float64 array is held and read in the compute phase; anything else is
    // converted here, with the lock.
    const ExtentProduct size = p->size();
    QV_PY_ASSIGN(HeldF64 u0_held, hold_f64(args.get(1), [&](PyObject* o) {
                   return f64_sequence_or_type_error(o, floats_wanted("u0", size.shown(), "one per node"));
                 }));
    // When n^6 does not fit in size_t no held array can have that length, so the mismatch is
    // reported with the exact decimal count rather than a wrapped value.
    if (!size.fits || u0_held.size() != size.value)
      return make_py_error(ReportKind::GridMismatch,
                           "len(u0)=" + format_integer(u0_held.size()) + " != n_per_axis^6=" + size.shown());
    // A plain copy of the geometry, so the compute lambda reads its own bounds and count instead
    // of going through the borrowed payload.
    const SmolyakPayload geometry = *p;
    QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                   // take yields the values as a vector; the finiteness check, the build of the
                   // step and the stepping all run on this copy, never on the caller's u0.
                   QV_ASSIGN_OR_RETURN(std::vector<double> u0, u0_held.take());
                   // A NaN or inf would reach almost every point of a step and
                   // send it down the full contraction (4^6 taps per node and
                   // point): refused before anything is built.
                   QV_TRY(require_all_finite(std::span<const double>(u0)));
                   // The sparse grid is built per call from the copied geometry; a bad cube or
                   // count fails here as a core error.
                   QV_ASSIGN_OR_RETURN(const SmolyakGridND step,
                                       SmolyakGridND::create(geometry.n_per_axis, geometry.domain_lo,
                                                             geometry.domain_hi));
                   // Needs the built step for its node spacing, so it can only run after create; a
                   // tau past the stability limit stops the call before any step.
                   QV_TRY(step.check_step(tau));
                   // u0 is moved into the stepping, which returns the final state as a new vector.
                   return evolve_shift_steps(step, step.grid(), std::move(u0), n_steps, tau);
                 }));
    // Back with the lock, the vector is copied into a new float64 array of the same length.
    return new_f64_array(out);
  }

  // Counts the nodes of the sparse rule; the instance is used only for the grid checks.
  static PyResult<Ref> n_nodes_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    // The node set alone: it does not depend on the cube or the grid size,
    // and the grid's checks come first as in apply.
    Result<GridND<kSmolyakDim>> grid = smolyak_grid(p->n_per_axis, p->domain_lo, p->domain_hi);
    // core_error_to_py maps the grid's error to the same Python exception apply would raise for
    // this instance.
    if (!grid.ok()) return core_error_to_py(grid.error());
    std::vector<std::array<double, kSmolyakDim>> nodes;
    std::vector<double> weights;
    // smolyak_node_set fills both vectors; only the node count is returned, the weights are
    // dropped.
    QV_PY_TRY(from_core(smolyak_node_set(nodes, weights)));
    return Ref::steal(PyLong_FromSize_t(nodes.size()));
  }

  // Returns the constant kSmolyakLevel, the same for every instance.
  static PyResult<Ref> level_body(PyObject* self) {
    // The borrow is taken but its payload is not read.
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    return Ref::steal(PyLong_FromSize_t(kSmolyakLevel));
  }

  // Returns n_per_axis^6 as a Python int.
  static PyResult<Ref> size_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<SmolyakPayload> p, borrow_shared(self));
    // The product's decimal text, exact even when it does not fit in 64 bits.
    const std::string text = p->size().text;
    // Parsing the text in base 10 gives an arbitrary-size Python int, so for example n_per_axis =
    // 4 returns 4096 and a count beyond 2^64 is not truncated.
    return Ref::steal(PyLong_FromString(text.c_str(), nullptr, 10));
  }

  // The method table and spec are function-local statics, built on the first call and shared by
  // every later one.
  static const ClassSpec& desc() {
    // The all-null entry ends the table, as CPython requires of a PyMethodDef array.
    static PyMethodDef methods[] = {fastcall_method<kApplySpec, &apply_body>("apply", kApplyDoc),
                                    noargs_method<&n_nodes_body>("n_nodes", kNNodesDoc),
                                    noargs_method<&level_body>("level", kLevelDoc),
                                    noargs_method<&size_body>("size", kSizeDoc),
                                    {nullptr, nullptr, 0, nullptr}};
    // The new_entry template binds kNewSpec to new_body as the type's constructor.
    static const ClassSpec s =
        make_spec(ClassSpec{"SmolyakD6V8", kDoc, 0, nullptr, methods, nullptr, &new_entry<kNewSpec, &new_body>});
    return s;
  }

  // The docstring's first line is the call signature, followed by the "--" separator line.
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
      "Stability: with r = 2 sqrt(tau)/h (h = (domain_hi - domain_lo)/(n_per_axis - 1) the node\n"
      "spacing) every eigenvalue of the step lies in [-1, 1] for r <= 0.6586 (tau <= 0.1084 h^2;\n"
      "measured on every grid n_per_axis = 4 ... 7, whose modes are the tensor cosines).\n"
      "Beyond, the negative weights of the sparse rule amplify the sawtooth mode (-1)^(i0 + ... + i5)\n"
      "by 1.059 per step at tau = 0.125 h^2, 1.98 at 0.25 h^2 and 14.8 at 4 h^2 (random data grow\n"
      "by 2e7 in 32 steps at 0.25 h^2, n_per_axis = 5), so ``apply`` refuses steps with r > 0.63,\n"
      "tau > 0.099225 h^2 (kind CflViolated; the message names that limit rounded down to four\n"
      "digits, a tau that passes).\n"
      "\n"
      "Choosing tau and n_steps: a step is the exact heat kernel up to the Smolyak rule, and its\n"
      "cubic interpolation adds an error that does not shrink with tau, so reaching a time in more\n"
      "steps is worse: take the largest admissible tau (about h^2/10).  Measured on cos(pi x0) on\n"
      "[0, 1]^6 against exp(-pi^2 t) cos(pi x0), largest error over the grid:\n"
      "\n"
      "    n_per_axis   t = 0.05                         t = 0.5\n"
      "    4            3.4e-2 (5 steps), 8.3e-2 (80)    3.0e-3 (46 steps), 5.5e-3 (736)\n"
      "    5            2.1e-2 (9 steps), 5.3e-2 (144)   2.0e-3 (81 steps), 4.2e-3 (1296)\n"
      "    6            1.3e-2 (13 steps), 2.7e-2 (52)   1.4e-3 (126 steps)\n"
      "    7            9.3e-3 (19 steps), 2.0e-2 (76)   9.9e-4 (182 steps)\n"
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

  // Lists the same errors apply_body checks, in its order: lengths, tau and n_steps, finiteness,
  // stability.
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
      "    Step size, finite, >= 0 and <= 0.099225 h^2 (2 sqrt(tau)/h <= 0.63, h the node spacing).\n"
      "u0 : numpy.ndarray[float64] or sequence of float\n"
      "    Flat grid function of length n_per_axis**6, finite values.\n"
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
      "    kind='`OutOfDomain`' if tau < 0 or is not finite, or n_steps == 0.\n"
      "    kind='`CflViolated`' if 2 sqrt(tau)/h > 0.63, beyond the step's stability band (the\n"
      "    message names a tau that passes).\n"
      "    kind='`NanInf`' if u0 holds a NaN or an infinity (\"all values must be finite (no\n"
      "    NaN/Inf): <the first such value>\", before any step), or if finite values overflow.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n"
      "KeyboardInterrupt\n"
      "    On Ctrl-C (or another signal handler raising), inside a step as well as between two\n"
      "    steps; u0 is left unchanged.\n";

  // The count given here is what n_nodes_body returns from smolyak_node_set.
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

// Registers the class with the module under the name SmolyakD6V8.
QV_REGISTER_CLASS(SmolyakD6V8, SmolyakClass)

}  // namespace quorvane::py
