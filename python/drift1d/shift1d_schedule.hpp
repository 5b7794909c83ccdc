// Coefficient schedules of the 1-D shift state: per segment, each coefficient
// is a constant or an array of n node values (a Catmull-Rom table on the
// state's grid).  Everything is converted with the interpreter lock held, so
// the walk itself never touches a Python object.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "binding/pending_error.hpp"
#include "foundation/sampled_coeff.hpp"
#include "module/coeff.hpp"

namespace quorvane::py {

// The items of `object` collected by one iteration; a non-iterable object is
// GridMismatch "{name} must be a sequence"; an error raised while iterating
// passes unchanged.
PyResult<std::vector<Ref>> collect_schedule_items(PyObject* object, std::string_view name);

// Entry `index`: a float (finite, else NanInf "{name} entry is NaN or Inf")
// or a number sequence of length n with finite samples (GridMismatch "{name}
// entries must be float or numpy.ndarray[float64]", GridMismatch
// "a_schedule[1] has 15 values; the grid has n = 16 nodes", NanInf "{name}
// entry contains NaN or Inf"); for CoeffSign::kDiffusion then the sign of a
// diffusion coefficient (coeff.hpp), the entry named "a_schedule[1]":
// OutOfDomain "a_schedule[1] must be >= 0: -1", or "a_schedule[1] must be
// >= 0 at every node; a_schedule[1][7] = -0.5 at x = 0.4".
PyResult<ConstOrSampled> parse_schedule_entry(PyObject* item, std::size_t index, std::size_t n, double xmin,
                                              double xmax, std::string_view name,
                                              CoeffSign sign = CoeffSign::kAny);

// K entries from already collected items: exactly K of them (GridMismatch
// "b_schedule has 3 segments; a_schedule has 2"), parsed in order.
PyResult<std::vector<ConstOrSampled>> parse_schedule_items(const std::vector<Ref>& items, std::size_t k,
                                                           std::size_t n, double xmin, double xmax,
                                                           std::string_view name, CoeffSign sign = CoeffSign::kAny);

// An optional schedule object (null: K zeros), iterated once, then as above.
PyResult<std::vector<ConstOrSampled>> parse_coeff_schedule(PyObject* object_or_null, std::size_t k, std::size_t n,
                                                           double xmin, double xmax, std::string_view name);

}  // namespace quorvane::py
