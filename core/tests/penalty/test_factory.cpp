// The penalty factories build their penalties over the weights they are given.
#include <gtest/gtest.h>

#include "dunmo/groups.hpp"
#include "dunmo/penalty/factory.hpp"

using namespace dunmo;

TEST(PenaltyFactories, BuildPenaltiesOverTheGivenWeights) {
    const Vector w{1.0, 0.0, 2.0};
    const auto lasso = penalty::LassoFactory(0.5).build(w);
    EXPECT_EQ(lasso->weights().to_vector(), w);
    // The lasso prox soft-thresholds by t·lambda·w_j: with t = 1, lambda 0.5 and weight 1 the
    // threshold is 0.5, so 3.0 becomes 2.5.
    EXPECT_DOUBLE_EQ(lasso->prox_coord(0, 3.0, 1.0), 2.5);
    // Weight 0 gives a zero threshold, so z stays 3.0.
    EXPECT_DOUBLE_EQ(lasso->prox_coord(1, 3.0, 1.0), 3.0);
    EXPECT_DOUBLE_EQ(penalty::LassoFactory(0.0).build(w)->prox_coord(2, -1.5, 2.0), -1.5);
    const auto mcp1 = penalty::McpFactory(0.5, 3.0).build(w);
    const auto mcp2 = penalty::McpFactory(0.5, 3.0).build(w);
    EXPECT_EQ(mcp1->weights().to_vector(), w);
    EXPECT_EQ(mcp1->value(Vector{0.3, 1.0, -0.2}), mcp2->value(Vector{0.3, 1.0, -0.2}));
    EXPECT_EQ(penalty::ScadFactory(0.5, 1.5).build(w)->weights().to_vector(), w);  // no a check
    // With no weights and no coefficients there is nothing to sum, so the value is 0.
    EXPECT_EQ(penalty::McpFactory(0.5, 3.0).build(Vector{})->value(Vector{}), 0.0);
    const Groups groups = Groups::contiguous_blocks(4, 2);
    const auto gl = penalty::GroupLassoFactory(0.5).build(Vector{1.0, 2.0});
    // The blocks are {0,1} and {2,3}, with norms 5 and 1. With weights 1 and 2 the value is
    // 0.5·1·5 + 0.5·2·1.
    EXPECT_DOUBLE_EQ(gl->value(Vector{3.0, 4.0, 0.0, 1.0}, groups), 0.5 * 5.0 + 0.5 * 2.0);
    const auto gm = penalty::GroupMcpFactory(0.5, 3.0).build(Vector{1.0, 2.0});
    EXPECT_EQ(gm->weights().to_vector(), (Vector{1.0, 2.0}));
}
