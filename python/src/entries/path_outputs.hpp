// Shared back end of the intercept-column path entries: split the intercept off, map the
// coefficients back to the caller's columns and build the path result tuple with one of the
// info key sets.
#pragma once

#include <optional>

#include "dunmo/intercept.hpp"
#include "dunmo/solver/config.hpp"
#include "lib/results.hpp"

namespace dunmo::py {

// x_scale of a standardized design: the column scales, then 1.0 for the intercept column.
inline Vector scales_with_intercept(const Vector& scales, bool fit_intercept) {
    Vector out = scales;
    if (fit_intercept) out.push_back(1.0);
    return out;
}

// coefs[:, j] /= scales[j] for the data columns (the intercepts were split off before).
inline void unscale_columns(Matrix& coefs, const std::optional<Vector>& scales) {
    if (!scales) return;
    for (std::size_t i = 0; i < coefs.rows(); ++i)
        for (std::size_t j = 0; j < scales->size(); ++j) coefs(i, j) /= (*scales)[j];
}

// (coefs, intercepts, lambdas, info) from a fitted path over the design's columns.
inline Ref path_tuple(Matrix path, bool fit_intercept, const std::optional<Vector>& scales,
                      std::vector<double> lambdas, Dict& info) {
    SplitPath split = split_intercept(std::move(path), fit_intercept);
    unscale_columns(split.coefs, scales);
    Ref info_obj = info.take();
    Ref coefs_obj = to_numpy(std::move(split.coefs));
    Ref intercepts_obj = to_numpy(std::move(split.intercepts));
    Ref lambdas_obj = to_numpy(std::move(lambdas));
    return make_tuple({&coefs_obj, &intercepts_obj, &lambdas_obj, &info_obj});
}

// "iters", "converged", "final_objs", "working_set_sizes", "kkt_passes"
inline void set_cd_keys(Dict& info, const solver::PathResult& fit) {
    info.set_list("iters", fit.iters);
    info.set_list("converged", fit.converged);
    info.set_list("final_objs", fit.final_objs);
    info.set_list("working_set_sizes", fit.working_set_sizes);
    info.set_list("kkt_passes", fit.kkt_passes);
}

// "outer_iters", "outer_converged", "inner_iters", "final_objs"
inline void set_lla_keys(Dict& info, const solver::LlaPathResult& fit) {
    info.set_list("outer_iters", fit.outer_iters);
    info.set_list("outer_converged", fit.outer_converged);
    info.set_list("inner_iters", fit.inner_iters);
    info.set_list("final_objs", fit.final_objs);
}

// "inner_iters", "outer_iters", "outer_converged", "final_objs", "working_set_sizes",
// "kkt_passes"
inline void set_block_lla_keys(Dict& info, const solver::BlockLlaPathResult& fit) {
    info.set_list("inner_iters", fit.inner_iters);
    info.set_list("outer_iters", fit.outer_iters);
    info.set_list("outer_converged", fit.outer_converged);
    info.set_list("final_objs", fit.final_objs);
    info.set_list("working_set_sizes", fit.working_set_sizes);
    info.set_list("kkt_passes", fit.kkt_passes);
}

}  // namespace dunmo::py
