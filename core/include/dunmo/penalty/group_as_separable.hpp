// Group penalties whose groups are single coefficients (internal): the separable penalty they
// are, so the separable path's coordinate descent and bounded checks serve them.
#pragma once

#include <optional>

#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

// The group of each of the p coefficients when every group has exactly one member and no
// coefficient is in two groups; nothing otherwise. Coefficients in no group map to
// static_cast<std::size_t>(-1).
std::optional<IndexVector> single_member_groups(const Groups& groups, std::size_t p);

// `pen` (over single-member groups, `group_of` from single_member_groups) as a separable
// penalty; groups and group_of must outlive it.
PenaltyPtr as_separable(GroupPenaltyPtr pen, const Groups& groups, const IndexVector& group_of);

// as_separable(builder(lambda), groups, group_of) at each lambda, the coordinate weights mapped
// once (a group penalty's weights do not depend on lambda); builder, groups and group_of must
// outlive it.
PenaltyBuilder separable_builder(const GroupPenaltyBuilder& builder, const Groups& groups,
                                 const IndexVector& group_of);

}  // namespace dunmo::penalty
