// Times the block solver's sweeps of multitask least squares on a triangular factor (the shape
// the tall dense multitask path solves on): the sequential solver against the parallel one on
// pools of the given sizes, a fixed number of sweeps from zero, several working-set sizes.
// usage: sweep_bench [ROWS] [TASKS] [SWEEPS] [THREADS...]
// With SWEEP_BENCH_FULL=1 in the environment: a full square design and no Gram matrix given
// (the blocks form their Gram entries), the shape of multitask data that is not tall.
// Prints microseconds per sweep (the fastest of 11 repeats) and the largest difference from the
// sequential coefficients.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/parallel/thread_pool.hpp"

int main(int argc, char** argv) {
    using namespace dunmo;
    const std::size_t q = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::size_t T = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
    const std::size_t sweeps = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50;
    const bool full = std::getenv("SWEEP_BENCH_FULL") != nullptr;
    std::vector<std::size_t> threads;
    for (int a = 4; a < argc; ++a) threads.push_back(std::strtoul(argv[a], nullptr, 10));
    if (threads.empty()) threads = {1, 4};
    std::mt19937_64 rng(1);
    std::normal_distribution<double> N01;
    // an upper-triangular factor: column j has j + 1 leading rows
    Matrix R(q, q);
    std::vector<std::size_t> top(q);
    for (std::size_t j = 0; j < q; ++j) {
        top[j] = full ? q : j + 1;
        for (std::size_t i = 0; i < top[j]; ++i) R(i, j) = 0.3 * N01(rng);
        R(j, j) = 1.0 + std::abs(N01(rng));
    }
    Vector gram(q * q);
    // gram = R^T R / q
    blas::dgemm_colmajor(true, false, q, q, q, 1.0 / static_cast<double>(q), R.data(), q, R.data(),
                         q, 0.0, gram.data(), q);
    Vector y(q * T);
    for (double& v : y) v = N01(rng);
    const design::MultiTaskDesign X(std::make_unique<design::DenseMatrix>(Matrix(R), top), T);
    const datafit::LeastSquares f(y);
    const Groups groups = Groups::contiguous_blocks(q * T, T);
    const Vector lip = solver::group_lipschitz_cache(X, groups);
    const penalty::GroupLasso pen(Vector(q, 1.0), 1e-4);
    const solver::CdConfig cfg{.max_iter = sweeps, .tol = 0.0};
    solver::SolveContext known;
    if (!full) known.inner_gram = &gram;
    std::vector<std::unique_ptr<parallel::ThreadPool>> pools;
    for (std::size_t th : threads) {
        pools.push_back(std::make_unique<parallel::ThreadPool>(th));
        pools.back()->team_speed().always_team(true);
    }
    for (std::size_t size : {q / 20, q / 5, q}) {
        IndexVector ws;
        for (std::size_t g = 0; g < q; g += q / size) ws.push_back(g);
        // the settings in turn, kRepeats times: the fastest repeat of each (a shared machine
        // only ever slows a repeat down)
        constexpr int kRepeats = 11;
        std::vector<double> best(threads.size() + 1, 1e300), diff(threads.size() + 1, 0.0);
        solver::BlockCdResult seq;
        for (int k = 0; k < kRepeats; ++k)
            for (std::size_t s = 0; s <= threads.size(); ++s) {
                const auto t0 = std::chrono::steady_clock::now();
                solver::BlockCdResult res =
                    s == 0 ? solver::block_cd_solve_subset(Vector(q * T, 0.0), ws, lip, X, f, pen,
                                                           groups, cfg, nullptr, known)
                           : solver::block_cd_solve_subset_parallel(
                                 Vector(q * T, 0.0), ws, lip, X, f, pen, groups, cfg,
                                 pools[s - 1].get(), nullptr, known);
                const double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(res.iters);
                best[s] = std::min(best[s], t);
                if (s == 0) seq = res;
                for (std::size_t j = 0; j < q * T; ++j)
                    diff[s] = std::max(diff[s], std::abs(res.beta[j] - seq.beta[j]));
            }
        for (std::size_t s = 0; s <= threads.size(); ++s)
            std::printf(
                "ws %5zu  %-12s %9.1f us/sweep  (%.2fx)  max diff %.1e\n", ws.size(),
                s == 0 ? "sequential" : (std::to_string(threads[s - 1]) + " threads").c_str(),
                best[s] * 1e6, best[0] / best[s], diff[s]);
    }
}
