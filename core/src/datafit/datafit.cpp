// Default bodies of the datafit interface.
#include "dunmo/datafit/datafit.hpp"

namespace dunmo::datafit {

// The default gradient is the residual's first p entries, one per feature; the check below needs r
// to hold at least p, so p = 3 reads r[0], r[1] and r[2].
Vector Datafit::full_grad(const DesignMatrix& X, VecView r) const {
    const std::size_t p = X.n_features();
    DUNMO_CHECK(p <= r.size(), "full_grad: residual of length {} shorter than {} features",
                r.size(), p);
    Vector g(p);
    for (std::size_t j = 0; j < p; ++j) g[j] = r[j];
    return g;
}

// The base body offers no lasso dual objective and returns an empty optional.
std::optional<double> Datafit::lasso_dual_obj(const DesignMatrix&, VecView, VecView, VecView,
                                              double) const {
    return std::nullopt;
}

}  // namespace dunmo::datafit
