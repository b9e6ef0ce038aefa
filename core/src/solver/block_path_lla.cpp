// Re-weighted group path driver.
#include "dunmo/solver/block_path_lla.hpp"

#include <cmath>

#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/solver/block_screening.hpp"
#include "dunmo/solver/converged_flags.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path.hpp"

namespace dunmo::solver {

namespace {

using Kind = ReweightParams::Kind;

IndexVector all_groups(std::size_t G) {
    IndexVector ws(G);
    for (std::size_t g = 0; g < G; ++g) ws[g] = g;
    return ws;
}

// Per-group coordinate weights gathered from per-feature ones, in member order.
std::vector<Vector> gather_coord_weights(VecView per_feature, const Groups& groups) {
    std::vector<Vector> out(groups.n_groups());
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        out[g].resize(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) out[g][k] = per_feature.at(members[k]);
    }
    return out;
}

}  // namespace

penalty::GroupPenaltyPtr lla_lambda_max_penalty(VecView weights, const ReweightParams& params,
                                                const Groups& groups) {
    // At beta = 0 every rule returns its base weights, so the first surrogate is the plain
    // group or sparse-group lasso; lambda_max is that problem's. An alpha outside [0, 1] is
    // reported by the weight rule at the first re-weighting, not here.
    if (params.sparse() && params.alpha >= 0.0 && params.alpha <= 1.0)
        return std::make_unique<penalty::SparseGroupLasso>(
            gather_coord_weights(params.coord_weights, groups), weights.to_vector(), 1.0,
            params.alpha);
    return std::make_unique<penalty::GroupLasso>(weights.to_vector(), 1.0);
}

double lla_lambda_max(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                      VecView weights, const ReweightParams& params, const Groups& groups) {
    return null_start(X, datafit, *lla_lambda_max_penalty(weights, params, groups), groups)
        .lambda_max;
}

penalty::GroupPenaltyPtr reweighted_surrogate(const ReweightParams& params, VecView beta,
                                              const Groups& groups, double lambda) {
    switch (params.kind) {
        case Kind::GroupMcp:
            return std::make_unique<penalty::GroupLasso>(
                penalty::surrogate_weights_group_mcp(beta, groups, params.group_weights, lambda,
                                                     params.shape),
                lambda);
        case Kind::GroupScad:
            return std::make_unique<penalty::GroupLasso>(
                penalty::surrogate_weights_group_scad(beta, groups, params.group_weights, lambda,
                                                      params.shape),
                lambda);
        case Kind::SparseGroupMcp:
        case Kind::SparseGroupScad: {
            penalty::SparseGroupWeights w =
                params.kind == Kind::SparseGroupMcp
                    ? penalty::surrogate_sparse_group_mcp(beta, groups, params.group_weights,
                                                          params.coord_weights, lambda,
                                                          params.shape, params.alpha)
                    : penalty::surrogate_sparse_group_scad(beta, groups, params.group_weights,
                                                           params.coord_weights, lambda,
                                                           params.shape, params.alpha);
            return std::make_unique<penalty::SparseGroupLasso>(
                std::move(w.coord_weights), std::move(w.group_weights), lambda, params.alpha);
        }
    }
    DUNMO_CHECK(false, "unknown re-weighting kind {}", static_cast<int>(params.kind));
    return nullptr;
}

BlockLlaPathResult solve_block_path_lla(const design::DesignMatrix& X,
                                        const datafit::Datafit& datafit,
                                        VecView lambda_max_weights, const ReweightParams& params,
                                        const Groups& groups, const BlockPathConfig& config,
                                        std::size_t max_outer, double outer_tol,
                                        ThreadPool* pool) {
    const std::size_t p = X.n_features();
    const std::size_t G = groups.n_groups();
    // a generated grid starts at the null model (free coefficients fitted) and its lambda_max
    std::optional<NullStart> start;
    if (!config.lambdas)
        start = null_start(X, datafit, *lla_lambda_max_penalty(lambda_max_weights, params, groups),
                           groups);
    std::vector<double> lambdas =
        config.lambdas ? (check_lambdas(*config.lambdas), *config.lambdas)
                       : lambda_grid(config.n_lambdas, start->lambda_max, config.lambda_min_ratio);
    const std::size_t L = lambdas.size();
    BlockLlaPathResult out;
    out.coefs = Matrix(L, p, Layout::RowMajor);
    const GroupCurvature curv = group_curvature_cache(X, groups, exact_group_steps_apply(datafit));
    const Vector& lip = curv.lipschitz;
    const GroupEigen* eigen = curv.eigen.offset.empty() ? nullptr : &curv.eigen;
    Vector beta(p, 0.0);
    // r: the residual at beta, handed from solve to solve; r_prev: r at the end of the previous
    // lambda (the strong rule's)
    Vector r = L > 0 ? datafit.init_residual(X, beta) : Vector{};
    Vector r_prev = r;
    double lam_prev = 0.0;

    for (std::size_t k = 0; k < L; ++k) {
        check_interrupt();
        const double lam = lambdas[k];
        std::size_t outer = 0, inner = 0, passes = 0, ws_size = G;
        bool converged = false;
        double objective = 0.0;
        if (max_outer > 0) {
            const double kkt_tol = block_kkt_tol(lam);
            const bool screen = config.screening != ScreeningRule::Off && k > 0 &&
                                (lam < lam_prev || std::isnan(lam) || std::isnan(lam_prev));
            for (std::size_t t = 1; t <= max_outer; ++t) {
                check_interrupt();
                const penalty::GroupPenaltyPtr pen = reweighted_surrogate(params, beta, groups, lam);
                // gap_safe acts as strong here: the surrogate changes between re-weightings
                IndexVector ws = screen ? block_strong_rule_screen(X, datafit, r_prev, *pen, beta,
                                                                   groups, lam, lam_prev)
                                        : all_groups(G);
                outer = t;
                const Vector beta_old = beta;
                BlockLambdaSolve s = solve_block_lambda(beta, std::move(r), ws, lip, X, datafit,
                                                        *pen, groups, config, lam, kkt_tol, pool,
                                                        eigen);
                r = std::move(s.residual);
                bool saw_nan = false;
                const double delta = max_group_change(beta, beta_old, groups, saw_nan);
                inner += s.iters;
                passes += s.passes;
                objective = s.objective;
                ws_size = ws.size();
                // NaN coefficients or a NaN objective (NaN data) never count as converged, nor
                // a re-weighting whose solve stopped short (a solve that cannot move moves
                // little)
                const bool done =
                    !saw_nan && !std::isnan(objective) && s.converged && delta < outer_tol;
                if (done || t == max_outer) r_prev = r;
                if (done) {
                    converged = true;
                    break;
                }
            }
        }
        // at lambda_max the null model is a solution: the first row is exactly that model
        const Vector* null_model = k == 0 && max_outer > 0 ? first_row_model(start) : nullptr;
        const Vector& row = null_model ? *null_model : beta;
        std::copy(row.begin(), row.end(), out.coefs.row(k).begin());
        out.outer_iters.push_back(outer);
        // a NaN lambda turns every threshold into a zero move: never a converged fit
        out.outer_converged.push_back(converged && !std::isnan(lam));
        out.inner_iters.push_back(inner);
        out.final_objs.push_back(objective);
        out.working_set_sizes.push_back(ws_size);
        out.kkt_passes.push_back(passes);
        lam_prev = lam;
    }
    out.lambdas = std::move(lambdas);
    withdraw_unmet(out, X, config.cd.max_iter > 0);
    return out;
}

}  // namespace dunmo::solver
