// Centering / scaling of dense data before a fit and mapping of fitted paths back
// (the dense least-squares builders' intercept convention).
#pragma once

#include <optional>

#include "dunmo/array.hpp"

namespace dunmo {

namespace parallel {
class ThreadPool;
}

struct StandardizeOptions {
    bool center_x = false;
    bool scale_x = false;
    bool center_y = false;
};

struct StandardizationStats {
    std::optional<double> y_mean;
    std::optional<Vector> x_mean;
    std::optional<Vector> x_scale;  // population deviations, zeros included
};

struct StandardizedData {
    Matrix x;  // n x p, column-major
    Vector y;
    StandardizationStats stats;
};

// With `pool`, the columns of a column-major x are copied and transformed on its threads (each
// column as on one thread: the same numbers for any pool).
StandardizedData standardize(const MatrixView& x, VecView y, const StandardizeOptions& opts,
                             parallel::ThreadPool* pool = nullptr);

struct Destandardized {
    Vector beta;
    double intercept = 0.0;
};
Destandardized destandardize(VecView beta, const StandardizationStats& stats);

struct DestandardizedPath {
    Matrix coefs;  // L x p, row-major
    Vector intercepts;
};
DestandardizedPath destandardize_path(const Matrix& coefs, const StandardizationStats& stats);

}  // namespace dunmo
