// The Cox partial likelihood: Breslow and Efron ties by hand and summed over every risk set
// directly, degenerate data, invariance to a shift of eta without overflow, the working model's
// gradient far out, risk sums kept between evaluations, and the ray of an ordering predictor.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/cox_curvature.hpp"
#include "dunmo/design/dense.hpp"
#include "support/ref_designs.hpp"
#include "support/working_model.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using dunmo::testref::expect_model_gradient_is_loss_gradient;
using dunmo::testref::RefDense;
namespace testref = dunmo::testref;

// The Cox loss falls along c * eta exactly when no risk set holds a member above its event and
// one holds a member below, however far out eta lies.
TEST(GlmLosses, CoxFallsAlongTheRayOfAnOrderingPredictor) {
    const double nan = std::nan("");
    struct Case {
        Vector time, event, eta;
        bool falls;
        const char* what;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, {1, 1, 0, 1}, {3, 2, 1, 0}, true, "ordered"},
        {{1, 2, 3, 4}, {1, 1, 0, 1}, {3, 2, 2.5, 0}, false, "a censored member above an event"},
        {{1, 2, 3, 4}, {0, 1, 1, 1}, {9, 2, 1, 0}, true, "censored before every later event"},
        {{1, 1, 2}, {1, 1, 0}, {2, 1, 0}, false, "tied events apart"},
        {{1, 1, 2}, {1, 1, 0}, {2, 2, 0}, true, "tied events level"},
        {{1, 2, 3}, {1, 1, 1}, {1, 1, 1}, false, "nothing below"},
        {{1, 2, 3}, {1, 1, 0}, {40, 35, 0}, true, "far out, one below"},
        {{1, 2}, {1, 1}, {40, 35}, true, "far out, the later event below"},
        {{1, 2}, {1, 1}, {35, 40}, false, "far out, the later event above"},
        {{1, 2, 3}, {1, 1, 0}, {3, nan, 0}, false, "NaN"},
    };
    const Vector one{1.0};
    for (const Case& c : cases) {
        Matrix m(c.eta.size(), 1);
        for (std::size_t i = 0; i < c.eta.size(); ++i) m(i, 0) = c.eta[i];
        const design::DenseMatrix X(std::move(m));
        for (CoxTies ties : {CoxTies::Breslow, CoxTies::Efron})
            EXPECT_EQ(CoxPH(c.time, c.event, ties).falls_along_ray(X, one), c.falls) << c.what;
    }
}

// Times (1, 2, 2, 3, 3), events (1, 1, 1, 0, 1): one untied event, a tied pair of events at 2,
// a censored and an event at 3. On the identity design e_i = exp(beta_i).
TEST(GlmLosses, CoxBreslowAndEfronOnATiedDataSet) {
    RefDense I(testref::identity(5));
    const Vector time{1, 2, 2, 3, 3}, event{1, 1, 1, 0, 1};
    const CoxPH breslow(time, event, CoxTies::Breslow);
    const CoxPH efron(time, event, CoxTies::Efron);
    const Vector b{0.2, -0.1, 0.4, 0.3, -0.5};
    Vector e(5);
    for (std::size_t i = 0; i < 5; ++i) e[i] = std::exp(b[i]);
    const double R1 = e[0] + e[1] + e[2] + e[3] + e[4], R2 = R1 - e[0], R3 = e[3] + e[4];
    const double ev = b[0] + b[1] + b[2] + b[4];
    const double bres = std::log(R1) + 2.0 * std::log(R2) + std::log(R3) - ev;
    const double efr =
        std::log(R1) + std::log(R2) + std::log(R2 - 0.5 * (e[1] + e[2])) + std::log(R3) - ev;
    EXPECT_NEAR(breslow.loss(I, b), bres / 5.0, 1e-14);
    EXPECT_NEAR(efron.loss(I, b), efr / 5.0, 1e-14);
    // two tied events with equal e: Breslow 2 log R, Efron log R + log(R - e)
    const CoxPH tied_b(Vector{1, 1}, Vector{1, 1}, CoxTies::Breslow);
    const CoxPH tied_e(Vector{1, 1}, Vector{1, 1}, CoxTies::Efron);
    RefDense I2(testref::identity(2));
    EXPECT_NEAR(tied_b.loss(I2, Vector{0, 0}), 2.0 * std::log(2.0) / 2.0, 1e-15);
    EXPECT_NEAR(tied_e.loss(I2, Vector{0, 0}), (std::log(2.0) + std::log(1.0)) / 2.0, 1e-15);
    // the Efron gradient of a tied event member uses its own reduced-risk sums
    const WorkingResponse s = efron.surrogate_at(I, b);
    const double g1 = e[1] * (1.0 / R1 + 1.0 / R2 + 0.5 / (R2 - 0.5 * (e[1] + e[2]))) - 1.0;
    EXPECT_NEAR(s.w[1] * (b[1] - s.z[1]), g1, 1e-13);
    // untied data: Breslow and Efron agree exactly
    const Vector t2{1, 2, 3, 4, 5};
    const CoxPH ub(t2, event, CoxTies::Breslow), ue(t2, event, CoxTies::Efron);
    EXPECT_EQ(ub.loss(I, b), ue.loss(I, b));
    EXPECT_EQ(ub.surrogate_at(I, b).z, ue.surrogate_at(I, b).z);
    EXPECT_EQ(ub.surrogate_at(I, b).w, ue.surrogate_at(I, b).w);
}

// The partial likelihood summed over the risk sets directly, on unsorted times with ties,
// blocks of censored samples only and censored samples beside tied events; at 600 samples the
// loss's product of risk sums passes its flush several times (Efron with up to 30 tied events).
// With as many times as samples every time is distinct.
TEST(GlmLosses, CoxLossIsThePartialLikelihoodOverEveryRiskSet) {
    for (const auto& [n, n_times] :
         {std::pair<std::size_t, std::size_t>{40, 11}, {600, 23}, {40, 40}, {600, 600}}) {
        Vector time(n), event(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            time[i] = static_cast<double>((i * 7) % n_times);  // unsorted, tied
            event[i] = (i * 5) % 7 < 4 ? 1.0 : 0.0;            // censored samples in most blocks
            b[i] = std::sin(1.3 * static_cast<double>(i));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (time[i] == 3.0 || time[i] == 0.0) event[i] = 0.0;  // blocks without an event
        RefDense I(testref::identity(n));
        for (CoxTies ties : {CoxTies::Breslow, CoxTies::Efron}) {
            double sum = 0.0;
            for (double t = 0.0; t < static_cast<double>(n_times); t += 1.0) {
                double R = 0.0, D = 0.0, d = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    if (time[k] >= t) R += std::exp(b[k]);
                    if (time[k] == t && event[k] == 1.0) {
                        D += std::exp(b[k]);
                        d += 1.0;
                        sum -= b[k];
                    }
                }
                for (double l = 0.0; l < d; l += 1.0)
                    sum += std::log(ties == CoxTies::Efron ? R - l / d * D : R);
            }
            EXPECT_NEAR(CoxPH(time, event, ties).loss(I, b), sum / static_cast<double>(n),
                        1e-13 * std::fabs(sum) / static_cast<double>(n))
                << n << " " << static_cast<int>(ties);
        }
    }
}

TEST(GlmLosses, CoxEdgeCases) {
    RefDense I(testref::identity(3));
    // input order with equal times keeps the input order
    EXPECT_EQ(CoxPH(Vector{2, 1, 2}, Vector{1, 1, 1}, CoxTies::Efron).order(),
              (IndexVector{1, 0, 2}));
    // a censored sample earlier than every event is in no event's risk set: no gradient and no
    // curvature, so w is floored and z = eta, far out as well
    const CoxPH c(Vector{0, 1, 2}, Vector{0, 1, 1}, CoxTies::Breslow);
    for (double eta0 : {0.3, 40.0, -800.0}) {
        const WorkingResponse s = c.surrogate_at(I, Vector{eta0, 0.0, 0.0});
        EXPECT_DOUBLE_EQ(s.w[0], 1e-6);
        EXPECT_DOUBLE_EQ(s.z[0], eta0);
    }
}

// The loss ignores a common shift of eta: the loss, the working response less the shift and
// the weights, and the exact model's gradient and Hessian products are the same at eta and at
// eta + c, for shifts that overflow exp (c = 1000) or underflow it (c = -1000), and linear
// predictors spread far beyond +-30 stay finite, with the gradient of the loss itself.
TEST(GlmLosses, CoxIgnoresAShiftOfEtaAndNeverOverflows) {
    const Vector tied{1, 2, 2, 3, 4, 5, 5, 6}, event{1, 0, 1, 1, 1, 1, 1, 0};
    const Vector untied{1, 2.5, 2, 3, 4, 5, 5.5, 6};
    const Vector eta{0.4, 0.5, -0.9, 1.0, 0.2, -0.3, 0.8, 0.1};
    const std::size_t n = eta.size();
    RefDense I(testref::identity(n));
    const Vector v{0.3, -1.0, 0.5, 0.2, 0.0, 0.7, -0.4, 1.1};
    for (const auto& [time, ties] : {std::pair{&tied, CoxTies::Breslow},
                                     {&tied, CoxTies::Efron},
                                     {&untied, CoxTies::Breslow}}) {
        const CoxPH cox(*time, event, ties);
        const double l0 = cox.loss(I, eta);
        const WorkingResponse s0 = cox.surrogate_at(I, eta);
        const auto m0 = cox.exact_model(I, eta);
        Vector h0(n);
        dynamic_cast<const CoxCurvatureModel&>(*m0).hessian_times(v.data(), h0.data());
        for (double c : {1000.0, -1000.0, 1e6}) {
            Vector shifted = eta;
            for (double& e : shifted) e += c;
            // (eta + c itself keeps eta only to |c| times the rounding unit)
            const double tol = 1e-14 * std::fabs(c) + 1e-13;
            EXPECT_NEAR(cox.loss(I, shifted), l0, tol) << c;
            const WorkingResponse s = cox.surrogate_at(I, shifted);
            const auto m = cox.exact_model(I, shifted);
            Vector h(n);
            dynamic_cast<const CoxCurvatureModel&>(*m).hessian_times(v.data(), h.data());
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_NEAR(s.w[i], s0.w[i], tol) << c;
                EXPECT_NEAR(s.z[i] - c, s0.z[i], tol) << c;
                EXPECT_NEAR(h[i], h0[i], tol) << c;
            }
        }
        const Vector spread{35.0, 0.5, -40.0, 1.0, 700.0, -0.3, -750.0, 310.0};
        const WorkingResponse s = cox.surrogate_at(I, spread);
        EXPECT_TRUE(std::isfinite(cox.loss(I, spread)));
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_TRUE(std::isfinite(s.w[i]) && std::isfinite(s.z[i])) << i;
    }
}

// The working model's gradient w_i (eta_i - z_i) is the loss's own derivative in eta_i, also
// for linear predictors far beyond +-30.
TEST(GlmLosses, CoxModelGradientIsTheLossGradientFarOut) {
    const Vector time{1, 2, 2, 3, 4, 5}, event{1, 0, 1, 1, 1, 0};
    const Vector eta{35.0, 34.5, -40.0, 36.0, 31.0, 33.7};
    RefDense I(testref::identity(6));
    for (CoxTies ties : {CoxTies::Breslow, CoxTies::Efron}) {
        const CoxPH cox(time, event, ties);
        expect_model_gradient_is_loss_gradient(cox, I, eta, cox.surrogate_at(I, eta));
    }
}

// The loss keeps the risk sums of the last linear predictor: evaluations in any order, at
// repeated and at new points, give what a fresh loss gives.
TEST(GlmLosses, CoxRepeatedEvaluationsMatchAFreshLoss) {
    const Vector tied{1, 2, 2, 3, 4}, untied{1, 2, 2.5, 3, 4}, event{1, 0, 1, 1, 1};
    RefDense I(testref::identity(5));
    const Vector b1{0.2, -0.1, 0.4, 0.3, -0.5}, b2{0.2, -0.1, 0.4, 0.3, -0.4};
    const double nan = std::nan("");
    const Vector b3{0.2, nan, 0.4, 0.3, -0.5};
    const CoxPH kept(tied, event, CoxTies::Efron), kept_untied(untied, event, CoxTies::Efron);
    for (const Vector* b : {&b1, &b1, &b2, &b1, &b3, &b3, &b2, &b1}) {
        const CoxPH fresh(tied, event, CoxTies::Efron), fresh_untied(untied, event, CoxTies::Efron);
        EXPECT_EQ(kept_untied.loss(I, *b) == fresh_untied.loss(I, *b), !std::isnan((*b)[1]));
        const double l = kept.loss(I, *b), lf = fresh.loss(I, *b);
        EXPECT_TRUE(l == lf || (std::isnan(l) && std::isnan(lf)));
        const WorkingResponse s = kept.surrogate_at(I, *b), sf = fresh.surrogate_at(I, *b);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(s.z[i] == sf.z[i] || (std::isnan(s.z[i]) && std::isnan(sf.z[i])));
            EXPECT_TRUE(s.w[i] == sf.w[i] || (std::isnan(s.w[i]) && std::isnan(sf.w[i])));
        }
    }
}
