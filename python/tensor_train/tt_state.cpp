// TtState: a tensor-train state built from rank-1 separable per-axis slices,
// with its queries and the separable inner product.  Nothing here releases
// the interpreter lock: every operation is a small contraction.
#include "tensor_train/tt_state_arg.hpp"

#include <cmath>
#include <string>

#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "foundation/finite.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// TtStateClass ties the Python type TtState to a TtState value through ClassBase; the functions
// below reach that value only through borrow_shared (the queries) or borrow_exclusive
// (extract_state_mut), and desc supplies the type's spec.
struct TtStateClass : ClassBase<TtStateClass, TtState> {
  static const ClassSpec& desc();
};

// Builds "{ctx}{before}{i}{after}". For example, ctx "TtState", before ": axis ", i 2 and after "
// is empty" give "TtState: axis 2 is empty".
std::string axis_message(std::string_view ctx, const char* before, std::size_t i, const char* after) {
  std::string m(ctx);
  m += before;
  m += format_integer(i);
  m += after;
  return m;
}

// The new int reference from PyLong_FromSize_t is owned by the returned Ref.
PyResult<Ref> size_result(std::size_t v) { return Ref::steal(PyLong_FromSize_t(v)); }

constexpr Param kNewParams[] = {{"slices"}};
constexpr ArgSpec kNewSpec{"TtState", "__new__", kNewParams};

// Conversion runs in two steps, both holding the lock: first the argument must be a list, then
// each slice is converted. Only then are the cores built in a compute phase and wrapped as a new
// instance of cls, so any failure returns before an object exists.
PyResult<Ref> tt_state_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(PyObject* const slices, extract_list_arg(args, 0));
  QV_PY_ASSIGN(std::vector<std::vector<double>> vectors, tt_slices_from_list(slices, "TtState"));
  // The cores copy every slice: a compute phase.
  QV_PY_ASSIGN(TtState state, compute([&] { return TtState::from_slices(std::move(vectors)); }));
  return TtStateClass::create(cls, std::move(state));
}

// A shared borrow is enough, because the query does not change the state.
PyResult<Ref> tt_state_ndim(PyObject* self) {
  QV_PY_ASSIGN(auto s, TtStateClass::borrow_shared(self));
  return size_result(s->ndim());
}

constexpr Param kNjParams[] = {{"j"}};
constexpr ArgSpec kNjSpec{"TtState", "n_j", kNjParams};

// j is parsed as an unsigned size, so only the upper bound needs checking here.
PyResult<Ref> tt_state_n_j(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(auto s, TtStateClass::borrow_shared(self));
  QV_PY_ASSIGN(const std::size_t j, args.usize(0));
  // The bound is checked before mode_size is called. With three axes, j = 3 is refused as "j = 3;
  // the state's axes are 0 to 2".
  if (j >= s->ndim())
    return make_py_error(ReportKind::OutOfDomain, "j = " + format_integer(j) + "; the state's axes are 0 to " +
                                                      format_integer(s->ndim() - 1));
  return size_result(s->mode_size(j));
}

PyResult<Ref> tt_state_peak_rank(PyObject* self) {
  QV_PY_ASSIGN(auto s, TtStateClass::borrow_shared(self));
  return size_result(s->peak_rank());
}

PyResult<Ref> tt_state_storage_size(PyObject* self) {
  QV_PY_ASSIGN(auto s, TtStateClass::borrow_shared(self));
  return size_result(s->storage_size());
}

constexpr Param kInnerParams[] = {{"functionals"}};
constexpr ArgSpec kInnerSpec{"TtState", "inner_separable", kInnerParams};

// The functionals pass through the same converter as the constructor's slices, so an empty list,
// an empty or non-float entry, or a NaN/Inf entry is reported under the prefix
// "TtState.inner_separable". The shape is then matched against the state before any contraction
// runs.
PyResult<Ref> tt_state_inner_separable(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(auto s, TtStateClass::borrow_shared(self));
  QV_PY_ASSIGN(PyObject* const list, extract_list_arg(args, 0));
  QV_PY_ASSIGN(const std::vector<std::vector<double>> f, tt_slices_from_list(list, "TtState.inner_separable"));
  // Three axes and two functionals give "functionals has 2 entries; the state has 3 axes (one per
  // axis)".
  if (f.size() != s->ndim())
    return make_py_error(ReportKind::GridMismatch, "TtState.inner_separable: functionals has " +
                                                       format_counted(f.size(), "entry", "entries") +
                                                       "; the state has " + format_counted(s->ndim(), "axis", "axes") +
                                                       " (one per axis)");
  // The first axis whose length differs from its mode size decides the error; later axes are not
  // checked.
  for (std::size_t k = 0; k < f.size(); ++k)
    if (f[k].size() != s->mode_size(k)) {
      const std::string kk = format_integer(k);
      return make_py_error(ReportKind::GridMismatch, "TtState.inner_separable: functionals[" + kk + "] has " +
                                                         format_counted(f[k].size(), "value", "values") +
                                                         "; the state's axis " + kk + " has " +
                                                         format_counted(s->mode_size(k), "point", "points"));
    }
  // The contraction's partial products never leave the doubles, so the value
  // is inf only when the inner product itself lies beyond them.
  const double value = inner_separable(*s, f);
  // NaN and Inf in the functionals were already refused during conversion, so a non-finite value
  // here comes from the contraction. It is raised as a NanInf error rather than returned as inf.
  if (!std::isfinite(value)) return core_error_to_py(non_finite_result(value));
  return Ref::steal(PyFloat_FromDouble(value));
}

// CPython requires the all-null entry at the end of the method table; it marks the end of the
// table.
PyMethodDef kMethods[] = {
    noargs_method<&tt_state_ndim>("ndim",
                                  "ndim($self)\n--\n\n"
                                  "Number of modes (axes) d.\n"
                                  "\n"
                                  "Returns\n"
                                  "-------\n"
                                  "int\n"),
    fastcall_method<kNjSpec, &tt_state_n_j>("n_j",
                                            "n_j($self, j)\n--\n\n"
                                            "Mode size (number of grid points) of axis j.\n"
                                            "\n"
                                            "Parameters\n"
                                            "----------\n"
                                            "j : int\n"
                                            "    Axis index, 0 <= j < ndim().\n"
                                            "\n"
                                            "Returns\n"
                                            "-------\n"
                                            "int\n"
                                            "\n"
                                            "Raises\n"
                                            "------\n"
                                            "QuorvaneError\n"
                                            "    kind='`OutOfDomain`' if j >= ndim().\n"),
    noargs_method<&tt_state_peak_rank>("peak_rank",
                                       "peak_rank($self)\n--\n\n"
                                       "Peak bond rank: the largest rank over the internal bonds (at least 1).\n"
                                       "\n"
                                       "Returns\n"
                                       "-------\n"
                                       "int\n"),
    noargs_method<&tt_state_storage_size>("storage_size",
                                          "storage_size($self)\n--\n\n"
                                          "Total number of stored scalars (the working-set size).\n"
                                          "\n"
                                          "Returns\n"
                                          "-------\n"
                                          "int\n"),
    fastcall_method<kInnerSpec, &tt_state_inner_separable>(
        "inner_separable",
        "inner_separable($self, functionals)\n--\n\n"
        "Separable inner product <f, u> = sum over all grid points of\n"
        "u[i_0, ..., i_{d-1}] * f_0[i_0] * ... * f_{d-1}[i_{d-1}].\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "functionals : list of numpy.ndarray[float64]\n"
        "    One one-dimensional array per axis, of length n_j(axis).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    The scalar projection, computed on the cores and functionals brought to unit\n"
        "    size by powers of two, so that no partial product over- or underflows.\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if the list is empty or its length differs from ndim(),\n"
        "    or an entry is empty, not a float array or of the wrong length.\n"
        "    kind='`NanInf`' if a functional holds NaN or Inf, or if the inner product lies\n"
        "    beyond the largest double (\"the result is not finite (overflow from finite\n"
        "    input): inf\"), rather than returned as inf.  A state built from slices whose\n"
        "    product overflows holds such entries (slices of 1e103 each give entries of\n"
        "    1e309); its inner products within the range are computed.\n"),
    {nullptr, nullptr, 0, nullptr}};

// The spec is a function-local static, built once on the first call. tp_new parses the arguments
// by kNewSpec before calling tt_state_new.
const ClassSpec& TtStateClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "TtState",
      .doc = "TtState(slices)\n--\n\n"
             "A tensor-train state built from rank-1 separable per-axis slices.\n"
             "\n"
             "The function u[i_0, ..., i_{d-1}] = f_0[i_0] * ... * f_{d-1}[i_{d-1}] on a grid\n"
             "of n_0 x ... x n_{d-1} points, stored as one core per axis; storage grows like\n"
             "O(d n r^2) with the bond ranks r.  The tensor-train evolvers change it in place.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "slices : list of numpy.ndarray[float64]\n"
             "    One one-dimensional array (or sequence of floats) per axis, each with at\n"
             "    least one element.\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' if the list or a slice is empty, or a slice is not a\n"
             "    float array.\n"
             "    kind='`NanInf`' if a slice holds NaN or Inf.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &tt_state_new>,
  });
  return s;
}

}  // namespace

// The checks run in the order documented in the header: first the list itself, then each item in
// turn. The first failing item ends the call with no partial result.
PyResult<std::vector<std::vector<double>>> tt_slices_from_list(PyObject* list, std::string_view ctx) {
  // PyList_Size gives a negative length when the argument is not a list, and the Python error it
  // sets is then fetched and returned.
  const Py_ssize_t len = PyList_Size(list);
  if (len < 0) return PendingError::fetch();
  if (len == 0) return make_py_error(ReportKind::GridMismatch, std::string(ctx) + ": slices list is empty");
  std::vector<std::vector<double>> out;
  // The reserve uses only the length at entry; pushing past it stays correct if the list grows.
  out.reserve(static_cast<std::size_t>(len));
  // The list may change while items convert (a sequence item's __float__ can
  // run any code), so its length is read afresh on every pass.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    // PyList_GetItem lends its item, so a reference of its own is taken. The item then stays alive
    // even if converting an earlier part of it removes it from the list.
    Ref item = Ref::ref(PyList_GetItem(list, i));
    // When an item cannot be held as float64 values, its conversion error is replaced by a
    // GridMismatch naming the axis.
    QV_PY_ASSIGN(HeldF64 held, hold_f64(item.get(), [&](PyObject* o) {
                   return f64_sequence_or_mismatch(o, axis_message(ctx, ": axis ", k, " is not a float64 array"));
                 }));
    // The empty check comes before the compute phase, so a zero-length slice never reaches
    // take_values.
    if (held.size() == 0) return make_py_error(ReportKind::GridMismatch, axis_message(ctx, ": axis ", k, " is empty"));
    // The copy and the scan of a slice: a compute phase, before the next
    // slice is converted.
    QV_PY_ASSIGN(std::vector<double> v, compute([&]() -> PyResult<std::vector<double>> {
                   QV_PY_ASSIGN(std::vector<double> values, take_values(held));
                   QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(values));
                   // An index below the size means a NaN or Inf was found. The message names the
                   // axis but not the position within it.
                   if (bad < values.size())
                     return make_py_error(ReportKind::NanInf, axis_message(ctx, ": NaN/Inf in axis ", k, ""));
                   return values;
                 }));
    out.push_back(std::move(v));
  }
  return out;
}

// A failed borrow, whether from a wrong type or an instance already borrowed, is reported as the
// argument error of parameter i. A successful borrow is returned unchanged and lasts as long as
// its holder.
PyResult<Exclusive<TtState>> extract_state_mut(const Args& args, std::size_t i) {
  PyResult<Exclusive<TtState>> r = TtStateClass::borrow_exclusive(args.get(i));
  if (!r.ok()) return args.argument_error(i, std::move(r).error());
  return r;
}

}  // namespace quorvane::py

// Registers TtState under the Python name TtState with the module registry.
QV_REGISTER_CLASS(TtState, TtStateClass)
