/*
 * Turns option keywords into typed option values or refusal reports, and quotes text for those
 * reports. Each parser compares the text, some after ASCII lowercasing, against fixed keywords and
 * returns either the option or an ErrorReport built by refuse. quote_debug walks the text one
 * UTF-8 code point at a time through next_code_point and escapes control and invisible characters,
 * so a refusal shows exactly what was given. parse_decimal_float checks the whole text with
 * is_decimal_number before strtod_l converts it. parse_conservative_boundary relies on that check
 * for the Dirichlet value.
 */
#include "foundation/keyword_options.hpp"

#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace quorvane {

namespace {

// Decodes one UTF-8 code point starting at s[i]; advances i.  Malformed bytes
// decode as themselves (U+0080..U+00FF range), so nothing is lost.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Read as unsigned so the lead-byte range tests see 0x80..0xFF rather than negative chars; the
  // caller keeps i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    // Yields the six payload bits of a 10xxxxxx byte, or -1 past the end or on any other byte.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  int len = 1;
  char32_t cp = b0;
  // F0..F7 opens four bytes, other bytes from E0 up open three, and C0..DF opens two; lower bytes
  // stand alone.
  if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  if (len > 1) {
    for (int k = 1; k < len; ++k) {
      const int c = cont(static_cast<std::size_t>(k));
      // Only the lead byte is consumed, so the bytes after it are decoded afresh: "\xC3A" gives
      // U+00C3 and then 'A'.
      if (c < 0) {
        ++i;
        return b0;
      }
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | static_cast<char32_t>(c);
    }
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Control characters and the invisible formatting/separator characters that a
// reader could not see in a message.
bool needs_unicode_escape(char32_t c) {
  // The C0 and C1 control ranges, DEL included.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  return false;
}

ErrorReport refuse(ReportKind kind, std::string message) { return {kind, std::move(message)}; }

// A copy with A-Z lowercased and every other byte kept.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower;
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      // The original bytes are copied, not re-encoded, so a stray byte that needs no escape passes
      // through unchanged.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

OptionResult<BoundaryPolicy<double>> parse_boundary_policy(std::string_view text) {
  // Matching is case-insensitive ("Reflect" passes), and the refusal quotes the lowercased text.
  const std::string lower = ascii_lower(text);
  if (lower == "reflect") return BoundaryPolicy<double>::reflect();
  if (lower == "zero") return BoundaryPolicy<double>::zero();
  if (lower == "periodic") return BoundaryPolicy<double>::periodic();
  if (lower == "linear") return BoundaryPolicy<double>::linear();
  return refuse(ReportKind::OutOfDomain,
                "unknown boundary policy " + quote_debug(lower) +
                    "; valid options are: \"reflect\", \"periodic\", \"zero\", \"linear\"");
}

OptionResult<ExpmvPath> parse_expmv_path(std::string_view text, std::uint32_t m_max, std::size_t n_steps,
                                         std::optional<std::size_t> cg_max_iter) {
  // Fields of the other paths keep their defaults; "chebyshev" ignores m_max, n_steps and
  // cg_max_iter.
  ExpmvPath path;
  if (text == "chebyshev") {
    path.tag = ExpmvPath::Tag::Chebyshev;
    return path;
  }
  if (text == "lanczos") {
    path.tag = ExpmvPath::Tag::Lanczos;
    path.m_max = m_max;
    return path;
  }
  if (text == "implicit") {
    path.tag = ExpmvPath::Tag::Implicit;
    path.n_steps = n_steps;
    path.cg_max_iter = cg_max_iter;
    return path;
  }
  return refuse(ReportKind::Unsupported,
                "path must be 'chebyshev', 'lanczos', or 'implicit', got '" + std::string(text) + "'");
}

OptionResult<Dtype> parse_dtype(std::string_view text) {
  // Matching is exact and case-sensitive, so "F64" is refused.
  if (text == "f64") return Dtype::F64;
  if (text == "f32") return Dtype::F32;
  return refuse(ReportKind::OutOfDomain,
                "dtype '" + std::string(text) +
                    "' is not supported; accepted values: \"f64\" (default), \"f32\". fp16 is explicitly "
                    "REJECTED (dep-budget violation).");
}

OptionResult<KernelName> parse_kernel_name(std::string_view text) {
  // Exact match; "Heat2" is refused.
  if (text == "heat2") return KernelName::Heat2;
  if (text == "heat4") return KernelName::Heat4;
  if (text == "heat6") return KernelName::Heat6;
  if (text == "drift") return KernelName::Drift;
  if (text == "shift") return KernelName::Shift;
  return refuse(ReportKind::OutOfDomain,
                "unknown kernel '" + std::string(text) + "'; expected heat2|heat4|heat6|drift|shift");
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the lowercase text `t` is a complete decimal number: an optional
// sign, then "inf", "infinity" or "nan", or digits with an optional fraction
// (at least one digit in all) and an optional exponent.
bool is_decimal_number(std::string_view t) {
  std::size_t i = 0;
  // At most one leading sign is skipped.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::string_view rest = t.substr(i);
  // The words count only as the whole rest of the text: "-inf" passes, "infx" does not.
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // digits counts both sides of the point, so "." and "e5" are refused while ".5" and "3." pass.
  if (digits == 0) return false;
  if (i < t.size() && t[i] == 'e') {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as a trailing blank, refuses the text.
  return i == t.size();
}

// The value of a text accepted by is_decimal_number, correctly rounded
// (overflow to +-inf, underflow to +-0 or a subnormal) whatever the process's
// numeric locale.
double decimal_value(const std::string& t) {
  // The C locale is made once on first use, so '.' stays the decimal point even where the process
  // locale uses ','.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(t.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_decimal_float(std::string_view text) {
  // Lowercasing lets "INF" and "1E3" match the lowercase grammar.
  const std::string lower = ascii_lower(text);
  if (!is_decimal_number(lower)) return std::nullopt;
  return decimal_value(lower);
}

OptionResult<BoundaryPolicy<double>> parse_conservative_boundary(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "neumann") return BoundaryPolicy<double>::clamp();
  constexpr std::string_view kDirichlet = "dirichlet:";
  // After the prefix the value is parsed as a number, so "Dirichlet:NaN" yields a constant NaN
  // boundary.
  if (lower.size() >= kDirichlet.size() && std::string_view(lower).substr(0, kDirichlet.size()) == kDirichlet) {
    const std::optional<double> v = parse_decimal_float(std::string_view(lower).substr(kDirichlet.size()));
    // This refusal quotes the text as given, not its lowercased form.
    if (!v) return refuse(ReportKind::OutOfDomain, "invalid Dirichlet value in '" + std::string(text) + "'");
    return BoundaryPolicy<double>::constant(*v);
  }
  return refuse(ReportKind::OutOfDomain, "unknown conservative boundary '" + std::string(text) +
                                             "'; valid: \"neumann\", \"dirichlet:<value>\"");
}

}  // namespace quorvane
