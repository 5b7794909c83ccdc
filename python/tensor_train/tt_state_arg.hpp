// The Python class TtState and the converters the tensor-train evolvers share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/class_builder.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane::py {

// One float vector per element of a list, `ctx` the message prefix; in list
// order the first failing element decides:
//   GridMismatch "{ctx}: slices list is empty"
//   GridMismatch "{ctx}: axis {i} is not a float64 array"  (conversion error dropped)
//   GridMismatch "{ctx}: axis {i} is empty"
//   NanInf       "{ctx}: NaN/Inf in axis {i}"
PyResult<std::vector<std::vector<double>>> tt_slices_from_list(PyObject* list, std::string_view ctx);

// Exclusive borrow of the TtState given as argument i (named "state"): a
// wrong type is the argument error of that parameter, an instance already
// borrowed the borrow error.  The borrow ends with the returned holder.
PyResult<Exclusive<TtState>> extract_state_mut(const Args& args, std::size_t i);

}  // namespace quorvane::py
