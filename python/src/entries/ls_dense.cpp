// Dense least-squares functions: the single-lambda MCP and SCAD fits and the scalar MCP, SCAD
// and elastic-net paths. The paths centre x and y for the intercept (and scale x under
// standardize_x), at their weighted means when sample weights are given.
#include <cmath>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "entries/families.hpp"
#include "lib/design_args.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/penalties.hpp"
#include "lib/responses.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

using datafit::LeastSquares;
using design::DenseMatrix;

// ---- one lambda ---------------------------------------------------------------------------

Ref single_lambda(const Args& args, ScalarPenalty form) {
    const MatrixView x = args.array2("x");
    const VecView y = args.array1("y");
    const double lambda = args.real("lambda_");
    const double shape = args.real(shape_name(form));
    const std::optional<VecView> weights = args.opt_array1("weights");
    const std::size_t max_iter = args.count("max_iter");
    const double tol = args.real("tol");
    const std::size_t n = x.rows, p = x.cols;

    check_length("y", y.size(), "n_samples", n);
    // Longer weights are accepted (the surplus is never read); shorter ones would be read past
    // their end.
    if (weights && weights->size() < p)
        throw ValueError(
            format("weights length {} is shorter than n_features {}", weights->size(), p));
    solver::check_lambda(lambda);

    const DenseMatrix X(x.copy(Layout::ColMajor));
    Vector w(p, 1.0);
    if (weights)
        for (std::size_t j = 0; j < p; ++j) w[j] = (*weights)[j];
    const LeastSquares loss(y.to_vector());
    const solver::CdConfig config{.acceleration = 5, .max_iter = max_iter, .tol = tol};

    solver::CdSolveResult fit;
    if (form == ScalarPenalty::Mcp)
        fit = solver::cd_solve(X, loss, penalty::Mcp(std::move(w), lambda, shape), config);
    else
        fit = solver::cd_solve(X, loss, penalty::Scad(std::move(w), lambda, shape), config);

    Dict info;
    info.set("iter", to_python(std::uint64_t{fit.iters}));
    info.set("converged", to_python_bool(fit.converged));
    info.set("final_obj", to_python(fit.objective));
    Ref info_obj = info.take();
    Ref coefs = to_numpy(std::move(fit.beta));
    return make_tuple({&coefs, &info_obj});
}

Ref solve_mcp_ls(const Args& args) { return single_lambda(args, ScalarPenalty::Mcp); }
Ref solve_scad_ls(const Args& args) { return single_lambda(args, ScalarPenalty::Scad); }

// ---- scalar paths -------------------------------------------------------------------------

// Checks the options in order, prepares the data by the intercept convention, fits the path
// and returns (coefs, intercepts, lambdas, info).
Ref build_path_outputs(const Args& args, ScalarPenalty form, double shape) {
    const MatrixView x = args.array2("x");
    const VecView y = args.array1("y");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");
    const std::size_t n = x.rows, p = x.cols;

    const std::optional<Vector> weights = read_opt_vector(args, "weights", p, "n_features");
    std::optional<Vector> sample_weights = read_opt_vector(args, "sample_weights", n, "n_samples");
    if (sample_weights) check_sample_weights(*sample_weights);
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));
    if (sample_weights && standardize_x)
        throw ValueError(
            "sample_weights with standardize_x=True is not yet supported; standardize X yourself "
            "before fitting (or fit with standardize_x=False)");
    check_length("y", y.size(), "n_samples", n);

    const solver::PathConfig config = path_config(args, screening);

    if (!sample_weights) {
        // centering convention: fit on centred (and possibly scaled) data, map back after
        StandardizedData data = centre(x, y, fit_intercept, standardize_x);
        Vector w = weights.value_or(Vector(p, 1.0));
        if (data.stats.x_scale) divide_by_scales(w, *data.stats.x_scale);
        Vector rw = ridge_weights(w, data.stats.x_scale);
        const DenseMatrix X(std::move(data.x));
        const LeastSquares loss(std::move(data.y));
        return centred_result(
            solver::solve_cd_path(X, loss, scalar_penalty(form, std::move(w), shape, std::move(rw)),
                                  config),
            data.stats);
    }
    // With sample weights s the intercept is fitted by centring x and y at their weighted
    // means (the weighted loss at its best intercept is the weighted loss of the centred data):
    // a column far from zero beside a column of ones would crawl. Weights summing to zero
    // keep the unpenalized column of ones, split off afterwards.
    const Vector& s = *sample_weights;
    double s_sum = 0.0;
    for (double v : s) s_sum += v;
    const bool centred = fit_intercept && s_sum > 0.0 && std::isfinite(s_sum);
    Matrix xm = fit_intercept && !centred ? append_intercept_column(x) : x.copy(Layout::ColMajor);
    Vector yv = y.to_vector();
    Vector x_mean(p, 0.0);
    double y_mean = 0.0;
    if (centred) {
        // weighted means sum_i s_i v_i / sum_i s_i, then v -= mean
        for (std::size_t j = 0; j < p; ++j) {
            double* c = xm.data() + j * n;
            double a = 0.0;
            for (std::size_t i = 0; i < n; ++i) a += s[i] * c[i];
            x_mean[j] = a / s_sum;
            for (std::size_t i = 0; i < n; ++i) c[i] -= x_mean[j];
        }
        for (std::size_t i = 0; i < n; ++i) y_mean += s[i] * yv[i];
        y_mean /= s_sum;
        for (double& v : yv) v -= y_mean;
    }
    const DenseMatrix X(std::move(xm));
    const LeastSquares loss(std::move(yv), std::move(*sample_weights));
    Vector w = penalty_weights(weights, p, fit_intercept && !centred);
    solver::CdPathResult fit =
        solver::solve_cd_path(X, loss, scalar_penalty(form, std::move(w), shape), config);
    Dict info;
    set_info(info, fit);
    info.set("sample_weights", to_python_bool(true));
    if (centred) {
        // the intercepts mean_s(y) - mean_s(x) . beta, as a last column of the path
        const std::size_t L = fit.coefs.rows();
        Matrix path(L, p + 1, Layout::RowMajor);
        for (std::size_t k = 0; k < L; ++k) {
            double icpt = y_mean;
            for (std::size_t j = 0; j < p; ++j) {
                path(k, j) = fit.coefs(k, j);
                if (fit.coefs(k, j) != 0.0) icpt -= x_mean[j] * fit.coefs(k, j);
            }
            path(k, p) = icpt;
        }
        fit.coefs = std::move(path);
    }
    return intercept_column_tuple(std::move(fit.coefs), fit_intercept, std::nullopt,
                                  std::move(fit.lambdas), info);
}

Ref solve_mcp_ls_path(const Args& args) {
    return build_path_outputs(args, ScalarPenalty::Mcp, args.real("gamma"));
}

Ref solve_scad_ls_path(const Args& args) {
    return build_path_outputs(args, ScalarPenalty::Scad, args.real("a"));
}

Ref solve_elastic_net_ls_path(const Args& args) {
    const double alpha = args.real("alpha");
    check_alpha(alpha);
    return build_path_outputs(args, ScalarPenalty::ElasticNet, alpha);
}

constexpr EntryBody kBodies[] = {
    {"solve_mcp_ls", solve_mcp_ls},
    {"solve_scad_ls", solve_scad_ls},
    {"solve_mcp_ls_path", solve_mcp_ls_path},
    {"solve_scad_ls_path", solve_scad_ls_path},
    {"solve_elastic_net_ls_path", solve_elastic_net_ls_path},
};

}  // namespace

std::span<const EntryBody> ls_dense_bodies() { return kBodies; }

}  // namespace dunmo::py
