// Registry of NumPy array borrows held by running calls of this module.
//
// A call that keeps an array's memory for its whole duration (also while the
// interpreter lock is released) registers the byte range it covers: shared
// for read-only views, exclusive for writable ones.  A new registration is
// refused when it overlaps a range of the same underlying buffer that is held
// exclusively, or, for an exclusive registration, held at all.  The registry
// is local to this module.
#pragma once

#include <cstdint>

#include "binding/numpy.hpp"

namespace quorvane::py {

class ArrayBorrow {
 public:
  ArrayBorrow() noexcept = default;
  ArrayBorrow(ArrayBorrow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ArrayBorrow& operator=(ArrayBorrow&& other) noexcept {
    if (this != &other) {
      release();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  ~ArrayBorrow() { release(); }

  // Registers the array's memory; false when refused (lock required).
  static bool try_acquire(PyArrayObject* array, bool exclusive, ArrayBorrow& out);
  void release() noexcept;

 private:
  std::uint64_t id_ = 0;
};

// Number of live registrations (for tests and diagnostics).
std::size_t active_array_borrows() noexcept;

}  // namespace quorvane::py
