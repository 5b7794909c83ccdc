// DriftReaction1D: u_t = b(x) u_x + c(x) u by the characteristic-flow kernel,
// from constants or sampled arrays, and under a piecewise-constant drift.
#include <cmath>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/entering_check.hpp"
#include "drift1d/entering_doc.hpp"
#include "drift1d/segments.hpp"
#include "drift1d/transport_doc.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

using DriftPayload = State1DPayload<DriftReactionChernoff>;

// Traits read by State1DClass to build the Python class over
// State1DPayload<DriftReactionChernoff>: the kernel type, name, docstrings, parameter table and
// the construct and evolve hooks.
struct DriftReaction1DTraits {
  using Kernel = DriftReactionChernoff;
  using Extra = NoExtra;
  // The same class name is written out again in kWithArraysSpec and kTimeScheduleSpec, so renaming
  // the class means changing all three.
  static constexpr const char* kName = "DriftReaction1D";
  // The "evolve(...)\n--\n\n" prefix follows CPython's text-signature convention, which inspect
  // reads as the signature. The macros splice in shared Raises text; QV_ENTERING_RAISES_DOC
  // describes the refusal that evolve_checking_entering performs before any step.
  static constexpr const char* kEvolveDoc =
      "evolve($self, t, n_steps=100)\n--\n\n"
      "Advance the state by time t using n_steps Chernoff iterations.\n"
      "\n"
      "The interpreter lock is released while the steps run, so other Python threads progress;\n"
      "calls on this object from other threads fail with RuntimeError meanwhile.\n"
      "\n" QV_EVOLVE_SECTIONS_INTERRUPT_DOC(
          "    kind='`CflViolated`' under linear beside a varying drift, for a step with tau L above\n"
          "    204.8 or whose feet would leave the representable grid range, naming the largest step\n"
          "    that passes; kind='`NanInf`' for a drift that changes faster than the largest double\n"
          "    per unit length.\n" QV_ENTERING_RAISES_DOC,
          QV_INTERRUPT_RAISES_WITHIN_DOC("the state is"));
  // The defaults printed here (b=0.5, c=0.0, boundary="reflect") must match the literals passed to
  // f64_or and str_or in construct, because nothing ties them together.
  static constexpr const char* kDoc =
      "DriftReaction1D(xmin, xmax, n, u0, *, b=0.5, c=0.0, boundary=\"reflect\")\n--\n\n"
      "1-D drift + reaction state: u_t = b(x) u_x + c(x) u, stepped along the characteristics of the\n"
      "drift.  One step of size tau takes each node's value at the foot X of its characteristic\n"
      "(dX/ds = b(X) over tau) by the transport sample (Notes) and multiplies it by exp of the\n"
      "reaction integrated along the path.  The foot is the midpoint characteristic with a\n"
      "trapezoidal reaction factor; under linear beside a drift that varies, the characteristic of the\n"
      "drift continued by its line (its flow in closed form beside a drift that is a line, else read\n"
      "from the time it takes to cross each cell; in closed form beyond an end) with the reaction\n"
      "along the same path.  Global order 2 in time down to the grid's floor.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      QV_U0_PARAM_DOC
      "b, c : float, optional, keyword-only\n"
      "    Constant drift (default 0.5) and reaction (default 0), finite.\n"
      QV_BOUNDARY_PARAM_DOC
      "\n"
      "Step limits\n"
      "-----------\n"
      "None under reflect, zero and periodic, nor beside a drift equal at every node.  Under linear\n"
      "beside a drift that varies every step size integrates its feet, up to tau L = 204.8 (L the\n"
      "drift's slope bound: its largest change between neighbouring nodes per unit length, and the\n"
      "slopes of its end lines) and feet within the representable grid range (2^52 cells); a step\n"
      "beyond is refused as CflViolated naming the largest step that passes, the state kept.  The\n"
      "length of a run is never refused but for an answer that overflows (Raises).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n.\n"
      "    kind='`NanInf`' if u0, xmin, xmax, b or c is not finite; in ``evolve`` for a drift that\n"
      "    changes faster than the largest double per unit length, or under linear, before any\n"
      "    step, if the data's own answer at an end where data enter passes 1e308 (sin pi x + x/2\n"
      "    beside b = 400x at t = 2), naming the largest t that passes.\n"
      "    kind='`OutOfDomain`' for an unknown boundary.\n"
      "    kind='`CflViolated`' in ``evolve`` for a step beyond the step limits above, naming the\n"
      "    largest step that passes.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n"
      "\n"
      "Notes\n"
      "-----\n"
      QV_TRANSPORT_LIMITS_DOC
      "\n"
      "Under linear every foot beyond an end reads the data's line there: the end value plus the\n"
      "distance times the one-sided second-order slope of the end nodes, formed from their\n"
      "differences.  The coefficients continue by their own lines, so the step solves the far-field\n"
      "problem (u_xx = 0 at the end).\n"
      QV_LINEAR_CARRIED_LINES_DOC(
          "by the far-field\n"
          "problem's own map (value and slope follow u_t = b u_x + c u and (u_x)_t = (b' + c) u_x + c' u\n"
          "there).\n",
          "A loop of calls");
  static constexpr std::size_t kOrder = 0;
  // Positions in this table are the indexes construct reads: xmin 0, xmax 1, n 2, u0 3, b 4, c 5,
  // boundary 6. Reordering entries means changing those indexes too.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"b", kOptional | kKwOnly},
                                         {"c", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  // Reads the grid arguments, then b, c and the boundary, and parses the boundary before u0 is
  // read. Each QV_PY_ASSIGN ends the call at its first failure, so with several bad arguments the
  // one reported is the first in this order.
  static PyResult<DriftPayload> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    QV_PY_ASSIGN(const double b, args.f64_or(4, 0.5));
    QV_PY_ASSIGN(const double c, args.f64_or(5, 0.0));
    // An unknown boundary name is refused by parse_boundary_policy on the next line, before u0 is
    // converted.
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(6, "reflect"));
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // with_u0 reads argument 3 as g.n values and hands the vector to the lambda by value. The
    // vector is then moved into the state, so the samples are not copied a second time.
    return with_u0(args, 3, g.n, [&](std::vector<double> u0) {
      return state_payload(
          build_drift_reaction_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax, b, c));
    });
  }

  // Routed through evolve_checking_entering: under the linear boundary it first runs
  // check_entering_overflow on the current values inside compute. Other boundaries go straight to
  // evolve_state.
  static PyResult<void> evolve(DriftPayload& p, double t, std::size_t n_steps) {
    return evolve_checking_entering(p, t, n_steps);
  }

  // Only declared here and defined after kDriftReaction1DExtra. That table's functions use
  // DriftReaction1DClass, which is itself built from this struct.
  static std::span<const PyMethodDef> extra_methods();
};

using DriftReaction1DClass = State1DClass<DriftReaction1DTraits>;

// ---- with_arrays ---------------------------------------------------------------

constexpr Param kWithArraysParams[] = {{"xmin"}, {"xmax"}, {"n", kRequired, 4}, {"b"},
                                       {"c"},    {"c_norm_bound"}, {"u0"},
                                       {"boundary", kOptional | kKwOnly}};
// Argument indexes for with_arrays: b 3, c 4, c_norm_bound 5, u0 6, boundary 7. Unlike the
// constructor, u0 comes after the coefficient arrays.
constexpr ArgSpec kWithArraysSpec{"DriftReaction1D", "with_arrays", kWithArraysParams};

// Static method (METH_STATIC), so the first argument is unused. The scalars and boundary are
// checked first, then u0, b and c in that order. The state is built inside compute, with the
// kernel made from the grid that build_state supplies.
PyResult<Ref> with_arrays_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  // c_norm_bound is passed on to drift_reaction_from_shared here with no range check.
  QV_PY_ASSIGN(const double c_norm_bound, args.f64(5));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(7, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // Each array is read and checked in a compute phase of its own, in the
  // order of the checks; then the state is built in one more.
  QV_PY_ASSIGN(std::vector<double> u0, finite_u0(args, 6, g.n));
  // Each table is checked against g.n, xmin and xmax. The kernel factory below moves b and c out
  // of these locals, so it relies on being called only once.
  QV_PY_ASSIGN(SharedCoeff b, extract_coeff_table(args.get(3), "b", g.n, g.xmin, g.xmax));
  QV_PY_ASSIGN(SharedCoeff c, extract_coeff_table(args.get(4), "c", g.n, g.xmin, g.xmax));
  // Only the state build runs inside this compute call. The resulting payload is then wrapped into
  // a Python object by create_from outside it.
  QV_PY_ASSIGN(DriftPayload p, compute([&] {
                 return state_payload(build_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax,
                                                  [&](const Grid1D<double>& grid) {
                                                    // c_norm_bound reaches the kernel unchanged from the
                                                    // caller's argument.
                                                    return drift_reaction_from_shared(std::move(b), std::move(c),
                                                                                      grid, c_norm_bound);
                                                  }));
               }));
  // Wraps the payload in a new DriftReaction1D object, which becomes the static method's return
  // value.
  return DriftReaction1DClass::create_from(std::move(p));
}

// ---- evolve_with_time_schedule ------------------------------------------------------

constexpr Param kTimeScheduleParams[] = {
    {"t_final"}, {"n_steps_per_segment", kRequired, 1}, {"b_schedule"}, {"c", kOptional | kKwOnly}};
// Argument indexes: t_final 0, n_steps_per_segment 1, b_schedule 2, c 3.
constexpr ArgSpec kTimeScheduleSpec{"DriftReaction1D", "evolve_with_time_schedule", kTimeScheduleParams};

// The object is borrowed exclusively before any argument is read, so a call on an object busy in
// another thread fails first. The run works on copies of the values and end lines, and writes them
// back only after it succeeds.
PyResult<Ref> time_schedule_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Exclusive<DriftPayload> p, DriftReaction1DClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t_final, args.f64(0));
  QV_PY_ASSIGN(const std::size_t m, args.usize(1));
  QV_PY_ASSIGN(const double c, args.f64_or(3, 0.0));
  // t_final and m are checked before b_schedule is converted, so a bad t_final is reported even
  // when the schedule is also bad.
  QV_PY_TRY(check_evolve_args(t_final, m, "t_final", "n_steps_per_segment"));
  QV_PY_ASSIGN(const std::vector<double> schedule, extract_named_floats(args.get(2), "b_schedule"));
  if (schedule.empty()) return make_py_error(ReportKind::OutOfDomain, "b_schedule must be non-empty");
  // A non-finite drift or reaction would make every value NaN.
  for (double b : schedule)
    if (!std::isfinite(b)) return core_error_to_py(CoreError::domain_violation("b_schedule contains NaN or Inf", b));
  // The drift is given as 0.0 because the schedule's drifts were already checked above; only c is
  // tested here.
  const Status cs = check_finite_drift_reaction(0.0, c);
  if (!cs.ok()) return core_error_to_py(cs.error());

  // Working on copies keeps p->core untouched if run_segments fails. lines is handed over by
  // pointer so run_segments can carry the end lines across steps.
  const Grid1D<double> grid = p->core.state.grid;
  std::vector<double> values = p->core.state.values;
  EndSlopes lines = p->core.lines;
  // Divided in the order the docstring states, so the rounding matches it. For example, t_final =
  // 1, K = 4 segments and m = 25 give tau = 0.01 and 100 steps in all.
  const double tau = (t_final / static_cast<double>(schedule.size())) / static_cast<double>(m);
  QV_PY_ASSIGN(std::vector<double> out, compute([&] {
                 return run_segments(
                     grid, std::move(values), schedule.size(), m, tau,
                     [&](std::size_t k) {
                       // Segment k gets a constant-coefficient kernel with drift schedule[k] and
                       // the common reaction c.
                       DriftReactionChernoff seg = DriftReactionChernoff::constant(grid, schedule[k], c);
                       // Set to |c|, the magnitude of the constant reaction, so each segment gets
                       // the bound that with_arrays takes as c_norm_bound.
                       seg.coeff_bound = std::fabs(c);
                       return seg;
                     },
                     &lines);
               }));
  // Values and end lines are committed together only after the whole walk succeeded. The object's
  // own kernel is left as it was for the next evolve.
  p->core.state.values = std::move(out);
  p->core.lines = lines;
  return Ref::ref(Py_None);
}

// with_arrays is METH_STATIC and so called on the class; evolve_with_time_schedule acts on an
// instance.
const PyMethodDef kDriftReaction1DExtra[] = {
    fastcall_method<kWithArraysSpec, &with_arrays_body>(
        "with_arrays",
        "with_arrays(xmin, xmax, n, b, c, c_norm_bound, u0, *, boundary=\"reflect\")\n--\n\n"
        "Create a DriftReaction1D from pre-sampled coefficient arrays.\n"
        "\n"
        "b and c are interpolated between the nodes by uniform Catmull-Rom cubics; outside\n"
        "[xmin, xmax] a step reads them as the boundary continues the state: periodically between\n"
        "the last node and the period's end under periodic, by their own lines (end value and\n"
        "one-sided second-order slope) under linear, held at the end values otherwise.  The tables\n"
        "never take the interpreter lock.  The feet follow the\n"
        "characteristics of b(x), sampled and bounded as the class docstring says, with its orders.\n"
        "Where b has a zero with b' < 0 the data spread apart; the state stays within the data's\n"
        "range (b = 0.5 sin(3 pi x + 0.3) on 33 nodes, cos pi x + x/2: max|u| 0.735 at t = 10 to\n"
        "1000 under every boundary, 0.734 under periodic, the exact limit 0.735).  With\n"
        "boundary=\"linear\" the state follows the characteristics of b continued by its line\n"
        "beyond the end, the lines read once when the object is built and carried by each step (the\n"
        "class docstring), so a loop of calls gives the one call's answer bit for bit: u_t = 0.05 x\n"
        "u_x - 0.05 u on [0, 300], 601 nodes, u0 = 10 log(1 + e^((x - 100)/10)), t = 2 errs by 2.0e-10\n"
        "of the solution's size at 120 and at 480 steps against e^(-0.05 t) u0(x e^(0.05 t))\n"
        "(u0 = max(x - 100, 0): 3.4e-4).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        QV_GRID_PARAMS_DOC
        "b, c : numpy.ndarray[float64] or sequence of float\n"
        "    Drift b(x_i) and reaction c(x_i) at the n nodes, finite.\n"
        "c_norm_bound : float\n"
        "    Upper bound of max |c| (>= 0; stored unchecked).\n"
        QV_U0_PARAM_DOC
        QV_BOUNDARY_PARAM_DOC
        "\n"
        "Returns\n"
        "-------\n"
        "DriftReaction1D\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if b or c is not numeric or its length differs from n, for n < 4,\n"
        "    xmin >= xmax or len(u0) != n.\n"
        "    kind='`NanInf`' if u0, b or c holds NaN or Inf, or xmin or xmax is not finite.\n"
        "    kind='`OutOfDomain`' for an unknown boundary.\n"
        "TypeError\n"
        "    If u0 is not a sequence of numbers.\n",
        METH_STATIC),
    fastcall_method<kTimeScheduleSpec, &time_schedule_body>(
        "evolve_with_time_schedule",
        "evolve_with_time_schedule($self, t_final, n_steps_per_segment, b_schedule, *, c=0.0)\n--\n\n"
        "Evolve with a drift that is constant in space and piecewise constant in time.\n"
        "\n"
        "[0, t_final] is cut into len(b_schedule) equal segments; segment k runs\n"
        "n_steps_per_segment steps with b = b_schedule[k] and the constant reaction c given here.\n"
        "The schedule is copied before the interpreter lock is released, so no Python code runs\n"
        "during the walk; a drift depending jointly on x and t is out of scope.  The object's own\n"
        "coefficients serve the next ``evolve`` unchanged.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t_final : float\n"
        "    Total time, finite and >= 0.\n"
        "n_steps_per_segment : int\n"
        "    Steps per segment (>= 1).  Every step has size (t_final / K) / n_steps_per_segment.\n"
        "b_schedule : numpy.ndarray[float64] or sequence of float\n"
        "    One finite drift per segment.\n"
        "c : float, optional, keyword-only\n"
        "    Reaction constant, finite (default 0).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n_steps_per_segment == 0, t_final < 0 or not finite, or an\n"
        "    empty schedule.\n"
        "    kind='`NanInf`' for a NaN or Inf schedule entry or c, or if the values are no longer\n"
        "    finite.\n"
        "    On any error the state is left unchanged.\n"
        "TypeError\n"
        "    If b_schedule is not a sequence of numbers.\n")};

// Hands the whole extra-method table to State1DClass as a span.
std::span<const PyMethodDef> DriftReaction1DTraits::extra_methods() { return kDriftReaction1DExtra; }

}  // namespace

// Registers the class with the module under the name DriftReaction1D.
QV_REGISTER_CLASS(DriftReaction1D, DriftReaction1DClass)

}  // namespace quorvane::py
