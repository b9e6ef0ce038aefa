// One Newton step of the block proximal-Newton path (internal): the inner solve of the step's
// penalized weighted least-squares model over the working groups (block descent, the Gram
// solve of a small stalled working set, or the loss's exact curvature model with a polish on
// the support), the re-weighted paths' extrapolation and the step's stationarity measure.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "dunmo/penalty/group_lla.hpp"
#include "solver/newton/exact_group_model.hpp"
#include "solver/newton/loss_checks.hpp"
#include "solver/newton/newton_step.hpp"
#include "solver/path/stationarity.hpp"
#include "solver/accel/lla_anderson.hpp"
#include "dunmo/penalty/lla_steps.hpp"

namespace dunmo::solver::detail {

using penalty::ReweightParams;

// The penalty of one Newton step, from the coefficients at its start and lambda.
using StepPenalty = std::function<penalty::GroupPenaltyPtr(VecView beta, double lambda)>;

// The exact steps' eigen cache of the last weighted model it was built for (weights w0), kept
// across the Newton steps of a path: while every weight w_i is within a factor kReuseRatio of
// w0_i, hi = max_i w_i / w0_i gives hi X_g^T diag(w0) X_g >= X_g^T diag(w) X_g, so the kept
// decompositions scaled by hi majorize each group's curvature, and a group step on them still
// lowers the model (it reaches the model's minimiser as the sweeps go on, its gradient being
// the model's own). Weights that fall keep the majorization, its steps only shorter: it is
// built again where some weight fell by more than kReuseFall or rose by more than kReuseRatio.
// A group it does not hold joins it, its block taken at w0 (a working set that grows).
struct ExactStepReuse {
    static constexpr double kReuseRatio = 1.25;
    static constexpr double kReuseFall = 2.0;
    Vector w0;
    std::optional<GroupEigen> eigen;
};

// The exact model's candidates: `candidates` and every group of 2 to kEveryExactMaxGroup
// members (fewer than n) where the path keeps their decompositions (ExactModelReuse), else to
// kExactModelMaxGroup. A proximal step per sweep leaves a group of correlated columns short of its
// minimiser: on the Cox group lasso over 2000 x 512 standardized AR(1) columns the exact steps
// halve the sweeps at groups of 8 to 64. Decomposed afresh at each Newton step, groups of 64 cost
// more than the sweeps they save (1.7x the path's time).
inline constexpr std::size_t kExactModelMaxGroup = 32;
inline ExactStepCandidates exact_model_candidates(const ExactStepCandidates& candidates,
                                                  const Groups& groups, std::size_t n_samples,
                                                  bool kept) {
    const std::size_t cap = kept ? kEveryExactMaxGroup : kExactModelMaxGroup;
    return every_group_candidates(candidates, groups, std::min(n_samples, cap + 1), false);
}

// The step of newton_loop (newton_loop.hpp) for group penalties (its members: newton_step.hpp).
struct GroupStep {
    const DesignMatrix& X;
    const WorkingColumns& Xw;  // the losses see the working groups' columns only
    const GlmDatafit& datafit;
    const Groups& groups;
    const CdConfig& cd;
    const StepPenalty& make_penalty;
    const Vector& unweighted;
    const IndexVector& working_groups;
    // u_j, the spread of column j (path/spreads.hpp): the step's size and stationarity are in
    // these units, the same at every column scale
    const Vector& spreads;
    // the path's state (path/stationarity.hpp): carried by a path, whose inner solves run to
    // its tolerance, tightened where a settled step is not stationary (see solve)
    NewtonPathState& state;
    double lambda = 0.0;
    penalty::GroupPenaltyPtr pen;
    // whether a short step settles only where the loss's own optimality conditions hold
    // (newton_loop)
    bool check_loss = true;
    // whether the solve leaves X beta of its solution as its residual gives it
    // (remember_solution), sparing the product the step's line search and the next step's
    // working response would take; the caller bounds the residuals' rounding by taking exact
    // products where it must (GroupScreen::check)
    bool reuse_products = false;
    // whether a screened lambda starts with probing rounds (screened_solve)
    bool probing = true;
    // re-weighted penalties: the pairs (start, target) of the lambda's Newton steps, each of
    // which is one re-weighting (null for a convex penalty)
    ReweightAnderson* reweighting = nullptr;
    const ReweightParams* params = nullptr;
    double outer_tol = 0.0;
    // convex penalties: the Newton loop's inner tolerance (forcing) and Anderson steps
    double forcing_tol = std::numeric_limits<double>::infinity();
    bool accelerate = false;
    // the loss's exact quadratic model of this Newton step, solved in place of the working
    // weights' model where the loss has one (its steps then converge quadratically)
    std::shared_ptr<const datafit::CurvatureModel> exact{};
    // the path's last exact model (kept past its lambda for its column copies), or null where
    // the path keeps none
    std::shared_ptr<const datafit::CurvatureModel>* last_exact = nullptr;
    // the groups whose steps may be exact under the step model's own curvature (an
    // ill-conditioned group, or one moved with the intercept), or null: proximal steps only
    const ExactStepCandidates* candidates = nullptr;
    // the inner solve's exact-step groups on the working weights' model (every_group_candidates
    // of `candidates`), or null: the inner solve takes those of `candidates`
    const ExactStepCandidates* solve_candidates = nullptr;
    // the groups whose steps are exact on the loss's exact model (exact_model_candidates), or
    // null: those of `candidates`
    const ExactStepCandidates* exact_candidates = nullptr;
    // the path's cache of the exact model's constants and decompositions (kept across models
    // for convex penalties, for one model for re-weighted ones; null: built for every model)
    ExactModelReuse* exact_reuse = nullptr;
    // the path's cache of those steps' decompositions (null: built for every model)
    ExactStepReuse* reuse = nullptr;
    // the columns' spreads about their means, the units of a centred group's stationarity
    // (null where no group is a centre candidate)
    const Vector* centred_spreads = nullptr;
    // the caller's columns (loss_checks.hpp), or null: the relative measures read there
    const CallerColumns* caller = nullptr;
    // the working weights' group constants, rescaled while the weights move little
    mutable WeightedConstantsCache weighted_constants{};
    // the exact model's group constants, rescaled while the model's curvature moves little
    mutable CurvatureConstantsCache exact_constants{};
    // the working group of each coefficient (one past the groups elsewhere), formed when
    // flat_past first asks
    mutable IndexVector owner{};

    // the path's choices for a lambda: a re-weighted penalty's extrapolation, or Anderson
    // steps over a convex penalty's Newton iterates
    void configure(const ReweightParams* reweighted, ReweightAnderson& accel, double outer) {
        if (reweighted) {
            reweighting = &accel;
            params = reweighted;
        }
        outer_tol = outer;
        accelerate = !reweighted;
    }
    void set_inner_tol(double t) { forcing_tol = t; }
    // (on any working set: a re-weighted penalty's inner problem is a weighted group lasso,
    // convex, so the exact model's flat directions past n columns leave it bounded; the working
    // weights' model had left Cox group MCP on 80 x 150 raw columns 0.2-13 lambda off at 10-23%
    // of its lambdas, its steps shrinking slowly on working sets of n columns and more)
    bool wants_exact_model() const { return true; }
    // (a new model takes over the last one's column copies, the last lambda's where this
    // lambda has had none yet)
    void set_exact_model(std::shared_ptr<const datafit::CurvatureModel> m) {
        const datafit::CurvatureModel* last =
            exact ? exact.get() : (last_exact ? last_exact->get() : nullptr);
        if (m && last) m->continue_from(*last);
        if (m && last_exact) *last_exact = m;
        exact = std::move(m);
    }
    // the model the inner solve minimizes, and its group step constants
    const datafit::Datafit& solved(const datafit::LeastSquares& model) const {
        if (exact) return *exact;
        return model;
    }
    // (`curvature_of`: the weighted curvatures of `model`'s groups, formed once for both)
    Vector constants(const datafit::LeastSquares& model,
                     const CurvatureOf* curvature_of = nullptr) const;
    // the exact model's constants from exact_reuse, and the decompositions of exact_candidates
    Vector exact_model_constants(std::optional<GroupEigen>& eigen) const;
    // the eigen cache of the solved model's exact group steps (model_group_eigen), or none;
    // `own`: the curvatures alone of `model` itself, never the exact model's
    std::optional<GroupEigen> step_eigen(const datafit::LeastSquares& model, const Vector& lip,
                                         bool own = false,
                                         const CurvatureOf* curvature_of = nullptr) const;
    // The step constants of the inner solve on `model` and the eigen cache of its exact
    // steps: with solve_candidates, each kept group's constant is the top eigenvalue of the
    // block just decomposed (see the definition)
    // The working weights' constants of the working groups, where the groups that take exact
    // steps only under solve_candidates have a bound that reads no column (see the definition)
    Vector working_constants(const datafit::LeastSquares& model,
                             const CurvatureOf& curvature_of) const;
    // The working groups' constants bounded as max_i w_i times their unweighted ones (a tied
    // model's stationarity test: its short steps need only be short)
    Vector tied_bound_constants(const datafit::LeastSquares& model) const;
    // max_i w_i / w0_i of the model's weights against the reuse cache's, where the weights
    // are within its factors, the groups the cache lacks joining it; NaN otherwise (a rebuild)
    double reuse_scale(const datafit::LeastSquares& model, const Vector& lip) const;
    Vector solve_constants(const datafit::LeastSquares& model, const CurvatureOf& curvature_of,
                           std::optional<GroupEigen>& eigen) const;
    bool outer_acceleration() const { return accelerate; }
    bool probes() const { return probing; }
    bool reweights() const { return params != nullptr; }
    void prepare(const Vector& beta) { pen = make_penalty(beta, lambda); }
    // the groups outside the working set are zero (they add no term). A re-weighted step is
    // judged on the nonconvex penalty itself, the objective the path minimizes: the surrogate
    // majorizes it up to a constant, so a step that lowers loss + surrogate lowers it too, and
    // an extrapolated step beyond the surrogate's minimizer can lower it further.
    double penalty_value(const Vector& b) const {
        if (params) return penalty::reweighted_penalty_value(*params, b, groups, lambda);
        return pen->partial_value(b, groups, working_groups);
    }
    // Whether the term of coefficient j's group stays as it is when b_j doubles, from that
    // term alone (none for a re-weighted step, judged on the whole penalty, or a coefficient
    // outside the working groups): a loss falling along column j then runs off (the Newton
    // loop's test, which otherwise reads the column).
    std::optional<bool> flat_past(std::size_t j, const Vector& beta, Vector& scratch) const;
    InnerSolve solve(const datafit::LeastSquares& model, const Vector& beta) const;
    // Block descent over the working groups on the solved model from beta (residual r);
    // where the working weights' model has not converged in a few sweeps and the working
    // columns are few, the rest of the sweep budget goes to the solve on their Gram.
    BlockCdResult block_solve(Vector beta, Vector r, const Vector& lip,
                              const datafit::LeastSquares& model, const CdConfig& cfg,
                              const GroupEigen* eigen) const;
    // Block descent on the exact model from beta, then, where it did not converge, the solve
    // on the model's Gram (at most n working columns) or else the polish on the support, and
    // block descent for the rest of the sweep budget.
    BlockCdResult exact_solve(Vector beta, Vector r, const Vector& lip, const CdConfig& cfg,
                              const GroupEigen* eigen) const;
    // A re-weighted step's target moved to an extrapolated point (see the definition).
    void extrapolate(InnerSolve& s, const Vector& beta) const;
    // the largest group change sqrt(sum_j u_j^2 (a_j - b_j)^2)
    double change(const Vector& a, const Vector& b, bool& nan) const {
        return max_group_change(a, b, groups, nan, &spreads);
    }
    // beta's distance from the optimality conditions of the loss's model over the working
    // groups (see distance)
    Distance stationarity(const datafit::LeastSquares& model, const Vector& beta) const {
        return distance(model, beta, nullptr);
    }
    // the same on the given model or (solved_lip: the inner solve's step constants) on the model
    // the inner solve minimizes, on the gradient scale only, there at the solve's own residual
    // where given (see the definition)
    Distance distance(const datafit::LeastSquares& model, const Vector& beta,
                      const Vector* solved_lip, const Vector* solved_residual = nullptr) const;
    // a group's exact step on m from beta in spread units, or none (see the definition)
    std::optional<double> exact_step_length(const GroupEigen& eigen, std::size_t g,
                                            const datafit::Datafit& m, const Vector& r,
                                            const Vector& beta) const;
};

}  // namespace dunmo::solver::detail
