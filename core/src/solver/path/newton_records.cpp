// The rows of a Newton path's result.
#include "solver/path/newton_records.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"

namespace dunmo::solver::detail {

NewtonPathResult start_path(std::vector<double> lambdas, std::size_t p) {
    NewtonPathResult res;
    res.lambdas = std::move(lambdas);
    const std::size_t m = res.lambdas.size();
    res.coefs = Matrix(m, p, Layout::RowMajor);
    res.outer_iters.reserve(m);
    res.outer_converged.reserve(m);
    res.inner_iters.reserve(m);
    res.final_losses.reserve(m);
    return res;
}

void take_null_model(ProxNewtonResult& r, const DesignMatrix& X, const GlmDatafit& datafit,
                     const Vector& beta0) {
    r.beta = beta0;
    r.final_loss = datafit.loss(X, beta0);
}

void record_lambda(NewtonPathResult& res, std::size_t k, const ProxNewtonResult& r) {
    check_interrupt();  // between lambda values (also when no Newton step runs)
    DUNMO_CHECK_EQ(r.beta.size(), res.coefs.cols(), "record_lambda: coefficient count");
    std::copy(r.beta.begin(), r.beta.end(), res.coefs.row(k).begin());
    res.outer_iters.push_back(r.outer_iters);
    // a NaN lambda turns every threshold into a zero move: never a converged fit
    res.outer_converged.push_back(r.converged && !std::isnan(res.lambdas[k]));
    res.inner_iters.push_back(
        std::accumulate(r.inner_iters.begin(), r.inner_iters.end(), std::size_t{0}));
    res.final_losses.push_back(r.final_loss);
}

}  // namespace dunmo::solver::detail
