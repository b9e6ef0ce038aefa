// The bound a settled inner solve gives on the loss's stationarity at its solution, without
// reading a column: never below the stationarity computed from the loss's own gradient and
// curvature there, on raw columns of mixed spread, for untied and tied (Cox) models, from the
// sweeps' residual bounds and from a pass's measures; none for a point the solve did not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/newton/settled_solve.hpp"
#include "solver/path/spreads.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using solver::detail::Distance;
using solver::detail::SettledSolve;

namespace {

constexpr std::size_t kN = 120, kP = 6;
constexpr double kShort = 1e-4;

// Raw columns: a calendar year, money, a 0/1 flag, a unit normal, a lab value of a third of
// the rows, a column of spread 1e-2.
Matrix raw_columns() {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix x(kN, kP);
    for (std::size_t i = 0; i < kN; ++i) {
        x(i, 0) = std::round(2000.0 + 12.0 * g(rng));
        x(i, 1) = 3e6 + 1e6 * g(rng);
        x(i, 2) = u(rng) < 0.4 ? 1.0 : 0.0;
        x(i, 3) = g(rng);
        x(i, 4) = u(rng) < 1.0 / 3.0 ? 8000.0 + 500.0 * g(rng) : 0.0;
        x(i, 5) = 0.01 * g(rng);
    }
    return x;
}

// The stationarity of the lasso at beta on the loss's own model (z, w) there, the loss's weights
// floored at 1e-6 with the gradient kept: max_j u_j |prox(b_j - t g_j, t) - b_j| / kShort,
// t = kShort / L_j, from the gradient and curvature computed here column by column (centred
// at the weighted means where the model is tied in one sample).
double loss_stationarity(const Matrix& x, const datafit::WorkingResponse& s, const Vector& eta,
                         const Vector& beta, double lambda, const Vector& u,
                         double* relative = nullptr) {
    const std::size_t n = x.rows();
    Vector w(n), gw(n);  // floored weights; w (eta - z), the gradient in eta
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = std::fmax(s.w[i], 1e-6);
        gw[i] = s.w[i] * (eta[i] - s.z[i]);
    }
    const double sw = std::accumulate(w.begin(), w.end(), 0.0);
    const double c = s.tied_samples == 1 ? std::accumulate(gw.begin(), gw.end(), 0.0) / sw : 0.0;
    double worst = 0.0;
    for (std::size_t j = 0; j < x.cols(); ++j) {
        double mean = 0.0;
        if (s.tied_samples == 1) {
            for (std::size_t i = 0; i < n; ++i) mean += w[i] * x(i, j);
            mean /= sw;
        }
        double g = 0.0, L = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double xc = x(i, j) - mean;
            g += xc * (gw[i] - w[i] * c);
            L += w[i] * xc * xc;
        }
        g /= static_cast<double>(n);
        L /= static_cast<double>(n);
        if (!(L > 0.0)) continue;
        const double t = kShort / L, v = beta[j] - t * g;
        const double prox = std::copysign(std::fmax(std::fabs(v) - t * lambda, 0.0), v);
        worst = std::fmax(worst, u[j] * std::fabs(prox - beta[j]) / kShort);
        // (the same step on the gradient scale over the coordinate's level)
        if (relative) *relative = std::fmax(*relative, std::fabs(prox - beta[j]) / t / lambda);
    }
    return worst;
}

struct LossCase {
    const char* name;
    std::shared_ptr<const datafit::GlmDatafit> loss;
};

std::vector<LossCase> losses(const Matrix& x) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y(kN), counts(kN), time(kN), event(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        const double eta = 0.05 * (x(i, 0) - 2000.0) + x(i, 2) - 0.5 * x(i, 3);
        y[i] = u(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        counts[i] = std::floor(3.0 * u(rng) * std::exp(0.3 * eta));
        time[i] = -std::log(u(rng)) * std::exp(-0.5 * eta);
        event[i] = u(rng) < 0.7 ? 1.0 : 0.0;
    }
    return {{"logistic", std::make_shared<datafit::BinomialLogit>(y)},
            {"poisson", std::make_shared<datafit::PoissonLog>(counts)},
            {"cox", std::make_shared<datafit::CoxPH>(time, event, datafit::CoxTies::Breslow)}};
}

}  // namespace

// The model's own measure at beta, column by column, and its curvature L_j (centred at the
// weighted means where tied): what a pass over the columns reads.
void read_pass(const Matrix& x, const datafit::WorkingResponse& s, const Vector& beta,
               const Vector& levels, const Vector& u, SettledSolve& out) {
    const design::DenseMatrix X(x);
    const Vector eta = X.matvec(beta);
    out.begin_read(x.cols());
    const double sw = std::accumulate(s.w.begin(), s.w.end(), 0.0);
    for (std::size_t j = 0; j < x.cols(); ++j) {
        Matrix xj(x.rows(), 1);
        double mean = 0.0, L = 0.0;
        for (std::size_t i = 0; i < x.rows(); ++i) {
            xj(i, 0) = x(i, j);
            if (s.tied_samples == 1) mean += s.w[i] * x(i, j) / sw;
        }
        for (std::size_t i = 0; i < x.rows(); ++i)
            L += s.w[i] * (x(i, j) - mean) * (x(i, j) - mean) / static_cast<double>(x.rows());
        out.measure[j] = loss_stationarity(xj, s, eta, Vector{beta[j]}, levels[j], Vector{u[j]});
        out.lips[j] = L;
    }
}

// The loss's stationarity at beta, each column under its own level: in spread units and
// relative to the levels.
Distance stationarity(const Matrix& x, const datafit::WorkingResponse& s, const Vector& beta,
                      const Vector& levels, const Vector& u) {
    const design::DenseMatrix X(x);
    const Vector eta = X.matvec(beta);
    Distance worst;
    for (std::size_t j = 0; j < x.cols(); ++j) {
        Matrix xj(x.rows(), 1);
        for (std::size_t i = 0; i < x.rows(); ++i) xj(i, 0) = x(i, j);
        double rel = 0.0;
        const double v =
            loss_stationarity(xj, s, eta, Vector{beta[j]}, levels[j], Vector{u[j]}, &rel);
        worst.fold({v, rel});
    }
    return worst;
}

TEST(SettledSolve, BoundsTheLossStationarityAtTheSolution) {
    const Matrix x = raw_columns();
    const design::DenseMatrix X(x);
    std::vector<std::size_t> ws(kP);
    std::iota(ws.begin(), ws.end(), std::size_t{0});
    for (const LossCase& c : losses(x)) {
        SCOPED_TRACE(c.name);
        const datafit::WorkingResponse s0 = c.loss->surrogate_at(X, Vector(kP, 0.0));
        const Vector u = s0.tied_samples == 1 ? centred_column_spreads(X) : column_spreads(X);
        // the lasso in spread units (weights 1 / u_j) at a fifth of its largest lambda: a few
        // columns enter
        const LeastSquares m0(s0.z, s0.w, s0.tied_samples);
        const Vector g0 = m0.full_grad(X, m0.init_residual(X, Vector(kP, 0.0)));
        double lmax = 0.0;
        for (std::size_t j = 0; j < kP; ++j) lmax = std::fmax(lmax, std::fabs(g0[j]) * u[j]);
        Vector weights(kP), levels(kP);
        for (std::size_t j = 0; j < kP; ++j) {
            weights[j] = 1.0 / u[j];
            levels[j] = 0.2 * lmax * weights[j];
        }
        const penalty::ElasticNet pen(weights, 0.2 * lmax, 1.0);
        for (double tol : {1e-3, 1e-6, 1e-10}) {
            SCOPED_TRACE(tol);
            CdConfig cfg;
            cfg.tol = tol;
            cfg.max_iter = 100000;
            const SolveContext in_units{.spreads = &u};
            // Newton steps from zero: each step's solve bounds the loss's stationarity at its
            // solution, far from the model's point at first, at it at the end
            Vector beta(kP, 0.0);
            const auto level = [&](std::size_t j) { return levels[j]; };
            Distance b_sweeps, b_pass, actual;
            for (int step = 0; step < 8; ++step) {
                const datafit::WorkingResponse s = c.loss->surrogate_at(X, beta);
                const LeastSquares model(s.z, s.w, s.tied_samples);
                CdResult cd = cd_solve_subset(beta, ws, X, model, pen, cfg, in_units);
                ASSERT_TRUE(cd.converged);
                const Vector next = cd.beta;
                const datafit::WorkingResponse at = c.loss->surrogate_at(X, next);
                actual = stationarity(x, at, next, levels, u);
                // from the sweeps' residual bounds (a tied model's too: its dense columns are
                // swept centred)
                SettledSolve sweeps;
                CdResult copy = cd;
                sweeps.keep(copy, ws, u, true);
                EXPECT_TRUE(sweeps.valid);
                b_sweeps = sweeps.valid ? sweeps.bound(model, at, next, ws, u, level) : Distance{};
                EXPECT_GE(b_sweeps.spread * (1.0 + 1e-9), actual.spread * (sweeps.valid ? 1 : 0));
                EXPECT_GE(b_sweeps.relative * (1.0 + 1e-9),
                          actual.relative * (sweeps.valid ? 1 : 0));
                // from a pass read at the solution
                SettledSolve pass;
                read_pass(x, s, next, levels, u, pass);
                copy = cd;
                pass.keep(copy, ws, u, true);
                ASSERT_TRUE(pass.valid);
                b_pass = pass.bound(model, at, next, ws, u, level);
                EXPECT_GE(b_pass.spread * (1.0 + 1e-9), actual.spread);
                EXPECT_GE(b_pass.relative * (1.0 + 1e-9), actual.relative);
                // a point the solve did not reach has no bound
                Vector off = next;
                off[3] += 1e-3;
                EXPECT_TRUE(std::isinf(pass.bound(model, at, off, ws, u, level).spread));
                beta = next;
            }
            // at the end of the steps the model is the loss's at the solution: the pass's
            // bound is about the stationarity itself
            EXPECT_LT(b_pass.spread, 2.0 * actual.spread + 10.0 * tol);
        }
    }
}
