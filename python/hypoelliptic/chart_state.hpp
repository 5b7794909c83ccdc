// Pieces shared by the stateful hypoelliptic and manifold classes: the
// constructor's value and axis checks, the evolve arguments, and the common
// docstring sections.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/entry.hpp"
#include "foundation/grid_fn.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/state_args.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

// u0 of a chart class, shaped (`extents`, see hold_shaped_grid_state) or flat
// (any other object that is no sequence of floats is TypeError `wanted`, what
// passes: floats_wanted), its values read and check_u0_finite run as a
// compute phase after between(), which runs with the lock (a check that comes
// between the conversion and the scan).
template <class Between>
PyResult<std::vector<double>> finite_chart_u0(PyObject* object, std::span<const std::size_t> extents,
                                              const std::string& wanted, Between&& between) {
  std::optional<HeldF64> shaped;
  if (!extents.empty()) {
    QV_PY_ASSIGN(shaped, hold_shaped_grid_state(object, extents, "u0"));
  }
  HeldF64 held(std::vector<double>{});
  if (shaped) {
    held = std::move(*shaped);
  } else {
    QV_PY_ASSIGN(held, hold_f64(object, [&](PyObject* o) { return f64_sequence_or_type_error(o, wanted); }));
  }
  QV_PY_TRY(between());
  return compute([&]() -> PyResult<std::vector<double>> {
    QV_PY_ASSIGN(std::vector<double> u0, take_values(held));
    QV_PY_TRY(check_u0_finite(u0));
    return u0;
  });
}

// One chart axis with the grid checks ("xmin must be finite", ...) whatever
// the axis is called, its node count named by its argument `n_name` ("nv = 3;
// every axis needs at least 4 nodes").
inline PyResult<Grid1D<double>> chart_axis(double lo, double hi, std::size_t n, std::string_view n_name,
                                           bool axis = true) {
  return named_grid(lo, hi, n, n_name, axis);
}

// The length check of u0 against the product of `extents`; a product that
// does not fit a machine word matches no length.  OutOfDomain "u0 has 15
// values; the grid has 4 x 4 = 16 nodes", or with a `label` naming the
// product "u0 has 255 values; the grid has n**4 = 256 nodes"; the product
// exact (in exponent form beyond 17 digits).
inline PyResult<void> check_u0_length(std::size_t len, std::span<const std::size_t> extents,
                                      const char* label = nullptr) {
  const ExtentProduct expected = extent_product(extents);
  if (expected.fits && len == expected.value) return {};
  if (label == nullptr) return make_py_error(ReportKind::OutOfDomain, grid_length_text("u0", len, expected));
  return make_py_error(ReportKind::OutOfDomain, length_mismatch_text("u0", format_integer(len), label, expected.shown()));
}

struct EvolveArgs {
  double t;
  std::size_t n_steps;
};

// t and n_steps (default `default_steps`); n_steps = 0 is refused first, then
// a t that is not finite or < 0, both OutOfDomain.
inline PyResult<EvolveArgs> read_evolve_args(const Args& args, std::size_t default_steps) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, default_steps));
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(t) || t < 0.0) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  return EvolveArgs{t, n_steps};
}

// The evolve body of a chart class whose payload holds the grid function
// `state`: exclusive borrow, t and n_steps, then run(copy of the payload,
// n_steps, tau) -> Result<values> with the interpreter lock released; the
// values are stored only on success.
template <class Class, class Run>
PyResult<Ref> evolve_chart(PyObject* self, const Args& args, std::size_t default_steps, const Run& run) {
  QV_PY_ASSIGN(auto p, Class::borrow_exclusive(self));
  QV_PY_ASSIGN(const EvolveArgs e, read_evolve_args(args, default_steps));
  auto copy = *p;
  const double tau = e.t / static_cast<double>(e.n_steps);
  QV_PY_ASSIGN(std::vector<double> out, compute([&] { return run(std::move(copy), e.n_steps, tau); }));
  p->state.values = std::move(out);
  return Ref::ref(Py_None);
}

// values() and len() of such a class.
template <class Class>
PyResult<Ref> chart_values(PyObject* self) {
  QV_PY_ASSIGN(auto p, Class::borrow_shared(self));
  return new_f64_array(p->state.values);
}
template <class Class>
PyResult<std::size_t> chart_len(PyObject* self) {
  QV_PY_ASSIGN(auto p, Class::borrow_shared(self));
  return p->state.values.size();
}

#define QV_CHART_EVOLVE_DOC(default_steps, length) QV_CHART_EVOLVE_DOC_WITH(default_steps, length, "")

// The same with `extra` lines of QuorvaneError kinds after the OutOfDomain one.
#define QV_CHART_EVOLVE_DOC_WITH(default_steps, length, extra)                                         \
  "evolve($self, t, n_steps=" default_steps ")\n--\n\n"                                               \
  "Advance the state by time t with n_steps Chernoff steps of size t / n_steps.  The interpreter\n"    \
  "lock is released during the computation.\n"                                                         \
  "\n"                                                                                                 \
  "Parameters\n"                                                                                       \
  "----------\n"                                                                                       \
  "t : float\n"                                                                                        \
  "    Time to advance, finite and >= 0.\n"                                                            \
  "n_steps : int, optional\n"                                                                          \
  "    Number of steps (>= 1, default " default_steps ").\n"                                           \
  "\n"                                                                                                 \
  "Returns\n"                                                                                          \
  "-------\n"                                                                                          \
  "None\n"                                                                                             \
  "\n"                                                                                                 \
  "Raises\n"                                                                                           \
  "------\n"                                                                                           \
  "QuorvaneError\n"                                                                                    \
  "    kind='`OutOfDomain`' if n_steps == 0 (checked first) or t is negative or not finite.\n"         \
  extra                                                                                                \
  "    kind='`NanInf`' if the result would hold NaN or Inf.\n"                                         \
  "    On any error the state is left unchanged.\n" QV_INTERRUPT_RAISES_DOC("the state is")

#define QV_CHART_VALUES_DOC(length)                                                                    \
  "values($self)\n--\n\n"                                                                              \
  "The current values as a new float64 array (a copy) of length " length ", axis 0 fastest.\n"

}  // namespace quorvane::py
