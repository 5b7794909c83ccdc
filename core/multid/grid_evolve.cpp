/*
 * Passes over a whole state array that only read or copy it, each split into ranges on the worker
 * pool by parallel_ranges.
 */
#include "multid/grid_evolve.hpp"

#include <atomic>
#include <cstring>
#include <span>

#include "foundation/parallel1d.hpp"

namespace quorvane::detail {

std::size_t first_non_finite_parallel(const double* v, std::size_t n) {
  std::atomic<std::size_t> first{n};
  parallel_ranges(n, kStatePassMinPerWorker, [&](std::size_t begin, std::size_t end) {
    if (begin >= first.load(std::memory_order_relaxed)) return;  // an earlier range has one
    const std::size_t i = begin + first_non_finite(std::span<const double>(v + begin, end - begin));
    if (i == end) return;
    std::size_t seen = first.load(std::memory_order_relaxed);
    // Lowers first to i only while i is smaller, retrying when another range stored meanwhile, so
    // the least bad index wins whatever order ranges finish in.
    while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  });
  return first.load();
}

void copy_parallel(double* dst, const double* src, std::size_t n) {
  parallel_ranges(n, kStatePassMinPerWorker, [&](std::size_t begin, std::size_t end) {
    std::memcpy(dst + begin, src + begin, (end - begin) * sizeof(double));
  });
}

}  // namespace quorvane::detail
