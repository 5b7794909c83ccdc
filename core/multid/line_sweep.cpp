#include "multid/line_sweep.hpp"

namespace quorvane {

std::size_t strang_worker_count(std::size_t n, std::size_t processors) {
  return std::max<std::size_t>(1, std::min(n / 16, std::max<std::size_t>(processors, 1)));
}

std::size_t strang_worker_count(std::size_t n) { return strang_worker_count(n, query_available_threads()); }

ScratchPool<double>& line_worker_pool() {
  thread_local ScratchPool<double> pool;
  return pool;
}

namespace detail {

LineLayout line_layout(const Box& box, LineAxis axis) {
  if (axis == LineAxis::Y) return LineLayout{box.nx * box.nz, box.ny, box.nx, box.nx, box.nx * box.ny};
  return LineLayout{box.nx * box.ny, box.nz, box.nx * box.ny, box.nx, box.nx};
}

Blocks split_blocks(std::size_t count, std::size_t workers) {
  if (count == 0) return Blocks{0, 0};
  const std::size_t w = std::max<std::size_t>(workers, 1);
  const std::size_t per = count / w + (count % w != 0 ? 1 : 0);
  return Blocks{per, count / per + (count % per != 0 ? 1 : 0)};
}

}  // namespace detail
}  // namespace quorvane
