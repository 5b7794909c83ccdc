// Vectors of L doubles for the vectorised stencil loops (GCC vector
// extensions: every operation is the IEEE operation of each lane, so a lane
// computes what the scalar code computes).  L = 1 is the scalar double.
#pragma once

namespace quorvane {

template <int L>
struct DoubleLanes;
template <>
struct DoubleLanes<1> {
  using type = double;
};
template <>
struct DoubleLanes<2> {
  using type = double __attribute__((vector_size(16)));
};
template <>
struct DoubleLanes<4> {
  using type = double __attribute__((vector_size(32)));
};
template <>
struct DoubleLanes<8> {
  using type = double __attribute__((vector_size(64)));
};

}  // namespace quorvane
