// Laplacian providers over a Python callable lap_at_t(t) -> Graph, GraphPath or
// Laplacian, for the Magnus kernels.
//
// A provider takes the interpreter lock for each evaluation (from any thread,
// WithGil) and converts the result with laplacian_from_py.  When the callable
// raises, or returns something else (TypeError "lap_at_t must return a Graph,
// GraphPath or Laplacian, not {type name}"), the exception is kept in the
// provider's CallbackErrorSlot and the evaluation fails with
// coeff_eval_failed(t): the step ends, and the method re-raises the kept
// exception with step_error_to_py(error, slot).  Nothing is replaced by a
// fallback operator.
//
// The single-precision provider narrows each sample as it is (narrow_laplacian:
// the same rows, columns and kind, every value rounded to the nearest float),
// so a normalized or general symmetric sample stays that operator and an
// edgeless one the zero operator.  A value that is not finite once rounded (a
// NaN, or beyond the float32 range) fails the step with DomainViolation
// kF32SampleMessage and the rounded value.
#pragma once

#include <memory>

#include "binding/entry.hpp"
#include "binding/ref.hpp"
#include "magnus/laplacian_provider.hpp"
#include "module/coeff.hpp"
#include "module/state_args.hpp"

namespace quorvane::py {

inline constexpr const char* kF32SampleMessage = "lap_at_t(t) has a value that is not finite in float32";

// Providers over `lap_at_t` (a new reference is taken; lock required).
LaplacianProvider<double> call_py_lap_at_t(PyObject* lap_at_t, std::shared_ptr<CallbackErrorSlot> slot);
LaplacianProvider<float> call_py_lap_at_t_f32(PyObject* lap_at_t, std::shared_ptr<CallbackErrorSlot> slot);

// Runs body() -> Status with the lock released; a failure caused by a
// provider's callable re-raises the callable's own exception (kept in
// `slot`), any other core error is converted by core_error_to_py.
template <class Body>
PyResult<void> run_with_provider(CallbackErrorSlot& slot, Body body) {
  QV_PY_ASSIGN(CoreOutcome<void> out, compute([&] { return CoreOutcome<void>{body()}; }));
  if (!out.result.ok()) return step_error_to_py(out.result.error(), &slot);
  return {};
}

// run_with_provider over `slot` as the phase of evolve_block_in
// (graph/graph_evolve.hpp): the columns of a batched call gathered, evolved and
// their result zeroed in it.
inline auto provider_phase(CallbackErrorSlot& slot) {
  return [&slot](auto&& body) { return run_with_provider(slot, body); };
}

// The callable lap_at_t of an instance, for the cyclic collector: the payload
// forwards its traverse/clear here.  A provider made after clear() fails every
// evaluation with a RuntimeError.
class HeldLapAtT {
 public:
  explicit HeldLapAtT(PyObject* callable) : callable_(Ref::ref(callable)) {}
  PyObject* get() const noexcept { return callable_.get(); }
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(callable_.get());
    return 0;
  }
  void clear() { callable_.reset(); }

 private:
  Ref callable_;
};

}  // namespace quorvane::py
