// Memory of the arrays the grid heat classes' evolve returns.
//
// The last step of an evolve call writes the result straight into the new
// array's memory.  Memory fresh from the system costs its first touch (the
// kernel zeroes every page as it is written), a third of a step at 2048^2 on
// all threads.  The result arrays are therefore made through a NumPy memory
// handler of this module: its free keeps up to kKeptBlocks blocks of at least
// kKeptBlockMin bytes (releasing the oldest beyond that), and its malloc hands
// a kept block of exactly the size asked out again, so that a caller who drops
// the previous result (u = h.evolve(u, tau, 1)) steps into memory that is
// already touched.  Fresh large blocks are marked for huge pages as NumPy's
// own handler marks them.  The arrays own their data like any other (their
// handler reallocates and frees it); the handler is set only around their
// creation.
#pragma once

#include <cstddef>

#include "binding/numpy.hpp"

namespace quorvane::py {

inline constexpr std::size_t kKeptBlocks = 2;
inline constexpr std::size_t kKeptBlockMin = std::size_t{1} << 20;

// A new C-ordered 1-D float64 array of n values, not initialised, its memory
// from the handler above.  Lock required.
PyResult<Ref> new_result_array(std::size_t n);

// The blocks the handler keeps now (for tests and diagnostics).
std::size_t kept_result_blocks() noexcept;

}  // namespace quorvane::py
