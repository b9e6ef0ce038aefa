#include "solver/path/spreads.hpp"

#include <cmath>

#include "dunmo/design/multitask.hpp"

namespace dunmo::solver {

Vector column_spreads(const design::DesignMatrix& X) {
    const std::size_t p = X.n_features();
    std::size_t n = X.n_samples();
    if (const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X))
        n = mt->inner().n_samples();
    Vector u(p, 0.0);
    if (n == 0) return u;
    const auto nf = static_cast<double>(n);
    for (std::size_t j = 0; j < p; ++j) u[j] = std::sqrt(X.col_sq_norm(j) / nf);
    return u;
}

}  // namespace dunmo::solver
