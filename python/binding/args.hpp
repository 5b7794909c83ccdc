// Static argument descriptions and argument parsing.
//
// A description mirrors the item's text signature: parameters before `*` are
// positional-or-keyword, those after it keyword-only; a parameter with a
// default is optional.  Example for "eval_at($self, tau, u0, x, n_steps=1)":
//
//   constexpr Param kEvalAtParams[] = {{"tau"}, {"u0"}, {"x"}, {"n_steps", kOptional}};
//   constexpr ArgSpec kEvalAt{"PointEval", "eval_at", kEvalAtParams};
//
// Parsing matches positional arguments in order and keywords by name, then
// checks that every required parameter is present, with the interpreter-style
// TypeErrors ("PointEval.eval_at() missing 1 required positional argument:
// 'u0'").  The parsed `Args` holds borrowed references by parameter index; its
// converters wrap a conversion TypeError as "argument 'k': <message>".
//
// An integer parameter (a count, a size, an index) states the smallest value
// that passes, `least`, whenever one holds whatever the other arguments are:
// {"n_steps", kOptional, 1}.  Its converters refuse an int below 0 or beyond
// their type with an OverflowError naming the parameter, the value as given
// and that bound ("n_steps must be >= 1; got -1"); a value from 0 up to the
// bound is left to the caller's checks, which name the bound that depends on
// the other arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/pending_error.hpp"

namespace quorvane::py {

enum ParamFlags : unsigned {
  kRequired = 0,
  kOptional = 1u << 0,  // has a default
  kKwOnly = 1u << 1,    // after `*`
};

struct Param {
  const char* name;
  unsigned flags = kRequired;
  // An integer parameter: the smallest value that passes (see above).
  std::uint64_t least = 0;
  constexpr bool optional() const { return (flags & kOptional) != 0; }
  constexpr bool kw_only() const { return (flags & kKwOnly) != 0; }
};

inline constexpr std::size_t kMaxParams = 24;

struct ArgSpec {
  const char* cls;   // class name, null for module functions
  const char* func;  // method name, "__new__" for constructors
  const Param* params;
  std::size_t count;
  std::size_t positional;           // parameters before `*`
  std::size_t required_positional;  // leading positional parameters without default

  constexpr ArgSpec(const char* cls_name, const char* func_name) noexcept
      : cls(cls_name), func(func_name), params(nullptr), count(0), positional(0), required_positional(0) {}

  template <std::size_t N>
  constexpr ArgSpec(const char* cls_name, const char* func_name, const Param (&ps)[N]) noexcept
      : cls(cls_name), func(func_name), params(ps), count(N), positional(0), required_positional(0) {
    static_assert(N <= kMaxParams, "too many parameters for one argument description");
    while (positional < N && !ps[positional].kw_only()) ++positional;
    for (std::size_t i = 0; i < positional; ++i)
      if (!ps[i].optional()) required_positional = i + 1;
  }

  // "Class.method()" or "func()".
  std::string display_name() const;
};

class Args {
 public:
  explicit Args(const ArgSpec& desc) noexcept : spec_(&desc) {}

  const ArgSpec& desc() const noexcept { return *spec_; }
  // Borrowed argument object, null when not given.
  PyObject* get(std::size_t i) const noexcept { return values_[i]; }
  bool given(std::size_t i) const noexcept { return values_[i] != nullptr; }
  // Given and not None.
  bool given_not_none(std::size_t i) const noexcept { return values_[i] != nullptr && values_[i] != Py_None; }
  void set(std::size_t i, PyObject* value) noexcept { values_[i] = value; }

  // Interpreter float conversion (floats, ints, objects with __float__/__index__).
  PyResult<double> f64(std::size_t i) const;
  PyResult<double> f64_or(std::size_t i, double fallback) const;
  // None or absent -> nullopt.
  PyResult<std::optional<double>> f64_opt(std::size_t i) const;
  // Unsigned machine word (negative or too large: the OverflowError naming
  // the parameter, its value and what passes, "n must be >= 4; got -1").
  PyResult<std::size_t> usize(std::size_t i) const;
  PyResult<std::size_t> usize_or(std::size_t i, std::size_t fallback) const;
  PyResult<std::optional<std::size_t>> usize_opt(std::size_t i) const;
  // Unsigned 32-bit (outside 0 .. 2^32 - 1: the same OverflowError, "n_nodes
  // must be <= 4294967295; got 4294967296").
  PyResult<std::uint32_t> u32(std::size_t i) const;
  PyResult<std::uint32_t> u32_or(std::size_t i, std::uint32_t fallback) const;
  // Python bool only.
  PyResult<bool> boolean(std::size_t i) const;
  PyResult<bool> boolean_or(std::size_t i, bool fallback) const;
  // A str as UTF-8 text; the view lives as long as the argument object.
  PyResult<std::string_view> str(std::size_t i) const;
  PyResult<std::string_view> str_or(std::size_t i, std::string_view fallback) const;

  // Wraps a converter's error for parameter i: a TypeError becomes
  // "argument 'k': <message>" (keeping its cause); other errors pass unchanged.
  PendingError argument_error(std::size_t i, PendingError error) const;

 private:
  const ArgSpec* spec_;
  std::array<PyObject*, kMaxParams> values_{};
};

// Fast call with keywords: vector of positional then keyword values, keyword
// names in `kwnames` (a tuple or null).
PyResult<Args> parse_fastcall(const ArgSpec& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Tuple-and-dictionary convention (constructors).
PyResult<Args> parse_tuple_dict(const ArgSpec& desc, PyObject* args, PyObject* kwargs);

// Plain conversions of one object, errors unwrapped (TypeError as the
// interpreter raises it).  Used by Args and by converters.
// A real number: a float, an int or an object with __float__/__index__.  An
// array of one or more dimensions is refused with "must be real number, not
// ndarray of shape (8,)"; any other refusal is the object's own.
PyResult<double> to_f64(PyObject* o);
// An int in 0 .. max (`outside` empty), or the digits of an int outside that
// range as messages show it (format_integer_digits, its sign kept; `negative`
// says which side); a non-int is the interpreter's TypeError.
struct BoundedInt {
  std::uint64_t value;
  bool negative;
  std::optional<std::string> outside;
  // The int as messages show it, in range or not.
  std::string text() const;
};
PyResult<BoundedInt> read_bounded_int(PyObject* o, std::uint64_t max);
// An int in 0 .. max: any other int is an OverflowError naming it by `name`,
// its value as given (format_integer_digits) and the bound it crosses,
// "{name} must be >= {least}; got -1" below 0 (least is what passes; a value
// from 0 up to least is left to the caller) or "{name} must be <= {max}; got
// 18446744073709551616" above max; a non-int is the interpreter's TypeError.
PyResult<std::uint64_t> to_bounded_int(PyObject* o, std::string_view name, std::uint64_t least, std::uint64_t max);
PyResult<std::size_t> to_usize(PyObject* o, std::string_view name, std::uint64_t least = 0);
PyResult<std::uint32_t> to_u32(PyObject* o, std::string_view name, std::uint64_t least = 0);
PyResult<bool> to_bool(PyObject* o);
PyResult<std::string_view> to_str(PyObject* o);

// The type's __name__ (for messages).
std::string type_name(PyObject* o);

}  // namespace quorvane::py
