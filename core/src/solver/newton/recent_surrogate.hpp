// A loss that keeps its last working response: at the end of a lambda the Newton loop's
// stationarity test, the screen's full check and the next lambda's first step each ask for the
// working response at the same coefficients (on the tall Poisson lasso three exponentials over
// every row and their products, a tenth of the path). Everything else is the inner loss's.
#pragma once

#include <memory>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver::detail {

using design::DesignMatrix;

class RecentSurrogate final : public datafit::GlmDatafit {
public:
    explicit RecentSurrogate(const datafit::GlmDatafit& inner) : inner_(inner) {}

    // The inner loss's working response at beta, or a copy of the last one where it was taken on
    // the same design at the same coefficients (bit for bit), every non-zero coefficient read
    // by that design.
    datafit::WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    double loss(const DesignMatrix& X, VecView beta) const override { return inner_.loss(X, beta); }
    bool falls_along_ray(const DesignMatrix& X, VecView beta) const override {
        return inner_.falls_along_ray(X, beta);
    }
    bool falls_along_column(const DesignMatrix& X, std::size_t j, double sign) const override {
        return inner_.falls_along_column(X, j, sign);
    }
    bool may_fall_along_ray() const override { return inner_.may_fall_along_ray(); }
    bool curvature_may_vanish() const override { return inner_.curvature_may_vanish(); }
    double predictor_unit() const override { return inner_.predictor_unit(); }
    std::shared_ptr<const datafit::CurvatureModel> exact_model(const DesignMatrix& X,
                                                               VecView beta) const override {
        return inner_.exact_model(X, beta);
    }

private:
    const datafit::GlmDatafit& inner_;
    mutable const DesignMatrix* design_ = nullptr;  // the last response's design, or none
    mutable Vector beta_;
    mutable datafit::WorkingResponse last_;
};

}  // namespace dunmo::solver::detail
