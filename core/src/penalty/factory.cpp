// Penalty factories.
#include "dunmo/penalty/factory.hpp"

#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"

namespace dunmo::penalty {

// Each build moves the given weights into a new penalty, which takes the factory's stored
// parameters; the caller owns the returned pointer.
PenaltyPtr McpFactory::build(Vector weights) const {
    return std::make_unique<Mcp>(std::move(weights), lambda_, gamma_);
}

PenaltyPtr ScadFactory::build(Vector weights) const {
    return std::make_unique<Scad>(std::move(weights), lambda_, a_);
}

PenaltyPtr LassoFactory::build(Vector weights) const {
    // Lasso has no class of its own here: it is an ElasticNet built with 1.0 as its last
    // parameter.
    return std::make_unique<ElasticNet>(std::move(weights), lambda_, 1.0);
}

GroupPenaltyPtr GroupMcpFactory::build(Vector weights) const {
    return std::make_unique<GroupMcp>(std::move(weights), lambda_, gamma_);
}

GroupPenaltyPtr GroupLassoFactory::build(Vector weights) const {
    return std::make_unique<GroupLasso>(std::move(weights), lambda_);
}

}  // namespace dunmo::penalty
