#include "multid/result_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

std::mutex g_kept_mutex;
std::deque<Block>& kept() {
  static std::deque<Block> blocks;  // oldest first
  return blocks;
}

void* result_malloc(void*, std::size_t size) {
  if (size >= kKeptBlockMin) {
    std::lock_guard<std::mutex> lk(g_kept_mutex);
    std::deque<Block>& blocks = kept();
    for (auto it = blocks.end(); it != blocks.begin();) {
      --it;
      if (it->size == size) {
        void* p = it->p;
        blocks.erase(it);
        return p;
      }
    }
  }
  void* p = std::malloc(size == 0 ? 1 : size);
#ifdef MADV_HUGEPAGE
  // As NumPy's own handler does for blocks of 4 MiB and more: the aligned
  // interior in huge pages, so that its first touch takes few faults.
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  if (p != nullptr && size >= (std::size_t{1} << 22)) {
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
  return p;
}

void* result_calloc(void*, std::size_t count, std::size_t size) { return std::calloc(count, size); }

void* result_realloc(void*, void* p, std::size_t size) { return std::realloc(p, size == 0 ? 1 : size); }

void result_free(void*, void* p, std::size_t size) {
  if (p == nullptr) return;
  if (size >= kKeptBlockMin) {
    void* oldest = nullptr;
    {
      std::lock_guard<std::mutex> lk(g_kept_mutex);
      std::deque<Block>& blocks = kept();
      blocks.push_back(Block{p, size});
      if (blocks.size() > kKeptBlocks) {
        oldest = blocks.front().p;
        blocks.pop_front();
      }
    }
    std::free(oldest);
    return;
  }
  std::free(p);
}

PyDataMem_Handler g_handler = {
    "quorvane_result_memory", 1, {nullptr, result_malloc, result_calloc, result_realloc, result_free}};

// The handler's capsule, made once and kept for the life of the process
// (every array made through it holds a reference too).
PyResult<PyObject*> handler_capsule() {
  static PyObject* capsule = nullptr;
  if (capsule == nullptr) {
    capsule = PyCapsule_New(&g_handler, "mem_handler", nullptr);
    if (capsule == nullptr) return PendingError::fetch();
  }
  return capsule;
}

}  // namespace

PyResult<Ref> new_result_array(std::size_t n) {
  QV_PY_ASSIGN(PyObject* handler, handler_capsule());
  Ref previous = Ref::steal(PyDataMem_SetHandler(handler));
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

std::size_t kept_result_blocks() noexcept {
  std::lock_guard<std::mutex> lk(g_kept_mutex);
  return kept().size();
}

}  // namespace quorvane::py
