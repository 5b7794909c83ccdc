// Converters from Python argument objects to core inputs, and from results to
// new arrays.  This header includes them all; each argument kind has its own
// header and source:
//
//   argument kind                           converter
//   --------------------------------------  ------------------------------------------------
//   float vectors (convert_floats.hpp)
//     any sequence or 1-D array, copied     extract_f64_sequence (the interpreter's error)
//       ... in the caller's words           f64_sequence_or_type_error, f64_sequence_or_mismatch
//       ... the argument error              f64_sequence_arg
//       ... of any length, named            extract_named_floats
//       ... whose length another argument   extract_node_floats, node_floats; the text of
//           fixes, naming it when refused   what passes: floats_wanted, node_floats_wanted,
//                                           grid_floats_wanted (convert_grids.hpp)
//       ... of a given length, finite       extract_named_array (> 0: extract_positive_array)
//     read in a compute phase               hold_f64 (+ take_values), hold_f64_arg,
//                                           compute_with_values, compute_named_array
//     1-D float64 array held for the call   extract_f64_array_1d, extract_buf (writable);
//       ... the shape that passes named     vector_shape, rows_shape
//       ... its elements                    contiguous_elements (span), contiguous_copy (vector)
//     2-D / any-D float64 array held        extract_f64_array_2d, extract_f64_array_any,
//                                           probe_f64_array_2d (no error)
//     batched [N, C] signal                 check_f0_2d, gather_columns
//   index arrays (convert_indices.hpp)
//     sequence of unsigned integers         extract_u64_sequence, extract_u32_sequence
//     int32/uint32/int64/uint64 array       extract_index_array, is_index_array
//       ... its elements                    index_elements, contiguous_index_elements,
//                                           index_values_u64, index_values_u32
//     an index pair beyond the object       pair_beyond_text
//   grid states (convert_grids.hpp)
//     array of the grid's shape             shaped_grid_state, hold_shaped_grid_state,
//       ... or flat (the caller's rule)     grid_state
//     flat, or 2-D raveled x fastest        extract_grid_values
//     length of a grid                      extent_product (ExtentProduct)
//   new arrays (convert_new_arrays.hpp)
//     float64 / float32 / bool vector       new_f64_array, new_f32_array, new_bool_array
//     [N, C] from column blocks             scatter_columns
//     tuple of results                      new_tuple
//   containers (this header)
//     list / tuple argument, borrowed       extract_list_arg, extract_tuple_arg
#pragma once

#include <cstddef>

#include "binding/args.hpp"
#include "binding/pending_error.hpp"
#include "module/convert_floats.hpp"
#include "module/convert_grids.hpp"
#include "module/convert_indices.hpp"
#include "module/convert_new_arrays.hpp"

namespace quorvane::py {

// Argument i as a list (or list subclass) / a tuple (or tuple subclass),
// borrowed; any other object is the argument error "must be list, not T".
PyResult<PyObject*> extract_list_arg(const Args& args, std::size_t i);
PyResult<PyObject*> extract_tuple_arg(const Args& args, std::size_t i);

}  // namespace quorvane::py
