// Times one lasso path of a generalized linear loss with the core's proximal-Newton solver, on
// the data files of bench/glm_compare.py.
// usage: glm_bench FAMILY X_FILE N P Y_FILE LAMBDA_FILE TOL REPEATS SCREEN OUT_FILE STATS_FILE
//   FAMILY: logistic | poisson | cox | multinomial;  X_FILE: n x p float64 column by column, or for
//   a CSC design the prefix of PREFIX.x.f64 / .i.i32 / .p.i32 (X_FILE given as csc:PREFIX); Y_FILE:
//   n labels / counts (poisson: then n offsets), cox: n times then n events; TOL: the
//   coordinate-descent and the Newton tolerance; SCREEN: 1 working sets, 0 none.
// logistic and poisson fit an unpenalized intercept as a column of ones after X (dense) and
// write rows (intercept, p coefficients); cox has no intercept (row: 0, p coefficients).
// multinomial: Y_FILE holds n class labels 0..K-1; the group lasso over the K coefficients of
// each feature (the block path on the stacked design of [X | 1], the intercepts free); rows of
// (p + 1) K coefficients, feature-major (entry j K + k), the intercepts last.
// STATS_FILE gets JSON: first-call and repeat times, Newton steps, coordinate-descent sweeps,
// column visits (sweeps times the working-set size), full checks, per-lambda losses.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/multinomial.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"

namespace {

template <class T>
std::vector<T> read_raw(const std::string& path, std::size_t count) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) throw std::runtime_error("cannot open " + path);
    const auto bytes = static_cast<std::size_t>(f.tellg());
    if (count == 0) count = bytes / sizeof(T);
    if (bytes != count * sizeof(T)) throw std::runtime_error("size mismatch in " + path);
    std::vector<T> v(count);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
    return v;
}

struct Data {
    std::string family;
    std::size_t n = 0, p = 0;
    bool csc = false;
    std::vector<double> x;             // dense n x p column-major, or CSC values
    std::vector<std::int32_t> xi, xp;  // CSC rows and column starts
    std::vector<double> y;
    std::vector<double> lambdas;
};

struct Fit {
    dunmo::solver::NewtonPathResult res;
    std::vector<double> path;  // L x (p + 1)
};

Fit fit_once(const Data& d, double tol, bool screen) {
    using namespace dunmo;
    const bool icpt = d.family != "cox";
    const std::size_t q = d.p + (icpt ? 1 : 0);
    std::unique_ptr<design::DesignMatrix> X;
    if (!d.csc) {
        Matrix x(d.n, q);  // the copy an entry makes, with the intercept column after X
        std::copy(d.x.begin(), d.x.end(), x.data());
        if (icpt) std::fill(x.data() + d.n * d.p, x.data() + d.n * q, 1.0);
        X = std::make_unique<design::DenseMatrix>(std::move(x));
    } else {
        Vector val(d.x.begin(), d.x.end());
        design::Rows32 idx(d.xi.begin(), d.xi.end());  // as the intake holds them
        IndexVector ptr(d.xp.begin(), d.xp.end());
        if (icpt) {
            for (std::size_t i = 0; i < d.n; ++i) {
                val.push_back(1.0);
                idx.push_back(static_cast<std::uint32_t>(i));
            }
            ptr.push_back(val.size());
        }
        X = std::make_unique<design::SparseCSC>(
            d.n, design::SparseCSC::Arrays{std::move(val), std::move(idx), std::move(ptr)});
    }
    const solver::CdConfig cd{.acceleration = 5, .max_iter = 10000, .tol = tol};
    const auto rule = screen ? solver::ScreeningRule::Strong : solver::ScreeningRule::Off;
    Fit out;
    if (d.family == "multinomial") {
        std::size_t K = 0;
        for (double v : d.y) K = std::max(K, static_cast<std::size_t>(v) + 1);
        Matrix y(d.n, K);
        for (std::size_t i = 0; i < d.n; ++i) y(i, static_cast<std::size_t>(d.y[i])) = 1.0;
        const design::MultiTaskDesign M(std::unique_ptr<const design::DesignMatrix>(std::move(X)),
                                        K);
        const datafit::MultinomialLogit loss(std::move(y));
        Vector w(q, 1.0);
        w[d.p] = 0.0;
        out.res = solver::solve_block_newton_path(M, loss, penalty::make_group_lasso(w),
                                                  Groups::contiguous_blocks(q * K, K), 0, d.lambdas,
                                                  1e-3, tol, cd, 1000, nullptr, rule);
        const std::size_t L = out.res.lambdas.size();
        out.path.assign(out.res.coefs.data(), out.res.coefs.data() + L * q * K);
        return out;
    }
    std::unique_ptr<datafit::GlmDatafit> loss;
    if (d.family == "logistic")
        loss = std::make_unique<datafit::BinomialLogit>(Vector(d.y.begin(), d.y.end()));
    else if (d.family == "poisson")
        loss = std::make_unique<datafit::PoissonLog>(datafit::PoissonLog::with_offset(
            Vector(d.y.begin(), d.y.begin() + static_cast<std::ptrdiff_t>(d.n)),
            Vector(d.y.begin() + static_cast<std::ptrdiff_t>(d.n), d.y.end())));
    else if (d.family == "cox")
        loss = std::make_unique<datafit::CoxPH>(
            Vector(d.y.begin(), d.y.begin() + static_cast<std::ptrdiff_t>(d.n)),
            Vector(d.y.begin() + static_cast<std::ptrdiff_t>(d.n), d.y.end()),
            datafit::CoxTies::Breslow);
    else
        throw std::runtime_error("unknown family " + d.family);
    Vector w(q, 1.0);
    if (icpt) w[d.p] = 0.0;
    out.res = solver::solve_newton_path(*X, *loss, penalty::make_elastic_net(w, 1.0), 0, d.lambdas,
                                        cd, 1e-3, tol, 1000, rule);
    const std::size_t L = out.res.lambdas.size();
    out.path.assign(L * (d.p + 1), 0.0);
    for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t j = 0; j < d.p; ++j) out.path[l * (d.p + 1) + 1 + j] = out.res.coefs(l, j);
        if (icpt) out.path[l * (d.p + 1)] = out.res.coefs(l, d.p);
    }
    return out;
}

// CPU seconds of this process: on a loaded machine a truer measure than wall time (one thread)
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class V>
std::string json_list(const V& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 12) {
        std::cerr << "usage: glm_bench FAMILY X_FILE N P Y_FILE LAMBDA_FILE TOL REPEATS SCREEN "
                     "OUT STATS\n";
        return 2;
    }
    try {
        Data d;
        d.family = argv[1];
        d.n = std::stoul(argv[3]);
        d.p = std::stoul(argv[4]);
        const std::string xf = argv[2];
        if (xf.rfind("csc:", 0) == 0) {
            d.csc = true;
            const std::string pre = xf.substr(4);
            d.x = read_raw<double>(pre + ".x.f64", 0);
            d.xi = read_raw<std::int32_t>(pre + ".i.i32", d.x.size());
            d.xp = read_raw<std::int32_t>(pre + ".p.i32", d.p + 1);
        } else {
            d.x = read_raw<double>(xf, d.n * d.p);
        }
        const bool one_column = d.family == "logistic" || d.family == "multinomial";
        d.y = read_raw<double>(argv[5], one_column ? d.n : 2 * d.n);
        d.lambdas = read_raw<double>(argv[6], 0);
        const double tol = std::stod(argv[7]);
        const int repeats = std::stoi(argv[8]);
        const bool screen = std::stoi(argv[9]) != 0;
        using clock = std::chrono::steady_clock;
        auto t0 = clock::now();
        const double c0 = cpu_seconds();
        const Fit first = fit_once(d, tol, screen);
        const double first_cpu = cpu_seconds() - c0;
        const double first_s = std::chrono::duration<double>(clock::now() - t0).count();
        std::ofstream(argv[10], std::ios::binary)
            .write(reinterpret_cast<const char*>(first.path.data()),
                   static_cast<std::streamsize>(first.path.size() * 8));
        std::vector<double> times;
        for (int k = 0; k < repeats; ++k) {
            t0 = clock::now();
            (void)fit_once(d, tol, screen);
            times.push_back(std::chrono::duration<double>(clock::now() - t0).count());
        }
        const auto& r = first.res;
        const std::size_t L = r.lambdas.size();
        std::size_t newton = 0, sweeps = 0, checks = 0, converged = 0;
        double visits = 0.0;
        // units of the working sets: columns, or groups (features) for multinomial
        const std::size_t q = d.family == "multinomial" ? d.p + 1 : r.coefs.cols();
        for (std::size_t l = 0; l < L; ++l) {
            newton += r.outer_iters[l];
            sweeps += r.inner_iters[l];
            converged += r.outer_converged[l] ? 1 : 0;
            const std::size_t ws = r.working_set_sizes.empty() ? q : r.working_set_sizes[l];
            visits += static_cast<double>(r.inner_iters[l]) * static_cast<double>(ws);
            if (!r.kkt_passes.empty()) checks += r.kkt_passes[l];
        }
        std::ofstream(argv[11]) << "{\"first\": " << first_s << ", \"first_cpu\": " << first_cpu
                                << ", \"times\": " << json_list(times)
                                << ", \"newton_steps\": " << newton << ", \"sweeps\": " << sweeps
                                << ", \"column_sweeps\": " << visits / static_cast<double>(q)
                                << ", \"checks\": " << checks << ", \"converged\": " << converged
                                << ", \"lambdas\": " << L
                                << ", \"ws\": " << json_list(r.working_set_sizes) << "}";
    } catch (const std::exception& e) {
        std::cerr << "glm_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
