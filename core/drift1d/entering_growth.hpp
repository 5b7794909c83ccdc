// Under the linear boundary policy, the refusal of an evolution whose answer
// overflows because the data entering at an end grow there.
#pragma once

#include "drift1d/shift1d.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr const char* kEnteringOverflow =
    "the result overflows: under the linear boundary the data entering at an end grow past the largest double "
    "by the end of the evolution";

// Under the linear policy, refuses (NanInf, kEnteringOverflow) an evolution
// of u over time t by the shift kernel whose answer certainly overflows: at
// an end where data enter, the far-field problem's end value and slope follow
// u' = b_e p + c_e u, p' = (b'_e + c_e) p + c'_e u (the lines of b and c
// there), whose larger rate lambda carries the entering data, or at least
// the rounding of the values' size (2^-52 max|u|), beyond the largest double
// with a margin of e^20.  Evolutions that this does not refuse may still
// overflow; the step loops then report it when it happens.  The adaptive
// integrator calls it before its first attempt, whose many small steps would
// otherwise run to the overflow.
Status check_entering_growth(const ShiftChernoff1D& kernel, double t, const GridFn1D<double>& u);

}  // namespace quorvane
