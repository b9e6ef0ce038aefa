// Multinomial logistic paths on dense and CSC designs: K coefficients per feature (one per
// class) forming one group, so a feature is selected for every class at once, fitted by the
// block proximal-Newton path on the K-output MultiTaskDesign. The labels are validated before
// anything is sized by the class count; the intercept is a column of ones (written with the
// dense copy, implicit through the Augmented adapter on CSC designs) whose group is free. The
// columns whose mean dominates their spread are fitted centred (the dense copy in place, CSC
// through the Centred adapter): beside the ones the block steps crawled along the pair.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "dunmo/datafit/multinomial.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/error.hpp"
#include "dunmo/format.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "entries/families.hpp"
#include "lib/block_results.hpp"
#include "lib/design_args.hpp"
#include "lib/group_forms.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

// The class of label x, truncated toward zero with saturation (negative -> 0, 2^64 or more ->
// 2^64 - 1); accepted when x is within 1e-12 above an integer in [0, K).
bool label_class(double x, std::uint64_t K, std::uint64_t& k) {
    if (std::isnan(x)) return false;
    if (x <= 0.0)
        k = 0;
    else if (x >= 18446744073709551616.0)
        k = UINT64_MAX;
    else
        k = static_cast<std::uint64_t>(x);
    return k < K && std::fabs(x - static_cast<double>(k)) <= 1e-12;
}

// The n x K one-hot matrix of the labels. Every label is checked before the matrix is allocated,
// so a bad label is reported whatever K is; the first bad row is the one reported.
Matrix one_hot(VecView labels, std::uint64_t K) {
    const std::size_t n = labels.size();
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!label_class(labels[i], K, k))
            throw ValueError(
                format("label {} at row {} is not an integer in [0, {})", labels[i], i, K));
    Matrix y(n, K, Layout::RowMajor);  // n * K checked by the allocation
    for (std::size_t i = 0; i < n; ++i) {
        label_class(labels[i], K, k);
        y(i, k) = 1.0;
    }
    return y;
}

// The checks shared by both intakes, in order, up to the weights: labels length, class count,
// labels. Returns the one-hot response.
Matrix response(const Args& a, std::size_t n) {
    const VecView labels = a.array1("labels");
    check_length("labels", labels.size(), "n_samples", n);
    const std::uint64_t K = a.count("n_classes");
    if (K < 2) throw ValueError("n_classes must be ≥ 2");
    return one_hot(labels, K);
}

// The fit on `design` (p' = p + fit_intercept columns, the intercept last) and its result.
// `means`: those the design took out of the data columns, or empty.
Ref fit_path(const Args& a, GroupForm form, double shape, design::DesignPtr design, Matrix y,
             std::size_t p, bool fit_intercept, const std::optional<Vector>& weights,
             const std::optional<Vector>& scales, const Vector& means) {
    const std::size_t K = y.cols();
    const std::size_t p_design = fit_intercept ? p + 1 : p;
    const Groups groups =
        Groups::contiguous_blocks(checked_mul(p_design, K, "n_features * n_classes"), K);
    Vector w = penalty_weights(weights, p, fit_intercept, scales);
    Vector rw = ridge_weights(w, scales);
    const GroupFormPenalty pen{form, shape, std::move(w), std::move(rw)};
    const design::MultiTaskDesign X(std::move(design), K);
    const GlmPathOptions o = glm_options(a);
    const datafit::MultinomialLogit loss(std::move(y));
    const Vector design_means = design_unit_means(means, scales);  // empty without an intercept
    const auto strong = solver::ScreeningRule::Strong;
    solver::NewtonPathResult fit =
        is_reweighted(form)
            ? solver::solve_block_newton_path(
                  X, loss, pen.weights, pen.params(), groups, o.n_lambdas, o.lambdas,
                  o.lambda_min_ratio, o.outer_tol, o.cd, o.max_outer, strong, design_means, K)
            : solver::solve_block_newton_path(X, loss, pen.builder(), groups, o.n_lambdas,
                                              o.lambdas, o.lambda_min_ratio, o.outer_tol, o.cd,
                                              o.max_outer, nullptr, strong, design_means, K);
    Dict info;
    set_info(info, fit);
    BlockPath out = split_block_path(fit.coefs, p, K, fit_intercept, scales);
    uncentre_intercepts(out, means, K);
    return block_path_tuple(std::move(out), std::move(fit.lambdas), info, "n_classes", K, p);
}

Ref dense_path(const Args& a, GroupForm form) {
    const double shape = group_form_shape(a, form);
    const MatrixView x = a.array2("x");
    Matrix y = response(a, x.rows);
    const std::optional<Vector> weights = read_opt_vector(a, "weights", x.cols, "n_features");
    const bool fit_intercept = a.flag("fit_intercept");
    InterceptDesign d = intercept_design(x, fit_intercept, a.flag("standardize_x"));
    return fit_path(a, form, shape, std::move(d.design), std::move(y), x.cols, fit_intercept,
                    weights, d.scales, d.means);
}

Ref sparse_path(const Args& a, GroupForm form) {
    const double shape = group_form_shape(a, form);
    Matrix y = response(a, a.count("n_rows"));
    const std::optional<Vector> weights =
        read_opt_vector(a, "weights", a.count("n_cols"), "n_features");
    design::SparseCSC csc = read_csc(a);
    const std::size_t p = csc.n_features();
    const bool fit_intercept = a.flag("fit_intercept");
    InterceptDesign d =
        implicit_intercept_design(std::move(csc), fit_intercept, a.flag("standardize_x"));
    return fit_path(a, form, shape, std::move(d.design), std::move(y), p, fit_intercept, weights,
                    d.scales, d.means);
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
    {"solve_multinomial_lasso_path", dense_body<GroupForm::Lasso>},
    {"solve_multinomial_mcp_path", dense_body<GroupForm::Mcp>},
    {"solve_multinomial_scad_path", dense_body<GroupForm::Scad>},
    {"solve_multinomial_elastic_net_path", dense_body<GroupForm::ElasticNet>},
    {"solve_multinomial_lasso_path_sparse", sparse_body<GroupForm::Lasso>},
    {"solve_multinomial_mcp_path_sparse", sparse_body<GroupForm::Mcp>},
    {"solve_multinomial_scad_path_sparse", sparse_body<GroupForm::Scad>},
    {"solve_multinomial_elastic_net_path_sparse", sparse_body<GroupForm::ElasticNet>},
};

}  // namespace

std::span<const EntryBody> multinomial_bodies() { return kBodies; }

}  // namespace dunmo::py
