// Howland1D: the unit heat flow through the Howland lift in time.
//
// The lifted state is n_t time slices of the spatial state.  It starts with u0
// in every slice, and one evolve (n_t − 1 lift steps) carries the content of
// slice 0 into the last slot and leaves every other slot zero.  The object
// therefore keeps only the content of slice 0 and of the last slice; evolve
// computes the n_t − 1 inner steps that carry slice 0 to the end, which is
// what the lift steps give, bit for bit, at O(n) memory and O(n_t·n) work.
#include <cmath>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "diffusion1d/state1d.hpp"
#include "drift1d/howland.hpp"
#include "foundation/interrupt.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_args.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// Exposes a time-lifted unit heat flow to Python as the class Howland1D, whose state keeps the
// lift parameters, the spatial grid and two slices. howland_new reads the arguments, and
// build_howland checks u0, builds the grid and the lift, and fills both slices with u0; the
// scaling work runs without the interpreter lock. howland_evolve takes an exclusive borrow, runs
// the lift's first-slice evolution on local copies outside the lock, stores the result as the last
// slice and zeroes the first. A second evolve therefore evolves a zero slice. The accessors take
// shared borrows and only read.
struct Howland1DState {
  HowlandLift lift;
  Grid1D<double> grid;
  std::vector<double> first;  // slice 0
  std::vector<double> last;   // slice n_t − 1
};

// Binds Howland1DState as the payload of each Python object; desc supplies the type's name,
// docstring, methods and slots.
struct Howland1DClass : ClassBase<Howland1DClass, Howland1DState> {
  static const ClassSpec& desc();
};

// The positions in this table are the indices howland_new reads: 0–2 are the grid arguments, 3 is
// u0, and 4–6 are the optional keyword-only n_t, t_horizon and boundary.
constexpr Param kNewParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"u0"}, {"n_t", kOptional | kKwOnly, 2},
                                {"t_horizon", kOptional | kKwOnly}, {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kNewSpec{"Howland1D", "__new__", kNewParams};

// Each step returns its error at once, so no state is built from inputs that failed a check. The
// order matters: u0 and the grid arguments are checked before the grid is built, and the lift is
// created before u0 is turned into a grid function.
Result<Howland1DState> build_howland(double xmin, double xmax, std::size_t n, std::vector<double> u0,
                                     const BoundaryPolicy<double>& policy, std::size_t n_t, double t_horizon) {
  QV_TRY(check_state_inputs(u0, xmin, xmax, n));
  const Grid1D<double> grid = state_grid(xmin, xmax, n, policy);
  QV_ASSIGN_OR_RETURN(HowlandLift lift, HowlandLift::create(grid, t_horizon, n_t));
  QV_ASSIGN_OR_RETURN(GridFn1D<double> initial, polled_grid_fn("u0", grid, std::move(u0)));
  WorkPoll poll;
  // The copy polls through WorkPoll, so Ctrl-C can stop it for a large n. It becomes slice 0,
  // which evolve consumes.
  QV_ASSIGN_OR_RETURN(std::vector<double> first, copied_polled<double>(initial.values, poll));
  // first holds the copy and last takes u0's own buffer, so both slices start equal to u0 with
  // only one extra copy made.
  return Howland1DState{std::move(lift), grid, std::move(first), std::move(initial.values)};
}

PyResult<Ref> howland_new(PyTypeObject* cls, const Args& args) {
  // read_grid_args takes xmin, xmax and n from indices 0–2.
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  // Omitted keywords fall back to n_t = 11, t_horizon = 0.1 and boundary "reflect", the defaults
  // the class docstring shows.
  QV_PY_ASSIGN(const std::size_t n_t, args.usize_or(4, 11));
  QV_PY_ASSIGN(const double t_horizon, args.f64_or(5, 0.1));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(6, "reflect"));
  // An unknown boundary name fails here, before u0 is converted or copied.
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // The copy of u0, its checks and the two slices scale with n: without the
  // interpreter lock, stopped by Ctrl-C.
  QV_PY_ASSIGN(Howland1DState built, compute_with_values(args.get(3), node_floats("u0", "n", g.n), [&](std::vector<double> u0) {
                 // Runs inside compute_with_values off the interpreter lock, so it uses only
                 // captured locals and the converted u0.
                 return build_howland(g.xmin, g.xmax, g.n, std::move(u0), policy, n_t, t_horizon);
               }));
  return Howland1DClass::create(cls, std::move(built));
}

PyResult<Ref> howland_evolve(PyObject* self) {
  // The exclusive borrow covers the whole call, including the unlocked compute, so no other borrow
  // of this object can reach the fields meanwhile.
  QV_PY_ASSIGN(Exclusive<Howland1DState> h, Howland1DClass::borrow_exclusive(self));
  // The unlocked computation reads only these local copies of lift, grid and slice 0, never the
  // object's fields.
  const HowlandLift lift = h->lift;
  const Grid1D<double> grid = h->grid;
  std::vector<double> first = h->first;
  QV_PY_ASSIGN(std::vector<double> last,
               compute([&] { return lift.evolve_first_slice(grid, std::move(first)); }));
  // Fields change only after compute succeeds. On an error such as NanInf or an interrupt, both
  // slices keep their previous values.
  h->last = std::move(last);
  // After the n_t − 1 shifts slot 0 holds nothing, so it becomes zeros; its length stays n, and a
  // later evolve carries zeros to the end.
  std::fill(h->first.begin(), h->first.end(), 0.0);
  // Returns None with a new reference taken.
  return Ref::ref(Py_None);
}

PyResult<Ref> howland_values(PyObject* self) {
  QV_PY_ASSIGN(Shared<Howland1DState> h, Howland1DClass::borrow_shared(self));
  // Before any evolve, last still equals u0, because build_howland seeded it with u0's values.
  return new_f64_array(h->last);
}

PyResult<Ref> howland_order(PyObject* self) {
  QV_PY_ASSIGN(Shared<Howland1DState> h, Howland1DClass::borrow_shared(self));
  // The value comes from the lift; this binding does not fix it.
  return Ref::steal(PyLong_FromSize_t(h->lift.order()));
}

PyResult<Ref> howland_n_t(PyObject* self) {
  QV_PY_ASSIGN(Shared<Howland1DState> h, Howland1DClass::borrow_shared(self));
  return Ref::steal(PyLong_FromSize_t(h->lift.n_t));
}

PyResult<Ref> howland_t_horizon(PyObject* self) {
  QV_PY_ASSIGN(Shared<Howland1DState> h, Howland1DClass::borrow_shared(self));
  return Ref::steal(PyFloat_FromDouble(h->lift.t_horizon));
}

PyResult<Ref> howland_delta_s(PyObject* self) {
  QV_PY_ASSIGN(Shared<Howland1DState> h, Howland1DClass::borrow_shared(self));
  // The spacing is stored in the lift at creation. With the defaults t_horizon = 0.1 and n_t = 11,
  // the docstring's t_horizon/(n_t − 1) gives 0.01.
  return Ref::steal(PyFloat_FromDouble(h->lift.delta_s));
}

PyResult<std::size_t> howland_len(PyObject* self) {
  QV_PY_ASSIGN(Shared<Howland1DState> h, Howland1DClass::borrow_shared(self));
  // This backs len(obj) through mp_length: the length of the last slice, which stays n because
  // evolve replaces it with a vector of the grid's size.
  return h->last.size();
}

// The all-null entry ends the table, as CPython requires.
PyMethodDef kMethods[] = {
    noargs_method<&howland_evolve>("evolve",
                                   "evolve($self)\n--\n\n"
                                   "Advance the lifted state by one full t_horizon evolution.\n"
                                   "\n"
                                   "Runs n_t - 1 lift steps of tau = delta_s = t_horizon/(n_t - 1), the matched step of\n"
                                   "the lift, with the interpreter lock released.  Afterwards the last slice holds the\n"
                                   "initial slice 0 advanced by n_t - 1 diffusion steps and every other slice is zero,\n"
                                   "so a second call leaves zeros.\n"
                                   "\n"
                                   "Returns\n"
                                   "-------\n"
                                   "None\n"
                                   "\n"
                                   "Raises\n"
                                   "------\n"
                                   "QuorvaneError\n"
                                   "    kind='`OutOfDomain`' if the matched-step constraint is violated, which a\n"
                                   "    constructed object never does.\n"
                                   "    kind='`NanInf`' if the values are no longer finite.\n"),
    noargs_method<&howland_values>("values",
                                   "values($self)\n--\n\n"
                                   "Return the last time slice u(t_horizon, .) as a new float64 array of length n.\n"
                                   "\n"
                                   "Returns\n"
                                   "-------\n"
                                   "numpy.ndarray[float64]\n"
                                   "    A copy; changing it does not change the object.\n"),
    noargs_method<&howland_order>("order",
                                  "order($self)\n--\n\n"
                                  "Return the approximation order: always 1 (the left-endpoint shift in time).\n"
                                  "\n"
                                  "Returns\n"
                                  "-------\n"
                                  "int\n"),
    noargs_method<&howland_n_t>("n_t",
                                "n_t($self)\n--\n\n"
                                "Return the number of temporal grid points in [0, t_horizon].\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "int\n"),
    noargs_method<&howland_t_horizon>("t_horizon",
                                      "t_horizon($self)\n--\n\n"
                                      "Return the horizon T set at construction.\n"
                                      "\n"
                                      "Returns\n"
                                      "-------\n"
                                      "float\n"),
    noargs_method<&howland_delta_s>("delta_s",
                                    "delta_s($self)\n--\n\n"
                                    "Return the time-grid spacing t_horizon/(n_t - 1).\n"
                                    "\n"
                                    "Returns\n"
                                    "-------\n"
                                    "float\n"),
    {nullptr, nullptr, 0, nullptr}};

// The function-local static builds the spec once, on the first call, and every later call reuses
// it. tp_new routes construction through new_entry with kNewSpec.
const ClassSpec& Howland1DClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "Howland1D",
      .doc = "Howland1D(xmin, xmax, n, u0, *, n_t=11, t_horizon=0.1, boundary=\"reflect\")\n--\n\n"
             "1-D nonautonomous heat through the Howland lift of the unit-diffusion step of ``Heat1D``.\n"
             "\n"
             "The generator is lifted to L\u00b2([0, t_horizon], L\u00b2([xmin, xmax])): the horizon is cut into\n"
             "n_t time slices s_j = j*delta_s, and one lift step of delta_s = t_horizon/(n_t - 1) moves\n"
             "every slice one slot forward in s while applying one diffusion step to it.  For the\n"
             "autonomous unit-diffusion generator (the only one offered) the lifted evolution at\n"
             "t_horizon equals the heat semigroup: with n_t = N + 1, ``evolve`` gives exactly\n"
             "``Heat1D.evolve(t_horizon, N)``.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             QV_GRID_PARAMS_DOC
             "u0 : numpy.ndarray[float64] or sequence of float\n"
             "    Initial values, length n, all finite; replicated across all n_t time slices.\n"
             "n_t : int, optional, keyword-only\n"
             "    Number of temporal grid points in [0, t_horizon], at least 2 (default 11).\n"
             "t_horizon : float, optional, keyword-only\n"
             "    The horizon T, finite and > 0 (default 0.1).\n"
             QV_BOUNDARY_PARAM_DOC
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`GridMismatch`' if xmin >= xmax, n < 4 or len(u0) != n.\n"
             "    kind='`NanInf`' if u0, xmin, xmax or t_horizon is not finite.\n"
             "    kind='`OutOfDomain`' if n_t < 2, t_horizon <= 0 or the boundary is unknown.\n"
             "TypeError\n"
             "    If u0 is not a sequence of numbers.\n"
             "\n"
             "Notes\n"
             "-----\n"
             "The matched step tau = delta_s is enforced internally; ``evolve`` takes no parameters\n"
             "because t_horizon and n_t are fixed at construction.  The object keeps only the first and\n"
             "the last slice, the two that an evolution reads or fills.\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &howland_new>,
      .mp_length = &len_entry<&howland_len>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class under the Python name Howland1D.
QV_REGISTER_CLASS(Howland1D, Howland1DClass)
