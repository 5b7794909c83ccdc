// Shift1D: the 1-D convection-diffusion-reaction state stepped by the
// universal shift kernel, from constants or sampled arrays, with batched and
// scheduled evolutions.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/entering_check.hpp"
#include "drift1d/entering_doc.hpp"
#include "drift1d/entering_overflow.hpp"
#include "drift1d/segments.hpp"
#include "drift1d/shift1d.hpp"
#include "drift1d/shift1d_schedule.hpp"
#include "drift1d/transport_doc.hpp"
#include "foundation/finite.hpp"
#include "foundation/grid_batched.hpp"
#include "module/registry.hpp"
#include "diffusion1d/state_1d.hpp"

namespace quorvane::py {

namespace {

using ShiftPayload = State1DPayload<ShiftChernoff1D>;

// The Raises line of a call whose steps the foot rule may refuse.
#define QV_SHIFT_CFL_RAISES_DOC                                                                           \
  "    kind='`CflViolated`' under linear beside a varying drift or reaction, for a step beyond\n"        \
  "    the step limits of the class docstring, naming the largest step that passes.\n"

// Traits record that State1DClass consumes to make the Python type Shift1D. It carries the kernel
// type (ShiftChernoff1D), the class and evolve docstrings, the constructor's parameter table and
// the construct and evolve hooks. The methods beyond those hooks come from extra_methods, defined
// near the end of this file as the kShift1DExtra table.
struct Shift1DTraits {
  using Kernel = ShiftChernoff1D;
  using Extra = NoExtra;
  static constexpr const char* kName = "Shift1D";
  // The leading "Shift1D(...)\n--\n\n" follows the CPython docstring convention from which the
  // interpreter reads __text_signature__, so inspect shows the real signature. The text after it
  // is the help body.
  static constexpr const char* kDoc =
      "Shift1D(xmin, xmax, n, u0, *, a=0.5, b=0.0, c=0.0, boundary=\"reflect\")\n--\n\n"
      "1-D convection-diffusion-reaction state: u_t = a(x) u_xx + b(x) u_x + c(x) u, stepped by the\n"
      "universal shift kernel.  One step of size tau maps u to\n"
      "exp(tau c(x)) [1/4 u(x + 2 sqrt(a tau)) + 1/4 u(x - 2 sqrt(a tau)) + 1/2 u(F(x))],\n"
      "the two diffusion samples septic Hermite interpolants, the drift sample at its foot F(x) the\n"
      "transport sample (Notes).  F(x) = x + 2 b tau, the own foot; under linear beside a drift that\n"
      "varies, the drift's characteristic over 2 tau where the step limits below say.  Global order\n"
      "1 in time; a(x) = 0 is allowed (a pure drift-reaction step).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      QV_GRID_PARAMS_DOC
      QV_U0_PARAM_DOC
      "a, b, c : float, optional, keyword-only\n"
      "    Diffusion (default 0.5, finite and >= 0), drift (default 0) and reaction (default 0)\n"
      "    coefficients, finite.\n"
      QV_BOUNDARY_PARAM_DOC
      "\n"
      "Step limits\n"
      "-----------\n"
      "None under reflect, zero and periodic.  Under linear beside a drift that varies (L its slope\n"
      "bound: the largest change between neighbouring nodes per unit length, and the slopes of its\n"
      "end lines; the slope b'(end) at an end where data enter counts only where it is at least\n"
      "0.1 L and beyond twice the error of reading it, else the end is flat):\n"
      "\n"
      "- beside an end where data enter and the drift grows by a slope that counts: the own foot,\n"
      "  tau b'(end) <= 0.25, and tau |b'(end)| <= 2 at an end where data enter and it falls;\n"
      "- else beside a flat end where data enter: the own foot while 2 tau L <= 0.125, the\n"
      "  integrated characteristic beyond, up to 2 tau L = 204.8;\n"
      "- elsewhere: the own foot while 2 tau L <= 0.5, integrated beyond, up to 2 tau L = 204.8;\n"
      "- always the drift samples within the representable grid range (2^52 cells).\n"
      "\n"
      "Under linear beside a reaction that varies (L_c its slope bound), tau L_c R <= 1, R the\n"
      "farthest a drift sample moves in 2 tau (2 tau max|b|, or beyond an end where data enter the\n"
      "drift's line grown over 2 tau): beyond, the node's factor exp(tau c(x)) is no longer the\n"
      "path's.  A step beyond a limit is refused as CflViolated naming the largest step and, in\n"
      "``evolve`` and ``evolve_batched``, the fewest n_steps that pass; the state is kept.  The\n"
      "length of a run is never refused but for an answer that overflows (Raises).\n"
      "\n"
      "Raises\n"
      "------\n"
      "QuorvaneError\n"
      "    kind='`GridMismatch`' for n < 4, xmin >= xmax or len(u0) != n.\n"
      "    kind='`NanInf`' if u0, xmin, xmax, a, b or c is not finite, or in ``evolve`` under\n"
      "    linear, before any step, if the data's own answer at an end where data enter passes\n"
      "    1e308 (sin pi x + x/2 beside b = 400x at t = 2), naming the largest t that passes.\n"
      "    kind='`OutOfDomain`' for an unknown boundary or a < 0 (\"a must be >= 0: -1\").\n"
      "    kind='`CflViolated`' in ``evolve`` for a step beyond the step limits above, naming the\n"
      "    largest step and the fewest n_steps that pass.\n"
      "TypeError\n"
      "    If u0 is not a sequence of numbers.\n"
      "\n"
      "Notes\n"
      "-----\n"
      QV_TRANSPORT_LIMITS_DOC
      "\n"
      "The drift sample is the transport sample for every a, so a small a steps as a = 0 does.  With\n"
      "c <= 0 no mode grows at any step size; with a = b = 0 the state becomes u0 exp(c t).\n"
      "\n"
      "Under linear every sample beyond an end reads the data's line there, the end value plus the\n"
      "distance times a slope; the coefficients are read at the nodes, so the step solves the\n"
      "far-field problem (u_xx = 0 at the end).  Where no data enter each step reads the slope from\n"
      "the data's differences, stably where they are a line.\n"
      QV_LINEAR_CARRIED_LINES_DOC(
          "by the step's own\n"
          "map on a line, moved as the step's diffusion moves the data beside it (of which the next\n"
          "step takes the part exp(-2 tau a / h^2), the rest read from the data: a the diffusion at the\n"
          "end).\n",
          "A loop of calls and ``evolve_batched``");
  static constexpr std::size_t kOrder = 0;
  // A parameter's position in this table is the index construct reads it by: xmin 0, xmax 1, n 2,
  // u0 3, a 4, b 5, c 6, boundary 7. Reordering entries silently shifts every args.f64_or / str_or
  // index below.
  static constexpr Param kNewParams[] = {{"xmin"},
                                         {"xmax"},
                                         {"n", kRequired, 4},
                                         {"u0"},
                                         {"a", kOptional | kKwOnly},
                                         {"b", kOptional | kKwOnly},
                                         {"c", kOptional | kKwOnly},
                                         {"boundary", kOptional | kKwOnly}};

  // Builds the payload for Shift1D(...). Grid arguments, coefficients and boundary are read first.
  // The state is then built from u0 with a constant-coefficient kernel. The coefficient checks run
  // last, so a refusal returns an error and no payload escapes.
  static PyResult<ShiftPayload> construct(const Args& args) {
    QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
    // a defaults to 0.5, and b and c to 0, when the keyword is absent, matching the docstring's
    // defaults.
    QV_PY_ASSIGN(const double a, args.f64_or(4, 0.5));
    QV_PY_ASSIGN(const double b, args.f64_or(5, 0.0));
    QV_PY_ASSIGN(const double c, args.f64_or(6, 0.0));
    QV_PY_ASSIGN(const std::string_view boundary, args.str_or(7, "reflect"));
    // An unknown boundary name fails here, before u0 is read.
    QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
    // with_u0 reads argument 3 as n values and hands the vector to the lambda by value. The lambda
    // can therefore move it into build_state.
    return with_u0(args, 3, g.n, [&](std::vector<double> u0) -> PyResult<ShiftPayload> {
      QV_PY_ASSIGN(ShiftPayload p, state_payload(build_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin,
                                                             g.xmax, [&](const Grid1D<double>& grid) {
                                                               // One kernel with the same a, b and c at every node.
                                                               // Scheduled and array variants instead build
                                                               // per-node tables.
                                                               return ShiftChernoff1D::constant(grid, a, b, c);
                                                             })));
      // A negative or non-finite diffusion, and a non-finite drift or
      // reaction, are refused here rather than by the steps.
      QV_PY_TRY(check_diffusion_value(a, "a"));
      // The diffusion check runs first and returns at once. A call with a < 0 and a non-finite b
      // reports OutOfDomain for a, not NanInf for b.
      const Status bc = check_finite_drift_reaction(b, c);
      if (!bc.ok()) return core_error_to_py(bc.error());
      return p;
    });
  }

  // Same signature convention as kDoc. The Raises section is assembled from the shared macros, so
  // the CFL line matches the one evolve_batched and evolve_with_coefficient_schedule show.
  static constexpr const char* kEvolveDoc =
      "evolve($self, t, n_steps=100)\n--\n\n"
      "Advance the state by time t using n_steps Chernoff iterations of the shift kernel.\n"
      "\n"
      "The interpreter lock is released while the steps run; calls on this object from other\n"
      "threads fail with RuntimeError meanwhile.\n"
      "\n" QV_EVOLVE_SECTIONS_INTERRUPT_DOC(QV_SHIFT_CFL_RAISES_DOC QV_ENTERING_RAISES_DOC,
                                             QV_INTERRUPT_RAISES_WITHIN_DOC("the state is"));

  // Forwards the payload, t and n_steps unchanged to evolve_checking_entering. The argument
  // checks, the entering-overflow refusal and the stepping all happen there.
  static PyResult<void> evolve(ShiftPayload& p, double t, std::size_t n_steps) {
    return evolve_checking_entering(p, t, n_steps);
  }

  // Declared here and defined after kShift1DExtra, because the table refers to functions that use
  // Shift1DClass, which needs these traits complete.
  static std::span<const PyMethodDef> extra_methods();
};

using Shift1DClass = State1DClass<Shift1DTraits>;

// ---- with_arrays ---------------------------------------------------------------

constexpr Param kWithArraysParams[] = {{"xmin"}, {"xmax"},         {"n", kRequired, 4}, {"a"},
                                       {"b"},    {"c"},            {"c_norm_bound"}, {"u0"},
                                       {"boundary", kOptional | kKwOnly}};
constexpr ArgSpec kWithArraysSpec{"Shift1D", "with_arrays", kWithArraysParams};

// Static constructor Shift1D.with_arrays. Parameter indices follow kWithArraysParams: a 3, b 4, c
// 5, c_norm_bound 6, u0 7, boundary 8. Errors come in the order the arguments are read: grid,
// c_norm_bound, boundary, u0, then a, b and c.
PyResult<Ref> with_arrays_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const GridArgs g, read_grid_args(args));
  // Only read as a float here, with no range or sign check, and later passed to
  // shared_coeff_triple with the three tables.
  QV_PY_ASSIGN(const double c_norm_bound, args.f64(6));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(8, "reflect"));
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // Each array is read and checked in a compute phase of its own, in the
  // order of the checks; then the state is built in one more.
  QV_PY_ASSIGN(std::vector<double> u0, finite_u0(args, 7, g.n));
  // Only a is read with CoeffSign::kDiffusion, so only a's table is held to a >= 0 at every node.
  // b and c may take any finite sign.
  QV_PY_ASSIGN(SharedCoeff a, extract_coeff_table(args.get(3), "a", g.n, g.xmin, g.xmax, CoeffSign::kDiffusion));
  QV_PY_ASSIGN(SharedCoeff b, extract_coeff_table(args.get(4), "b", g.n, g.xmin, g.xmax));
  QV_PY_ASSIGN(SharedCoeff c, extract_coeff_table(args.get(5), "c", g.n, g.xmin, g.xmax));
  // The state is built inside one compute phase, after every array has already passed its own
  // checks.
  QV_PY_ASSIGN(ShiftPayload p, compute([&] {
                 return state_payload(build_state(g.n, kDefaultStateSteps, std::move(u0), policy, g.xmin, g.xmax,
                                                  [&](const Grid1D<double>& grid) {
                                                    // a, b and c are moved into the triple. The tables
                                                    // pass into the kernel the builder returns, and this
                                                    // frame's SharedCoeff values are left moved-from.
                                                    return shared_coeff_triple(std::move(a), std::move(b),
                                                                               std::move(c), c_norm_bound, grid);
                                                  }));
               }));
  // Wraps the finished payload as a new Shift1D object. with_arrays is registered METH_STATIC, so
  // the first PyObject* argument is unused.
  return Shift1DClass::create_from(std::move(p));
}

// ---- evolve_batched ------------------------------------------------------------

constexpr Param kEvolveBatchedParams[] = {{"t"}, {"u0_nc"}, {"n_steps", kOptional, 1}};
constexpr ArgSpec kEvolveBatchedSpec{"Shift1D", "evolve_batched", kEvolveBatchedParams};

// Runs C independent copies of this object's kernel and returns a new [n, C] array without
// touching the object's state. For that reason it takes a shared borrow rather than an exclusive
// one.
PyResult<Ref> evolve_batched_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Shared<ShiftPayload> p, Shift1DClass::borrow_shared(self));
  QV_PY_ASSIGN(const double t, args.f64(0));
  // The row count is checked again below, so a wrong height gets a GridMismatch message naming
  // both counts. For example, with 3 rows on a 5-node grid the message reads "u0_nc has 3 rows;
  // the grid has n = 5 nodes".
  QV_PY_ASSIGN(const F64Array2D u0_nc, extract_f64_array_2d(args, 1, rows_shape(p->core.state.grid.n)));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(2, 100));
  // t and n_steps are validated before any array work, so n_steps == 0 or a negative t is refused
  // even for a badly shaped u0_nc.
  QV_PY_TRY(check_evolve_args(t, n_steps));
  const std::size_t n = p->core.state.grid.n;
  if (u0_nc.rows() != n)
    return make_py_error(ReportKind::GridMismatch, "u0_nc has " + format_counted(u0_nc.rows(), "row", "rows") +
                                                       "; the grid has n = " + format_integer(n) + " nodes");
  const std::size_t channels = u0_nc.cols();
  if (channels == 0) return make_py_error(ReportKind::GridMismatch, "u0_nc must have at least 1 channel");
  // References into the shared payload. They stay valid through compute because p holds the borrow
  // until this function returns.
  const ShiftChernoff1D& kernel = p->core.semigroup.function();
  const Grid1D<double>& grid = p->core.state.grid;
  // The columns gathered and checked, the result block zeroed and the steps
  // taken in one compute phase, each pass polled per stride of work.
  std::vector<double> dst;
  // A non-finite input is not reported from inside compute. The lambda returns ok with this flag
  // cleared, and the NanInf error is made after compute ends. No step runs in that case.
  bool finite = true;
  QV_PY_TRY(compute([&]() -> Status {
    WorkPoll poll;
    // The [n, C] input, whatever its memory layout, becomes one flat buffer of n * C doubles. For
    // example, n = 5 and C = 3 give 15 values, which evolve_batched_1d and scatter_columns then
    // treat with the same n and channels.
    QV_ASSIGN_OR_RETURN(const std::vector<double> src, gather_columns(u0_nc, n, channels, poll));
    // first_non_finite_polled returns the index of the first bad value, or src.size() when there
    // is none. Hence the equality test on the next line.
    QV_ASSIGN_OR_RETURN(const std::size_t bad, first_non_finite_polled(std::span<const double>(src), poll));
    finite = bad == src.size();
    if (!finite) return ok_status();
    // Refused as evolve would refuse a column, before any step, naming a t
    // that passes for every column.
    QV_TRY(check_entering_overflow(kernel, t, std::span<const double>(src)));
    // The output buffer has src's size. It is zeroed under the same poll, so a long allocation can
    // also be interrupted.
    QV_ASSIGN_OR_RETURN(dst, zeros_polled<double>(src.size(), poll));
    const Status ran = evolve_batched_1d(kernel, grid, t, n_steps, src, dst);
    // A failing run, such as a step beyond the CFL limit, has its error passed through
    // with_passing_steps with this t before it leaves compute. This is how the refusal names step
    // counts that pass.
    if (!ran.ok()) return Status(kernel.with_passing_steps(ran.error(), t));
    return ran;
  }));
  // Raised only after compute has returned, so the lock and phase state are back to normal when
  // the error is built.
  if (!finite) return make_py_error(ReportKind::NanInf, "u0_nc contains NaN or Inf");
  // Rebuilds a new [n, C] array from the flat buffer, using the same n and channels as the gather.
  return scatter_columns(dst.data(), dst.size(), n, channels);
}

// ---- schedules -----------------------------------------------------------------

// Segment timing shared by both schedules: tau = (t_final / K) / m.
double segment_tau(double t_final, std::size_t segments, std::size_t steps_per_segment) {
  // Divides by the segment count first, then by the steps per segment, so every caller gets the
  // same rounding. For example, t_final = 1, K = 4 and m = 5 give (1 / 4) / 5 = 0.05. Both callers
  // reject K = 0 or m = 0 before calling.
  return (t_final / static_cast<double>(segments)) / static_cast<double>(steps_per_segment);
}

constexpr Param kTimeScheduleParams[] = {{"t_final"},
                                         {"n_steps_per_segment", kRequired, 1},
                                         {"a_schedule"},
                                         {"b", kOptional | kKwOnly},
                                         {"c", kOptional | kKwOnly}};
constexpr ArgSpec kTimeScheduleSpec{"Shift1D", "evolve_with_time_schedule", kTimeScheduleParams};

// Evolves the state through len(a_schedule) segments with a spatially constant a per segment and
// fixed scalar b and c. It takes an exclusive borrow because it rewrites the state's values and
// lines.
PyResult<Ref> time_schedule_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Exclusive<ShiftPayload> p, Shift1DClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t_final, args.f64(0));
  QV_PY_ASSIGN(const std::size_t m, args.usize(1));
  QV_PY_ASSIGN(const double b, args.f64_or(3, 0.0));
  QV_PY_ASSIGN(const double c, args.f64_or(4, 0.0));
  // t_final and m are checked before the schedule is read. Every entry of a, then b and c, is
  // checked before any step runs.
  QV_PY_TRY(check_evolve_args(t_final, m, "t_final", "n_steps_per_segment"));
  QV_PY_ASSIGN(const std::vector<double> schedule, extract_named_floats(args.get(2), "a_schedule"));
  if (schedule.empty()) return make_py_error(ReportKind::OutOfDomain, "a_schedule must be non-empty");
  // The index goes into the name, so the error points to the offending segment. For example, the
  // message is "a_schedule[1] must be >= 0: -1".
  for (std::size_t k = 0; k < schedule.size(); ++k)
    QV_PY_TRY(check_diffusion_value(schedule[k], "a_schedule[" + format_integer(k) + "]"));
  const Status bc = check_finite_drift_reaction(b, c);
  if (!bc.ok()) return core_error_to_py(bc.error());

  // The steps run on copies of the grid, values and lines. If run_segments fails, the early return
  // leaves the object's state and lines as they were.
  const Grid1D<double> grid = p->core.state.grid;
  std::vector<double> values = p->core.state.values;
  // All segments share one step size. For example, t_final = 2 with 4 entries and m = 10 gives tau
  // = 0.05.
  const double tau = segment_tau(t_final, schedule.size(), m);
  // The lines beyond the ends run on from the state's, across the segments.
  EndSlopes lines = p->core.lines;
  // Segment k's kernel is built on demand from a_schedule[k] with the same b and c. The object's
  // own semigroup is never read or replaced.
  QV_PY_ASSIGN(std::vector<double> out, compute([&] {
                 return run_segments(
                     grid, std::move(values), schedule.size(), m, tau,
                     [&](std::size_t k) { return ShiftChernoff1D::constant(grid, schedule[k], b, c); }, &lines);
               }));
  // Written back only once run_segments has succeeded. The values and the carried end lines are
  // updated together.
  p->core.state.values = std::move(out);
  p->core.lines = lines;
  return Ref::ref(Py_None);
}

constexpr Param kCoefficientScheduleParams[] = {{"t_final"},
                                                {"n_steps_per_segment", kRequired, 1},
                                                {"a_schedule"},
                                                {"b_schedule", kOptional | kKwOnly},
                                                {"c_schedule", kOptional | kKwOnly}};
constexpr ArgSpec kCoefficientScheduleSpec{"Shift1D", "evolve_with_coefficient_schedule",
                                           kCoefficientScheduleParams};

// Like time_schedule_body, but each segment's a, b and c may be a constant or n node values. It
// also guards the entering-overflow case between segments, and it leaves the object on the last
// segment's kernel.
PyResult<Ref> coefficient_schedule_body(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(Exclusive<ShiftPayload> p, Shift1DClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const double t_final, args.f64(0));
  QV_PY_ASSIGN(const std::size_t m, args.usize(1));
  QV_PY_TRY(check_evolve_args(t_final, m, "t_final", "n_steps_per_segment"));
  const Grid1D<double> grid = p->core.state.grid;
  // n is taken from the values vector. Every sampled schedule entry must have this length.
  const std::size_t n = p->core.state.values.size();
  // a_schedule is iterated exactly once into a list, which is why a generator works. Its length k
  // fixes the segment count for b_schedule and c_schedule.
  QV_PY_ASSIGN(const std::vector<Ref> a_items, collect_schedule_items(args.get(2), "a_schedule"));
  const std::size_t k = a_items.size();
  // a is parsed with CoeffSign::kDiffusion, so negative diffusion in any segment is reported here,
  // before b_schedule is even looked at.
  QV_PY_ASSIGN(std::vector<ConstOrSampled> a_s,
               parse_schedule_items(a_items, k, n, grid.xmin, grid.xmax, "a_schedule", CoeffSign::kDiffusion));
  // This check comes after parsing, so an empty a_schedule reaches parse_schedule_items with k = 0
  // before it is refused here. The test also guarantees k >= 1 for segment_kernel(k - 1) below.
  if (k == 0) return make_py_error(ReportKind::OutOfDomain, "a_schedule must be non-empty");
  // An absent or None b_schedule is passed as nullptr with the same k. The docstring describes
  // that case as 0 throughout; either way, k entries are required from what is given.
  QV_PY_ASSIGN(std::vector<ConstOrSampled> b_s,
               parse_coeff_schedule(args.given_not_none(3) ? args.get(3) : nullptr, k, n, grid.xmin, grid.xmax,
                                    "b_schedule"));
  QV_PY_ASSIGN(std::vector<ConstOrSampled> c_s,
               parse_coeff_schedule(args.given_not_none(4) ? args.get(4) : nullptr, k, n, grid.xmin, grid.xmax,
                                    "c_schedule"));

  // Builds segment s's kernel from the three entries and a bound derived from them. It is called
  // again after the run to pick the last segment's kernel.
  auto segment_kernel = [&](std::size_t s) {
    return const_or_sampled_coeffs(a_s[s], b_s[s], c_s[s], grid, schedule_segment_bound(a_s[s], b_s[s], c_s[s]));
  };
  // As in time_schedule_body, the work runs on copies, so an error leaves the object unchanged.
  std::vector<double> values = p->core.state.values;
  const double tau = segment_tau(t_final, k, m);
  // Under linear an answer that overflows where data enter is refused before
  // the steps of the run of segments in which it enters: at once for a run
  // from the first segment (entering_overflow.hpp).
  const auto node_coefficient = [&](const std::vector<ConstOrSampled>& sched) {
    // Reads segment seg's coefficient at node j. grid and the schedule are captured by reference,
    // so the lambda is only valid while this call's b_s and c_s live, which covers the run.
    return [&grid, &sched](std::size_t seg, std::size_t j) { return Result<double>(sched[seg](grid.node(j))); };
  };
  // Turns a candidate total time into one segment's duration by the same arithmetic as tau. For
  // example, t = 2, k = 4 and m = 5 give (0.5 / 5) * 5 = 0.5. The overflow check therefore scales
  // times the way the steps do.
  const auto segment_time = [k, m](double t) { return segment_tau(t, k, m) * static_cast<double>(m); };
  // Called by run_segments with a segment index and the current values. It checks the end answers
  // for the run of segments starting there, using b and c read at the nodes.
  const auto check_entering = [&](std::size_t seg, std::span<const double> v) {
    return check_entering_overflow_schedule_1d(grid, v, seg, k, node_coefficient(b_s), node_coefficient(c_s),
                                               t_final, segment_time);
  };
  // The end lines are copied from the state, carried through all segments, and written back only
  // on success.
  EndSlopes lines = p->core.lines;
  QV_PY_ASSIGN(std::vector<double> out, compute([&] {
                 return run_segments(grid, std::move(values), k, m, tau, segment_kernel, check_entering, &lines);
               }));
  // values, lines and semigroup are replaced only after run_segments has returned. Any earlier
  // error leaves all three untouched.
  p->core.state.values = std::move(out);
  p->core.lines = lines;
  // The object continues with the last segment's coefficients.
  p->core.semigroup = ChernoffSemigroup<ShiftChernoff1D>::with_default_steps(segment_kernel(k - 1));
  return Ref::ref(Py_None);
}

// Four extra methods, in the order shown: with_arrays (METH_STATIC, a constructor), then
// evolve_with_time_schedule, evolve_batched and evolve_with_coefficient_schedule on an instance.
// Each pairs an ArgSpec with its body through fastcall_method.
const PyMethodDef kShift1DExtra[] = {
    fastcall_method<kWithArraysSpec, &with_arrays_body>(
        "with_arrays",
        "with_arrays(xmin, xmax, n, a, b, c, c_norm_bound, u0, *, boundary=\"reflect\")\n--\n\n"
        "Create a Shift1D from pre-sampled coefficient arrays.\n"
        "\n"
        "a, b and c are interpolated between the nodes by uniform Catmull-Rom cubics (end values\n"
        "held outside [xmin, xmax]); the tables never take the interpreter lock.  The drift sample\n"
        "of a varying b is taken as the class docstring says (with a = 0: spectral radius at most\n"
        "1 + 1e-14, b = 0.5 sin(3 pi x + 0.3) kept within the data's range to t = 1000).  Near zeros\n"
        "of b that are not isolated the drift sample's window stops at every zero unless a >= 2 dx\n"
        "times the largest change of b between neighbouring nodes there, which damps what the\n"
        "zeros would grow (b = 0.5 sin(4 pi x + 0.3) on 33 nodes of the period, four zeros eight\n"
        "cells apart, a = 0.1: 2.2e-4, 5.2e-5 at 1000 and 4000 steps against a Fourier solution,\n"
        "first order in the step; with the windows stopped, 1.7e-3 at both).  At the nodes whose\n"
        "drift sample takes the two-node rule the two diffusion samples are taken as a convex pair\n"
        "with the diffusion's second moment (a quadratic through the node and its neighbours within\n"
        "a cell).  With a from 1e-6 to 0.1 (9 to 33 nodes, tau up to 6 cells) the radius is at\n"
        "most 1 + 8e-15 under periodic.  Still above 1: with zeros of both kinds up to 1 + 1e-6\n"
        "under reflect, zero and linear (0.17 under linear at a = 0.1 on 9 nodes, 6 cells per\n"
        "step), under zero with a spreading zero or a drift of both signs up to 6.3e-5, and near a\n"
        "converging zero under reflect 2.8e-4 (9 nodes, 6 cells per step).\n"
        "\n"
        "With boundary=\"linear\" the tables are read at the nodes only, so the one outside the\n"
        "step reads is the state's line; the step solves the far-field problem of the class\n"
        "docstring (the European call of docs/guide.md is one).  Where b grows towards an end\n"
        "where data enter, the end slope grows by e^(b'(end) t), the problem's own solution, which\n"
        "no step outgrows; a step beyond the step limits of the class docstring is refused as\n"
        "CflViolated, naming the largest step that passes.  A constant stays exactly that constant,\n"
        "and a loop of calls gives the one call's answer bit for bit (the lines where data enter\n"
        "carried from call to call); an object rebuilt from ``values()`` reads them afresh.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        QV_GRID_PARAMS_DOC
        "a, b, c : numpy.ndarray[float64] or sequence of float\n"
        "    Values at the n nodes, finite; a >= 0 at every node.\n"
        "c_norm_bound : float\n"
        "    Upper bound of max |c| for growth estimates (>= 0; stored unchecked).\n"
        QV_U0_PARAM_DOC
        QV_BOUNDARY_PARAM_DOC
        "\n"
        "Returns\n"
        "-------\n"
        "Shift1D\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if a coefficient array is not numeric or its length differs from\n"
        "    n, for n < 4, xmin >= xmax or len(u0) != n.\n"
        "    kind='`NanInf`' if u0 or a coefficient array holds NaN or Inf, or xmin or xmax is not\n"
        "    finite.\n"
        "    kind='`OutOfDomain`' for an unknown boundary, or a below 0 at a node, naming the first\n"
        "    (\"a must be >= 0 at every node; a[7] = -0.1 at x = 0.109375\"), after a's finiteness.\n"
        "TypeError\n"
        "    If u0 is not a sequence of numbers.\n",
        METH_STATIC),
    fastcall_method<kTimeScheduleSpec, &time_schedule_body>(
        "evolve_with_time_schedule",
        "evolve_with_time_schedule($self, t_final, n_steps_per_segment, a_schedule, *, b=0.0, c=0.0)\n--\n\n"
        "Evolve with a diffusion coefficient that is piecewise constant in time.\n"
        "\n"
        "[0, t_final] is cut into len(a_schedule) equal segments; segment k runs\n"
        "n_steps_per_segment steps of the shift kernel with the spatially constant a = a_schedule[k]\n"
        "and the scalars b and c given here.  The schedule is copied before the interpreter lock is\n"
        "released; no Python code runs during the walk.  The object's own coefficients are not used\n"
        "and stay as they were.  A genuinely space-and-time dependent a(x, t) is outside its scope\n"
        "(see ``evolve_with_coefficient_schedule`` for arrays).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t_final : float\n"
        "    Total time, finite and >= 0.\n"
        "n_steps_per_segment : int\n"
        "    Steps per segment (>= 1).  Every step has size (t_final / K) / n_steps_per_segment.\n"
        "a_schedule : numpy.ndarray[float64] or sequence of float\n"
        "    One value of a per segment, finite and >= 0, all checked before any step.\n"
        "b, c : float, optional, keyword-only\n"
        "    Drift and reaction for all segments, finite (default 0).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n_steps_per_segment == 0, t_final < 0 or not finite, an empty\n"
        "    schedule or a negative a (\"a_schedule[1] must be >= 0: -1\").\n"
        "    kind='`NanInf`' if an a, b or c is not finite or the values are no longer finite.\n"
        "    On any error the state is left unchanged.\n"
        "TypeError\n"
        "    If a_schedule is not a sequence of numbers.\n"),
    fastcall_method<kEvolveBatchedSpec, &evolve_batched_body>(
        "evolve_batched",
        "evolve_batched($self, t, u0_nc, n_steps=100)\n--\n\n"
        "Evolve C channels under this object's kernel in one call.\n"
        "\n"
        "Each column of u0_nc is an initial condition; every column of the result is bit for bit\n"
        "what ``evolve(t, n_steps)`` would leave in a Shift1D holding that column.  Functional: the\n"
        "object is not changed.  The channels are spread over threads with the interpreter lock\n"
        "released.  Under reflect, zero and periodic nothing depends on a column's history: its\n"
        "output fed back as input continues it as one longer call of the same step size does, bit\n"
        "for bit; under \"linear\" each column reads the lines where data enter from its own data,\n"
        "as a new Shift1D would, and carries them through its steps.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t : float\n"
        "    Time to advance, finite and >= 0.\n"
        "u0_nc : numpy.ndarray[float64]\n"
        "    Two-dimensional array of shape [n, C], C >= 1, any memory layout.\n"
        "n_steps : int, optional\n"
        "    Number of steps of size t / n_steps (>= 1, default 100).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray[float64]\n"
        "    New array of shape [n, C].\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`OutOfDomain`' for n_steps == 0, t < 0 or not finite.\n"
        "    kind='`GridMismatch`' if u0_nc does not have n rows or has no column.\n"
        "    kind='`NanInf`' if u0_nc holds NaN or Inf.\n"
        QV_SHIFT_CFL_RAISES_DOC QV_ENTERING_RAISES_DOC
        "TypeError\n"
        "    If u0_nc is not a two-dimensional float64 array.\n"),
    fastcall_method<kCoefficientScheduleSpec, &coefficient_schedule_body>(
        "evolve_with_coefficient_schedule",
        "evolve_with_coefficient_schedule($self, t_final, n_steps_per_segment, a_schedule, *, "
        "b_schedule=None, c_schedule=None)\n--\n\n"
        "Evolve with all three coefficients piecewise constant in time.\n"
        "\n"
        "Each schedule holds one entry per segment of a uniform partition of [0, t_final]; an entry\n"
        "is a float or an array of n node values (interpolated between nodes), independently per\n"
        "segment and coefficient, so drift and killing may change in time and every coefficient may\n"
        "vary in space.  a_schedule fixes the segment count; b and c default to zero.  The whole\n"
        "walk runs in one release of the interpreter lock.  Under \"linear\" the lines where data\n"
        "enter are carried across the segments, each by its segment's step.  On success the object\n"
        "keeps the last segment's coefficients, so a later ``evolve`` continues with them.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "t_final : float\n"
        "    Total time, finite and >= 0.\n"
        "n_steps_per_segment : int\n"
        "    Steps per segment (>= 1).\n"
        "a_schedule : iterable\n"
        "    Entries of a, one per segment (iterated once; a generator works).\n"
        "b_schedule, c_schedule : iterable, optional, keyword-only\n"
        "    Entries of b and c, as many as a_schedule; None means 0 throughout.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "None\n"
        "\n"
        "Raises\n"
        "------\n"
        "QuorvaneError\n"
        "    kind='`GridMismatch`' if a schedule is not iterable, has the wrong number of entries, or\n"
        "    holds an entry that is neither a float nor an array of length n.\n"
        "    kind='`NanInf`' for a NaN or Inf entry, or if the values are no longer finite.\n"
        "    kind='`OutOfDomain`' for n_steps_per_segment == 0, t_final < 0 or not finite, an empty\n"
        "    a_schedule or a negative a in a segment (\"a_schedule[1] must be >= 0: -1\", or for an\n"
        "    array \"a_schedule[1] must be >= 0 at every node; a_schedule[1][7] = -0.1 at x = ...\"),\n"
        "    checked with a's entries, before b_schedule.\n"
        QV_SHIFT_CFL_RAISES_DOC
        "    kind='`NanInf`' under \"linear\" if the data's own answer at an end where data enter\n"
        "    passes 1e308 within a run of segments in which they enter there (the data's end value\n"
        "    and slope carried by each segment's far-field map in turn): before any step for a run\n"
        "    from the first segment, naming the largest t_final that passes, and before the first\n"
        "    step of a run that begins after a segment in which data leave at that end, naming that\n"
        "    segment.\n"
        "    On any error the object is left unchanged.\n")};

// Hands State1DClass the whole kShift1DExtra table as a span.
std::span<const PyMethodDef> Shift1DTraits::extra_methods() { return kShift1DExtra; }

}  // namespace

// Registers Shift1DClass under the name Shift1D through the module registry.
QV_REGISTER_CLASS(Shift1D, Shift1DClass)

}  // namespace quorvane::py
