// Cox partial likelihood with Breslow or Efron ties, averaged over the samples. Samples are
// sorted by time once at construction; a tie block is a run of exactly equal times. The loss
// ignores a common shift of eta, so every risk sum is taken relative to its risk set's largest
// exp(eta) (a running log-sum-exp): no exp overflows and no eta is clamped, whatever the
// columns' means. The
// surrogate is one diagonal Newton step: z and w from the exact gradient and the diagonal of
// the Hessian of the summed loss in eta (for Efron, event members of a tied block get their
// own reduced-risk sums), with every row tied (least_squares.hpp): the loss ignores a shift of
// all of eta, so the model takes that direction's curvature out (the diagonal alone
// overestimates it, and Newton steps along non-centred features come out short). The exact
// model (exact_model) keeps the risk sets' coupling of the samples in full.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

enum class CoxTies : std::uint8_t { Breslow = 0, Efron = 1 };

class CoxPH final : public GlmDatafit {
public:
    // Checks, in order: equal lengths, n >= 1, time finite >= 0 and event in {0, 1} per sample,
    // at least one event.
    CoxPH(Vector time, Vector event, CoxTies ties);

    const IndexVector& order() const { return order_; }
    CoxTies ties() const { return ties_; }

    WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    double loss(const DesignMatrix& X, VecView beta) const override;
    // Whether X beta orders every risk set (no member above its event's linear predictor, one
    // below somewhere): the loss then falls strictly along c beta for every c >= 1.
    bool falls_along_ray(const DesignMatrix& X, VecView beta) const override;
    // Whether sign x_j orders every risk set the same way (no member above its event, one
    // below somewhere): each event term log sum_k exp(eta_k - eta_i) then never rises along
    // it and one falls towards a limit, at every eta.
    bool falls_along_column(const DesignMatrix& X, std::size_t j, double sign) const override;
    // The quadratic model at beta with the exact Hessian in eta (cox_curvature.hpp).
    std::shared_ptr<const CurvatureModel> exact_model(const DesignMatrix& X,
                                                      VecView beta) const override;

private:
    // Whether every tie block holds one sample (no tied times): the loss, its risk sums and its
    // working response then skip the blocks' loops.
    bool untied() const { return block_starts_.size() == order_.size() + 1; }
    // A tie block's sums over its risk terms l (c_l = the l-th reduced risk sum; Breslow: d
    // terms of c = R), each relative to the block's risk sum R (c_l / R = 1 - f l/d, f the
    // events' share of R): a = sum R/c, b = sum R^2/c^2 as seen by a sample that is not one of
    // the block's events, a_ev and b_ev by one that is (weights 1 - l/d), and
    // c2 = sum (l/d) R^2/c^2, c3 = sum (l/d)^2 R^2/c^2 (Efron only).
    struct BlockTerms {
        double a_all = 0.0, b_all = 0.0, a_ev = 0.0, b_ev = 0.0, c2 = 0.0, c3 = 0.0;
    };
    // The risk sets at eta, and the loss there once taken: per sorted position p the sample's
    // share e_p / R_b of its own block's risk sum (at most 1); per block b its risk sum as
    // R_b = exp(top[b]) risk[b] (top the largest eta of the risk set, so risk[b] >= 1: the loss
    // takes the logs of many of them from one log of their product) and ratio[b] = R_{b+1} / R_b
    // (0 for the last block), which carries a sum relative to one risk set on to the next. A Newton
    // step asks for them at the same eta several times (its objective, its working response, the
    // check's; a candidate weighed against another, then taken), so those of the last two are
    // kept (under a lock: the loss is otherwise read-only and may be shared).
    struct RiskSums {
        Vector eta, share, top, risk, ratio;
        Vector sorted_eta;           // eta in time order, where every block is one sample
        std::optional<double> loss;  // the summed loss, once asked for
    };
    std::shared_ptr<RiskSums> risk_sums(Vector eta) const;
    // into rs, whose buffers are reused where they have the size
    void compute_risk_sums(Vector eta, RiskSums& rs) const;
    // Calls f(first, last, b, terms) for every tie block b, in time order.
    template <class F>
    void for_each_block_terms(const RiskSums& rs, F&& f) const;
    double summed_loss(const RiskSums& rs) const;
    // Whether v (one entry per sample) puts no risk-set member above its event and one below
    // somewhere.
    bool orders_risk_sets(const Vector& v) const;

    IndexVector order_;
    IndexVector block_starts_;  // first sorted position of every tie block, then n
    Vector time_;
    Vector event_;
    Vector sorted_event_;  // event_ in time order: the passes over the risk sets read it in place
    // the sorted positions of the events, block after block, and where each block's begin
    // (n_blocks + 1 entries): the loss's pass visits the events without a test per sample
    IndexVector event_pos_;
    IndexVector block_events_;
    CoxTies ties_;
    mutable std::mutex memo_mutex_;
    mutable std::shared_ptr<RiskSums> memo_[2];  // most recent first
};

}  // namespace dunmo::datafit
