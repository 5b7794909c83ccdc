// Memory of the arrays the grid heat classes' evolve returns, and of the work
// arrays their calls use, kept between calls in the process-wide store
// (foundation/kept_memory.hpp).
//
// The last step of an evolve call writes the result straight into the new
// array's memory.  Memory fresh from the system costs its first touch (the
// kernel zeroes every page as it is written), a third of a step at 2048^2 on
// all threads.  The result arrays are therefore made through one NumPy memory
// handler whose free gives a block of kKeptBlockMin bytes or more to the store
// and whose malloc takes a kept block of exactly the size asked, so that a
// caller who drops the previous result (u = h.evolve(u, tau, 1)) steps into
// memory that is already touched.  Fresh large blocks are marked for huge
// pages as NumPy's own handler marks them.  The arrays own their data like any
// other (the handler reallocates and frees it) and outlive the instance that
// made them; the handler is set only around their creation.
//
// Smaller blocks are left to malloc, whose own free lists serve them warm.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/numpy.hpp"
#include "foundation/kept_memory.hpp"

namespace quorvane::py {

// A new C-ordered 1-D float64 array of n values, not initialised, its memory
// from the result handler.  Lock required.
PyResult<Ref> new_result_array(std::size_t n);

// Claims, for `owner`, the memory of dropped result arrays of n values: the
// store keeps it (for the next result array of that size) while some owner
// claims it, and the result handler's free releases it otherwise.
void claim_result_memory(KeptMemory::Owner& owner, std::size_t n) noexcept;

// The operations on the store that the result handler carries as its
// context, so that code linked apart from this module (the test hooks, which
// hold a store of their own) reaches this module's store through any result
// array: the handler of an array is its "mem_handler" capsule, named
// kResultHandlerName.
inline constexpr const char* kResultHandlerName = "quorvane_result_memory";
struct KeptMemoryAccess {
  KeptMemory::Counters (*counters)() noexcept;
  std::uint64_t (*cap_bytes)() noexcept;
  void (*set_cap_bytes)(std::uint64_t) noexcept;
  // The tap tables this module has built (multid/frozen_weights.hpp).
  std::uint64_t (*tap_tables_built)() noexcept;
};

}  // namespace quorvane::py
