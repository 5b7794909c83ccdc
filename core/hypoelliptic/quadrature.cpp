#include "hypoelliptic/quadrature.hpp"

#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// Both solves converge for these fixed matrices; a failure would be an
// internal fault (the generator is covered by its own tests).
GaussRule built_or_panic(Result<GaussRule> r) {
  if (!r.ok()) panic("fixed quadrature rule failed to build");
  return std::move(r).value();
}

}  // namespace

const GaussRule& gauss_hermite_32() {
  static const GaussRule rule = built_or_panic(gauss_hermite(32));
  return rule;
}

const GaussRule& gauss_hermite_5() {
  static const GaussRule rule = built_or_panic(gauss_hermite(5));
  return rule;
}

const GaussRule& gauss_legendre_32() {
  static const GaussRule rule = built_or_panic(gauss_legendre(32, -1.0, 1.0));
  return rule;
}

namespace {

// The rules are made while the library is loaded, by one thread: a fork can
// then never copy one half made (a child would wait for its guard for ever).
[[maybe_unused]] const bool g_rules_at_load = (gauss_hermite_32(), gauss_hermite_5(), gauss_legendre_32(), true);

}  // namespace

}  // namespace quorvane
