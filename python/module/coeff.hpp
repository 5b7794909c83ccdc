// Coefficients from Python arguments: sampled tables from arrays, and Python
// callables as coefficient closures.
//
// Tables are built from converted samples in the compute phase of the
// set-up call that takes them, and evaluated without the lock.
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
#include <span>
#include <string_view>
#include <vector>

#include "binding/pending_error.hpp"
#include "foundation/boundary.hpp"
#include "foundation/core_error.hpp"
#include "foundation/sampled_coeff.hpp"
#include "module/convert.hpp"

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

// Scope of one call that may run a state's callables: the slot is emptied when
// the call starts and again when it ends, on every path, so an exception kept
// by a call whose step failed for another reason never reaches a later call.
// `slot` may be null (a state without callables).  Lock required at both ends.
class CallbackCall {
 public:
  explicit CallbackCall(CallbackErrorSlot* slot) : slot_(slot) { clear(); }
  ~CallbackCall() { clear(); }
  CallbackCall(const CallbackCall&) = delete;
  CallbackCall& operator=(const CallbackCall&) = delete;

 private:
  void clear() {
    if (slot_ != nullptr) (void)slot_->take();
  }
  CallbackErrorSlot* slot_;
};

// A Python callable x -> float as a coefficient.  The reference is released
// under the lock, or queued for release when the last owner goes on a thread
// without it.
class PyCallableCoeff final : public CoeffClosure {
 public:
  PyCallableCoeff(Ref callable, std::shared_ptr<CallbackErrorSlot> slot)
      : callable_(std::move(callable)), slot_(std::move(slot)) {}
  Result<double> eval(double x) const override;

  // For the cyclic collector (lock required): visit the callable, or drop it
  // (an evaluation after that fails with a RuntimeError in the slot).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(callable_.get());
    return 0;
  }
  void clear() const { callable_.reset(); }

 private:
  mutable Ref callable_;
  std::shared_ptr<CallbackErrorSlot> slot_;
};

// The callables an instance keeps alive through its kernel's coefficients,
// listed for the cyclic collector: a payload holding one forwards its
// traverse/clear here (see class_builder.hpp), so a cycle through a callable
// that refers back to the instance is freed.
class HeldCallables {
 public:
  // A coefficient closure over `callable` whose failures go to `slot`.
  SharedCoeff wrap(PyObject* callable, std::shared_ptr<CallbackErrorSlot> slot);
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  std::vector<std::shared_ptr<const PyCallableCoeff>> closures_;
};

// The Python error for a failed step: the user's exception kept in `slot`
// when a callable coefficient failed, else core_error_to_py(error).  The slot
// is emptied either way.
PendingError step_error_to_py(const CoreError& error, CallbackErrorSlot* slot);

// The sign of a diffusion coefficient, the one check of every class that
// takes one.  Given at the n nodes of [xmin, xmax] (values of length n):
// OutOfDomain "a must be >= 0 at every node; a[7] = -0.1 at x = 0.109375"
// for name "a", naming the first node below 0 (−0.0 passes; NaN is not
// below 0, so the finiteness check, made first, reports it); the grid's
// own refusal if xmin, xmax and n make no grid.  Polled; needs no
// interpreter lock.
PyResult<void> check_diffusion_nodes(std::span<const double> values, std::string_view name, std::size_t n,
                                     double xmin, double xmax);
// Given as one value: NanInf "a must be finite: NaN" (as b and c are
// refused) or OutOfDomain "a must be >= 0: -1" for name "a" (−0.0 passes).
PyResult<void> check_diffusion_value(double value, std::string_view name);

// What a table's values must be beyond finite: any sign, or a diffusion
// coefficient's (check_diffusion_nodes, after the finiteness check).
enum class CoeffSign { kAny, kDiffusion };

// Table over [xmin, xmax] from the argument `name`, exactly n finite values
// (one per node), e.g. for name "c" and n = 8:
// GridMismatch "c must be a numpy.ndarray[float64] or a sequence of n = 8
//   floats (one per node); got float" (a scalar, a string, ...),
// GridMismatch "c has 7 values; the grid has n = 8 nodes",
// NanInf "c contains NaN or Inf", then for kDiffusion the sign of every
// node.  The conversion runs with the interpreter lock; the copy of a bulk
// array, the checks and the table as a compute phase (compute_with_values),
// so a body calls it with the lock.
PyResult<SharedCoeff> extract_coeff_table(PyObject* object, const char* name, std::size_t n, double xmin,
                                          double xmax, CoeffSign sign = CoeffSign::kAny);
// The checks and the table of extract_coeff_table for values already
// converted (needs no interpreter lock).
PyResult<SharedCoeff> coeff_table(std::vector<double> values, const char* name, std::size_t n, double xmin,
                                  double xmax, CoeffSign sign = CoeffSign::kAny);
// Table from derivative samples named `name` (a_prime, a_double_prime):
// GridMismatch "a_prime has 5 values; the grid has n = 4 nodes",
// NanInf "{name} contains NaN or Inf" (given, or differences of a that overflow).
// Needs no interpreter lock.
PyResult<SharedCoeff> derivative_table(std::vector<double> samples, std::size_t n, double xmin, double xmax,
                                       std::string_view name);

// The arguments of the with_a_array constructors in two parts.  With the
// interpreter lock, convert_a_arrays converts (or holds, hold_f64), in order,
// boundary, u0, a, a_prime and a_double_prime when given, then checks the grid
// (xmin, xmax finite, xmin < xmax, n >= 4, the spacing, as Grid1D::create).
// Without it (a compute phase), derive_a_arrays reads the held values, forms
// the fourth-order differences of a for the derivatives not given (polled for
// interrupts), a_norm_bound (given, or 1.1 * max(a) skipping NaN), then the a
// table (length, finiteness), the two derivative tables and the sign of a at
// every node (OutOfDomain "a must be >= 0 at every node; a[7] = -0.1 at x =
// 0.109375", the first negative node; -0.0 passes).  The samples stay
// with the caller, to be dropped with the lock.
struct ASamples {
  BoundaryPolicy<double> policy;
  HeldF64 u0;
  HeldF64 a;
  std::optional<HeldF64> a_prime;
  std::optional<HeldF64> a_double_prime;
};
struct AArrays {
  BoundaryPolicy<double> policy;
  std::vector<double> u0;
  SharedCoeff a;
  SharedCoeff a_prime;
  SharedCoeff a_double_prime;
  double a_norm_bound;
};
PyResult<ASamples> convert_a_arrays(std::size_t n, PyObject* a, PyObject* u0, PyObject* a_prime_or_null,
                                    PyObject* a_double_prime_or_null, double xmin, double xmax,
                                    std::string_view boundary);
PyResult<AArrays> derive_a_arrays(ASamples& samples, std::size_t n, double xmin, double xmax,
                                  std::optional<double> a_norm_bound);

}  // namespace quorvane::py
