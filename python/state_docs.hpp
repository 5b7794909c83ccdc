// Numpydoc pieces shared by the docstrings of the grid-state classes: the
// parameter entries that every 1-D constructor and static constructor lists.
#pragma once

// Numpydoc parameter entries for the grid-state docstrings. Each macro expands to adjacent string
// literals that end in a newline, so a docstring can join them back to back after its Parameters
// heading, or follow them with its own entries.
#define QV_GRID_PARAMS_DOC                                                                               \
  "xmin, xmax : float\n"                                                                                 \
  "    Interval ends, finite, xmin < xmax.\n"                                                            \
  "n : int\n"                                                                                            \
  "    Number of uniformly spaced nodes (>= 4).\n"
// Kept apart from QV_GRID_PARAMS_DOC, so a docstring can list the grid entries without u0.
#define QV_U0_PARAM_DOC                                                                                  \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                                                   \
  "    Exactly n finite initial values (one-dimensional).\n"
// The escaped quotes keep the mode names quoted inside the literal.
#define QV_BOUNDARY_PARAM_DOC                                                                            \
  "boundary : str, optional\n"                                                                           \
  "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\" (case-insensitive).\n"
