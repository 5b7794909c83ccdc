// Argument helpers shared by the functions and classes built on a
// SymmetricOperator (phi actions, Etdrk4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module/convert.hpp"

namespace quorvane::py {

// The length refusal of a vector for an operator of n rows: "v has 7 values;
// the operator has N = 8 rows" (`op` names the operator: "the operator",
// "k_op").
std::string operator_length_text(std::string_view name, std::size_t length, std::uint64_t n,
                                 std::string_view op = "the operator");

// A copy of a one-dimensional state argument of n values (the operator's
// rows): a non-empty array that is not contiguous is GridMismatch "{name}
// must be contiguous", a length other than n GridMismatch
// operator_length_text.
PyResult<std::vector<double>> copy_state_arg(const ArrayView<double>& a, const char* name, std::uint64_t n);

}  // namespace quorvane::py
