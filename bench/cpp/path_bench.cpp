// Times one least-squares path of the core library on the benchmark's data files.
// usage: path_bench KIND X_FILE N P Y_FILE LAMBDA_FILE SHAPE TOL REPEATS OUT_FILE TIMES_FILE
//   KIND: enet | mcp | scad | group_lasso | sgl ; SHAPE: alpha, gamma or a
//   X_FILE: n x p float64, column by column; Y_FILE, LAMBDA_FILE: raw float64.
// Does what the dense Python entries do: copies, centres x and y (intercept), fits, maps the
// intercept back. Writes the path of the first fit (L rows: intercept, p coefficients) and
// {"first": s, "times": [s...]} with the timed repeats.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/cd_path.hpp"
#if defined(PATH_BENCH_COUNT_READS)
#include "read_counter.hpp"
#endif

namespace {

// VmRSS / VmHWM of this process in MB (0 when /proc is not there)
double proc_status_mb(const char* key) {
    // Scans /proc/self/status for the first line starting with key, then parses the number after
    // the key's colon; stod skips the spaces and stops at " kB". For example, "VmHWM:  204800 kB"
    // gives 200.0. If the file cannot be opened or no line matches, the result is 0.
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string k = key;
    while (std::getline(f, line))
        if (line.compare(0, k.size(), k) == 0) return std::stod(line.substr(k.size() + 1)) / 1024.0;
    return 0.0;
}

// Reads raw float64 values. A count of 0 means the whole file, taken as bytes / 8. Otherwise the
// file must be exactly count * 8 bytes or it throws; for example, n = 1000 needs 8000 bytes.
std::vector<double> read_f64(const std::string& path, std::size_t count) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) throw std::runtime_error("cannot open " + path);
    const auto bytes = static_cast<std::size_t>(f.tellg());
    if (count == 0) count = bytes / 8;
    if (bytes != count * 8) throw std::runtime_error("size mismatch in " + path);
    std::vector<double> v(count);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
    return v;
}

struct Fit {
    std::vector<double> path;  // L x (p + 1)
};

Fit fit_once(const std::string& kind, const std::vector<double>& x_raw, std::size_t n,
             std::size_t p, const std::vector<double>& y_raw, const std::vector<double>& lambdas,
             double shape, double tol) {
    using namespace dunmo;
    // centre (the copy the entry makes)
    Matrix x(n, p);
    // xm keeps the column means after centring, because the last step needs them to map the
    // intercept back. For example, column [1, 2, 3] has mean 2 and becomes [-1, 0, 1].
    std::vector<double> xm(p);
    for (std::size_t j = 0; j < p; ++j) {
        const double* c = x_raw.data() + j * n;
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += c[i];
        xm[j] = s / static_cast<double>(n);
        auto dst = x.col(j);
        for (std::size_t i = 0; i < n; ++i) dst[i] = c[i] - xm[j];
    }
    // ym is the mean of y, used both to centre the response and as the intercept's starting value
    // when mapping back.
    double ym = 0.0;
    for (double v : y_raw) ym += v;
    ym /= static_cast<double>(n);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = y_raw[i] - ym;

    // The centred x and y are moved into the design and the loss, so neither can be used after
    // this.
    design::DenseMatrix X(std::move(x));
    datafit::LeastSquares loss(std::move(y));
#if defined(PATH_BENCH_COUNT_READS)
    // The watch is set only after X exists, because it records the address of X's own storage.
    // reset zeroes the counts, so each call, repeats included, counts only its own reads.
    read_counter::watch(X.x().data(), n * p);
    read_counter::reset();
#endif
    solver::CdPathResult res;
    if (kind == "group_lasso" || kind == "sgl") {
        // Contiguous groups of 10 columns, each with penalty weight 1. For sgl, shape is passed as
        // the mixing value of the sparse group lasso.
        const std::size_t gsize = 10;
        Groups groups = Groups::contiguous_blocks(p, gsize);
        Vector w(p / gsize, 1.0);
        auto builder = kind == "sgl" ? penalty::make_sparse_group_lasso(w, shape)
                                     : penalty::make_group_lasso(w);
        // PATH_BENCH_PARALLEL=1: parallel=True (the parallel group solver on the process-wide
        // worker pool)
        const char* par = std::getenv("PATH_BENCH_PARALLEL");
        // The parallel solver is chosen only when PATH_BENCH_PARALLEL is exactly "1"; any other
        // value, or no value, runs the sequential one.
        solver::BlockPathConfig cfg{.cd = {.acceleration = 5, .max_iter = 10000, .tol = tol},
                                    .lambdas = lambdas,
                                    .parallel = par != nullptr && std::string(par) == "1"};
        res = solver::solve_block_path(X, loss, builder, groups, cfg);
    } else {
        Vector w(p, 1.0);
        // shape is gamma for mcp and scad and alpha for the elastic net. Any other KIND also falls
        // through to the elastic net.
        penalty::PenaltyBuilder builder = kind == "mcp"    ? penalty::make_mcp(w, shape)
                                          : kind == "scad" ? penalty::make_scad(w, shape)
                                                           : penalty::make_elastic_net(w, shape);
        solver::PathConfig cfg{.cd = {.acceleration = 5, .max_iter = 10000, .tol = tol},
                               .lambdas = lambdas};
        res = solver::solve_cd_path(X, loss, builder, cfg);
    }
    // L is the number of lambdas the solver returned rows for, and it sizes every per-lambda loop
    // below.
    const std::size_t L = res.coefs.rows();
#if defined(PATH_BENCH_COUNT_READS)
    {  // reads of X in units of the whole matrix, per lambda
        const read_counter::Counts c = read_counter::counts();
        const double np = static_cast<double>(n) * static_cast<double>(p);
        // Reads are reported in whole-matrix units per lambda. For example, n = 100, p = 50, L =
        // 20 and 100000 reads give 1.0. The L > 0 guard keeps the divisor nonzero when no lambda
        // was solved.
        const double per = np * static_cast<double>(L > 0 ? L : 1);
        std::fprintf(stderr,
                     "reads of X per lambda: %.3f (products %.3f, column dots %.3f, cold column "
                     "updates %.3f); cache-hot updates after a dot %.3f\n",
                     (c.product + c.dot + c.axpy_cold) / per, c.product / per, c.dot / per,
                     c.axpy_cold / per, c.axpy_hot / per);
    }
#endif
    // Any value of PATH_BENCH_STATS turns this on. nnz counts the exactly-zero-free coefficients
    // of each lambda.
    if (std::getenv("PATH_BENCH_STATS")) {  // per-lambda sweeps, passes and working-set sizes
        std::size_t sweeps = 0, passes = 0;
        for (std::size_t l = 0; l < L; ++l) {
            sweeps += res.iters[l];
            passes += res.kkt_passes[l];
            std::size_t nnz = 0;
            for (std::size_t j = 0; j < p; ++j) nnz += res.coefs(l, j) != 0.0;
            std::fprintf(stderr, "lambda %zu: sweeps %zu passes %zu ws %zu nnz %zu converged %d\n",
                         l, res.iters[l], res.kkt_passes[l], res.working_set_sizes[l], nnz,
                         static_cast<int>(res.converged[l]));
        }
        std::fprintf(stderr, "total sweeps %zu, outer passes %zu\n", sweeps, passes);
    }
    Fit out;
    // Rows are laid out as intercept first, then p coefficients. The intercept undoes the
    // centring: ym - sum xm_j b_j. For example, ym = 5, xm = [2] and b = [1.5] give 2.0.
    out.path.assign(L * (p + 1), 0.0);
    for (std::size_t l = 0; l < L; ++l) {
        double icpt = ym;
        for (std::size_t j = 0; j < p; ++j) {
            const double b = res.coefs(l, j);
            out.path[l * (p + 1) + 1 + j] = b;
            icpt -= xm[j] * b;
        }
        out.path[l * (p + 1)] = icpt;
    }
    return out;
}

}  // namespace

// Exactly 11 arguments after the program name are needed. A wrong count prints usage and exits
// with 2.
int main(int argc, char** argv) {
    if (argc != 12) {
        std::cerr
            << "usage: path_bench KIND X_FILE N P Y_FILE LAMBDA_FILE SHAPE TOL REPEATS OUT TIMES\n";
        return 2;
    }
    try {
        const std::string kind = argv[1];
        const std::size_t n = std::stoul(argv[3]), p = std::stoul(argv[4]);
        const auto x = read_f64(argv[2], n * p);
        const auto y = read_f64(argv[5], n);
        const auto lambdas = read_f64(argv[6], 0);
        const double shape = std::stod(argv[7]), tol = std::stod(argv[8]);
        const int repeats = std::stoi(argv[9]);
        // Resident memory is measured before any fit. The peak (VmHWM) is read after all fits, so
        // it covers the data loading as well as every fit.
        const double base_rss = proc_status_mb("VmRSS");
        using clock = std::chrono::steady_clock;
        auto t0 = clock::now();
        // Only the first fit's path is written. The repeats are timed and their results thrown
        // away.
        const Fit first = fit_once(kind, x, n, p, y, lambdas, shape, tol);
        const double first_s = std::chrono::duration<double>(clock::now() - t0).count();
        // Writes L * (p + 1) raw doubles with no header.
        std::ofstream(argv[10], std::ios::binary)
            .write(reinterpret_cast<const char*>(first.path.data()),
                   static_cast<std::streamsize>(first.path.size() * 8));
        std::string times;
        for (int k = 0; k < repeats; ++k) {
            t0 = clock::now();
            (void)fit_once(kind, x, n, p, y, lambdas, shape, tol);
            const double s = std::chrono::duration<double>(clock::now() - t0).count();
            // Joins the repeat times with commas into the body of the JSON list.
            times += (k ? ", " : "") + std::to_string(s);
        }
        std::ofstream(argv[11]) << "{\"first\": " << first_s << ", \"times\": [" << times
                                << "], \"base_rss_mb\": " << base_rss
                                << ", \"peak_rss_mb\": " << proc_status_mb("VmHWM") << "}";
    } catch (const std::exception& e) {
        // Any exception, including bad numbers from stoul or stod and file errors, ends with exit
        // code 1.
        std::cerr << "path_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
