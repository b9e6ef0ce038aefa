// The design as a working-set solve sees it: X with every column outside the working set read
// as zero. Products with it touch the working columns only, so the losses' evaluations inside
// a Newton loop on the working set cost O(n |W|) instead of a full pass over X. It also keeps
// the products X beta of the last few coefficient vectors (a Newton step asks for the same
// one several times: objective, working response, residual), so a repeated product costs a
// comparison of the working entries (a product ignores the others). Not for concurrent use.
#pragma once

#include <span>
#include <vector>

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class WorkingColumns final : public design::DesignMatrix {
public:
    // Starts with every column of X in the set.
    explicit WorkingColumns(const design::DesignMatrix& X);

    // Makes `cols` (distinct, each below p) the working columns.
    void set(std::span<const std::size_t> cols);
    // Every column of X again.
    void set_all();
    bool all() const { return all_; }
    bool contains(std::size_t j) const { return all_ || in_[j] != 0; }
    // The working columns, ascending.
    const std::vector<std::size_t>& columns() const { return cols_; }
    // Records eta as X beta (as the residual of a solve gives it, z + r), to be returned by
    // matvec(beta) while it is among the last few remembered.
    void remember(const Vector& beta, Vector eta) const;
    // remember for a beta whose nonzero entries the caller knows to lie in the set (no pass
    // over all p entries to check it)
    void remember_in_set(const Vector& beta, Vector eta) const;
    // Drops the remembered products: the next ones are computed afresh (a remembered residual
    // sum carries the rounding of its updates).
    void forget() const {
        products_.clear();
        carried_ = 0;
    }
    // Products remembered since the last forget (each may carry a solve's residual updates or
    // combine two carried ones).
    std::size_t carried() const { return carried_; }

private:
    std::size_t do_n_samples() const override { return X_.n_samples(); }
    std::size_t do_n_features() const override { return X_.n_features(); }
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    double do_col_wsq_norm(std::size_t j, VecView w) const override;
    double do_col_sq_norm(std::size_t j) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;

    // eta = X b for the b whose nonzero entries are idx / val (ascending, all in the set: a
    // product of this design is X_W v, and v's entries outside W do not enter it)
    struct Product {
        IndexVector idx;
        Vector val;
        Vector eta;
    };
    // whether v agrees with the product's b on every working column
    bool matches(const Product& q, VecView v) const;
    // keeps eta as the product of v's working entries (the oldest product goes past kRemembered)
    void keep(VecView v, Vector eta) const;
    static constexpr std::size_t kRemembered = 3;

    const design::DesignMatrix& X_;
    mutable std::vector<Product> products_;  // most recent last
    mutable std::size_t carried_ = 0;
    std::vector<char> in_;
    std::vector<std::size_t> cols_;
    bool all_ = true;
};

}  // namespace dunmo::design
