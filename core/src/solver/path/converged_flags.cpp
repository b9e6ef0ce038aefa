// Converged flags withdrawn from lambdas with non-finite values or without a sweep.
#include "solver/path/converged_flags.hpp"

#include <algorithm>
#include <cmath>

namespace dunmo::solver {

bool finite_design(const design::DesignMatrix& X) {
    const Vector zeros(X.n_samples(), 0.0);
    for (std::size_t j = 0; j < X.n_features(); ++j) {
        if (std::isfinite(X.col_sq_norm(j))) continue;
        // X[:, j] . 0 is 0 for finite entries, NaN for an infinite or NaN one
        if (!(X.col_dot(j, zeros) == 0.0)) return false;
    }
    return true;
}

namespace {
// Whether a solve ending at these coefficients and objective may keep its flag.
bool finite_values(std::span<const double> coefs, double objective) {
    return std::isfinite(objective) &&
           std::all_of(coefs.begin(), coefs.end(), [](double v) { return std::isfinite(v); });
}
}  // namespace

void withdraw_unmet(const Matrix& coefs, std::span<const double> lambdas,
                    std::span<const double> objectives, std::vector<bool>& converged,
                    bool credible) {
    for (std::size_t k = 0; k < converged.size(); ++k) {
        if (!converged[k]) continue;
        converged[k] = credible && k < lambdas.size() && std::isfinite(lambdas[k]) &&
                       k < objectives.size() && finite_values(coefs.row(k), objectives[k]);
    }
}

namespace {
template <class Result>
void withdraw(Result& res, std::vector<bool>& converged, std::span<const double> objectives,
              const design::DesignMatrix& X, bool ran) {
    // (the design is read only when some flag is still up)
    const bool any = std::find(converged.begin(), converged.end(), true) != converged.end();
    if (!any) return;
    withdraw_unmet(res.coefs, res.lambdas, objectives, converged, ran && finite_design(X));
}
}  // namespace

void withdraw_unmet(CdPathResult& res, const design::DesignMatrix& X, bool ran) {
    withdraw(res, res.converged, res.final_objs, X, ran);
}
void withdraw_unmet(BridgePathResult& res, const design::DesignMatrix& X, bool ran) {
    withdraw(res, res.outer_converged, res.final_objs, X, ran);
}
void withdraw_unmet(BlockLlaPathResult& res, const design::DesignMatrix& X, bool ran) {
    withdraw(res, res.outer_converged, res.final_objs, X, ran);
}
void withdraw_unmet(NewtonPathResult& res, const design::DesignMatrix& X, bool ran) {
    withdraw(res, res.outer_converged, res.final_losses, X, ran);
}
void withdraw_unmet(CdSolveResult& res, const design::DesignMatrix& X, bool ran) {
    if (!res.converged) return;
    res.converged = ran && finite_values(res.beta, res.objective) && finite_design(X);
}

}  // namespace dunmo::solver
