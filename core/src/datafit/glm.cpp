// Shared helper of the generalized linear losses.
#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

Vector glm_gradient(const DesignMatrix& X, VecView beta, const WorkingResponse& s) {
    const std::size_t n = X.n_samples();
    DUNMO_CHECK_EQ(s.z.size(), n, "working response length must equal the design's rows");
    DUNMO_CHECK_EQ(s.w.size(), n, "working weights length must equal the design's rows");
    Vector u = X.matvec(beta);
    // u = w * (eta - z): the gradient of the mean loss in eta, times n
    for (std::size_t i = 0; i < n; ++i) u[i] = s.w[i] * (u[i] - s.z[i]);
    Vector g = X.rmatvec(u);
    for (double& v : g) v /= static_cast<double>(n);
    return g;
}

}  // namespace dunmo::datafit
