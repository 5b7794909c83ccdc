/*
 * Checks that a domain violation's display() gives the message, then the offending value in
 * parentheses: -1 prints as "-1", and NaN prints as "NaN".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_error.hpp"

namespace quorvane {
namespace {

TEST(CoreErrorDisplay, DomainViolationValueForms) {
  EXPECT_EQ(CoreError::domain_violation("tau must be finite and >= 0", -1.0).display(),
            "domain violation: tau must be finite and >= 0 (value = -1)");
  EXPECT_EQ(CoreError::domain_violation("x", std::nan("")).display(), "domain violation: x (value = NaN)");
  // A small value such as 1e-7 prints in plain decimal digits, with no exponent.
  EXPECT_EQ(CoreError::domain_violation("x", 1e-7).display(), "domain violation: x (value = 0.0000001)");
}

}  // namespace
}  // namespace quorvane
