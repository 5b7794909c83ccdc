/*
 * Bridges Python coefficient data to the core kernels. Callable coefficients are evaluated under
 * the interpreter lock; on failure they park the Python exception in a shared CallbackErrorSlot
 * and return a core coeff_eval_failed error, which step_error_to_py later swaps back for the kept
 * exception. Tabulated coefficients pass through convert_a_arrays (conversion and grid check) and
 * then derive_a_arrays, which fills in missing derivatives by finite differences, picks a norm
 * bound and builds the sampled tables.
 */
#include "module/coeff.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"

namespace quorvane::py {

// Only the first error is kept, and later failures in the same run are dropped. The mutex is
// needed because evaluations can come from several threads.
void CallbackErrorSlot::store_first(PendingError e) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first_) first_.emplace(std::move(e));
}

std::optional<PendingError> CallbackErrorSlot::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Moving out of an optional leaves it engaged, so the reset is what makes a second take() return
  // nullopt.
  std::optional<PendingError> out = std::move(first_);
  first_.reset();
  return out;
}

Result<double> PyCallableCoeff::eval(double x) const {
  // Declared first so that the result references below are dropped while the
  // lock is still held.
  WithGil gil;
  // A callable cleared by the garbage collector still produces a kept RuntimeError, not a bare
  // core failure.
  if (!callable_) {
    slot_->store_first(PendingError::runtime_error("coefficient callable was cleared by the garbage collector"));
    return Err(coeff_eval_failed(x));
  }
  Ref arg = Ref::steal(PyFloat_FromDouble(x));
  // A failed float allocation leaves arg empty and skips the call; fetch then picks up the
  // exception that allocation set.
  Ref out = arg ? Ref::steal(PyObject_CallOneArg(callable_.get(), arg.get())) : Ref();
  if (!out) {
    slot_->store_first(PendingError::fetch());
    return Err(coeff_eval_failed(x));
  }
  // A complex result is refused, not cut to its real part.
  PyResult<double> v = to_f64(out.get());
  if (v.ok()) return v.value();
  slot_->store_first(std::move(v).error());
  return Err(coeff_eval_failed(x));
}

// The closure takes a new reference and is also recorded in closures_, so traverse and clear can
// reach it while this holder lives.
SharedCoeff HeldCallables::wrap(PyObject* callable, std::shared_ptr<CallbackErrorSlot> slot) {
  auto closure = std::make_shared<const PyCallableCoeff>(Ref::ref(callable), std::move(slot));
  closures_.push_back(closure);
  return closure;
}

int HeldCallables::traverse(visitproc visit, void* arg) const {
  // Stops at the first non-zero visit result and returns it, as the traversal protocol requires.
  for (const auto& c : closures_)
    if (int r = c->traverse(visit, arg)) return r;
  return 0;
}

void HeldCallables::clear() {
  for (const auto& c : closures_) c->clear();
}

// The slot is emptied in every case. Its exception replaces the core error only for a
// coefficient-evaluation failure; otherwise the core error is converted and the kept exception is
// discarded.
PendingError step_error_to_py(const CoreError& error, CallbackErrorSlot* slot) {
  std::optional<PendingError> kept = slot != nullptr ? slot->take() : std::nullopt;
  if (kept && is_coeff_eval_failure(error)) return std::move(*kept);
  return core_error_to_py(error);
}

PyResult<void> check_diffusion_nodes(std::span<const double> values, std::string_view name, std::size_t n,
                                     double xmin, double xmax) {
  WorkPoll poll;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN fails this comparison and passes the check.
    if (values[i] < 0.0) {
      // The grid is built only on this failure path, to report the x of the bad node; a grid error
      // is returned in place of the sign message.
      Result<Grid1D<double>> grid = Grid1D<double>::create(xmin, xmax, n);
      if (!grid.ok()) return core_error_to_py(grid.error());
      const std::string label(name);
      return make_py_error(ReportKind::OutOfDomain, label + " must be >= 0 at every node; " + label + "[" +
                                                        format_integer(i) + "] = " + format_shortest(values[i]) +
                                                        " at x = " + format_shortest(grid->node(i)));
    }
    // Polled at each node so that checking a long table can be interrupted.
    QV_PY_TRY(from_core(poll.tick()));
  }
  return {};
}

PyResult<void> check_diffusion_value(double value, std::string_view name) {
  // Finiteness is tested first, so -inf reports NanInf rather than OutOfDomain.
  if (!std::isfinite(value))
    return make_py_error(ReportKind::NanInf, std::string(name) + " must be finite: " + format_shortest(value));
  if (value < 0.0)
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + " must be >= 0: " + format_shortest(value));
  return {};
}

PyResult<SharedCoeff> extract_coeff_table(PyObject* object, const char* name, std::size_t n, double xmin,
                                          double xmax, CoeffSign sign) {
  // The converter reports a wrong length in terms of n; the converted values are then validated by
  // coeff_table.
  const auto convert = [&](PyObject* o) { return f64_sequence_or_mismatch(o, node_floats_wanted(name, "n", n)); };
  return compute_with_values(object, convert, [&](std::vector<double> v) {
    return coeff_table(std::move(v), name, n, xmin, xmax, sign);
  });
}

PyResult<SharedCoeff> coeff_table(std::vector<double> v, const char* name, std::size_t n, double xmin,
                                  double xmax, CoeffSign sign) {
  // Checks run in the order length, finiteness, sign; with n = 5 and 4 values, the length mismatch
  // is reported before any value is read.
  if (v.size() != n) return core_error_to_py(CoreError::length_mismatch(name, v.size(), n));
  QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(v));
  if (bad < v.size()) return make_py_error(ReportKind::NanInf, std::string(name) + " contains NaN or Inf");
  if (sign == CoeffSign::kDiffusion) QV_PY_TRY(check_diffusion_nodes(v, name, n, xmin, xmax));
  return share_coeff(make_sampled_coeff(std::move(v), xmin, xmax));
}

PyResult<SharedCoeff> derivative_table(std::vector<double> samples, std::size_t n, double xmin, double xmax,
                                       std::string_view name) {
  // Unlike in coeff_table, a wrong length here is a GridMismatch, and values of any sign are
  // accepted.
  if (samples.size() != n)
    return make_py_error(ReportKind::GridMismatch,
                         length_mismatch_text(name, format_integer(samples.size()), "n", format_integer(n)));
  // A non-finite derivative would turn every step into NaN: refused here, as a is.
  QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(samples));
  if (bad < samples.size()) return make_py_error(ReportKind::NanInf, std::string(name) + " contains NaN or Inf");
  return share_coeff(make_sampled_coeff(std::move(samples), xmin, xmax));
}

PyResult<ASamples> convert_a_arrays(std::size_t n, PyObject* a, PyObject* u0, PyObject* a_prime_or_null,
                                    PyObject* a_double_prime_or_null, double xmin, double xmax,
                                    std::string_view boundary) {
  // The boundary name is parsed before any array is converted, so an unknown boundary is the first
  // error reported.
  QV_PY_ASSIGN(BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  const auto named = [n](const char* name) {
    return [name, n](PyObject* o) { return f64_sequence_or_mismatch(o, node_floats_wanted(name, "n", n)); };
  };
  // u0 uses node_floats, while a and its derivatives use the converter that reports mismatches
  // against n.
  QV_PY_ASSIGN(HeldF64 u0_values, hold_f64(u0, node_floats("u0", "n", n)));
  QV_PY_ASSIGN(HeldF64 a_samples, hold_f64(a, named("a")));
  std::optional<HeldF64> ap;
  // A derivative is converted only when given; a missing one is derived later in derive_a_arrays.
  if (a_prime_or_null != nullptr) {
    QV_PY_ASSIGN(ap, hold_f64(a_prime_or_null, named("a_prime")));
  }
  std::optional<HeldF64> app;
  if (a_double_prime_or_null != nullptr) {
    QV_PY_ASSIGN(app, hold_f64(a_double_prime_or_null, named("a_double_prime")));
  }
  // The grid is checked before anything is derived from it: differences over
  // a degenerate spacing would report their own overflow instead.
  if (Result<Grid1D<double>> grid = Grid1D<double>::create(xmin, xmax, n); !grid.ok())
    return core_error_to_py(grid.error());
  return ASamples{policy, std::move(u0_values), std::move(a_samples), std::move(ap), std::move(app)};
}

PyResult<AArrays> derive_a_arrays(ASamples& in, std::size_t n, double xmin, double xmax,
                                  std::optional<double> a_norm_bound) {
  QV_PY_ASSIGN(std::vector<double> u0, take_values(in.u0));
  QV_PY_ASSIGN(std::vector<double> a_samples, take_values(in.a));
  std::optional<std::vector<double>> a_prime, a_double_prime;
  if (in.a_prime) {
    QV_PY_ASSIGN(a_prime, take_values(*in.a_prime));
  }
  if (in.a_double_prime) {
    QV_PY_ASSIGN(a_double_prime, take_values(*in.a_double_prime));
  }
  // Node spacing; for example, xmin = 0, xmax = 1 and n = 11 give h = 0.1.
  const double h = (xmax - xmin) / static_cast<double>(n - 1);
  // The finite-difference stencils need three samples; with fewer the call is
  // refused where a derivative would be formed, after the conversions that
  // come before it.
  auto differences = [&](Result<std::vector<double>> (*fd)(std::span<const double>, double))
      -> PyResult<std::vector<double>> {
    // Reached only for a derivative that was not supplied, so fewer than three samples are
    // accepted when both derivatives are given.
    if (a_samples.size() < 3)
      return make_py_error(ReportKind::GridMismatch,
                           "a needs at least 3 samples for finite-difference derivatives, got " +
                               format_integer(a_samples.size()));
    Result<std::vector<double>> d = fd(a_samples, h);
    if (!d.ok()) return core_error_to_py(d.error());
    return std::move(d).value();
  };
  if (!a_prime) {
    QV_PY_ASSIGN(a_prime, differences(&fd_first_derivative));
  }
  if (!a_double_prime) {
    QV_PY_ASSIGN(a_double_prime, differences(&fd_second_derivative));
  }
  double bound = 0.0;
  if (a_norm_bound) {
    bound = *a_norm_bound;
  } else {
    // Starts at -infinity and skips NaN samples, so the bound is 1.1 times the largest non-NaN
    // sample; samples 0.5, 2 and NaN give m = 2 and a bound of 2.2.
    double m = -std::numeric_limits<double>::infinity();
    WorkPoll poll;
    for (double v : a_samples) {
      if (!std::isnan(v) && v > m) m = v;
      QV_PY_TRY(from_core(poll.tick()));
    }
    bound = 1.1 * m;
  }
  // The sign of a, refused once the tables' own checks (length, finiteness)
  // pass: a diffusion coefficient below 0 has no square root, and the kernels
  // read a only near the nodes they step, so a negative end node would
  // otherwise be met by some steps and not by others.
  PyResult<void> sign = check_diffusion_nodes(a_samples, "a", n, xmin, xmax);
  QV_PY_ASSIGN(SharedCoeff a_table, coeff_table(std::move(a_samples), "a", n, xmin, xmax));
  QV_PY_ASSIGN(SharedCoeff ap_table, derivative_table(std::move(*a_prime), n, xmin, xmax, "a_prime"));
  QV_PY_ASSIGN(SharedCoeff app_table, derivative_table(std::move(*a_double_prime), n, xmin, xmax, "a_double_prime"));
  QV_PY_TRY(sign);
  return AArrays{in.policy, std::move(u0), std::move(a_table), std::move(ap_table), std::move(app_table), bound};
}

}  // namespace quorvane::py
