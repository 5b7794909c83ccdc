// Node-coefficient providers over a Python callable a(t) -> sequence of n
// floats, for the variable-coefficient Magnus kernel and its costate sweeps.
//
// A provider takes the interpreter lock for each evaluation (from any thread,
// WithGil), calls the callable with t as a float and converts the result as a
// sequence of floats (a NumPy array of any numeric type included, a str
// refused).  When the callable raises, or its result does not convert (TypeError
// "{name} must return a sequence of floats, not {type name}", name being the
// callable's parameter name), the exception is kept in the provider's
// CallbackErrorSlot and the evaluation fails with coeff_eval_failed(t), so
// the step ends and the method re-raises the kept exception
// (run_with_provider, lap_provider.hpp).  The length and the values are
// checked by the kernel; nothing is replaced by a fallback.
#pragma once

#include <memory>

#include "binding/ref.hpp"
#include "magnus/var_coef_magnus_step.hpp"
#include "module/coeff.hpp"

namespace quorvane::py {

// The converted value of one call a(t) (lock held): the callable's exception,
// or the TypeError naming `name` for a result that is not a float sequence.
PyResult<std::vector<double>> call_node_weights(PyObject* callable, double t, const char* name);

// A provider over `callable` (a new reference is taken; lock required).
// `name` ("a_at_t", "a") must be a string constant.
NodeWeightProvider<double> call_py_node_weights(PyObject* callable, std::shared_ptr<CallbackErrorSlot> slot,
                                                const char* name);

}  // namespace quorvane::py
