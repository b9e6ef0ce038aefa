// Times one sparse least-squares lasso / elastic-net path of the core library on CSC files.
// usage: sparse_bench BASE N P ALPHA TOL REPEATS [standardize]
//   BASE.data.f64, BASE.indices.i64, BASE.indptr.i64: the CSC arrays (raw, little-endian);
//   BASE.y.f64 the response, BASE.lam.f64 the lambda grid.
// Does what the sparse Python entry does with fit_intercept: appends a stored intercept column
// of ones (penalty weight 0), optionally the Standardized adapter, then fits.
// Prints the time of each fit and, with PATH_BENCH_STATS set, sweeps and passes per lambda;
// PATH_BENCH_OUT=file writes the coefficient path of the first fit.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd_path.hpp"

namespace {

template <class T>
std::vector<T> read_raw(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) throw std::runtime_error("cannot open " + path);
    const auto bytes = static_cast<std::size_t>(f.tellg());
    std::vector<T> v(bytes / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: sparse_bench BASE N P ALPHA TOL REPEATS [standardize]\n";
        return 2;
    }
    try {
        using namespace dunmo;
        const std::string base = argv[1];
        const std::size_t n = std::stoul(argv[2]), p = std::stoul(argv[3]);
        const double alpha = std::stod(argv[4]), tol = std::stod(argv[5]);
        const int repeats = std::stoi(argv[6]);
        const bool standardize = argc > 7 && std::string(argv[7]) == "standardize";
        const auto data = read_raw<double>(base + ".data.f64");
        const auto ind = read_raw<std::int64_t>(base + ".indices.i64");
        const auto ptr = read_raw<std::int64_t>(base + ".indptr.i64");
        const auto y = read_raw<double>(base + ".y.f64");
        const auto lambdas = read_raw<double>(base + ".lam.f64");
        for (int rep = 0; rep < repeats; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            design::Rows32 indices(ind.begin(), ind.end());  // as the intake holds them
            IndexVector indptr(ptr.begin(), ptr.end());
            design::SparseCSC csc(
                n, {Vector(data.begin(), data.end()), std::move(indices), std::move(indptr)});
            csc = append_intercept_to_csc(std::move(csc));
            Vector w(p + 1, 1.0);
            w[p] = 0.0;
            design::DesignPtr X = std::make_unique<design::SparseCSC>(std::move(csc));
            if (standardize) {
                Vector s(p + 1, 1.0);
                for (std::size_t j = 0; j < p; ++j) {
                    s[j] = 0.5 + static_cast<double>(j % 7) * 0.25;  // arbitrary positive scales
                    w[j] /= s[j];
                }
                X = std::make_unique<design::Standardized>(std::move(X), std::move(s));
            }
            datafit::LeastSquares loss(Vector(y.begin(), y.end()));
            solver::PathConfig cfg{.cd = {.acceleration = 5, .max_iter = 10000, .tol = tol},
                                   .lambdas = lambdas,
                                   .min_working_set = 10};
            const solver::CdPathResult res =
                solver::solve_cd_path(*X, loss, penalty::make_elastic_net(w, alpha), cfg);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::size_t sweeps = 0, passes = 0;
            for (std::size_t l = 0; l < res.iters.size(); ++l) {
                sweeps += res.iters[l];
                passes += res.kkt_passes[l];
                if (std::getenv("PATH_BENCH_STATS"))
                    std::fprintf(stderr, "lambda %zu: sweeps %zu passes %zu ws %zu\n", l,
                                 res.iters[l], res.kkt_passes[l], res.working_set_sizes[l]);
            }
            std::printf("fit %d: %.3f s, sweeps %zu, passes %zu\n", rep, s, sweeps, passes);
            if (rep == 0)
                if (const char* out = std::getenv("PATH_BENCH_OUT"))
                    std::ofstream(out, std::ios::binary)
                        .write(reinterpret_cast<const char*>(res.coefs.data()),
                               static_cast<std::streamsize>(res.coefs.size() * 8));
        }
    } catch (const std::exception& e) {
        std::cerr << "sparse_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
