// Newton refinement of the joint graphical lasso's sparse iterate on its nonzero pattern (used by
// the ADMM in glasso_admm.cpp).
#pragma once

#include <span>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/penalty/group_penalty.hpp"

namespace dunmo::solver::detail {

enum class Refined { kRefined, kKept, kNotPositiveDefinite };

// Refines Z (one precision matrix per population, S their covariances, n their sample counts)
// on its nonzero pattern; on kRefined, W holds the inverses of the refined matrices. `damped`
// for penalties with a concave piece. See the definition for what is accepted.
Refined refine_on_support(std::vector<Matrix>& Z, std::vector<Matrix>& W,
                          const std::vector<Matrix>& S, std::span<const double> n,
                          const penalty::GroupPenalty& pen, bool damped);

}  // namespace dunmo::solver::detail
