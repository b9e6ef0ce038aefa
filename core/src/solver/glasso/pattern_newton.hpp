// Newton refinement of a graphical lasso's sparse precision on its nonzero pattern (used by the
// joint estimator's ADMM in solver/joint_glasso.cpp and the re-weighted MCP / SCAD estimator in
// reweighted.cpp).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/penalty/group_penalty.hpp"

namespace dunmo::solver::detail {

// The inverse of the symmetric matrix x (its upper triangle read) by one Cholesky factorization,
// exactly symmetric; empty unless every pivot is finite and positive (x positive definite).
// Sets *logdet when given.
std::optional<Matrix> pd_inverse(const Matrix& x, double* logdet = nullptr);

enum class Refined { kRefined, kKept, kNotPositiveDefinite };

// Caps of one refinement: pattern rounds, Newton steps per round, conjugate-gradient iterations
// per Newton step and in all (the last counted only by damped refinements), and the gradient on
// the pattern (relative to the largest n_k |S_k| entry) at which a pattern counts as solved: 0
// for rounding level.
struct RefineBudget {
    int rounds;
    int steps;
    std::size_t cg_per_step;
    std::size_t cg_total;
    double gradient_tol = 0.0;
};

// Refinement from near a solution: the joint estimator's at the ADMM's tolerance, the graphical
// lasso's where its sweeps stopped short of the optimality conditions. Quadratic convergence
// needs about three steps there: the caps bound the work by that of a couple of hundred ADMM
// iterations (at lambda 0 on rank-2 covariances with offset 1e-3 the larger kGlassoRefine
// finished no fit these did not).
inline constexpr RefineBudget kNearRefine{
    .rounds = 3, .steps = 10, .cg_per_step = 200, .cg_total = 0};
// Damped joint refinements (penalties with a concave piece; 4K products of p x p matrices per CG
// iteration, against K eigendecompositions per ADMM iteration: 1/50 of an iteration at p = 30).
// Measured from the iterate of 30 iterations on two halves of a standardized 30-feature data set
// at 0.05-0.06 lambda_max: 45-50 steps in 4 pattern rounds and 8 000 CG iterations to a
// stationary point whose precisions have 8x the iterate's largest eigenvalue.
inline constexpr RefineBudget kJointDampedRefine{
    .rounds = 8, .steps = 60, .cg_per_step = 200, .cg_total = 10000};

// The graphical MCP and SCAD (Newton steps on the penalty itself, and each re-weighting). A
// re-weighting's solution can lie far from the last one's (a slope that drops to zero frees an
// entry), and the pattern changes by one pair per step where pairs turn; on collinear data
// (breast_cancer standardized, condition number 1e5) the precision's entries reach the
// thousands and the conjugate gradients need hundreds of iterations a step (the joint
// estimator's caps, 60 steps and 10 000 iterations, failed there).
inline constexpr RefineBudget kGlassoRefine{
    .rounds = 8, .steps = 300, .cg_per_step = 2000, .cg_total = 200000};
// A re-weighting of the graphical MCP and SCAD: its solution only sets the next slopes and
// pattern (the Newton steps on the penalty itself finish at rounding level), so its patterns are
// solved to 1e-6 of the data's scale. The last Newton steps to rounding level took half the
// conjugate-gradient iterations of the re-weightings on a singular 150 x 150 correlation.
inline constexpr RefineBudget kReweightRefine{.rounds = kGlassoRefine.rounds,
                                              .steps = kGlassoRefine.steps,
                                              .cg_per_step = kGlassoRefine.cg_per_step,
                                              .cg_total = kGlassoRefine.cg_total,
                                              .gradient_tol = 1e-6};

// Refines Z (one precision matrix per population, S their covariances, n their sample counts)
// on its nonzero pattern; on kRefined, W holds the inverses of the refined matrices. `damped`
// for penalties with a concave piece or starts far from the solution. See the definition for
// what is accepted.
Refined refine_on_support(std::vector<Matrix>& Z, std::vector<Matrix>& W,
                          const std::vector<Matrix>& S, std::span<const double> n,
                          const penalty::GroupPenalty& pen, bool damped,
                          const RefineBudget& budget);

}  // namespace dunmo::solver::detail
