// Options and results of the coordinate-descent solvers and path drivers (plain aggregates).
#pragma once

#include <limits>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dunmo/array.hpp"

namespace dunmo::solver {

// Options of one coordinate-descent solve.
struct CdConfig {
    std::optional<std::size_t> acceleration = 5;  // Anderson memory m; off when absent or < 2
    std::size_t max_iter = 100;                    // maximum number of sweeps
    double tol = 1e-6;                             // converged when largest change < tol
    // Multitask least squares: the Gram matrix of the inner design's columns (q x q,
    // column-major), when the caller knows it; blocked sweeps then read it (not owned)
    const Vector* inner_gram = nullptr;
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

// Result of one coordinate-descent solve.
struct CdResult {
    Vector beta;
    Vector residual;
    std::size_t iters = 0;
    double objective = 0.0;
    bool converged = false;
    // A converged solve of an untied least-squares loss: a bound on |g_j + s_j| (g_j the
    // coordinate gradient, s_j the nearest penalty subgradient) at beta for every working-set
    // coordinate; infinite where none is known. Its last sweep left each coordinate at the
    // minimum of its own quadratic, and the later updates moved g_j by at most
    // sqrt(L_j) sum_k sqrt(L_k) |d_k| (the loss's Hessian is positive semi-definite).
    double kkt_bound = std::numeric_limits<double>::infinity();
};

// Result of a coordinate-descent path (scalar or group driver).
struct PathResult {
    Matrix coefs;  // L x p, row-major, one row per lambda
    std::vector<double> lambdas;
    std::vector<std::size_t> iters;
    std::vector<bool> converged;
    std::vector<double> final_objs;
    std::vector<std::size_t> working_set_sizes;
    std::vector<std::size_t> kkt_passes;
};

// Result of the re-weighted bridge path.
struct LlaPathResult {
    Matrix coefs;  // L x p, row-major
    std::vector<double> lambdas;
    std::vector<std::size_t> outer_iters;
    std::vector<bool> outer_converged;
    std::vector<std::size_t> inner_iters;
    std::vector<double> final_objs;
};

// Result of the re-weighted group paths.
struct BlockLlaPathResult {
    Matrix coefs;  // L x p, row-major
    std::vector<double> lambdas;
    std::vector<std::size_t> outer_iters;
    std::vector<bool> outer_converged;
    std::vector<std::size_t> inner_iters;
    std::vector<double> final_objs;
    std::vector<std::size_t> working_set_sizes;
    std::vector<std::size_t> kkt_passes;
};

}  // namespace dunmo::solver
