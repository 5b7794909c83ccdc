// Choice of Taylor degree and sub-step count for exp(tau*A)*v by a scaled,
// truncated Taylor series.
//
// For a matrix (or operator) A with ||A|| <= norm and a step tau, the action
// exp(tau*A)*v is computed as s sub-steps, each replacing v by
// sum_{k=0..m} (tau/s*A)^k v / k!.  A degree m is accurate to double
// precision while ||tau/s*A|| <= theta_m (the table below); among the rows
// that admit some s, the one with the fewest operator applications m*s wins.
//
// Errors: DomainViolation when no row admits a sub-step count that fits in
// 32 bits (norm*tau above 3.54*(2^32 - 1), infinite or NaN).  Running such a
// step anyway would give a series far outside its accurate range.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/result.hpp"

namespace quorvane {

struct ExpmvThetaRow {
  std::uint32_t m;  // Taylor degree
  double theta;     // largest admissible ||tau/s * A|| for degree m
};

// Rows in scan order (increasing m).
inline constexpr std::array<ExpmvThetaRow, 22> kExpmvThetaTable = {{
    {1, 2.22e-16},  {2, 2.581e-08}, {3, 1.386e-05}, {4, 0.0003397}, {5, 0.002401},
    {6, 0.009066},  {7, 0.02384},   {8, 0.04991},   {9, 0.08958},   {10, 0.1442},
    {11, 0.2142},   {12, 0.2996},   {13, 0.3998},   {14, 0.5139},   {15, 0.6411},
    {16, 0.7803},   {17, 0.9305},   {18, 1.091},    {19, 1.26},     {20, 1.438},
    {25, 2.429},    {30, 3.54},
}};

struct ExpmvParams {
  std::uint32_t s;  // number of equal sub-steps, >= 1
  std::uint32_t m;  // Taylor degree per sub-step
};

// (s, m) for the scaled norm x = norm * tau.  Ties in cost keep the smaller m;
// x <= 0 gives (1, 1).
Result<ExpmvParams> expmv_params(double norm, double tau);

}  // namespace quorvane
