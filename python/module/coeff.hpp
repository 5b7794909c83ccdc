// Coefficients from Python arguments: sampled tables from arrays, and Python
// callables as coefficient closures.
//
// Tables are built with the interpreter lock held and evaluated without it.
// A callable closure takes the lock for every evaluation (from any thread);
// when the callable raises or its result does not convert to float, the
// Python exception is kept in the closure's CallbackErrorSlot and the
// evaluation fails with coeff_eval_failed, so the step ends and the method
// re-raises the user's own exception (see reraise_step_error).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/pending_error.hpp"
#include "foundation/boundary.hpp"
#include "module/coeff.hpp"
#include "foundation/core_error.hpp"
#include "foundation/sampled_coeff.hpp"

namespace quorvane::py {

// The first exception raised by the Python callables of one state.
class CallbackErrorSlot {
 public:
  void store_first(PendingError e);
  std::optional<PendingError> take();

 private:
  std::mutex mutex_;
  std::optional<PendingError> first_;
};

// A Python callable x -> float as a coefficient.  The reference is released
// under the lock, or queued for release when the last owner goes on a thread
// without it.
class PyCallableCoeff final : public CoeffClosure {
 public:
  PyCallableCoeff(Ref callable, std::shared_ptr<CallbackErrorSlot> slot)
      : callable_(std::move(callable)), slot_(std::move(slot)) {}
  Result<double> eval(double x) const override;

 private:
  Ref callable_;
  std::shared_ptr<CallbackErrorSlot> slot_;
};

// The Python error for a failed step: the user's exception kept in `slot`
// when a callable coefficient failed, else core_error_to_py(error).
PendingError step_error_to_py(const CoreError& error, CallbackErrorSlot* slot);

// Table over [xmin, xmax] from an array of exactly n finite values:
// GridMismatch "coefficient array must be numpy.ndarray[float64]",
// GridMismatch "coefficient array length {len} != n={n}",
// NanInf "coefficient array contains NaN or Inf".
PyResult<SharedCoeff> extract_coeff_table(PyObject* object, std::size_t n, double xmin, double xmax);
// Table from derivative samples (not checked for finiteness):
// GridMismatch "derivative array length {len} != n={n}".
PyResult<SharedCoeff> derivative_table(std::vector<double> samples, std::size_t n, double xmin, double xmax);

// The arguments of the with_a_array constructors, converted in order:
// boundary, u0, a, a_prime (or fourth-order differences of a), a_double_prime
// (likewise), a_norm_bound (given, or 1.1 * max(a) skipping NaN), then the a
// table and the two derivative tables.
struct AArrays {
  BoundaryPolicy<double> policy;
  std::vector<double> u0;
  SharedCoeff a;
  SharedCoeff a_prime;
  SharedCoeff a_double_prime;
  double a_norm_bound;
};
PyResult<AArrays> extract_a_arrays(std::size_t n, PyObject* a, PyObject* u0, PyObject* a_prime_or_null,
                                   PyObject* a_double_prime_or_null, double xmin, double xmax,
                                   std::optional<double> a_norm_bound, std::string_view boundary);

}  // namespace quorvane::py
