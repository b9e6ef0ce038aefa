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
// Efron's reduced risk sums relative to R, 1 - f l/d, are at least 1/d in exact arithmetic;
// the floor keeps their logarithm and reciprocal finite through rounding.
constexpr double kRelativeFloor = 1e-300;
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
    sorted_event_.resize(n);
    for (std::size_t p = 0; p < n; ++p) sorted_event_[p] = event_[order_[p]];
    for (std::size_t p = 0; p < n; ++p)
        if (p == 0 || time_[order_[p]] != time_[order_[p - 1]]) block_starts_.push_back(p);
    block_starts_.push_back(n);
    for (std::size_t b = 0; b + 1 < block_starts_.size(); ++b) {
        block_events_.push_back(event_pos_.size());
        for (std::size_t p = block_starts_[b]; p < block_starts_[b + 1]; ++p)
            if (sorted_event_[p] > 0.5) event_pos_.push_back(p);
    }
    block_events_.push_back(event_pos_.size());
}

void CoxPH::compute_risk_sums(Vector eta, RiskSums& rs) const {
    const std::size_t nb = block_starts_.size() - 1;
    // (every entry is written below but the last ratio: buffers of a recycled set are kept as
    // they are)
    rs.loss.reset();
    rs.share.resize(order_.size());
    rs.top.resize(nb);
    rs.risk.resize(nb);
    rs.ratio.resize(nb);
    rs.ratio[nb - 1] = 0.0;
    // Blocks from the last backwards, the risk sum kept as exp(top) * sum: top the largest eta
    // so far, so that sum >= 1 and no term overflows (a NaN eta never raises top and turns the
    // sums of its own and every earlier risk set into NaN).
    double top = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    if (untied()) {
        // every block one sample (no tied times): the same operations without the blocks' loops,
        // eta gathered into time order first (a loop of independent loads, which the hardware
        // overlaps: inside the dependent loop below the gathers stalled it on tall data) and kept
        // for the passes that read it in that order
        rs.sorted_eta.resize(nb);
        for (std::size_t p = 0; p < nb; ++p) rs.sorted_eta[p] = eta[order_[p]];
        // share and ratio hold their numerators until a second pass divides them: its
        // independent divisions run two to an instruction
        for (std::size_t p = nb; p-- > 0;) {
            const double v = rs.sorted_eta[p];
            const double block_top = v > top ? v : top;
            const double gap = top - block_top;
            const double rescale = sum == 0.0 ? 0.0 : gap == 0.0 ? 1.0 : std::exp(gap);
            const double kept = sum * rescale;
            const double e = std::exp(v - block_top);
            const double next = kept + e;
            rs.share[p] = e;
            rs.ratio[p] = kept;
            rs.top[p] = block_top;
            rs.risk[p] = next;
            top = block_top;
            sum = next;
        }
        double* share = rs.share.data();
        double* ratio = rs.ratio.data();
        const double* risk = rs.risk.data();
        for (std::size_t p = 0; p < nb; ++p) {
            share[p] /= risk[p];
            ratio[p] /= risk[p];
        }
        rs.ratio[nb - 1] = 0.0;
        rs.eta = std::move(eta);
        return;
    }
    // eta in time order, gathered once (share holds it until each block's exponentials)
    for (std::size_t p = 0; p < order_.size(); ++p) rs.share[p] = eta[order_[p]];
    for (std::size_t b = nb; b-- > 0;) {
        const std::size_t first = block_starts_[b], last = block_starts_[b + 1];
        double block_top = top;
        // (std::fmax's value without its call: block_top is never NaN, a NaN eta never raises it)
        for (std::size_t p = first; p < last; ++p)
            if (rs.share[p] > block_top) block_top = rs.share[p];
        // (the top moves at few blocks: exp(0) = 1 needs no call)
        const double gap = top - block_top;
        const double rescale = sum == 0.0 ? 0.0 : gap == 0.0 ? 1.0 : std::exp(gap);
        double next = sum * rescale;
        for (std::size_t p = first; p < last; ++p) {
            rs.share[p] = std::exp(rs.share[p] - block_top);
            next += rs.share[p];
        }
        for (std::size_t p = first; p < last; ++p) rs.share[p] /= next;
        if (b + 1 < nb) rs.ratio[b] = sum * rescale / next;
        rs.top[b] = block_top;
        rs.risk[b] = next;
        top = block_top;
        sum = next;
    }
    rs.eta = std::move(eta);
}

std::shared_ptr<CoxPH::RiskSums> CoxPH::risk_sums(Vector eta) const {
    DUNMO_CHECK_EQ(eta.size(), order_.size(), "CoxPH: design rows must equal the sample count");
    std::shared_ptr<RiskSums> rs;
    {
        const std::lock_guard<std::mutex> lock(memo_mutex_);
        // bitwise equal entries (a NaN entry never matches)
        for (const std::shared_ptr<RiskSums>& m : memo_)
            if (m && m->eta == eta) return m;
        // the older set is about to leave the memo: where no caller holds it, its buffers take
        // the new sums (fresh ones cost a zero fill and, on tall data, their pages' first touch)
        if (memo_[1] && memo_[1].use_count() == 1) rs = std::move(memo_[1]);
    }
    if (!rs) rs = std::make_shared<RiskSums>();
    compute_risk_sums(std::move(eta), *rs);
    const std::lock_guard<std::mutex> lock(memo_mutex_);
    memo_[1] = std::move(memo_[0]);
    memo_[0] = rs;
    return rs;
}

double CoxPH::summed_loss(const RiskSums& rs) const {
    // every event adds log R_b - eta_i = top_b - eta_i + log risk_b; Efron's l-th event of a
    // block takes log c_l instead of log R_b, log c_l = log R_b + log(1 - f l/d). The logs of
    // the risk sums are taken as one log of their product, flushed before it could overflow
    // (each factor is at least 1 and at most the number of samples): a log per event cost as
    // much as the exponential per sample.
    constexpr double kFlush = 1e200;
    double sum = 0.0;
    double product = 1.0;
    if (untied()) {
        // every block one sample (no tied times, so no Efron terms): the events alone
        for (const std::size_t p : event_pos_) {
            sum += rs.top[p] - rs.sorted_eta[p];
            if (product > kFlush) {
                sum += std::log(product);
                product = 1.0;
            }
            product *= rs.risk[p];
        }
        return sum + std::log(product);
    }
    for (std::size_t b = 0; b + 1 < block_starts_.size(); ++b) {
        const std::size_t d = block_events_[b + 1] - block_events_[b];
        double f = 0.0;
        for (std::size_t e = block_events_[b]; e < block_events_[b + 1]; ++e) {
            const std::size_t p = event_pos_[e];
            f += rs.share[p];
            sum += rs.top[b] - rs.eta[order_[p]];
            if (product > kFlush) {
                sum += std::log(product);
                product = 1.0;
            }
            product *= rs.risk[b];
        }
        if (ties_ == CoxTies::Efron) {
            const double dd = static_cast<double>(d);
            for (std::size_t l = 1; l < d; ++l)
                sum += std::log(std::fmax(1.0 - f * (static_cast<double>(l) / dd), kRelativeFloor));
        }
    }
    return sum + std::log(product);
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
    return orders_risk_sets(eta);
}

bool CoxPH::falls_along_column(const DesignMatrix& X, std::size_t j, double sign) const {
    DUNMO_CHECK_EQ(X.n_samples(), order_.size(), "CoxPH: design rows must equal the sample count");
    Vector v(order_.size(), 0.0);
    X.col_axpy(j, sign, v);
    return orders_risk_sets(v);
}

bool CoxPH::orders_risk_sets(const Vector& eta) const {
    // blocks from the last backwards: hi / lo = the largest / smallest eta of the risk set
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    bool strict = false;
    for (std::size_t b = block_starts_.size() - 1; b > 0; --b) {
        const std::size_t first = block_starts_[b - 1], last = block_starts_[b];
        for (std::size_t p = first; p < last; ++p) {
            const double v = eta[order_[p]];
            if (std::isnan(v)) return false;
            hi = std::fmax(hi, v);
            lo = std::fmin(lo, v);
        }
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = order_[p];
            if (event_[i] < 0.5) continue;
            const double v = eta[i];
            if (hi > v) return false;  // a member above the event: that term grows
            strict = strict || lo < v;
        }
    }
    return strict;
}

// Under Efron an event of its own block also lowers that block's reduced risks
// c_l = R - D*l/d, so for it the block adds sum_l (1 - l/d)/c_l and sum_l (1 - l/d)^2/c_l^2.
template <class F>
void CoxPH::for_each_block_terms(const RiskSums& rs, F&& f) const {
    for (std::size_t b = 0; b + 1 < block_starts_.size(); ++b) {
        const std::size_t first = block_starts_[b], last = block_starts_[b + 1];
        BlockTerms t;
        const std::size_t d = block_events_[b + 1] - block_events_[b];
        double share = 0.0;  // the events' share of R
        for (std::size_t e = block_events_[b]; e < block_events_[b + 1]; ++e)
            share += rs.share[event_pos_[e]];
        if (ties_ == CoxTies::Breslow) {
            t.a_all = t.a_ev = t.b_all = t.b_ev = static_cast<double>(d);
        } else if (d > 0) {
            const double dd = static_cast<double>(d);
            for (std::size_t l = 0; l < d; ++l) {
                const double frac = static_cast<double>(l) / dd;
                const double c = std::fmax(1.0 - share * frac, kRelativeFloor);
                t.a_all += 1.0 / c;
                t.b_all += 1.0 / (c * c);
                t.a_ev += (1.0 - frac) / c;
                t.b_ev += (1.0 - frac) * (1.0 - frac) / (c * c);
                t.c2 += frac / (c * c);
                t.c3 += frac * frac / (c * c);
            }
        }
        f(first, last, b, t);
    }
}

WorkingResponse CoxPH::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    const std::shared_ptr<const RiskSums> rs = risk_sums(X.matvec(beta));
    const Vector& eta = rs->eta;
    const Vector& share = rs->share;
    WorkingResponse s{Vector(n, 0.0), Vector(n, 0.0), 1};  // all rows share one free shift
    if (untied()) {
        // every block one sample (no tied times): its terms are its event indicator, under
        // either tie rule; the same operations as the blocks' loop below
        double A = 0.0, B = 0.0;
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t i = order_[p];
            const double d = sorted_event_[p];
            const double ea = share[p] * (A + d);
            const double eeb = share[p] * share[p] * (B + d);
            const double curv = ea - eeb;
            const double w = curv > kWeightFloor ? curv : kWeightFloor;
            s.w[i] = w;
            s.z[i] = rs->sorted_eta[p] - (ea - d) / w;
            const double r = rs->ratio[p];
            A = (A + d) * r;
            B = (B + d) * r * r;
        }
        return s;
    }
    // Running sums over the blocks so far of sum_l 1/c_l and sum_l 1/c_l^2, times R_b and R_b^2
    // of the current block b: the gradient of the summed loss in eta_i is e_i*A_i - event_i and
    // its diagonal curvature e_i*A_i - e_i^2*B_i, with e_i/R_b = share.
    double A = 0.0;
    double B = 0.0;
    for_each_block_terms(
        *rs, [&](std::size_t first, std::size_t last, std::size_t b, const BlockTerms& t) {
            for (std::size_t p = first; p < last; ++p) {
                const std::size_t i = order_[p];
                const bool is_event = sorted_event_[p] > 0.5;
                const double ea = share[p] * (A + (is_event ? t.a_ev : t.a_all));
                const double eeb = share[p] * share[p] * (B + (is_event ? t.b_ev : t.b_all));
                // (std::fmax's value, NaN included, without its call)
                const double curv = ea - eeb;
                const double w = curv > kWeightFloor ? curv : kWeightFloor;
                s.w[i] = w;
                s.z[i] = eta[i] - (ea - sorted_event_[p]) / w;
            }
            const double r = rs->ratio[b];
            A = (A + t.a_all) * r;
            B = (B + t.b_all) * r * r;
        });
    return s;
}

std::shared_ptr<const CurvatureModel> CoxPH::exact_model(const DesignMatrix& X,
                                                         VecView beta) const {
    const std::size_t n = X.n_samples();
    const std::shared_ptr<const RiskSums> kept = risk_sums(X.matvec(beta));
    const RiskSums& rs = *kept;
    CoxCurvatureModel::Terms m;
    m.a.resize(n);
    m.g.resize(n);
    m.event.resize(n);
    const std::size_t nb = block_starts_.size() - 1;
    m.c1.reserve(nb);
    m.c2.reserve(nb);
    m.c3.reserve(nb);
    double A = 0.0;  // as in surrogate_at
    for_each_block_terms(
        rs, [&](std::size_t first, std::size_t last, std::size_t b, const BlockTerms& t) {
            for (std::size_t p = first; p < last; ++p) {
                const std::size_t i = order_[p];
                const bool is_event = sorted_event_[p] > 0.5;
                const double ea = rs.share[p] * (A + (is_event ? t.a_ev : t.a_all));
                m.a[p] = ea;
                m.g[i] = ea - sorted_event_[p];
                m.event[p] = is_event ? 1 : 0;
            }
            m.c1.push_back(t.b_all);
            m.c2.push_back(t.c2);
            m.c3.push_back(t.c3);
            A = (A + t.a_all) * rs.ratio[b];
        });
    m.share = rs.share;
    m.ratio = rs.ratio;
    m.eta0 = rs.eta;
    return std::make_shared<CoxCurvatureModel>(order_, block_starts_, std::move(m));
}

}  // namespace dunmo::datafit
