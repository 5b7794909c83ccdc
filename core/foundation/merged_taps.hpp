// The taps of a row that meet at one key (a node, an offset) merged into
// one weight, in the order they first come.
#pragma once

#include <array>
#include <cstddef>

namespace quorvane {

// Adds w to the weight of `key` among the first `count` entries of keys and
// weights, or appends it as a new entry (count grows).  The caller keeps
// count below N.
template <class Key, class Weight, std::size_t N>
void merge_or_append(std::array<Key, N>& keys, std::array<Weight, N>& weights, std::size_t& count, Key key,
                     Weight w) {
  for (std::size_t k = 0; k < count; ++k)
    if (keys[k] == key) {
      weights[k] += w;
      return;
    }
  keys[count] = key;
  weights[count] = w;
  ++count;
}

}  // namespace quorvane
