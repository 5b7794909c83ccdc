// Memory of the arrays the grid heat classes' evolve returns.
//
// The last step of an evolve call writes the result straight into the new
// array's memory.  Memory fresh from the system costs its first touch (the
// kernel zeroes every page as it is written), a third of a step at 2048^2 on
// all threads.  Each instance therefore makes its result arrays through a
// NumPy memory handler of its own: the handler's free keeps up to kKeptBlocks
// blocks of at least kKeptBlockMin bytes (releasing the oldest beyond that),
// and its malloc hands a kept block of exactly the size asked out again, so
// that a caller who drops the previous result (u = h.evolve(u, tau, 1)) steps
// into memory that is already touched.  Fresh large blocks are marked for huge
// pages as NumPy's own handler marks them.  The arrays own their data like any
// other (their handler reallocates and frees it, and stays alive while one of
// them does); the handler is set only around their creation.
#pragma once

#include <cstddef>

#include "binding/numpy.hpp"

namespace quorvane::py {

inline constexpr std::size_t kKeptBlocks = 2;
inline constexpr std::size_t kKeptBlockMin = std::size_t{1} << 20;

class ResultMemory {
 public:
  // A handler with nothing kept.  Lock required.
  static PyResult<ResultMemory> create();

  // A new C-ordered 1-D float64 array of n values, not initialised, its
  // memory from this handler.  Lock required.
  PyResult<Ref> new_array(std::size_t n) const;

 private:
  explicit ResultMemory(Ref capsule) noexcept : capsule_(std::move(capsule)) {}
  Ref capsule_;  // the handler's capsule ("mem_handler"), which owns it and its kept blocks
};

}  // namespace quorvane::py
