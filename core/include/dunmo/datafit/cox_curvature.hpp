// The Cox loss's quadratic model at eta0 = X beta0 with its exact Hessian in eta. Every event
// adds a risk term log(phi_t), phi_t = u_t . 1 with u_t = e * v_t (v_t: 1 on the event's risk
// set; under Efron the l-th of a block's d events weighs that block's events by 1 - l/d), so
//   H = diag(a) - sum_t u_t u_t^T / phi_t^2,   a_i = e_i sum_t v_ti / phi_t.
// The risk sets are nested by time: H v takes one backward pass (suffix sums of e v, position
// by position, carried unchanged inside a tie block) and one forward pass (the blocks' terms
// summed so far), O(n) and no n x n matrix.
// Every sum is kept relative to the risk sum of the block it belongs to (e_i / R_b <= 1,
// R_{b+1} / R_b <= 1 carries it to the next block), so no exp(eta) is ever formed.
// The model's gradient x_j . (g + H r) / n reads q = g + H r, refreshed by settle() or moved
// along with a coordinate update by update(). Every update costs O(n) (q is dense), so the
// columns a solve updates are kept dense next to their products H x_j (within a budget): a
// CSC or adapted design's column is then read like a dense one, with no gather or scatter (a
// dense design's own columns are read in place). The columns' copies, in input order and in
// time order (what the passes read), do not depend on the model's point: the Newton steps of
// one path hand them on (continue_from) instead of copying them again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

class CoxCurvatureModel final : public CurvatureModel {
public:
    // Per sorted position p: share_p = e_p / R_b (b its block, R_b the block's risk sum), a_p
    // and whether the sample is an event; per sample (input order): g_i and eta0_i; per tie
    // block: ratio = R_{b+1} / R_b (0 for the last), c1 = sum_l R_b^2/phi^2,
    // c2 = sum_l (l/d) R_b^2/phi^2, c3 = sum_l (l/d)^2 R_b^2/phi^2 (c2 = c3 = 0 under Breslow).
    // The model holds ratio, c1, c2 and c3 per sorted position (at a block's first position,
    // and for ratio its last, the others neutral: 1 or 0).
    struct Terms {
        Vector share, a, g, eta0, ratio, c1, c2, c3;
        std::vector<std::uint8_t> event;
    };
    // `order` and `block_starts` (the loss's sort, borrowed: the loss outlives its models).
    CoxCurvatureModel(const IndexVector& order, const IndexVector& block_starts, Terms terms);
    ~CoxCurvatureModel() override;

    double value(VecView r) const override;
    Vector init_residual(const DesignMatrix& X, VecView beta) const override;
    double coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const override;
    double coord_lipschitz(const DesignMatrix& X, std::size_t j) const override;
    std::optional<VecView> sample_weights() const override { return std::nullopt; }
    void settle(std::span<double> r) const override;
    Matrix group_curvature(const DesignMatrix& X,
                           std::span<const std::size_t> members) const override;
    // A group of refreshed_group_size() members or more moves r alone and q is formed again
    // from r when next read: one pass in each direction in time order, where the products'
    // update costs n per member (and their products n per member at each Newton step).
    // Smaller groups move q with their products. Below a few hundred samples the passes'
    // running sums are one chain of dependent steps, as slow as the products of about
    // kRefreshedGroupSize columns; from there on they run in independent lanes, as fast as the
    // products of about kLanedRefreshedGroupSize columns, and where no events are weighed apart
    // in wide lanes of short vectors, as fast as those of about kWideRefreshedGroupSize
    // (2000 samples: groups of 3 take about 5% less time than with their products, groups of
    // 4-7 7-19% less, groups of 2 about 15% more).
    static constexpr std::size_t kRefreshedGroupSize = 16;
    static constexpr std::size_t kLanedRefreshedGroupSize = 8;
    static constexpr std::size_t kWideRefreshedGroupSize = 3;
    std::size_t refreshed_group_size() const override;
    // q += d H X[:, j] from a cached product (no pass in time order); a residual that is not
    // the one q follows is only updated (it is taken in when its gradient is read)
    void update(const DesignMatrix& X, std::size_t j, double d, std::span<double> r) const override;
    // one product over the members' columns (and their products) where they lie side by side
    void group_grad(const DesignMatrix& X, std::span<const std::size_t> members, VecView r,
                    double* out) const override;
    void group_update(const DesignMatrix& X, std::span<const std::size_t> members, const double* d,
                      std::span<double> r) const override;

    // H X[:, j] (and the column's copy) for every column of `cols` not yet formed, by blocks of
    // columns in one pass each over their rows
    void prepare_columns(const DesignMatrix& X, std::span<const std::size_t> cols) const override;
    void continue_from(const CurvatureModel& previous) const override;

    // out = H v (input order, n entries each)
    void hessian_times(const double* v, double* out) const;

    // Each event's curvature is the covariance of the rows over its risk set under
    // probabilities proportional to e^eta times fixed weights (1, or Efron's 1 - l/d for the
    // events of its own block), which a change of eta by d moves by factors within
    // e^(max d - min d); the covariance about the base model's mean then bounds it:
    // c = e^(max_i d_i - min_i d_i), under either tie rule. Where every event weighs its risk
    // set alike (Breslow, or Efron without tied events), c is the largest factor itself over
    // the events' risk sets (risk_set_ratio).
    std::span<const double> linear_predictor() const override { return t_.eta0; }
    std::optional<double> curvature_ratio(std::span<const double> base_eta) const override;

private:
    // bytes of dense column copies the models of one path keep (in input and in time order)
    static constexpr std::size_t kColumnCopyBytes = std::size_t{256} << 20;
    // columns whose products one pass of prepare_columns forms (and the largest group whose
    // curvature suffix_block forms)
    static constexpr std::size_t kPrepareBlock = 16;
    // hessian_times in lanes (lane_len_ > 0), plus `plus` where not null; Apart: apart_
    template <bool Apart>
    void laned_hessian_times(const double* v, double* out, const double* plus) const;
    // hessian_times in wide lanes (wide_len_ > 0: no events weighed apart), plus g where `plus`
    void wide_hessian_times(const double* v, double* out, bool plus) const;
    // the wide lanes' terms (wide_len_ and the w_ vectors)
    void wide_terms();
    void refresh(const double* r) const;
    // log c of curvature_ratio from each event's risk set, at most `wide` (log of the whole
    // sample's factor), lo = min_i d_i
    double risk_set_ratio(std::span<const double> base_eta, double lo, double wide) const;
    // out = H X for the k columns xs[c], each in time order (entry p: the sample at sorted
    // position p), out n x k row-major in input order: hessian_times of k vectors in one pass
    // of each direction, a sample's k values together. The columns are read in place as k
    // streams (a row-major copy of them cost about as much as the passes); the products are
    // written row by row (k streams of writes at random rows are slower than the copy).
    void hessian_rows(const double* const* xs, std::size_t k, double* out) const;
    // X_g^T H X_g / n from the members' time-ordered columns: with S the suffix sums that
    // hessian_times runs (S_p = share_p x_p + ratio_p S_{p+1}) and E the events' sums beside,
    // u^T H v = sum_p a_p u_p v_p - sum_p (c1_p S_p(u) S_p(v) - c2_p (S_p(u) E_p(v) +
    // E_p(u) S_p(v)) + c3_p E_p(u) E_p(v)): the products of the time-ordered panels sqrt(a) X_g,
    // sqrt(c1) S - (c2 / sqrt(c1)) E and sqrt(c3 - c2^2 / c1) E with themselves (the last two
    // factor the 2 x 2 form, positive semi-definite), formed in one backward pass (no product
    // H x_j per column, written at random rows and then read again)
    Matrix suffix_block(const DesignMatrix& X, std::span<const std::size_t> members) const;
    // whether suffix_block serves: a and c1 non-negative (their roots, and the factor's
    // terms where apart_, kept)
    bool suffix_roots() const;
    // X_g^T (H X_g) / n over the kept products H x_j (formed where missing)
    Matrix product_block(const DesignMatrix& X, std::span<const std::size_t> members) const;
    // X[:, j] in time order: the kept copy (made within the budget), else written to `spill`
    const double* time_ordered(const DesignMatrix& X, std::size_t j, double* spill) const;
    // a buffer of `size` values (uninitialized) on a cache line's boundary
    struct Slab {
        std::unique_ptr<double[]> data;
        std::size_t size = 0;
    };
    static double* take_slab(std::vector<Slab>& to, std::size_t size, std::vector<Slab>* spare);
    // one the model keeps (reusing the buffers of the model it continues)
    double* new_slab(std::size_t size) const;
    // X[:, j] in input order (the dense design's own column, or a copy within the budget) and
    // in time order (a copy within the budget), null until asked for or past the budget; the
    // copies one prepare_columns makes lie side by side. Shared by the models that continue
    // one another on the same design.
    struct ColumnCopies {
        const DesignMatrix* design = nullptr;
        std::vector<const double*> x, sorted;
        std::size_t copied_bytes = 0;
        std::vector<Slab> slabs;
        // the products' buffers of the last model that ended, for the next to reuse
        std::vector<Slab> spare;
    };
    ColumnCopies& copies_of(const DesignMatrix& X) const;
    // X[:, j] (input order) and H X[:, j] in the model's slabs, computed once per model (null
    // until then); the column's x stays null past the budget of copies (the design's reads
    // serve it)
    struct Column {
        const double* x = nullptr;
        const double* hx = nullptr;
    };
    const Column& column(const DesignMatrix& X, std::size_t j) const;
    // the first member's column when the members' copies and products lie side by side in
    // order (prepared together), else null
    const Column* side_by_side(std::span<const std::size_t> members) const;
    // the first member's column (input order) when the members' columns lie side by side in
    // order, copied so where none of them has a copy yet (within the budget), else null
    const double* columns_in_run(const DesignMatrix& X, std::span<const std::size_t> members) const;
    // cols_, one (empty) entry per feature of X
    std::vector<Column>& columns_of(const DesignMatrix& X) const;

    const IndexVector& order_;
    const IndexVector& starts_;
    Terms t_;
    // whether Efron's rule weighs a block's several events apart (some c2 or c3 not 0): the
    // passes then also run the events' sums E (ev_: 1 at an event; in_block_: 0 at a block's
    // last position, where E starts again) and the events' own term c3 E - c2 S of their block
    // (joined_: 0 at a block's first position, where it is formed)
    bool apart_ = false;
    Vector ev_, in_block_, joined_;
    std::size_t n_;
    // q = g + H r for the residual at q_of_ (not for concurrent use)
    mutable Vector q_;
    mutable const double* q_of_ = nullptr;
    mutable Vector scratch_, sx_, ex_;
    // the lanes of laned_hessian_times: positions per lane (0: no lanes) and each position's
    // product of the ratios (in_prod_: of in_block_) from it to its lane's end, and of joined_
    // from its lane's start to it
    std::size_t lane_len_ = 0;
    Vector lane_prod_, in_prod_, joined_prod_;
    // the wide lanes of wide_hessian_times: positions per lane (0: none), each slot's sample
    // (32 bits: the passes, bound by their reads from L2, read it twice; the wide lanes serve
    // n < 2^32 only), the terms in slots (g gathered into time order), each slot's product of
    // its lane's ratios to the lane's end, and the passes' vectors ((g +) a v, and the sums)
    std::size_t wide_len_ = 0;
    std::vector<std::uint32_t> w_order_;
    Vector w_share_, w_ratio_, w_c1_, w_a_, w_g_, w_prod_;
    mutable Vector w_base_, w_s_;
    // the block sums of hessian_rows, and the row-major products of prepare_columns
    mutable Vector sums_, panel_hx_;
    // sqrt(a) and sqrt(c1) for suffix_block (and c2 / sqrt(c1), sqrt(c3 - c2^2 / c1) where
    // apart_), formed when first asked
    enum class Roots : std::uint8_t { kUnknown, kKept, kNone };
    mutable Roots roots_ = Roots::kUnknown;
    mutable Vector root_a_, root_c1_, root_q_, root_r_;
    // the columns asked for so far (by column; empty until first needed)
    mutable std::vector<Column> cols_;
    // the buffers of the products cols_ points to (those prepared together lie side by side)
    mutable std::vector<Slab> slabs_;
    mutable std::shared_ptr<ColumnCopies> copies_;
};

}  // namespace dunmo::datafit
