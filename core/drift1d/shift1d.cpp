#include "drift1d/shift1d.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <memory>

#include "drift1d/shift1d_line.hpp"
#include "drift1d/shift1d_sampling.hpp"
#include "foundation/checkpoints.hpp"
#include "foundation/drift_zeros.hpp"
#include "foundation/finite.hpp"
#include "foundation/first_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/node_coefficient.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/passing_steps.hpp"
#include "foundation/sample.hpp"
#include "foundation/sample_pair.hpp"
#include "foundation/septic_rows.hpp"
#include "foundation/transport_row.hpp"

namespace quorvane {

ShiftChernoff1D ShiftChernoff1D::constant(const Grid1D<double>& grid, double a, double b, double c) {
  return shared_coeff_triple(std::make_shared<const ConstCoeff>(a), std::make_shared<const ConstCoeff>(b),
                             std::make_shared<const ConstCoeff>(c), (std::fabs(a) + std::fabs(b)) + std::fabs(c),
                             grid);
}

ShiftChernoff1D ShiftChernoff1D::builtin(const Grid1D<double>& grid, PlainCoeff a, PlainCoeff b, PlainCoeff c,
                                         double bound) {
  ShiftChernoff1D k;
  k.grid = grid;
  k.a = a;
  k.b = b;
  k.c = c;
  k.c_norm_bound = bound;
  k.steps_cache = std::make_shared<ShiftStepsCache>(ShiftChernoff1D::kKeptSteps);
  k.drift_nodes = std::make_shared<DriftAtNodesCache>(1);
  k.crossing_cache = std::make_shared<CrossingTimesCache>(1);
  return k;
}

ShiftChernoff1D shared_coeff_triple(SharedCoeff a, SharedCoeff b, SharedCoeff c, double bound,
                                    const Grid1D<double>& grid) {
  ShiftChernoff1D k;
  k.coeffs = CustomCoeffs<3>::closures({std::move(a), std::move(b), std::move(c)});
  k.grid = grid;
  k.c_norm_bound = bound;
  k.steps_cache = std::make_shared<ShiftStepsCache>(ShiftChernoff1D::kKeptSteps);
  k.drift_nodes = std::make_shared<DriftAtNodesCache>(1);
  k.crossing_cache = std::make_shared<CrossingTimesCache>(1);
  return k;
}

ShiftChernoff1D const_or_sampled_coeffs(ConstOrSampled a, ConstOrSampled b, ConstOrSampled c,
                                        const Grid1D<double>& grid, double bound) {
  auto wrap = [](ConstOrSampled v) { return make_coeff([v = std::move(v)](double x) { return v(x); }); };
  return shared_coeff_triple(wrap(std::move(a)), wrap(std::move(b)), wrap(std::move(c)), bound, grid);
}

double schedule_segment_bound(const ConstOrSampled& a, const ConstOrSampled& b, const ConstOrSampled& c) {
  return (a.sup_norm() + b.sup_norm()) + c.sup_norm();
}

template <class NodeDrift>
Result<ShiftNodeStep> ShiftChernoff1D::node_step(std::size_t i, double tau, const NodeDrift& node_drift, bool uniform,
                                                  const FootPlan& plan,
                                                  const transport_detail::CrowdedZeroCells* cells) const {
  const double h = grid.spacing();
  const double r = h * static_cast<double>(i);  // the node's local coordinate
  const double x = r + grid.xmin;
  double av, bv, cv;
  if (coeffs) {
    QV_ASSIGN_OR_RETURN(av, coeffs->eval(0, x));
    QV_ASSIGN_OR_RETURN(bv, node_drift(i));  // b at x
    QV_ASSIGN_OR_RETURN(cv, coeffs->eval(2, x));
  } else {
    av = a(x);
    QV_ASSIGN_OR_RETURN(bv, node_drift(i));
    cv = c(x);
  }
  // NaN fails the comparison; −0 passes it.
  if (!(av >= 0.0) || !std::isfinite(av)) return Err(CoreError::domain_violation(kShiftBadDiffusion, x));
  ShiftNodeStep out;
  // The samples x ± d and x + 2bτ, at their local coordinates (sample.hpp).
  out.disp = 2.0 * std::sqrt(av * tau);
  out.drift = (2.0 * bv) * tau;
  out.tau_c = tau * cv;
  double path_drift = bv;
  if (plan.integrated) {
    // The characteristic over 2τ of the drift read from its node values (the
    // Catmull-Rom cubic within the nodes' span, its line beyond): the line's
    // flow where the drift is one line, else from its cell crossing times,
    // or the Runge-Kutta substeps of the rule; the drift that moved the
    // sample is its mean along the path.
    const std::size_t n = grid.n;
    const double* v = plan.drift_nodes->data();
    const auto value = [v](std::size_t j) { return v[j]; };
    const auto drift = [&](double y) { return Result<double>(continued_catmull_rom(n, h, plan.drift, y, value)); };
    const auto none = [](double) { return Result<double>(0.0); };
    CharacteristicFoot ft;
    if (plan.line) {
      ft = line_foot(r, tau + tau, 1.0, v[i], plan.line_slope, plan.drift);
    } else if (plan.crossing) {
      const auto substeps = [&](double from, double left) {
        const double share = std::ceil(static_cast<double>(plan.substeps) * (left / (tau + tau)));
        const std::uint64_t m = share >= 1.0 ? static_cast<std::uint64_t>(share) : 1;
        return characteristic_foot(from, left, m, 1.0, plan.drift, plan.reaction, drift, none, false);
      };
      QV_ASSIGN_OR_RETURN(ft, crossing_foot(plan.crossing->line(0), i, r, tau + tau, 1.0, n, h, plan.drift,
                                            plan.reaction, value, none, false, substeps));
    } else {
      QV_ASSIGN_OR_RETURN(ft, characteristic_foot(r, tau + tau, plan.substeps, 1.0, plan.drift, plan.reaction, drift,
                                                  none, false));
    }
    out.drift = ft.r - r;
    path_drift = out.drift / (tau + tau);
  }
  QV_ASSIGN_OR_RETURN(out.sampling, shift_node_sampling(grid, i, r + out.drift, out.drift != 0.0, bv, av, tau,
                                                        !uniform, node_drift, cells, path_drift));
  return out;
}

namespace {

// One node's value from its step positions, the diffusion samples taken by
// `septic(y)` (at local coordinate y) unless they are the convex pair,
// taken by `pair(d)` (at displacement d from the node), the drift sample
// that moves by `transport()` (its row).
// Inlined: in the kernel's passes a call returning the Result through
// memory costs a fifth of a drift-only node's step.
template <class Septic, class Pair, class Transport>
[[gnu::always_inline]] inline Result<double> shift_node_value(const GridFn1D<double>& f, std::size_t i, const ShiftNodeStep& st,
                                const Septic& septic, const Pair& pair, const Transport& transport) {
  const double r = f.grid.spacing() * static_cast<double>(i);
  double f1, f2;
  if (st.disp == 0.0) {
    // No diffusion: both samples lie on the node (either rule gives its value).
    f1 = f.values[i];
    f2 = f1;
  } else if (st.sampling.pair) {
    QV_ASSIGN_OR_RETURN(f1, pair(st.disp));
    QV_ASSIGN_OR_RETURN(f2, pair(-st.disp));
  } else {
    QV_ASSIGN_OR_RETURN(f1, septic(r + st.disp));
    QV_ASSIGN_OR_RETURN(f2, septic(r - st.disp));
  }
  // A drift sample that moves is the transport sample; one that does not
  // lies on its node and is taken by the diffusion samples' rule (on a node
  // it gives the node's value), so a drift-free step is bit for bit a step
  // of that rule.
  double f3;
  if (st.drift != 0.0) {
    QV_ASSIGN_OR_RETURN(f3, transport());
  } else {
    QV_ASSIGN_OR_RETURN(f3, septic(r + st.drift));
  }
  // This grouping is what every path (single, batched, scheduled) and the
  // gradient's forward sweep share, so their results agree bit for bit.
  return shift_react(st.tau_c, f.values[i], 0.5 * f3 + (0.25 * f2 + 0.25 * f1));
}

}  // namespace

bool shift_line_sampling(const Grid1D<double>& grid, std::size_t values) {
  return grid.boundary.tag == BoundaryTag::Linear && grid.interp.tag == InterpTag::SepticHermite &&
         values == grid.n && values >= 4;
}

double shift_slope_span(double disp, double drift, bool high, double h) {
  return std::fmax(disp, high ? drift : -drift) / h;
}

Result<double> shift_diffusion_sample(const GridFn1D<double>& f, const EndSlopes& slopes, double y) {
  if (!shift_line_sampling(f.grid, f.values.size())) return step_sample_local_f64(f, y);
  QV_TRY(check_sample_local(f.grid, y));
  return shift_line(f, slopes).septic(y);
}

Result<double> shift_pair_sample(const GridFn1D<double>& f, const EndSlopes& slopes, std::size_t i, double d) {
  if (!shift_line_sampling(f.grid, f.values.size())) return diffusion_pair_sample_local(f, i, d);
  QV_TRY(check_sample_local(f.grid, f.grid.spacing() * static_cast<double>(i) + d));
  return shift_line(f, slopes).pair(i, d);
}

Result<double> shift_transport_sample(const GridFn1D<double>& f, const EndSlopes& slopes, double y,
                                      const TransportShape& shape) {
  QV_TRY(check_sample_local(f.grid, y));
  return transport_row_value(transport_row_local(f.grid, y, shape), f.values.data(), slopes);
}

Result<double> shift_diffusion_change(const GridFn1D<double>& f, std::size_t j, ShiftNodeStep st,
                                      const EndSlopes& slopes) {
  if (st.disp == 0.0) return 0.0;
  const double tau_c = st.tau_c;
  st.drift = 0.0;
  st.tau_c = 0.0;
  QV_ASSIGN_OR_RETURN(const double v, shift_step_value(f, j, st, slopes));
  return shift_reaction_factor(tau_c) * (v - f.values[j]);
}

Result<double> shift_step_value(const GridFn1D<double>& f, std::size_t i, const ShiftNodeStep& st,
                                const EndSlopes& slopes) {
  const double r = f.grid.spacing() * static_cast<double>(i);
  return shift_node_value(
      f, i, st, [&](double y) { return shift_diffusion_sample(f, slopes, y); },
      [&](double d) { return shift_pair_sample(f, slopes, i, d); },
      [&]() { return shift_transport_sample(f, slopes, r + st.drift, st.sampling.shape); });
}

EndSlopes shift_step_slopes(const GridFn1D<double>& src, const ShiftNodeStep& lo, const ShiftNodeStep& hi,
                            const EndSlopes& lines) {
  const std::size_t n = src.values.size();
  if (src.grid.boundary.tag != BoundaryTag::Linear || n < 3) return EndSlopes{};
  const double h = src.grid.spacing();
  return read_uncarried_slopes(src.values.data(), n, shift_slope_span(lo.disp, lo.drift, false, h),
                               shift_slope_span(hi.disp, hi.drift, true, h), lines);
}

Result<double> ShiftChernoff1D::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau));
  const auto node_drift = [this](std::size_t j) { return drift_at_node(j); };
  const bool uniform = uniform_drift();
  QV_ASSIGN_OR_RETURN(const ShiftNodeStep st, node_step(i, tau, node_drift, uniform, plan));
  EndSlopes slopes;
  if (f.grid.boundary.tag == BoundaryTag::Linear && f.values.size() == grid.n && grid.n >= 3) {
    QV_ASSIGN_OR_RETURN(const ShiftNodeStep lo, node_step(0, tau, node_drift, uniform, plan));
    QV_ASSIGN_OR_RETURN(const ShiftNodeStep hi, node_step(grid.n - 1, tau, node_drift, uniform, plan));
    slopes = shift_step_slopes(f, lo, hi);
  }
  return shift_step_value(f, i, st, slopes);
}

namespace {

// The slopes of the drift's lines at the ends where data enter (where the
// drift points out of the grid) that count (`ends`): the largest one that
// grows and the largest fall; and whether data enter at an end whose slope
// does not count.
struct InflowSlopes {
  double grows = 0.0;
  double falls = 0.0;
  bool flat = false;

  // The largest 2τL at which the step keeps its own foot where no end grows.
  double plain_reach() const { return flat ? kShiftFlatInflowReach : kShiftPlainReach; }
};

InflowSlopes inflow_slopes(const EndLines& drift, const ShiftInflowEnds& ends) {
  InflowSlopes s;
  const auto add = [&s](bool enters, bool counts, double g) {
    if (!enters) return;
    if (!counts) {
      s.flat = true;
      return;
    }
    if (g > 0.0) s.grows = std::fmax(s.grows, g);
    if (g < 0.0) s.falls = std::fmax(s.falls, -g);
  };
  add(drift.hi_value > 0.0, ends.hi, drift.hi_slope);
  add(drift.lo_value < 0.0, ends.lo, drift.lo_slope);
  return s;
}

// The foot rule of shift1d.hpp: the feet of a step tau, substeps 0 where the
// step is refused.  Every limit is asked here, the representable range of
// the feet included (long_step_rule).
ShiftFeet foot_rule(double tau, const InflowSlopes& s, const LongStepBounds& b) {
  if (s.grows > 0.0) {
    if (tau * s.grows > kShiftGrowingReach || tau * s.falls > kShiftFallingReach) return {0, false};
    return {(tau + tau) > b.own_time ? std::uint64_t{0} : std::uint64_t{1}, false};
  }
  const double reach = s.plain_reach();
  const std::uint64_t m = long_step_rule(tau, 2.0, b, reach, 1.0, kShiftSubstepReach);
  return {m, m > 0 && b.reach(tau + tau) > reach};
}

// The refusal of step tau by the rule (own_only: a step that does not keep
// its own foot), naming the largest step (four
// significant digits) that it passes (with own_only: passes keeping its own
// foot), found below the smallest of the limits of the rule's regime, each
// step tried by the rule itself; the name says which limit that is.
CoreError shift_refusal(double tau, const InflowSlopes& s, const LongStepBounds& b, bool own_only, const char* step) {
  double limit;
  bool range = false;
  if (s.grows > 0.0) {
    limit = kShiftGrowingReach / s.grows;
    if (s.falls > 0.0) limit = std::fmin(limit, kShiftFallingReach / s.falls);
    if (0.5 * b.own_time < limit) {
      limit = 0.5 * b.own_time;
      range = true;
    }
  } else if (own_only) {
    limit = 0.5 * b.reach_time(s.plain_reach());
    if (0.5 * b.own_time < limit) {
      limit = 0.5 * b.own_time;
      range = true;
    }
  } else {
    const LongStepLimit l = long_step_limit(b, s.plain_reach(), 1.0, kShiftSubstepReach);
    limit = 0.5 * l.time;
    range = l.range;
  }
  const double passing = four_digit_passing(limit, [&](double t) {
    const ShiftFeet f = foot_rule(t, s, b);
    return own_only ? f.substeps > 0 && !f.integrated : f.substeps > 0;
  });
  const char* name = range ? kShiftRange : (s.grows > 0.0 ? kShiftGrowingEnd : step);
  return CoreError::cfl_step_limit(name, tau, passing);
}

}  // namespace

Result<ShiftFeet> shift_foot_substeps(double tau, const EndLines& drift, const ShiftInflowEnds& ends,
                                      const LongStepBounds& bounds) {
  QV_TRY(check_long_step_bounds(bounds));
  const InflowSlopes s = inflow_slopes(drift, ends);
  const ShiftFeet f = foot_rule(tau, s, bounds);
  if (f.substeps > 0) return f;
  return Err(shift_refusal(tau, s, bounds, false, kShiftLongStep));
}

Status check_shift_own_foot(double tau, const EndLines& drift, const ShiftInflowEnds& ends,
                            const LongStepBounds& bounds, const char* step) {
  QV_TRY(check_long_step_bounds(bounds));
  const InflowSlopes s = inflow_slopes(drift, ends);
  const ShiftFeet f = foot_rule(tau, s, bounds);
  if (f.substeps > 0 && !f.integrated) return ok_status();
  return Err(shift_refusal(tau, s, bounds, s.grows <= 0.0, step));
}

EndLineCarry shift_line_carry(const EndLines& b, const EndLines& c, double h, double tau, bool integrated,
                              double a_lo, double a_hi) {
  EndLineCarry out;
  const double a_end[2] = {a_lo, a_hi};
  const OutwardEnds e = outward_ends(b, c);
  for (std::size_t k = 0; k < 2; ++k) {
    out.enters[k] = e.b[k] > 0.0;
    if (!out.enters[k]) continue;
    // The time by which the average moves a sample of the line per unit of
    // drift: τ with the own foot (half of its 2τ), half the line flow's
    // (e^{2τg} − 1)/g with the integrated one.
    const double move = integrated ? tau * characteristic_detail::phi1((tau + tau) * e.g[k]) : tau;
    const double factor = shift_reaction_factor(tau * e.c[k]);
    out.m10h[k] = factor * ((tau * e.c_slope[k]) * h);
    out.m11[k] = factor * ((1.0 + e.g[k] * move) + (tau * e.c_slope[k]) * (e.b[k] * move));
    out.keep[k] = a_end[k] > 0.0 ? std::exp(-(tau + tau) * (a_end[k] / (h * h))) : 1.0;
  }
  return out;
}

double shift_reaction_reach(double tau, double drift_max, const EndLines& drift, double reaction_slope) {
  const double time = tau + tau;
  double speed = drift_max;
  // Beyond an end where data enter the drift sample follows the drift's line
  // there, which grows by e^{g·2τ} at the most.
  if (drift.hi_value > 0.0) speed = std::fmax(speed, drift.hi_value * std::exp(std::fmax(drift.hi_slope, 0.0) * time));
  if (drift.lo_value < 0.0) speed = std::fmax(speed, -drift.lo_value * std::exp(std::fmax(drift.lo_slope, 0.0) * time));
  return (tau * reaction_slope) * (time * speed);
}

Status check_shift_reaction(double tau, double drift_max, const EndLines& drift, double reaction_slope,
                            const char* step) {
  const auto passes = [&](double t) { return !(shift_reaction_reach(t, drift_max, drift, reaction_slope) > kShiftReactionReach); };
  if (passes(tau)) return ok_status();
  // The reach grows with tau: the passing steps lie below the one where it
  // reaches the limit, found by halving.
  double lo = 0.0;
  double hi = tau;
  for (int k = 0; k < 200 && hi - lo > 0x1p-52 * hi; ++k) {
    const double mid = 0.5 * (lo + hi);
    (passes(mid) ? lo : hi) = mid;
  }
  return Err(CoreError::cfl_step_limit(step, tau, four_digit_passing(lo, passes)));
}

CoreError ShiftChernoff1D::with_passing_steps(const CoreError& e, double t) const {
  if (e.kind != ErrorKind::CflViolated || e.cfl_form != CflForm::StepLimit || !(e.d > 0.0) || !(t > 0.0)) return e;
  const auto passes = [&](double steps) {
    const double tau = t / steps;
    return foot_plan(tau).ok() && check_reaction_reach(tau).ok();
  };
  const std::uint64_t count = fewest_passing_steps(t / e.d, passes);
  if (count == std::numeric_limits<std::uint64_t>::max()) return e;
  CoreError out = e;
  out.count = static_cast<std::size_t>(count);
  return out;
}

Status ShiftChernoff1D::check_reaction_reach(double tau, ScratchPool<double>* pool) const {
  if (grid.boundary.tag != BoundaryTag::Linear || grid.n < 3) return ok_status();
  if ((coeffs ? coeffs->fn(2).uniform_value() : plain_uniform_value(c)).has_value()) return ok_status();
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  std::vector<double> cv = pool != nullptr ? pool->take(n) : std::vector<double>(n);
  const auto check = [&]() -> Status {
    double drift_max = 0.0;
    WorkPoll poll;
    Status read = ok_status();
    QV_TRY(for_each_polled_block(n, poll, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end && read.ok(); ++j) {
        Result<double> cj = reaction_at_node(j);
        Result<double> bj = drift_at_node(j);
        if (!cj.ok() || !bj.ok()) {
          read = Status(cj.ok() ? bj.error() : cj.error());
          return;
        }
        cv[j] = *cj;
        drift_max = std::fmax(drift_max, std::fabs(*bj));
      }
    }));
    QV_TRY(read);
    QV_ASSIGN_OR_RETURN(const EndLines bl, coefficient_lines(n, h, [this](std::size_t j) { return drift_at_node(j); }));
    const double reaction_slope = slope_bound_of(n, h, [&cv](std::size_t j) { return cv[j]; });
    return check_shift_reaction(tau, drift_max, bl, reaction_slope);
  };
  const Status checked = check();
  if (pool != nullptr) pool->give(std::move(cv));
  return checked;
}

Result<FootPlan> ShiftChernoff1D::foot_plan(double tau, const DriftAtNodes* drift) const {
  FootPlan plan;
  std::shared_ptr<const DriftAtNodes> read;
  QV_ASSIGN_OR_RETURN(drift, linear_long_step_drift(*this, drift, read));
  if (drift == nullptr) return plan;
  const std::vector<double>& v = drift->values;
  QV_ASSIGN_OR_RETURN(plan.drift, coefficient_lines(grid.n, grid.spacing(),
                                                    [&v](std::size_t j) { return Result<double>(v[j]); }));
  const ShiftInflowEnds ends = shift_inflow_ends(v.size(), [&v](std::size_t j) { return v[j]; });
  QV_ASSIGN_OR_RETURN(const ShiftFeet feet, shift_foot_substeps(tau, plan.drift, ends, drift->bounds));
  plan.substeps = feet.substeps;
  plan.integrated = feet.integrated;
  if (!plan.integrated) return plan;
  // The feet read the drift from its node values, kept alive by the plan
  // where this call read them.
  plan.drift_nodes = read ? std::shared_ptr<const std::vector<double>>(read, &read->values)
                          : std::shared_ptr<const std::vector<double>>(std::shared_ptr<const void>(), &v);
  if (line_flow_holds(tau + tau, plan.substeps, drift->bounds)) {
    plan.line = true;
    plan.line_slope = drift->bounds.line_slope;
    return plan;
  }
  QV_ASSIGN_OR_RETURN(plan.crossing, crossing_times(*drift, plan.drift));
  return plan;
}

Result<std::shared_ptr<const CrossingTimes>> ShiftChernoff1D::crossing_times(const DriftAtNodes& drift,
                                                                             const EndLines& lines) const {
  const std::uintptr_t bid = coeffs ? coeffs->fn(1).identity() : CoeffFn::plain(b).identity();
  const CrossingKey key{bid, 0, grid.n, grid.xmin, grid.xmax};
  if (crossing_cache) {
    if (std::shared_ptr<const CrossingTimes> kept = crossing_cache->find(key)) return kept;
  }
  const std::vector<double>& v = drift.values;
  const auto none = [](double) { return Result<double>(0.0); };
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const CrossingTimes> made,
                      build_crossing_times(grid.n, grid.spacing(), lines, [&v](std::size_t j) { return v[j]; }, none,
                                           false));
  // Kept beside the arrays of a loop of calls, as a drift read at the nodes
  // is; a table that does not fit is found again by each pass that reads it.
  if (crossing_cache) crossing_cache->keep_within(key, made, made->bytes(), kept_steps_limit());
  return made;
}

Result<double> ShiftChernoff1D::drift_at_node(std::size_t j) const {
  const double x = grid.node(j);
  return coeffs ? coeffs->eval(1, x) : Result<double>(b(x));
}

Result<double> ShiftChernoff1D::reaction_at_node(std::size_t j) const {
  const double x = grid.node(j);
  return coeffs ? coeffs->eval(2, x) : Result<double>(c(x));
}

Result<EndLineCarry> ShiftChernoff1D::end_line_carry(double tau) const {
  if (grid.boundary.tag != BoundaryTag::Linear || grid.n < 3) return EndLineCarry{};
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau));
  // A coefficient known to be one value everywhere is that value's flat
  // line at both ends, whatever its table's interpolation rounds to at the
  // nodes (so constant data stay exactly constant).
  const auto lines_of = [&](std::size_t k, PlainCoeff own) -> Result<EndLines> {
    const std::optional<double> u = coeffs ? coeffs->fn(k).uniform_value() : plain_uniform_value(own);
    if (u) return end_lines(h, h * static_cast<double>(n - 1), *u, *u, *u, *u, *u, *u);
    return coefficient_lines(n, h, [&](std::size_t j) -> Result<double> {
      const double x = grid.node(j);
      return coeffs ? coeffs->eval(k, x) : Result<double>(own(x));
    });
  };
  QV_ASSIGN_OR_RETURN(const EndLines bl, lines_of(1, b));
  QV_ASSIGN_OR_RETURN(const EndLines cl, lines_of(2, c));
  const auto a_at = [&](std::size_t j) -> Result<double> {
    const double x = grid.node(j);
    return coeffs ? coeffs->eval(0, x) : Result<double>(a(x));
  };
  QV_ASSIGN_OR_RETURN(const double a_lo, a_at(0));
  QV_ASSIGN_OR_RETURN(const double a_hi, a_at(n - 1));
  return shift_line_carry(bl, cl, h, tau, plan.integrated, a_lo, a_hi);
}

bool ShiftChernoff1D::uniform_drift() const {
  return (coeffs ? coeffs->fn(1).uniform_value() : plain_uniform_value(b)).has_value();
}

std::optional<double> ShiftChernoff1D::step_reach(double tau) const {
  const std::optional<double> av = coeffs ? coeffs->fn(0).uniform_value() : plain_uniform_value(a);
  const std::optional<double> bv = coeffs ? coeffs->fn(1).uniform_value() : plain_uniform_value(b);
  if (!av || !bv || !std::isfinite(*av) || !(*av >= 0.0) || !std::isfinite(*bv)) return std::nullopt;
  return std::fmax(2.0 * std::sqrt(*av * tau), (2.0 * std::fabs(*bv)) * tau);
}

std::uint64_t ShiftChernoff1D::kept_steps_limit() const {
  return kept_table_limit(steps_cache->memory(), bytes_of(kLoopArrays, bytes_of(grid.n, sizeof(double))), kKeptSteps);
}

Result<std::shared_ptr<const DriftAtNodes>> ShiftChernoff1D::varying_drift_at_nodes() const {
  if (uniform_drift()) return std::shared_ptr<const DriftAtNodes>();
  const std::uintptr_t id = coeffs ? coeffs->fn(1).identity() : CoeffFn::plain(b).identity();
  const DriftAtNodesKey key{id, grid.n, grid.xmin, grid.xmax, grid.boundary.tag};
  return drift_at_nodes(drift_nodes.get(), key, grid, [this](std::size_t j) { return drift_at_node(j); },
                        drift_nodes && steps_cache ? kept_steps_limit() : 0);
}

template <class Before, class Visit>
Status ShiftChernoff1D::for_each_node_step(double tau, const Before& before, const Visit& visit,
                                           const DriftAtNodes* drift) const {
  const std::size_t n = grid.n;
  // A drift that varies is read at the nodes with its cells once for every
  // step size (the shapes read neighbouring nodes' drifts; where samples lie
  // near crowded zeros depends on the drift alone).
  std::shared_ptr<const DriftAtNodes> read;
  if (drift == nullptr && !uniform_drift()) {
    QV_ASSIGN_OR_RETURN(read, varying_drift_at_nodes());
    drift = read.get();
  }
  NodeCoefficient node_drift([this](std::size_t j) { return drift_at_node(j); });
  if (drift != nullptr) node_drift.use(drift->values.data());
  const transport_detail::CrowdedZeroCells* cells = drift != nullptr ? &drift->cells : nullptr;
  const bool uniform = uniform_drift();
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau, drift));
  if (grid.boundary.tag == BoundaryTag::Linear && n >= 3) {
    QV_ASSIGN_OR_RETURN(const ShiftNodeStep lo, node_step(0, tau, node_drift, uniform, plan, cells));
    QV_ASSIGN_OR_RETURN(const ShiftNodeStep hi, node_step(n - 1, tau, node_drift, uniform, plan, cells));
    QV_TRY(before(lo, hi));
  }
  // Tickets of a poll's stride of work: the calling thread polls between
  // them, a few milliseconds apart however large the grid (an integrated
  // drift sample is up to plan.substeps midpoint steps).
  const std::size_t ticket = std::max<std::size_t>(1, kWorkUnitsPerPoll / plan.substeps);
  FirstErrorCell slot;
  QV_TRY(parallel_ranges_polled(n, parallel_threshold(), ticket, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Result<ShiftNodeStep> st = node_step(i, tau, node_drift, uniform, plan, cells);
      Status done = st.ok() ? visit(i, *st) : Status(st.error());
      if (!done.ok()) {
        slot.store_first(done.error());
        return;
      }
    }
  }));
  if (auto e = slot.take_error()) return Err(*e);
  return ok_status();
}

Result<double> ShiftChernoff1D::compute_steps(double tau, std::span<double> rows) const {
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  const auto none = [](const ShiftNodeStep&, const ShiftNodeStep&) { return ok_status(); };
  QV_TRY(for_each_node_step(tau, none, [&](std::size_t i, const ShiftNodeStep& st) -> Status {
    double* row = rows.data() + i * kShiftStride;
    std::fill(row, row + kShiftStride, 0.0);
    if (st.drift != 0.0) {
      // The drift sample's row, behind the check of its position.
      const double y = h * static_cast<double>(i) + st.drift;
      QV_TRY(check_sample_local(grid, y));
      store_row(transport_row_local(grid, y, st.sampling.shape), n, row + 4);
    }
    row[0] = st.disp;
    row[1] = st.drift;
    row[2] = st.tau_c;
    row[3] = encode_shape(st.sampling.shape) + (st.sampling.pair ? ShiftSteps::kPairFlag : 0.0);
    return ok_status();
  }));
  // The farthest sample of the grid's interpolant (none: −1, no septic rows
  // needed).
  double reach = -1.0;
  WorkPoll poll;
  QV_TRY(for_each_polled_block(n, poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = rows.data() + i * kShiftStride;
      if (row[0] != 0.0 && row[3] < ShiftSteps::kPairFlag) reach = std::fmax(reach, std::fabs(row[0]));
      if (row[1] == 0.0) reach = std::fmax(reach, 0.0);
    }
  }));
  return reach;
}

ShiftStepsKey ShiftChernoff1D::steps_key(double tau) const {
  const auto id = [&](std::size_t k, PlainCoeff own) {
    return coeffs ? coeffs->fn(k).identity() : CoeffFn::plain(own).identity();
  };
  return {StepKey{tau}, grid.n, grid.xmin, grid.xmax, grid.boundary.tag, id(0, a), id(1, b), id(2, c)};
}

Result<std::shared_ptr<const ShiftSteps>> ShiftChernoff1D::steps_of(double tau, std::size_t uses) const {
  if (!steps_cache) return std::shared_ptr<const ShiftSteps>();
  // Integrated feet that may take more than kDearShiftFootSubsteps
  // Runge-Kutta substeps whole (from the node, or from a slow cell's edge)
  // cost many times a step's own work: their table is built at the step
  // size's first use, so that they are computed once; the others, found
  // from the line's flow or the crossing times, as the own foot is, at the
  // second.
  if (uses < 2 && grid.boundary.tag == BoundaryTag::Linear && !uniform_drift()) {
    QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau));
    if (plan.integrated && !plan.line && plan.substeps > kDearShiftFootSubsteps &&
        (plan.crossing == nullptr || !plan.crossing->slow.empty()))
      uses = 2;
  }
  // The rows are 16 times the state's size.
  const std::uint64_t bytes = bytes_of(grid.n, kShiftStride * sizeof(double));
  return find_or_build_table(*steps_cache, steps_key(tau), uses, bytes, kept_steps_limit(),
                             [&]() -> Result<std::shared_ptr<const ShiftSteps>> {
                               auto made = std::make_shared<ShiftSteps>();
                               made->rows = TableRows(checked_mul_add(grid.n, kShiftStride, 0));
                               QV_ASSIGN_OR_RETURN(made->reach, compute_steps(tau, made->rows));
                               return std::shared_ptr<const ShiftSteps>(std::move(made));
                             });
}

Result<EndSlopes> ShiftChernoff1D::apply_steps(const double* rows, double reach, const GridFn1D<double>& src,
                                               GridFn1D<double>& dst, ScratchPool<double>& pool,
                                               const EndSlopes& lines) const {
  const std::size_t n = src.values.size();
  dst.values.resize(n, 0.0);
  double* out = dst.values.data();
  const double* v = src.values.data();
  const double empty = empty_row_value(src.grid);
  // Under the linear policy the lines beyond the ends: those `lines`
  // carries, the others read off src over the cells the end nodes' samples
  // reach beyond them.
  EndSlopes slopes{};
  if (src.grid.boundary.tag == BoundaryTag::Linear && n >= 3 && n == grid.n) {
    const double h = src.grid.spacing();
    const double* lo = rows;
    const double* hi = rows + (n - 1) * kShiftStride;
    slopes = read_uncarried_slopes(v, n, shift_slope_span(lo[0], lo[1], false, h),
                                   shift_slope_span(hi[0], hi[1], true, h), lines);
  }
  FirstErrorCell slot;
  // The transport rows: under linear with their line and anchored rows,
  // under the other policies (which store neither) plainly.
  const bool linear = src.grid.boundary.tag == BoundaryTag::Linear;
  const auto line_row = [&](const double* row) { return apply_stored_row(row, v, n, empty, slopes); };
  const auto plain_row = [&](const double* row) {
    return linear ? apply_stored_row(row, v, n, empty, slopes) : apply_plain_stored_row(row, v, n, empty);
  };
  const auto run = [&](const auto& septic, const auto& pair, const auto& row_value) {
    return parallel_ranges_polled(n, parallel_threshold(), kWorkUnitsPerPoll, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double* row = rows + i * kShiftStride;
        const double code = row[3];
        const bool is_pair = code >= ShiftSteps::kPairFlag;
        const ShiftNodeStep st{row[0], row[1], row[2],
                               ShiftSampling{decode_shape(is_pair ? code - ShiftSteps::kPairFlag : code), is_pair}};
        Result<double> value = shift_node_value(
            src, i, st, septic, [&pair, i](double d) { return pair(i, d); },
            [&]() -> Result<double> { return row_value(row + 4); });
        if (!value.ok()) {
          slot.store_first(value.error());
          return;
        }
        out[i] = *value;
      }
    });
  };
  const double h = src.grid.spacing();
  Status ran = ok_status();
  if (shift_line_sampling(src.grid, n)) {
    // The rules of shift1d_line.hpp on the line the step reads.
    const ShiftLine line = shift_line(src, slopes);
    const auto pair = [&](std::size_t i, double d) -> Result<double> {
      QV_TRY(check_sample_local(src.grid, h * static_cast<double>(i) + d));
      return line.pair(i, d);
    };
    if (reach < 0.0) {
      ran = run(
          [&](double y) -> Result<double> {
            QV_TRY(check_sample_local(src.grid, y));
            return line.septic(y);
          },
          pair, line_row);
    } else {
      QV_ASSIGN_OR_RETURN(ShiftLineRows line_rows, ShiftLineRows::prepare(src, slopes, pool));
      ran = run([&line_rows](double y) { return line_rows.step_sample(y); }, pair, line_row);
      line_rows.release(pool);
    }
  } else {
    const auto pair = [&src](std::size_t i, double d) { return diffusion_pair_sample_local(src, i, d); };
    if (reach < 0.0) {
      // Every sample is a node's, a convex pair's or a transport row's.
      ran = run([&src](double y) { return step_sample_local_f64(src, y); }, pair, plain_row);
    } else if (src.grid.interp.tag == InterpTag::SepticHermite && n == src.grid.n && n >= 4) {
      // The septic rows of src, with ghost nodes for the farthest sample
      // (samples beyond them take the per-sample rule).
      QV_ASSIGN_OR_RETURN(SepticRows septic_rows,
                          SepticRows::prepare(src, septic_pad_nodes(reach, src.grid.spacing()), pool));
      ran = run([&septic_rows](double y) { return septic_rows.step_sample(y); }, pair, plain_row);
      septic_rows.release(pool);
    } else {
      ran = run([&src](double y) { return step_sample_local_f64(src, y); }, pair, plain_row);
    }
  }
  QV_TRY(ran);
  if (auto e = slot.take_error()) return Err(*e);
  QV_TRY(check_all_finite_polled(std::span<const double>(dst.values)));
  return slopes;
}

Result<PlannedShiftStep> ShiftChernoff1D::plan_steps(double tau, std::size_t uses) const {
  QV_TRY(check_step_tau(tau));
  QV_TRY(check_reaction_reach(tau));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const ShiftSteps> st, steps_of(tau, uses));
  QV_ASSIGN_OR_RETURN(const EndLineCarry carry, end_line_carry(tau));
  // Without a table each step computes its positions, the drift found kept
  // or read by the step itself (after the step's own buffers, as a step that
  // keeps nothing does).
  return PlannedShiftStep{this, std::move(st), carry};
}

Status PlannedShiftStep::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool) const {
  EndSlopes none{};
  return apply_into(tau, src, dst, pool, none);
}

Status PlannedShiftStep::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool, EndSlopes& lines) const {
  if (&src == &dst) panic("PlannedShiftStep: source and destination must be distinct");
  // Where data enter, a run reads the line once, as the policy does.
  const auto step = [&](const EndSlopes& taken) -> Result<EndSlopes> {
    if (steps) return kernel->apply_steps(steps->rows.data(), steps->reach, src, dst, pool, taken);
    QV_TRY(check_kernel_step(*kernel, tau, src));
    return kernel->apply_unplanned(tau, src, dst, pool, taken);
  };
  const auto moved = [&](const EndSlopes& read) { return kernel->diffusion_slope_change(tau, src, read, carry); };
  QV_TRY(carry_lines_through_step(carry, src, lines, step, moved));
  return ok_status();
}

Status ShiftChernoff1D::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                   ScratchPool<double>& pool) const {
  EndSlopes none{};
  return apply_into(tau, src, dst, pool, none);
}

Status ShiftChernoff1D::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                   ScratchPool<double>& pool, EndSlopes& lines) const {
  QV_TRY(check_kernel_step(*this, tau, src));
  if (&src == &dst) panic("ShiftChernoff1D: source and destination must be distinct");
  QV_TRY(check_reaction_reach(tau, &pool));
  QV_ASSIGN_OR_RETURN(const EndLineCarry carry, end_line_carry(tau));
  // Where data enter, a run reads the line once, as the policy does.
  // Positions kept for this step size, or computed into the pool's buffers
  // for this step alone (a single step builds no table).
  const auto step = [&](const EndSlopes& taken) -> Result<EndSlopes> {
    std::shared_ptr<const ShiftSteps> kept = steps_cache ? steps_cache->find(steps_key(tau)) : nullptr;
    if (kept) return apply_steps(kept->rows.data(), kept->reach, src, dst, pool, taken);
    return apply_unplanned(tau, src, dst, pool, taken);
  };
  const auto moved = [&](const EndSlopes& read) { return diffusion_slope_change(tau, src, read, carry); };
  QV_TRY(carry_lines_through_step(carry, src, lines, step, moved));
  return ok_status();
}

Result<EndSlopes> ShiftChernoff1D::diffusion_slope_change(double tau, const GridFn1D<double>& src,
                                                          const EndSlopes& slopes, const EndLineCarry& carry) const {
  const std::size_t n = grid.n;
  if (!(carry.enters[0] || carry.enters[1]) || src.values.size() != n || n < 3) return EndSlopes{};
  std::shared_ptr<const DriftAtNodes> drift;
  if (!uniform_drift()) {
    QV_ASSIGN_OR_RETURN(drift, varying_drift_at_nodes());
  }
  NodeCoefficient node_drift([this](std::size_t j) { return drift_at_node(j); });
  if (drift) node_drift.use(drift->values.data());
  const transport_detail::CrowdedZeroCells* cells = drift ? &drift->cells : nullptr;
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau, drift.get()));
  const bool uniform = uniform_drift();
  const auto change = [&](std::size_t j) -> Result<double> {
    QV_ASSIGN_OR_RETURN(const ShiftNodeStep st, node_step(j, tau, node_drift, uniform, plan, cells));
    return shift_diffusion_change(src, j, st, slopes);
  };
  return entering_slope_changes(carry, n, change);
}

Result<EndSlopes> ShiftChernoff1D::apply_unplanned(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                   ScratchPool<double>& pool, const EndSlopes& lines,
                                                   const DriftAtNodes* drift) const {
  (void)pool;
  dst.values.resize(src.values.size(), 0.0);
  double* out = dst.values.data();
  // Under the linear policy the lines beyond the ends: those `lines`
  // carries, the others read off src over the cells the end nodes' samples
  // reach beyond them (as apply_steps).
  EndSlopes slopes{};
  const auto read = [&](const ShiftNodeStep& lo, const ShiftNodeStep& hi) {
    if (src.values.size() == grid.n) slopes = shift_step_slopes(src, lo, hi, lines);
    return ok_status();
  };
  QV_TRY(for_each_node_step(tau, read, [&](std::size_t i, const ShiftNodeStep& st) -> Status {
    QV_ASSIGN_OR_RETURN(out[i], shift_step_value(src, i, st, slopes));
    return ok_status();
  }, drift));
  QV_TRY(check_all_finite_polled(std::span<const double>(dst.values)));
  return slopes;
}

}  // namespace quorvane
