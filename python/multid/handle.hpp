// Evolution of a caller's float64 buffer in place, the shared body of
// Heat2D.evolve_into and Heat3D.evolve_into.
//
// A buffer qualifies for the zero-copy path when it is aligned and contiguous
// (C or F) and holds exactly N values: with the interpreter lock released the
// first step reads it where it lies (that step's output check covers its
// finiteness), the steps run over arrays of the caller's pool, and the result
// is copied back in one copy (in ranges on the worker pool for large grids)
// once every step has succeeded; no Python object is made.
// Any other buffer first gets one warning record on the logger
// "quorvane::zero_copy" (level WARNING, the class's text, `expected_len` = N as
// an int attribute) when a handler is there to take it (none prints it on
// stderr in its place), then, with the lock released, its L elements are read
// through its stride into an owned array and evolved, once its length is
// checked (GridMismatch "buf has 63 values; the grid has 8 x 8 = 64 nodes");
// the loop checks the values (NanInf).  The result is
// written back only when the elements are densely packed (byte stride 8, or
// L < 2), else OutOfDomain "destination buffer is not contiguous; cannot write
// back".  Buffer memory is read and written by memcpy, so misaligned data and
// any stride are safe.  The work arrays come from the caller's pool (the
// instance's kept scratch).  On every failure the buffer keeps its contents.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "multid/grid_evolve.hpp"

namespace quorvane::py {

// Emits the copy-path warning when the logger is enabled for WARNING and it or
// an ancestor has a handler (Logger.hasHandlers: without one, logging would
// print the record on stderr through its last-resort handler); any
// exception raised by the logging machinery is cleared, a KeyboardInterrupt
// latched again (clear_error_keeping_interrupts).  Lock required.
void warn_zero_copy_fallback(const char* text, const ExtentProduct& expected_len) noexcept;

// The buffer's L elements in logical order (element i at data + i·stride).
std::vector<double> gather_strided(const ArrayView<double>& buf);

// True when `buf` takes the zero-copy path for N expected values.
bool zero_copy_qualifies(const ArrayView<double>& buf, const ExtentProduct& expected);

// The refusal of a strided buffer after its copy was evolved (or nothing).
PyResult<void> write_back(const ArrayView<double>& buf, const std::vector<double>& values);

// The work arrays (and, on the zero-copy path, the state's copy) come from
// `pool`, and go back to it, so that a pool kept between calls spares their
// allocation.
template <class Kernel, class Grid>
PyResult<void> evolve_into_buffer(const ArrayView<double>& buf, const Kernel& kernel, const Grid& grid,
                                  const ExtentProduct& expected, double tau, std::size_t n_steps,
                                  const char* warning_text, ScratchPool<double>& pool) {
  if (zero_copy_qualifies(buf, expected)) {
    double* data = buf.data();
    const std::size_t n = expected.value;
    return compute([&]() -> Status {
      // The first step reads the buffer where it lies (its finiteness checked
      // by that step's output check); the last writes a pool array, copied
      // into the buffer once every step has succeeded.
      std::vector<double> result = pool.take(n);
      const Status s = evolve_into_array(kernel, grid, data, result.data(), n_steps, tau, pool, false,
                                         [&](double v) { return state_not_finite(grid, v); });
      if (s.ok()) quorvane::detail::copy_parallel(data, result.data(), n);
      pool.give(std::move(result));
      return s;
    });
  }
  warn_zero_copy_fallback(warning_text, expected);
  if (!expected.fits || buf.size() != expected.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("buf", buf.size(), expected));
  // The buffer's elements are gathered in the compute phase too (it is held
  // for the call); the write-back follows it, so that an interrupt raised as
  // the phase ends leaves the buffer as it was.
  QV_PY_ASSIGN(std::vector<double> result, compute([&] {
                 return evolve_alternating(kernel, grid, gather_strided(buf), n_steps, tau, pool);
               }));
  return write_back(buf, result);
}

}  // namespace quorvane::py
