// Numpydoc pieces shared by the docstrings of the grid-state classes: the
// parameter entries that every 1-D constructor and static constructor lists.
#pragma once

#define QV_GRID_PARAMS_DOC                                                                               \
  "xmin, xmax : float\n"                                                                                 \
  "    Interval ends, finite, xmin < xmax.\n"                                                            \
  "n : int\n"                                                                                            \
  "    Number of uniformly spaced nodes (>= 4).\n"
#define QV_U0_PARAM_DOC                                                                                  \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                                                   \
  "    Exactly n finite initial values (one-dimensional).\n"
// The axes of a tensor grid in the order of the constructors' signatures:
// each axis's two bounds, then its node count (`nodes` states the smallest).
#define QV_AXIS_PARAMS_DOC(lo, hi, n, axis, nodes)                                                       \
  lo ", " hi " : float\n"                                                                                \
  "    Bounds of the " axis " axis, finite, " lo " < " hi ".\n"                                          \
  n " : int\n"                                                                                           \
  "    Nodes on the " axis " axis (" nodes ").\n"
#define QV_AXES_2D_PARAMS_DOC(nodes)                                                                     \
  QV_AXIS_PARAMS_DOC("xmin", "xmax", "nx", "x", nodes) QV_AXIS_PARAMS_DOC("ymin", "ymax", "ny", "y", nodes)
#define QV_AXES_3D_PARAMS_DOC(nodes)                                                                     \
  QV_AXES_2D_PARAMS_DOC(nodes) QV_AXIS_PARAMS_DOC("zmin", "zmax", "nz", "z", nodes)

#define QV_BOUNDARY_PARAM_DOC                                                                            \
  "boundary : str, optional, keyword-only\n"                                                             \
  "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\" (case-insensitive).\n"

// The Raises entry of a call that stops on Ctrl-C; `kept` names what stays
// unchanged ("the state is").  A call that changes nothing it was given (it
// only returns a new result) uses QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC.
#define QV_INTERRUPT_RAISES_LINE_DOC(end)                                                                \
  "KeyboardInterrupt\n"                                                                                  \
  "    On Ctrl-C (or another signal handler raising), between two steps; " end ".\n"
#define QV_INTERRUPT_RAISES_DOC(kept) QV_INTERRUPT_RAISES_LINE_DOC(kept " left unchanged")
// The same for a call whose steps poll inside: taken within a step, once per
// stride of work (kWorkUnitsPerPoll nodes, rows or entries).
#define QV_INTERRUPT_RAISES_WITHIN_DOC(kept)                                                             \
  "KeyboardInterrupt\n"                                                                                  \
  "    On Ctrl-C (or another signal handler raising), within a step, once per stride of work\n"        \
  "    (16,384 nodes); " kept " left unchanged.\n"
#define QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC QV_INTERRUPT_RAISES_LINE_DOC("nothing is changed")

// The end of an OutOfDomain Raises line of the steps that sample the state
// off its nodes (one line per kind: this continues the line).
#define QV_STEP_RANGE_RAISES_DOC                                                                         \
  ",\n"                                                                                                  \
  "    or if a step would sample 2^52 grid cells or more from its node (\"step displacement\n"         \
  "    exceeds the representable grid range\"), where positions no longer resolve a cell.\n"

// Parameters, Returns and Raises of a state's evolve(t, n_steps=100); `extra`
// adds kind lines after OutOfDomain's, `interrupt` is the KeyboardInterrupt entry.
#define QV_EVOLVE_SECTIONS_INTERRUPT_DOC(extra, interrupt)                                               \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "t : float\n"                                                                                          \
  "    Time to advance, finite and >= 0.\n"                                                              \
  "n_steps : int, optional\n"                                                                            \
  "    Number of Chernoff steps of size t / n_steps (>= 1, default 100).\n"                              \
  "\n"                                                                                                   \
  "Returns\n"                                                                                            \
  "-------\n"                                                                                            \
  "None\n"                                                                                               \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`OutOfDomain`' if n_steps == 0, t is negative or not finite, a coefficient is\n"            \
  "    negative or not finite" QV_STEP_RANGE_RAISES_DOC extra                                             \
  "    kind='`NanInf`' if the values are no longer finite.\n"                                            \
  "    On any error the state is left unchanged.\n"                                                       \
  interrupt

#define QV_EVOLVE_SECTIONS_WITH_DOC(extra) QV_EVOLVE_SECTIONS_INTERRUPT_DOC(extra, QV_INTERRUPT_RAISES_DOC("the state is"))
#define QV_EVOLVE_SECTIONS_DOC QV_EVOLVE_SECTIONS_WITH_DOC("")

// The same for a state with a variable coefficient, whose steps the step
// limit of with_a_array / with_a_function may refuse.
#define QV_VARIABLE_EVOLVE_SECTIONS_DOC \
  QV_EVOLVE_SECTIONS_WITH_DOC("    kind='`CflViolated`' if the coefficient varies and the step exceeds its step limit.\n")

// evolve's docstring: `note` says how the steps are sized, `n_steps_doc`
// describes n_steps, `kinds` lists the kinds before OutOfDomain and
// `out_of_domain` ends the OutOfDomain line.
#define QV_EVOLVE_DOC(note, n_steps_doc, kinds, out_of_domain)                          \
  "evolve($self, t, n_steps=100)\n--\n\n"                                               \
  "Advance the state by time t using n_steps Chernoff iterations.\n"                    \
  "\n"                                                                                  \
  "The interpreter lock is released during the compute loop.  " note "\n"              \
  "\n"                                                                                  \
  "Parameters\n"                                                                        \
  "----------\n"                                                                        \
  "t : float\n"                                                                         \
  "    Time to advance, finite and >= 0.\n"                                             \
  "n_steps : int, optional\n"                                                           \
  "    Number of Chernoff steps (>= 1, default 100)" n_steps_doc "\n"                   \
  "\n"                                                                                  \
  "Returns\n"                                                                           \
  "-------\n"                                                                           \
  "None\n"                                                                              \
  "\n"                                                                                  \
  "Raises\n"                                                                            \
  "------\n"                                                                            \
  "QuorvaneError\n" kinds                                                               \
  "    kind='`OutOfDomain`' if n_steps == 0 or t is negative or not finite" out_of_domain \
  "    kind='`NanInf`' if the values are no longer finite.\n"                           \
  "    On any error the state is left unchanged.\n"                                      \
  QV_INTERRUPT_RAISES_DOC("the state is")

// evolve of a class whose steps are refused unless `condition` holds.
#define QV_CFL_EVOLVE_DOC(condition)                                                      \
  QV_EVOLVE_DOC("Every step has the same size\n"                                         \
                "tau = t / n_steps and is refused unless " condition ".",                 \
                "; raise it to satisfy the CFL\n    condition.",                          \
                "    kind='`CflViolated`' if the step violates the CFL condition.\n", ".\n")
