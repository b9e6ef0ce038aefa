// Multitask least-squares paths: T responses sharing one design, the T coefficients of a feature
// forming one group, so a feature enters or leaves every task at once. Dense designs are centred
// (and scaled) in one copy and the intercepts recovered from the means; CSC designs stay
// compressed, with the intercept as the implicit last column of the Augmented adapter, the
// columns whose mean dominates their spread centred by the Centred adapter (beside the ones
// they would make the sweeps crawl) and the scales applied on the fly. Both run the group path
// drivers on the block-diagonal MultiTaskDesign, never formed.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/error.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "entries/families.hpp"
#include "lib/block_results.hpp"
#include "lib/design_args.hpp"
#include "lib/group_forms.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

using datafit::LeastSquares;

// The response checks shared by both intakes: rows against n, at least one task.
void check_response(const MatrixView& y, std::size_t n) {
    if (y.rows != n)
        throw ValueError(format("Y must have {} rows (matching X), got {}", n, y.rows));
    if (y.cols == 0) throw ValueError("Y must have at least one task");
}

// y[t*n + i] = Y[i, t] - shift[t]: the tasks stacked one after the other.
Vector stack_tasks(const MatrixView& y, const Vector& shift) {
    const std::size_t n = y.rows, T = y.cols;
    Vector out(checked_mul(n, T, "n_samples * n_tasks"));
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < n; ++i) out[t * n + i] = y(i, t) - shift[t];
    return out;
}

// Column means of Y (the task means), zeros without an intercept.
Vector task_means(const MatrixView& y, bool fit_intercept) {
    Vector m(y.cols, 0.0);
    if (!fit_intercept) return m;
    const auto n = static_cast<double>(y.rows);
    for (std::size_t t = 0; t < y.cols; ++t) {
        double s = 0.0;
        for (std::size_t i = 0; i < y.rows; ++i) s += y(i, t);
        m[t] = s / n;
    }
    return m;
}

struct CentredTasks {
    Matrix xc;  // n x p, column-major: (x - xbar) * (1 / s)
    Vector y;   // stacked, task means removed
    Vector x_mean, y_mean, scales;
};

// One fit of the group drivers on the multitask design, and its result.
Ref run_path(const GroupFormPenalty& pen, const design::DesignMatrix& X, const LeastSquares& loss,
             const Groups& groups, const solver::BlockPathConfig& cfg, const Args& a, std::size_t p,
             std::size_t T, bool split_intercept, const std::optional<Vector>& scales,
             const CentredTasks* centred = nullptr, const Vector& column_means = {}) {
    Dict info;
    Matrix coefs;
    std::vector<double> lambdas;
    if (is_reweighted(pen.form)) {
        solver::BlockLlaPathResult fit =
            solver::solve_block_lla_path(X, loss, pen.weights, pen.params(), groups, cfg,
                                         a.count("max_outer"), a.real("outer_tol"));
        set_info(info, fit);
        coefs = std::move(fit.coefs);
        lambdas = std::move(fit.lambdas);
    } else {
        solver::CdPathResult fit = solver::solve_block_path(X, loss, pen.builder(), groups, cfg);
        set_info(info, fit);
        coefs = std::move(fit.coefs);
        lambdas = std::move(fit.lambdas);
    }
    BlockPath out = split_block_path(coefs, p, T, split_intercept, scales);
    uncentre_intercepts(out, column_means, T);
    if (centred) {
        // intercept_t = ybar_t - sum_j xbar_j * beta[j*T + t], on the caller's scale
        for (std::size_t l = 0; l < out.coefs.rows(); ++l)
            for (std::size_t t = 0; t < T; ++t) {
                double acc = 0.0;
                for (std::size_t j = 0; j < p; ++j)
                    acc += centred->x_mean[j] * out.coefs(l, j * T + t);
                out.intercepts(l, t) = centred->y_mean[t] - acc;
            }
    }
    return block_path_tuple(std::move(out), std::move(lambdas), info, "n_tasks", T, p);
}

// ---- dense designs: centring convention -------------------------------------------------------

// Column scales with the variance as the mean of the squares minus the square of the mean:
// s_j = sqrt(Q/n - (S/n)^2) when above 1e-12, else 1.0 (NaN, negative and empty columns too).
// A finite column whose sums overflow has no representable scale: the internal error of the
// scaled designs, "x_scale[{}] = {} must be > 0 and finite" (scaled by 1.0 it would fit zeros).
Vector dense_task_scales(const MatrixView& x) {
    const std::size_t n = x.rows, p = x.cols;
    const auto nd = static_cast<double>(n);
    Vector s(p, 1.0);
    for (std::size_t j = 0; j < p; ++j) {
        double S = 0.0, Q = 0.0;
        double nonfinite = 0.0;  // stays 0 unless some value is NaN or infinite
        for (std::size_t i = 0; i < n; ++i) {
            const double v = x(i, j);
            S += v;
            Q += v * v;
            nonfinite += v - v;
        }
        if (nonfinite == 0.0 && !(std::isfinite(S) && std::isfinite(Q)))
            s[j] = std::numeric_limits<double>::infinity();
        DUNMO_CHECK(std::isfinite(s[j]), "x_scale[{}] = {} must be > 0 and finite", j, s[j]);
        const double m = S / nd;
        double var = Q / nd - m * m;
        if (!(var >= 0.0)) var = 0.0;  // negative by rounding, or NaN
        const double d = std::sqrt(var);
        if (d > 1e-12) s[j] = d;
    }
    return s;
}

// With `parallel`, the columns are written on the worker pool (each as on one thread) when
// they are many enough to share.
CentredTasks centre_tasks(const MatrixView& x, const MatrixView& y, bool fit_intercept,
                          bool standardize_x, bool parallel) {
    const std::size_t n = x.rows, p = x.cols;
    CentredTasks c{Matrix::uninitialized(n, p, Layout::ColMajor), Vector(), Vector(p, 0.0),
                   task_means(y, fit_intercept),
                   standardize_x ? dense_task_scales(x) : Vector(p, 1.0)};
    const auto nd = static_cast<double>(n);
    const auto columns = [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            if (fit_intercept) {
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i) s += x(i, j);
                c.x_mean[j] = s / nd;
            }
            const double r = 1.0 / c.scales[j];
            double* col = c.xc.data() + j * n;
            // xc[:, j] = (x[:, j] - xbar_j) * r_j  (no centring without an intercept)
            for (std::size_t i = 0; i < n; ++i)
                col[i] = fit_intercept ? (x(i, j) - c.x_mean[j]) * r : x(i, j) * r;
        }
    };
    if (parallel) {
        parallel::ThreadPool& pool = parallel::global_pool();
        pool.for_each_piece(p, columns, pool.threads_for(n * p));
    } else
        columns(0, p);
    c.y = stack_tasks(y, c.y_mean);
    return c;
}

Ref dense_path(const Args& a, GroupForm form) {
    const double shape = group_form_shape(a, form);
    const MatrixView x = a.array2("x");
    const MatrixView y = a.array2("y");
    const std::size_t n = x.rows, p = x.cols;
    check_response(y, n);
    const std::size_t T = y.cols;
    const std::size_t n_coefs = checked_mul(p, T, "n_features * n_tasks");
    Vector w = read_opt_vector(a, "weights", p, "n_features").value_or(Vector(p, 1.0));
    const bool fit_intercept = a.flag("fit_intercept");
    const bool standardize_x = a.flag("standardize_x");
    CentredTasks c = centre_tasks(x, y, fit_intercept, standardize_x, a.flag("parallel"));
    if (standardize_x)
        for (std::size_t j = 0; j < p; ++j) w[j] /= c.scales[j];
    const solver::ScreeningRule screening = parse_screening(a.text("screening"));

    const design::MultiTaskDesign X(std::make_unique<design::DenseMatrix>(std::move(c.xc)), T);
    const LeastSquares loss(std::move(c.y));
    const Groups groups = Groups::contiguous_blocks(n_coefs, T);
    std::optional<Vector> scales;
    if (standardize_x) scales = c.scales;
    Vector rw = ridge_weights(w, scales);
    const GroupFormPenalty pen{form, shape, std::move(w), std::move(rw)};
    return run_path(pen, X, loss, groups, block_config(a, screening), a, p, T, false, scales, &c);
}

// ---- CSC designs: intercept-column convention -------------------------------------------------

Ref sparse_path(const Args& a, GroupForm form) {
    const double shape = group_form_shape(a, form);
    const bool fit_intercept = a.flag("fit_intercept");
    const bool standardize_x = a.flag("standardize_x");
    // the re-weighted forms under standardize_x read the matrix first, for its scales
    std::optional<design::SparseCSC> csc;
    if (is_reweighted(form) && standardize_x) csc = read_csc(a);
    const MatrixView y = a.array2("y");
    const std::size_t n = a.count("n_rows");
    check_response(y, n);
    const std::size_t T = y.cols;
    // only the caller's array is copied here: nothing is sized from n_cols before the matrix
    // has passed its checks
    const std::optional<Vector> u = read_opt_vector(a, "weights", a.count("n_cols"), "n_features");
    if (!csc) csc = read_csc(a);
    const std::size_t p = csc->n_features();
    const std::size_t p_design = fit_intercept ? p + 1 : p;
    const std::size_t n_coefs = checked_mul(p_design, T, "n_features * n_tasks");
    Vector ys = stack_tasks(y, Vector(T, 0.0));
    InterceptDesign d = implicit_intercept_design(std::move(*csc), fit_intercept, standardize_x);
    Vector w = penalty_weights(u, p, fit_intercept, d.scales);
    Vector rw = ridge_weights(w, d.scales);
    const solver::BlockPathConfig cfg = block_config(a, parse_screening(a.text("screening")));

    const design::MultiTaskDesign X(std::move(d.design), T);
    const Groups groups = Groups::contiguous_blocks(n_coefs, T);
    const GroupFormPenalty pen{form, shape, std::move(w), std::move(rw)};
    const LeastSquares loss(std::move(ys));
    return run_path(pen, X, loss, groups, cfg, a, p, T, fit_intercept, d.scales, nullptr, d.means);
}

template <GroupForm F>
Ref dense_body(const Args& a) {
    return dense_path(a, F);
}
template <GroupForm F>
Ref sparse_body(const Args& a) {
    return sparse_path(a, F);
}

constexpr EntryBody kBodies[] = {
    {"solve_multitask_lasso_ls_path", dense_body<GroupForm::Lasso>},
    {"solve_multitask_elastic_net_ls_path", dense_body<GroupForm::ElasticNet>},
    {"solve_multitask_mcp_ls_path", dense_body<GroupForm::Mcp>},
    {"solve_multitask_scad_ls_path", dense_body<GroupForm::Scad>},
    {"solve_multitask_lasso_ls_path_sparse", sparse_body<GroupForm::Lasso>},
    {"solve_multitask_elastic_net_ls_path_sparse", sparse_body<GroupForm::ElasticNet>},
    {"solve_multitask_mcp_ls_path_sparse", sparse_body<GroupForm::Mcp>},
    {"solve_multitask_scad_ls_path_sparse", sparse_body<GroupForm::Scad>},
};

}  // namespace

std::span<const EntryBody> multitask_bodies() { return kBodies; }

}  // namespace dunmo::py
