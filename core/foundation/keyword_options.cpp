#include "foundation/keyword_options.hpp"

#include <cstdio>

namespace quorvane {

namespace {

// Decodes one UTF-8 code point starting at s[i]; advances i.  Malformed bytes
// decode as themselves (U+0080..U+00FF range), so nothing is lost.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  int len = 1;
  char32_t cp = b0;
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
      if (c < 0) {
        ++i;
        return b0;
      }
      cp = (cp << 6) | static_cast<char32_t>(c);
    }
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Control characters and the invisible formatting/separator characters that a
// reader could not see in a message.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  return false;
}

ErrorReport refuse(ReportKind kind, std::string message) { return {kind, std::move(message)}; }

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
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

OptionResult<BoundaryPolicy<double>> parse_boundary_policy(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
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
  if (text == "f64") return Dtype::F64;
  if (text == "f32") return Dtype::F32;
  return refuse(ReportKind::OutOfDomain,
                "dtype '" + std::string(text) +
                    "' is not supported; accepted values: \"f64\" (default), \"f32\". fp16 is explicitly "
                    "REJECTED (dep-budget violation).");
}

OptionResult<KernelName> parse_kernel_name(std::string_view text) {
  if (text == "heat2") return KernelName::Heat2;
  if (text == "heat4") return KernelName::Heat4;
  if (text == "heat6") return KernelName::Heat6;
  if (text == "drift") return KernelName::Drift;
  if (text == "shift") return KernelName::Shift;
  return refuse(ReportKind::OutOfDomain,
                "unknown kernel '" + std::string(text) + "'; expected heat2|heat4|heat6|drift|shift");
}

}  // namespace quorvane
