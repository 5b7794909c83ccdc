/*
 * Checks how classify_core_error turns each CoreError form into a report whose text is a bracketed
 * kind followed by the message, and that report_kind_name names all eight kinds. A domain
 * violation carrying a non-finite value becomes NanInf with the value appended; otherwise the
 * message's words decide between GridMismatch and OutOfDomain. Length mismatches report
 * GridMismatch. Refusals take their kind from the Refused tag and fill {a} to {e} with the numbers
 * in order. The CFL, convergence, Magnus and adaptive forms print their numbers in a short
 * exponent form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/error_kind.hpp"

namespace quorvane {
namespace {

// Used both positive and negated, so both signs of infinity are checked in the printed text.
constexpr double kInf = std::numeric_limits<double>::infinity();

// id names the generated test; expected is the full report text, kind tag included.
struct KindCase {
  const char* id;
  CoreError error;
  std::string expected;
};

class ClassifyCoreError : public ::testing::TestWithParam<KindCase> {};

// The whole text is compared, so both the kind and the number formatting are checked at once.
TEST_P(ClassifyCoreError, KindAndMessage) {
  EXPECT_EQ(classify_core_error(GetParam().error).text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyCoreError,
    ::testing::Values(
        KindCase{"inf_value", CoreError::domain_violation("xmin must be finite", kInf),
                 "[NanInf] xmin must be finite: inf"},
        KindCase{"neg_inf_value", CoreError::domain_violation("xmax must be finite", -kInf),
                 "[NanInf] xmax must be finite: -inf"},
        // A non-finite value wins over the grid-word test.
        KindCase{"nan_value", CoreError::domain_violation("t must be finite and >= 0", std::nan("")),
                 "[NanInf] t must be finite and >= 0: NaN"},
        KindCase{"grid_word_xmin", CoreError::domain_violation("xmin must be < xmax", 3.0),
                 "[GridMismatch] xmin must be < xmax"},
        KindCase{"grid_inside_word", CoreError::domain_violation("n_grid must be >= 4", 3.0),
                 "[GridMismatch] n_grid must be >= 4"},
        KindCase{"n_must_inside_word", CoreError::domain_violation("c_reaction must be finite and >= 0", -1.0),
                 "[GridMismatch] c_reaction must be finite and >= 0"},
        // The length form is a grid mismatch whatever its name says.
        KindCase{"length", CoreError::length_mismatch("u0", 64, 65),
                 "[GridMismatch] u0 has 64 values; the grid has n = 65 nodes"},
        KindCase{"length_one", CoreError::length_mismatch("c", 1, 8),
                 "[GridMismatch] c has 1 value; the grid has n = 8 nodes"},
        KindCase{"length_2d", CoreError::length_mismatch("buf", 63, 8, 8),
                 "[GridMismatch] buf has 63 values; the grid has 8 x 8 = 64 nodes"},
        KindCase{"length_3d", CoreError::length_mismatch("buf", 0, 100000000, 100000000, 10000),
                 "[GridMismatch] buf has 0 values; the grid has 100000000 x 100000000 x 10000 = 1e20 nodes"},
        // The pattern form: the numbers filled in, the kind as given whatever
        // the words or the numbers say.
        KindCase{"refusal_counts",
                 CoreError::refusal(Refused::Value,
                                    "indices has {a|entry|entries} and data has {b|entry|entries}; both need "
                                    "indptr[{c}] = {d}",
                                    1, 2, 3, 2),
                 "[OutOfDomain] indices has 1 entry and data has 2 entries; both need indptr[3] = 2"},
        KindCase{"refusal_sizes", CoreError::refusal(Refused::Sizes, "n = {a}; it needs at least 4 nodes", 3),
                 "[GridMismatch] n = 3; it needs at least 4 nodes"},
        KindCase{"refusal_non_finite",
                 CoreError::refusal(Refused::NonFinite, "data[{a}] = {b}; every entry must be finite", 7,
                                    -kInf),
                 "[NanInf] data[7] = -inf; every entry must be finite"},
        KindCase{"refusal_value_not_finite", CoreError::refusal(Refused::Value, "the grid has x = {a}", std::nan("")),
                 "[OutOfDomain] the grid has x = NaN"},
        KindCase{"refusal_last_fields", CoreError::refusal(Refused::Value, "{e}, {d}, {c|value|values}", 0, 0, 0.5, -1, 2),
                 "[OutOfDomain] 2, -1, 0.5 values"},
        KindCase{"capital_grid_does_not_count", CoreError::domain_violation("Grid too small", 1.0),
                 "[OutOfDomain] Grid too small"},
        KindCase{"plain_domain", CoreError::domain_violation("t must be finite and >= 0", -1.0),
                 "[OutOfDomain] t must be finite and >= 0"},
        KindCase{"underresolved", CoreError::grid_underresolved(128, 1.25),
                 "[BoundaryFailure] grid under-resolved: shift/dx = 1.250, suggested N >= 128"},
        KindCase{"convergence", CoreError::convergence_failed(0.5, 10),
                 "[ConvergenceFailed] convergence failed: last_residual = 5.000e-1, max_iter = 10"},
        KindCase{"unsupported", CoreError::unsupported("linear interpolation"),
                 "[Unsupported] feature not supported in this build: linear interpolation"},
        KindCase{"cfl", CoreError::cfl_violated(1.0, 0.25, 2.0),
                 "[CflViolated] CFL violated for truncated-exp K=4: tau = 1.000e0, dx\u00b2 = 2.500e-1, "
                 "\u2016a\u2016_\u221e = 2.000e0 (need 2\u00b7tau\u00b7\u2016a\u2016_\u221e < dx\u00b2)"},
        KindCase{"cfl_step_ratio", CoreError::cfl_step_ratio("zeta-4 rung", 0.01, 0.0025, 1.0, 2.675),
                 "[CflViolated] CFL violated for zeta-4 rung: tau = 1.000e-2, dx\u00b2 = 2.500e-3, "
                 "\u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 2.675)"},
        KindCase{"cfl_step_ratio_passing",
                 CoreError::cfl_step_ratio_passing("Smolyak sparse-grid step", 0.0625, 0.0625, 1.0, 0.63, 0.006201),
                 "[CflViolated] CFL violated for Smolyak sparse-grid step: tau = 6.250e-2, dx\u00b2 = 6.250e-2, "
                 "\u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 0.63; "
                 "tau <= 6.201e-3 passes)"},
        KindCase{"cfl_step_limit", CoreError::cfl_step_limit("a chart step (its condition)", 100.0, 1.959),
                 "[CflViolated] CFL violated for a chart step (its condition): tau = 1.000e2 (tau <= 1.959e0 passes)"},
        // A refused step that four digits would show as the passing one is
        // shown with the digits that tell them apart.
        KindCase{"cfl_step_limit_close", CoreError::cfl_step_limit("a chart step (its condition)", 5.0000001, 5.0),
                 "[CflViolated] CFL violated for a chart step (its condition): tau = 5.0000001e0 (tau <= 5.000e0 "
                 "passes)"},
        KindCase{"cfl_step_limit_rounds_up", CoreError::cfl_step_limit("a chart step (its condition)", 1.95949, 1.959),
                 "[CflViolated] CFL violated for a chart step (its condition): tau = 1.9595e0 (tau <= 1.959e0 "
                 "passes)"},
        KindCase{"cfl_step_limit_steps", CoreError::cfl_step_limit("a chart step (its condition)", 0.5, 0.06126, 9),
                 "[CflViolated] CFL violated for a chart step (its condition): tau = 5.000e-1 (tau <= 6.126e-2 "
                 "passes; n_steps >= 9)"},
        KindCase{"cfl_step_ratio_min", CoreError::cfl_step_ratio_min("zeta-8 rung", 0.0, 0.0025, 1.0, 0.6),
                 "[CflViolated] CFL violated for zeta-8 rung: tau = 0.000e0, dx\u00b2 = 2.500e-3, "
                 "\u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx >= 0.6)"},
        KindCase{"adaptive_rejected", CoreError::adaptive_step_rejected(0.1, 0.2, 3),
                 "[ConvergenceFailed] adaptive PI: step rejected after 3 substeps; last_tau = 1.000e-1, "
                 "last_err = 2.000e-1 (increase tol_rel/tol_abs or reduce t)"},
        KindCase{"unsupported_operation", CoreError::unsupported_operation("evolve on a frozen state"),
                 "[OutOfDomain] unsupported operation: evolve on a frozen state"},
        KindCase{"magnus_radius", CoreError::out_of_magnus_radius(1.0, 2.0),
                 "[OutOfDomain] Magnus convergence radius violated: tau = 1.000e0 times the bound on the "
                 "spectral radius 2.000e0 is 2.000e0 >= pi/2 (tau <= 7.853e-1 passes: more steps, or a "
                 "tighter bound)"},
        KindCase{"var_coef", CoreError::var_coef_out_of_class("rank too high"),
                 "[OutOfDomain] rank too high"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.id); });

// Each kind's name must match the word that appears inside the brackets of the report texts above.
TEST(ReportKindName, AllEightKinds) {
  const ReportKind kinds[] = {ReportKind::GridMismatch,    ReportKind::NanInf,      ReportKind::OutOfDomain,
                              ReportKind::BoundaryFailure, ReportKind::CflViolated, ReportKind::ConvergenceFailed,
                              ReportKind::Unsupported,     ReportKind::Panic};
  const char* names[] = {"GridMismatch", "NanInf",           "OutOfDomain", "BoundaryFailure",
                         "CflViolated",  "ConvergenceFailed", "Unsupported", "Panic"};
  // 8 is the length of both arrays, which are read in step by index, so a new kind needs an entry
  // in each and a new bound.
  for (int k = 0; k < 8; ++k) EXPECT_STREQ(report_kind_name(kinds[k]), names[k]);
}

}  // namespace
}  // namespace quorvane
