// The conservative assembly and the anisotropic kernel's factors walk every
// node: they poll for an interrupt as they go, and end with the interrupted
// error once the hook asks to stop.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "interrupt_fixtures.hpp"
#include "multid/anisotropic_shift_nd.hpp"
#include "multid/conservative.hpp"

namespace quorvane {
namespace {

using testing::expect_completes_and_stops_at_a_poll;
using testing::SetupCase;
using testing::status_of;

// Far more nodes than the work between two polls.
constexpr std::size_t kNodes = 200000;

Grid1D<double> line(std::size_t n) { return Grid1D<double>::create(0.0, 1.0, n).value(); }

GridND<2> square(std::size_t side) {
  GridND<2> g;
  g.axes = {line(side), line(side)};
  g.interp = InterpKind::cubic_hermite();
  return g;
}

class MultidSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(MultidSetup, CompletesWithoutAHookAndStopsAtAPollUnderAStoppingHook) {
  expect_completes_and_stops_at_a_poll(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Builders, MultidSetup,
    ::testing::Values(
        SetupCase{"AssembleConservative",
                  [] {
                    return status_of(assemble_conservative_csr_1d(line(kNodes), std::vector<double>(kNodes, 1.0),
                                                                  std::nullopt));
                  }},
        SetupCase{"ConservativeFaces",
                  [] {
                    return status_of(ConservativeDiffusionChernoff::from_k_array(
                        line(kNodes), BoundaryPolicy<double>::clamp(), std::vector<double>(kNodes, 1.0), std::nullopt));
                  }},
        SetupCase{"ConservativeOperator",
                  [] {
                    // Faces built before the hook: only the operator's own passes poll here.
                    static const ConservativeDiffusionChernoff c =
                        ConservativeDiffusionChernoff::from_k_array(line(kNodes), BoundaryPolicy<double>::clamp(),
                                                                    std::vector<double>(kNodes, 1.0), std::nullopt)
                            .value();
                    return status_of(c.to_symmetric_operator());
                  }},
        SetupCase{"AnisotropicFactors",
                  [] {
                    return status_of(AnisotropicShiftChernoffND<2>::create(
                        square(450),
                        [](const std::array<double, 2>&) { return std::array<double, 4>{2.0, 0.5, 0.5, 1.0}; },
                        [](const std::array<double, 2>&, std::array<double, 2>&) {},
                        [](const std::array<double, 2>&) { return 0.0; }));
                  }}),
    testing::setup_case_name);

}  // namespace
}  // namespace quorvane
