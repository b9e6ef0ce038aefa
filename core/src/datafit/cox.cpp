// Cox partial likelihood (Breslow and Efron ties), its diagonal Newton surrogate and the terms
// of its exact curvature.
#include "dunmo/datafit/cox.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "dunmo/datafit/cox_curvature.hpp"

namespace dunmo::datafit {

namespace {
constexpr double kRiskFloor = 1e-300;

double clamp_eta(double v) {
    return std::clamp(v, -CoxPH::kEtaClamp, CoxPH::kEtaClamp);  // NaN stays NaN
}
}  // namespace

CoxPH::CoxPH(Vector time, Vector event, CoxTies ties)
    : time_(std::move(time)), event_(std::move(event)), ties_(ties) {
    DUNMO_CHECK_EQ(time_.size(), event_.size(), "time and event must have the same length");
    const std::size_t n = time_.size();
    DUNMO_CHECK(n > 0, "CoxPH requires at least one sample");
    bool any_event = false;
    for (std::size_t i = 0; i < n; ++i) {
        DUNMO_CHECK(std::isfinite(time_[i]) && time_[i] >= 0.0,
                    "CoxPH requires time ≥ 0 (finite); got {} at index {}", time_[i], i);
        DUNMO_CHECK(event_[i] == 0.0 || event_[i] == 1.0,
                    "CoxPH requires event ∈ {0, 1}; got {} at index {}", event_[i], i);
        any_event = any_event || event_[i] > 0.5;
    }
    DUNMO_CHECK(any_event, "CoxPH requires at least one event (sample with event = 1)");
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [this](std::size_t a, std::size_t b) { return time_[a] < time_[b]; });
    for (std::size_t p = 0; p < n; ++p)
        if (p == 0 || time_[order_[p]] != time_[order_[p - 1]]) block_starts_.push_back(p);
    block_starts_.push_back(n);
}

template <class F>
void CoxPH::for_each_block(F&& f) const {
    for (std::size_t b = 0; b + 1 < block_starts_.size(); ++b)
        f(block_starts_[b], block_starts_[b + 1]);
}

Vector CoxPH::sorted_exp(const Vector& eta) const {
    DUNMO_CHECK_EQ(eta.size(), order_.size(), "CoxPH: design rows must equal the sample count");
    Vector e(order_.size());
    for (std::size_t p = 0; p < e.size(); ++p) e[p] = std::exp(clamp_eta(eta[order_[p]]));
    return e;
}

Vector CoxPH::compute_s_per_sample(std::span<const double> e_sorted) const {
    DUNMO_CHECK_EQ(e_sorted.size(), order_.size(), "CoxPH: one value per sample expected");
    // blocks from the last backwards: S = sum of e over the block and every later block
    Vector S(e_sorted.size());
    double total = 0.0;
    for (std::size_t b = block_starts_.size() - 1; b > 0; --b) {
        const std::size_t first = block_starts_[b - 1], last = block_starts_[b];
        double h = 0.0;
        for (std::size_t p = first; p < last; ++p) h += e_sorted[p];
        total += h;
        for (std::size_t p = first; p < last; ++p) S[p] = total;
    }
    return S;
}

std::shared_ptr<CoxPH::RiskSums> CoxPH::risk_sums(Vector eta) const {
    {
        const std::lock_guard<std::mutex> lock(memo_mutex_);
        // bitwise equal entries (a NaN entry never matches)
        if (memo_ && memo_->eta == eta) return memo_;
    }
    auto rs = std::make_shared<RiskSums>();
    rs->e = sorted_exp(eta);
    rs->S = compute_s_per_sample(rs->e);
    rs->eta = std::move(eta);
    const std::lock_guard<std::mutex> lock(memo_mutex_);
    memo_ = rs;
    return rs;
}

double CoxPH::summed_loss(const RiskSums& rs) const {
    const Vector& eta = rs.eta;
    const Vector& e = rs.e;
    const Vector& S = rs.S;
    double sum = 0.0;
    for_each_block([&](std::size_t first, std::size_t last) {
        std::size_t d = 0;
        double D = 0.0;
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = order_[p];
            if (event_[i] > 0.5) {
                ++d;
                D += e[p];
                sum -= clamp_eta(eta[i]);
            }
        }
        const double R = std::fmax(S[first], kRiskFloor);
        if (ties_ == CoxTies::Breslow) {
            sum += static_cast<double>(d) * std::log(R);
        } else if (d > 0) {
            const double dd = static_cast<double>(d);
            for (std::size_t l = 0; l < d; ++l)
                sum += std::log(std::fmax(R - D * (static_cast<double>(l) / dd), kRiskFloor));
        }
    });
    return sum;
}

double CoxPH::loss(const DesignMatrix& X, VecView beta) const {
    const std::shared_ptr<RiskSums> rs = risk_sums(X.matvec(beta));
    {
        const std::lock_guard<std::mutex> lock(memo_mutex_);
        if (rs->loss) return *rs->loss / static_cast<double>(X.n_samples());
    }
    const double sum = summed_loss(*rs);
    const std::lock_guard<std::mutex> lock(memo_mutex_);
    rs->loss = sum;
    return sum / static_cast<double>(X.n_samples());
}

bool CoxPH::falls_along_ray(const DesignMatrix& X, VecView beta) const {
    const Vector eta = X.matvec(beta);
    DUNMO_CHECK_EQ(eta.size(), order_.size(), "CoxPH: design rows must equal the sample count");
    // blocks from the last backwards: hi / lo = the largest / smallest eta of the risk set
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    bool strict = false;
    for (std::size_t b = block_starts_.size() - 1; b > 0; --b) {
        const std::size_t first = block_starts_[b - 1], last = block_starts_[b];
        for (std::size_t p = first; p < last; ++p) {
            const double v = clamp_eta(eta[order_[p]]);
            if (std::isnan(v)) return false;
            hi = std::fmax(hi, v);
            lo = std::fmin(lo, v);
        }
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = order_[p];
            if (event_[i] < 0.5) continue;
            const double v = clamp_eta(eta[i]);
            if (hi > v) return false;  // a member above the event: that term grows
            strict = strict || lo < v;
        }
    }
    return strict;
}

// Under Efron an event of its own block also lowers that block's reduced risks
// c_l = R - D*l/d, so for it the block adds sum_l (1 - l/d)/c_l and sum_l (1 - l/d)^2/c_l^2.
template <class F>
void CoxPH::for_each_block_terms(const Vector& e, const Vector& S, F&& f) const {
    for_each_block([&](std::size_t first, std::size_t last) {
        BlockTerms t;
        std::size_t d = 0;
        double D = 0.0;
        for (std::size_t p = first; p < last; ++p)
            if (event_[order_[p]] > 0.5) {
                ++d;
                D += e[p];
            }
        const double R = std::fmax(S[first], kRiskFloor);
        if (ties_ == CoxTies::Breslow) {
            t.a_all = t.a_ev = static_cast<double>(d) / R;
            t.b_all = t.b_ev = static_cast<double>(d) / (R * R);
        } else if (d > 0) {
            const double dd = static_cast<double>(d);
            for (std::size_t l = 0; l < d; ++l) {
                const double frac = static_cast<double>(l) / dd;
                const double c = std::fmax(R - D * frac, kRiskFloor);
                t.a_all += 1.0 / c;
                t.b_all += 1.0 / (c * c);
                t.a_ev += (1.0 - frac) / c;
                t.b_ev += (1.0 - frac) * (1.0 - frac) / (c * c);
                t.c2 += frac / (c * c);
                t.c3 += frac * frac / (c * c);
            }
        }
        f(first, last, t);
    });
}

WorkingResponse CoxPH::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    const std::shared_ptr<const RiskSums> rs = risk_sums(X.matvec(beta));
    const Vector& eta = rs->eta;
    const Vector& e = rs->e;
    const Vector& S = rs->S;
    WorkingResponse s{Vector(n, 0.0), Vector(n, 0.0), 1};  // all rows share one free shift
    // Running sums over the blocks so far of sum_l 1/c_l and sum_l 1/c_l^2: the gradient of the
    // summed loss in eta_i is e_i*A_i - event_i and its diagonal curvature e_i*A_i - e_i^2*B_i.
    double A = 0.0;
    double B = 0.0;
    for_each_block_terms(e, S, [&](std::size_t first, std::size_t last, const BlockTerms& t) {
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = order_[p];
            const bool is_event = event_[i] > 0.5;
            const double Ap = A + (is_event ? t.a_ev : t.a_all);
            const double Bp = B + (is_event ? t.b_ev : t.b_all);
            // beyond the clamp the loss is flat in eta_i: no gradient and (up to the floor) no
            // curvature there, and z_i starts the model at eta_i itself
            if (std::fabs(eta[i]) > kEtaClamp) {
                s.w[i] = kWeightFloor;
                s.z[i] = eta[i];
                continue;
            }
            const double grad = e[p] * Ap - event_[i];
            const double w = std::fmax(e[p] * Ap - e[p] * e[p] * Bp, kWeightFloor);
            s.w[i] = w;
            s.z[i] = eta[i] - grad / w;
        }
        A += t.a_all;
        B += t.b_all;
    });
    return s;
}

void CoxPH::clamp_sides(VecView eta, std::vector<std::int8_t>& out) const {
    out.resize(eta.size());
    for (std::size_t i = 0; i < eta.size(); ++i)
        out[i] = static_cast<std::int8_t>((eta[i] > kEtaClamp) - (eta[i] < -kEtaClamp));
}

std::shared_ptr<const CurvatureModel> CoxPH::exact_model(const DesignMatrix& X,
                                                         VecView beta) const {
    const std::size_t n = X.n_samples();
    Vector eta = X.matvec(beta);
    Vector e = sorted_exp(eta);
    const Vector S = compute_s_per_sample(e);
    CoxCurvatureModel::Terms m;
    m.a.resize(n);
    m.g.resize(n);
    m.event.resize(n);
    const std::size_t nb = block_starts_.size() - 1;
    m.c1.reserve(nb);
    m.c2.reserve(nb);
    m.c3.reserve(nb);
    // Beyond the clamp the loss does not change with eta_i: the sample's e still counts in the
    // risk sums, but its derivative (e, in the gradient and the curvature) is 0.
    Vector de(n);
    for (std::size_t p = 0; p < n; ++p) de[p] = std::fabs(eta[order_[p]]) > kEtaClamp ? 0.0 : e[p];
    double A = 0.0;
    for_each_block_terms(e, S, [&](std::size_t first, std::size_t last, const BlockTerms& t) {
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = order_[p];
            const bool is_event = event_[i] > 0.5;
            const double ea = de[p] * (A + (is_event ? t.a_ev : t.a_all));
            m.a[p] = ea;
            m.g[i] = ea - (de[p] != 0.0 ? event_[i] : 0.0);
            m.event[p] = is_event ? 1 : 0;
        }
        m.c1.push_back(t.b_all);
        m.c2.push_back(t.c2);
        m.c3.push_back(t.c3);
        A += t.a_all;
    });
    m.e = std::move(de);
    m.eta0 = std::move(eta);
    return std::make_shared<CoxCurvatureModel>(order_, block_starts_, ties_ == CoxTies::Efron,
                                               std::move(m));
}

}  // namespace dunmo::datafit
