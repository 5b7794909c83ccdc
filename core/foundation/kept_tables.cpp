#include "foundation/kept_tables.hpp"

#include <sys/mman.h>

#include <new>

namespace quorvane {

namespace {

// From this size a table is mapped from the system (its own pages, as
// malloc would map a block this large anyway).
constexpr std::size_t kMappedTableBytes = std::size_t{1} << 20;

}  // namespace

TableRows::TableRows(std::size_t count) : size_(count) {
  if (count > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(double);
  if (bytes < kMappedTableBytes) {
    values_ = new double[count];
    return;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  values_ = static_cast<double*>(p);
  mapped_ = true;
}

TableRows::~TableRows() { release(); }

void TableRows::release() noexcept {
  if (values_ == nullptr) return;
  if (mapped_) {
    munmap(values_, size_ * sizeof(double));
  } else {
    delete[] values_;
  }
  values_ = nullptr;
}

}  // namespace quorvane
