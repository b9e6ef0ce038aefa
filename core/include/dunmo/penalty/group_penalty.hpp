// Group penalties, reached by block coordinate descent one group at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::penalty {

class GroupPenalty {
public:
    virtual ~GroupPenalty() = default;

    // penalty value at beta, summed over the groups in group order
    virtual double value(VecView beta, const Groups& groups) const = 0;
    // replaces z (the gathered members of group g, contiguous) by its proximal point, step t
    virtual void prox_group(std::size_t g, std::span<double> z, double t) const = 0;
    // per-group weights used for lambda_max and the KKT checks
    virtual VecView weights() const = 0;
};

using GroupPenaltyPtr = std::unique_ptr<const GroupPenalty>;
using GroupPenaltyBuilder = std::function<GroupPenaltyPtr(double lambda)>;

}  // namespace dunmo::penalty
