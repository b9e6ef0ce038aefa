// Every record the solvers return: one solve (coordinate descent, block descent, Newton), one
// path per driver family, and the graphical lassos' estimates. Plain aggregates, filled by the
// solvers and read by the bindings.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "dunmo/array.hpp"

namespace dunmo::solver {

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
    // Where kkt_bound is known, by working-set position: the coordinate constants L_j and the
    // bound on each coordinate's residual, sqrt(L_j) sum_k sqrt(L_k) |d_k| over the updates of
    // the last sweep after j's (at most kkt_bound); empty otherwise.
    Vector lipschitz;
    Vector coordinate_kkt;
};

struct CdSolveResult {
    Vector beta;
    std::size_t iters = 0;
    double objective = 0.0;
    bool converged = false;
};

// Result of one block coordinate-descent solve.
struct BlockCdResult {
    Vector beta;
    Vector residual;  // the solver's residual at beta (kept current by its updates)
    std::size_t iters = 0;
    double objective = 0.0;  // loss + group penalty after the last sweep; 0 when none ran
    bool converged = false;
};

// Result of a coordinate-descent path (scalar or group driver).
struct CdPathResult {
    Matrix coefs;  // L x p, row-major, one row per lambda
    std::vector<double> lambdas;
    std::vector<std::size_t> iters;
    std::vector<bool> converged;
    std::vector<double> final_objs;
    std::vector<std::size_t> working_set_sizes;
    std::vector<std::size_t> kkt_passes;
};

// Result of the re-weighted bridge path.
struct BridgePathResult {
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

struct ProxNewtonResult {
    Vector beta;
    std::vector<std::size_t> inner_iters;  // coordinate-descent sweeps of every Newton step
    std::size_t outer_iters = 0;           // Newton steps, the converging one included
    double last_change = 0.0;              // size of the last Newton step (NaN: not finite)
    // the loss's stationarity at beta, in the step's units, where the last step was short
    double last_stationarity = std::numeric_limits<double>::infinity();
    // the same relative to each term's level lambda w_j (gradient scale), where measured
    double last_relative = std::numeric_limits<double>::infinity();
    double final_loss = 0.0;  // mean loss at beta, without the penalty
    bool converged = false;
};

struct NewtonPathResult {
    Matrix coefs;  // L x p, row-major, one row per lambda
    std::vector<double> lambdas;
    std::vector<std::size_t> outer_iters;
    std::vector<bool> outer_converged;
    std::vector<std::size_t> inner_iters;  // sweeps summed over the Newton steps of a lambda
    std::vector<double> final_losses;
    // Screened paths: the working set's size when a lambda was accepted (columns for the
    // separable solver, groups for the group solvers) and the full optimality checks it took
    // (one, plus one per round that found violators). Empty when screening is off.
    std::vector<std::size_t> working_set_sizes;
    std::vector<std::size_t> kkt_passes;
};

struct GlassoResult {
    Matrix precision;  // p x p, column-major, symmetric
    // the final W, p x p column-major (MCP, SCAD: the precision's inverse when it has one)
    Matrix covariance;
    // sweeps run (MCP, SCAD: the lasso's sweeps and the re-weightings after them)
    std::size_t outer_iter = 0;
    double max_w_delta = 0.0;  // largest entry change of W in the last sweep (inf: none ran)
    // the sweeps settled (W moved less than outer_tol between sweeps, and the two writes of
    // each entry within the last sweep agreed to outer_tol times the largest diagonal entry of
    // W, at least 1) and the precision as returned is positive definite (every column's Schur
    // complement w_jj - w_12' b finite and positive, and a Cholesky factorization exists;
    // W_00 > 0 when p = 1) and meets the optimality conditions of the penalized likelihood to
    // outer_tol times that scale, with its own inverse. MCP, SCAD: the precision is positive
    // definite and meets the stationarity conditions to outer_tol times that scale, W being
    // its inverse.
    bool converged = false;
};

struct JointGlassoResult {
    // K matrices p x p, column-major: the penalty's side of the split, exactly sparse, within
    // the primal residual of the log-det side. Newton steps on its nonzero pattern (grown by
    // the zero pairs that violate their conditions) refine it, and the refined matrices replace
    // it when they meet the optimality conditions of the whole problem (then to rounding
    // level): during the iterations once the pattern has held for a while (the refined point
    // is a fixed point of the iteration, whose next residuals are at rounding level), and once
    // the residuals meet their tolerances.
    std::vector<Matrix> precisions;
    std::size_t iter = 0;
    // of the last ADMM iteration: RMS over the K p^2 entries of Theta - Z, and rho times the RMS
    // of Z's change
    double primal_residual = 0.0;
    double dual_residual = 0.0;
    // both residuals below their tolerances and every returned precision positive definite
    bool converged = false;
};

}  // namespace dunmo::solver
