// Null-model fits and lambda_max at the null model.
#include "dunmo/solver/null_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dunmo/design/working_columns.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "solver/newton/line_search.hpp"

namespace dunmo::solver {
namespace {

// Sweep and Newton-step limits of the null fits. One free column (an intercept) needs a
// single sweep per model and a handful of Newton steps; the limits only end degenerate inputs
// (a saturated logistic intercept goes to infinity one small step at a time).
constexpr std::size_t kMaxSweeps = 1000;
constexpr std::size_t kMaxNewton = 50;
constexpr double kRelTol = 1e-13;

double max_abs_at(VecView beta, std::span<const std::size_t> idx) {
    double m = 0.0;
    for (std::size_t j : idx) m = std::fmax(m, std::fabs(beta[j]));
    return m;
}

// Exact coordinate minimization of `datafit` over the free coordinates (no penalty) from
// beta, until a sweep changes nothing relative to the coefficients' size.
void fit_free(const DesignMatrix& X, const datafit::Datafit& datafit,
              std::span<const std::size_t> free, Vector& beta) {
    if (free.empty()) return;
    Vector r = datafit.init_residual(X, beta);
    std::vector<double> lips(free.size());
    for (std::size_t k = 0; k < free.size(); ++k) lips[k] = datafit.coord_lipschitz(X, free[k]);
    for (std::size_t sweep = 0; sweep < kMaxSweeps; ++sweep) {
        double change = 0.0;
        for (std::size_t k = 0; k < free.size(); ++k) {
            if (!(lips[k] > 0.0) || !std::isfinite(lips[k])) continue;  // an empty column
            const double d = -datafit.coord_grad(X, free[k], r) / lips[k];
            if (!std::isfinite(d) || d == 0.0) continue;
            beta[free[k]] += d;
            X.col_axpy(free[k], d, r);  // r += d * X[:, j]
            datafit.settle(r);
            change = std::fmax(change, std::fabs(d));
        }
        if (!(change > kRelTol * std::fmax(1.0, max_abs_at(beta, free)))) return;
    }
}

// Newton's method on the loss over the free coordinates, each step the exact minimizer of the
// quadratic model there, halved until the loss does not increase. X: the free columns (beta
// is zero elsewhere).
void fit_free(const DesignMatrix& X, const datafit::GlmDatafit& loss,
              std::span<const std::size_t> free, Vector& beta) {
    if (free.empty()) return;
    const auto objective = [&](const Vector& b) { return loss.loss(X, b); };
    double f = objective(beta);
    for (std::size_t it = 0; it < kMaxNewton && std::isfinite(f); ++it) {
        const datafit::LeastSquares model = datafit::to_least_squares(loss.surrogate_at(X, beta));
        Vector target = beta;
        fit_free(X, model, free, target);
        double step = 0.0;
        for (std::size_t j : free) step = std::fmax(step, std::fabs(target[j] - beta[j]));
        const std::optional<double> f_new = detail::damped_step(beta, target, f, objective, 30);
        if (!f_new) return;
        f = *f_new;
        if (!(step > 1e-10 * std::fmax(1.0, max_abs_at(beta, free)))) return;
    }
}

IndexVector free_of(VecView weights, std::size_t p) {
    IndexVector free;
    for (std::size_t j = 0; j < std::min(weights.size(), p); ++j)
        if (weights[j] == 0.0) free.push_back(j);
    return free;
}

IndexVector free_of(const penalty::GroupPenalty& penalty, const Groups& groups) {
    IndexVector free;
    std::vector<double> probe;
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        probe.assign(members.size(), 1.0);
        if (penalty.weights().at(g) == 0.0 && penalty.zero_lambda(g, probe) == 0.0)
            free.insert(free.end(), members.begin(), members.end());
    }
    std::sort(free.begin(), free.end());
    return free;
}

// A fit is needed only when something is penalized: otherwise lambda_max is 0 whatever the
// free coefficients are.
bool any_penalized(const IndexVector& free, std::size_t p) { return free.size() < p; }

// The least-squares model whose gradient at beta is the loss's there: the datafit itself, or
// the working model of a GLM loss at beta (held in `hold`).
const datafit::Datafit& model_at(const DesignMatrix&, const datafit::Datafit& datafit,
                                 const Vector&, std::optional<datafit::LeastSquares>&) {
    return datafit;
}
const datafit::Datafit& model_at(const DesignMatrix& X, const datafit::GlmDatafit& loss,
                                 const Vector& beta, std::optional<datafit::LeastSquares>& hold) {
    hold.emplace(datafit::to_least_squares(loss.surrogate_at(X, beta)));
    return *hold;
}

// The null model on `free` alone, fitted on the free columns' view Xf: its products read those
// columns only, where on a design of many columns a product with all of them (the same numbers:
// beta is zero elsewhere), for each Newton step's loss and model, cost more than the rest of
// the fit.
template <class Loss>
Vector fit_null(const design::WorkingColumns& Xf, const Loss& loss,
                std::span<const std::size_t> free) {
    Vector beta(Xf.n_features(), 0.0);
    fit_free(Xf, loss, free, beta);
    return beta;
}

// The null model on `free`, then lambda_max_of(model, residual) there.
template <class Loss, class LambdaMax>
NullStart start_at_null(const DesignMatrix& X, const Loss& loss, IndexVector free,
                        const LambdaMax& lambda_max_of) {
    NullStart s{std::move(free), Vector(X.n_features(), 0.0), 0.0, false, {}};
    if (!any_penalized(s.free, X.n_features())) return s;
    design::WorkingColumns Xf(X);
    Xf.set(s.free);
    s.beta = fit_null(Xf, loss, s.free);
    s.fitted = true;
    std::optional<datafit::LeastSquares> hold;
    const datafit::Datafit& model = model_at(Xf, loss, s.beta, hold);
    Vector r = model.init_residual(Xf, s.beta);
    s.lambda_max = lambda_max_of(model, r);
    if (!hold) s.residual = std::move(r);
    return s;
}

template <class Loss>
NullStart separable_start(const DesignMatrix& X, const Loss& loss, VecView weights) {
    return start_at_null(X, loss, free_of(weights, X.n_features()),
                         [&](const datafit::Datafit& model, const Vector& r) {
                             return lambda_max_at(X, model, r, weights);
                         });
}

template <class Loss>
NullStart group_start(const DesignMatrix& X, const Loss& loss, const penalty::GroupPenalty& penalty,
                      const Groups& groups, ThreadPool* pool = nullptr) {
    return start_at_null(X, loss, free_of(penalty, groups),
                         [&](const datafit::Datafit& model, const Vector& r) {
                             return block_lambda_max_at(X, model, r, penalty, groups, pool);
                         });
}

}  // namespace

const Vector* first_row_model(const std::optional<NullStart>& start) {
    return start && start->fitted ? &start->beta : nullptr;
}

std::vector<double> path_lambdas(const std::optional<std::vector<double>>& given, std::size_t n,
                                 double lambda_min_ratio,
                                 const std::function<NullStart()>& start_of,
                                 std::optional<NullStart>& start) {
    if (given) {
        check_lambdas(*given);
        return *given;
    }
    start = start_of();
    return lambda_grid(n, start->lambda_max, lambda_min_ratio);
}

double first_row_loss(const DesignMatrix& X, const datafit::Datafit& datafit,
                      const NullStart& start) {
    if (start.residual.size() == X.n_samples()) return datafit.value(start.residual);
    return datafit.value(datafit.init_residual(X, start.beta));
}

NullStart null_start(const DesignMatrix& X, const datafit::Datafit& datafit, VecView weights) {
    return separable_start(X, datafit, weights);
}

NullStart null_start(const DesignMatrix& X, const datafit::GlmDatafit& loss, VecView weights) {
    return separable_start(X, loss, weights);
}

Vector null_model(const DesignMatrix& X, const datafit::GlmDatafit& loss, VecView weights) {
    const IndexVector free = free_of(weights, X.n_features());
    if (!any_penalized(free, X.n_features())) return Vector(X.n_features(), 0.0);
    design::WorkingColumns Xf(X);
    Xf.set(free);
    return fit_null(Xf, loss, free);
}

NullStart null_start(const DesignMatrix& X, const datafit::Datafit& datafit,
                     const penalty::GroupPenalty& penalty, const Groups& groups, ThreadPool* pool) {
    return group_start(X, datafit, penalty, groups, pool);
}

NullStart null_start(const DesignMatrix& X, const datafit::GlmDatafit& loss,
                     const penalty::GroupPenalty& penalty, const Groups& groups) {
    return group_start(X, loss, penalty, groups);
}

}  // namespace dunmo::solver
