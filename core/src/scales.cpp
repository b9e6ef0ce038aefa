// Column scales of the three intakes, one rule.
#include "dunmo/scales.hpp"

#include <cmath>
#include <limits>

namespace dunmo {
namespace {

// The scale rule from the column sum s and sum of squares ss over n rows; evaluated in exactly
// this order so that every intake gives the same bits. `finite`: no value of the column is NaN
// or infinite. A finite column whose sums overflow has no representable scale here: +inf, which
// Standardized refuses (without it, inf - inf made the scale 1.0 and the column, scaled by
// nothing, fitted to zero coefficients reported converged).
double glmnet_scale(double s, double ss, std::size_t n, bool finite) {
    if (finite && !(std::isfinite(s) && std::isfinite(ss)))
        return std::numeric_limits<double>::infinity();
    const double nf = static_cast<double>(n);
    const double mean = s / nf;
    double var = (ss - mean * (mean * nf)) / nf;
    // fmax returns 0.0 for a NaN var (no rows, infinite values)
    var = std::fmax(var, 0.0);
    const double sd = std::sqrt(var);
    return sd > 1e-12 ? sd : 1.0;
}

}  // namespace

Vector compute_dense_glmnet_scales(const MatrixView& x) {
    Vector scales(x.cols);
    for (std::size_t j = 0; j < x.cols; ++j) {
        double s = 0.0;
        double ss = 0.0;
        double nonfinite = 0.0;  // stays 0 unless some value is NaN or infinite
        for (std::size_t i = 0; i < x.rows; ++i) {
            const double v = x(i, j);
            s += v;
            ss += v * v;
            nonfinite += v - v;
        }
        scales[j] = glmnet_scale(s, ss, x.rows, nonfinite == 0.0);
    }
    return scales;
}

Vector compute_csc_glmnet_scales(const design::SparseCSC& x) {
    const std::size_t p = x.n_features();
    const auto& data = x.data();
    const auto& indptr = x.indptr();
    Vector scales(p);
    for (std::size_t j = 0; j < p; ++j) {
        double s = 0.0;
        double ss = 0.0;
        double nonfinite = 0.0;
        for (std::size_t k = indptr[j]; k < indptr[j + 1]; ++k) {
            s += data[k];
            ss += data[k] * data[k];
            nonfinite += data[k] - data[k];
        }
        scales[j] = glmnet_scale(s, ss, x.n_samples(), nonfinite == 0.0);
    }
    return scales;
}

Vector compute_design_glmnet_scales(const design::DesignMatrix& x) {
    const std::size_t p = x.n_features();
    const std::size_t n = x.n_samples();
    Vector scales(p);
    for (std::size_t j = 0; j < p; ++j) {
        const std::size_t idx[1] = {j};
        const Matrix col = x.columns(idx);
        double s = 0.0;
        double nonfinite = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            s += col.data()[i];
            nonfinite += col.data()[i] - col.data()[i];
        }
        scales[j] = glmnet_scale(s, x.col_sq_norm(j), n, nonfinite == 0.0);
    }
    return scales;
}

}  // namespace dunmo
