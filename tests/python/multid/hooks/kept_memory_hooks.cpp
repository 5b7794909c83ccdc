// Test-only extension module `_quorvane_kept_memory_hooks`, built with the test
// suite: the counters of the store in which the grid heat classes keep memory
// between calls, the count of tap tables built, and the allocator's own count
// of the bytes in use.
//
// This module links a store of its own; the module's store is reached through
// the memory handler of a result array (its context, KeptMemoryAccess), so
// every function takes such an array first.
#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "binding/quorvane_error.hpp"
#include "multid/result_memory.hpp"
#include "hook_module.hpp"

namespace quorvane::py::kept_memory_hooks {

namespace {

// The store's operations from `array`'s handler, or a TypeError when the
// array's memory does not come from the result handler.
PyResult<const KeptMemoryAccess*> access_of(PyObject* array) {
  if (!PyArray_Check(array)) return PendingError::type_error("expected a result array of quorvane");
  PyObject* capsule = PyArray_HANDLER(reinterpret_cast<PyArrayObject*>(array));
  if (capsule == nullptr || !PyCapsule_IsValid(capsule, "mem_handler"))
    return PendingError::type_error("the array has no memory handler");
  auto* handler = static_cast<PyDataMem_Handler*>(PyCapsule_GetPointer(capsule, "mem_handler"));
  if (handler == nullptr) return PendingError::fetch();
  if (std::strcmp(handler->name, kResultHandlerName) != 0)
    return PendingError::type_error("the array's memory is not from the result handler");
  return static_cast<const KeptMemoryAccess*>(handler->allocator.ctx);
}

// store_counters(array) -> dict: kept_bytes, kept_entries, taken, missed,
// released, released_bytes, unowned, owners_released, owners,
// claimed_slots and cap_bytes of the module's store.
constexpr Param kArrayParams[] = {{"array"}};
constexpr ArgSpec kCounters{nullptr, "store_counters", kArrayParams};
PyResult<Ref> store_counters(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const KeptMemoryAccess* access, access_of(args.get(0)));
  const KeptMemory::Counters c = access->counters();
  Ref d = Ref::steal(Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "kept_bytes", c.kept_bytes,
                                   "kept_entries", c.kept_entries, "taken", c.taken, "missed", c.missed, "released",
                                   c.released, "released_bytes", c.released_bytes, "unowned", c.unowned,
                                   "owners_released", c.owners_released, "owners", c.owners, "claimed_slots",
                                   c.claimed_slots, "cap_bytes", access->cap_bytes()));
  if (!d) return PendingError::fetch();
  return d;
}

// tap_tables_built(array) -> int: the tap tables the module has built so far
// (a call whose tables are kept builds none).
constexpr ArgSpec kTablesBuilt{nullptr, "tap_tables_built", kArrayParams};
PyResult<Ref> tap_tables_built(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const KeptMemoryAccess* access, access_of(args.get(0)));
  return Ref::steal(PyLong_FromUnsignedLongLong(access->tap_tables_built()));
}

// set_store_cap(array, cap_bytes) -> the previous cap; the store releases
// down to the new one at once.
constexpr Param kCapParams[] = {{"array"}, {"cap_bytes"}};
constexpr ArgSpec kSetCap{nullptr, "set_store_cap", kCapParams};
PyResult<Ref> set_store_cap(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const KeptMemoryAccess* access, access_of(args.get(0)));
  QV_PY_ASSIGN(const std::size_t cap, args.usize(1));
  const std::uint64_t previous = access->cap_bytes();
  access->set_cap_bytes(cap);
  return Ref::steal(PyLong_FromUnsignedLongLong(previous));
}

// malloc_in_use() -> int: the bytes malloc has handed out and not yet taken
// back, in its arenas and in mapped chunks (mallinfo2), over all threads.
PyResult<Ref> malloc_in_use(PyObject*) {
  const struct mallinfo2 m = mallinfo2();
  return Ref::steal(PyLong_FromSize_t(m.uordblks + m.hblkhd));
}

PyMethodDef kFunctions[] = {
    fastcall_method<kCounters, &store_counters>("store_counters", "store_counters(array)\n--\n\n"),
    fastcall_method<kSetCap, &set_store_cap>("set_store_cap", "set_store_cap(array, cap_bytes)\n--\n\n"),
    fastcall_method<kTablesBuilt, &tap_tables_built>("tap_tables_built", "tap_tables_built(array)\n--\n\n"),
    noargs_method<&malloc_in_use>("malloc_in_use", "malloc_in_use()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) noexcept {
  return hooks::exec_hook_module(module, kFunctions);
}

}  // namespace

}  // namespace quorvane::py::kept_memory_hooks

QV_HOOK_MODULE(_quorvane_kept_memory_hooks, "Test hooks of the store of memory kept between calls.", quorvane::py::kept_memory_hooks::exec_module)
