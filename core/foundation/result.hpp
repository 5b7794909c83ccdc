// Value-or-error result type of the numerical core.
//
// Every fallible core operation returns `Result<T>` (or `Status` when it has no
// value).  Expected failures are values, never exceptions; a C++ exception
// escaping the core means an internal fault ("panic", see panic.hpp).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/core_error.hpp"

namespace quorvane {

// Tag used to build a failed result: `return Err(CoreError::domain(...));`
struct Err {
  CoreError error;
  explicit Err(const CoreError& e) : error(e) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Err e) : v_(std::in_place_index<1>, e.error) {}
  Result(const CoreError& e) : v_(std::in_place_index<1>, e) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const CoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(e.error), failed_(true) {}
  Result(const CoreError& e) : err_(e), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const CoreError& error() const { return err_; }

 private:
  CoreError err_{};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

}  // namespace quorvane

// Propagate the error of a Result/Status expression.
#define QV_TRY(expr)                                   \
  do {                                                 \
    auto&& qv_try_r_ = (expr);                         \
    if (!qv_try_r_.ok()) return ::quorvane::Err(qv_try_r_.error()); \
  } while (0)

// Bind the value of a Result expression to `lhs` or propagate its error.
#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_r_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)               \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::quorvane::Err(tmp.error());            \
  lhs = std::move(tmp).value()
