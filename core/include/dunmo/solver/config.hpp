// Options of the coordinate-descent solvers and path drivers (plain aggregates): what a caller
// chooses. What a caller derives from its problem travels beside them (solve_context.hpp); the
// records the solvers return are in results.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dunmo/array.hpp"

namespace dunmo::solver {

// Options of one coordinate-descent solve (its context: SolveContext).
struct CdConfig {
    std::optional<std::size_t> acceleration = 5;  // Anderson memory m; off when absent or < 2
    std::size_t max_iter = 100;                   // maximum number of sweeps
    double tol = 1e-6;                            // converged when largest change < tol
};

enum class ScreeningRule : std::uint8_t { Off = 0, Strong = 1, GapSafe = 2 };

// Options of the scalar path driver.
struct PathConfig {
    CdConfig cd;
    std::optional<std::vector<double>> lambdas;  // caller's values, used unchanged
    std::size_t n_lambdas = 100;
    double lambda_min_ratio = 1e-3;
    std::size_t min_working_set = 10;
    ScreeningRule screening = ScreeningRule::Strong;
};

// Options of the group path drivers.
struct BlockPathConfig {
    CdConfig cd;
    std::optional<std::vector<double>> lambdas;
    std::size_t n_lambdas = 100;
    double lambda_min_ratio = 1e-3;
    bool parallel = false;  // sweeps and KKT checks on the worker pool (the same results)
    ScreeningRule screening = ScreeningRule::Strong;
};

// Options of the graphical lasso.
struct GlassoOptions {
    CdConfig cd{.acceleration = std::nullopt, .max_iter = 200, .tol = 1e-6};
    std::size_t max_outer_iter = 100;
    double outer_tol = 1e-4;           // a sweep converges when max |W - W_old| < outer_tol
    double diag_offset = 0.0;          // added to the diagonal of S for the starting W
    std::optional<Matrix> warm_start;  // starting W (p x p); diag_offset is then unused
};

// Options of the joint graphical lasso (ADMM).
struct JointGlassoOptions {
    std::size_t max_iter = 200;
    double primal_tol = 1e-5;
    double dual_tol = 1e-5;
    double rho = 1.0;  // the starting step parameter, adapted by residual balancing
    double diag_offset = 0.0;
};

}  // namespace dunmo::solver
