// Anderson extrapolation over re-weightings: the history of the re-weighting map's steps.
#include "solver/accel/lla_anderson.hpp"

#include <algorithm>

#include "dunmo/error.hpp"
#include "solver/accel/anderson.hpp"

namespace dunmo::solver {

void ReweightAnderson::clear() {
    steps_.clear();
    images_.clear();
    residuals_.clear();
}

void ReweightAnderson::push(const Vector& x, const Vector& tx, const Vector& r) {
    // With memory below 2 no history is kept, so extrapolate always gives nothing.
    if (memory_ < 2) return;
    // The three histories drop their oldest entry together, so index i refers to one step in each.
    if (images_.size() == memory_) {
        steps_.erase(steps_.begin());
        images_.erase(images_.begin());
        residuals_.erase(residuals_.begin());
    }
    Vector f(tx.size());
    // f = T(x) - x
    for (std::size_t j = 0; j < f.size(); ++j) f[j] = tx[j] - x[j];
    // The steps f_i = T(x_i) - x_i themselves, not differences of them, become the columns of U
    // below.
    steps_.push_back(std::move(f));
    images_.push_back(tx);
    residuals_.push_back(r);
}

void ReweightAnderson::keep_last() {
    // Only the newest entry survives, so extrapolate needs one more push before it can act again.
    if (images_.size() < 2) return;
    steps_.erase(steps_.begin(), steps_.end() - 1);
    images_.erase(images_.begin(), images_.end() - 1);
    residuals_.erase(residuals_.begin(), residuals_.end() - 1);
}

std::optional<std::pair<Vector, Vector>> ReweightAnderson::extrapolate() const {
    const std::size_t c = images_.size();
    if (c < 2) return std::nullopt;
    const std::size_t p = steps_[0].size();
    Vector U(checked_mul(p, c, "re-weighting history"));
    for (std::size_t i = 0; i < c; ++i) std::copy(steps_[i].begin(), steps_[i].end(), &U[i * p]);
    // With c steps as columns, alpha sums to 1, and the same weights combine the images and the
    // residuals.
    const std::optional<Vector> alpha = anderson_weights_of_differences(U.data(), p, c);
    if (!alpha) return std::nullopt;
    std::pair<Vector, Vector> out{Vector(p, 0.0), Vector(residuals_[0].size(), 0.0)};
    for (std::size_t i = 0; i < c; ++i) {
        const double a = (*alpha)[i];
        // out += a * (T(x_i), r_i)
        for (std::size_t j = 0; j < p; ++j) out.first[j] += a * images_[i][j];
        for (std::size_t k = 0; k < out.second.size(); ++k) out.second[k] += a * residuals_[i][k];
    }
    return out;
}

}  // namespace dunmo::solver
