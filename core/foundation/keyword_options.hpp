// Parsers of the keyword strings that select options across the Python surface.
//
// Each parser refuses everything it does not know with one fixed message and
// kind (an ErrorReport); on success it yields the option.  Pure text handling,
// no interpreter involved.
//   boundary: ASCII-lowercased, then "reflect" | "zero" | "periodic" | "linear"
//   path:     exact "chebyshev" | "lanczos" | "implicit"
//   dtype:    exact "f64" | "f32"
//   kernel:   exact "heat2" | "heat4" | "heat6" | "drift" | "shift"
//   conservative boundary: ASCII-lowercased, then "neumann" (Clamp) |
//             "dirichlet:<number>" (Constant with that value, non-finite allowed)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/boundary.hpp"
#include "foundation/error_kind.hpp"

namespace quorvane {

// An option value or the report of why the text was refused.
template <class T>
class [[nodiscard]] OptionResult {
 public:
  OptionResult(T value) : value_(std::move(value)) {}
  OptionResult(ErrorReport error) : error_(std::move(error)) {}
  bool ok() const noexcept { return !error_.has_value(); }
  const T& value() const { return value_; }
  const ErrorReport& error() const { return *error_; }

 private:
  T value_{};
  std::optional<ErrorReport> error_;
};

// How the exponential of a symmetric operator is computed.  The tolerance is
// passed to the exponential action separately.
struct ExpmvPath {
  enum class Tag : std::uint8_t { Chebyshev, Lanczos, Implicit };
  Tag tag = Tag::Chebyshev;
  std::uint32_t m_max = 0;                 // Lanczos: maximum Krylov dimension
  std::size_t n_steps = 0;                 // Implicit: backward-Euler sub-steps
  std::optional<std::size_t> cg_max_iter;  // Implicit: CG cap per sub-step, absent = solver's bound
};

enum class Dtype : std::uint8_t { F64, F32 };

enum class KernelName : std::uint8_t { Heat2, Heat4, Heat6, Drift, Shift };

OptionResult<BoundaryPolicy<double>> parse_boundary_policy(std::string_view text);
OptionResult<ExpmvPath> parse_expmv_path(std::string_view text, std::uint32_t m_max, std::size_t n_steps,
                                         std::optional<std::size_t> cg_max_iter);
OptionResult<Dtype> parse_dtype(std::string_view text);
OptionResult<KernelName> parse_kernel_name(std::string_view text);
OptionResult<BoundaryPolicy<double>> parse_conservative_boundary(std::string_view text);

// A whole text as a decimal number: an optional sign ('+' or '-'), then digits
// with an optional fraction and an optional exponent ("1", "-2.5", ".5", "3.",
// "1e-3", "+4E2"), or "inf", "infinity", "nan" (any case); no blanks, nothing
// after the number.  Correctly rounded; out of range gives +-inf or +-0.
std::optional<double> parse_decimal_float(std::string_view text);

// The text between double quotes with '"' and '\' backslash-escaped, \t \r \n
// \0 spelled out, and other control or invisible format characters as
// \u{hex} (lowercase, no leading zeros).  Input is UTF-8.
std::string quote_debug(std::string_view text);

}  // namespace quorvane
