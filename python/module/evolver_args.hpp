// What the evolver classes with a fixed step count (KilledDirichlet1D,
// EvolverHeat1DUnitV3) share: the constructor
//   Cls(domain_lo, domain_hi, n_grid, u0, n_chernoff)
// and the size() method.  Their payload is a State1D whose semigroup holds
// n_chernoff.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"

namespace quorvane::py {

// Docstring pieces of the shared constructor: the n_grid and u0 parameters,
// and the start of the Raises section.
#define QV_EVOLVER_GRID_PARAMS_DOC                            \
  "n_grid : int\n"                                            \
  "    Number of grid nodes, >= 4.\n"                         \
  "u0 : numpy.ndarray[float64] or sequence of float\n"        \
  "    Initial values, length n_grid, all finite.\n"
#define QV_EVOLVER_RAISES_DOC                                                          \
  "Raises\n"                                                                           \
  "------\n"                                                                           \
  "QuorvaneError\n"                                                                    \
  "    kind='`GridMismatch`' if domain_lo >= domain_hi, n_grid < 4 or len(u0) != n_grid;\n" \
  "    kind='`OutOfDomain`' if n_chernoff < 1.\n"                                           \
  "    kind='`NanInf`' if u0 or a domain end is not finite.\n"

inline constexpr Param kEvolverNewParams[] = {
    {"domain_lo"}, {"domain_hi"}, {"n_grid", kRequired, 4}, {"u0"}, {"n_chernoff", kRequired, 1}};

struct EvolverArgs {
  double lo;
  double hi;
  std::size_t n_grid;
  std::size_t n_chernoff;
  HeldF64 u0;  // its values are read in the constructor's compute phase
};

// domain_lo, domain_hi, n_grid and n_chernoff converted in that order (the
// argument error names the first that fails), then u0 held by hold_f64, one
// value per node (node_floats).
inline PyResult<EvolverArgs> read_evolver_args(const Args& args) {
  QV_PY_ASSIGN(const double lo, args.f64(0));
  QV_PY_ASSIGN(const double hi, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_grid, args.usize(2));
  QV_PY_ASSIGN(const std::size_t n_chernoff, args.usize(4));
  QV_PY_ASSIGN(HeldF64 u0, hold_f64(args.get(3), node_floats("u0", "n_grid", n_grid)));
  return EvolverArgs{lo, hi, n_grid, n_chernoff, std::move(u0)};
}

// build(u0 values) -> Result<T> as a compute phase over the held u0: the copy,
// the checks and the state scale with n_grid (a count below 4 named as
// n_grid, grid_count_error).
template <class Build, class T = typename UnwrapCore<std::invoke_result_t<Build&, std::vector<double>>>::type>
PyResult<T> build_evolver(EvolverArgs& in, Build&& build) {
  return compute([&]() -> PyResult<T> {
    QV_PY_ASSIGN(std::vector<double> u0, take_values(in.u0));
    Result<T> built = build(std::move(u0));
    if (!built.ok()) return grid_count_error(built.error(), "n_grid");
    return std::move(built).value();
  });
}

// size(): the number of stored values, under a shared borrow.
template <class Class>
PyResult<Ref> evolver_size_body(PyObject* self) {
  QV_PY_ASSIGN(auto payload, Class::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(payload->state.values.size()));
}

template <class Class>
constexpr PyMethodDef evolver_size_method() {
  return noargs_method<&evolver_size_body<Class>>("size",
                                                  "size($self)\n--\n\n"
                                                  "Number of grid nodes.\n"
                                                  "\n"
                                                  "Returns\n"
                                                  "-------\n"
                                                  "int\n");
}

}  // namespace quorvane::py
