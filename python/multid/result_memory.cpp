#include "multid/result_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <sys/mman.h>

namespace quorvane::py {

namespace {

struct Block {
  void* p;
  std::size_t size;
};

// A handler and the blocks it keeps; the handler's context points here.
struct KeptBlocks {
  PyDataMem_Handler handler;
  std::mutex m;
  std::deque<Block> blocks;  // oldest first

  ~KeptBlocks() {
    for (const Block& b : blocks) std::free(b.p);
  }
};

void* result_malloc(void* ctx, std::size_t size) {
  if (size >= kKeptBlockMin) {
    auto* kept = static_cast<KeptBlocks*>(ctx);
    std::lock_guard<std::mutex> lk(kept->m);
    for (auto it = kept->blocks.end(); it != kept->blocks.begin();) {
      --it;
      if (it->size == size) {
        void* p = it->p;
        kept->blocks.erase(it);
        return p;
      }
    }
  }
  void* p = std::malloc(size == 0 ? 1 : size);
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

void result_free(void* ctx, void* p, std::size_t size) {
  if (p == nullptr) return;
  if (size < kKeptBlockMin) {
    std::free(p);
    return;
  }
  auto* kept = static_cast<KeptBlocks*>(ctx);
  void* oldest = nullptr;
  {
    std::lock_guard<std::mutex> lk(kept->m);
    kept->blocks.push_back(Block{p, size});
    if (kept->blocks.size() > kKeptBlocks) {
      oldest = kept->blocks.front().p;
      kept->blocks.pop_front();
    }
  }
  std::free(oldest);
}

constexpr const char* kCapsuleName = "mem_handler";

void destroy_handler(PyObject* capsule) {
  auto* handler = static_cast<PyDataMem_Handler*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (handler == nullptr) {
    PyErr_Clear();
    return;
  }
  delete static_cast<KeptBlocks*>(handler->allocator.ctx);
}

}  // namespace

PyResult<ResultMemory> ResultMemory::create() {
  auto* kept = new KeptBlocks{{"quorvane_result_memory", 1, {nullptr, result_malloc, result_calloc, result_realloc, result_free}},
                              {},
                              {}};
  kept->handler.allocator.ctx = kept;
  Ref capsule = Ref::steal(PyCapsule_New(&kept->handler, kCapsuleName, &destroy_handler));
  if (!capsule) {
    delete kept;
    return PendingError::fetch();
  }
  return ResultMemory(std::move(capsule));
}

PyResult<Ref> ResultMemory::new_array(std::size_t n) const {
  Ref previous = Ref::steal(PyDataMem_SetHandler(capsule_.get()));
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
