// The group penalties: GroupLasso, GroupElasticNet, GroupMcp and SparseGroupLasso (an L1 term on
// the coefficients plus a group-norm term), and the penalty builders of the group paths.
// Legend: lambda_g = lambda * w_g, ||.|| the Euclidean norm over a group's members. A zero
// coefficient or group contributes 0 to a value, whatever its weight.
#pragma once

#include <optional>
#include <vector>

#include "dunmo/penalty/group_penalty.hpp"

namespace dunmo::penalty {

// Group penalties whose value is a sum of per-group terms, Derived::term(g, beta, members):
// value() and partial_value() from that one term.
template <class Derived>
class GroupTermSum : public GroupPenalty {
public:
    double value(VecView beta, const Groups& groups) const final {
        double total = 0.0;
        for (std::size_t g = 0; g < groups.n_groups(); ++g)
            total += self().term(g, beta, groups.members(g));
        return total;
    }
    double partial_value(VecView beta, const Groups& groups,
                         std::span<const std::size_t> which) const final {
        double total = 0.0;
        for (std::size_t g : which) total += self().term(g, beta, groups.members(g));
        return total;
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// sum_g lambda_g * ||beta_g||
class GroupLasso final : public GroupTermSum<GroupLasso> {
public:
    GroupLasso(Vector weights, double lambda);

    void prox_group(std::size_t g, std::span<double> z, double t) const override;
    VecView weights() const override;
    std::optional<NormDerivatives> norm_derivatives(std::size_t g, double u) const override;
    std::optional<NormQuadratic> norm_quadratic(std::size_t g) const override;

    double lambda() const { return lambda_; }

    // group g's term of the value
    double term(std::size_t g, VecView beta, std::span<const std::size_t> members) const;

private:
    Vector weights_;
    double lambda_;
};

// sum_g lambda * (alpha w_g ||beta_g|| + (1 - alpha) / 2 rw_g ||beta_g||^2). The ridge weights
// rw default to w; a fit whose group g holds the coefficients of one column divided by s_g
// passes w_g / s_g and rw_g = w_g / s_g^2, so both terms stay those of the caller's column.
class GroupElasticNet final : public GroupTermSum<GroupElasticNet> {
public:
    // Internal checks "GroupElasticNet: alpha must be in [0, 1]; got {}" and, when ridge
    // weights are given, "GroupElasticNet: {} ridge weights for {} weights".
    GroupElasticNet(Vector weights, double lambda, double alpha, Vector ridge_weights = {});

    void prox_group(std::size_t g, std::span<double> z, double t) const override;
    VecView weights() const override;  // alpha * weights
    std::optional<NormQuadratic> norm_quadratic(std::size_t g) const override;

    double lambda() const { return lambda_; }
    double alpha() const { return alpha_; }

    // group g's term of the value
    double term(std::size_t g, VecView beta, std::span<const std::size_t> members) const;

private:
    Vector weights_;
    Vector l1_weights_;
    Vector ridge_weights_;
    double lambda_;
    double alpha_;
};

// MCP of the group norm: sum_g p(||beta_g||), p(u) = lambda_g u - u^2 / (2 gamma) for
// u <= gamma lambda_g, else gamma lambda_g^2 / 2.
class GroupMcp final : public GroupTermSum<GroupMcp> {
public:
    GroupMcp(Vector weights, double lambda, double gamma);

    void prox_group(std::size_t g, std::span<double> z, double t) const override;
    VecView weights() const override;
    std::optional<NormDerivatives> norm_derivatives(std::size_t g, double u) const override;

    double lambda() const { return lambda_; }
    double gamma() const { return gamma_; }

    // group g's term of the value
    double term(std::size_t g, VecView beta, std::span<const std::size_t> members) const;

private:
    Vector weights_;
    double lambda_;
    double gamma_;
};

// sum_g lambda * (alpha * sum_k cw_k |beta_k| + (1 - alpha) * gw_g * ||beta_g||), cw_k the
// coordinate weights of group g in member order (all 1 when absent).
class SparseGroupLasso final : public GroupTermSum<SparseGroupLasso> {
public:
    // Internal checks "alpha must be in [0, 1] (got {})" and, when coordinate weights are given,
    // one array per group ("coord_weights must have one entry per group").
    SparseGroupLasso(std::optional<std::vector<Vector>> coord_weights, Vector group_weights,
                     double lambda, double alpha);

    void prox_group(std::size_t g, std::span<double> z, double t) const override;
    VecView weights() const override;  // the group weights

    // beta_g = 0 is optimal iff ||soft(grad_g, lam alpha cw)|| <= lam (1 - alpha) gw_g.
    double kkt_grad_norm(std::size_t g, std::span<const double> grad_g, double lam) const override;
    double kkt_weight(std::size_t g) const override;
    // (1 - alpha) gw_g + alpha max_k cw_k (sparse_group_level_weight)
    double level_weight(std::size_t g) const override;
    std::optional<NormQuadratic> l1_norm_form(std::size_t g, std::span<const double> beta,
                                              std::span<const std::size_t> members,
                                              std::span<double> l1) const override;
    // The root in lam of ||soft(grad_g, lam alpha cw)|| = lam (1 - alpha) gw_g (bisection; the
    // left side minus the right side is decreasing in lam).
    double zero_lambda(std::size_t g, std::span<const double> grad_g) const override;
    // Smooth where the group norm and the coefficient are non-zero: the L1 term's gradient
    // lam alpha cw_k sign(b_k) plus the norm term's.
    bool smooth_part(std::size_t g, std::span<const double> beta_g, std::span<char> free,
                     std::span<double> grad, std::span<double> hess) const override;

    double lambda() const { return lambda_; }
    double alpha() const { return alpha_; }
    // group g's term of the value
    double term(std::size_t g, VecView beta, std::span<const std::size_t> members) const;

private:
    double coord_weight(std::size_t g, std::size_t k, std::size_t group_size) const;

    std::optional<std::vector<Vector>> coord_weights_;
    Vector group_weights_;
    double lambda_;
    double alpha_;
};

// The level weight of a sparse-group term (GroupPenalty::level_weight): its group part
// (1 - alpha) gw plus its L1 part alpha cw, cw the group's largest coordinate weight, the largest
// share of the subdifferential along one member; a weight that is not positive adds nothing.
double sparse_group_level_weight(double gw, double cw, double alpha);
// The largest positive coordinate weight of cw (0 for none; NaN counts as none).
double largest_coord_weight(VecView cw);

// The smooth part (GroupPenalty::smooth_part) of the group term sum_k l1_k |b_k| + c ||b|| at
// b = beta_g, for strengths c and l1_k >= 0 (false when one is not finite).
bool l1_norm_smooth_part(double c, std::span<const double> l1, std::span<const double> beta_g,
                         std::span<char> free, std::span<double> grad, std::span<double> hess);

// Penalty builders of the group paths: each holds its own copy of the group weights (and alpha)
// and returns a fresh penalty for every lambda.
GroupPenaltyBuilder make_group_lasso(Vector weights);
GroupPenaltyBuilder make_group_elastic_net(Vector weights, double alpha, Vector ridge_weights = {});
GroupPenaltyBuilder make_sparse_group_lasso(Vector weights, double alpha);

}  // namespace dunmo::penalty
