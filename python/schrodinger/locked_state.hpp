// State behind a plain mutex for the Schrödinger classes.  A C++ exception
// escaping while the lock is held marks the state poisoned; every later access
// fails with kind Panic and the class's poisoned text.  An allocation failure
// (std::bad_alloc) passes through without poisoning: the callables given to
// `with` either read the value (a copy that cannot be made leaves it as it
// was) or move a finished value into it, so the value is whole, and the
// object stays usable once memory is there again.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "binding/pending_error.hpp"
#include "binding/quorvane_error.hpp"

namespace quorvane::py {

template <class T>
class LockedState {
 public:
  LockedState(T value, const char* poisoned_text)
      : cell_(std::make_unique<Cell>(std::move(value))), poisoned_text_(poisoned_text) {}

  // Runs fn(T&) with the lock held and returns its result.
  template <class Fn>
  auto with(Fn&& fn) const -> PyResult<decltype(fn(std::declval<T&>()))> {
    std::lock_guard<std::mutex> guard(cell_->mutex);
    if (cell_->poisoned) return make_py_error(ReportKind::Panic, poisoned_text_);
    try {
      if constexpr (std::is_void_v<decltype(fn(std::declval<T&>()))>) {
        fn(cell_->value);
        return PyResult<void>();
      } else {
        return fn(cell_->value);
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      cell_->poisoned = true;
      throw;
    }
  }

 private:
  struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    std::mutex mutex;
    bool poisoned = false;
    T value;
  };
  std::unique_ptr<Cell> cell_;
  const char* poisoned_text_;
};

}  // namespace quorvane::py
