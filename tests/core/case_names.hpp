// Names for the cases of a parametrised table that are best told apart by the
// text they are about (a number as printed, a keyword as typed), so that a
// failing case names itself: "Table/ShortestForm.Renders/minus2_5eminus160".
#pragma once

#include <cctype>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/dual.hpp"

namespace quorvane::testing {

// `text` spelled in the letters, digits and underscores of a GoogleTest name:
// letters and digits kept, '-' spelled "minus", '+' "plus", a blank "blank",
// any other character '_'.
inline std::string identifier(std::string_view text) {
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
      name += c;
    else if (c == '-')
      name += "minus";
    else if (c == '+')
      name += "plus";
    else if (c == ' ')
      name += "blank";
    else
      name += '_';
  }
  return name;
}

// A number in its shortest round-trip form ("0.9", "1.6e+10", "-inf").
inline std::string shortest(double x) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, x);
  return std::string(text, static_cast<std::size_t>(r.ptr - text));
}

// The name of a case about `text`: its identifier; the empty text is "empty",
// and a text of digits alone starts with "n" ("n4096"), since CTest reads a
// name of digits as the case's index and shows its bytes instead.
inline std::string case_name(std::string_view text) {
  if (text.empty()) return "empty";
  std::string name = text.find_first_not_of("0123456789") == std::string_view::npos ? "n" : "";
  name += identifier(text);
  return name;
}
inline std::string case_name(double x) { return case_name(shortest(x)); }

// The name generator of a typed suite over the float types: "f32", "f64",
// "Dual_f64", "Dual_Dual_f64".
struct FloatTypeNames {
  template <class F>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<F, float>)
      return "f32";
    else if constexpr (std::is_same_v<F, double>)
      return "f64";
    else
      return "Dual_" + GetName<decltype(F{}.value)>(0);
  }
};

}  // namespace quorvane::testing
