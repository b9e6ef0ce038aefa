// Group steps of a tied model on a multitask design (internal): the multinomial Newton model,
// whose rows t m + i (task t, sample i) share a free shift per sample. A group of one inner
// column's tasks reads that column's entries once per task for its gradient and updates the
// residual already centred, r_ti += x_ij (D_t - omega_i) with omega_i the weighted mean of the
// change over sample i's rows: no pass over the whole residual after each group step, and on a
// CSC inner design only the column's stored rows move.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::solver::detail {

class TiedMultitask {
public:
    // (not copyable: an intercept column points into its own storage)
    TiedMultitask(const TiedMultitask&) = delete;
    TiedMultitask& operator=(const TiedMultitask&) = delete;
    TiedMultitask(TiedMultitask&&) = default;
    TiedMultitask& operator=(TiedMultitask&&) = default;
    // The route for `model` on X, or nothing: X must be a multitask design whose inner rows are
    // the model's tied samples, with contiguous weights for its rows.
    static std::optional<TiedMultitask> make(const design::DesignMatrix& X,
                                             const datafit::LeastSquares& model,
                                             std::span<const std::size_t> ws, const Groups& groups);

    // Whether working-set item `item` takes this route: its members are tasks of one inner
    // column whose entries are read in place (dense, CSC, their column scaling, the implicit
    // ones column).
    bool handles(std::size_t item) const { return cols_[item].len != kNone; }
    // out[c] = d loss / d beta at member c, from the settled residual r.
    void grad(std::size_t item, std::span<const std::size_t> members, const double* r,
              double* out) const;
    // r += X_g d, settled (each sample's weighted mean of the change taken out).
    void apply(std::size_t item, std::span<const std::size_t> members, const double* d,
               double* r) const;

private:
    TiedMultitask() = default;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // An inner column's entries: val[e] * scale at row idx[e] (rows 0 .. len - 1 when no
    // index is held); len == kNone for an item off the route.
    struct Column {
        const double* val = nullptr;
        const std::size_t* idx = nullptr;
        const std::uint32_t* idx32 = nullptr;
        std::size_t len = kNone;
        double scale = 1.0;
    };
    std::optional<Column> resolve(const design::DesignMatrix& inner, std::size_t j);
    template <class Rows>
    void apply_rows(const Column& col, Rows rows, double* r) const;

    std::size_t T_ = 1, m_ = 0;
    double nf_ = 1.0;                          // rows of the multitask design
    const double* w_ = nullptr;                // its row weights
    std::vector<double> shares_;               // w_ti / s_i, s_i the weight sum of sample i
    std::vector<double> ones_;                 // the implicit intercept column
    std::vector<Column> cols_;                 // per working-set item
    mutable std::vector<double> task_change_;  // scratch of apply
};

}  // namespace dunmo::solver::detail
