// Options of the coordinate-descent solvers and path drivers (plain aggregates); the records
// they return are in results.hpp.
#pragma once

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

}  // namespace dunmo::solver
