// Group penalties, reached by block coordinate descent one group at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::penalty {

class GroupPenalty {
public:
    virtual ~GroupPenalty() = default;

    // penalty value at beta, summed over the groups in group order
    virtual double value(VecView beta, const Groups& groups) const = 0;
    // The terms of the groups listed in `which` (each once), summed in list order: value()
    // when every group with a non-zero coefficient is listed (bit for bit when listed
    // ascending), so points that differ only in the listed groups compare alike on it.
    // Default: value() itself.
    virtual double partial_value(VecView beta, const Groups& groups,
                                 std::span<const std::size_t> which) const;
    // replaces z (the gathered members of group g, contiguous) by its proximal point, step t
    virtual void prox_group(std::size_t g, std::span<double> z, double t) const = 0;
    // The block step of a solver at coefficients beta (beta[members] is group g's current
    // value): z as for prox_group. A penalty re-weighted at the point where each step starts
    // reads beta here; by default the step is prox_group.
    virtual void prox_group_from(std::size_t g, std::span<double> z, double t,
                                 std::span<const double> beta,
                                 std::span<const std::size_t> members) const;
    // per-group weights used for lambda_max and the KKT checks
    virtual VecView weights() const = 0;

    // Zero-group optimality at strength lam: with grad_g the loss gradient over the members of
    // group g, beta_g = 0 is optimal iff kkt_grad_norm(g, grad_g, lam) <= lam * kkt_weight(g).
    // Default (penalties whose subdifferential at 0 is the ball of radius lam * w_g):
    // ||grad_g|| and weights()[g].
    virtual double kkt_grad_norm(std::size_t g, std::span<const double> grad_g, double lam) const;
    virtual double kkt_weight(std::size_t g) const;
    // The weight of group g's level lambda w, the scale its optimality conditions are measured
    // against (the largest share of the subdifferential along any one member; 0 or NaN: the
    // group is unpenalized). Default: kkt_weight(g).
    virtual double level_weight(std::size_t g) const;
    // Smallest lam >= 0 at which group g may stay zero for the gradient grad_g; 0 for a group
    // that is never penalized (it takes no part in lambda_max). Default ||grad_g|| / w_g.
    virtual double zero_lambda(std::size_t g, std::span<const double> grad_g) const;

    // Penalties of the group norm alone, sum_g p_g(||beta_g||): p_g' and p_g'' at the norm
    // u > 0; at u = 0 the right derivatives, p_g'(0+) being the radius of the subdifferential.
    // Empty (the default) for any other penalty.
    struct NormDerivatives {
        double first;
        double second;
    };
    virtual std::optional<NormDerivatives> norm_derivatives(std::size_t g, double u) const;

    // Penalties whose group term is c ||beta_g|| + ridge ||beta_g||^2 / 2 with c, ridge >= 0:
    // those two numbers for group g (the exact group steps of block descent solve with them).
    // Empty (the default) for any other penalty.
    struct NormQuadratic {
        double c;
        double ridge;
    };
    virtual std::optional<NormQuadratic> norm_quadratic(std::size_t g) const;
    // Penalties whose group term, as a solver's block step at beta sees it (a penalty
    // re-weighted at the step's start takes its weights at beta[members]), is
    // sum_k l1_k |b_k| + c ||b|| + ridge ||b||^2 / 2 with every number >= 0: c and ridge, with
    // l1 (one entry per member) written. Default: the norm_quadratic form with l1 = 0; empty
    // for any other penalty.
    virtual std::optional<NormQuadratic> l1_norm_form(std::size_t g, std::span<const double> beta,
                                                      std::span<const std::size_t> members,
                                                      std::span<double> l1) const;

    // Group g's term near beta_g (its k members' coefficients, in member order), where it is
    // twice differentiable in the members not held at a kink: sets free[k] to 0 for a member
    // held at a kink (a zero coefficient under an L1 term, every member of a zero group under
    // a norm term), else to kSmooth, with kMemberKink added where the term has a kink at the
    // member's own zero and kGroupKink where it has one at the group's zero (a step crossing
    // those leaves the smooth piece); and writes the term's gradient (grad, k entries) and
    // Hessian (hess, k x k, column-major) over the free members, 0 elsewhere. False, nothing
    // written, when the penalty has no such form or beta_g is not finite. Default: the
    // norm_quadratic and norm_derivatives forms, p(||b||) with grad p'(u) b / u and Hessian
    // p'(u) / u (I - e e^T) + p''(u) e e^T, u = ||b||, e = b / u.
    static constexpr char kSmooth = 1, kMemberKink = 2, kGroupKink = 4;
    virtual bool smooth_part(std::size_t g, std::span<const double> beta_g, std::span<char> free,
                             std::span<double> grad, std::span<double> hess) const;
    // For a penalty whose smooth_part is a tangent majorizer of a concave term (re-weighted
    // steps): adds to hess (k x k, column-major) over the members `free` marks the term's own
    // second derivatives that the tangent leaves out (a Newton step with them is Newton's on
    // the penalty itself, without them a majorization step). False, nothing added, where there
    // are none (the default).
    virtual bool concave_part(std::size_t g, std::span<const double> beta_g,
                              std::span<const char> free, std::span<double> hess) const;
};

using GroupPenaltyPtr = std::unique_ptr<const GroupPenalty>;
using GroupPenaltyBuilder = std::function<GroupPenaltyPtr(double lambda)>;

// ||beta[members]||_2, the Euclidean norm of one group's coefficients (members checked in range).
double group_norm(VecView beta, std::span<const std::size_t> members);

}  // namespace dunmo::penalty
