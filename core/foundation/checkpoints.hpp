// Sizing of the reverse sweeps that keep checkpoints instead of every state:
// a checkpoint every ceil(sqrt(N)) steps in the forward pass, each segment
// recomputed once from its checkpoint in the backward pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane {

// a·b + c in std::size_t, or std::bad_alloc when it does not fit (sizes of
// the reverse sweeps' working sets, refused before allocating).
std::size_t checked_mul_add(std::size_t a, std::size_t b, std::size_t c);

// Checkpoint spacing of a reverse sweep over N steps: ⌈√N⌉ (1 for N = 0).
std::uint64_t checkpoint_spacing(std::uint64_t n_steps);

}  // namespace quorvane
