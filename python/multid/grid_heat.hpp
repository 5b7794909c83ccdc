// The frame of the stateless heat classes on tensor grids (Heat2D, Heat3D).
//
// An instance holds only its grid and splitting step; every call takes a
// state and returns the evolved one:
//   Cls(<lo, hi, n per axis>, *, boundary="reflect")
//   evolve(u0, tau, n_steps)       -> a new float64 array of the grid's size
//   evolve_into(buf, tau, n_steps) -> None, buf evolved in place (handle.hpp)
// Both methods borrow the instance shared, so several threads may use one
// instance at once; the steps run with the interpreter lock released.
//
// A class is a traits struct:
//   using Strang = ...;  using Grid = ...;   // the step and its grid
//   static constexpr std::size_t kAxes;       // 2 or 3
//   static constexpr const char* kName, kDoc, kEvolveDoc, kEvolveIntoDoc;
//   static constexpr const char* kLengthLabel;   // "nx*ny"
//   static constexpr const char* kWarning;       // the copy-path warning text
//   static constexpr Param kNewParams[];         // lo, hi, n per axis, then boundary
//   static Grid grid_of(const std::array<Grid1D<double>, kAxes>&);
//
// Checks, in this order: constructor arguments converted (floats, unsigned
// integers, boundary str), boundary parsed, then each axis by the Grid1D rules
// (x first; a node count named by its argument, "nx = 3; every axis needs at
// least 4 nodes").  evolve: tau and n_steps converted, then "n_steps must be
// >= 1" and "tau must be finite and > 0" (OutOfDomain), then u0 converted
// (TypeError "u0 must be a numpy.ndarray[float64] or sequence of floats"), then
// its length (GridMismatch "u0 has 47 values; the grid has 6 x 8 = 48 nodes",
// the product exact),
// then with the lock released its values and the steps.  evolve_into takes buf
// first, then tau and n_steps as evolve does.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "multid/grid_evolve.hpp"
#include "multid/handle.hpp"
#include "multid/result_memory.hpp"

namespace quorvane::py {

// Bounds and node counts of D axes, converted from parameters 0 .. 3·D − 1
// (lo, hi, n per axis, in that order).
template <std::size_t D>
struct AxisArgs {
  std::array<double, D> lo{};
  std::array<double, D> hi{};
  std::array<std::size_t, D> n{};
};
template <std::size_t D>
PyResult<AxisArgs<D>> read_axis_args(const Args& args) {
  AxisArgs<D> in;
  for (std::size_t a = 0; a < D; ++a) {
    QV_PY_ASSIGN(in.lo[a], args.f64(3 * a));
    QV_PY_ASSIGN(in.hi[a], args.f64(3 * a + 1));
    QV_PY_ASSIGN(in.n[a], args.usize(3 * a + 2));
  }
  return in;
}

// The axis grids, x first, each checked by the Grid1D rules (their texts name
// xmin and xmax whatever the axis, a node count by its argument, "ny = 3");
// the first failure is reported.
template <std::size_t D>
PyResult<std::array<Grid1D<double>, D>> build_axes(const AxisArgs<D>& in, const BoundaryPolicy<double>& policy) {
  std::array<Grid1D<double>, D> axes;
  for (std::size_t a = 0; a < D; ++a) {
    QV_PY_ASSIGN(axes[a], named_grid(in.lo[a], in.hi[a], in.n[a], kAxisCountNames[a], true, policy));
  }
  return axes;
}

// tau and n_steps of evolve / evolve_into: "n_steps must be >= 1", then
// "tau must be finite and > 0" (both OutOfDomain).
PyResult<void> check_step_args(double tau, std::size_t n_steps);

// The memory an instance's calls keep between them in the process-wide store
// (foundation/kept_memory.hpp), rather than in the instance, so that a call
// neither allocates nor first-touches it again while the store keeps it: the
// work arrays of the steps (and, for evolve_into, the result before it is
// copied back), the large buffers of the line sweeps, and the memory of
// result arrays the caller drops.  The instance is the owner of that memory
// in the store: it claims the result arrays' size when it is made, and the
// sizes of the arrays its calls give back as they keep them, and its end
// releases what no other instance of those sizes claims.  lend() makes a
// pool whose takes beyond its own buffers look in the store first (arrays
// any instance of that size kept); keep() gives every array of kKeptBlockMin
// bytes or more back to the store (smaller ones are released: malloc serves
// them warm).  Several calls at once on one instance each take what the
// store holds.
class KeptScratch {
 public:
  // `n`: the values of the instance's grid (its result arrays' length; 0
  // claims none).
  explicit KeptScratch(std::size_t n) noexcept;
  ScratchPool<double> lend() const noexcept;
  void keep(ScratchPool<double>&& pool) noexcept;
  KeptMemory::Owner& owner() noexcept { return owner_; }

 private:
  KeptMemory::Owner owner_;
};

// A pool lent by a KeptScratch for one call, kept again at its end; while it
// lives the instance is the calling thread's owner of what the call's
// kernels give back to the store.
class LentScratch {
 public:
  explicit LentScratch(KeptScratch& kept) : kept_(kept), scope_(&kept.owner()), pool_(kept.lend()) {}
  ~LentScratch() { kept_.keep(std::move(pool_)); }
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;
  ScratchPool<double>& pool() { return pool_; }

 private:
  KeptScratch& kept_;
  KeptMemory::OwnerScope scope_;
  ScratchPool<double> pool_;
};

// A state on a grid of `extents` held for a compute phase (the held form of
// grid_state): an array of the grid's shape, read by index
// (hold_shaped_grid_state), else the object held by hold_f64 with `flat` as
// its conversion.  Lock required.
template <class Flat>
PyResult<HeldF64> hold_grid_state(PyObject* object, std::span<const std::size_t> extents, std::string_view name,
                                  Flat&& flat) {
  QV_PY_ASSIGN(std::optional<HeldF64> shaped, hold_shaped_grid_state(object, extents, name));
  if (shaped) return std::move(*shaped);
  return hold_f64(object, std::forward<Flat>(flat));
}

// The state an evolve call steps from.  When u0 is a one-dimensional,
// aligned, C-contiguous float64 array of native byte order holding exactly n
// values, and the module's array-borrow registry lends it for reading (a
// shared borrow, held for the call), the steps read it where it lies: no copy
// is made, and the first step's output check covers its finiteness
// (evolve_into_array).  Any other object is held (hold_grid_state) and its
// values read in the compute phase.
struct StateIn {
  const double* data = nullptr;  // the values: u0's own, or those read()
  std::size_t size = 0;
  ArrayBorrow borrow;            // u0 read in place
  std::optional<HeldF64> held;   // any other object
  std::vector<double> values;

  // Without the lock: data pointing at the values, a held object's read
  // first (polled for Ctrl-C; std::bad_alloc thrown).
  Status read() {
    if (!held) return ok_status();
    QV_ASSIGN_OR_RETURN(values, held->take());
    data = values.data();
    return ok_status();
  }
};

// u0 of n values read in place into `in` (see StateIn); false for any other
// object.  A subclass (a masked array, say) is left to the conversion, which
// reads it item by item as every other argument.  Lock required.
inline bool state_in_place(PyObject* u0, std::size_t n, StateIn& in) {
  if (!PyArray_CheckExact(u0)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(u0);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISCARRAY_RO(a) || !PyArray_ISNOTSWAPPED(a) ||
      static_cast<std::size_t>(PyArray_DIM(a, 0)) != n || PyArray_DATA(a) == nullptr)
    return false;
  if (!ArrayBorrow::try_acquire(a, false, in.borrow)) return false;
  in.data = static_cast<const double*>(PyArray_DATA(a));
  in.size = n;
  return true;
}

// evolve(u0, ...) of a grid heat class once its step arguments are checked:
// u0 (argument 0) in place or held (StateIn; a flat object that is no
// sequence of floats is TypeError "u0 must be a numpy.ndarray[float64] or a
// sequence of 48 floats (the grid has 6 x 8 = 48 nodes)"), its length (GridMismatch "u0 has 47 values;
// the grid has 6 x 8 = 48 nodes", the product exact), then one compute phase with a pool
// lent by `scratch`: u0's values read and steps(u0, out, pool) run into a new
// result array (new_result_array), which is returned.  A step error e is
// refusal(e).
template <std::size_t D, class Steps, class Refusal>
PyResult<Ref> evolve_new_array(PyObject* u0_object, const std::array<std::size_t, D>& extents, KeptScratch& scratch,
                               Steps&& steps, Refusal&& refusal) {
  const ExtentProduct expected = extent_product(extents);
  StateIn u0;
  if (!expected.fits || !state_in_place(u0_object, expected.value, u0)) {
    const auto flat = [&](PyObject* o) { return f64_sequence_or_type_error(o, grid_floats_wanted("u0", expected)); };
    QV_PY_ASSIGN(u0.held, hold_grid_state(u0_object, extents, "u0", flat));
    u0.size = u0.held->size();
  }
  if (!expected.fits || u0.size != expected.value)
    return make_py_error(ReportKind::GridMismatch, grid_length_text("u0", u0.size, expected));
  QV_PY_ASSIGN(Ref result, new_result_array(u0.size));
  double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
  LentScratch lent(scratch);
  // The steps read u0 where it lies and the last writes the result.
  QV_PY_TRY(compute([&]() -> PyResult<void> {
    const Status s = [&]() -> Status {
      QV_TRY(u0.read());
      return steps(u0.data, out, lent.pool());
    }();
    if (!s.ok()) return refusal(s.error());
    return {};
  }));
  return result;
}

template <class Traits>
struct GridHeatPayload {
  typename Traits::Strang strang;
  typename Traits::Grid grid;
  std::array<std::size_t, Traits::kAxes> extents;
  std::shared_ptr<KeptScratch> scratch;
};

template <class Traits>
struct GridHeatClass : ClassBase<GridHeatClass<Traits>, GridHeatPayload<Traits>> {
  using Payload = GridHeatPayload<Traits>;
  using Base = ClassBase<GridHeatClass<Traits>, Payload>;
  static constexpr std::size_t kAxes = Traits::kAxes;

  static constexpr ArgSpec kNewSpec{Traits::kName, "__new__", Traits::kNewParams};
  static constexpr Param kEvolveParams[] = {{"u0"}, {"tau"}, {"n_steps", kRequired, 1}};
  static constexpr ArgSpec kEvolveSpec{Traits::kName, "evolve", kEvolveParams};
  static constexpr Param kEvolveIntoParams[] = {{"buf"}, {"tau"}, {"n_steps", kRequired, 1}};
  static constexpr ArgSpec kEvolveIntoSpec{Traits::kName, "evolve_into", kEvolveIntoParams};

  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    QV_PY_ASSIGN(const AxisArgs<kAxes> in, read_axis_args<kAxes>(args));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(3 * kAxes, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    QV_PY_ASSIGN(const auto axes, build_axes(in, policy));
    const typename Traits::Grid grid = Traits::grid_of(axes);
    const ExtentProduct n = extent_product(in.n);
    return Base::create(
        cls, Payload{Traits::Strang::unit(grid), grid, in.n, std::make_shared<KeptScratch>(n.fits ? n.value : 0)});
  }

  static PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    QV_PY_ASSIGN(const double tau, args.f64(1));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
    QV_PY_TRY(check_step_args(tau, n_steps));
    const typename Traits::Strang strang = p->strang;
    const typename Traits::Grid grid = p->grid;
    return evolve_new_array(
        args.get(0), p->extents, *p->scratch,
        [&](const double* u0, double* out, ScratchPool<double>& pool) {
          return evolve_into_array(strang, grid, u0, out, n_steps, tau, pool, false,
                                   [&](double v) { return state_not_finite(grid, v); });
        },
        [](const CoreError& e) { return core_error_to_py(e); });
  }

  static PyResult<Ref> evolve_into_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    QV_PY_ASSIGN(ArrayView<double> buf, extract_buf(args, 0, vector_shape(extent_product(p->extents).shown())));
    QV_PY_ASSIGN(const double tau, args.f64(1));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
    QV_PY_TRY(check_step_args(tau, n_steps));
    const typename Traits::Strang strang = p->strang;
    const typename Traits::Grid grid = p->grid;
    LentScratch scratch(*p->scratch);
    QV_PY_TRY(evolve_into_buffer(buf, strang, grid, extent_product(p->extents), tau, n_steps, Traits::kWarning,
                                 scratch.pool()));
    return Ref::ref(Py_None);
  }

  static const ClassSpec& desc() {
    static PyMethodDef methods[] = {
        fastcall_method<kEvolveSpec, &evolve_body>("evolve", Traits::kEvolveDoc),
        fastcall_method<kEvolveIntoSpec, &evolve_into_body>("evolve_into", Traits::kEvolveIntoDoc),
        {nullptr, nullptr, 0, nullptr}};
    static const ClassSpec s = Base::make_spec(ClassSpec{Traits::kName, Traits::kDoc, 0, nullptr, methods, nullptr,
                                                         &new_entry<kNewSpec, &new_body>, nullptr, nullptr});
    return s;
  }
};

}  // namespace quorvane::py
