#include "diffusion1d/drift_reaction.hpp"

#include <cmath>
#include <optional>
#include <span>

#include "foundation/checkpoints.hpp"
#include "foundation/crossing_times.hpp"
#include "foundation/drift_zeros.hpp"
#include "foundation/finite.hpp"
#include "foundation/first_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/node_coefficient.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/septic_rows.hpp"
#include "foundation/transport_row.hpp"
#include "foundation/transport_shape.hpp"

namespace quorvane {

namespace {

// The periodic Catmull-Rom interpolant of node values at local coordinate r
// (period n·h): value_at(j) -> Result<double> gives node j's value.  The
// cubic of sampled_coeff.hpp with the neighbours taken modulo n; it serves
// positions outside the nodes' span, where a coefficient's own table holds
// its end value.
template <class ValueAt>
Result<double> periodic_catmull_rom(const Grid1D<double>& grid, double r, const ValueAt& value_at) {
  // A position beyond the representable range has no cell to wrap into.
  QV_TRY(check_sample_local(grid, r));
  const std::size_t n = grid.n;
  const double t = r / grid.spacing();
  const double fl = std::floor(t);
  const std::int64_t i = to_index_saturating(fl);
  const double s = t - fl;
  QV_ASSIGN_OR_RETURN(const double l, value_at(periodic_index(offset_index(i, -1), n)));
  QV_ASSIGN_OR_RETURN(const double f, value_at(periodic_index(i, n)));
  QV_ASSIGN_OR_RETURN(const double g, value_at(periodic_index(offset_index(i, 1), n)));
  QV_ASSIGN_OR_RETURN(const double rr, value_at(periodic_index(offset_index(i, 2), n)));
  const double s3 = s * (s * s);
  return 0.5 * ((((3.0 * f - l) - 3.0 * g) + rr) * s3 + ((4.0 * g + (-5.0 * f + 2.0 * l)) - rr) * (s * s) +
                (2.0 * f + (g - l) * s));
}

// Whether local coordinate r lies outside [0, (n − 1)·h], the span of the
// nodes: under the periodic policy, in the wrap cell or a period away.
bool beyond_nodes(const Grid1D<double>& grid, double r) {
  return r < 0.0 || r > grid.spacing() * static_cast<double>(grid.n - 1);
}

// A coefficient at local coordinate r beyond the nodes' span under the
// linear policy: its own line there, as the state's (boundary.hpp), the end
// value plus the distance in cells times the one-sided second-order slope
// of the three end nodes (value_at(j) -> Result<double> gives node j's
// value).  The data and the coefficients continue alike, so the step solves
// one problem whose characteristics are those of the continued drift.
template <class ValueAt>
Result<double> linear_beyond(const Grid1D<double>& grid, double r, const ValueAt& value_at) {
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  if (r > 0.0) {
    QV_ASSIGN_OR_RETURN(const double e0, value_at(n - 1));
    QV_ASSIGN_OR_RETURN(const double e1, value_at(n - 2));
    QV_ASSIGN_OR_RETURN(const double e2, value_at(n - 3));
    return line_beyond_high((r - h * static_cast<double>(n - 1)) / h, e0, e1, e2);
  }
  QV_ASSIGN_OR_RETURN(const double e0, value_at(0));
  QV_ASSIGN_OR_RETURN(const double e1, value_at(1));
  QV_ASSIGN_OR_RETURN(const double e2, value_at(2));
  return line_beyond_low(-r / h, e0, e1, e2);
}

// Whether a coefficient read at local coordinate r is read from its node
// values by the policy's continuation (periodic: the periodic Catmull-Rom;
// linear: the line) rather than from the function itself: beyond the nodes'
// span, for a coefficient not known to be one value everywhere.
bool continued_at(const Grid1D<double>& grid, double r, bool uniform) {
  const BoundaryTag tag = grid.boundary.tag;
  return !uniform && (tag == BoundaryTag::Periodic || tag == BoundaryTag::Linear) && beyond_nodes(grid, r);
}

// The continuation of continued_at's coefficients from their node values.
template <class ValueAt>
Result<double> continued(const Grid1D<double>& grid, double r, const ValueAt& value_at) {
  if (grid.boundary.tag == BoundaryTag::Linear) return linear_beyond(grid, r, value_at);
  return periodic_catmull_rom(grid, r, value_at);
}

// An end beyond which a foot takes the far-field problem's value (FootPlan::
// far_low, far_high), in its outward coordinate: the drift there as the path
// moves (sign·b, positive: data enter), its slope, the reaction and its slope.
struct FarEnd {
  bool high;
  double b;
  double g;
  double c;
  double c_slope;
};

// The end a foot at local coordinate r lies beyond, for a path along sign·b,
// where the plan takes the far-field value and data enter; none otherwise.
std::optional<FarEnd> far_end_of(const FootPlan& plan, double r, double sign) {
  const bool high = r > plan.drift.span;
  if (!(high ? plan.far_high : (r < 0.0 && plan.far_low))) return std::nullopt;
  const FarEnd e{high, sign * (high ? plan.drift.hi_value : -plan.drift.lo_value),
                 sign * (high ? plan.drift.hi_slope : plan.drift.lo_slope),
                 high ? plan.reaction.hi_value : plan.reaction.lo_value,
                 high ? plan.reaction.hi_slope : -plan.reaction.lo_slope};
  if (!(e.b > 0.0)) return std::nullopt;
  return e;
}

// The time a midpoint foot at local coordinate r spent beyond end e, from
// its outward distance on the flow of the drift's line (within the step's
// tau; all of it where the foot lies at or beyond the line's rest point).
double midpoint_time_beyond(const FarEnd& e, const FootPlan& plan, double r, double tau) {
  const double s = time_beyond_end(e.b, e.g, e.high ? r - plan.drift.span : -r);
  return s < 0.0 ? tau : std::fmin(s, tau);
}

// Foot ft takes the far-field value of end e: the end's value and slope
// carried over the time sigma beyond it, times the reaction integrated
// within the grid.
void take_far_field(DriftFoot& ft, const FarEnd& e, double sigma, double inside_reaction, double h) {
  const FarFieldMap m = far_field_map(e.b, e.g, e.c, e.c_slope, sigma);
  ft.far = true;
  ft.factor = std::exp(inside_reaction);
  ft.value_weight = m.m00;
  ft.slope_weight = m.m01 / h;  // per cell
}

// The row of a foot's value: its transport sample, or the far-field value's
// weights on the end's line (its value and its slope per cell).
[[gnu::always_inline]] inline TransportRow foot_row(const Grid1D<double>& grid, const DriftFoot& ft) {
  if (!ft.far) return transport_row_cells(grid, ft.s, ft.shape);
  return line_row(ft.s > 0.0 ? grid.n - 1 : 0, ft.value_weight, ft.slope_weight);
}

// Whether the feet of `plan` may cost more than a table of them costs to
// build and read (its rows written and read again): where they may take the
// integrated foot's Runge-Kutta substeps whole, from a slow cell's edge
// (crossing_times.hpp) or from the node, more than kDearFootSubsteps of
// them.  Such feet are kept from their first use; others computed node by
// node until a step size recurs.
constexpr std::uint64_t kDearFootSubsteps = 8;
bool dear_feet(const FootPlan& plan) {
  if (!plan.integrated || plan.line || plan.substeps <= kDearFootSubsteps) return false;
  return plan.crossing == nullptr || !plan.crossing->slow.empty();
}

// The reaction factor of an integrated foot: e^{∫c} along its path, or for
// a reaction known to be one value c everywhere (`uniform`) e^{(τ/2)(c + c)},
// the midpoint foot's factor, one double at every node (so equal values stay
// equal).
double path_factor(const std::optional<double>& uniform, double integral, double tau) {
  if (!uniform) return std::exp(integral);
  return std::exp((tau / 2.0) * (*uniform + *uniform));
}

// The far-field value of foot ft (far) with samples taken by sample(r): the
// end node's value and the policy's line one cell beyond it.
template <class Sample>
Result<double> far_field_sample(const Sample& sample, const Grid1D<double>& grid, const DriftFoot& ft) {
  const bool high = ft.s > 0.0;
  const double end = high ? local_node(grid, grid.n - 1) : 0.0;
  const double h = grid.spacing();
  QV_ASSIGN_OR_RETURN(const double at_end, sample(end));
  QV_ASSIGN_OR_RETURN(const double beyond, sample(high ? end + h : end - h));
  return ft.factor * (ft.value_weight * at_end + ft.slope_weight * (beyond - at_end));
}

}  // namespace

DriftReactionChernoff DriftReactionChernoff::constant(const Grid1D<double>& grid, double b, double c) {
  DriftReactionChernoff k;
  k.coeffs = CustomCoeffs<2>::closures({std::make_shared<const ConstCoeff>(b), std::make_shared<const ConstCoeff>(c)});
  k.grid = grid;
  k.coeff_bound = std::fabs(b) + std::fabs(c);
  k.feet_cache = std::make_shared<DriftFeetCache>(kKeptFeet);
  k.drift_nodes = std::make_shared<DriftAtNodesCache>(1);
  k.crossing_cache = std::make_shared<CrossingTimesCache>(1);
  return k;
}

DriftReactionChernoff shared_coeff_pair(BoxedCoeff b, BoxedCoeff c, const Grid1D<double>& grid, double bound) {
  SharedCoeff sb = share_coeff(std::move(b));
  SharedCoeff sc = share_coeff(std::move(c));
  return drift_reaction_from_shared(std::move(sb), std::move(sc), grid, bound);
}

DriftReactionChernoff drift_reaction_from_shared(SharedCoeff sb, SharedCoeff sc, const Grid1D<double>& grid, double bound) {
  DriftReactionChernoff k;
  k.coeffs = CustomCoeffs<2>::closures({std::move(sb), std::move(sc)});
  k.grid = grid;
  k.coeff_bound = bound;
  k.feet_cache = std::make_shared<DriftFeetCache>(DriftReactionChernoff::kKeptFeet);
  k.drift_nodes = std::make_shared<DriftAtNodesCache>(1);
  k.crossing_cache = std::make_shared<CrossingTimesCache>(1);
  return k;
}

template <class NodeDrift, class NodeReaction>
[[gnu::always_inline]] inline Result<DriftReactionChernoff::NodeFoot> DriftReactionChernoff::node_foot(std::size_t i, double r0, double x, double k1, double tau,
                                                                         double sign, const FootPlan& plan,
                                                                         const NodeDrift& node_drift,
                                                                         const NodeReaction& node_reaction,
                                                                         bool uniform, bool periodic_too) const {
  const auto drift = [&](double y) -> Result<double> { return coeffs ? coeffs->eval(0, y) : Result<double>(b(y)); };
  const auto reaction = [&](double y) -> Result<double> {
    return coeffs ? coeffs->eval(1, y) : Result<double>(c(y));
  };
  const double h = grid.spacing();
  const auto continues = [&](double r, bool uniform_coeff) {
    return (periodic_too || grid.boundary.tag == BoundaryTag::Linear) && continued_at(grid, r, uniform_coeff);
  };
  NodeFoot out;
  DriftFoot& ft = out.foot;
  double disp;
  if (plan.integrated) {
    // The integrated characteristic (the flow of the drift's line where it
    // stands in); the drift that moved the foot is its mean along the path.
    CharacteristicFoot path;
    if (plan.line) {
      path = line_foot(r0, tau, sign, k1, plan.line_slope, plan.drift);
    } else {
      QV_ASSIGN_OR_RETURN(path, integrated_foot(i, r0, tau, sign, plan, node_reaction));
    }
    disp = path.r - r0;
    out.path_r = path.r;
    out.k2 = (sign * disp) / tau;
    ft.factor = path_factor(coeffs ? coeffs->fn(1).uniform_value() : plain_uniform_value(c), path.reaction, tau);
    if (path.beyond >= 0.0) {
      if (const std::optional<FarEnd> e = far_end_of(plan, path.r, sign))
        take_far_field(ft, *e, path.beyond, path.inside_reaction, h);
    }
  } else {
    // The midpoint rule; the drift that moved the foot is the midpoint's.
    const double half = (tau / 2.0) * (sign * k1);
    if (continues(r0 + half, uniform)) {
      QV_ASSIGN_OR_RETURN(out.k2, continued(grid, r0 + half, node_drift));
    } else {
      QV_ASSIGN_OR_RETURN(out.k2, drift(x + half));
    }
    disp = tau * (sign * out.k2);
    out.path_r = r0 + disp;
    QV_ASSIGN_OR_RETURN(const double c0, reaction(x));
    double c1;
    if (continues(r0 + disp, uniform_reaction())) {
      QV_ASSIGN_OR_RETURN(c1, continued(grid, r0 + disp, node_reaction));
    } else {
      QV_ASSIGN_OR_RETURN(c1, reaction(x + disp));
    }
    ft.factor = std::exp((tau / 2.0) * (c0 + c1));
    if (const std::optional<FarEnd> e = far_end_of(plan, r0 + disp, sign)) {
      const double sigma = midpoint_time_beyond(*e, plan, r0 + disp, tau);
      take_far_field(ft, *e, sigma, ((tau - sigma) / 2.0) * (c0 + e->c), h);
    }
  }
  // The foot is sampled at its local coordinate (sample.hpp).
  ft.r = r0 + disp;
  ft.s = ft.r / h;
  return out;
}

template <class Sample>
Result<double> DriftReactionChernoff::rule(const Sample& sample, std::size_t i, double tau) const {
  const bool linear = grid.boundary.tag == BoundaryTag::Linear;
  FootPlan plan;
  if (linear && !(uniform_drift() && uniform_reaction())) {
    QV_ASSIGN_OR_RETURN(plan, foot_plan(tau));
  }
  QV_ASSIGN_OR_RETURN(const double k1, drift_at_node(i));  // the drift at x
  const auto node_drift = [this](std::size_t j) { return drift_at_node(j); };
  const auto node_reaction = [this](std::size_t j) { return reaction_at_node(j); };
  QV_ASSIGN_OR_RETURN(const NodeFoot nf, node_foot(i, local_node(grid, i), grid.node(i), k1, tau, 1.0, plan, node_drift,
                                                   node_reaction, uniform_drift(), false));
  if (nf.foot.far) return far_field_sample(sample, grid, nf.foot);
  QV_ASSIGN_OR_RETURN(const double v, sample(nf.path_r));
  return v * nf.foot.factor;
}

template Result<double> DriftReactionChernoff::rule<StepSampler>(const StepSampler&, std::size_t, double) const;

template <class NodeDrift, class NodeReaction>
Result<DriftFoot> DriftReactionChernoff::foot_at(std::size_t i, double tau, const NodeDrift& node_drift,
                                                 const NodeReaction& node_reaction, bool uniform,
                                                 const FootPlan& plan,
                                                 const transport_detail::CrowdedZeroCells* cells) const {
  QV_ASSIGN_OR_RETURN(const double k1, node_drift(i));  // the drift at x
  QV_ASSIGN_OR_RETURN(NodeFoot nf, node_foot(i, local_node(grid, i), grid.node(i), k1, tau, 1.0, plan, node_drift,
                                             node_reaction, uniform, true));
  DriftFoot& out = nf.foot;
  QV_TRY(check_sample_local(grid, out.r));
  if (uniform) {
    out.shape = constant_drift_shape_cells(grid, i, out.s);
  } else {
    QV_ASSIGN_OR_RETURN(out.shape, varying_drift_shape(grid, i, out.r, k1, nf.k2, tau, node_drift,
                                                       VaryingDriftOptions{.isolated_zeros = true,
                                                                           .cells = cells}));
  }
  return out;
}

template <class NodeReaction>
Result<CharacteristicFoot> DriftReactionChernoff::integrated_foot(std::size_t i, double ri, double tau, double sign,
                                                                  const FootPlan& plan,
                                                                  const NodeReaction& node_reaction) const {
  const double* v = plan.drift_nodes->data();
  const auto value = [v](std::size_t j) { return v[j]; };
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  const auto drift = [&](double r) { return Result<double>(continued_catmull_rom(n, h, plan.drift, r, value)); };
  const auto reaction = [&](double r) -> Result<double> {
    if (continued_at(grid, r, false)) return continued(grid, r, node_reaction);
    const double y = grid.xmin + r;
    return coeffs ? coeffs->eval(1, y) : Result<double>(c(y));
  };
  // A reaction known to be one value everywhere is not integrated
  // (path_factor).
  const bool with_reaction = !uniform_reaction();
  if (!plan.crossing) {
    return characteristic_foot(ri, tau, plan.substeps, sign, plan.drift, plan.reaction, drift, reaction,
                               with_reaction);
  }
  // From the edge of a slow cell the Runge-Kutta substeps of the rule, for
  // the time left.
  const auto substeps = [&](double r, double left) {
    return characteristic_foot(r, left, substeps_left(plan.substeps, left, tau), sign, plan.drift, plan.reaction,
                               drift, reaction, with_reaction);
  };
  return crossing_foot(plan.crossing->line(0), i, ri, tau, sign, n, h, plan.drift, plan.reaction, value, reaction,
                       with_reaction, substeps);
}

Result<FootPlan> DriftReactionChernoff::foot_plan(double tau, const DriftAtNodes* drift, double sign) const {
  FootPlan plan;
  std::shared_ptr<const DriftAtNodes> read;
  QV_ASSIGN_OR_RETURN(drift, linear_long_step_drift(*this, drift, read));
  if (grid.boundary.tag == BoundaryTag::Linear && !uniform_reaction()) {
    // A reaction whose three end nodes differ at an end has a line with a
    // slope there: feet beyond that end where data enter take the far-field
    // value, at every step size.  Where they are equal the line is the
    // reaction itself, and the line read at the foot is that value.
    const std::size_t n = grid.n;
    double c[6];
    const std::size_t at[6] = {0, 1, 2, n - 1, n - 2, n - 3};
    for (std::size_t k = 0; k < 6; ++k) {
      QV_ASSIGN_OR_RETURN(c[k], reaction_at_node(at[k]));
    }
    plan.far_low = !(c[0] == c[1] && c[1] == c[2]);
    plan.far_high = !(c[3] == c[4] && c[4] == c[5]);
    if (plan.far_low || plan.far_high) {
      const double h = grid.spacing();
      const double span = h * static_cast<double>(n - 1);
      plan.reaction = end_lines(h, span, c[0], c[1], c[2], c[3], c[4], c[5]);
      double b[6];
      for (std::size_t k = 0; k < 6; ++k) {
        if (drift != nullptr) {
          b[k] = drift->values[at[k]];
        } else {
          QV_ASSIGN_OR_RETURN(b[k], drift_at_node(at[k]));
        }
      }
      plan.drift = end_lines(h, span, b[0], b[1], b[2], b[3], b[4], b[5]);
    }
  }
  if (drift == nullptr) return plan;
  QV_ASSIGN_OR_RETURN(plan.substeps, long_step_substeps(tau, 1.0, drift->bounds, kOwnFootReach, sign));
  plan.integrated = drift->bounds.reach(tau) > kOwnFootReach;
  if (!plan.integrated) return plan;
  const std::vector<double>& v = drift->values;
  const auto node_drift = [&v](std::size_t j) { return Result<double>(v[j]); };
  const auto node_reaction = [this](std::size_t j) { return reaction_at_node(j); };
  QV_ASSIGN_OR_RETURN(plan.drift, coefficient_lines(grid.n, grid.spacing(), node_drift));
  QV_ASSIGN_OR_RETURN(plan.reaction, coefficient_lines(grid.n, grid.spacing(), node_reaction));
  // The feet read the drift from its node values, kept alive by the plan
  // where this call read them.
  plan.drift_nodes = read ? std::shared_ptr<const std::vector<double>>(read, &read->values)
                          : std::shared_ptr<const std::vector<double>>(std::shared_ptr<const void>(), &v);
  if (uniform_reaction() && line_flow_holds(tau, plan.substeps, drift->bounds)) {
    plan.line = true;
    plan.line_slope = drift->bounds.line_slope;
    plan.substeps = 1;
    return plan;
  }
  QV_ASSIGN_OR_RETURN(plan.crossing, crossing_times(*drift, plan));
  return plan;
}

Result<std::shared_ptr<const CrossingTimes>> DriftReactionChernoff::crossing_times(const DriftAtNodes& drift,
                                                                                   const FootPlan& plan) const {
  const std::uintptr_t bid = coeffs ? coeffs->fn(0).identity() : CoeffFn::plain(b).identity();
  const std::uintptr_t cid = coeffs ? coeffs->fn(1).identity() : CoeffFn::plain(c).identity();
  const CrossingKey key{bid, cid, grid.n, grid.xmin, grid.xmax};
  if (crossing_cache) {
    if (std::shared_ptr<const CrossingTimes> kept = crossing_cache->find(key)) return kept;
  }
  const std::vector<double>& v = drift.values;
  const auto reaction = [this](double r) -> Result<double> {
    const double y = grid.xmin + r;
    return coeffs ? coeffs->eval(1, y) : Result<double>(c(y));
  };
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const CrossingTimes> made,
                      build_crossing_times(grid.n, grid.spacing(), plan.drift, [&v](std::size_t j) { return v[j]; },
                                           reaction, !uniform_reaction()));
  // Kept beside the arrays of a loop of calls, as a drift read at the nodes
  // is; a table that does not fit is found again by each pass that reads it.
  if (crossing_cache) {
    crossing_cache->keep_within(key, made, made->bytes(),
                                kept_table_limit(crossing_cache->memory(),
                                                 bytes_of(kLoopArrays, bytes_of(grid.n, sizeof(double))), kKeptFeet));
  }
  return made;
}

Result<double> DriftReactionChernoff::drift_at_node(std::size_t j) const {
  const double x = grid.node(j);
  return coeffs ? coeffs->eval(0, x) : Result<double>(b(x));
}

Result<double> DriftReactionChernoff::reaction_at_node(std::size_t j) const {
  const double x = grid.node(j);
  return coeffs ? coeffs->eval(1, x) : Result<double>(c(x));
}

bool DriftReactionChernoff::uniform_drift() const {
  return (coeffs ? coeffs->fn(0).uniform_value() : plain_uniform_value(b)).has_value();
}

bool DriftReactionChernoff::uniform_reaction() const {
  return (coeffs ? coeffs->fn(1).uniform_value() : plain_uniform_value(c)).has_value();
}

Status check_finite_drift_reaction(double b, double c) {
  QV_TRY(require_finite<"b">(b));
  return require_finite<"c">(c);
}

Result<double> DriftReactionChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  if (feet == FootSampling::GridInterpolant) return rule(StepSampler{&f}, i, tau);
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau));
  QV_ASSIGN_OR_RETURN(const DriftFoot ft, foot_at(i, tau, [this](std::size_t j) { return drift_at_node(j); },
                                                  [this](std::size_t j) { return reaction_at_node(j); },
                                                  uniform_drift(), plan));
  const EndSlopes slopes = step_slopes(f);
  return transport_row_value(foot_row(f.grid, ft), f.values.data(), slopes) * ft.factor;
}

std::optional<double> DriftReactionChernoff::step_reach(double tau) const {
  const std::optional<double> bv = coeffs ? coeffs->fn(0).uniform_value() : plain_uniform_value(b);
  if (!bv || !std::isfinite(*bv)) return std::nullopt;
  return tau * std::fabs(*bv);
}

Result<std::shared_ptr<const DriftAtNodes>> DriftReactionChernoff::varying_drift_at_nodes() const {
  if (uniform_drift()) return std::shared_ptr<const DriftAtNodes>();
  const std::uintptr_t id = coeffs ? coeffs->fn(0).identity() : CoeffFn::plain(b).identity();
  const DriftAtNodesKey key{id, grid.n, grid.xmin, grid.xmax, grid.boundary.tag};
  return drift_at_nodes(drift_nodes.get(), key, grid, [this](std::size_t j) { return drift_at_node(j); },
                        drift_nodes && feet_cache ? kept_feet_limit() : 0);
}

template <class Run>
Status DriftReactionChernoff::with_foot_setup(double tau, ScratchPool<double>& pool, const DriftAtNodes* drift,
                                              const Run& run) const {
  const std::size_t n = grid.n;
  // A drift that varies is read at the nodes with its cells once for every
  // step size (the shapes read neighbouring nodes' drifts; where feet lie
  // near crowded zeros depends on the drift alone); a reaction that varies
  // is read at the nodes where the periodic policy interpolates it.
  std::shared_ptr<const DriftAtNodes> read;
  if (drift == nullptr && !uniform_drift()) {
    QV_ASSIGN_OR_RETURN(read, varying_drift_at_nodes());
    drift = read.get();
  }
  NodeCoefficient node_drift([this](std::size_t j) { return drift_at_node(j); });
  NodeCoefficient node_reaction([this](std::size_t j) { return reaction_at_node(j); });
  if (drift != nullptr) node_drift.use(drift->values.data());
  if (grid.boundary.tag == BoundaryTag::Periodic && !uniform_reaction()) QV_TRY(node_reaction.read_all(pool, n));
  const transport_detail::CrowdedZeroCells* cells = drift != nullptr ? &drift->cells : nullptr;
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau, drift));
  const bool uniform = uniform_drift();
  // A drift and a reaction that are each one number: every node's midpoint
  // foot moves by the same τ·b and takes the same factor e^{(τ/2)(c + c)},
  // formed once here with the arithmetic of node_foot, so the feet keep
  // their bits without a coefficient call a node.
  const std::optional<double> bc = (coeffs ? coeffs->fn(0) : CoeffFn::plain(b)).constant_value();
  const std::optional<double> cc = (coeffs ? coeffs->fn(1) : CoeffFn::plain(c)).constant_value();
  if (bc && cc && !plan.integrated && !plan.far_low && !plan.far_high && std::isfinite(*bc)) {
    const double disp = tau * (1.0 * *bc);
    const double factor = std::exp((tau / 2.0) * (*cc + *cc));
    const double h = grid.spacing();
    return run(
        [&](std::size_t i) -> Result<DriftFoot> {
          DriftFoot out;
          out.r = local_node(grid, i) + disp;
          out.s = out.r / h;
          out.factor = factor;
          QV_TRY(check_sample_local(grid, out.r));
          out.shape = constant_drift_shape_cells(grid, i, out.s);
          return out;
        },
        plan);
  }
  return run([&](std::size_t i) { return foot_at(i, tau, node_drift, node_reaction, uniform, plan, cells); }, plan);
}

template <class Visit>
Status DriftReactionChernoff::for_each_foot(double tau, ScratchPool<double>& pool, const Visit& visit,
                                            const DriftAtNodes* drift) const {
  const std::size_t n = grid.n;
  return with_foot_setup(tau, pool, drift, [&](const auto& foot, const FootPlan& plan) -> Status {
    // Tickets of a poll's stride of work: the calling thread polls between
    // them, a few milliseconds apart however large the grid (an integrated
    // foot is up to plan.substeps midpoint steps).
    const std::size_t ticket = std::max<std::size_t>(1, kWorkUnitsPerPoll / plan.substeps);
    FirstErrorCell slot;
    QV_TRY(parallel_ranges_polled(n, parallel_threshold(), ticket, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Result<DriftFoot> ft = foot(i);
        if (!ft.ok()) {
          slot.store_first(ft.error());
          return;
        }
        visit(i, *ft);
      }
    }));
    if (auto e = slot.take_error()) return Err(*e);
    return ok_status();
  });
}

namespace {

// The cells beyond its end that a row of an end node reads the end's line
// at: a line row's slope weight over its value weight (for a plain foot
// beyond the end, the cells it lies beyond; for a far-field value, about
// as many); 0 for a row within the grid.
double line_row_span(const TransportRow& row) {
  if (!row.line) return 0.0;
  const double u = std::fabs(row.weight[0]);
  const double p = std::fabs(row.weight[1]);
  return u > 0.0 ? p / u : p;
}
double stored_row_span(const double* row) {
  if ((static_cast<std::uint32_t>(row[1]) & kStoredLine) == 0) return 0.0;
  const double u = std::fabs(row[2]);
  const double p = std::fabs(row[3]);
  return u > 0.0 ? p / u : p;
}

// The slopes a step that reads its lines afresh reads off src
// (read_end_slope) over the spans its end nodes' rows reach.
EndSlopes read_slopes(const GridFn1D<double>& src, double span_lo, double span_hi) {
  return read_end_slopes(src.values.data(), src.values.size(), span_lo, span_hi);
}

// The slopes a step of a run that carries its lines reads: those `lines`
// carries, the policy's one-sided slopes of src (end_slope) at the other
// ends (n >= 3 values; no span: read_uncarried_slopes reads one-sided).
EndSlopes carried_or_one_sided(const GridFn1D<double>& src, const EndSlopes& lines) {
  return read_uncarried_slopes(src.values.data(), src.values.size(), 0.0, 0.0, lines);
}

}  // namespace

EndSlopes DriftReactionChernoff::step_slopes(const GridFn1D<double>& src, const EndSlopes& lines) const {
  const std::size_t n = src.values.size();
  if (grid.boundary.tag != BoundaryTag::Linear || n < 3 || n != grid.n) return EndSlopes{};
  return carried_or_one_sided(src, lines);
}

Result<EndSlopes> DriftReactionChernoff::afresh_step_slopes(double tau, const GridFn1D<double>& src,
                                                            const DriftAtNodes* drift) const {
  const std::size_t n = src.values.size();
  if (grid.boundary.tag != BoundaryTag::Linear || n < 3 || n != grid.n) return EndSlopes{};
  double span[2] = {0.0, 0.0};
  ScratchPool<double> pool;
  QV_TRY(with_foot_setup(tau, pool, drift, [&](const auto& foot, const FootPlan&) -> Status {
    const std::size_t ends[2] = {0, n - 1};
    for (std::size_t k = 0; k < 2; ++k) {
      QV_ASSIGN_OR_RETURN(const DriftFoot ft, foot(ends[k]));
      span[k] = line_row_span(foot_row(grid, ft));
    }
    return ok_status();
  }));
  return read_slopes(src, span[0], span[1]);
}

Result<EndLineCarry> DriftReactionChernoff::end_line_carry(double tau) const {
  EndLineCarry out;
  if (grid.boundary.tag != BoundaryTag::Linear) return out;
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  QV_ASSIGN_OR_RETURN(const EndLines b, coefficient_lines(n, h, [this](std::size_t j) { return drift_at_node(j); }));
  QV_ASSIGN_OR_RETURN(const EndLines c,
                      coefficient_lines(n, h, [this](std::size_t j) { return reaction_at_node(j); }));
  return far_field_carry(b, c, h, tau);
}

Status DriftReactionChernoff::compute_feet(double tau, std::span<double> rows, ScratchPool<double>& pool) const {
  const std::size_t n = grid.n;
  return for_each_foot(tau, pool, [&](std::size_t i, const DriftFoot& ft) {
    double* row = rows.data() + i * kFootStride;
    row[0] = ft.factor;
    store_row(foot_row(grid, ft), n, row + 1);
  });
}

Status DriftReactionChernoff::apply_unplanned(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                              ScratchPool<double>& pool, const EndSlopes& slopes,
                                              const DriftAtNodes* drift) const {
  const std::size_t n = src.values.size();
  dst.values.resize(n, 0.0);
  const double* v = src.values.data();
  double* out = dst.values.data();
  QV_TRY(for_each_foot(tau, pool, [&](std::size_t i, const DriftFoot& ft) {
    out[i] = transport_row_value(foot_row(src.grid, ft), v, slopes) * ft.factor;
  }, drift));
  return check_all_finite_polled(std::span<const double>(dst.values));
}

DriftFeetKey DriftReactionChernoff::feet_key(double tau) const {
  const std::uintptr_t bid = coeffs ? coeffs->fn(0).identity() : CoeffFn::plain(b).identity();
  const std::uintptr_t cid = coeffs ? coeffs->fn(1).identity() : CoeffFn::plain(c).identity();
  return {StepKey{tau}, grid.n, grid.xmin, grid.xmax, grid.boundary.tag, bid, cid};
}

std::uint64_t DriftReactionChernoff::kept_feet_limit() const {
  return kept_table_limit(feet_cache->memory(), bytes_of(kLoopArrays, bytes_of(grid.n, sizeof(double))), kKeptFeet);
}

Result<std::shared_ptr<const DriftFeet>> DriftReactionChernoff::feet_of(double tau, std::size_t uses) const {
  if (!feet_cache) return std::shared_ptr<const DriftFeet>();
  if (uses < 2) {
    QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau));
    if (dear_feet(plan)) uses = 2;
  }
  // The rows are 13 times the state's size.
  const std::uint64_t bytes = bytes_of(grid.n, kFootStride * sizeof(double));
  return find_or_build_table(*feet_cache, feet_key(tau), uses, bytes, kept_feet_limit(),
                             [&]() -> Result<std::shared_ptr<const DriftFeet>> {
                               auto made = std::make_shared<DriftFeet>();
                               made->rows = TableRows(checked_mul_add(grid.n, kFootStride, 0));
                               ScratchPool<double> pool;
                               QV_TRY(compute_feet(tau, made->rows, pool));
                               return std::shared_ptr<const DriftFeet>(std::move(made));
                             });
}

Status DriftReactionChernoff::apply_feet(const double* rows, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                         const EndSlopes& slopes) const {
  const std::size_t n = src.values.size();
  dst.values.resize(n, 0.0);
  const double* v = src.values.data();
  double* out = dst.values.data();
  const double empty = empty_row_value(src.grid);
  // Only the linear policy stores line and anchored rows.
  const bool linear = src.grid.boundary.tag == BoundaryTag::Linear;
  QV_TRY(parallel_ranges_polled(n, parallel_threshold(), kWorkUnitsPerPoll, [&](std::size_t begin, std::size_t end) {
    if (linear) {
      for (std::size_t i = begin; i < end; ++i) {
        const double* row = rows + i * kFootStride;
        out[i] = apply_stored_row(row + 1, v, n, empty, slopes) * row[0];
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        const double* row = rows + i * kFootStride;
        out[i] = apply_plain_stored_row(row + 1, v, n, empty) * row[0];
      }
    }
  }));
  return check_all_finite_polled(std::span<const double>(dst.values));
}

Result<PlannedDriftStep> DriftReactionChernoff::plan_steps(double tau, std::size_t uses) const {
  QV_TRY(check_step_tau(tau));
  if (feet == FootSampling::GridInterpolant) return PlannedDriftStep{this, nullptr};
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const DriftFeet> ft, feet_of(tau, uses));
  QV_ASSIGN_OR_RETURN(const EndLineCarry carry, end_line_carry(tau));
  // Without a table each step computes its feet, the drift found kept or
  // read by the step itself (after the step's own buffers, as a step that
  // keeps nothing does).
  return PlannedDriftStep{this, std::move(ft), carry};
}

namespace {

// The slopes a step with the kept rows `rows` reads: with `lines` (a run
// that carries them) those it carries and the policy's one-sided slopes of
// src at the other ends; without (a step that reads them afresh) off src
// over the spans of its end nodes' rows.
EndSlopes kept_rows_slopes(const double* rows, const GridFn1D<double>& src, const EndSlopes* lines) {
  const std::size_t n = src.values.size();
  if (src.grid.boundary.tag != BoundaryTag::Linear || n < 3) return EndSlopes{};
  if (lines != nullptr) return carried_or_one_sided(src, *lines);
  return read_slopes(src, stored_row_span(rows + 1), stored_row_span(rows + (n - 1) * kFootStride + 1));
}

}  // namespace

Status PlannedDriftStep::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool) const {
  return apply_step(tau, src, dst, pool, nullptr);
}

Status PlannedDriftStep::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool, EndSlopes& lines) const {
  return apply_step(tau, src, dst, pool, &lines);
}

Status PlannedDriftStep::apply_step(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool, EndSlopes* lines) const {
  EndSlopes slopes;
  if (!feet) {
    if (kernel->feet != FootSampling::Transport) return kernel->apply_into(tau, src, dst, pool);
    QV_TRY(check_kernel_step(*kernel, tau, src));
    if (&src == &dst) panic("PlannedDriftStep: source and destination must be distinct");
    if (lines != nullptr) {
      slopes = kernel->step_slopes(src, *lines);
    } else {
      QV_ASSIGN_OR_RETURN(slopes, kernel->afresh_step_slopes(tau, src));
    }
    QV_TRY(kernel->apply_unplanned(tau, src, dst, pool, slopes));
  } else {
    if (&src == &dst) panic("PlannedDriftStep: source and destination must be distinct");
    slopes = kept_rows_slopes(feet->rows.data(), src, lines);
    QV_TRY(kernel->apply_feet(feet->rows.data(), src, dst, slopes));
  }
  if (lines != nullptr) *lines = carry_end_slopes(carry, slopes, src);
  return ok_status();
}

Status DriftReactionChernoff::apply_adjoint_into(const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                 double tau) const {
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const std::size_t n = src.values.size();
  // The transport rows of the backward feet depend on tau and the
  // coefficients only: kept for a step size met before (a run's second step
  // on) and applied node by node, as the forward feet are.
  std::shared_ptr<const DriftFeet> kept;
  if (feet == FootSampling::Transport && feet_cache && n == grid.n) {
    DriftFeetKey key = feet_key(tau);
    key.backward = true;
    const std::uint64_t bytes = bytes_of(n, kFootStride * sizeof(double));
    // Dear feet are kept from their first use.
    QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau, nullptr, -1.0));
    const std::size_t uses = dear_feet(plan) ? 2 : 1;
    QV_ASSIGN_OR_RETURN(kept, find_or_build_table(*feet_cache, key, uses, bytes, kept_feet_limit(),
                                                  [&]() -> Result<std::shared_ptr<const DriftFeet>> {
                                                    auto made = std::make_shared<DriftFeet>();
                                                    made->rows = TableRows(checked_mul_add(n, kFootStride, 0));
                                                    QV_TRY(for_each_backward_foot(
                                                        tau, n, [&](std::size_t i, const DriftFoot& ft) -> Status {
                                                          QV_TRY(check_sample_local(src.grid, ft.r));
                                                          double* row = made->rows.data() + i * kFootStride;
                                                          row[0] = ft.factor;
                                                          store_row(foot_row(src.grid, ft), n, row + 1);
                                                          return ok_status();
                                                        }));
                                                    return std::shared_ptr<const DriftFeet>(std::move(made));
                                                  }));
  }
  if (kept) {
    dst.values.resize(n, 0.0);
    const double* rows = kept->rows.data();
    const double* v = src.values.data();
    double* out = dst.values.data();
    const double empty = empty_row_value(src.grid);
    const EndSlopes slopes = kept_rows_slopes(rows, src, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = rows + i * kFootStride;
      out[i] = row[0] * apply_stored_row(row + 1, v, n, empty, slopes);
    }
    dst.grid = src.grid;
    return ok_status();
  }
  // The lines beyond the ends are read over the spans of the end nodes'
  // backward feet, as the forward step reads them over its own.
  EndSlopes slopes;
  if (feet == FootSampling::Transport && src.grid.boundary.tag == BoundaryTag::Linear && n >= 3 && n == grid.n) {
    QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau, nullptr, -1.0));
    QV_ASSIGN_OR_RETURN(const DriftFoot lo, backward_foot(0, tau, plan));
    QV_ASSIGN_OR_RETURN(const DriftFoot hi, backward_foot(n - 1, tau, plan));
    slopes = read_slopes(src, line_row_span(foot_row(grid, lo)), line_row_span(foot_row(grid, hi)));
  }
  dst.values.resize(n, 0.0);
  QV_TRY(for_each_backward_foot(tau, n, [&](std::size_t i, const DriftFoot& ft) -> Status {
    if (feet == FootSampling::Transport) {
      QV_TRY(check_sample_local(src.grid, ft.r));
      dst.values[i] = ft.factor * transport_row_value(foot_row(src.grid, ft), src.values.data(), slopes);
      return ok_status();
    }
    if (ft.far) {
      QV_ASSIGN_OR_RETURN(dst.values[i], far_field_sample(StepSampler{&src}, src.grid, ft));
      return ok_status();
    }
    QV_ASSIGN_OR_RETURN(const double v, step_sample_local_f64(src, ft.r));
    dst.values[i] = ft.factor * v;
    return ok_status();
  }));
  dst.grid = src.grid;
  return ok_status();
}

Result<DriftFoot> DriftReactionChernoff::backward_foot(std::size_t i, double tau, const FootPlan& plan) const {
  const double dx = grid.spacing();
  const double r = static_cast<double>(i) * dx;  // the node's local coordinate
  const double x = r + grid.xmin;
  QV_ASSIGN_OR_RETURN(const double k1, coeffs ? coeffs->eval(0, x) : Result<double>(b(x)));
  const auto node_drift = [this](std::size_t j) { return drift_at_node(j); };
  const auto node_reaction = [this](std::size_t j) { return reaction_at_node(j); };
  const bool uniform = uniform_drift();
  QV_ASSIGN_OR_RETURN(NodeFoot nf, node_foot(i, r, x, k1, tau, -1.0, plan, node_drift, node_reaction, uniform, true));
  DriftFoot& ft = nf.foot;
  if (feet == FootSampling::Transport) {
    if (uniform) {
      ft.shape = constant_drift_shape_cells(grid, i, ft.s);
    } else {
      // The backward flow moves along −b.
      const auto backward = [this](std::size_t j) -> Result<double> {
        QV_ASSIGN_OR_RETURN(const double bj, drift_at_node(j));
        return -bj;
      };
      QV_ASSIGN_OR_RETURN(ft.shape, varying_drift_shape(grid, i, ft.r, -k1, -nf.k2, tau, backward,
                                                          VaryingDriftOptions{.isolated_zeros = true}));
    }
  }
  return ft;
}

template <class Visit>
Status DriftReactionChernoff::for_each_backward_foot(double tau, std::size_t n, const Visit& visit) const {
  QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau, nullptr, -1.0));
  WorkPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    QV_TRY(poll.tick(plan.substeps));
    QV_ASSIGN_OR_RETURN(const DriftFoot ft, backward_foot(i, tau, plan));
    QV_TRY(visit(i, ft));
  }
  return ok_status();
}

Status DriftReactionChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                         ScratchPool<double>& pool) const {
  return apply_into_with_rows(tau, src, dst, pool);
}

Status DriftReactionChernoff::apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                  ScratchPool<double>& pool) const {
  // The foot lies within tau·max|b| of the node; the bound covers |b|.
  if (feet != FootSampling::Transport)
    return apply_into_1d_with_rows(*this, tau, src, dst, pool, tau * std::fabs(coeff_bound));
  QV_TRY(transport_step(tau, src, dst, pool, nullptr));
  return ok_status();
}

Status DriftReactionChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                         ScratchPool<double>& pool, EndSlopes& lines) const {
  if (feet != FootSampling::Transport) return apply_into_with_rows(tau, src, dst, pool);
  QV_ASSIGN_OR_RETURN(const EndSlopes slopes, transport_step(tau, src, dst, pool, &lines));
  QV_ASSIGN_OR_RETURN(const EndLineCarry carry, end_line_carry(tau));
  lines = carry_end_slopes(carry, slopes, src);
  return ok_status();
}

Result<EndSlopes> DriftReactionChernoff::transport_step(double tau, const GridFn1D<double>& src,
                                                        GridFn1D<double>& dst, ScratchPool<double>& pool,
                                                        const EndSlopes* lines) const {
  QV_TRY(check_kernel_step(*this, tau, src));
  if (&src == &dst) panic("DriftReactionChernoff: source and destination must be distinct");
  // Feet kept for this step size, or computed into the pool's buffers for
  // this step alone (a single step builds no table, but for dear feet,
  // which are kept from their first use).
  std::shared_ptr<const DriftFeet> kept;
  if (feet_cache) {
    kept = feet_cache->find(feet_key(tau));
    if (!kept) {
      QV_ASSIGN_OR_RETURN(const FootPlan plan, foot_plan(tau));
      if (dear_feet(plan)) {
        QV_ASSIGN_OR_RETURN(kept, feet_of(tau, 2));
      }
    }
  }
  EndSlopes slopes;
  if (kept) {
    slopes = kept_rows_slopes(kept->rows.data(), src, lines);
    QV_TRY(apply_feet(kept->rows.data(), src, dst, slopes));
  } else {
    if (lines != nullptr) {
      slopes = step_slopes(src, *lines);
    } else {
      QV_ASSIGN_OR_RETURN(slopes, afresh_step_slopes(tau, src));
    }
    QV_TRY(apply_unplanned(tau, src, dst, pool, slopes));
  }
  return slopes;
}

}  // namespace quorvane
