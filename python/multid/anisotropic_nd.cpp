// AnisotropicShiftND2 and AnisotropicShiftND3: anisotropic diffusion with
// drift and reaction on 2-D and 3-D grids, coefficients given at the nodes.
//
// An instance holds its grid, its state (zeros after construction) and the
// shift kernel, built once with the Cholesky factor of the diffusion tensor
// at every node (without the interpreter lock; Ctrl-C stops the build).  The kernel sees the coefficient arrays through node-array
// callables: at a point x they answer the values of the nearest node
// (nearest_node_index), which for the node coordinates the kernel asks about is
// the node itself.  `evolve` borrows the instance exclusively for the whole
// call (other calls on it meanwhile get the borrow error), copies the state,
// runs the steps with the interpreter lock released and stores the result only
// on success.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "drift1d/entering_overflow.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "multid/anisotropic_shift_nd.hpp"

namespace quorvane::py {

namespace {

// One coefficient array (m values per node, node-major) and the grid geometry
// that maps a point to its nearest node.
template <std::size_t D>
struct NodeSampledCoeff {
  // Held shared so that the payload's tables and every callable built from this coefficient read
  // one array; it is held as const after construction.
  std::shared_ptr<const std::vector<double>> values;
  // A copy of the grid, used only to map a point to its nearest node.
  GridND<D> grid;

  // Returns a pointer to the m values of the node nearest x. The array is node-major, so node k's
  // values start at k*m: for D = 2, m = 4 and nearest node 5, the values are entries 20 to 23. The
  // caller must pass the same m the array was read with.
  const double* at(const std::array<double, D>& x, std::size_t m) const {
    return values->data() + m * nearest_node_index(grid, x);
  }
};

// The core kernel that both classes wrap, one instantiation per dimension.
template <std::size_t D>
using Kernel = AnisotropicShiftChernoffND<D>;

// What an instance holds. The kernel and the coefficient tables sit behind shared pointers, so
// evolve can copy the pointers and run the steps on its own copies while the interpreter lock is
// released.
template <std::size_t D>
struct AnisoPayload {
  GridND<D> grid;
  // Node counts per axis (nx, ny and, in 3-D, nz) as read by the constructor; set_state, repr and
  // values_2d use them to check and shape arrays.
  std::array<std::size_t, D> extents{};
  // grid.len() values, x fastest; all zeros until set_state or evolve replaces them.
  std::vector<double> state;
  // Built once in the constructor and only read afterwards.
  std::shared_ptr<const Kernel<D>> kernel;
  // The drift (D values a node) and the reaction at the nodes, where given.
  std::shared_ptr<const std::vector<double>> drift;
  // Null when c_values was not given, as drift is null without b_values; evolve reads a null
  // reaction as 0.
  std::shared_ptr<const std::vector<double>> reaction;
  // Under linear, the lines where data enter that the state carries from
  // call to call (none: the next call reads them from the state).
  CarriedEdgeLines lines;
};

// A row-major D x D tensor per node, in column-major order ((r, c) at c*D + r).
template <std::size_t D>
typename Kernel<D>::DiffusionFn diffusion_callable(NodeSampledCoeff<D> a) {
  // The lambda owns its NodeSampledCoeff, so the array stays alive as long as the kernel keeps the
  // callable. The loop transposes the node's row-major D*D values into column-major order: for D =
  // 2 and values (a11, a12, a21, a22) it gives m = (a11, a21, a12, a22).
  return [a = std::move(a)](const std::array<double, D>& x) {
    const double* v = a.at(x, D * D);
    std::array<double, D * D> m{};
    for (std::size_t r = 0; r < D; ++r)
      for (std::size_t c = 0; c < D; ++c) m[c * D + r] = v[D * r + c];
    return m;
  };
}

template <std::size_t D>
typename Kernel<D>::DriftFn drift_callable(NodeSampledCoeff<D> b) {
  // Copies the nearest node's D drift components into out, in axis order.
  return [b = std::move(b)](const std::array<double, D>& x, std::array<double, D>& out) {
    const double* v = b.at(x, D);
    for (std::size_t d = 0; d < D; ++d) out[d] = v[d];
  };
}

template <std::size_t D>
typename Kernel<D>::ReactionFn reaction_callable(NodeSampledCoeff<D> c) {
  // The reaction is the single value stored for the nearest node.
  return [c = std::move(c)](const std::array<double, D>& x) { return *c.at(x, 1); };
}

// The exact product of the extents times m, for the length messages.
template <std::size_t D>
ExtentProduct length_of(const std::array<std::size_t, D>& extents, std::size_t m) {
  // The extents with m appended as a last factor, so the product counts values rather than nodes:
  // extents (10, 20) with m = 4 give (10, 20, 4) and 800.
  std::array<std::size_t, D + 1> e{};
  for (std::size_t d = 0; d < D; ++d) e[d] = extents[d];
  e[D] = m;
  return extent_product(e);
}

// Values at the nodes: an array of shape extents + one of `shapes` (a node's
// values, read by index, hold_node_values), or a flat sequence of m values
// per node, a node's values together and the nodes x fastest.  Converted and
// measured with the lock; copied and scanned for NaN and Inf in a compute
// phase.
template <std::size_t D>
PyResult<std::vector<double>> read_node_values(PyObject* object, const std::array<std::size_t, D>& extents,
                                               std::span<const std::vector<std::size_t>> shapes, std::size_t m,
                                               const char* name) {
  // An empty optional means the object is not one of the shaped forms. It is then read as a flat
  // sequence whose expected length is the node count times m, with a wording of that length for
  // the error message (the node count alone when m is 1).
  QV_PY_ASSIGN(std::optional<HeldF64> shaped, hold_node_values(object, extents, shapes, name));
  if (!shaped) {
    const std::string takes = m == 1 ? extent_product(extents).grid_nodes() : node_values_takes(extents, m);
    return compute_named_array(object, length_of<D>(extents, m), name, takes);
  }
  // Built here rather than inside the lambda because take_finite_values gets only its c_str; the
  // string lives until this function returns, past the compute call.
  const std::string non_finite = std::string(name) + " contains NaN or Inf";
  // Copying and scanning scale with the grid, so they run in a compute phase; the first NaN or Inf
  // refuses the array with its name in the message.
  return compute([&] { return take_finite_values(*shaped, non_finite.c_str()); });
}

// The shapes of a node's values: the D x D tensor as D*D values or a D x D
// array, the drift's D values, one value.
template <std::size_t D>
struct NodeShapes {
  // The trailing shapes accepted after the extents. The tensor is accepted as a flat D*D or as a D
  // x D block, and the drift as D values. The empty shape means one value per node, so a scalar
  // array has exactly the shape of the extents.
  static inline const std::vector<std::size_t> kTensor[] = {{D * D}, {D, D}};
  static inline const std::vector<std::size_t> kVector[] = {{D}};
  static inline const std::vector<std::size_t> kScalar[] = {{}};
};

// The optional coefficient at argument i: its array, or none when not given
// (a zero drift, no reaction).
template <std::size_t D>
PyResult<std::optional<std::vector<double>>> optional_coeff(const Args& args, std::size_t i,
                                                            const std::array<std::size_t, D>& extents,
                                                            std::span<const std::vector<std::size_t>> shapes,
                                                            std::size_t m, const char* name) {
  // An argument left out or passed as None is not an error: the empty optional tells the
  // constructor to use the zero drift or no reaction.
  if (!args.given_not_none(i)) return std::optional<std::vector<double>>{};
  QV_PY_ASSIGN(std::vector<double> v, read_node_values<D>(args.get(i), extents, shapes, m, name));
  return std::optional<std::vector<double>>(std::move(v));
}

// The error of the kernel's construction; a tensor that is not SPD at a node
// names the node by its indices and coordinates ("node (i, j) = (0, 2),
// (x, y) = (0, 0.5)"): GridMismatch with the advice for A = 0, or NanInf with
// the pivot when it is not finite (an entry's square overflowed).  Needs no
// interpreter lock.
template <std::size_t D>
PendingError kernel_error(const CoreError& error, const GridND<D>& grid) {
  // Only the not-SPD domain violation is reworded; every other core error, including other domain
  // violations, is passed on as core_error_to_py makes it. For the not-SPD error, b carries the
  // node's flat index and a carries the Cholesky pivot.
  if (error.kind != ErrorKind::DomainViolation || std::strcmp(error.text, kNotSpdMessage) != 0)
    return core_error_to_py(error);
  static constexpr const char* kIndexNames[] = {"i", "j", "k"};
  static constexpr const char* kCoordNames[] = {"x", "y", "z"};
  // The flat index is decoded x fastest, matching the state's layout. With nx = 4 and flat = 9,
  // axis 0 gets 9 % 4 = 1 and leaves 2, so axis 1 gets 2 (given ny > 2): node (1, 2).
  std::size_t flat = static_cast<std::size_t>(error.b);
  std::string names = "(", indices = "(", coord_names = "(", coords = "(";
  for (std::size_t d = 0; d < D; ++d) {
    const std::size_t i = flat % grid.axes[d].n;
    flat /= grid.axes[d].n;
    const char* sep = d == 0 ? "" : ", ";
    // Each of the four parts gets the separator before every axis but the first, so the index
    // names, indices, coordinate names and coordinates stay in step.
    for (std::string* part : {&names, &indices, &coord_names, &coords}) part->append(sep);
    names.append(kIndexNames[d]);
    indices.append(format_integer(i));
    coord_names.append(kCoordNames[d]);
    // The coordinate of node i on this axis, written in its shortest form.
    coords.append(format_shortest(axis_node_coord(grid.axes[d], i)));
  }
  // For node (1, 2) of a 2-D grid this reads: the diffusion tensor A is not SPD at node (i, j) =
  // (1, 2), (x, y) = (x_1, y_2).
  const std::string where = "the diffusion tensor A is not SPD at node " + names + ") = " + indices + "), " +
                            coord_names + ") = " + coords + ")";
  // A pivot that is not finite is reported as NanInf with the pivot's value; any other not-SPD
  // case is reported as GridMismatch with the advice text appended.
  if (!std::isfinite(error.a))
    return make_py_error(ReportKind::NanInf, where + ": Cholesky pivot " + format_shortest(error.a));
  return make_py_error(ReportKind::GridMismatch, where + "; " + kNotSpdAdvice);
}

// One Python class per traits type. Traits gives the dimension, class name, constructor parameter
// table, docstrings and read_state, and the bodies below are shared by both dimensions.
template <class Traits>
struct AnisoClass : ClassBase<AnisoClass<Traits>, AnisoPayload<Traits::kDim>> {
  static constexpr std::size_t D = Traits::kDim;
  using Payload = AnisoPayload<D>;
  using Base = ClassBase<AnisoClass<Traits>, Payload>;

  // Argument specs name the class and method in argument errors: set_state takes u0, and evolve
  // takes t and an optional n_steps.
  static constexpr ArgSpec kNewSpec{Traits::kName, "__new__", Traits::kNewParams};
  static constexpr Param kSetStateParams[] = {{"u0"}};
  static constexpr ArgSpec kSetStateSpec{Traits::kName, "set_state", kSetStateParams};
  static constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional, 1}};
  static constexpr ArgSpec kEvolveSpec{Traits::kName, "evolve", kEvolveParams};

  // Arguments: n per axis, (lo, hi) per axis, a_values, then b_values,
  // c_values, boundary (keyword-only).
  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    // Positions follow the parameter table: the D counts come first, then (lo, hi) per axis at D +
    // 2d and D + 2d + 1. For D = 2 that is nx 0, ny 1, xmin 2, xmax 3, ymin 4, ymax 5.
    std::array<std::size_t, D> n{};
    std::array<double, D> lo{}, hi{};
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(n[d], args.usize(d));
    }
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(lo[d], args.f64(D + 2 * d));
      QV_PY_ASSIGN(hi[d], args.f64(D + 2 * d + 1));
    }
    // The D counts and 2D bounds come before a_values, so a_values is at 6 for D = 2 and at 9 for
    // D = 3, with b_values, c_values and boundary after it.
    constexpr std::size_t kA = 3 * D;
    // The boundary word is parsed before any array is read, so an unknown word is refused without
    // copying the coefficients; the grid axes are built from the policy afterwards.
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(kA + 3, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // Each coefficient array is copied and scanned in a compute phase of its
    // own, in the order of the checks.
    QV_PY_ASSIGN(std::vector<double> a,
                 read_node_values<D>(args.get(kA), n, NodeShapes<D>::kTensor, D * D, "a_values"));
    // b_values takes D values per node, the drift components in axis order.
    QV_PY_ASSIGN(std::optional<std::vector<double>> b_given,
                 optional_coeff<D>(args, kA + 1, n, NodeShapes<D>::kVector, D, "b_values"));
    // c_values takes one value per node.
    QV_PY_ASSIGN(std::optional<std::vector<double>> c_given,
                 optional_coeff<D>(args, kA + 2, n, NodeShapes<D>::kScalar, 1, "c_values"));
    // Each axis is checked by named_grid with its count's name from kAxisCountNames; the first
    // refused axis ends construction before any kernel work.
    GridND<D> grid;
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(grid.axes[d], named_grid(lo[d], hi[d], n[d], kAxisCountNames[d], true, policy));
    }
    // Every axis uses cubic Hermite interpolation; the constructor takes no argument to change it.
    grid.interp = InterpKind::cubic_hermite();
    // Moves the vector into a const shared array paired with a copy of the grid. The argument is
    // left moved-from, so each coefficient vector must be passed to it only once.
    const auto shared = [&](std::vector<double>& v) {
      return NodeSampledCoeff<D>{std::make_shared<const std::vector<double>>(std::move(v)), grid};
    };
    // The factor of A at every node, the zero coefficients not given and the
    // zero state scale with the grid: without the interpreter lock, stopped by
    // Ctrl-C.  The kernel reads the arrays at its nodes directly (NodeValues:
    // the values its callables answer there, without a lookup per node).
    QV_PY_ASSIGN(Payload payload, compute([&]() -> PyResult<Payload> {
                   // A drift not given is 0 at every node, a reaction not given
                   // none (the steps read c = 0 either way): neither needs an array.
                   const NodeSampledCoeff<D> a_at = shared(a);
                   // tables starts value-initialised, so the drift and reaction tables stay null
                   // unless they are set below.
                   typename Kernel<D>::NodeValues values{*a_at.values, {}};
                   // A zero drift callable stands in when b_values is absent; drift_zero below
                   // tells the kernel so as well.
                   typename Kernel<D>::DriftFn drift = [](const std::array<double, D>&, std::array<double, D>& out) {
                     out.fill(0.0);
                   };
                   // Left empty when c_values is absent.
                   typename Kernel<D>::ReactionFn reaction;
                   if (b_given) {
                     const NodeSampledCoeff<D> b_at = shared(*b_given);
                     values.tables.drift = b_at.values;
                     // The same array backs both the table and the callable, so the kernel's
                     // direct reads and the callable's answers at a node agree.
                     drift = drift_callable<D>(b_at);
                   } else {
                     values.tables.drift_zero = true;
                   }
                   if (c_given) {
                     const NodeSampledCoeff<D> c_at = shared(*c_given);
                     values.tables.reaction = c_at.values;
                     reaction = reaction_callable<D>(c_at);
                   }
                   // A failed create returns through kernel_error, so the not-SPD case names its
                   // node and no instance is created.
                   Result<Kernel<D>> kernel = Kernel<D>::create(grid, diffusion_callable<D>(a_at), std::move(drift),
                                                                std::move(reaction), values);
                   if (!kernel.ok()) return kernel_error<D>(kernel.error(), grid);
                   // The state starts at zero, one value per grid node.
                   std::vector<double> state(grid.len(), 0.0);
                   // The payload takes the tables' pointers, so drift and reaction stay null
                   // exactly when their arrays were not given; no carried lines exist yet.
                   return Payload{grid, n, std::move(state),
                                  std::make_shared<const Kernel<D>>(std::move(kernel).value()),
                                  values.tables.drift, values.tables.reaction, CarriedEdgeLines{}};
                 }));
    // Reached only after the kernel was built, so every created object holds a kernel.
    return Base::create(cls, std::move(payload));
  }

  static PyResult<Ref> set_state_body(PyObject* self, const Args& args) {
    // Exclusive for the whole call, so no other call on the instance can see the state half
    // replaced.
    QV_PY_ASSIGN(Exclusive<Payload> p, Base::borrow_exclusive(self));
    // Read and checked before the state is touched: a wrong shape, a wrong length or a non-finite
    // value leaves the state and the carried lines unchanged.
    QV_PY_ASSIGN(std::vector<double> u0, Traits::read_state(args.get(0), p->extents));
    p->state = std::move(u0);
    // Dropping the carried lines makes the next evolve read the lines where data enter from this
    // new state.
    p->lines.clear();
    return Ref::ref(Py_None);
  }

  static PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
    // Held through the compute phase, so other calls on the instance get the borrow error until
    // the steps end.
    QV_PY_ASSIGN(Exclusive<Payload> p, Base::borrow_exclusive(self));
    QV_PY_ASSIGN(const double t, args.f64(0));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 100));
    // The same order as check_evolve_args: n_steps first, then t. t = 0 passes and gives tau = 0.
    if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
    if (!std::isfinite(t) || !(t >= 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
    // Every step has the same size: t = 1 with n_steps = 100 gives tau = 0.01.
    const double tau = t / static_cast<double>(n_steps);
    // Local copies of everything the steps read. The compute phase runs without the interpreter
    // lock and works only on these, so the payload is untouched until success.
    const std::shared_ptr<const Kernel<D>> kernel = p->kernel;
    const GridND<D> grid = p->grid;
    // A copy of the state: the steps consume it by move, and the payload keeps the old state if
    // they fail.
    std::vector<double> values = p->state;
    // A null pointer here means b_values or c_values was not given.
    const std::shared_ptr<const std::vector<double>> drift = p->drift;
    const std::shared_ptr<const std::vector<double>> reaction = p->reaction;
    // A copy that the steps update through a pointer; it is stored back together with the new
    // state.
    CarriedEdgeLines lines = p->lines;
    // The entering-overflow check runs only when b_values was given, and the reaction falls back
    // to 0 where c_values was not. A refusal here returns before any step.
    QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                   // Under the linear boundary an answer that overflows at an edge
                   // where data enter is refused before any step
                   // (entering_overflow.hpp).
                   if (drift)
                     QV_TRY(check_entering_overflow_nd<D>(
                         grid, std::span<const double>(values), t,
                         [&](std::size_t k, std::size_t d) { return (*drift)[k * D + d]; },
                         [&](std::size_t k) { return reaction ? (*reaction)[k] : 0.0; }));
                   // Runs n_steps steps of size tau on the moved-in copy while advancing the
                   // carried lines; any error propagates out of compute.
                   return evolve_shift_steps(*kernel, grid, std::move(values), n_steps, tau, &lines);
                 }));
    // Reached only after the compute succeeded; any earlier return leaves the state and the lines
    // as they were.
    p->state = std::move(out);
    p->lines = std::move(lines);
    return Ref::ref(Py_None);
  }

  static PyResult<Ref> values_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    // The flat state, x fastest.
    return new_f64_array(p->state);
  }

  static PyResult<Ref> order_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    // The order as the kernel reports it.
    return Ref::steal(PyLong_FromSize_t(p->kernel->order()));
  }

  static PyResult<std::size_t> len_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    // len() is the number of nodes, the product of the extents.
    return p->state.size();
  }

  static PyResult<Ref> repr_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    std::string text = std::string(Traits::kName) + "(";
    static constexpr const char* kAxisNames[] = {"nx", "ny", "nz"};
    // Prints the node count per axis, e.g. AnisotropicShiftND2(nx=10, ny=20, order=1); the order
    // is written as 1, not read from the kernel.
    for (std::size_t d = 0; d < D; ++d) text += std::string(kAxisNames[d]) + "=" + std::to_string(p->extents[d]) + ", ";
    text += "order=1)";
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }

  // The state as (nx, ny), element [i, j] = state[i + j*nx] (2-D only).
  static PyResult<Ref> values_2d_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    // Registered only for D = 2, where extents[D - 1] is ny: the flat x-fastest state is laid out
    // as (nx, ny).
    return scatter_columns(p->state.data(), p->state.size(), p->extents[0], p->extents[D - 1]);
  }

  static const ClassSpec& desc() {
    // Built once, on the first call; its method table depends on the dimension.
    static const ClassSpec s = Base::make_spec(ClassSpec{Traits::kName, Traits::kDoc, 0, nullptr, method_table(),
                                                         nullptr, &new_entry<kNewSpec, &new_body>,
                                                         &repr_entry<&repr_body>, &len_entry<&len_body>});
    return s;
  }

  static PyMethodDef* method_table() {
    // values_2d exists only in two dimensions; the 3-D table has the same methods without it.
    if constexpr (D == 2) {
      static PyMethodDef methods[] = {
          fastcall_method<kSetStateSpec, &set_state_body>("set_state", Traits::kSetStateDoc),
          noargs_method<&values_2d_body>("values_2d", Traits::kValues2dDoc),
          fastcall_method<kEvolveSpec, &evolve_body>("evolve", Traits::kEvolveDoc),
          noargs_method<&values_body>("values", Traits::kValuesDoc),
          noargs_method<&order_body>("order", kOrderDoc),
          {nullptr, nullptr, 0, nullptr}};
      return methods;
    } else {
      static PyMethodDef methods[] = {
          fastcall_method<kSetStateSpec, &set_state_body>("set_state", Traits::kSetStateDoc),
          fastcall_method<kEvolveSpec, &evolve_body>("evolve", Traits::kEvolveDoc),
          noargs_method<&values_body>("values", Traits::kValuesDoc),
          noargs_method<&order_body>("order", kOrderDoc),
          {nullptr, nullptr, 0, nullptr}};
      return methods;
    }
  }

  // The order docstring, shared by both dimensions.
  static constexpr const char* kOrderDoc =
      "order($self)\n--\n\n"
      "The order of the scheme: 1.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "int\n";
};

// ---- AnisotropicShiftND2 -------------------------------------------------------

// Parameters and Raises of set_state; `wrong` names the refused forms.
#define QV_ANISO_SET_STATE_SECTIONS_DOC(wrong)                                                           \
  "Parameters\n"                                                                                         \
  "----------\n"                                                                                         \
  "u0 : numpy.ndarray[float64] or sequence of float\n"                                                   \
  "    Finite values.\n"                                                                                 \
  "\n"                                                                                                   \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' for " wrong ", or values that are not numbers.\n"                           \
  "    kind='`NanInf`' for NaN or Inf.  On error the state is unchanged.\n"

// A step polls between its passes over the grid and, within a pass, between
// tickets of about 2^19 reads (kTapsPerTicket).
#define QV_ANISO_INTERRUPT_RAISES_DOC                                                                    \
  "KeyboardInterrupt\n"                                                                                  \
  "    On Ctrl-C (or another signal handler raising), within a step: between its passes over the\n"    \
  "    grid and, within a pass, every half million reads or so (a few milliseconds of one core's\n"    \
  "    work, in every phase of the step); the state is left unchanged.\n"

// evolve's docstring for both classes. It adds the CflViolated and NanInf lines of the linear
// boundary and the in-step interrupt entry.
#define QV_ANISO_EVOLVE_DOC                                                                              \
  "evolve($self, t, n_steps=100)\n--\n\n"                                                                \
  "Advance the state by time t with n_steps Chernoff iterations of size t / n_steps.\n"                 \
  "\n"                                                                                                   \
  "The interpreter lock is released during the compute; calls on this object from other\n"             \
  "threads fail with RuntimeError meanwhile.\n"                                                          \
  "\n" QV_EVOLVE_SECTIONS_INTERRUPT_DOC(                                                               \
      "    kind='`CflViolated`' under boundary=\"linear\" for a step beyond the step limits of the\n"   \
      "    class docstring (the message names the largest step that passes);\n"                          \
      "    kind='`NanInf`' for a drift that changes faster than the largest double per unit length.\n" \
      "    kind='`NanInf`' under \"linear\", before any step, where the data entering at an edge\n"       \
      "    have an answer that passes 1e308 by the end of the evolution, naming the largest t\n"          \
      "    that passes.\n",                                                                               \
      QV_ANISO_INTERRUPT_RAISES_DOC)

// The class docstrings' sections shared by both dimensions: the step
// limits; the Raises section (`counts` the node-count refusals, `edge` the
// grid's boundary in that dimension); the linear boundary's notes.
#define QV_ANISO_STEP_LIMITS_DOC                                                                         \
  "Step limits\n"                                                                                        \
  "-----------\n"                                                                                        \
  "None under reflect, zero and periodic, nor beside a drift equal at every node (or differing\n"       \
  "between nodes by at most 1e-12 of a cell a step).  Under linear, along an axis whose drift\n"        \
  "varies along its lines, every step size integrates the feet (a line's flow in closed form\n"        \
  "where its drift is a line, else read from the times its flow takes to cross each cell, with\n"      \
  "Runge-Kutta substeps of tau L <= 0.05 only from beside a rest point; closed form beyond the\n"      \
  "edge), up to tau L = 204.8 (L the drift's slope bound:\n"                                           \
  "its largest change between neighbouring nodes per unit length, and its edge lines' slopes)\n"        \
  "and feet within the representable grid range (2^52 cells).  Under linear beside an edge where\n"      \
  "data enter, tau R <= 0.25, R the rate at which the entering lines grow away from the data and\n"     \
  "from each other before the step's diffusion and moves along the edge act on them: at each\n"        \
  "entering end, min(b', 2 A_nn/h_n^2, |b_0 - 2 b_1 + b_2|/h_n) + min(|b' - b'_nb|, sum over the\n"      \
  "other axes t of 2 A_tt/h_t^2 + |b_t|/h_t), b' the outward drift's one-sided slope there (> 0)\n"     \
  "and b'_nb that of the neighbouring lines' ends (0 where data leave); R is 0 where the drift\n"       \
  "does not grow towards the edge, or is straight there, or the diffusion is 0, and its end\n"         \
  "slope is the same along the edge.  A step beyond a limit is refused as CflViolated naming the\n"    \
  "largest step that passes, the state kept.  A step that moves no sample, foot or factor by\n"        \
  "2^-54 of a cell returns the state (a step of 0 or of a subnormal size).  The length of a run\n"    \
  "is never refused but for an answer that overflows (Raises).\n"

// counts fills in the dimension's node-count refusals, and edge the word for the grid's boundary.
#define QV_ANISO_RAISES_DOC(counts, edge)                                                                \
  "Raises\n"                                                                                             \
  "------\n"                                                                                             \
  "QuorvaneError\n"                                                                                      \
  "    kind='`GridMismatch`' for an array that is not a sequence of numbers or has the wrong\n"         \
  "    length or shape, invalid bounds, " counts ", or a tensor\n"                                         \
  "    that is not SPD (the message names the node; for pure transport give a small SPD A,\n"           \
  "    e.g. 1e-12 I).\n"                                                                                 \
  "    kind='`NanInf`' for NaN or Inf in an array, a non-finite bound, or a tensor whose\n"             \
  "    factorisation overflows; in ``evolve`` under linear, before any step, where the data\n"          \
  "    entering at " edge " have an answer that passes 1e308, naming the largest t that passes.\n"     \
  "    kind='`OutOfDomain`' for an unknown boundary word.\n"                                             \
  "    kind='`CflViolated`' in ``evolve`` for a step beyond the step limits above, naming the\n"        \
  "    largest step that passes.\n"

#define QV_ANISO_LINEAR_NOTES_DOC(edge)                                                                  \
  "Under linear every function beyond " edge " continues by its line (the end value plus a slope\n"     \
  "each pass reads from its source's differences over the cells it reads beyond it, stably);\n"       \
  "where data enter, the line is read once and carried through each step by the far-field\n"          \
  "problem (value and slope follow the equation and its normal derivative there, the diffusion\n"     \
  "tying the slope to the data beside it as fast as it spreads across a cell), as\n"                   \
  "``DriftReaction1D`` carries its lines.  The coefficients are read at the nodes, so the limit is\n" \
  "the far-field condition u_nn = 0.  Equal values map to that value exactly: a constant stays\n"     \
  "exactly that constant (times e^(c t) under a uniform c) in every route.  A loop of ``evolve``\n"    \
  "calls carries the lines from call to call and gives the one call's values bit for bit;\n"          \
  "``set_state`` reads them afresh from the state it is given.\n"

// An array of shape `extents` (any memory order), or a flat sequence of
// their product, x fastest.
template <std::size_t D>
PyResult<std::vector<double>> read_state(PyObject* u0, const std::array<std::size_t, D>& extents) {
  // A state has one value per node, so its flat form has exactly the node count and its shaped
  // form exactly the extents.
  return read_node_values<D>(u0, extents, NodeShapes<D>::kScalar, 1, "u0");
}

// Two-dimensional traits; the parameter table fixes the argument positions that new_body reads.
struct Aniso2Traits {
  static constexpr std::size_t kDim = 2;
  static constexpr const char* kName = "AnisotropicShiftND2";
  static constexpr Param kNewParams[] = {{"nx", kRequired, 4}, {"ny", kRequired, 4},
                                         {"xmin"},     {"xmax"},
                                         {"ymin"},     {"ymax"},
                                         {"a_values"}, {"b_values", kOptional | kKwOnly},
                                         {"c_values", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  // Forwards to the namespace-level read_state with D = 2; the qualified name keeps the call from
  // resolving to this member.
  static PyResult<std::vector<double>> read_state(PyObject* u0, const std::array<std::size_t, 2>& extents) {
    return py::read_state<2>(u0, extents);
  }

  // The class docstring: parameter order, layouts, step limits and raises for two dimensions.
  static constexpr const char* kDoc =
      "AnisotropicShiftND2(nx, ny, xmin, xmax, ymin, ymax, a_values, *, b_values=None, c_values=None, "
      "boundary=\"reflect\")\n--\n\n"
      "Anisotropic diffusion with drift and reaction on a rectangle: u_t = A(x):D^2 u + b(x).grad u\n"
      "+ c(x) u on [xmin, xmax] x [ymin, ymax], A (symmetric positive definite), b and c given at the\n"
      "nodes of an nx x ny grid.  One step of size tau first moves the state along the drift,\n"
      "v(x) = u*(x + tau b(x)) (u* the tensor product of each axis's transport sample; under linear\n"
      "beside a drift that varies along an axis, that axis's foot is its characteristic, integrated),\n"
      "then replaces v(x) by exp(tau c(x)) / pi * sum_q w_q v(x + 2 sqrt(tau) L(x) xi_q), A = L L^T\n"
      "and (xi_q, w_q) the 25-point tensor Gauss-Hermite rule; with a drift that differs between\n"
      "nodes, by a convex lattice row of covariance 2 tau A instead (Notes).  Order 1 in time.  The\n"
      "instance starts with u = 0; set it with ``set_state``.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "nx, ny : int\n"
      "    Nodes per axis, each >= 4, with nx*ny >= 25.\n"
      "xmin, xmax, ymin, ymax : float\n"
      "    Finite bounds, xmin < xmax and ymin < ymax.\n"
      "a_values : numpy.ndarray or sequence of float\n"
      "    The tensor of every node, SPD: flat, (a11, a12, a21, a22) of node 0, then of node 1, ...\n"
      "    (length nx*ny*4, nodes x fastest), or of shape (nx, ny, 4) or (nx, ny, 2, 2) (Layout\n"
      "    in Notes).  a12 is not read (the tensor is taken as the symmetric matrix of its lower\n"
      "    triangle).  In a shaped array a[i, j] belongs to node (x_i, y_j): build it from\n"
      "    X, Y = np.meshgrid(x, y, indexing=\"ij\") (the default \"xy\" is read transposed, with no\n"
      "    error on a square grid).\n"
      "b_values : numpy.ndarray or sequence of float, optional, keyword-only\n"
      "    The drift of every node: flat, (b0, b1) of node 0, then of node 1, ... (length\n"
      "    nx*ny*2), or of shape (nx, ny, 2), indexed as the meshgrid with indexing=\"ij\".  None\n"
      "    means zero.\n"
      "c_values : numpy.ndarray or sequence of float, optional, keyword-only\n"
      "    c of every node: flat (length nx*ny) or of shape (nx, ny), indexed as the meshgrid with\n"
      "    indexing=\"ij\".  None means zero.\n" QV_BOUNDARY_PARAM_DOC
      "    Applied to both axes.\n"
      "\n"
      QV_ANISO_STEP_LIMITS_DOC
      "\n" QV_ANISO_RAISES_DOC("nx or ny < 4, nx*ny < 25", "an edge")
      "\n"
      "Notes\n"
      "-----\n"
      "Data leave through the edges the drift points away from and the boundary's inflow value\n"
      "enters at the others, as in ``DriftReaction1D``.  A drift that differs between nodes takes\n"
      "the two-node transport rule within three cells of its zeros and the diffusion a convex\n"
      "lattice row (Selling's decomposition of 2 tau A), so the step does not grow beside its zeros.\n"
      QV_ANISO_LINEAR_NOTES_DOC("an edge")
      "The diffusion's lattice taps are held within the grid along a linear axis and read the edge's\n"
      "line in part where data enter, and where data enter beside a reaction that varies along the\n"
      "axis a foot beyond the edge takes the far-field problem's value, as ``DriftReaction1D``'s does.\n"
      "Layout: a flat array lists the nodes x fastest (node (x_i, y_j) at i + j*nx, Fortran order\n"
      "for an (nx, ny) array), a coefficient's m values per node together; shaped arrays are\n"
      "indexed as ``np.meshgrid(x, y, indexing=\"ij\")`` (the default \"xy\" is read transposed,\n"
      "silently on a square grid).  ``values_2d`` returns the state as (nx, ny).  docs/guide.md\n"
      "(\"2-D and 3-D\") gives the measured errors, orders and growth rates.\n";

  // set_state's docstring, naming the (nx, ny) and flat forms it accepts.
  static constexpr const char* kSetStateDoc =
      "set_state($self, u0)\n--\n\n"
      "Set the state from an array of shape (nx, ny) in any memory order (element [i, j] is node\n"
      "(x_i, y_j), as ``np.meshgrid(x, y, indexing=\"ij\")`` lays it out), or from a flat x-fastest\n"
      "array of nx*ny values.  Under linear the lines where data enter are read afresh from it (a\n"
      "loop of ``evolve`` calls without it carries them and gives one longer run's values).\n"
      "\n" QV_ANISO_SET_STATE_SECTIONS_DOC("a wrong length or shape");

  // Both dimensions share one evolve docstring.
  static constexpr const char* kEvolveDoc = QV_ANISO_EVOLVE_DOC;

  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "The state as a new flat array of length nx*ny, x fastest.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n";

  // values_2d's docstring, stating its Fortran-order relation to values.
  static constexpr const char* kValues2dDoc =
      "values_2d($self)\n--\n\n"
      "The state as a new (nx, ny) array: ``values().reshape((nx, ny), order=\"F\")``.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n";
};

using Aniso2Class = AnisoClass<Aniso2Traits>;

// ---- AnisotropicShiftND3 -------------------------------------------------------

struct Aniso3Traits {
  // Three-dimensional traits; with nz added, a_values sits at position 9 and boundary at 12.
  static constexpr std::size_t kDim = 3;
  static constexpr const char* kName = "AnisotropicShiftND3";
  static constexpr Param kNewParams[] = {{"nx", kRequired, 4}, {"ny", kRequired, 4}, {"nz", kRequired, 4}, {"xmin"},
                                         {"xmax"},     {"ymin"},     {"ymax"}, {"zmin"},
                                         {"zmax"},     {"a_values"}, {"b_values", kOptional | kKwOnly},
                                         {"c_values", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  // Forwards to the namespace-level read_state with D = 3, qualified for the same reason as in two
  // dimensions.
  static PyResult<std::vector<double>> read_state(PyObject* u0, const std::array<std::size_t, 3>& extents) {
    return py::read_state<3>(u0, extents);
  }

  // The 3-D class docstring, which refers to the 2-D contract and states what differs.
  static constexpr const char* kDoc =
      "AnisotropicShiftND3(nx, ny, nz, xmin, xmax, ymin, ymax, zmin, zmax, a_values, *, b_values=None, "
      "c_values=None, boundary=\"reflect\")\n--\n\n"
      "Anisotropic diffusion with drift and reaction on a box: u_t = A(x):D^2 u + b(x).grad u + c(x) u,\n"
      "the contract of ``AnisotropicShiftND2`` in three dimensions: the step moves the state along\n"
      "the drift, then applies the 125-point tensor Gauss-Hermite rule with the normalisation\n"
      "1/(sqrt(pi) pi) (with a drift that differs between nodes, a convex lattice row of covariance\n"
      "2 tau A with up to six lattice directions).  Order 1 in time.  The instance starts with u = 0;\n"
      "set it with ``set_state``.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "nx, ny, nz : int\n"
      "    Nodes per axis, each >= 4, with nx*ny*nz >= 125.\n"
      "xmin, xmax, ymin, ymax, zmin, zmax : float\n"
      "    Finite bounds, each lower < upper.\n"
      "a_values : numpy.ndarray or sequence of float\n"
      "    The tensor of every node, SPD: flat, the 3x3 tensor of node 0 row by row, then of\n"
      "    node 1, ... (length nx*ny*nz*9), or of shape (nx, ny, nz, 9) or (nx, ny, nz, 3, 3).\n"
      "    The entries above the diagonal are not read.  In a shaped array a[i, j, l] belongs to\n"
      "    node (x_i, y_j, z_l): build it from np.meshgrid(x, y, z, indexing=\"ij\") (the default\n"
      "    \"xy\" swaps the first two axes, with no error where nx = ny).\n"
      "b_values : numpy.ndarray or sequence of float, optional, keyword-only\n"
      "    The drift of every node: flat, (b0, b1, b2) of node 0, then of node 1, ... (length\n"
      "    nx*ny*nz*3), or of shape (nx, ny, nz, 3), indexed as the meshgrid with indexing=\"ij\".\n"
      "    None means zero.\n"
      "c_values : numpy.ndarray or sequence of float, optional, keyword-only\n"
      "    c of every node: flat (length nx*ny*nz) or of shape (nx, ny, nz), indexed as the\n"
      "    meshgrid with indexing=\"ij\".  None means zero.\n" QV_BOUNDARY_PARAM_DOC
      "    Applied to every axis.\n"
      "\n"
      QV_ANISO_STEP_LIMITS_DOC
      "\n" QV_ANISO_RAISES_DOC("an axis with < 4 nodes, nx*ny*nz < 125", "a face")
      "\n"
      "Notes\n"
      "-----\n"
      "As in two dimensions: data leave through the faces the drift points away from.\n"
      QV_ANISO_LINEAR_NOTES_DOC("a face")
      "Layout: a flat array lists the nodes in the order i + j*nx + l*nx*ny for node (x_i, y_j, z_l),\n"
      "a coefficient's m values per node together; shaped arrays are indexed as\n"
      "``np.meshgrid(x, y, z, indexing=\"ij\")`` (the default \"xy\" swaps the first two axes,\n"
      "silently where nx = ny).  docs/guide.md (\"2-D and 3-D\") gives the measured errors and\n"
      "growth rates.\n";

  // set_state's docstring for the (nx, ny, nz) and flat forms.
  static constexpr const char* kSetStateDoc =
      "set_state($self, u0)\n--\n\n"
      "Set the state from an array of shape (nx, ny, nz) in any memory order (element [i, j, l] is\n"
      "node (x_i, y_j, z_l), as ``np.meshgrid(x, y, z, indexing=\"ij\")`` lays it out), or from a\n"
      "flat array of length nx*ny*nz (axis 0 fastest).  Under linear the lines where data enter are\n"
      "read afresh from it (a loop of ``evolve`` calls without it carries them).\n"
      "\n" QV_ANISO_SET_STATE_SECTIONS_DOC("a wrong length or shape");

  static constexpr const char* kEvolveDoc = QV_ANISO_EVOLVE_DOC;

  // values' docstring for the flat nx*ny*nz state.
  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "The state as a new flat array of length nx*ny*nz, axis 0 fastest.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n";
};

using Aniso3Class = AnisoClass<Aniso3Traits>;

}  // namespace

// Registers both classes under their Python names.
QV_REGISTER_CLASS(AnisotropicShiftND2, Aniso2Class)
QV_REGISTER_CLASS(AnisotropicShiftND3, Aniso3Class)

}  // namespace quorvane::py
