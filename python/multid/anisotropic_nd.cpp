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
#include "drift1d/entering_growth.hpp"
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
  std::shared_ptr<const std::vector<double>> values;
  GridND<D> grid;

  const double* at(const std::array<double, D>& x, std::size_t m) const {
    return values->data() + m * nearest_node_index(grid, x);
  }
};

template <std::size_t D>
using Kernel = AnisotropicShiftChernoffND<D>;

template <std::size_t D>
struct AnisoPayload {
  GridND<D> grid;
  std::array<std::size_t, D> extents{};
  std::vector<double> state;
  std::shared_ptr<const Kernel<D>> kernel;
  // The drift (D values a node) and the reaction at the nodes, where given.
  std::shared_ptr<const std::vector<double>> drift;
  std::shared_ptr<const std::vector<double>> reaction;
};

// A row-major D x D tensor per node, in column-major order ((r, c) at c*D + r).
template <std::size_t D>
typename Kernel<D>::DiffusionFn diffusion_callable(NodeSampledCoeff<D> a) {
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
  return [b = std::move(b)](const std::array<double, D>& x, std::array<double, D>& out) {
    const double* v = b.at(x, D);
    for (std::size_t d = 0; d < D; ++d) out[d] = v[d];
  };
}

template <std::size_t D>
typename Kernel<D>::ReactionFn reaction_callable(NodeSampledCoeff<D> c) {
  return [c = std::move(c)](const std::array<double, D>& x) { return *c.at(x, 1); };
}

// The exact product of the extents times m, for the length messages.
template <std::size_t D>
ExtentProduct length_of(const std::array<std::size_t, D>& extents, std::size_t m) {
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
  QV_PY_ASSIGN(std::optional<HeldF64> shaped, hold_node_values(object, extents, shapes, name));
  if (!shaped) {
    const std::string takes = m == 1 ? extent_product(extents).grid_nodes() : node_values_takes(extents, m);
    return compute_named_array(object, length_of<D>(extents, m), name, takes);
  }
  const std::string non_finite = std::string(name) + " contains NaN or Inf";
  return compute([&] { return take_finite_values(*shaped, non_finite.c_str()); });
}

// The shapes of a node's values: the D x D tensor as D*D values or a D x D
// array, the drift's D values, one value.
template <std::size_t D>
struct NodeShapes {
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
  if (error.kind != ErrorKind::DomainViolation || std::strcmp(error.text, kNotSpdMessage) != 0)
    return core_error_to_py(error);
  static constexpr const char* kIndexNames[] = {"i", "j", "k"};
  static constexpr const char* kCoordNames[] = {"x", "y", "z"};
  std::size_t flat = static_cast<std::size_t>(error.b);
  std::string names = "(", indices = "(", coord_names = "(", coords = "(";
  for (std::size_t d = 0; d < D; ++d) {
    const std::size_t i = flat % grid.axes[d].n;
    flat /= grid.axes[d].n;
    const char* sep = d == 0 ? "" : ", ";
    for (std::string* part : {&names, &indices, &coord_names, &coords}) part->append(sep);
    names.append(kIndexNames[d]);
    indices.append(format_integer(i));
    coord_names.append(kCoordNames[d]);
    coords.append(format_shortest(axis_node_coord(grid.axes[d], i)));
  }
  const std::string where = "the diffusion tensor A is not SPD at node " + names + ") = " + indices + "), " +
                            coord_names + ") = " + coords + ")";
  if (!std::isfinite(error.a))
    return make_py_error(ReportKind::NanInf, where + ": Cholesky pivot " + format_shortest(error.a));
  return make_py_error(ReportKind::GridMismatch, where + "; " + kNotSpdAdvice);
}

template <class Traits>
struct AnisoClass : ClassBase<AnisoClass<Traits>, AnisoPayload<Traits::kDim>> {
  static constexpr std::size_t D = Traits::kDim;
  using Payload = AnisoPayload<D>;
  using Base = ClassBase<AnisoClass<Traits>, Payload>;

  static constexpr ArgSpec kNewSpec{Traits::kName, "__new__", Traits::kNewParams};
  static constexpr Param kSetStateParams[] = {{"u0"}};
  static constexpr ArgSpec kSetStateSpec{Traits::kName, "set_state", kSetStateParams};
  static constexpr Param kEvolveParams[] = {{"t"}, {"n_steps", kOptional}};
  static constexpr ArgSpec kEvolveSpec{Traits::kName, "evolve", kEvolveParams};

  // Arguments: n per axis, (lo, hi) per axis, a_values, then b_values,
  // c_values, boundary (keyword-only).
  static PyResult<Ref> new_body(PyTypeObject* cls, const Args& args) {
    std::array<std::size_t, D> n{};
    std::array<double, D> lo{}, hi{};
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(n[d], args.usize(d));
    }
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(lo[d], args.f64(D + 2 * d));
      QV_PY_ASSIGN(hi[d], args.f64(D + 2 * d + 1));
    }
    constexpr std::size_t kA = 3 * D;
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(kA + 3, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // Each coefficient array is copied and scanned in a compute phase of its
    // own, in the order of the checks.
    QV_PY_ASSIGN(std::vector<double> a,
                 read_node_values<D>(args.get(kA), n, NodeShapes<D>::kTensor, D * D, "a_values"));
    QV_PY_ASSIGN(std::optional<std::vector<double>> b_given,
                 optional_coeff<D>(args, kA + 1, n, NodeShapes<D>::kVector, D, "b_values"));
    QV_PY_ASSIGN(std::optional<std::vector<double>> c_given,
                 optional_coeff<D>(args, kA + 2, n, NodeShapes<D>::kScalar, 1, "c_values"));
    GridND<D> grid;
    for (std::size_t d = 0; d < D; ++d) {
      QV_PY_ASSIGN(grid.axes[d], named_grid(lo[d], hi[d], n[d], kAxisCountNames[d], true, policy));
    }
    grid.interp = InterpKind::cubic_hermite();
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
                   typename Kernel<D>::NodeValues values{*a_at.values, {}};
                   typename Kernel<D>::DriftFn drift = [](const std::array<double, D>&, std::array<double, D>& out) {
                     out.fill(0.0);
                   };
                   typename Kernel<D>::ReactionFn reaction;
                   if (b_given) {
                     const NodeSampledCoeff<D> b_at = shared(*b_given);
                     values.tables.drift = b_at.values;
                     drift = drift_callable<D>(b_at);
                   } else {
                     values.tables.drift_zero = true;
                   }
                   if (c_given) {
                     const NodeSampledCoeff<D> c_at = shared(*c_given);
                     values.tables.reaction = c_at.values;
                     reaction = reaction_callable<D>(c_at);
                   }
                   Result<Kernel<D>> kernel = Kernel<D>::create(grid, diffusion_callable<D>(a_at), std::move(drift),
                                                                std::move(reaction), values);
                   if (!kernel.ok()) return kernel_error<D>(kernel.error(), grid);
                   std::vector<double> state(grid.len(), 0.0);
                   return Payload{grid, n, std::move(state),
                                  std::make_shared<const Kernel<D>>(std::move(kernel).value()),
                                  values.tables.drift, values.tables.reaction};
                 }));
    return Base::create(cls, std::move(payload));
  }

  static PyResult<Ref> set_state_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Exclusive<Payload> p, Base::borrow_exclusive(self));
    QV_PY_ASSIGN(std::vector<double> u0, Traits::read_state(args.get(0), p->extents));
    p->state = std::move(u0);
    return Ref::ref(Py_None);
  }

  static PyResult<Ref> evolve_body(PyObject* self, const Args& args) {
    QV_PY_ASSIGN(Exclusive<Payload> p, Base::borrow_exclusive(self));
    QV_PY_ASSIGN(const double t, args.f64(0));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 100));
    if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
    if (!std::isfinite(t) || !(t >= 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
    const double tau = t / static_cast<double>(n_steps);
    const std::shared_ptr<const Kernel<D>> kernel = p->kernel;
    const GridND<D> grid = p->grid;
    std::vector<double> values = p->state;
    const std::shared_ptr<const std::vector<double>> drift = p->drift;
    const std::shared_ptr<const std::vector<double>> reaction = p->reaction;
    QV_PY_ASSIGN(std::vector<double> out, compute([&]() -> Result<std::vector<double>> {
                   // Under the linear boundary an answer that overflows at an edge
                   // where data enter is refused before any step
                   // (entering_growth.hpp).
                   if (drift)
                     QV_TRY(check_entering_growth_nd<D>(
                         grid, std::span<const double>(values), t,
                         [&](std::size_t k, std::size_t d) { return (*drift)[k * D + d]; },
                         [&](std::size_t k) { return reaction ? (*reaction)[k] : 0.0; }));
                   return evolve_shift_steps(*kernel, grid, std::move(values), n_steps, tau);
                 }));
    p->state = std::move(out);
    return Ref::ref(Py_None);
  }

  static PyResult<Ref> values_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return new_f64_array(p->state);
  }

  static PyResult<Ref> order_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return Ref::steal(PyLong_FromSize_t(p->kernel->order()));
  }

  static PyResult<std::size_t> len_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return p->state.size();
  }

  static PyResult<Ref> repr_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    std::string text = std::string(Traits::kName) + "(";
    static constexpr const char* kAxisNames[] = {"nx", "ny", "nz"};
    for (std::size_t d = 0; d < D; ++d) text += std::string(kAxisNames[d]) + "=" + std::to_string(p->extents[d]) + ", ";
    text += "order=1)";
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }

  // The state as (nx, ny), element [i, j] = state[i + j*nx] (2-D only).
  static PyResult<Ref> values_2d_body(PyObject* self) {
    QV_PY_ASSIGN(Shared<Payload> p, Base::borrow_shared(self));
    return scatter_columns(p->state.data(), p->state.size(), p->extents[0], p->extents[D - 1]);
  }

  static const ClassSpec& desc() {
    static const ClassSpec s = Base::make_spec(ClassSpec{Traits::kName, Traits::kDoc, 0, nullptr, method_table(),
                                                         nullptr, &new_entry<kNewSpec, &new_body>,
                                                         &repr_entry<&repr_body>, &len_entry<&len_body>});
    return s;
  }

  static PyMethodDef* method_table() {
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

#define QV_ANISO_EVOLVE_DOC                                                                              \
  "evolve($self, t, n_steps=100)\n--\n\n"                                                                \
  "Advance the state by time t with n_steps Chernoff iterations of size t / n_steps.\n"                 \
  "\n"                                                                                                   \
  "The interpreter lock is released during the compute; calls on this object from other\n"             \
  "threads fail with RuntimeError meanwhile.\n"                                                          \
  "\n" QV_EVOLVE_SECTIONS_INTERRUPT_DOC(                                                               \
      "    kind='`CflViolated`' under boundary=\"linear\" beside a drift that varies along an axis, for\n" \
      "    a step whose tau times that drift's slope bound exceeds 204.8 or whose feet would leave\n"     \
      "    the representable grid range (the message names the largest step that passes);\n"           \
      "    kind='`NanInf`' for a drift that changes faster than the largest double per unit length.\n" \
      "    kind='`NanInf`' under \"linear\", before any step, where the data entering at an edge\n"       \
      "    have an answer that passes the largest double by the end of the evolution.\n",               \
      QV_ANISO_INTERRUPT_RAISES_DOC)

// An array of shape `extents` (any memory order), or a flat sequence of
// their product, x fastest.
template <std::size_t D>
PyResult<std::vector<double>> read_state(PyObject* u0, const std::array<std::size_t, D>& extents) {
  return read_node_values<D>(u0, extents, NodeShapes<D>::kScalar, 1, "u0");
}

struct Aniso2Traits {
  static constexpr std::size_t kDim = 2;
  static constexpr const char* kName = "AnisotropicShiftND2";
  static constexpr Param kNewParams[] = {{"nx"},       {"ny"},
                                         {"xmin"},     {"xmax"},
                                         {"ymin"},     {"ymax"},
                                         {"a_values"}, {"b_values", kOptional | kKwOnly},
                                         {"c_values", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  static PyResult<std::vector<double>> read_state(PyObject* u0, const std::array<std::size_t, 2>& extents) {
    return py::read_state<2>(u0, extents);
  }

  static constexpr const char* kDoc =
      "AnisotropicShiftND2(nx, ny, xmin, xmax, ymin, ymax, a_values, *, b_values=None, c_values=None, "
      "boundary=\"reflect\")\n--\n\n"
      "Anisotropic diffusion with drift and reaction on a rectangle:\n"
      "u_t = A(x):D^2 u + b(x).grad u + c(x) u on [xmin, xmax] x [ymin, ymax], sampled on an nx x ny grid.\n"
      "\n"
      "A is a symmetric positive-definite 2x2 tensor, b a 2-D drift and c a scalar reaction, all given\n"
      "as values at the grid nodes.  One Chernoff step of size tau first moves the state along the\n"
      "drift, v(x) = u*(x + tau b(x)), then replaces v(x) by\n"
      "exp(tau c(x)) / pi * sum_q w_q v(x + 2 sqrt(tau) L(x) xi_q), with A = L L^T (the Cholesky\n"
      "factor of the lower triangle of A) and (xi_q, w_q) the 25-point tensor Gauss-Hermite rule;\n"
      "v is sampled by tensor cubic (Catmull-Rom) interpolation, u* is the tensor product of each\n"
      "axis's transport sample (the Lagrange interpolant of up to ten nodes that never reads beyond\n"
      "the grid; beyond an edge the end value under reflect, 0 under zero, the edge's line under\n"
      "linear; periodic wraps).  The scheme has order 1, and F(0) = I follows from the pi^(-D/2)\n"
      "normalisation.  The instance starts with u = 0; set it with ``set_state``.\n"
      "\n"
      "Where the diffusion is small the drift moves data as ``DriftReaction1D`` does: they leave\n"
      "through the edges the drift points away from, the edges it points to take the boundary's\n"
      "inflow value, and more steps converge to that limit.  A = 1e-12 I, b = (0.5, 0) on 17 x 5\n"
      "nodes of [0, 1]^2, t = 1, at 100 to 3000 steps: 6.1e-3 to 6.6e-3 (reflect, cos pi x),\n"
      "4.2e-2 to 4.4e-2 (zero, sin^3 pi x), 1.3e-4 (periodic), 1.4e-2 to 1.5e-2 (linear); sampled\n"
      "with the quadrature's own interpolant the drift holds data at the outflow edge (reflect:\n"
      "0.40 at 100 steps, 0.88 at 1000).\n"
      "\n"
      "A drift that differs between nodes changes both passes.  Along each axis the transport\n"
      "samples as ``DriftReaction1D`` does (windows stopping at the drift's zeros), and takes the\n"
      "two-node rule within three\n"
      "cells of a node where that axis's drift is 0 or of the other sign (unless |b| h exceeds\n"
      "2000 a_dd there).  The diffusion then takes, in place of the quadrature above, a convex\n"
      "combination of node values with the covariance 2 tau A, less the two-node rule's spread\n"
      "t(1 - t) h^2 along its axis: Selling's decomposition of A into integer lattice\n"
      "directions, along each the 5-point Gauss-Hermite rule with its +- pairs sampled convexly,\n"
      "the axis directions as a tensor product.  The quadrature's cubic interpolant beside such a\n"
      "transport grows: A = 0.01 I, b = (0.5 sin(3 pi x + 0.3), 0.3 cos 2 pi y), 17^2 nodes of\n"
      "[0, 1]^2, u0 = cos pi x + 0.5 x y, tau = 0.05: the state leaves the data's range by 17.6\n"
      "times that range at t = 1000 under reflect, 241 times under zero.  The lattice rows, measured\n"
      "on that grid, A = a I and A = a [[1, 0.6], [0.6, 1]], a from 1e-4 to 0.1, reflect, zero and\n"
      "periodic, tau = 0.01 and 0.05: one-step spectral radius at most 1 + 1.4e-14 and the state\n"
      "within the data's range at t = 1000.\n"
      "Under linear every function beyond an edge continues by its own line (end value plus the\n"
      "one-sided second-order slope): the state where the transport's feet leave the grid, so data\n"
      "entering there continue the state's line; the coefficients are read at the nodes only.  The\n"
      "limit is the far-field condition u_nn = 0 at the edges.  Beside a drift that differs between\n"
      "nodes the diffusion's lattice taps are held within the grid along a linear axis (at the edge\n"
      "node nothing diffuses across it, as u_nn = 0 says): an axis's own line at both ends, a mixed\n"
      "direction where no data enter (where they enter it reads the line, as the transport does).\n"
      "Read on the line, a tap beyond the edge puts a negative weight inside and the step grows\n"
      "beside the drift's zeros there (b = (0, 0.3 sin 2 pi y), A = 0.01 I, 17^2 nodes: 0.52 per\n"
      "unit time); held, the one-step spectral radius stays within 1 + 1e-12 and the state within the\n"
      "data's range at t = 1000 (17^2 and 5^3 nodes, A = a I and coupled, a from 1e-4 to 0.1).\n"
      "Beyond an edge where data enter, an axis's own line reads the edge's line in the part\n"
      "min(1, 2 d) of its weight, d the cells the edge node's foot moves beyond that edge in a step,\n"
      "and is held in the rest: held whole, it lets the transport's line grow the edge where the\n"
      "transport moves 0.5 to 1.3 cells a step; read whole, it grows beside a zero of the drift at\n"
      "the edge as the method of lines' own edge error.  b = (1, 1e-6 sin 2 pi y), A = 0.1 I (data\n"
      "entering at x = 1), 33 to 257 nodes along x, 0.1 to 3 cells a step: one-step spectral\n"
      "radius 1, and from u0 = cos pi x + 0.5 x y at t = 2, 0.13 to 0.47 (257 nodes) and 0.23 to\n"
      "0.81 (65) from the separable far-field solution, whose largest value is 2.69, as with a drift\n"
      "equal at every node (0.26 to 0.81 on 65).  A coupled A takes the transport's spread off its\n"
      "axis lines and grows no faster there either (17 to 65 x 9 nodes, A = 0.1 [[1, d], [d, 1]],\n"
      "d from -0.9 to 0.9, 0.1 to 3 cells a step: one-step spectral radius 1; d = 0.5 at t = 2,\n"
      "33 x 9 nodes: 1.28 from the far-field solution, 1.01 with d = 0, the grid's own error).\n"
      "Along a linear axis whose drift varies along its lines the transport's foot is, at every step\n"
      "size, the characteristic of that axis's drift along the node's line (a Catmull-Rom cubic of\n"
      "its node values, their lines beyond the edges), integrated in Runge-Kutta substeps of\n"
      "tau L <= 0.1 (L the drift's slope bound: its largest change between neighbouring nodes per\n"
      "unit length, and its edge lines' slopes) and beyond the edge in closed form; x + tau b, one\n"
      "step of the drift, errs by about tau |b b'|/2 per unit time, and moves away from a rest point\n"
      "it should approach from tau |b'| = 1 on.  b = (1 + g x, 0) and (2 - 1.5 x, 0), g = -+0.3,\n"
      "data entering at either edge of either axis, A = 1e-12 I, 65 x 5 nodes, u0 = sin pi x + x/2,\n"
      "10 and 100 steps: from tau |b'| = 0.1 to 5 within 8.1e-5 of the continued-drift\n"
      "characteristics (7e-6 beside 1 -+ 0.3 x), at 0.03 within 7e-4 (the edge node then moves a fraction of a cell\n"
      "a step), where x + tau b errs\n"
      "0.074, 0.19, 0.33, 0.55 at tau |b'| = 0.1, 0.2, 0.3, 0.45 beside the growing drift (10\n"
      "steps; 0.37 to 1.0 in 100).  With a diffusion the other errors of the step come first: A =\n"
      "0.01 I, 1.5e-3 (growing) and 3.2e-3 (falling) from the method of lines with the edge lines at\n"
      "tau |b'| from 0.1 to 1; A = 0.1 I, 0.067 to 0.077 and 0.16 to 0.2.  Beside a drift that\n"
      "also varies inside, b = 1 + 0.3 x + 0.05 (1 - cos 6 pi x) (data entering at x = 1), with\n"
      "A = 0.1 I the step grows faster than the far-field problem, with either foot (one-step rate\n"
      "0.17 to 0.29 per unit time at tau |b'| from 0.1 to 1 on 65 nodes, where the method of lines\n"
      "with the edge lines decays): 100 steps are 0.34, 2.7 and 550 times the solution's size off\n"
      "at tau |b'| = 0.03, 0.1 and 0.3 (A = 0.01 I: 0.091, 0.29 and 1.6).\n"
      "A step with tau L above 204.8, or whose feet would move beyond the representable grid range\n"
      "(2^52 cells: beside 1 + 0.3 x on 65 nodes along x from tau = 101.3 on), is refused\n"
      "(kind='`CflViolated`', naming the largest step that passes; the rule reads the drift\n"
      "through tau b only, so b s with t / s takes the same steps).  Before any step a\n"
      "call is refused where the data entering at an edge have an answer that passes the largest\n"
      "double (kind='`NanInf`').  Every other call is taken, and a loop of calls with\n"
      "``set_state`` between them gives the one call's values.\n"
      "Each pass of a step reads the slope of every edge line once, from its own source, over the\n"
      "cells it reads beyond that edge (where the data there are one line, as the values the step\n"
      "before set from it, by their secant over those cells), and forms every sample as a value\n"
      "plus weighted differences: the rounding a step makes is a few roundings of the data's size,\n"
      "never multiplied by the cells its feet move, and a constant stays that constant (times\n"
      "e^(c t) under a uniform reaction) in every route.  b = (1, 0), u0 = sin pi x + x/2,\n"
      "t = 4 in 40 steps: 9.6e-10 of the size from the exact far-field solution on 65,537 x 5\n"
      "nodes (1.5e-8 on 16,385), the data scaled by 3 giving 3 times the answer within 1.5e-12.\n"
      "Where data enter at an edge and c varies along that axis there (its three end nodes\n"
      "differ), a foot beyond the edge takes the far-field problem's value, the edge's value and\n"
      "slope carried by d/ds (U, P) = [[c, b], [c', b' + c]] (U, P) over the time it spent\n"
      "beyond, as ``DriftReaction1D`` does, and every foot on that line takes c integrated along\n"
      "its path: b = 1 + 0.2 x, c = 0.3 - 0.5 x, t = 3, 65 x 5 nodes, A = 1e-12 I: 9.4e-4,\n"
      "7.0e-4 and 8.6e-5 of the solution's size at 1, 10 and 1000 steps (the line read at the foot\n"
      "times e^(tau c) at the node: 4.3, 0.071, 2.6e-3).\n"
      "Measured: b = 1 + 0.3 x, u0 = sin pi x + x/2, t = 1 in 1600 steps, against the\n"
      "characteristics of the data continued by their line: 2.3e-4 (65 nodes) and 3.1e-5 (257) of\n"
      "the values' size; b = (0, 0.3 sin 2 pi y), A = 0.01 I, u0 = cos pi x + 0.5 x y, t = 0.1:\n"
      "1.2e-3 from the method of lines with the same edge lines on 257^2 nodes, on 17^2 and 33^2\n"
      "alike, no larger than the data; the shear b = (0, 0.5 + 0.2 x), u0 = cos pi x + 0.5 x y,\n"
      "A = 1e-4 [[1, d], [d, 1]], t = 1 in 100 steps on 17^2 nodes: 1.5e-5 (d = 0), 2.3e-5 (0.1),\n"
      "3.9e-5 (0.3) from the far-field solution, continuous in d (d = 1e-300: 4e-14 apart); the\n"
      "whole-plane solution lies 9.9e-4 from it on the x edges, where its cosine decays while\n"
      "u_xx = 0 keeps the edge value.  Beside the transport's two-node rows their spread comes off\n"
      "the axis lines of 2 tau A's own decomposition under linear (at most each axis's weight\n"
      "there), so the lattice directions, their shares and the mixed lines stay those of 2 tau A.\n"
      "Where data enter beside a zero of the drift that spreads the feet, the far-field problem\n"
      "itself grows: b = (0.5 sin(3 pi x + 0.3), 0.3 cos 2 pi y), A = 0.01 I has a mode constant in\n"
      "x between y = 0.75 and the inflow edge y = 1 that grows at 0.49 per unit time (the method of\n"
      "lines with the edge lines: 0.41, 0.47, 0.49 on 129, 513, 4097 nodes along y; with the end\n"
      "node on the line of the next two: 0.57, 0.51, 0.50 on 129, 513, 1025).  The step follows it\n"
      "as tau and h shrink (tau = 1e-3: 0.18, 0.27, 0.46, 0.48 per unit time on 17, 33, 65, 129\n"
      "nodes along y) and grows no faster at any step (33 to 257 nodes along y, tau from 1e-3 to\n"
      "0.05: 0.02 to 0.48); from u0 = cos pi x + 0.5 x y at t = 5 on 129^2 and 257^2 nodes, tau from\n"
      "0.0025 to 0.05, the state's largest value is 1.2 to 2.0 (the method of lines on 513^2: 2.2).\n"
      "Coarse steps miss that growth: b = (0, 0.3 cos 2 pi y), A = 0.01 I, u0 = cos pi x + 0.5 x y,\n"
      "129^2 nodes, t = 5: largest value 1.66, 1.18, 2.23, 2.33 at tau = 0.05, 0.01, 0.002, 0.001\n"
      "(0.80, 1.28, 0.24, 0.13 from the far-field solution, whose largest value is 2.46 by the\n"
      "method of lines on 4097 nodes along y): take tau <= 0.002 there.\n"
      "Order with A = 0.1 I, b along x, 101 nodes, t = 1, against\n"
      "a fine method-of-lines solution: 1 in tau with zeros of the drift (0.5 sin(3 pi x + 0.3),\n"
      "reflect: 9.2e-3, 2.4e-3, 5.5e-4 at 40, 160, 640 steps) and without (0.3 + 0.2 sin 2 pi x,\n"
      "periodic: 7.7e-3, 1.9e-3, 5.2e-4).  With a = 0.01 the error on a fixed grid levels off at a\n"
      "floor that falls at second order in h: without a zero 1.4e-3 on 51 nodes, 3.4e-4 on 101\n"
      "(2560 steps); with the zeros 2.0e-3 on 51, below 3.4e-4 on 101.  Under linear, against the\n"
      "method of lines with the same edge lines (101 nodes): b = 0.5 - x, u0 = cos pi x + x,\n"
      "1.3e-2, 4.6e-3, 1.4e-3, 5.9e-4 at 40, 160, 640, 2560 steps.  A drift equal at every node\n"
      "keeps the quadrature above, reading the edges' lines, and so does one that differs between\n"
      "nodes by at most 1e-12 of a cell a step; beyond that the rules above take over, and under\n"
      "linear the two part: b = (0.3 + e x, 0), A = 0.1 I, u0 = cos pi x + 0.5 x y, 33 x 9 nodes,\n"
      "t = 1, e = 1e-8 against e = 0: 0.069, 0.026, 0.099 apart at 10, 100, 1000 steps (under\n"
      "reflect 1.2e-3 to 5.5e-3), where against the far-field solution the drift equal at every\n"
      "node errs by 0.31, 0.11, 0.10 and the one that differs by 0.31, 0.10, 5.4e-3.\n"
      "\n"
      "Choosing n_steps (no drift, or one equal at every node): the interpolation adds an error per\n"
      "step that does not shrink with tau, so on a fixed grid more steps are eventually worse (with a\n"
      "drift that differs between nodes the floor above); the step's own error is of order tau (with\n"
      "constant coefficients only that of the Gauss-Hermite rule, which falls fast with tau).  The\n"
      "measured optimum is tau of order h^2 (h the node spacing): a = I, cos(4 pi x) cos(4 pi y),\n"
      "t = 0.01, 41^2 nodes: 2.0e-3 with 1 step, 1.9e-6 with 10 (tau = 1.6 h^2), 1.5e-3 with 160;\n"
      "a11 = 1 + 0.5 x + 0.3 sin(pi y), a22 = 1, cos(pi x) cos(pi y), t = 0.05, against a fine\n"
      "method-of-lines solution: 21^2 nodes, 2.8e-2 with 1 step, 4.5e-4 with 80 (tau = h^2/4),\n"
      "2.4e-3 with 1000; 41^2 nodes, best 1.1e-4 with 320 (tau = h^2/4).\n"
      "\n"
      "With boundary=\"linear\" the state is continued beyond the grid along straight lines, with\n"
      "the one-sided slope at each edge, and (without a drift, or with one equal at every node)\n"
      "the equation moves such a continuation as it moves the\n"
      "data: a bilinear x*y gains exactly 2*a21*t (u_t = 2 a21 u_xy), to rounding.  Data that are\n"
      "rough at the edges continue with slopes of order 1/h, so their values grow: standard normal\n"
      "values on 17^2 nodes of [0, 1]^2, A = [[1, b], [b, 1]], tau = 16 h^2: with b = 0 they grow\n"
      "74-fold within 16 steps and hardly more after (76-fold), with b = 0.5 in proportion to t,\n"
      "402-, 1.3e3- and 5.0e3-fold after 64, 256 and 1024 steps (docs/figures/measured.md).\n"
      "Where data enter by two linear edges that meet, the continuation also grows over long runs,\n"
      "as the method of lines with the same edge lines does (its spectrum reaches Re = 2.7e-5 on\n"
      "9^2 nodes with A = 0.01 I, b = (0.3, -0.2)): u0 = cos(pi x) cos(pi y) on 17^2 nodes, that\n"
      "A and b, tau = 10, reaches 240 at t = 1e4, 2.0e4 at t = 1e5 and 5.6e8 at t = 1e6; with\n"
      "one inflow edge (b = (0.3, 0)) it grows in proportion to t (870 at t = 1e6).\n"
      "\n"
      "Layout: the nodes of every flat array are in the order i + j*nx for node (x_i, y_j), i.e.\n"
      "Fortran order for an (nx, ny) array (a C-order ravel swaps the axes), and a coefficient of m\n"
      "values per node keeps them together: flat[c + m*(i + j*nx)] is value c of node (x_i, y_j)\n"
      "(interleaved, not one block per component; a stacked [b0 of every node, b1 of every node]\n"
      "would be read as another drift).  Every array may instead be given by index in the shape of\n"
      "the nodes, in any memory order and real dtype: the state and c_values as (nx, ny), b_values\n"
      "as (nx, ny, 2) (b[i, j] = (b0, b1) at node (x_i, y_j)), a_values as (nx, ny, 4) or\n"
      "(nx, ny, 2, 2) (a[i, j] the tensor row by row); any other shape of two or more dimensions\n"
      "(a transposed (2, nx, ny) or (ny, nx, 2), say) is refused with its shape.  ``values_2d``\n"
      "returns the state as (nx, ny).  Coordinates in that shape are what\n"
      "``np.meshgrid(x, y, indexing=\"ij\")`` gives (X[i, j] = x_i); NumPy's default indexing \"xy\"\n"
      "gives (ny, nx) arrays, which on a square grid are read transposed without an error.\n"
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
      "    above).  a12 is not read (the tensor is taken as the symmetric matrix of its lower\n"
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
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for an array that is not a sequence of numbers or has the wrong\n"
      "    length or shape, invalid bounds, nx or ny < 4, nx*ny < 25, or a tensor that is not SPD\n"
      "    (the message names the node; for pure transport give a small SPD A, e.g. 1e-12 I).\n"
      "    kind='`NanInf`' for NaN or Inf in an array, a non-finite bound, or a tensor whose\n"
      "    factorisation overflows.\n"
      "    kind='`OutOfDomain`' for an unknown boundary word.\n";

  static constexpr const char* kSetStateDoc =
      "set_state($self, u0)\n--\n\n"
      "Set the state from an array of shape (nx, ny) in any memory order (element [i, j] is node\n"
      "(x_i, y_j), as ``np.meshgrid(x, y, indexing=\"ij\")`` lays it out), or from a flat x-fastest\n"
      "array of nx*ny values.  Under linear a run continued from the state reached (set back here)\n"
      "gives the values of one longer run: the edges' lines are read from the state itself.\n"
      "\n" QV_ANISO_SET_STATE_SECTIONS_DOC("a wrong length or shape");

  static constexpr const char* kEvolveDoc = QV_ANISO_EVOLVE_DOC;

  static constexpr const char* kValuesDoc =
      "values($self)\n--\n\n"
      "The state as a new flat array of length nx*ny, x fastest.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray[float64]\n";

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
  static constexpr std::size_t kDim = 3;
  static constexpr const char* kName = "AnisotropicShiftND3";
  static constexpr Param kNewParams[] = {{"nx"},       {"ny"},       {"nz"},   {"xmin"},
                                         {"xmax"},     {"ymin"},     {"ymax"}, {"zmin"},
                                         {"zmax"},     {"a_values"}, {"b_values", kOptional | kKwOnly},
                                         {"c_values", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  static PyResult<std::vector<double>> read_state(PyObject* u0, const std::array<std::size_t, 3>& extents) {
    return py::read_state<3>(u0, extents);
  }

  static constexpr const char* kDoc =
      "AnisotropicShiftND3(nx, ny, nz, xmin, xmax, ymin, ymax, zmin, zmax, a_values, *, b_values=None, "
      "c_values=None, boundary=\"reflect\")\n--\n\n"
      "Anisotropic diffusion with drift and reaction on a box: the contract of\n"
      "``AnisotropicShiftND2`` in three dimensions, with the 125-point tensor Gauss-Hermite rule and\n"
      "the normalisation 1/(sqrt(pi) pi).\n"
      "\n"
      "A drift that differs between nodes changes both passes as in two dimensions (two-node\n"
      "transport within three cells of the drift's zeros, a convex lattice row of covariance\n"
      "2 tau A for the diffusion, here with up to six lattice directions).  Measured on 9^3 nodes,\n"
      "b = (0.5 sin(3 pi x + 0.3), 0.3 cos 2 pi y, 0.4 sin(2 pi z + 0.5)), A = a I and a coupled A,\n"
      "a from 1e-4 to 0.1, reflect, zero and periodic, tau = 0.01 and 0.05: one-step spectral\n"
      "radius at most 1 + 1.4e-14, the state within the data's range at t = 1000; under linear\n"
      "the faces' lines and the held diffusion taps as in two dimensions (5^3 nodes, the drift's\n"
      "zeros at the y and z faces, isotropic and coupled: the state within the data's range at\n"
      "t = 1000; beyond a face where data enter the axis lines read the face's line in part, so\n"
      "b = (1, 1e-6 sin 2 pi y, 0), A = 0.1 I on 65 x 9 x 5 nodes, u0 = cos pi x + 0.5 x y, t = 2\n"
      "in 50 to 400 steps, is 0.61 to 0.77 from the separable far-field solution (largest value\n"
      "2.69); b = 1 + 0.3 x: 8.1e-4, 7.7e-5 and 3.1e-5 from the continued-drift characteristics on\n"
      "33, 129 and 257 nodes along x; the shear b = (0, 0.5 + 0.2 x, 0), u0 = cos pi x + 0.5 x y,\n"
      "A = 1e-4 [[1, d, 0], [d, 1, d/2], [0, d/2, 1]] on 9^3 nodes, t = 1 in 100 steps, off the x\n"
      "faces: 1.5e-5, 2.9e-5, 5.9e-5 from the solution at d = 0, 0.1, 0.3; steps of every size\n"
      "follow the integrated characteristic as in two dimensions: b = 1 -+ 0.3 x and 2 - 1.5 x along\n"
      "x or z, data entering at either face, 65 x 5 x 5 nodes, tau |b'| from 0.1 to 5, within 8.1e-5\n"
      "(7e-6 beside 1 -+ 0.3 x)).  With A = 0.1 I\n"
      "and b = (0.5 sin(3 pi x + 0.3), 0, 0) on 101 x 5 x 5 nodes the errors are those of two\n"
      "dimensions (9.2e-3, 2.4e-3, 5.5e-4 at 40, 160, 640 steps, order 1 in tau).\n"
      "\n"
      "Choosing n_steps: as in two dimensions, the interpolation error per step does not shrink with\n"
      "tau and the best tau is of order h^2: a = I, cos(2 pi x) cos(2 pi y) cos(2 pi z), t = 0.01,\n"
      "11^3 nodes: 1.5e-3 with 1 step, 2.3e-6 with 2 (tau = h^2/2), 4.1e-2 with 160; 21^3 nodes:\n"
      "2.7e-4 with 1 step, 8.5e-3 with 160.\n"
      "\n"
      "With boundary=\"linear\", as in two dimensions: a bilinear x*y gains exactly 2*a21*t (and\n"
      "x*z, y*z likewise with a31, a32), and data that are rough at the faces grow, in proportion\n"
      "to t where a mixed coefficient is not zero.  Where data enter by faces that meet, the\n"
      "continuation grows over long runs, faster than in two dimensions (the method of lines with\n"
      "the same face lines reaches Re = 7.2e-4 on 9^3 nodes with A = 0.01 I, b = (0.3, -0.2, 0.1);\n"
      "cos(pi x) cos(pi y) cos(pi z) there, 100 steps to t = 1e2, 1e3, 1e4 in turn: 773 at\n"
      "t = 1e3, 6.1e5 at t = 1e4).\n"
      "\n"
      "Layout as in two dimensions: the nodes of every flat array in the order i + j*nx + l*nx*ny\n"
      "for node (x_i, y_j, z_l), a coefficient's m values per node together\n"
      "(flat[c + m*(i + j*nx + l*nx*ny)], interleaved); or every array by index in the shape of\n"
      "the nodes, any memory order and real dtype: the state and c_values as (nx, ny, nz),\n"
      "b_values as (nx, ny, nz, 3), a_values as (nx, ny, nz, 9) or (nx, ny, nz, 3, 3); any other\n"
      "shape of two or more dimensions is refused with its shape.  Coordinates in that shape are\n"
      "what ``np.meshgrid(x, y, z, indexing=\"ij\")`` gives; the default indexing \"xy\" swaps the\n"
      "first two axes, silently on a grid with nx = ny.\n"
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
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for an array that is not a sequence of numbers or has the wrong\n"
      "    length or shape, invalid bounds, an axis with < 4 nodes, nx*ny*nz < 125, or a tensor that\n"
      "    is not SPD (the message names the node; for pure transport give a small SPD A, e.g.\n"
      "    1e-12 I).\n"
      "    kind='`NanInf`' for NaN or Inf in an array, a non-finite bound, or a tensor whose\n"
      "    factorisation overflows.\n"
      "    kind='`OutOfDomain`' for an unknown boundary word.\n";

  static constexpr const char* kSetStateDoc =
      "set_state($self, u0)\n--\n\n"
      "Set the state from an array of shape (nx, ny, nz) in any memory order (element [i, j, l] is\n"
      "node (x_i, y_j, z_l), as ``np.meshgrid(x, y, z, indexing=\"ij\")`` lays it out), or from a\n"
      "flat array of length nx*ny*nz (axis 0 fastest).  Under linear a run continued from the state\n"
      "reached gives the values of one longer run.\n"
      "\n" QV_ANISO_SET_STATE_SECTIONS_DOC("a wrong length or shape");

  static constexpr const char* kEvolveDoc = QV_ANISO_EVOLVE_DOC;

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

QV_REGISTER_CLASS(AnisotropicShiftND2, Aniso2Class)
QV_REGISTER_CLASS(AnisotropicShiftND3, Aniso3Class)

}  // namespace quorvane::py
