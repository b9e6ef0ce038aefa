// Solver options read from the arguments the path functions share (max_iter, tol,
// acceleration, lambdas, n_lambdas, lambda_min_ratio, and parallel for the group paths; the
// GLM paths' max_outer and outer_tol). The
// screening rule is parsed by each family at its own place in its order of checks and passed in.
#pragma once

#include <optional>
#include <vector>

#include "dunmo/solver/config.hpp"
#include "lib/convert.hpp"

namespace dunmo::py {

solver::CdConfig cd_config(const Args& args);

// The options of a proximal-Newton path, read from the GLM paths' own parameters (they have no
// screening or parallel option).
struct GlmPathOptions {
    solver::CdConfig cd;
    std::optional<std::vector<double>> lambdas;
    std::size_t n_lambdas = 100;
    double lambda_min_ratio = 1e-3;
    std::size_t max_outer = 10;
    double outer_tol = 1e-6;
};
GlmPathOptions glm_options(const Args& args);
// The caller's lambdas, copied in logical order; absent when None.
std::optional<std::vector<double>> opt_lambdas(const Args& args);
solver::PathConfig path_config(const Args& args, solver::ScreeningRule screening);
solver::BlockPathConfig block_config(const Args& args, solver::ScreeningRule screening);

}  // namespace dunmo::py
