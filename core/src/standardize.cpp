// Centering and scaling of dense data before a least-squares fit, and the mapping of fitted
// coefficients back to the caller's scale with their intercepts.
#include "dunmo/standardize.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "dunmo/parallel/thread_pool.hpp"

namespace dunmo {

namespace {

// Sum of c and sum of squared deviations from m; four partial sums keep the loops pipelined
// (one running sum waits on the add latency at every entry).
double sum4(std::span<const double> c) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    const std::size_t n = c.size();
    for (; i + 4 <= n; i += 4) {
        s0 += c[i];
        s1 += c[i + 1];
        s2 += c[i + 2];
        s3 += c[i + 3];
    }
    for (; i < n; ++i) s0 += c[i];
    return (s0 + s1) + (s2 + s3);
}

double sum_sq_dev4(std::span<const double> c, double m) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    const std::size_t n = c.size();
    for (; i + 4 <= n; i += 4) {
        s0 += (c[i] - m) * (c[i] - m);
        s1 += (c[i + 1] - m) * (c[i + 1] - m);
        s2 += (c[i + 2] - m) * (c[i + 2] - m);
        s3 += (c[i + 3] - m) * (c[i + 3] - m);
    }
    for (; i < n; ++i) s0 += (c[i] - m) * (c[i] - m);
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

StandardizedData standardize(const MatrixView& x, VecView y, const StandardizeOptions& opts,
                             parallel::ThreadPool* pool) {
    const std::size_t n = x.rows;
    const std::size_t p = x.cols;
    const auto nf = static_cast<double>(n);
    // contiguous columns are copied one at a time below, each right before its statistics
    // (into storage nothing else writes first, so the pages are faulted in by the copying threads)
    const bool by_column = x.rs == 1;
    StandardizedData out{
        by_column ? Matrix::uninitialized(n, p) : x.copy(Layout::ColMajor), y.to_vector(), {}};

    // Means and population deviations (divisor n) of every column, whatever the flags; each
    // column is centred and scaled right after, while it is still in cache.
    Vector mean(p), sd(p);
    const auto columns = [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            std::span<double> c = out.x.col(j);
            if (by_column && n > 0)
                std::copy_n(x.data + static_cast<std::ptrdiff_t>(j) * x.cs, n, c.data());
            mean[j] = sum4(c) / nf;
            sd[j] = std::sqrt(sum_sq_dev4(c, mean[j]) / nf);
            // an infinite deviation comes only from finite values whose squares overflow (NaN
            // or infinite values give NaN): no scale represents the column, and dividing by
            // +inf would fit zeros
            DUNMO_CHECK(!(opts.scale_x && std::isinf(sd[j])),
                        "x_scale[{}] = {} must be > 0 and finite", j, sd[j]);
            if (opts.center_x)
                for (double& v : c) v -= mean[j];
            // a zero (or NaN) deviation leaves its column unscaled
            if (opts.scale_x && sd[j] > 0.0)
                for (double& v : c) v /= sd[j];
        }
    };
    // (a failing column stops its piece; the lowest piece's error is the first column's)
    if (pool)
        pool->for_each_piece(p, columns, pool->threads_for(n * p));
    else
        columns(0, p);
    if (opts.center_y) {
        const double y_mean = sum4(out.y) / static_cast<double>(out.y.size());
        for (double& v : out.y) v -= y_mean;
        out.stats.y_mean = y_mean;
    }
    if (opts.center_x) out.stats.x_mean = std::move(mean);
    if (opts.scale_x) out.stats.x_scale = std::move(sd);
    return out;
}

namespace {

// Back-maps beta in place into out[0 .. p) and returns the intercept.
double destandardize_into(VecView beta, const StandardizationStats& stats, double* out) {
    const std::size_t p = beta.size();
    for (std::size_t j = 0; j < p; ++j) out[j] = beta[j];
    if (stats.x_scale) {
        const Vector& sc = *stats.x_scale;
        DUNMO_CHECK(sc.size() >= p, "x_scale of length {} shorter than {} coefficients", sc.size(),
                    p);
        for (std::size_t j = 0; j < p; ++j)
            if (sc[j] > 0.0) out[j] /= sc[j];
    }
    if (!stats.y_mean) return 0.0;
    double intercept = *stats.y_mean;
    if (stats.x_mean) {
        const Vector& mu = *stats.x_mean;
        DUNMO_CHECK(mu.size() >= p, "x_mean of length {} shorter than {} coefficients", mu.size(),
                    p);
        double s = 0.0;
        for (std::size_t j = 0; j < p; ++j) s += out[j] * mu[j];
        intercept -= s;
    }
    return intercept;
}

}  // namespace

Destandardized destandardize(VecView beta, const StandardizationStats& stats) {
    Destandardized out;
    out.beta.resize(beta.size());
    out.intercept = destandardize_into(beta, stats, out.beta.data());
    return out;
}

DestandardizedPath destandardize_path(const Matrix& coefs, const StandardizationStats& stats) {
    const std::size_t L = coefs.rows();
    const std::size_t p = coefs.cols();
    DestandardizedPath out{Matrix(L, p, Layout::RowMajor), Vector(L, 0.0)};
    const MatrixView v = MatrixView::of(coefs);
    for (std::size_t l = 0; l < L; ++l) {
        const VecView row(v.data + static_cast<std::ptrdiff_t>(l) * v.rs, p, v.cs);
        out.intercepts[l] = destandardize_into(row, stats, out.coefs.data() + l * p);
    }
    return out;
}

}  // namespace dunmo
