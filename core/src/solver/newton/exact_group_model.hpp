// Exact curvature models (glm.hpp) in the block proximal-Newton path (internal): the group step
// constants of such a model, and a polish of a block-descent iterate by Newton's method on its
// support.
#pragma once

#include <optional>
#include <span>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/linalg/cholesky.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"

namespace dunmo::solver::detail {

// Step constant of every group in `which` for a curvature model: the top eigenvalue of its
// group curvature (a hair above, so rounding never leaves it below), the coordinate curvature
// for single members; the other entries 0.
Vector curvature_group_constants(const design::DesignMatrix& X,
                                 const datafit::CurvatureModel& model, const Groups& groups,
                                 std::span<const std::size_t> which);

// curvature_group_constants for the models of successive Newton steps: while a model's
// curvature is within a factor kReuseRatio of the one the constants were built for
// (CurvatureModel::curvature_ratio), they are rescaled by that factor instead of rebuilt
// (each group's curvature block costs a pass over its columns).
class CurvatureConstantsCache {
public:
    static constexpr double kReuseRatio = 1.25;
    Vector operator()(const design::DesignMatrix& X, const datafit::CurvatureModel& model,
                      const Groups& groups, std::span<const std::size_t> which);

private:
    Vector eta0_;  // the linear predictor of the model the constants were built for
    Vector lip0_;  // per group; NaN where not built
};

// The step constants of an exact model and the decompositions of its candidates' exact steps
// (model_group_eigen), from one curvature block per group, kept across the Newton steps and
// lambdas of a convex path: while a model's curvature is within a factor kReuseRatio of the one
// they were built for (CurvatureModel::curvature_ratio), both are rescaled by that factor, whose
// blocks majorize each group's curvature, so a group step on them still lowers the model (the
// sweeps read its own gradient). A decomposed group's constant is its top eigenvalue.
class ExactModelReuse {
public:
    static constexpr double kReuseRatio = 1.25;
    // The constants of the groups of `which` (0 elsewhere) and in `eigen` the decompositions of
    // those of `candidates`. Without `rescale` only the model they were built for reuses them.
    Vector operator()(const design::DesignMatrix& X, const datafit::CurvatureModel& model,
                      const Groups& groups, std::span<const std::size_t> which,
                      const ExactStepCandidates& candidates, bool rescale,
                      std::optional<GroupEigen>& eigen);

private:
    Vector eta0_;  // the linear predictor of the model they were built for
    Vector lip0_;  // per group; NaN where not built
    // per group: the factor its block carries over its curvature at eta0_ (1 where formed
    // there; kept blocks are scaled, their factor held within kReuseRatio)
    Vector inflation_;
    std::optional<GroupEigen> eigen0_;
};

// Newton's method on the model restricted to the non-zero groups among `working_groups`, for a
// penalty of the group norms alone (norm_derivatives): smooth there, so a few steps reach the
// minimizer that block descent approaches slowly on an ill-conditioned model (standardized
// real data: correlation across groups). Each step is a damped solve of the restricted
// system, kept only where model + penalty decreases and every group keeps more than half its
// norm (a group on its way to zero is left to block descent, which then checks the whole
// working set); it stops at a step below tol / 10. Other penalties (up to 400 columns) and
// supports of at least n columns (singular in the model alone, up to 800) are polished on the
// smooth piece of a penalty that has one (see the definition). b and r (the model's residual
// at b) move together; r is settled on return.
// The factor of a polish on the smooth piece, kept across the polishes of one model while
// their free members stay the same (the later polishes then cost no factor).
struct WidePolishFactor {
    IndexVector cols;
    linalg::SemidefiniteCholesky chol;
};
void polish_on_support(const design::DesignMatrix& X, const datafit::CurvatureModel& m,
                       const penalty::GroupPenalty& pen, const Groups& groups,
                       std::span<const std::size_t> working_groups, double tol, Vector& b,
                       Vector& r, WidePolishFactor* kept = nullptr);

}  // namespace dunmo::solver::detail
