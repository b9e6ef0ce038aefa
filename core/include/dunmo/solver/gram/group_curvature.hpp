// The group curvature behind the block solvers' steps: the step constants (top eigenvalue of
// each group's curvature, unweighted or for a weighted model), the eigendecompositions of exact
// group steps, and the curvature matrix X_g^T diag(w) X_g / n of one group.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::solver {

// Step constant of every group: L_g = ||X_g||_2^2 / n, the top eigenvalue of X_g^T X_g / n,
// exact for groups of up to kExactEigenMaxGroup members (a bound above it), the stored squared
// column norm over n for single columns, 0 for empty or all-zero groups (never updated).
// Sample weights are not taken into account.
Vector group_lipschitz_cache(const design::DesignMatrix& X, const Groups& groups);
inline constexpr std::size_t kExactEigenMaxGroup = 256;

// Eigendecompositions Q diag(d) Q^T of the groups' curvature H = X_g^T X_g / n, and H itself,
// for groups of 2 to kExactStepMaxGroup members. For least squares without sample weights that is
// the loss's exact Hessian over the group, and a group step with it minimises the objective over
// the group exactly (penalties with a norm_quadratic form) instead of taking one proximal step.
inline constexpr std::size_t kExactStepMaxGroup = 32;
// A group is centred (below) when some member's mean square exceeds this many times its
// variance.
inline constexpr double kMeanDominates = 10.0;
struct GroupEigen {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    IndexVector offset;         // per group: first entry of its values, or kNone
    IndexVector vector_offset;  // per group: first entry of its vectors
    Vector values;              // k entries per kept group
    Vector vectors;             // k x k column-major per kept group
    Vector grams;               // the curvature itself, k x k per kept group (as vectors)
    // An intercept column (a group of one column of ones) and its group, or kNone; its steps
    // apply where the penalty leaves that group unpenalized (the solver checks). A group whose
    // columns' means dominate their spread (uncentred data) is then kept with its centred curvature
    // H - m m^T, m its columns' means (k entries from mean_offset[g]); its steps move the intercept
    // with it: the unpenalized intercept's optimum given the group is explicit, and the pair's
    // problem in the group's coefficients has that curvature, where a group step alone moves along
    // the intercept's direction at the pace of the spread over the mean.
    std::size_t intercept = kNone;
    std::size_t intercept_group = kNone;
    IndexVector mean_offset;  // per group: first entry of its means, or kNone
    Vector means;
    bool has(std::size_t g) const { return g < offset.size() && offset[g] != kNone; }
    bool centred(std::size_t g) const { return g < mean_offset.size() && mean_offset[g] != kNone; }
};

// The step constants and, with `eigen`, the eigendecompositions above, from one curvature
// matrix per group.
struct GroupCurvature {
    Vector lipschitz;
    GroupEigen eigen;
};
GroupCurvature group_curvature_cache(const design::DesignMatrix& X, const Groups& groups,
                                     bool eigen);

// Whether a group step of `datafit` may use GroupEigen: least squares without sample weights.
bool exact_group_steps_apply(const datafit::Datafit& datafit);

// Curvature matrix of one group: X_g^T diag(w) X_g / n, k x k column-major for k members, with
// w the sample weights (ones when absent; n entries read). With `tied_samples` m > 0 (weights
// required), the curvature of the tied model (least_squares.hpp): minus
// sum_i a_i a_i^T / (n s_i), a_i = the w-weighted sum of sample i's rows of X_g, s_i its weights.
Matrix group_gram(const design::DesignMatrix& X, std::span<const std::size_t> members,
                  std::optional<VecView> w = std::nullopt, std::size_t tied_samples = 0);

// Step constant of every group for the weighted least-squares `model`, an upper bound of the
// largest eigenvalue of X_g^T diag(w) X_g / n: max_i w_i times the unweighted constant
// `unweighted[g]` (itself an upper bound) while that is within a factor 2 of the largest
// weighted column curvature, otherwise a bound of the eigenvalue itself (tight to rounding up
// to kExactEigenMaxGroup members, min(trace, Gershgorin) above).
Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted);
// The same for the groups listed in `which` only (the others' entries are 0).
Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted,
                                std::span<const std::size_t> which);

}  // namespace dunmo::solver
