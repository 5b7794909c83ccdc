// The operator constructors check and copy every entry of their arrays: they
// poll for an interrupt as they go, and end with the interrupted error once
// the hook asks to stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graph/graph.hpp"
#include "graph/laplacian.hpp"
#include "interrupt_fixtures.hpp"
#include "sparse/general_operator.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane {
namespace {

using testing::expect_completes_and_stops_at_a_poll;
using testing::SetupCase;
using testing::status_of;

// The three-point matrix of a path of far more nodes than the work between
// two polls.
const Laplacian<double>& path_matrix() {
  static const Laplacian<double> l = laplacian_from_graph(Graph<double>::path(200000).value(), false);
  return l;
}

class OperatorSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(OperatorSetup, CompletesWithoutAHookAndStopsAtAPollUnderAStoppingHook) {
  expect_completes_and_stops_at_a_poll(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, OperatorSetup,
    ::testing::Values(SetupCase{"Symmetric",
                                [] {
                                  const Laplacian<double>& l = path_matrix();
                                  return status_of(
                                      SymmetricOperator::from_csr(l.n_nodes, l.row_ptr, l.col_idx, l.vals, 1e-10));
                                }},
                      SetupCase{"General",
                                [] {
                                  const Laplacian<double>& l = path_matrix();
                                  return status_of(GeneralOperator::from_csr(l.n_nodes, l.row_ptr, l.col_idx, l.vals));
                                }}),
    testing::setup_case_name);

}  // namespace
}  // namespace quorvane
