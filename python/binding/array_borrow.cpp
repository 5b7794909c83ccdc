#include "binding/array_borrow.hpp"

#include <mutex>
#include <vector>

#include "foundation/fork_safe.hpp"

namespace quorvane::py {

namespace {

struct Entry {
  std::uint64_t id;
  const void* owner;  // the object that owns the memory
  std::uintptr_t lo;  // [lo, hi) byte range
  std::uintptr_t hi;
  bool exclusive;
};

// Taken by threads with or without the interpreter lock, and by a fork
// (foundation/fork_safe.hpp); both made while the module is loaded.
ForkSafeMutex g_registry_mutex{"array borrows"};
std::vector<Entry> g_registry;
std::uint64_t g_next_id = 1;

// The object at the end of the base chain that is not itself an ndarray view.
const void* memory_owner(PyArrayObject* array) {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  while (PyArray_Check(current)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr) break;
    current = base;
  }
  return current;
}

// Byte range covered by the array's elements (empty arrays cover nothing).
void byte_range(PyArrayObject* array, std::uintptr_t& lo, std::uintptr_t& hi) {
  const auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
  lo = hi = start;
  if (PyArray_SIZE(array) == 0) return;
  std::intptr_t low = 0, high = 0;
  for (int d = 0; d < PyArray_NDIM(array); ++d) {
    const std::intptr_t extent = static_cast<std::intptr_t>(PyArray_DIM(array, d) - 1) * PyArray_STRIDE(array, d);
    if (extent < 0)
      low += extent;
    else
      high += extent;
  }
  lo = start + static_cast<std::uintptr_t>(low);
  hi = start + static_cast<std::uintptr_t>(high) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
}

}  // namespace

bool ArrayBorrow::try_acquire(PyArrayObject* array, bool exclusive, ArrayBorrow& out) {
  Entry e{0, memory_owner(array), 0, 0, exclusive};
  byte_range(array, e.lo, e.hi);
  std::lock_guard<ForkSafeMutex> lock(g_registry_mutex);
  for (const Entry& held : g_registry) {
    if (held.owner != e.owner || held.hi <= e.lo || e.hi <= held.lo) continue;
    if (exclusive || held.exclusive) return false;
  }
  e.id = g_next_id++;
  g_registry.push_back(e);
  out.release();
  out.id_ = e.id;
  return true;
}

void ArrayBorrow::release() noexcept {
  if (id_ == 0) return;
  std::lock_guard<ForkSafeMutex> lock(g_registry_mutex);
  for (std::size_t k = 0; k < g_registry.size(); ++k)
    if (g_registry[k].id == id_) {
      g_registry[k] = g_registry.back();
      g_registry.pop_back();
      break;
    }
  id_ = 0;
}

std::size_t active_array_borrows() noexcept {
  std::lock_guard<ForkSafeMutex> lock(g_registry_mutex);
  return g_registry.size();
}

}  // namespace quorvane::py
