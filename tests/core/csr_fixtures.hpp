// Small dense matrices as compressed-row matrices, for the kernel tests.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/laplacian.hpp"

namespace quorvane::testing {

// The non-zero entries of a (row by row, columns increasing) as a
// GeneralSymmetric matrix.
inline Laplacian<double> dense_csr(const std::vector<std::vector<double>>& a) {
  std::vector<std::uint64_t> rp = {0};
  std::vector<std::uint32_t> ci;
  std::vector<double> v;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < a.size(); ++j)
      if (a[i][j] != 0.0) {
        ci.push_back(static_cast<std::uint32_t>(j));
        v.push_back(a[i][j]);
      }
    rp.push_back(ci.size());
  }
  return from_csr_parts(a.size(), rp, ci, v, LaplacianKind::GeneralSymmetric).value();
}

}  // namespace quorvane::testing
