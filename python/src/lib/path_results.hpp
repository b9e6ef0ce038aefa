// The result of every path function: (coefs, intercepts, lambdas, info), the coefficients on
// the caller's columns and scale, info one list per lambda under the keys of the driver that
// fitted the path. Two ways back to the caller's columns: split off the intercept column (and
// undo the column scales), or map a fit on centred data back through its statistics.
#pragma once

#include <optional>
#include <vector>

#include "dunmo/design/design_matrix.hpp"
#include "dunmo/solver/results.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/standardize.hpp"
#include "lib/results.hpp"

namespace dunmo::py {

// "iters", "converged", "final_objs", "working_set_sizes", "kkt_passes"
void set_info(Dict& info, const solver::CdPathResult& fit);
// "outer_iters", "outer_converged", "inner_iters", "final_objs"
void set_info(Dict& info, const solver::BridgePathResult& fit);
// "inner_iters", "outer_iters", "outer_converged", "final_objs", "working_set_sizes",
// "kkt_passes"
void set_info(Dict& info, const solver::BlockLlaPathResult& fit);

// "outer_iters", "outer_converged", "inner_iters", "final_losses"
void set_info(Dict& info, const solver::NewtonPathResult& fit);

// The path over [data columns, intercept column]: the last column split off as the intercepts
// (under fit_intercept), coefs[:, j] /= scales[j] for the data columns. `means`: the means the
// design took out of the data columns (design::Centred), or empty; the intercepts of the
// caller's columns are then the fitted ones less means . coefs.
Ref intercept_column_tuple(Matrix path, bool fit_intercept, const std::optional<Vector>& scales,
                           std::vector<double> lambdas, Dict& info, const Vector& means = {});
// The path fitted on centred (and scaled) data, mapped back through stats.
Ref centred_tuple(const Matrix& path, const StandardizationStats& stats,
                  std::vector<double> lambdas, Dict& info);

// The same with info holding the fit's keys only (Fit: CdPathResult, BridgePathResult,
// BlockLlaPathResult or NewtonPathResult; instantiated in the .cpp).
template <class Fit>
Ref intercept_column_result(Fit fit, bool fit_intercept, const std::optional<Vector>& scales,
                            const Vector& means = {});
template <class Fit>
Ref centred_result(Fit fit, const StandardizationStats& stats);

// The path of a fit whose intercept was a free shift (LeastSquares::free_shift) on design X
// (the solver's columns, scaled where it scales them) with response y, as a path over
// [data columns, intercept column]: the intercepts mean(y) - mean(X) . coefs[k] appended.
Matrix with_shift_column(const Matrix& coefs, const design::DesignMatrix& X, VecView y);

}  // namespace dunmo::py
