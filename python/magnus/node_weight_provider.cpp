/*
 * Adapts a Python callable into a node-weight source. call_py_node_weights wraps a new reference
 * in PyNodeWeights. Its at(t) takes the interpreter lock and calls call_node_weights. On failure
 * it stores the exception in the shared slot and returns coeff_eval_failed(t).
 */
#include "magnus/node_weight_provider.hpp"

#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "binding/pending_error.hpp"
#include "foundation/coeff.hpp"
#include "module/convert.hpp"

namespace quorvane::py {

namespace {

class PyNodeWeights final : public NodeWeightSource<double> {
 public:
  PyNodeWeights(Ref callable, std::shared_ptr<CallbackErrorSlot> slot, const char* name)
      : callable_(std::move(callable)), slot_(std::move(slot)), name_(name) {}

  Result<std::vector<double>> at(double t) const override {
    WithGil gil;
    // An emptied reference, such as one cleared by the garbage collector, still yields a kept
    // RuntimeError, so the failure reaches the caller as a Python exception.
    if (!callable_) {
      slot_->store_first(PendingError::runtime_error(std::string(name_) + " was cleared by the garbage collector"));
      return Err(coeff_eval_failed(t));
    }
    PyResult<std::vector<double>> a = call_node_weights(callable_.get(), t, name_);
    if (!a.ok()) {
      slot_->store_first(std::move(a).error());
      return Err(coeff_eval_failed(t));
    }
    return std::move(a).value();
  }

 private:
  Ref callable_;
  std::shared_ptr<CallbackErrorSlot> slot_;
  // The pointer is stored, not the text, so it must point to a string that outlives the provider,
  // such as a literal.
  const char* name_;
};

}  // namespace

PyResult<std::vector<double>> call_node_weights(PyObject* callable, double t, const char* name) {
  Ref arg = Ref::steal(PyFloat_FromDouble(t));
  // If the float allocation fails, arg is empty and the call is skipped; fetch then reports the
  // exception that allocation set.
  Ref out = arg ? Ref::steal(PyObject_CallOneArg(callable, arg.get())) : Ref();
  if (!out) return PendingError::fetch();
  // Only a failed conversion is replaced by the TypeError that names the callable's parameter and
  // the result's type.
  return replace_failure(extract_f64_sequence(out.get()), [&] {
    return PendingError::type_error(std::string(name) + " must return a sequence of floats, not " +
                                    type_name(out.get()));
  });
}

NodeWeightProvider<double> call_py_node_weights(PyObject* callable, std::shared_ptr<CallbackErrorSlot> slot,
                                                const char* name) {
  return std::make_shared<const PyNodeWeights>(Ref::ref(callable), std::move(slot), name);
}

}  // namespace quorvane::py
