/*
 * Parses Python call arguments, from a vectorcall array or from a tuple and dict, against an
 * ArgSpec into an Args, with CPython-style TypeError texts. Each parser first fills slots by
 * position, then by keyword, refusing unknown or repeated names, and only then reports missing
 * required parameters. The typed getters of Args convert one slot through to_f64, to_usize,
 * to_u32, to_bool or to_str, and argument_error prefixes any TypeError with the parameter's name.
 * NumPy types are looked up once and cached in function-local statics for the complex-number
 * check.
 */
#include "binding/args.hpp"

#include <cstring>
#include <limits>

#include "foundation/core_error.hpp"

namespace quorvane::py {

// Gives "func()" or "cls.func()" when a class name is set; every message of this file starts with
// it.
std::string ArgSpec::display_name() const {
  std::string out;
  if (cls != nullptr) {
    out += cls;
    out += '.';
  }
  out += func;
  out += "()";
  return out;
}

// PyType_GetName returns a new reference, released below; when it or the UTF-8 conversion fails,
// the error is cleared and tp_name is used, so no exception is left set.
std::string type_name(PyObject* o) {
  PyObject* name = PyType_GetName(Py_TYPE(o));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  const char* s = PyUnicode_AsUTF8(name);
  std::string out = s != nullptr ? s : Py_TYPE(o)->tp_name;
  if (s == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

namespace {

// For one name this gives 'a', for two 'a' and 'b', and for three 'a', 'b', and 'c'.
std::string quoted_list(const ArgSpec& desc, const std::size_t* idx, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out += (k + 1 == n) ? (n == 2 ? " and " : ", and ") : ", ";
    out += '\'';
    out += desc.params[idx[k]].name;
    out += '\'';
  }
  return out;
}

// With 1 required of 3 positional and 4 given the text reads "... takes from 1 to 3 positional
// arguments but 4 were given"; without optional positionals the "from ... to" part is left out.
PendingError too_many_positional(const ArgSpec& desc, std::size_t given) {
  std::string m = desc.display_name() + " takes ";
  if (desc.required_positional < desc.positional) {
    m += "from ";
    m += std::to_string(desc.required_positional);
    m += " to ";
  }
  m += std::to_string(desc.positional);
  m += " positional arguments but ";
  m += std::to_string(given);
  m += given == 1 ? " was given" : " were given";
  return PendingError::type_error(std::move(m));
}

// Index of the parameter named by a keyword (UTF-8 comparison), or count.
std::size_t find_param(const ArgSpec& desc, PyObject* key, std::string& key_text) {
  // A key that cannot be encoded as UTF-8 clears the error and is reported as the unexpected
  // keyword '?'. Comparing the length first and then with memcmp means a prefix of a parameter
  // name never matches.
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &len);
  if (s == nullptr) {
    PyErr_Clear();
    key_text.assign(1, '?');
    return desc.count;
  }
  key_text.assign(s, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < desc.count; ++i)
    if (std::strlen(desc.params[i].name) == static_cast<std::size_t>(len) &&
        std::memcmp(desc.params[i].name, s, static_cast<std::size_t>(len)) == 0)
      return i;
  return desc.count;
}

PyResult<void> assign_keyword(const ArgSpec& desc, Args& out, PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) return PendingError::type_error(desc.display_name() + " keywords must be strings");
  std::string text;
  const std::size_t i = find_param(desc, key, text);
  if (i == desc.count)
    return PendingError::type_error(desc.display_name() + " got an unexpected keyword argument '" + text + "'");
  // Positional slots are filled before any keyword, so a keyword naming an already filled
  // positional parameter lands here as a repeated value.
  if (out.given(i))
    return PendingError::type_error(desc.display_name() + " got multiple values for argument '" + text + "'");
  out.set(i, value);
  return {};
}

// Missing positional parameters are reported first; missing keyword-only ones are reported only
// when no positional one is missing, since the first report returns. missing holds one entry per
// parameter index.
PyResult<void> check_required(const ArgSpec& desc, const Args& out) {
  std::size_t missing[kMaxParams];
  std::size_t n = 0;
  for (std::size_t i = 0; i < desc.positional; ++i)
    if (!desc.params[i].optional() && !out.given(i)) missing[n++] = i;
  if (n > 0)
    return PendingError::type_error(desc.display_name() + " missing " + std::to_string(n) +
                                    " required positional argument" + (n == 1 ? ": " : "s: ") +
                                    quoted_list(desc, missing, n));
  for (std::size_t i = desc.positional; i < desc.count; ++i)
    if (!desc.params[i].optional() && !out.given(i)) missing[n++] = i;
  if (n > 0)
    return PendingError::type_error(desc.display_name() + " missing " + std::to_string(n) +
                                    " required keyword argument" + (n == 1 ? ": " : "s: ") +
                                    quoted_list(desc, missing, n));
  return {};
}

}  // namespace

PyResult<Args> parse_fastcall(const ArgSpec& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args out(desc);
  // PyVectorcall_NARGS masks out the offset flag bit, leaving the count; the keyword values follow
  // the positionals in args, at npos + k.
  const auto npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (npos > desc.positional) return too_many_positional(desc, npos);
  for (std::size_t i = 0; i < npos; ++i) out.set(i, args[i]);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      QV_PY_TRY(assign_keyword(desc, out, PyTuple_GET_ITEM(kwnames, k), args[npos + static_cast<std::size_t>(k)]));
  }
  QV_PY_TRY(check_required(desc, out));
  return out;
}

PyResult<Args> parse_tuple_dict(const ArgSpec& desc, PyObject* args, PyObject* kwargs) {
  Args out(desc);
  // A null args tuple counts as zero positionals.
  const auto npos = args != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (npos > desc.positional) return too_many_positional(desc, npos);
  for (std::size_t i = 0; i < npos; ++i) out.set(i, PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) QV_PY_TRY(assign_keyword(desc, out, key, value));
  }
  QV_PY_TRY(check_required(desc, out));
  return out;
}

// ---- conversions -------------------------------------------------------------

namespace {

// numpy.<name> as a type, looked up once (null when NumPy is not importable).
PyTypeObject* numpy_type(const char* name) {
  // On a failed import or lookup the error is cleared and null is returned. The type's reference
  // from GetAttr is never released, so the returned pointer stays valid.
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* t = PyObject_GetAttrString(numpy.get(), name);
  if (t == nullptr || !PyType_Check(t)) {
    PyErr_Clear();
    Py_XDECREF(t);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(t);  // kept for the process's lifetime
}

// The shape of an array of one or more dimensions as str() writes it
// ("(8,)"); nothing for any other object (no "shape" tuple, or an empty one).
std::optional<std::string> shape_text(PyObject* o) {
  Ref shape = Ref::steal(PyObject_GetAttrString(o, "shape"));
  // A 0-d array has an empty shape tuple and gets no text, so to_f64 then keeps the original
  // refusal.
  if (!shape || !PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) == 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref text = Ref::steal(PyObject_Str(shape.get()));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s);
}

// A Python or NumPy complex number, or an array of a complex dtype: the
// interpreter's float conversion would drop its imaginary part with at most
// a warning.
PyResult<bool> is_complex_number(PyObject* o) {
  // Without NumPy both cached types stay null and only Python complex numbers are detected;
  // looked_up stays true, so the import is not retried.
  if (PyComplex_Check(o)) return true;
  // Looked up under the interpreter lock (no C++ static guard, which a thread
  // waiting for the lock could deadlock against); a repeated lookup is harmless.
  static PyTypeObject* complexfloating = nullptr;
  static PyTypeObject* ndarray = nullptr;
  static bool looked_up = false;
  if (!looked_up) {
    complexfloating = numpy_type("complexfloating");
    ndarray = numpy_type("ndarray");
    looked_up = true;
  }
  if (complexfloating != nullptr && PyObject_TypeCheck(o, complexfloating)) return true;
  if (ndarray == nullptr || !PyObject_TypeCheck(o, ndarray)) return false;
  Ref dtype = Ref::steal(PyObject_GetAttrString(o, "dtype"));
  // A failure reading dtype or kind is propagated as the pending error.
  if (!dtype) return PendingError::fetch();
  Ref kind = Ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
  if (!kind) return PendingError::fetch();
  const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
  if (k == nullptr) {
    PyErr_Clear();
    return false;
  }
  // 'c' is NumPy's dtype kind for complex types.
  return k[0] == 'c';
}

}  // namespace

PyResult<double> to_f64(PyObject* o) {
  // A float or float subclass is read directly. For an int the complex check is skipped, since an
  // int can never be complex.
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (!PyLong_Check(o)) {
    QV_PY_ASSIGN(const bool complex_number, is_complex_number(o));
    if (complex_number) return PendingError::complex_refused("must be a real number, not " + type_name(o));
  }
  const double v = PyFloat_AsDouble(o);
  // PyFloat_AsDouble returns -1.0 on failure, so only an error that is actually set tells a
  // failure from a true -1.0. A non-TypeError, such as the OverflowError of an int beyond the
  // double range, is returned unchanged.
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PendingError::fetch();
    // An array's own refusal (NumPy's text) is replaced by ours, which says
    // what passes; any other object's TypeError is kept with its cause.
    PendingError refusal = PendingError::fetch();
    const std::optional<std::string> shape = shape_text(o);
    if (!shape) return refusal;
    // An array of shape (8,) gets "must be real number, not ndarray of shape (8,)".
    return PendingError::type_error("must be real number, not " + type_name(o) + " of shape " + *shape);
  }
  return v;
}

namespace {

// The decimal digits of an int as messages show it (format_integer_digits,
// its sign kept); an int too long for the interpreter's str() is described.
std::string int_text(PyObject* index) {
  Ref text = Ref::steal(PyObject_Str(index));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "an int too long to print";
  }
  // The sign is split off so that format_integer_digits only ever sees digits; "-12345" becomes
  // '-' followed by the formatted digits of "12345".
  if (s[0] != '-') return format_integer_digits(s);
  std::string out(1, '-');
  out += format_integer_digits(s + 1);
  return out;
}

}  // namespace

std::string BoundedInt::text() const { return outside ? *outside : format_integer(value); }

// PyNumber_Index accepts only objects with __index__, so a float fails here with its TypeError.
// The overflow flag of the signed read gives the sign even past the long long range, and only
// non-negative values are read again as unsigned. For max = 2^32-1 and 2^32, the read succeeds but
// v > max, so it falls through to the out-of-range result; -5 returns negative with text "-5".
PyResult<BoundedInt> read_bounded_int(PyObject* o, std::uint64_t max) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return PendingError::fetch();
  int overflow = 0;
  const long long as_signed = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (as_signed == -1 && PyErr_Occurred()) return PendingError::fetch();
  const bool negative = overflow < 0 || (overflow == 0 && as_signed < 0);
  if (!negative) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // ULLONG_MAX is also the error return, so only a pending error means failure. An
    // OverflowError, above 2^64-1, is cleared and treated as out of range; any other error is
    // propagated.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return PendingError::fetch();
      PyErr_Clear();
    } else if (v <= max) {
      return BoundedInt{static_cast<std::uint64_t>(v), false, {}};
    }
  }
  return BoundedInt{0, negative, int_text(index.get())};
}

// least appears only in the text for negative values. The message is raised as an OverflowError
// and fetched, giving for example "n must be >= 1; got -3".
PyResult<std::uint64_t> to_bounded_int(PyObject* o, std::string_view name, std::uint64_t least, std::uint64_t max) {
  QV_PY_ASSIGN(const BoundedInt v, read_bounded_int(o, max));
  if (!v.outside) return v.value;
  std::string message(name);
  // The largest 64-bit value has more digits than a message writes exactly.
  message += v.negative                                    ? " must be >= " + format_integer(least)
             : max == std::numeric_limits<std::uint64_t>::max() ? std::string(" must be < 2^64")
                                                                : " must be <= " + format_integer(max);
  message += "; got " + *v.outside;
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  return PendingError::fetch();
}

PyResult<std::size_t> to_usize(PyObject* o, std::string_view name, std::uint64_t least) {
  // Where size_t is 64 bits the bound is the largest uint64, so the text becomes "must be < 2^64".
  QV_PY_ASSIGN(const std::uint64_t v, to_bounded_int(o, name, least, std::numeric_limits<std::size_t>::max()));
  return static_cast<std::size_t>(v);
}

PyResult<std::uint32_t> to_u32(PyObject* o, std::string_view name, std::uint64_t least) {
  QV_PY_ASSIGN(const std::uint64_t v, to_bounded_int(o, name, least, std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(v);
}

// Only the True and False singletons pass; the ints 0 and 1 and any other object are refused by
// identity.
PyResult<bool> to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  std::string m = "must be bool, not ";
  m += type_name(o);
  return PendingError::type_error(std::move(m));
}

// The view points into the UTF-8 buffer cached on the str object, so it stays valid only while o
// is alive. A str with unencodable surrogates fails with the interpreter's error.
PyResult<std::string_view> to_str(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    std::string m = "must be str, not ";
    m += type_name(o);
    return PendingError::type_error(std::move(m));
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return PendingError::fetch();
  return std::string_view(s, static_cast<std::size_t>(len));
}

// Only TypeErrors are rewritten, so an OverflowError from a bounded int keeps its own text. A str
// argument to f64 turns into "argument 'x': must be real number, not str".
PendingError Args::argument_error(std::size_t i, PendingError error) const {
  if (!error.is_type_error()) return error;
  std::string message;
  Ref cause;
  if (error.error_class() == PendingError::Class::Raised) {
    Ref text = Ref::steal(PyObject_Str(error.raised()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (s == nullptr) PyErr_Clear();
    message = s != nullptr ? s : "";
    cause = Ref::steal(PyException_GetCause(error.raised()));
  } else {
    message = error.message();
  }
  std::string text = "argument '";
  text += spec_->params[i].name;
  text += "': ";
  text += message;
  if (!cause) return PendingError::type_error(std::move(text));
  PyErr_SetString(PyExc_TypeError, text.c_str());
  PendingError wrapped = PendingError::fetch();
  // PyException_SetCause steals the reference, hence the release. If fetching produced no
  // exception object, the Ref drops the cause.
  if (wrapped.raised() != nullptr) PyException_SetCause(wrapped.raised(), cause.release());
  return wrapped;
}

// Converts slot i of values_ and, on failure, wraps the error with parameter i's name through
// argument_error; it needs a variable i in scope.
#define QV_ARG_CONVERT(expr)                                  \
  do {                                                        \
    auto r_ = (expr);                                         \
    if (!r_.ok()) return argument_error(i, std::move(r_).error()); \
    return std::move(r_).value();                             \
  } while (0)

PyResult<double> Args::f64(std::size_t i) const { QV_ARG_CONVERT(to_f64(values_[i])); }
PyResult<double> Args::f64_or(std::size_t i, double fallback) const {
  // The _or forms use the fallback only for an absent argument; a given None is still converted
  // and fails, while the _opt forms turn an absent or None argument into an empty optional.
  if (!given(i)) return fallback;
  return f64(i);
}
PyResult<std::optional<double>> Args::f64_opt(std::size_t i) const {
  if (!given_not_none(i)) return std::optional<double>{};
  QV_PY_ASSIGN(const double v, f64(i));
  return std::optional<double>(v);
}
PyResult<std::size_t> Args::usize(std::size_t i) const {
  // The parameter's least goes into the message for a negative value.
  QV_ARG_CONVERT(to_usize(values_[i], spec_->params[i].name, spec_->params[i].least));
}
PyResult<std::size_t> Args::usize_or(std::size_t i, std::size_t fallback) const {
  if (!given(i)) return fallback;
  return usize(i);
}
PyResult<std::optional<std::size_t>> Args::usize_opt(std::size_t i) const {
  if (!given_not_none(i)) return std::optional<std::size_t>{};
  QV_PY_ASSIGN(const std::size_t v, usize(i));
  return std::optional<std::size_t>(v);
}
PyResult<std::uint32_t> Args::u32(std::size_t i) const {
  QV_ARG_CONVERT(to_u32(values_[i], spec_->params[i].name, spec_->params[i].least));
}
PyResult<std::uint32_t> Args::u32_or(std::size_t i, std::uint32_t fallback) const {
  if (!given(i)) return fallback;
  return u32(i);
}
PyResult<bool> Args::boolean(std::size_t i) const { QV_ARG_CONVERT(to_bool(values_[i])); }
PyResult<bool> Args::boolean_or(std::size_t i, bool fallback) const {
  if (!given(i)) return fallback;
  return boolean(i);
}
PyResult<std::string_view> Args::str(std::size_t i) const { QV_ARG_CONVERT(to_str(values_[i])); }
PyResult<std::string_view> Args::str_or(std::size_t i, std::string_view fallback) const {
  if (!given(i)) return fallback;
  return str(i);
}

#undef QV_ARG_CONVERT

}  // namespace quorvane::py
