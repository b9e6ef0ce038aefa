// A small seeded lasso problem for the coordinate descent tests: a random dense design and a
// least-squares loss on a response carried by a few of its columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "support/ref_designs.hpp"

namespace dunmo::testref {

struct LassoProblem {
    design::DenseMatrix X;
    datafit::LeastSquares f;
};

inline LassoProblem lasso_problem(std::size_t n, std::size_t p, std::uint64_t seed) {
    Matrix x = random_matrix(n, p, seed);
    Vector y = sparse_response(x, 4, seed + 1);
    return {design::DenseMatrix(std::move(x)), datafit::LeastSquares(std::move(y))};
}

}  // namespace dunmo::testref
