// Centering and scaling of dense data before a least-squares fit, and the mapping of fitted
// coefficients back to the caller's scale with their intercepts.
#include "dunmo/standardize.hpp"

#include <cmath>

namespace dunmo {

StandardizedData standardize(const MatrixView& x, VecView y, const StandardizeOptions& opts) {
    const std::size_t n = x.rows;
    const std::size_t p = x.cols;
    const auto nf = static_cast<double>(n);
    StandardizedData out{x.copy(Layout::ColMajor), y.to_vector(), {}};

    // Means and population deviations (divisor n) of every column, whatever the flags.
    Vector mean(p), sd(p);
    for (std::size_t j = 0; j < p; ++j) {
        const std::span<const double> c = out.x.col(j);
        double s = 0.0;
        for (double v : c) s += v;
        mean[j] = s / nf;
        double ss = 0.0;
        for (double v : c) ss += (v - mean[j]) * (v - mean[j]);
        sd[j] = std::sqrt(ss / nf);
    }
    for (std::size_t j = 0; j < p; ++j) {
        std::span<double> c = out.x.col(j);
        if (opts.center_x)
            for (double& v : c) v -= mean[j];
        // a zero (or NaN) deviation leaves its column unscaled
        if (opts.scale_x && sd[j] > 0.0)
            for (double& v : c) v /= sd[j];
    }
    if (opts.center_y) {
        double s = 0.0;
        for (double v : out.y) s += v;
        const double y_mean = s / static_cast<double>(out.y.size());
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
        DUNMO_CHECK(sc.size() >= p, "x_scale of length {} shorter than {} coefficients",
                    sc.size(), p);
        for (std::size_t j = 0; j < p; ++j)
            if (sc[j] > 0.0) out[j] /= sc[j];
    }
    if (!stats.y_mean) return 0.0;
    double intercept = *stats.y_mean;
    if (stats.x_mean) {
        const Vector& mu = *stats.x_mean;
        DUNMO_CHECK(mu.size() >= p, "x_mean of length {} shorter than {} coefficients",
                    mu.size(), p);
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
