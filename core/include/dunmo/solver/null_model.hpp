// The start of a generated lambda grid: the null model, where every penalized coefficient is 0
// and the never-penalized ones (an intercept column, a feature of weight 0, the intercept group)
// are fitted. The first coefficient to leave zero along the path does so at the gradient there,
// so lambda_max is taken at the null model, and the path's first row is that model.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"

namespace dunmo::parallel {
class ThreadPool;
}  // namespace dunmo::parallel

namespace dunmo::solver {

using parallel::ThreadPool;
using design::DesignMatrix;

struct NullStart {
    IndexVector free;  // the never-penalized coordinates, ascending
    Vector beta;       // the null model: fitted on `free`, zero elsewhere
    double lambda_max = 0.0;
    // beta was fitted: false when nothing is penalized, where the null model is the whole
    // unpenalized fit, left to the path's solve at its first lambda (0)
    bool fitted = false;
    // the loss's residual at the fitted beta where lambda_max was read from the loss itself
    // (a Datafit, not a GLM's working model); empty otherwise
    Vector residual;
};

// The objective's loss term at the first row's model: from the kept residual where there is
// one (no second product with X), else from a new one.
double first_row_loss(const DesignMatrix& X, const datafit::Datafit& datafit,
                      const NullStart& start);

// The model the first row of a generated grid is set to: the fitted null model (a solution at
// lambda_max, which a solve may miss by an ulp or by a basin of a nonconvex penalty); none for
// the caller's lambdas, nor where nothing is penalized: that grid is all zeros, and its first
// lambda is solved like the others, with its own counts and flags.
const Vector* first_row_model(const std::optional<NullStart>& start);

// The lambdas of a path, the one preamble of every driver: the caller's `given`, checked
// (check_lambdas), or n values of the grid below the lambda_max of the null model that
// `start_of` fits, which is then kept in `start` (the grid's first row).
std::vector<double> path_lambdas(const std::optional<std::vector<double>>& given, std::size_t n,
                                 double lambda_min_ratio,
                                 const std::function<NullStart()>& start_of,
                                 std::optional<NullStart>& start);

// Separable penalties: coordinates of weight exactly 0 are free; lambda_max is the largest
// |gradient_j| / w_j at the null model over w_j > 0.
NullStart null_start(const DesignMatrix& X, const datafit::Datafit& datafit, VecView weights);
NullStart null_start(const DesignMatrix& X, const datafit::GlmDatafit& loss, VecView weights);

// The null model alone, without lambda_max (zeros where nothing is penalized): the start of a
// separable path on the caller's lambdas.
Vector null_model(const DesignMatrix& X, const datafit::GlmDatafit& loss, VecView weights);

// Group penalties: the members of groups of weight exactly 0 that no term penalizes are free;
// lambda_max is the largest zero_lambda of the penalty's groups at the null model (the
// groups' gradients on `pool` as in block_lambda_max_at, when given).
NullStart null_start(const DesignMatrix& X, const datafit::Datafit& datafit,
                     const penalty::GroupPenalty& penalty, const Groups& groups,
                     ThreadPool* pool = nullptr);
NullStart null_start(const DesignMatrix& X, const datafit::GlmDatafit& loss,
                     const penalty::GroupPenalty& penalty, const Groups& groups);

}  // namespace dunmo::solver
