// Solver options from the shared arguments.
#include "lib/solver_args.hpp"

#include "lib/intake.hpp"

namespace dunmo::py {

// Only acceleration, max_iter and tol are read; any other CdConfig field keeps its default.
solver::CdConfig cd_config(const Args& args) {
    return {.acceleration = args.acceleration(),
            .max_iter = args.count("max_iter"),
            .tol = args.real("tol")};
}

// A None argument gives nullopt; otherwise the values are copied into a vector, so the result
// holds no view into the caller's array.
std::optional<std::vector<double>> opt_lambdas(const Args& args) {
    const std::optional<VecView> l = args.opt_array1("lambdas");
    if (!l) return std::nullopt;
    return array_to_vector(*l);
}

// The inner coordinate-descent options come from cd_config; the outer loop's limit and tolerance
// are read from max_outer and outer_tol.
GlmPathOptions glm_options(const Args& args) {
    return {.cd = cd_config(args),
            .lambdas = opt_lambdas(args),
            .n_lambdas = args.count("n_lambdas"),
            .lambda_min_ratio = args.real("lambda_min_ratio"),
            .max_outer = args.count("max_outer"),
            .outer_tol = args.real("outer_tol")};
}

// min_working_set is fixed at 10 and not read from the arguments; the screening rule comes from
// the caller.
solver::PathConfig path_config(const Args& args, solver::ScreeningRule screening) {
    return {
        .cd = cd_config(args),
        .lambdas = opt_lambdas(args),
        .n_lambdas = args.count("n_lambdas"),
        .lambda_min_ratio = args.real("lambda_min_ratio"),
        .min_working_set = 10,
        .screening = screening,
    };
}

// Among these builders, only the group path options read the parallel flag.
solver::BlockPathConfig block_config(const Args& args, solver::ScreeningRule screening) {
    return {
        .cd = cd_config(args),
        .lambdas = opt_lambdas(args),
        .n_lambdas = args.count("n_lambdas"),
        .lambda_min_ratio = args.real("lambda_min_ratio"),
        .parallel = args.flag("parallel"),
        .screening = screening,
    };
}

}  // namespace dunmo::py
