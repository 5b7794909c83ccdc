// Argument helpers shared by the functions and classes built on a
// SymmetricOperator (phi actions, Etdrk4).
#pragma once

#include <cstdint>
#include <vector>

#include "module/convert.hpp"

namespace quorvane::py {

// A copy of a one-dimensional state argument of op.n() values: a non-empty
// array that is not contiguous is GridMismatch "{name} must be contiguous", a
// length other than n GridMismatch "{name} length {len} != op.n() {n}".
PyResult<std::vector<double>> copy_state_arg(const ArrayView<double>& a, const char* name, std::uint64_t n);

}  // namespace quorvane::py
