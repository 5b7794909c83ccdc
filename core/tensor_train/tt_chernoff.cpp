/*
 * Applies one Chernoff step of the separable generator to a tensor train, one axis at a time.
 * make_weights turns a shift in cells into four scaled cubic Lagrange weights and a periodic start
 * offset. at places those weights on the four nodes around each grid point. apply_axis_chernoff
 * sums the centre stencil and the two spread stencils over every mode fibre of one core into a
 * fresh array. TtChernoff::step runs that factor on each core, moves the reaction factor into core
 * 0 and the shared exponent through scale_core_by, then rounds the train.
 */
#include "tensor_train/tt_chernoff.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/step_range.hpp"
#include "tensor_train/tt_poll.hpp"
#include "tensor_train/tt_round.hpp"

namespace quorvane {

namespace {

// The double nearest 1/6, used as a factor.
constexpr double k6 = 0.16666666666666666;

// Four interpolation weights at the nodes first, first+1, first+2, first+3
// (periodic indices already reduced into [0, n)) of a fibre.
struct Stencil {
  std::size_t node[4];
  double w[4];
};

// Stencil of f~(x_j + u h) for every j: the cubic Lagrange weights on the nodes
// -1, 0, 1, 2 around floor(u), each times `scale`.  Returns the weights and
// the offset floor(u) - 1 reduced modulo n into [0, n).
bool make_weights(double u, double scale, std::size_t n, double (&w)[4], std::size_t& offset) {
  // A non-finite shift yields no weights; the caller then fills the core with NaN instead of using
  // the offset.
  if (!std::isfinite(u)) return false;
  const double p = std::floor(u);
  const double t = u - p;
  // Worked case t = 0: tm2 = -2 and two_mt = 2, so w = [0, scale, 0, 0], and a whole-cell shift
  // reads the grid value at floor(u) exactly.
  const double tm2 = t + -2.0;
  const double two_mt = -tm2;
  w[0] = ((two_mt * (t * (t - 1.0))) * k6) * scale;
  w[1] = ((tm2 * ((t - 1.0) * (t + 1.0))) * 0.5) * scale;
  w[2] = ((two_mt * (t * (t + 1.0))) * 0.5) * scale;
  w[3] = (((t - 1.0) * (t * (t + 1.0))) * k6) * scale;
  // floor(u) modulo n, exact for any finite double; then one cell back.
  const double nd = static_cast<double>(n);
  // Example u = -0.5, n = 8: p = -1, fmod gives -1, r = 7, base = 7 and offset = 6, so the nodes
  // are j-2 .. j+1 modulo 8.
  double r = std::fmod(p, nd);
  if (r < 0.0) r += nd;
  std::size_t base = static_cast<std::size_t>(r);
  if (base >= n) base = 0;  // r rounded up to n
  // Adding n before subtracting 1 keeps the unsigned value from wrapping when base is 0.
  offset = (base + n - 1) % n;
  return true;
}

Stencil at(std::size_t j, std::size_t n, const double (&w)[4], std::size_t offset) {
  Stencil s;
  for (int k = 0; k < 4; ++k) {
    s.node[k] = (j + offset + static_cast<std::size_t>(k)) % n;
    s.w[k] = w[k];
  }
  return s;
}

}  // namespace

double axis_spacing(double lo, double hi, std::size_t n) {
  return n >= 2 ? (hi - lo) / static_cast<double>(n - 1) : 1.0;
}

Status apply_axis_chernoff(TtCore& core, double drift, double spread, double h, WorkPoll& poll) {
  // With both shifts zero, all three terms sample f itself with weights summing to 1, so the
  // factor is the identity; `!(h > 0.0)` also catches a NaN spacing.
  if ((drift == 0.0 && spread == 0.0) || !(h > 0.0)) return ok_status();
  const std::size_t n = core.n, Rl = core.r_left, Rr = core.r_right;
  if (n == 0) return ok_status();
  const bool centred = drift == 0.0;
  double wc[4], wp[4], wm[4];
  std::size_t oc = 0, op = 0, om = 0;
  // Dividing by h turns the shifts into cells; 0.25 and 0.5 are the factor's weights for the
  // spread and centre terms.
  bool finite = make_weights((drift + spread) / h, 0.25, n, wp, op);
  finite = make_weights((drift - spread) / h, 0.25, n, wm, om) && finite;
  if (!centred) finite = make_weights(drift / h, 0.5, n, wc, oc) && finite;
  if (!finite) {
    core.data.assign(core.data.size(), std::numeric_limits<double>::quiet_NaN());
    return ok_status();
  }

  // Entries sit at data[(alpha*n + j)*Rr + beta]; writing into a separate `out` keeps every
  // stencil reading the unchanged G.
  const double* G = core.data.data();
  std::vector<double> out(core.data.size(), 0.0);
  GrainedTick grain(poll);
  for (std::size_t alpha = 0; alpha < Rl; ++alpha) {
    const double* g = G + alpha * n * Rr;
    for (std::size_t j = 0; j < n; ++j) {
      double* o = out.data() + (alpha * n + j) * Rr;
      const Stencil sp = at(j, n, wp, op);
      const Stencil sm = at(j, n, wm, om);
      if (centred) {
        const double* gj = g + j * Rr;
        // The centred case assigns; the drift case below accumulates onto the zero-initialised
        // output.
        for (std::size_t beta = 0; beta < Rr; ++beta) o[beta] = 0.5 * gj[beta];
      } else {
        const Stencil sc = at(j, n, wc, oc);
        for (int k = 0; k < 4; ++k) {
          const double* gk = g + sc.node[k] * Rr;
          for (std::size_t beta = 0; beta < Rr; ++beta) o[beta] += sc.w[k] * gk[beta];
        }
      }
      for (const Stencil* s : {&sp, &sm})
        for (int k = 0; k < 4; ++k) {
          const double* gk = g + s->node[k] * Rr;
          for (std::size_t beta = 0; beta < Rr; ++beta) o[beta] += s->w[k] * gk[beta];
        }
      // On an interrupt the function returns before the move, so this core keeps its old data,
      // while cores stepped earlier stay changed.
      if (grain.add(Rr)) QV_TRY(grain.flush());
    }
  }
  core.data = std::move(out);
  return ok_status();
}

void scale_core_by(TtCore& core, Pow2Factor factor, long long& exponent) {
  // Bringing the core near unit size first means the multiplication by the mantissa cannot
  // overflow, however large the factor's power of two.
  bring_near_unit(core.data, exponent);
  for (double& x : core.data) x *= factor.mantissa;
  exponent += factor.exponent;
}

Status TtChernoff::check_step(const std::vector<TtCore>& cores, double tau) const {
  for (std::size_t j = 0; j < cores.size() && j < a.size(); ++j) {
    const double h = axis_spacing(domain[j].first, domain[j].second, cores[j].n);
    const double root = std::sqrt(a[j] * tau);
    // Farthest sample in axis units: |b tau| plus the spread 2 sqrt(a tau).
    QV_TRY(check_step_reach(std::fabs(b[j] * tau) + (root + root), h));
  }
  return ok_status();
}

Status TtChernoff::step(std::vector<TtCore>& cores, double tau, long long& exponent, WorkPoll& poll) const {
  for (std::size_t j = 0; j < cores.size(); ++j) {
    const double h = axis_spacing(domain[j].first, domain[j].second, cores[j].n);
    const double root = std::sqrt(a[j] * tau);
    QV_TRY(apply_axis_chernoff(cores[j], b[j] * tau, root + root, h, poll));
  }
  // The reaction factor goes on core 0 only; an empty train skips it.
  if (!cores.empty()) scale_core_by(cores[0], pow2_reaction_factor(c, tau), exponent);
  return tt_round(cores, eps_round, exponent, poll);
}

}  // namespace quorvane
