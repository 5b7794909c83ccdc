// Reference node tables of the Chebyshev sampler.

#include "foundation/grid_chebyshev.hpp"

#include <array>
#include <bit>
#include <numbers>

#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// One table per m = 2^k, k = 3..9: t_i = cos(i*pi/m), i = 0..m.
struct ChebyshevTables {
  std::array<std::array<double, kChebyshevMaxM + 1>, 7> nodes{};
  ChebyshevTables() {
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const std::size_t m = std::size_t{8} << k;
      for (std::size_t i = 0; i <= m; ++i)
        nodes[k][i] = std::cos(static_cast<double>(i) * std::numbers::pi / static_cast<double>(m));
    }
  }
};

}  // namespace

const double* chebyshev_reference_nodes(std::size_t m) {
  static const ChebyshevTables tables;
  if (!chebyshev_m_valid(m)) panic("chebyshev_reference_nodes: m must be a power of two in [8, 512]");
  return tables.nodes[static_cast<std::size_t>(std::countr_zero(m)) - 3].data();
}

namespace {

// The tables are made while the library is loaded, by one thread: a fork can
// then never copy them half made (a child would wait for their guard for
// ever).
[[maybe_unused]] const double* const g_tables_at_load = chebyshev_reference_nodes(8);

}  // namespace

}  // namespace quorvane
