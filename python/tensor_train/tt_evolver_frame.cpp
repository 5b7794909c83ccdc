/*
 * Converts and checks the constructor and evolve arguments shared by the tensor-train evolvers.
 * read_separable_coefficients converts the arguments in signature order, then checks each value.
 * Callers then run check_separable_lengths, so a bad value is reported before a length mismatch.
 * The evolve helpers check the scalar arguments and the reaction factor. Each helper returns its
 * first failure as an error whose message starts with the class or method name.
 */
#include "tensor_train/tt_evolver_frame.hpp"

#include <algorithm>

#include "foundation/core_error.hpp"
#include "module/convert.hpp"

namespace quorvane::py {

namespace {

// Adds no separator itself, so every caller writes the ": " at the start of rest.
std::string prefixed(const char* cls, const std::string& rest) { return std::string(cls) + rest; }

// Example: indexed("TtEvolver", "a", 2, " must be finite >= 0") gives "TtEvolver: a[2] must be
// finite >= 0".
std::string indexed(const char* cls, const char* what, std::size_t i, const char* after) {
  return prefixed(cls, std::string(": ") + what + "[" + format_integer(i) + "]" + after);
}

}  // namespace

PyResult<SeparableCoefficients> read_separable_coefficients(const Args& args, const SeparableArgPositions& at,
                                                            const char* cls) {
  SeparableCoefficients k;
  QV_PY_ASSIGN(k.a, f64_sequence_arg(args, at.a));
  QV_PY_ASSIGN(k.b, f64_sequence_arg(args, at.b));
  QV_PY_ASSIGN(k.c, args.f64(at.c));
  // Coupling is converted only to check that it is a tuple, and the result is dropped. Its place
  // between c and dom_min keeps argument errors in signature order.
  if (at.coupling != kNoCoupling) QV_PY_TRY(extract_tuple_arg(args, at.coupling));
  QV_PY_ASSIGN(const std::vector<double> lo, f64_sequence_arg(args, at.dom_min));
  QV_PY_ASSIGN(const std::vector<double> hi, f64_sequence_arg(args, at.dom_max));
  QV_PY_ASSIGN(k.eps_round, args.f64(at.eps_round));
  // The lengths are kept because domain holds only as many pairs as the shorter list, and
  // check_separable_lengths has to name that list.
  k.dom_min_len = lo.size();
  k.dom_max_len = hi.size();

  // The value checks run in a fixed order: empty a, then c or eps_round, then a, b and the domain
  // by index; the first failure is returned.
  if (k.a.empty()) return make_py_error(ReportKind::GridMismatch, prefixed(cls, ": axis list is empty"));
  if (!std::isfinite(k.c) || !std::isfinite(k.eps_round))
    return make_py_error(ReportKind::NanInf, prefixed(cls, ": c or eps_round is non-finite"));
  for (std::size_t i = 0; i < k.a.size(); ++i)
    if (!(k.a[i] >= 0.0) || !std::isfinite(k.a[i]))
      return make_py_error(ReportKind::NanInf, indexed(cls, "a", i, " must be finite >= 0"));
  for (std::size_t i = 0; i < k.b.size(); ++i)
    if (!std::isfinite(k.b[i])) return make_py_error(ReportKind::NanInf, indexed(cls, "b", i, " is non-finite"));
  // Pairs are formed only up to the shorter list; surplus bounds are never read. The length of b
  // is left to check_separable_lengths.
  const std::size_t pairs = std::min(lo.size(), hi.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (!(std::isfinite(lo[i]) && std::isfinite(hi[i]) && lo[i] < hi[i]))
      return make_py_error(ReportKind::NanInf, indexed(cls, "domain", i, " invalid"));
    k.domain.emplace_back(lo[i], hi[i]);
  }
  return k;
}

PyResult<void> check_separable_lengths(const SeparableCoefficients& k, const char* cls) {
  const std::size_t d = k.a.size();
  // The domain pairs run to the shorter bound list (a surplus upper bound is
  // accepted): that list is the one named.
  const bool min_shorter = k.dom_min_len <= k.dom_max_len;
  const std::pair<const char*, std::size_t> lengths[] = {
      {"b", k.b.size()}, {min_shorter ? "dom_min" : "dom_max", min_shorter ? k.dom_min_len : k.dom_max_len}};
  for (const auto& [name, len] : lengths) {
    if (len == d) continue;
    return make_py_error(ReportKind::GridMismatch, prefixed(cls, std::string(": ") + name + " has " +
                                                                 format_counted(len, "value", "values") +
                                                                 "; a has " + format_integer(d) + " (one per axis)"));
  }
  return {};
}

PyResult<double> check_evolve_args(double t_final, std::size_t n_steps, std::size_t evolver_ndim,
                                   std::size_t state_ndim, const char* where) {
  // Checked first, so the division below never sees zero.
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, prefixed(where, ": n_steps must be >= 1"));
  // NaN fails the >= test, and +inf fails the isfinite test.
  if (!(t_final >= 0.0) || !std::isfinite(t_final))
    return make_py_error(ReportKind::OutOfDomain, prefixed(where, ": t_final must be finite >= 0"));
  if (evolver_ndim != state_ndim)
    return make_py_error(ReportKind::OutOfDomain,
                         prefixed(where, ": state has " + format_counted(state_ndim, "axis", "axes") + "; this evolver takes " +
                                             format_integer(evolver_ndim)));
  // A t_final of 0 gives tau = 0, which is accepted.
  return t_final / static_cast<double>(n_steps);
}

PyResult<void> check_reaction_factor(double factor, const char* where) {
  // Written as !(factor > 0.0), so a NaN factor is refused along with 0 and negative factors.
  if (!(factor > 0.0))
    return make_py_error(ReportKind::OutOfDomain, prefixed(where, ": reaction factor 1 + c*tau must be > 0"));
  return {};
}

}  // namespace quorvane::py
