// The group curvature behind the block solvers' steps: the step constants (top eigenvalue of
// each group's curvature, unweighted or for a weighted model), the eigendecompositions of exact
// group steps; the curvature matrix X_g^T diag(w) X_g / n of one group is group_gram.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>
#include <optional>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/centred.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/solver/gram/group_gram.hpp"

namespace dunmo::solver {

// Step constant of every group: L_g = ||X_g||_2^2 / n, the top eigenvalue of X_g^T X_g / n
// (a certified upper bound within about 1e-5 of it: linalg::psd_top_eigen_bound), the stored
// squared column norm over n for single columns, 0 for empty or all-zero groups (never
// updated). Sample weights are not taken into account.
Vector group_lipschitz_cache(const design::DesignMatrix& X, const Groups& groups);

// Curvature spectra whose smallest eigenvalue (plus the penalty's ridge) is at most this
// fraction of their top are treated as singular: the eigen step does not take them.
inline constexpr double kExactStepMinRatio = 1e-10;

// Eigendecompositions Q diag(d) Q^T of the groups' curvature H = X_g^T X_g / n, and H itself,
// for groups of 2 to kExactStepMaxGroup members (of any size where the columns' spreads differ
// by more than kIllConditioned or the group is centred, below). For least squares
// without sample weights that is the loss's exact Hessian over the group, and a group step with it
// minimises the objective over the group exactly (penalties with a norm_quadratic form) instead of
// taking one proximal step.
inline constexpr std::size_t kExactStepMaxGroup = 32;
// A group is centred (below) when some member is far from zero (design::far_from_zero, the
// rule the intake centres by).
// Whether column j of X is a column of ones (`ones`: n ones).
bool is_ones_column(const design::DesignMatrix& X, std::size_t j, const Vector& ones);
// A group whose top curvature is more than this many times its smallest diagonal entry is ill
// conditioned for the proximal step, which moves its low-curvature members by about
// grad / L_g each sweep: a sweep then moves them little although they are far from their
// optimum. Such groups take the exact step where the penalty has an L1-and-norm form; better
// conditioned ones keep the proximal step (standardized columns give at most 1 + |corr|).
inline constexpr double kIllConditioned = 10.0;
// Whether a group's curvature H (k x k, column-major) is ill conditioned for a proximal step
// with constant L: some diagonal entry below L / kIllConditioned.
bool ill_conditioned(const double* H, std::size_t k, double L);

struct GroupEigen {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    IndexVector offset;         // per group: first entry of its values, or kNone
    IndexVector vector_offset;  // per group: first entry of its vectors
    Vector values;              // k entries per kept group
    Vector vectors;             // k x k column-major per kept group
    Vector grams;               // the curvature itself, k x k per kept group (as vectors)
    // An intercept column (a group of one column of ones) and its group, or kNone; its steps
    // apply where the penalty leaves that group unpenalized (the solver checks). A group with a
    // column far from zero (a caller's own uncentred design: the intake centres such columns by
    // the same rule, design::far_from_zero) is then kept with its centred curvature
    // H - m m^T, m its columns' means (k entries from mean_offset[g]); its steps move the intercept
    // with it: the unpenalized intercept's optimum given the group is explicit, and the pair's
    // problem in the group's coefficients has that curvature, where a group step alone moves along
    // the intercept's direction at the pace of the spread over the mean.
    std::size_t intercept = kNone;
    std::size_t intercept_group = kNone;
    IndexVector mean_offset;  // per group: first entry of its means, or kNone
    Vector means;
    // the intercept's own curvature s (1 for a column of ones without weights): a centred group's
    // curvature is H - s m m^T, and its step d moves the intercept by -(rho / s + m.d)
    double intercept_curvature = 1.0;
    // the weighted model the cache was built for (model_group_eigen), or null: the unweighted
    // least-squares loss
    const datafit::Datafit* model = nullptr;
    // false: the curvature alone is kept (values and vectors empty), and an exact step is taken
    // by coordinate descent on it
    bool decomposed = true;
    // per group: whether values and vectors hold its eigendecomposition (not for a group too
    // near singular for the eigen step, kExactStepMinRatio: zeros in their place)
    std::vector<char> spectral;
    // true: a group with per-member L1 terms takes its exact step (coordinate descent on its
    // curvature) wherever it is kept, not only where it is ill conditioned; for caches whose
    // sweeps cost far more than the k x k descent (the exact curvature model's)
    bool exact_l1 = false;
    bool has(std::size_t g) const { return g < offset.size() && offset[g] != kNone; }
    bool has_spectrum(std::size_t g) const { return g < spectral.size() && spectral[g] != 0; }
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

// Whether a group step of `datafit` may use GroupEigen: least squares without sample weights,
// or the model a cache was built for.
bool exact_group_steps_apply(const datafit::Datafit& datafit, const GroupEigen* eigen = nullptr);

// The group of a column of ones on its own (the intercept column a caller appends), or
// GroupEigen::kNone.
std::size_t intercept_group(const design::DesignMatrix& X, const Groups& groups);

// Keeps group g's curvature H (k x k) in `eigen`: its eigendecomposition (unless
// eigen.decomposed is false, or H's diagonal spans more than 1 / kExactStepMinRatio: its
// eigenvalues then span more, and without a ridge the eigen step refuses them) and H itself; with
// `means` (k entries m, the members' curvature with the intercept over the intercept's own s =
// eigen.intercept_curvature), the centred curvature H - s m m^T and the means.
void keep_group_curvature(GroupEigen& eigen, std::size_t g, Matrix H,
                          std::span<const double> means = {});

// The model's curvature over the given design columns (k x k, column-major).
using CurvatureOf = std::function<Matrix(std::span<const std::size_t> cols)>;

// The groups whose exact steps a weighted model of this design may need, decided once from the
// unweighted columns: those of 2 to kExactStepMaxGroup members whose unweighted curvature is ill
// conditioned for a proximal step (top eigenvalue bound `unweighted[g]` over kIllConditioned
// times a column's own), larger ones where the columns' spreads also differ by more than
// kIllConditioned, and, with an intercept column, those with a column far from zero
// (design::far_from_zero).
// With `every` (every_group_candidates), the groups marked ill of 2 to every_max members take
// their exact steps whatever their weighted conditioning.
struct ExactStepCandidates {
    std::vector<char> ill, centre;  // per group
    std::size_t intercept = GroupEigen::kNone, intercept_group = GroupEigen::kNone;
    bool any = false;
    bool every = false;
    std::size_t every_max = 0;
};
ExactStepCandidates exact_step_candidates(const design::DesignMatrix& X, const Groups& groups,
                                          VecView unweighted);
// The largest group every_group_candidates marks on n samples. Where the decompositions are
// kept across Newton steps and give each group's minimiser at once (`kept`: convex penalties
// whose group term is a norm), fewer members than samples: a group's
// exact steps cost one decomposition of its k x k block, O(k^3), per kept model next to the
// O(n k^2) of the block itself and O(n k) of each sweep's gradient, and save most of the
// proximal sweeps (logistic, 2000 rows of standardized AR(1) columns, one group: 512 columns in
// half the time of proximal steps, 1024 in three quarters). From n members on the block is
// singular: the eigen step refuses it after paying for its decomposition (300 x 512: five times
// the time of proximal steps). Otherwise kEveryExactMaxGroup members at most: a re-weighted
// path decomposes every Newton step's model afresh (logistic group MCP, 2000 x 512, groups of
// 512: 3.5 times the time of proximal steps).
inline constexpr std::size_t kEveryExactMaxGroup = 256;
std::size_t every_exact_max_group(std::size_t n_samples, bool kept);
// The candidates with every group of 2 to every_exact_max_group(n_samples, kept) members marked
// (`every`): the inner solve of a weighted model (a Newton step's) then steps each such group to
// its exact minimiser under its block of the curvature, where one proximal step per sweep leaves
// a group of correlated columns short of it (standardized AR(1) columns, groups of 8: a third
// fewer Newton steps, a quarter of the sweeps). The block's eigendecomposition also gives the
// group's step constant, in place of the bound the proximal step needs.
ExactStepCandidates every_group_candidates(ExactStepCandidates candidates, const Groups& groups,
                                           std::size_t n_samples, bool kept);

// The eigen cache of a weighted quadratic model (a Newton step's) over its candidate groups
// among `which`, for block_cd's exact steps: a centre candidate whose columns' weighted means
// still dominate their weighted spread is kept centred (curvature with the intercept from
// `curvature_of`, intercept_curvature the intercept's own); another group where its curvature
// is ill conditioned for the step constant lipschitz[g]. Empty where none is kept. Without
// `decompose`, the curvatures alone (GroupEigen::decomposed).
std::optional<GroupEigen> model_group_eigen(const CurvatureOf& curvature_of, const Groups& groups,
                                            std::span<const std::size_t> which,
                                            const ExactStepCandidates& candidates,
                                            VecView lipschitz, const datafit::Datafit& model,
                                            bool decompose = true);

// Step constant of every group for the weighted least-squares `model`, an upper bound of the
// largest eigenvalue of X_g^T diag(w) X_g / n: max_i w_i times the unweighted constant
// `unweighted[g]` (itself an upper bound) while that is within a factor 2 of the largest
// weighted column curvature, otherwise a bound of the eigenvalue itself
// (linalg::psd_top_eigen_bound).
Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted);
// The same for the groups listed in `which` only (the others' entries are 0). `curvature_of`,
// where given, forms a group's weighted curvature in place of group_gram (a caller that keeps
// the blocks for its other uses of the same model).
Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted,
                                std::span<const std::size_t> which,
                                const CurvatureOf* curvature_of = nullptr);

// The step constants of weighted models that follow one another (the Newton steps of a path):
// with every weight w_i within a factor kReuseRatio of the weights w0 the constants were built
// for, L_g(w0) max_i (w_i / w0_i) still bounds the group's curvature (X_g^T diag(w) X_g is
// below max_i (w_i / w0_i) X_g^T diag(w0) X_g), so the constants are rescaled rather than
// rebuilt; groups first met since are built for w0. Past that factor (or for the tied models)
// they are built afresh, and w0 moves to the new weights.
class WeightedConstantsCache {
public:
    static constexpr double kReuseRatio = 1.25;
    // (`curvature_of`, where given, forms the current model's blocks where they are rebuilt)
    Vector operator()(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                      const Groups& groups, VecView unweighted, std::span<const std::size_t> which,
                      const CurvatureOf* curvature_of = nullptr);

private:
    Vector w0_;
    Vector lip0_;  // per group, for w0; NaN where not built
    IndexVector missing_;
};

}  // namespace dunmo::solver
