// Results of the multi-output paths (multinomial classes, multitask tasks): a fitted path in the
// feature-major layout, K coefficients per design column (entry j*K + k is column j, output k),
// the intercept column's K coefficients last when there is one. Shared by both families.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "dunmo/array.hpp"
#include "lib/results.hpp"

namespace dunmo::py {

struct BlockPath {
    Matrix coefs;       // n_path x p*K, row-major
    Matrix intercepts;  // n_path x K, row-major
};

// The path's first p*K columns as coefficients, the block of feature j multiplied by 1 / s_j
// (under scales: one reciprocal per feature); with split_intercept its columns p*K .. p*K + K - 1
// become the intercepts (unscaled), otherwise the intercepts are zeros.
BlockPath split_block_path(const Matrix& path, std::size_t p, std::size_t K, bool split_intercept,
                           const std::optional<Vector>& scales);
// The intercepts of the caller's columns where the design took `means` out of them
// (design::Centred or a centred copy; empty: none): intercepts[l, k] -= sum_j m_j coefs[l, j K +
// k].
void uncentre_intercepts(BlockPath& path, const Vector& means, std::size_t K);

// (coefs, intercepts, lambdas, info) with `count_key` = K and "n_features" = p appended to info.
Ref block_path_tuple(BlockPath path, std::vector<double> lambdas, Dict& info,
                     std::string_view count_key, std::size_t K, std::size_t p);

}  // namespace dunmo::py
