// The Python class SymmetricOperator as other families see it: they take it as
// their operator argument (borrow_shared) or return new instances (create).
#pragma once

#include "binding/class_builder.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane::py {

struct SymmetricOperatorClass : ClassBase<SymmetricOperatorClass, SymmetricOperator> {
  static const ClassSpec& desc();
};

}  // namespace quorvane::py
