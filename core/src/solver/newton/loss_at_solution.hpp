// The loss read at an inner solve's solution from the solve's residual alone, and the Newton
// steps of the loss along an intercept column from there (internal to the Newton steps).
#pragma once

#include <cstddef>
#include <optional>

#include "dunmo/array.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver::detail {

// The loss's working response at an inner solve's solution and its linear predictor there: the
// solve's residual r plus the model's response (up to the shift a tied model takes out, which
// a tied loss does not see), so no product with the columns. None where the loss is tied
// otherwise than the model or a weight is floored (that asks for the loop's own floored model).
struct LossAtSolution {
    Vector eta;
    datafit::WorkingResponse at;
};
std::optional<LossAtSolution> loss_at_solution(const datafit::GlmDatafit& datafit,
                                               const datafit::LeastSquares& model, const Vector& r);

// A lambda's first Newton step solves the model of its warm start, and where every penalized
// coordinate ends within its level's share the loss's gradient along the intercept is often
// still off (1-1.5% of lambda on a sparse logistic path): the intercept moves every row's
// predictor, so the curvature's move since the warm start adds up there, and a second Newton
// step followed for it alone. Newton steps of the loss along the intercept column c (a column
// of ones, untied model; up to kLevelSteps, while its gradient exceeds kLevelShare of `level`)
// cost a pass over the rows each and no read of a column; they shift cd's intercept and
// residual, and sol ends at the point reached. Returns whether the intercept moved.
inline constexpr int kLevelSteps = 3;
bool level_intercept(const datafit::GlmDatafit& datafit, const datafit::LeastSquares& model,
                     std::size_t c, double level, CdResult& cd, LossAtSolution& sol);

}  // namespace dunmo::solver::detail
