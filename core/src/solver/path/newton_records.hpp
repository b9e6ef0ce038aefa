// The rows of a Newton path's result: the result started for its lambdas, each lambda's solve
// recorded, the first row of a generated grid kept at the null model.
#pragma once

#include <cstddef>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

using datafit::GlmDatafit;
using design::DesignMatrix;

namespace detail {
// A path result for these lambdas with nothing solved yet: coefs L x p, the lists reserved.
NewtonPathResult start_path(std::vector<double> lambdas, std::size_t p);
// The first lambda of a generated grid keeps the null model beta0 (and its loss) whatever
// the solve did; its counts and flag stay.
void take_null_model(ProxNewtonResult& r, const DesignMatrix& X, const GlmDatafit& datafit,
                     const Vector& beta0);
// Records the solve of lambda k: its coefficients as row k of coefs, then its counts and loss.
void record_lambda(NewtonPathResult& res, std::size_t k, const ProxNewtonResult& r);
}  // namespace detail

}  // namespace dunmo::solver
