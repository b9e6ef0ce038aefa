// The multinomial (tied multitask) curvature's pieces shared by the group constants and the Gram
// solves: the samples' weight sums, the class pairs' weighted sums of one column, and the Gram of
// a working set from its distinct inner columns.
#include "solver/gram/tied_gram.hpp"

#include <algorithm>
#include <array>

#include "dunmo/blas.hpp"

namespace dunmo::solver::detail {

Vector tied_inverse_sums(VecView w, std::size_t T, std::size_t m) {
    Vector inv_s(m, 0.0);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < m; ++i) inv_s[i] += w[t * m + i];
    for (double& v : inv_s) v = 1.0 / v;
    return inv_s;
}

Vector pair_wdots(const double* c, const std::vector<const double*>& w, std::size_t m) {
    const std::size_t k = w.size();
    const std::size_t np = k * (k + 1) / 2;
    std::vector<std::array<double, 4>> acc(np, {0.0, 0.0, 0.0, 0.0});
    std::vector<double> ca(k);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (std::size_t l = 0; l < 4; ++l) {
            for (std::size_t a = 0; a < k; ++a) ca[a] = c[i + l] * w[a][i + l];
            for (std::size_t a = 0, p = 0; a < k; ++a)
                for (std::size_t b = a; b < k; ++b, ++p) acc[p][l] += ca[a] * w[b][i + l];
        }
    for (; i < m; ++i)
        for (std::size_t a = 0, p = 0; a < k; ++a)
            for (std::size_t b = a; b < k; ++b, ++p) acc[p][0] += c[i] * w[a][i] * w[b][i];
    Vector out(np);
    for (std::size_t p = 0; p < np; ++p) out[p] = (acc[p][0] + acc[p][1]) + (acc[p][2] + acc[p][3]);
    return out;
}

Matrix tied_gram_by_task_pairs(const design::DesignMatrix& inner, const IndexVector& inner_cols,
                               const IndexVector& off, VecView w, const Vector& inv_s,
                               std::size_t T, double nf) {
    const std::size_t k = inner_cols.size();
    const std::size_t m = inner.n_samples();
    if (k == 0) return Matrix(0, 0);
    IndexVector unique(inner_cols);
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const std::size_t q = unique.size();
    IndexVector pos(k);  // member a's column among the distinct ones
    for (std::size_t a = 0; a < k; ++a)
        pos[a] = static_cast<std::size_t>(
            std::lower_bound(unique.begin(), unique.end(), inner_cols[a]) - unique.begin());
    // the m x q row-major copy: Z (q x m column-major)
    const Matrix Z = inner.columns(unique);
    const double* z = Z.data();
    // Only the pairs of distinct tasks: a sample's weights sum to s_i, so c_tt = sum over u != t
    // of w_ti w_ui / s_i, and G_tt = -sum_{u != t} G_tu (T (T - 1) / 2 products in place of
    // T (T + 1) / 2, and no difference w_t - w_t^2 / s of nearly equal terms where w_t nears s).
    const auto pair_index = [T](std::size_t t, std::size_t u) {  // t < u
        return t * (2 * T - t - 1) / 2 + (u - t - 1);
    };
    std::vector<Matrix> G;
    G.reserve(T * (T - 1) / 2);
    for (std::size_t c = 0; c < T * (T - 1) / 2; ++c) G.emplace_back(q, q);
    constexpr std::size_t kBlockRows = 1024;
    Matrix Y = Matrix::uninitialized(std::min(m, kBlockRows), q);
    double* y = Y.data();
    for (std::size_t i0 = 0; i0 < m; i0 += kBlockRows) {
        const std::size_t b = std::min(kBlockRows, m - i0);
        const double* zb = z + i0 * q;
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t u = t + 1; u < T; ++u) {
                const double* wt = &w[t * m + i0];
                const double* wu = &w[u * m + i0];
                for (std::size_t i = 0; i < b; ++i) {
                    const double ci = -(wt[i] * wu[i] * inv_s[i0 + i]);
                    for (std::size_t a = 0; a < q; ++a) y[i * q + a] = ci * zb[i * q + a];
                }
                // G_tu += Z_b^T diag(c) Z_b: (q x b) times (q x b)^T, column-major
                blas::dgemm_colmajor(false, true, q, q, b, 1.0, zb, q, y, q, 1.0,
                                     G[pair_index(t, u)].data(), q);
            }
    }
    std::vector<Matrix> D;  // G_tt
    D.reserve(T);
    for (std::size_t t = 0; t < T; ++t) {
        D.emplace_back(q, q);
        double* d = D.back().data();
        for (std::size_t u = 0; u < T; ++u) {
            if (u == t) continue;
            const double* g = G[pair_index(std::min(t, u), std::max(t, u))].data();
            for (std::size_t e = 0; e < q * q; ++e) d[e] -= g[e];
        }
    }
    Matrix gram(k, k);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = a; b < k; ++b) {
            const std::size_t ta = off[a] / m, tb = off[b] / m;
            const Matrix& P = ta == tb ? D[ta] : G[pair_index(std::min(ta, tb), std::max(ta, tb))];
            // symmetrized: the two orders round differently
            const double g = (P(pos[a], pos[b]) + P(pos[b], pos[a])) / (2.0 * nf);
            gram(a, b) = g;
            gram(b, a) = g;
        }
    return gram;
}

}  // namespace dunmo::solver::detail
