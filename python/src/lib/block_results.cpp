// Multi-output path results.
#include "lib/block_results.hpp"

#include "dunmo/error.hpp"

namespace dunmo::py {

BlockPath split_block_path(const Matrix& path, std::size_t p, std::size_t K, bool split_intercept,
                           const std::optional<Vector>& scales) {
    // Each row of path is one point of the path, so the result has L rows of coefficients and L
    // rows of intercepts.
    const std::size_t L = path.rows();
    const std::size_t width = checked_mul(p, K, "n_features * n_outputs");
    // The intercept block adds K columns after the p*K coefficient columns: with p = 3 and K = 2,
    // width is 6 and needed is 8, and the intercepts come from path columns 6 and 7.
    const std::size_t needed = split_intercept ? checked_add(width, K, "path width") : width;
    // Extra columns beyond needed are allowed and ignored.
    DUNMO_CHECK(path.cols() >= needed, "path of {} columns for {} features x {} outputs",
                path.cols(), p, K);
    DUNMO_CHECK(!scales || scales->size() == p, "{} scales for {} features", scales->size(), p);
    BlockPath out{Matrix(L, width, Layout::RowMajor), Matrix(L, K, Layout::RowMajor)};
    Vector recip;
    // One reciprocal per feature is computed once, so the per-entry loop multiplies instead of
    // dividing: s_j = 4 gives factor 0.25 on all K entries of feature j.
    if (scales) {
        recip.resize(p);
        for (std::size_t j = 0; j < p; ++j) recip[j] = 1.0 / (*scales)[j];
    }
    for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t j = 0; j < p; ++j) {
            const double f = scales ? recip[j] : 1.0;
            // coefs[l, j*K:(j+1)*K] = path[l, j*K:(j+1)*K] / s_j
            for (std::size_t k = 0; k < K; ++k) out.coefs(l, j * K + k) = f * path(l, j * K + k);
        }
        // Intercepts are copied without the 1 / s_j factor; without split_intercept the intercept
        // matrix keeps the values it was constructed with.
        if (split_intercept)
            for (std::size_t k = 0; k < K; ++k) out.intercepts(l, k) = path(l, width + k);
    }
    return out;
}

void uncentre_intercepts(BlockPath& path, const Vector& means, std::size_t K) {
    // No centring means nothing to undo.
    if (means.empty()) return;
    // One mean per design column, each covering K coefficient entries, so means.size() * K must
    // equal the coefficient width.
    DUNMO_CHECK_EQ(means.size() * K, path.coefs.cols(), "means for the path's coefficients");
    for (std::size_t l = 0; l < path.coefs.rows(); ++l)
        for (std::size_t k = 0; k < K; ++k) {
            // With K = 1, means [2, 1] and coefficients [3, 5], acc = 2*3 + 1*5 = 11 and the
            // intercept drops by 11.
            double acc = 0.0;
            for (std::size_t j = 0; j < means.size(); ++j)
                acc += means[j] * path.coefs(l, j * K + k);
            path.intercepts(l, k) -= acc;
        }
}

Ref block_path_tuple(BlockPath path, std::vector<double> lambdas, Dict& info,
                     std::string_view count_key, std::size_t K, std::size_t p) {
    // The counts are set before info.take(), so they appear in the returned dict.
    info.set(count_key, to_python(static_cast<std::uint64_t>(K)));
    info.set("n_features", to_python(static_cast<std::uint64_t>(p)));
    // The coefficient, intercept and lambda buffers are moved into the NumPy results, leaving path
    // and lambdas empty.
    Ref coefs = to_numpy(std::move(path.coefs));
    Ref intercepts = to_numpy(std::move(path.intercepts));
    Ref lams = to_numpy(std::move(lambdas));
    Ref dict = info.take();
    // The tuple order is coefficients, intercepts, lambdas, info dict.
    return make_tuple({&coefs, &intercepts, &lams, &dict});
}

}  // namespace dunmo::py
