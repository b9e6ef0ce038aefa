// Path result tuples and the drivers' info keys.
#include "lib/path_results.hpp"

#include "dunmo/intercept.hpp"

namespace dunmo::py {
namespace {

// Builds the four-item result (coefs, intercepts, lambdas, info) from NumPy arrays; the info
// dict's object is handed over through take().
Ref path_tuple(Matrix coefs, Vector intercepts, std::vector<double> lambdas, Dict& info) {
    Ref coefs_obj = to_numpy(std::move(coefs));
    Ref intercepts_obj = to_numpy(std::move(intercepts));
    Ref lambdas_obj = to_numpy(std::move(lambdas));
    Ref info_obj = info.take();
    return make_tuple({&coefs_obj, &intercepts_obj, &lambdas_obj, &info_obj});
}

}  // namespace

// Each set_info overload stores one driver's per-lambda lists under that driver's own keys. The
// Newton driver reports "final_losses" where the others report "final_objs".
void set_info(Dict& info, const solver::CdPathResult& fit) {
    info.set_list("iters", fit.iters);
    info.set_list("converged", fit.converged);
    info.set_list("final_objs", fit.final_objs);
    info.set_list("working_set_sizes", fit.working_set_sizes);
    info.set_list("kkt_passes", fit.kkt_passes);
}

void set_info(Dict& info, const solver::BridgePathResult& fit) {
    info.set_list("outer_iters", fit.outer_iters);
    info.set_list("outer_converged", fit.outer_converged);
    info.set_list("inner_iters", fit.inner_iters);
    info.set_list("final_objs", fit.final_objs);
}

void set_info(Dict& info, const solver::BlockLlaPathResult& fit) {
    info.set_list("inner_iters", fit.inner_iters);
    info.set_list("outer_iters", fit.outer_iters);
    info.set_list("outer_converged", fit.outer_converged);
    info.set_list("final_objs", fit.final_objs);
    info.set_list("working_set_sizes", fit.working_set_sizes);
    info.set_list("kkt_passes", fit.kkt_passes);
}

void set_info(Dict& info, const solver::NewtonPathResult& fit) {
    info.set_list("outer_iters", fit.outer_iters);
    info.set_list("outer_converged", fit.outer_converged);
    info.set_list("inner_iters", fit.inner_iters);
    info.set_list("final_losses", fit.final_losses);
}

Ref intercept_column_tuple(Matrix path, bool fit_intercept, const std::optional<Vector>& scales,
                           std::vector<double> lambdas, Dict& info, const Vector& means) {
    // The order matters: coefficients are first divided by the scales, and the intercept is then
    // shifted using those rescaled coefficients. For example, a coefficient of 2 at scale 4
    // becomes 0.5, and with a column mean of 10 the intercept drops by 5. Only the first
    // scales->size() columns are rescaled.
    SplitPath split = split_intercept(std::move(path), fit_intercept);
    // coefs[:, j] /= scales[j]
    if (scales)
        for (std::size_t i = 0; i < split.coefs.rows(); ++i)
            for (std::size_t j = 0; j < scales->size(); ++j) split.coefs(i, j) /= (*scales)[j];
    // intercepts -= coefs @ means
    if (fit_intercept && !means.empty())
        for (std::size_t i = 0; i < split.coefs.rows(); ++i)
            for (std::size_t j = 0; j < means.size(); ++j)
                if (means[j] != 0.0) split.intercepts[i] -= means[j] * split.coefs(i, j);
    return path_tuple(std::move(split.coefs), std::move(split.intercepts), std::move(lambdas),
                      info);
}

// Appends a last column holding the intercept implied by uncentred data, ybar minus the sum of
// means[j] * coefs(k, j). Example: ybar 3, means {2} and coefficient {1} give 1. With no path
// rows, it returns an empty L x (p + 1) matrix before touching X or y.
Matrix with_shift_column(const Matrix& coefs, const design::DesignMatrix& X, VecView y) {
    const std::size_t L = coefs.rows(), p = coefs.cols(), n = X.n_samples();
    Matrix out(L, p + 1, Layout::RowMajor);
    if (L == 0) return out;
    const auto nf = static_cast<double>(n);
    // the column means X^T 1 / n and mean(y)
    Vector means = X.rmatvec(Vector(n, 1.0));
    for (double& m : means) m /= nf;
    double ybar = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) ybar += y[i];
    ybar = n > 0 ? ybar / nf : 0.0;
    for (std::size_t k = 0; k < L; ++k) {
        double icpt = ybar;
        for (std::size_t j = 0; j < p; ++j) {
            out(k, j) = coefs(k, j);
            if (coefs(k, j) != 0.0) icpt -= means[j] * coefs(k, j);
        }
        out(k, p) = icpt;
    }
    return out;
}

Ref centred_tuple(const Matrix& path, const StandardizationStats& stats,
                  std::vector<double> lambdas, Dict& info) {
    // destandardize_path uses stats to return coefficients and intercepts separately, so path
    // itself is not changed.
    DestandardizedPath back = destandardize_path(path, stats);
    return path_tuple(std::move(back.coefs), std::move(back.intercepts), std::move(lambdas), info);
}

// Fit is taken by value, so its coefs and lambdas can be moved into the result instead of copied;
// info is filled by whichever set_info overload matches Fit.
template <class Fit>
Ref intercept_column_result(Fit fit, bool fit_intercept, const std::optional<Vector>& scales,
                            const Vector& means) {
    Dict info;
    set_info(info, fit);
    return intercept_column_tuple(std::move(fit.coefs), fit_intercept, scales,
                                  std::move(fit.lambdas), info, means);
}

template <class Fit>
Ref centred_result(Fit fit, const StandardizationStats& stats) {
    Dict info;
    set_info(info, fit);
    // Only the lambdas are moved here: centred_tuple reads the coefficients through a const
    // reference.
    return centred_tuple(fit.coefs, stats, std::move(fit.lambdas), info);
}

// These explicit instantiations are the only Fit types compiled. centred_result has three, with no
// NewtonPathResult, so a Newton fit is returned only through intercept_column_result.
template Ref intercept_column_result(solver::CdPathResult, bool, const std::optional<Vector>&,
                                     const Vector&);
template Ref intercept_column_result(solver::BridgePathResult, bool, const std::optional<Vector>&,
                                     const Vector&);
template Ref intercept_column_result(solver::BlockLlaPathResult, bool, const std::optional<Vector>&,
                                     const Vector&);
template Ref intercept_column_result(solver::NewtonPathResult, bool, const std::optional<Vector>&,
                                     const Vector&);
template Ref centred_result(solver::CdPathResult, const StandardizationStats&);
template Ref centred_result(solver::BridgePathResult, const StandardizationStats&);
template Ref centred_result(solver::BlockLlaPathResult, const StandardizationStats&);

}  // namespace dunmo::py
