// The last working response of a loss, kept for the next request at the same point.
#include "solver/newton/recent_surrogate.hpp"

#include "dunmo/design/working_columns.hpp"

namespace dunmo::solver::detail {

namespace {
// Whether X reads every non-zero entry of beta: a working-set design ignores the others, and
// the same coefficients would read differently once its set changes.
bool reads_support(const DesignMatrix& X, VecView beta) {
    const auto* w = dynamic_cast<const design::WorkingColumns*>(&X);
    if (!w || w->all()) return true;
    for (std::size_t j = 0; j < beta.size(); ++j)
        if (beta[j] != 0.0 && !w->contains(j)) return false;
    return true;
}

// bitwise equal entries (a NaN entry never matches)
bool same(const Vector& a, VecView b) {
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
        if (!(a[j] == b[j])) return false;
    return true;
}
}  // namespace

datafit::WorkingResponse RecentSurrogate::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const bool keep = reads_support(X, beta);
    if (keep && design_ == &X && same(beta_, beta)) return last_;
    datafit::WorkingResponse s = inner_.surrogate_at(X, beta);
    design_ = nullptr;
    if (keep) {
        design_ = &X;
        beta_.assign(beta.size(), 0.0);
        for (std::size_t j = 0; j < beta.size(); ++j) beta_[j] = beta[j];
        last_ = s;
    }
    return s;
}

}  // namespace dunmo::solver::detail
