#include "multid/result_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <sys/mman.h>

#include "multid/frozen_weights.hpp"

namespace quorvane::py {

namespace {

// A malloc'd block while the store keeps it.
class MallocBlock {
 public:
  explicit MallocBlock(void* p) noexcept : p_(p) {}
  MallocBlock(MallocBlock&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  MallocBlock& operator=(MallocBlock&&) = delete;
  ~MallocBlock() { std::free(p_); }
  void* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  void* p_;
};

void* result_malloc(void*, std::size_t size) {
  if (size >= kKeptBlockMin) {
    if (std::optional<MallocBlock> kept = kept_memory().take<MallocBlock>(size)) return kept->release();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    // Memory kept for later calls gives way before an allocation fails.
    kept_memory().release_all();
    p = std::malloc(size == 0 ? 1 : size);
  }
#ifdef MADV_HUGEPAGE
  // As NumPy's own handler does for blocks of 4 MiB and more: the aligned
  // interior in huge pages, so that its first touch takes few faults.
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (p != nullptr && size >= (std::size_t{1} << 22)) {
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
  return p;
}

void* result_calloc(void*, std::size_t count, std::size_t size) { return std::calloc(count, size); }

void* result_realloc(void*, void* p, std::size_t size) { return std::realloc(p, size == 0 ? 1 : size); }

// `size` is the size the block was allocated (or reallocated) with.  The
// store keeps the block while an instance claims blocks of that size
// (claim_result_memory), else releases it at once.
void result_free(void*, void* p, std::size_t size) {
  if (p == nullptr) return;
  if (size < kKeptBlockMin) {
    std::free(p);
    return;
  }
  kept_memory().keep(MallocBlock(p), size, size);
}

KeptMemoryAccess g_access{
    []() noexcept { return kept_memory().counters(); },
    []() noexcept { return kept_memory().cap_bytes(); },
    [](std::uint64_t cap) noexcept { kept_memory().set_cap_bytes(cap); },
    []() noexcept { return tap_tables_built(); },
};

PyDataMem_Handler make_handler() noexcept {
  PyDataMem_Handler h{};
  std::strncpy(h.name, kResultHandlerName, sizeof h.name - 1);
  h.version = 1;
  h.allocator = PyDataMemAllocator{&g_access, result_malloc, result_calloc, result_realloc, result_free};
  return h;
}

PyDataMem_Handler g_handler = make_handler();

// The handler's capsule, made once (with the lock held) and never released:
// the handler lives as long as the process, like the arrays it serves.
PyResult<Ref> handler_capsule() {
  static PyObject* capsule = nullptr;
  if (capsule == nullptr) {
    capsule = PyCapsule_New(&g_handler, "mem_handler", nullptr);
    if (capsule == nullptr) return PendingError::fetch();
  }
  return Ref::ref(capsule);
}

}  // namespace

void claim_result_memory(KeptMemory::Owner& owner, std::size_t n) noexcept {
  std::uint64_t bytes = 0;
  if (n == 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(n), sizeof(double), &bytes)) return;
  if (bytes >= kKeptBlockMin) owner.store().claim<MallocBlock>(bytes, owner);
}

PyResult<Ref> new_result_array(std::size_t n) {
  QV_PY_ASSIGN(Ref capsule, handler_capsule());
  Ref previous = Ref::steal(PyDataMem_SetHandler(capsule.get()));
  if (!previous) return PendingError::fetch();
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  std::optional<PendingError> failed;
  if (!arr) failed.emplace(PendingError::fetch());
  Ref restored = Ref::steal(PyDataMem_SetHandler(previous.get()));
  if (failed) return std::move(*failed);
  if (!restored) return PendingError::fetch();
  return arr;
}

}  // namespace quorvane::py
