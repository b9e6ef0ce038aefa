// Poisson loss with log link and optional offset: mean of sw_i (exp(e_i) - y_i e_i) with
// e_i = clamp(eta_i + offset_i, -30, upper); log(y_i!) is left out. upper is 30, or for counts
// above e^25 ln(max y) + 5 (at most 700): a clamp below the log of the counts would make the
// loss flat where their fit lies (every predictor beyond it a minimizer, the Newton steps
// running on to thousands).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

class PoissonLog final : public GlmDatafit {
public:
    // Every constructor checks y finite and >= 0 ("PoissonLog requires y ≥ 0 (got {})"), lengths
    // ("... length must equal y length") and a finite offset ("PoissonLog offset must be finite
    // (got {})"), in that order: lengths, offset, y.
    explicit PoissonLog(Vector y);
    static PoissonLog with_offset(Vector y, Vector offset);
    static PoissonLog with_sample_weights(Vector y, Vector sample_weights);
    static PoissonLog with_sample_weights_and_offset(Vector y, Vector sample_weights,
                                                     Vector offset);

    static constexpr double kEtaClamp = 30.0;
    // The clamp's upper end for these counts.
    double eta_upper() const { return upper_; }

    // w = max(mu, 1e-6) sw, z = (e - offset) + (y - mu) / max(mu, 1e-6); where eta + offset
    // lies below -30 the loss is flat and z = eta, so that w (eta - z) is its gradient there too.
    WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    double loss(const DesignMatrix& X, VecView beta) const override;

private:
    PoissonLog(Vector y, std::optional<Vector> sample_weights, std::optional<Vector> offset);
    Vector y_;
    std::optional<Vector> offset_;
    std::optional<Vector> sample_weights_;
    double upper_ = kEtaClamp;

    // The exponentials mu_i = exp(e_i) at a predictor eta and the mean loss there. A Newton
    // step asks for them at the same eta several times (the objective at a step's end, then the
    // working response there; a candidate weighed against another, then taken), so those of
    // the last two predictors are kept, under a lock (the loss is otherwise read-only and may
    // be shared); a copy of the loss starts with none.
    struct Exps {
        Vector eta, mu;
        double loss = 0.0;
    };
    std::shared_ptr<Exps> exps(Vector eta) const;
    struct Memo {
        std::mutex lock;
        std::shared_ptr<Exps> recent[2];  // most recent first
        Memo() = default;
        Memo(const Memo&) {}
        Memo& operator=(const Memo&) { return *this; }
    };
    mutable Memo memo_;
};

}  // namespace dunmo::datafit
