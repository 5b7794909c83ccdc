/*
 * Wraps a Python callable as LaplacianSource objects for double and float steps. Both provider
 * classes hold their own reference to the callable and share a CallbackErrorSlot with the caller,
 * and each at(t) goes through sample_py. sample_py takes the lock, calls the callable with t as a
 * Python float, and converts the result with laplacian_from_py. Any failure puts the Python-side
 * error into the slot and returns coeff_eval_failed(t), so the caller can raise the original
 * exception later. The float provider samples at the widened t, narrows the result, and refuses it
 * if any narrowed value is not finite.
 */
#include "magnus/lap_provider.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "binding/gil.hpp"
#include "foundation/coeff.hpp"
#include "graph/graph_args.hpp"
#include "graph/graph_heat.hpp"

namespace quorvane::py {

namespace {

// Calls lap_at_t(t) with the lock taken and converts the result; a failure is
// kept in the slot.  The lock is given back before returning.
Result<LaplacianHandle<double>> sample_py(const Ref& callable, CallbackErrorSlot& slot, double t) {
  WithGil gil;
  // An empty Ref here means the held callable was cleared by the cyclic collector. This is
  // reported as a RuntimeError, not as a call.
  if (!callable) {
    slot.store_first(PendingError::runtime_error("lap_at_t was cleared by the garbage collector"));
    return Err(coeff_eval_failed(t));
  }
  Ref arg = Ref::steal(PyFloat_FromDouble(t));
  // If creating the float argument fails, out stays empty, and the exception that was set is
  // fetched just below like any error the callable raises.
  Ref out = arg ? Ref::steal(PyObject_CallOneArg(callable.get(), arg.get())) : Ref();
  if (!out) {
    slot.store_first(PendingError::fetch());
    return Err(coeff_eval_failed(t));
  }
  PyResult<LaplacianHandle<double>> l = laplacian_from_py(out.get());
  if (!l.ok()) {
    slot.store_first(std::move(l).error());
    return Err(coeff_eval_failed(t));
  }
  return std::move(l).value();
}

class PyLapProvider final : public LaplacianSource<double> {
 public:
  PyLapProvider(Ref callable, std::shared_ptr<CallbackErrorSlot> slot)
      : callable_(std::move(callable)), slot_(std::move(slot)) {}
  // Each call samples afresh, with no caching. The slot is dereferenced, so slot_ must not be
  // null.
  Result<LaplacianHandle<double>> at(double t) const override { return sample_py(callable_, *slot_, t); }

 private:
  Ref callable_;
  std::shared_ptr<CallbackErrorSlot> slot_;
};

class PyLapProviderF32 final : public LaplacianSource<float> {
 public:
  PyLapProviderF32(Ref callable, std::shared_ptr<CallbackErrorSlot> slot)
      : callable_(std::move(callable)), slot_(std::move(slot)) {}
  // t is widened to double, so the callable receives exactly the float step time.
  Result<LaplacianHandle<float>> at(float t) const override {
    QV_ASSIGN_OR_RETURN(const LaplacianHandle<double> l, sample_py(callable_, *slot_, static_cast<double>(t)));
    Laplacian<float> narrowed = narrow_laplacian(*l);
    // Rounding can overflow: a sample value of 1e39 becomes inf in float32 and is refused with the
    // rounded value. A NaN stays NaN and is refused the same way.
    for (const float v : narrowed.vals)
      if (!std::isfinite(v))
        return Err(CoreError::domain_violation(kF32SampleMessage, static_cast<double>(v)));
    return share_laplacian(std::move(narrowed));
  }

 private:
  Ref callable_;
  std::shared_ptr<CallbackErrorSlot> slot_;
};

}  // namespace

// The provider keeps the slot through a shared_ptr, so the caller and the provider report into the
// same slot.
LaplacianProvider<double> call_py_lap_at_t(PyObject* lap_at_t, std::shared_ptr<CallbackErrorSlot> slot) {
  return std::make_shared<const PyLapProvider>(Ref::ref(lap_at_t), std::move(slot));
}

LaplacianProvider<float> call_py_lap_at_t_f32(PyObject* lap_at_t, std::shared_ptr<CallbackErrorSlot> slot) {
  return std::make_shared<const PyLapProviderF32>(Ref::ref(lap_at_t), std::move(slot));
}

}  // namespace quorvane::py
