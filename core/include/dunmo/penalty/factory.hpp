// Penalty factories: the covariance estimators fix lambda and the shape parameter, and learn
// the weights only inside the solver (one separable penalty per column of the graphical lasso,
// one group penalty over the edge groups of the joint graphical lasso).
#pragma once

#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

class ScalarPenaltyFactory {
public:
    virtual ~ScalarPenaltyFactory() = default;
    // a new penalty over `weights` (one per coordinate) with the factory's lambda and shape
    virtual PenaltyPtr build(Vector weights) const = 0;
    virtual double lambda() const = 0;
    // whether the penalty has a concave piece (MCP, SCAD): the graphical lasso then fits it by
    // re-weighted lasso steps rather than with the penalty in its column regressions
    virtual bool concave() const { return false; }
};

class McpFactory final : public ScalarPenaltyFactory {
public:
    McpFactory(double lambda, double gamma) : lambda_(lambda), gamma_(gamma) {}
    PenaltyPtr build(Vector weights) const override;  // Mcp {weights, lambda, gamma}
    double lambda() const override { return lambda_; }
    bool concave() const override { return true; }

private:
    double lambda_;
    double gamma_;
};

class ScadFactory final : public ScalarPenaltyFactory {
public:
    ScadFactory(double lambda, double a) : lambda_(lambda), a_(a) {}
    PenaltyPtr build(Vector weights) const override;  // Scad {weights, lambda, a}
    double lambda() const override { return lambda_; }
    bool concave() const override { return true; }

private:
    double lambda_;
    double a_;
};

class LassoFactory final : public ScalarPenaltyFactory {
public:
    explicit LassoFactory(double lambda) : lambda_(lambda) {}
    PenaltyPtr build(Vector weights) const override;  // ElasticNet {weights, lambda, alpha 1}
    double lambda() const override { return lambda_; }

private:
    double lambda_;
};

class GroupPenaltyFactory {
public:
    virtual ~GroupPenaltyFactory() = default;
    // a new group penalty over `weights` (one per group) with the factory's lambda (and shape)
    virtual GroupPenaltyPtr build(Vector weights) const = 0;
    virtual double lambda() const = 0;
};

class GroupMcpFactory final : public GroupPenaltyFactory {
public:
    GroupMcpFactory(double lambda, double gamma) : lambda_(lambda), gamma_(gamma) {}
    GroupPenaltyPtr build(Vector weights) const override;  // GroupMcp {weights, lambda, gamma}
    double lambda() const override { return lambda_; }

private:
    double lambda_;
    double gamma_;
};

class GroupLassoFactory final : public GroupPenaltyFactory {
public:
    explicit GroupLassoFactory(double lambda) : lambda_(lambda) {}
    GroupPenaltyPtr build(Vector weights) const override;  // GroupLasso {weights, lambda}
    double lambda() const override { return lambda_; }

private:
    double lambda_;
};

}  // namespace dunmo::penalty
