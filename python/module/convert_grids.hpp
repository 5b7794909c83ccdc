// Grid states: the values of a state on a tensor grid of two or three axes,
// given as an array of the grid's shape or flat with axis 0 fastest, and the
// exact product of the grid's extents that their lengths are checked against.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/pending_error.hpp"
#include "foundation/core_error.hpp"
#include "foundation/grid_fn.hpp"
#include "module/convert_floats.hpp"

namespace quorvane::py {

// The product of grid extents, exact: `fits` is false when it exceeds the
// largest size (no array of that length exists), and `text` is its decimal
// value either way, for messages such as "u0 has 0 values; the grid has
// 4294967296 x 4294967296 = 1.8446744073709552e19 nodes".
struct ExtentProduct {
  std::size_t value = 0;  // meaningful only when fits
  bool fits = true;
  std::string text;     // the exact product in decimal
  std::string factors;  // the extents as messages print them, "6 x 8"
  // The product as messages print it: exact up to 17 digits, in exponent form
  // beyond (format_integer_digits).
  std::string shown() const { return format_integer_digits(text); }
  // "the grid has 6 x 8 = 48 nodes" ("the grid has 8 nodes" on one axis).
  std::string grid_nodes() const {
    if (factors.find(" x ") == std::string::npos) return "the grid has " + shown() + " nodes";
    return "the grid has " + factors + " = " + shown() + " nodes";
  }
};
ExtentProduct extent_product(std::span<const std::size_t> extents);
// What a state on a tensor grid takes, one value per node (floats_wanted):
// "u0 must be a numpy.ndarray[float64] or a sequence of 48 floats (the grid
// has 6 x 8 = 48 nodes)".
std::string grid_floats_wanted(std::string_view name, const ExtentProduct& grid);
// The length refusal of a state on a tensor grid, "u0 has 47 values; the grid
// has 6 x 8 = 48 nodes" (format_counted), for a length other than the
// product.
std::string grid_length_text(std::string_view name, std::size_t length, const ExtentProduct& grid);
// The same for m values per node (m > 1): "a_values has 188 values; it takes
// 4 per node, 192 for the grid's 6 x 8 = 48 nodes" ("the grid's 8 nodes" on
// one axis); node_values_takes is its part after "; ".
std::string node_values_takes(std::span<const std::size_t> extents, std::size_t m);
std::string node_values_length_text(std::string_view name, std::size_t length, std::span<const std::size_t> extents,
                                    std::size_t m);

// The error of Grid1D::create for a node count that the caller's argument
// `name` gives: a count below 4 (kTooFewNodes) as GridMismatch "n_grid = 3;
// the grid needs at least 4 nodes", or for an axis of a 2-D or 3-D grid
// (axis true) "nx = 3; every axis needs at least 4 nodes"; the length of a
// sequence against a 1-D grid (CoreError::length_mismatch) with the count
// named the same way, "u0 has 7 values; the grid has n_grid = 8 nodes"; any
// other error converted as it is (core_error_to_py).
PendingError grid_count_error(const CoreError& error, std::string_view name, bool axis = false);
// The node-count arguments of the axes of a 2-D or 3-D grid, x first.
inline constexpr const char* kAxisCountNames[] = {"nx", "ny", "nz"};
// What an axis's samples take: "the x axis has nx = 8 nodes" (axis 0, 1, 2:
// x, y, z).
std::string axis_nodes_text(std::size_t axis, std::size_t n);
// Grid1D::create with its error through grid_count_error.
PyResult<Grid1D<double>> named_grid(double lo, double hi, std::size_t n, std::string_view name, bool axis = false,
                                    BoundaryPolicy<double> boundary = BoundaryPolicy<double>::reflect());

// A state on a tensor grid of `extents` (two or three axes), whose flat layout
// has axis 0 fastest: value[i + n0*(j + n1*k)] ~ u(x_i, y_j(, z_k)).  A NumPy
// array of two or more dimensions must have exactly the shape `extents` and is
// read by index whatever its memory order (C or Fortran) and real dtype:
// element [i, j(, k)] is u(x_i, y_j(, z_k)).  Any other shape is GridMismatch
// "{name} has shape (..), expected (n0, n1[, n2]) or flat length {N}"; a
// complex array a TypeError naming `name`.  Returns none for every other
// object (flat arrays, sequences, arrays of strings or objects), which the
// caller reads as a flat sequence.
PyResult<std::optional<std::vector<double>>> shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                               std::string_view name);
// The same for a call that reads the values in a compute phase: the array (or
// its float64 copy) held with the layout of its elements, which take() then
// reads by index; none for the objects the caller reads as a flat sequence.
PyResult<std::optional<HeldF64>> hold_shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                        std::string_view name);
// Values at the nodes of a tensor grid of `extents` (two or three axes), m
// values per node, whose flat layout has the node's values together and the
// nodes axis 0 fastest: value[c + m*(i + n0*(j + n1*k))] is value c of node
// (x_i, y_j(, z_k)).  A NumPy array of two or more dimensions must have the
// shape extents + one of `shapes` (the shape of a node's values, m their
// product: (4,) and (2, 2) for a 2x2 tensor per node, () for one value) and
// is read by index whatever its memory order and real dtype: element
// [i, j(, k), c...] is value c of that node, its values in row-major order.
// Any other shape (a transposed or stacked one too) is GridMismatch
// "{name} has shape (..), expected (..) or (..) or flat length {N}"; a
// complex array a TypeError naming `name`.  None for every other object
// (flat arrays, sequences, arrays of strings or objects), which the caller
// reads as a flat sequence.  hold_shaped_grid_state is the case of one value
// per node.
PyResult<std::optional<HeldF64>> hold_node_values(PyObject* object, std::span<const std::size_t> extents,
                                                  std::span<const std::vector<std::size_t>> shapes,
                                                  std::string_view name);
// shaped_grid_state, or flat() for an object it leaves to the caller.
template <class Flat>
PyResult<std::vector<double>> grid_state(PyObject* object, std::span<const std::size_t> extents, std::string_view name,
                                         Flat&& flat) {
  PyResult<std::optional<std::vector<double>>> shaped = shaped_grid_state(object, extents, name);
  if (!shaped.ok()) return std::move(shaped).error();
  if (shaped.value()) return std::move(*shaped.value());
  return flat();
}
// Flat values of `g` on a grid of `extents` with x fastest; a 2-D array is
// flattened in column-major order through its `ravel(order="F")`.  An object
// that is neither is TypeError grid_floats_wanted("g", ...).
PyResult<std::vector<double>> extract_grid_values(PyObject* g, std::span<const std::size_t> extents);
// The same for an argument of another name, with its own texts: GridMismatch
// `flat_length` when the flat conversion has the wrong length; TypeError
// `not_floats` when the object has no `ravel` method or the ravelled object
// does not convert; the errors of the `ravel` call (and of a lookup failing
// otherwise than by a missing attribute) unchanged; GridMismatch
// `ravel_length` when it has the wrong length.  `size` may exceed every array
// size.
struct GridValuesTexts {
  const char* flat_length;
  std::string not_floats;
  const char* ravel_length;
};
PyResult<std::vector<double>> extract_grid_values(PyObject* g, const ExtentProduct& size, const GridValuesTexts& texts);

}  // namespace quorvane::py
