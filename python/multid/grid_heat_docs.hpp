// Numpydoc pieces shared by the docstrings of the tensor-grid heat classes.
#pragma once

#include "module/state_docs.hpp"

// Documents the boundary keyword that new_body reads after the 3·D axis parameters. "reflect" is
// the same default that str_or supplies there, and one policy, parsed once before any axis is
// built, serves every axis. The text ends in a newline so that QV_GRID_HEAT_NEW_SECTIONS_DOC can
// follow it directly with a blank line and the Raises heading. A change to the accepted names has
// to follow parse_boundary_policy, which does the matching.
#define QV_GRID_HEAT_BOUNDARY_DOC                                                                        \
  "boundary : str, optional, keyword-only\n"                                                             \
  "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\" (case-insensitive), the same on\n"      \
  "    every axis.\n"

// The step-size advice of the grid heat classes: each line takes the 1-D step.
#define QV_GRID_HEAT_STEP_CHOICE_DOC                                                                     \
  "Choosing n_steps: every line takes a step of ``Heat1D`` (with a coefficient a, at sqrt(a tau)\n"      \
  "in place of sqrt(tau)), so ``Heat1D``'s advice holds on each axis: a step damps a variation only\n"  \
  "if sqrt(tau) is well below its wavelength, and with sqrt(tau) <= h/2 on every axis (h its\n"        \
  "spacing) every step damps every grid mode.  Larger steps are accepted; on rough data they leave\n"  \
  "part of the variation the exact flow removes.\n"

// What the grid heat classes keep between calls, the store's cap and who
// owns what is kept (foundation/kept_memory.hpp), and what a thread keeps
// (line_sweep.hpp, kLinePoolBytes); each class follows it with what its calls
// leave in the store and what an instance holds itself.
#define QV_GRID_HEAT_KEPT_MEMORY_DOC                                                                     \
  "Memory kept between calls: the work arrays of a call, the memory of result arrays the\n"        \
  "caller has dropped and the buffers of the line sweeps go, when they take 65536 bytes or more,\n"  \
  "to one store shared by the whole process, from which later calls on grids of the same size,\n"  \
  "by this or another instance, take them back, so that a call of few steps neither allocates nor\n" \
  "first-touches them again.  The store keeps at most an eighth of the memory the process may use\n" \
  "(the physical memory, or less under a cgroup memory limit, RLIMIT_AS or RLIMIT_DATA, as read\n"  \
  "when the module is loaded) and releases the least recently kept blocks beyond that.  What an\n"   \
  "instance's calls keep there is the instance's: it goes when the instance is deleted, unless\n"   \
  "another live instance on a grid of the same size may still take it, so that once every instance\n" \
  "is gone the store holds nothing.  Besides, each thread that has swept grid lines keeps at most\n" \
  "0.25 MiB of line buffers of its own.\n"

// Parameters and Raises of a constructor; `axes` documents the axis
// parameters (QV_AXES_2D_PARAMS_DOC or QV_AXES_3D_PARAMS_DOC).
#define QV_GRID_HEAT_NEW_SECTIONS_DOC(axes)                                                              \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  axes                                                                                                   \
  QV_GRID_HEAT_BOUNDARY_DOC                                                                              \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  QV_GRID_HEAT_NEW_RAISES_DOC

// The constructor's Raises entries, spliced in by QV_GRID_HEAT_NEW_SECTIONS_DOC above. That macro
// names this one before it is defined, which works because a macro body is expanded only where it
// is used, so this must stay defined before any constructor docstring expands. The order of
// new_body's checks decides which entry a caller sees first: an unknown boundary is reported
// before any axis, and then the axes are checked x first. So a bad x bound and a y with 3 nodes
// report the x failure.
#define QV_GRID_HEAT_NEW_RAISES_DOC                                                                      \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' if an axis has min >= max or fewer than 4 nodes (the message names\n"        \
  "    xmin and xmax whatever the axis).\n"                                                              \
  "    kind='`NanInf`' if an axis bound is not finite.\n"                                                \
  "    kind='`OutOfDomain`' for an unknown boundary.\n"

// Parameter entries for tau and n_steps, shared by the evolve and evolve_into docstrings. The
// rules match check_step_args, which rejects n_steps == 0 before it looks at tau; a NaN tau fails
// both of its tau tests. The final time is the product: tau = 0.01 with n_steps = 50 ends at t =
// 0.5. The string closes with a newline so that the blank line and the Returns heading of the
// including macro start on a new line.
#define QV_GRID_HEAT_STEP_PARAMS_DOC                                                                     \
  "tau : float\n"                                                                                        \
  "    Step size, finite and > 0.\n"                                                                     \
  "n_steps : int\n"                                                                                      \
  "    Number of steps (>= 1); the final time is n_steps * tau.\n"

// The docstring of evolve for a grid of shape `shape` ("(nx, ny)"), `element`
// naming its entry ("[i, j] is u(x_i, y_j)") and `len` the flat length.
#define QV_GRID_HEAT_EVOLVE_DOC(shape, element, len)                                                     \
  "evolve($self, u0, tau, n_steps)\n--\n\n"                                                             \
  "n_steps Strang steps of size tau from u0; returns the final state as a new array.\n"                 \
  "\n"                                                                                                   \
  "The interpreter lock is released during the compute loop.  A flat, C-contiguous float64 u0 is\n"   \
  "read where it lies (another thread must not write it during the call) and the last step writes\n"  \
  "the new array.  The steps' work arrays and the memory of a dropped result are taken from the\n"  \
  "memory kept between calls (see the class), so that a call of few steps neither allocates nor\n"   \
  "first-touches them again.\n"                                                                         \
  "\n"                                                                                                   \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                                                  \
  "    An array of shape " shape ", read by index whatever its memory order: element " element ";\n" \
  "    or the flat state of length exactly " len ", x fastest (the Fortran-order ravel of that\n"     \
  "    array).  Finite values.\n"                                                                       \
  QV_GRID_HEAT_STEP_PARAMS_DOC                                                                           \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  "numpy.ndarray[float64]\n"                                                                             \
  "    Flat array of shape (" len ",), x fastest.\n"                                                    \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' if a flat u0 has a length other than " len ", or an array u0 has\n"       \
  "    another shape than " shape ".\n"                                                                 \
  "    kind='`OutOfDomain`' if n_steps == 0 or tau is not finite and > 0" QV_STEP_RANGE_RAISES_DOC       \
  "    kind='`NanInf`' if u0 holds NaN or Inf, or the result would.\n"                                   \
  QV_INTERRUPT_RAISES_DOC("u0 is")                                                                      \
  "TypeError\n"                                                                                          \
  "    If u0 is not a sequence of numbers, or is complex.\n"

// The evolve_into docstring; `len` is pasted between string literals, so it must itself be a
// literal such as "48". The text follows evolve_into_body and handle.cpp. buf is extracted before
// tau and n_steps are converted, so a bad buf is reported first. zero_copy_qualifies accepts an
// aligned, C- or F-contiguous buffer of exactly that length. The copy-path warning carries
// expected_len in the record's extra. write_back refuses a destination whose stride is not one
// double once it holds two or more values. QV_STEP_RANGE_RAISES_DOC has to finish the OutOfDomain
// line, since the next literal opens a new entry.
#define QV_GRID_HEAT_EVOLVE_INTO_DOC(len)                                                                \
  "evolve_into($self, buf, tau, n_steps)\n--\n\n"                                                         \
  "n_steps Strang steps of size tau applied to buf in place.\n"                                          \
  "\n"                                                                                                   \
  "buf is modified in place.  A contiguous, aligned float64 buffer of length " len " is evolved\n"      \
  "without a second Python-visible allocation, with the interpreter lock released: the first step\n"  \
  "reads it where it lies, the steps run in work arrays kept between calls (see the class), and\n"   \
  "the result is copied back once every step has succeeded.  Any other\n"                             \
  "buffer takes an allocation-plus-copy path, which first emits a warning on the logger\n"              \
  "\"quorvane::zero_copy\" (the record carries ``expected_len``); a strided buffer is then refused\n"     \
  "because the result cannot be written back.  On any error buf keeps its contents.\n"                  \
  "\n"                                                                                                   \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "buf : numpy.ndarray[float64]\n"                                                                       \
  "    Writable one-dimensional flat state (x fastest) of length exactly " len "; a shaped buffer\n"    \
  "    is refused (pass its flat Fortran-order view, ``buf.reshape(-1, order=\"F\")`` of a\n"          \
  "    Fortran-ordered array).\n"                                                                       \
  QV_GRID_HEAT_STEP_PARAMS_DOC                                                                           \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  "None\n"                                                                                               \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' if len(buf) != " len ".\n"                                                  \
  "    kind='`OutOfDomain`' if n_steps == 0, tau is not finite and > 0, buf is strided" QV_STEP_RANGE_RAISES_DOC \
  "    kind='`NanInf`' if buf holds NaN or Inf, or the result would.\n"                                  \
  QV_INTERRUPT_RAISES_DOC("buf is")                                                                     \
  "TypeError\n"                                                                                          \
  "    If buf is not a writable one-dimensional float64 array, or is in use by another call.\n"
