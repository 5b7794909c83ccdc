/*
 * Converts Python grid arguments into float64 values laid out for a tensor grid, and builds the
 * texts that refuse wrong counts and shapes. hold_node_values matches an N-D NumPy array's shape
 * against the node extents followed by each allowed per-node shape. It then records extents and
 * byte strides in a GridElements, so the values can be read later by index. hold_shaped_grid_state
 * and shaped_grid_state narrow this to one value per node, the latter reading at once.
 * extract_grid_values tries a flat conversion first and falls back to `ravel(order="F")`.
 * extent_product keeps an exact decimal product beside a size_t one that records overflow, so
 * messages can show lengths no array could have.
 */
#include "module/convert_grids.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "binding/quorvane_error.hpp"
#include "module/convert_detail.hpp"

namespace quorvane::py {

namespace {

// The values of `held`, read at once with the interpreter lock (no hook is
// installed, so the read's polls never stop it).
PyResult<std::vector<double>> take_with_lock(HeldF64& held) {
  // Starts from an empty vector so the Result holds a value before the try; a bad_alloc during
  // take() becomes a MemoryError instead of a C++ exception leaving the function.
  Result<std::vector<double>> values = std::vector<double>{};
  try {
    values = held.take();
  } catch (const std::bad_alloc&) {
    return PendingError::memory_error();
  }
  if (!values.ok()) return core_error_to_py(values.error());
  return std::move(values).value();
}

}  // namespace

PyResult<std::optional<HeldF64>> hold_node_values(PyObject* given, std::span<const std::size_t> extents,
                                                  std::span<const std::vector<std::size_t>> shapes,
                                                  std::string_view name) {
  using Shaped = std::optional<HeldF64>;
  // A non-array, or an array of zero or one dimension, gives none, and the caller reads it as a
  // flat sequence.
  if (!PyArray_Check(given) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(given)) <= 1) return Shaped{};
  // A masked array is read by the rule of the flat converters: its data when
  // nothing is masked, else refused.
  QV_PY_ASSIGN(const Ref plain, replace_failure(unmasked(given), [&] {
                 return PendingError::type_error(std::string(name) + " is a masked array");
               }));
  PyObject* object = plain.get();
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  const int nd = PyArray_NDIM(a);
  // Checked before the dtype filter below, which would otherwise hand a complex array back to the
  // caller as none.
  if (PyArray_ISCOMPLEX(a))
    return PendingError::complex_refused(std::string(name) + " must be real, got a complex array");
  // Strings, objects and the like keep the caller's own refusal.
  if (!PyArray_ISBOOL(a) && !PyArray_ISINTEGER(a) && !PyArray_ISFLOAT(a)) return Shaped{};
  std::vector<std::size_t> shape(static_cast<std::size_t>(nd));
  for (int d = 0; d < nd; ++d) shape[static_cast<std::size_t>(d)] = static_cast<std::size_t>(PyArray_DIM(a, d));
  const auto full_shape = [&](const std::vector<std::size_t>& per_node) {
    std::vector<std::size_t> f(extents.begin(), extents.end());
    f.insert(f.end(), per_node.begin(), per_node.end());
    return f;
  };
  // Every per-node shape is compared, so when two give the same full shape the later one in
  // `shapes` is the match.
  const std::vector<std::size_t>* matched = nullptr;
  for (const std::vector<std::size_t>& per_node : shapes)
    if (full_shape(per_node) == shape) matched = &per_node;
  // The expected text lists each full shape followed by " or ", then the flat length of the first
  // per-node shape: extents (6, 8) with shapes (4,) and (2, 2) give flat length 6 x 8 x 4 = 192.
  if (matched == nullptr) {
    std::string expected;
    for (const std::vector<std::size_t>& per_node : shapes)
      expected += convert_detail::shape_text(full_shape(per_node)) + " or ";
    std::vector<std::size_t> flat(extents.begin(), extents.end());
    if (!shapes.empty()) flat.insert(flat.end(), shapes.front().begin(), shapes.front().end());
    return make_py_error(ReportKind::GridMismatch, std::string(name) + " has shape " +
                                                       convert_detail::shape_text(shape) + ", expected " + expected +
                                                       "flat length " + extent_product(flat).shown());
  }
  // Any real dtype, byte order and strides: read through a float64 view of
  // the same shape (the array itself when it already is one).
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  if (f64 == nullptr) return PendingError::fetch();
  // Depth limits nd..nd keep the dimension count, FORCECAST allows the cast from bool or integer,
  // and ALIGNED makes direct element reads valid; PyArray_FromAny consumes the descriptor
  // reference, so f64 is not released here.
  Ref values = Ref::steal(PyArray_FromAny(object, f64, nd, nd, NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
  if (!values) return PendingError::fetch();
  auto* v = reinterpret_cast<PyArrayObject*>(values.get());
  // Read order: a node's values (the last axis fastest), then the node axes
  // from axis 0.
  const std::size_t node_axes = extents.size(), value_axes = matched->size();
  // For extents (6, 8) with per-node shape (2, 2), the slots become extents [2, 2, 6, 8] with the
  // strides of axes 3, 2, 0, 1, giving flat index c + 4*(i + 6*j).
  GridElements g;
  g.data = static_cast<const char*>(PyArray_DATA(v));
  std::size_t slot = 0;
  // `d-- > 0` walks d from value_axes - 1 down to 0; for one value per node (empty shape) it adds
  // no slot.
  for (std::size_t d = value_axes; d-- > 0; ++slot) {
    g.extents[slot] = (*matched)[d];
    g.strides[slot] = PyArray_STRIDE(v, static_cast<int>(node_axes + d));
  }
  for (std::size_t d = 0; d < node_axes; ++d, ++slot) {
    g.extents[slot] = extents[d];
    g.strides[slot] = PyArray_STRIDE(v, static_cast<int>(d));
  }
  ArrayBorrow borrow;
  // With the borrow acquired, the array is kept with its layout so take() can read it later.
  if (ArrayBorrow::try_acquire(v, false, borrow)) return Shaped(HeldF64(std::move(values), std::move(borrow), g));
  // Held exclusively by another call: read now, with the lock.
  HeldF64 unregistered(std::move(values), ArrayBorrow{}, g);
  QV_PY_ASSIGN(std::vector<double> read, take_with_lock(unregistered));
  return Shaped(HeldF64(std::move(read)));
}

PyResult<std::optional<HeldF64>> hold_shaped_grid_state(PyObject* given, std::span<const std::size_t> extents,
                                                        std::string_view name) {
  // An empty per-node shape means one value per node, so the array's shape must equal `extents`
  // exactly.
  static const std::vector<std::size_t> kOneValue{};
  return hold_node_values(given, extents, std::span<const std::vector<std::size_t>>(&kOneValue, 1), name);
}

PyResult<std::optional<std::vector<double>>> shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                               std::string_view name) {
  using Shaped = std::optional<std::vector<double>>;
  QV_PY_ASSIGN(std::optional<HeldF64> held, hold_shaped_grid_state(object, extents, name));
  // None passes through so grid_state can fall back to its flat reader.
  if (!held) return Shaped{};
  QV_PY_ASSIGN(std::vector<double> values, take_with_lock(*held));
  return Shaped(std::move(values));
}

PyResult<std::vector<double>> extract_grid_values(PyObject* g, const ExtentProduct& size, const GridValuesTexts& texts) {
  // Also true when the product overflowed size_t, since no vector can have that length.
  const auto wrong_length = [&](const std::vector<double>& v) { return !size.fits || v.size() != size.value; };
  // A sequence or a 1-D array succeeds here; only a failed conversion goes on to the ravel path.
  PyResult<std::vector<double>> flat = extract_f64_sequence(g);
  if (flat.ok()) {
    if (wrong_length(flat.value())) return make_py_error(ReportKind::GridMismatch, texts.flat_length);
    return flat;
  }
  // An error marked to propagate is returned unchanged, without trying ravel.
  if (flat.error().propagates()) return flat;
  // Complex values and masked entries stay refused whatever the layout; a 2-D
  // array (the shape refusal) is read column-major below.
  if (flat.error().refuses_values()) return kept_refusal_of(flat.error(), PendingError::type_error(texts.not_floats));
  // Rows of a 2-D array do not convert to floats: flatten column-major (x fastest).
  // An object without a ravel method (a str, None, a dict, a generator, nested
  // lists) is not grid values at all.
  Ref ravel = Ref::steal(PyObject_GetAttrString(g, "ravel"));
  if (!ravel) {
    // A lookup failure other than AttributeError stays pending and is fetched as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PendingError::fetch();
    PyErr_Clear();
    return PendingError::type_error(texts.not_floats);
  }
  Ref noargs = Ref::steal(PyTuple_New(0));
  if (!noargs) return PendingError::fetch();
  // order="F" makes axis 0 (x) vary fastest, matching the flat layout value[i + n0*j].
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "order", "F"));
  if (!kwargs) return PendingError::fetch();
  Ref flattened = Ref::steal(PyObject_Call(ravel.get(), noargs.get(), kwargs.get()));
  if (!flattened) return PendingError::fetch();
  // Any failure to convert the ravelled object becomes the not_floats TypeError.
  PyResult<std::vector<double>> r = replace_failure(extract_f64_sequence(flattened.get()),
                                                    [&] { return PendingError::type_error(texts.not_floats); });
  if (!r.ok()) return r;
  if (wrong_length(r.value())) return make_py_error(ReportKind::GridMismatch, texts.ravel_length);
  return r;
}

PyResult<std::vector<double>> extract_grid_values(PyObject* g, std::span<const std::size_t> extents) {
  const ExtentProduct size = extent_product(extents);
  // The three texts are, in order, flat_length, not_floats and ravel_length.
  const GridValuesTexts texts{"g flat length does not match grid size", grid_floats_wanted("g", size),
                              "g length does not match grid size after ravel"};
  return extract_grid_values(g, size, texts);
}

std::string grid_length_text(std::string_view name, std::size_t length, const ExtentProduct& grid) {
  return std::string(name) + " has " + format_counted(length, "value", "values") + "; " + grid.grid_nodes();
}

std::string axis_nodes_text(std::size_t axis, std::size_t n) {
  static constexpr const char* kAxes[] = {"the x axis has ", "the y axis has ", "the z axis has "};
  // `axis` indexes both three-entry tables, so it must be 0, 1 or 2.
  return std::string(kAxes[axis]) + kAxisCountNames[axis] + " = " + format_integer(n) + " nodes";
}

std::string node_values_takes(std::span<const std::size_t> extents, std::size_t m) {
  const ExtentProduct nodes = extent_product(extents);
  std::vector<std::size_t> all(extents.begin(), extents.end());
  all.push_back(m);
  // For extents {6, 8} and m = 4 this gives "it takes 4 per node, 192 for the grid's 6 x 8 = 48
  // nodes"; one axis prints only its count.
  const std::string grid = extents.size() == 1 ? nodes.shown() : nodes.factors + " = " + nodes.shown();
  return "it takes " + format_integer(m) + " per node, " + extent_product(all).shown() + " for the grid's " + grid +
         " nodes";
}

std::string node_values_length_text(std::string_view name, std::size_t length, std::span<const std::size_t> extents,
                                    std::size_t m) {
  return std::string(name) + " has " + format_counted(length, "value", "values") + "; " +
         node_values_takes(extents, m);
}

PendingError grid_count_error(const CoreError& error, std::string_view name, bool axis) {
  // A DomainViolation with count 2 and c equal to 1.0 is taken as the length-mismatch case, its a
  // and b formatted into the text with `name`.
  if (error.kind == ErrorKind::DomainViolation && error.count == 2 && error.c == 1.0)
    return make_py_error(ReportKind::GridMismatch, length_mismatch_text(error.text, format_shortest(error.a), name,
                                                                        format_shortest(error.b)));
  // strcmp compares the text's contents, so any other DomainViolation, and every other kind, goes
  // through core_error_to_py unchanged.
  if (error.kind != ErrorKind::DomainViolation || std::strcmp(error.text, kTooFewNodes) != 0) return core_error_to_py(error);
  return make_py_error(ReportKind::GridMismatch, std::string(name) + " = " + format_shortest(error.a) +
                                                     (axis ? "; every axis needs at least 4 nodes"
                                                           : "; the grid needs at least 4 nodes"));
}

PyResult<Grid1D<double>> named_grid(double lo, double hi, std::size_t n, std::string_view name, bool axis,
                                    BoundaryPolicy<double> boundary) {
  Result<Grid1D<double>> grid = Grid1D<double>::create(lo, hi, n, boundary);
  if (!grid.ok()) return grid_count_error(grid.error(), name, axis);
  return grid.value();
}

ExtentProduct extent_product(std::span<const std::size_t> extents) {
  ExtentProduct out;
  // Base-1e9 limbs, least significant first: the exact product of any number
  // of 64-bit factors.
  std::vector<std::uint64_t> limbs{1};
  out.value = 1;
  for (const std::size_t e : extents) {
    // After the first overflow, `value` is no longer updated; only the limbs stay exact. For
    // {4294967296, 4294967296}, fits ends false while the text is 18446744073709551616.
    if (out.fits && __builtin_mul_overflow(out.value, e, &out.value)) out.fits = false;
    unsigned __int128 carry = 0;
    for (std::uint64_t& limb : limbs) {
      // A limb below 1e9 times a 64-bit factor plus the carry stays well within 128 bits.
      const unsigned __int128 v = static_cast<unsigned __int128>(limb) * e + carry;
      limb = static_cast<std::uint64_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint64_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  }
  // Factors are joined with " x ", as in "6 x 8"; empty extents leave them empty.
  for (const std::size_t e : extents) out.factors += (out.factors.empty() ? "" : " x ") + format_integer(e);
  out.text = std::to_string(limbs.back());
  // Limbs below the top are padded to nine digits: limbs {5, 2} print "2000000005".
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    const std::string part = std::to_string(limbs[k]);
    out.text += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

std::string grid_floats_wanted(std::string_view name, const ExtentProduct& grid) {
  return floats_wanted(name, grid.shown(), grid.grid_nodes());
}

}  // namespace quorvane::py
