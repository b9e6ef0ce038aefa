// The group curvature behind the block solvers' steps: the step constants (top eigenvalue of
// each group's curvature, certified bounds) and the eigendecompositions of exact group steps,
// from one curvature matrix X_g^T diag(w) X_g / n per group (group_gram.hpp).
#include "dunmo/solver/gram/group_curvature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/error.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "solver/gram/tied_gram.hpp"

namespace dunmo::solver {

namespace {

// Returns the group of the last single-member group, scanning down from the highest index, whose
// column passes is_ones_column, or kNone when no group qualifies; groups of two or more members
// are never chosen even if they hold a ones column.
std::size_t intercept_group_of(const design::DesignMatrix& X, const Groups& groups,
                               const Vector& ones) {
    // The test-then-decrement form gives the body g = G-1 down to 0 and stops without the unsigned
    // index wrapping into the body, including when G is 0.
    for (std::size_t g = groups.n_groups(); g-- > 0;) {
        const auto members = groups.members(g);
        if (members.size() != 1) continue;
        const std::size_t j = members[0];
        if (is_ones_column(X, j, ones)) return g;
    }
    return GroupEigen::kNone;
}

// The ratio of the largest diagonal entry of a group's curvature to its smallest positive one
// (inf where none is positive).
double diagonal_spread(const Matrix& H) {
    // lo starts at infinity and only positive diagonal entries lower it; NaN entries fail h > 0
    // and are ignored by fmax, so for a diagonal {4, 0.01} the result is 4 / 0.01 = 400.
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (std::size_t i = 0; i < H.rows(); ++i) {
        const double h = H(i, i);
        if (h > 0.0) lo = std::fmin(lo, h);
        hi = std::fmax(hi, h);
    }
    return hi / lo;
}

// Whether the largest diagonal entry of a group's curvature is more than kIllConditioned times
// its smallest positive one.
bool spreads_differ(const Matrix& H) { return diagonal_spread(H) > kIllConditioned; }

}  // namespace

// Requiring both sum x_j^2 = n and sum x_j = n pins every entry at one, since equality in
// Cauchy-Schwarz, (sum x)^2 <= n sum x^2, needs all entries equal; for example, a column {2, 0}
// has squared norm 4, not 2.
bool is_ones_column(const design::DesignMatrix& X, std::size_t j, const Vector& ones) {
    const auto nf = static_cast<double>(X.n_samples());
    return X.col_sq_norm(j) == nf && X.col_dot(j, ones) == nf;
}

std::size_t intercept_group(const design::DesignMatrix& X, const Groups& groups) {
    // An empty design has no ones column to match, and returning here avoids building a
    // zero-length ones vector.
    if (X.n_samples() == 0) return GroupEigen::kNone;
    return intercept_group_of(X, groups, Vector(X.n_samples(), 1.0));
}

// The diagonal index i * k + i is the same in either storage order; true as soon as one column's
// own curvature times kIllConditioned falls below the group constant L, e.g. a diagonal {1, 1e-4}
// with L near 1 qualifies whenever kIllConditioned * 1e-4 < 1.
bool ill_conditioned(const double* H, std::size_t k, double L) {
    for (std::size_t i = 0; i < k; ++i)
        if (kIllConditioned * H[i * k + i] < L) return true;
    return false;
}

void keep_group_curvature(GroupEigen& ge, std::size_t g, Matrix H, std::span<const double> means) {
    const std::size_t k = H.rows();
    // With means m and intercept curvature s, subtracting s m m^T is the Schur complement of the
    // intercept, since the intercept cross terms are s m[a]; ge.intercept_curvature must already
    // hold s before this call.
    if (!means.empty()) {
        const double s = ge.intercept_curvature;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b) H(a, b) -= s * means[a] * means[b];
        // Offsets are recorded before each append, so every offset points at the start of group
        // g's own slice in its flat buffer.
        ge.mean_offset[g] = ge.means.size();
        ge.means.insert(ge.means.end(), means.begin(), means.end());
    }
    ge.offset[g] = ge.values.size();
    // In decomposed mode grams and vectors both grow by k * k per kept group, so this one offset
    // indexes group g in both buffers.
    ge.vector_offset[g] = ge.grams.size();
    if (ge.decomposed) {
        // spectral grows lazily with zeros, so groups that never reach this call read as not
        // decomposed.
        if (ge.spectral.size() <= g) ge.spectral.resize(g + 1, 0);
        // (the decomposition is the step's cost per model: not taken where the step cannot use
        // it; graded, symmetric_eigh resolves the small eigenvalues of a group whose columns'
        // spreads differ by orders of magnitude to their own relative accuracy)
        ge.spectral[g] = kExactStepMinRatio * diagonal_spread(H) < 1.0;
        if (ge.spectral[g]) {
            const linalg::Eigh e = linalg::symmetric_eigh(MatrixView::of(H));
            ge.values.insert(ge.values.end(), e.values.begin(), e.values.end());
            ge.vectors.insert(ge.vectors.end(), e.vectors.storage().begin(),
                              e.vectors.storage().end());
        } else {
            // Zero padding keeps values and vectors in step with the offsets when the
            // decomposition is skipped.
            ge.values.resize(ge.values.size() + k, 0.0);
            ge.vectors.resize(ge.vectors.size() + k * k, 0.0);
        }
    }
    // The stored matrix is the centred H when means were given, not the raw gram.
    ge.grams.insert(ge.grams.end(), H.data(), H.data() + k * k);
}

GroupCurvature group_curvature_cache(const design::DesignMatrix& X, const Groups& groups,
                                     bool eigen) {
    const std::size_t G = groups.n_groups();
    const std::size_t n = X.n_samples();
    GroupCurvature out;
    Vector& lip = out.lipschitz;
    // Every group's constant starts at zero, so empty groups and the no-rows case return zeros of
    // length G.
    lip.assign(G, 0.0);
    if (eigen) {
        // kNone marks every group as having no kept curvature; these are assigned before the
        // no-rows return so the vectors always have length G.
        out.eigen.offset.assign(G, GroupEigen::kNone);
        out.eigen.vector_offset.assign(G, GroupEigen::kNone);
        out.eigen.mean_offset.assign(G, GroupEigen::kNone);
    }
    if (n == 0) return out;  // no rows: nothing to fit
    const double nf = static_cast<double>(n);
    // Only the eigen path dots columns with ones, so the vector is not built otherwise.
    const Vector ones = eigen ? Vector(n, 1.0) : Vector{};
    if (eigen) {
        out.eigen.intercept_group = intercept_group_of(X, groups, ones);
        if (out.eigen.intercept_group != GroupEigen::kNone)
            out.eigen.intercept = groups.members(out.eigen.intercept_group)[0];
    }
    Vector m;
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        const bool single = k == 1;
        // A singleton's constant is exactly its column's squared norm over n, so no gram is
        // needed.
        if (single) lip[g] = X.col_sq_norm(members[0]) / nf;
        // with an intercept: the means of a group's columns, when they dominate its spread
        bool centre = false;
        // The intercept's own singleton group is never centred against itself.
        if (eigen && out.eigen.intercept != GroupEigen::kNone &&
            !(single && members[0] == out.eigen.intercept)) {
            m.resize(k);
            for (std::size_t i = 0; i < k; ++i) {
                m[i] = X.col_dot(members[i], ones) / nf;
                const double sq = X.col_sq_norm(members[i]) / nf;
                // Column i has mean m[i] and variance sq - m[i]^2; the group is centred as soon as
                // any one column passes far_from_zero.
                centre = centre || design::far_from_zero(m[i], sq - m[i] * m[i]);
            }
        }
        // An uncentred singleton is done, since its constant was set above; a centred one still
        // builds its 1 x 1 gram so the mean can be subtracted.
        if (single && !centre) continue;
        Matrix gram = group_gram(X, members);
        if (!single) {
            const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram));
            // A non-positive bound becomes 0, but a NaN bound is kept so it reaches the caller
            // instead of reading as an empty group.
            lip[g] = bound > 0.0 || std::isnan(bound) ? bound : 0.0;
        }
        // The negated comparison also skips NaN constants, not only zero ones.
        if (!eigen || !(lip[g] > 0.0)) continue;
        // a larger group only where its columns' spreads differ by more than kIllConditioned
        // (money beside a column of spread 1e-2) or it is centred (years or days beside the
        // intercept): its proximal steps would crawl
        if (k > kExactStepMaxGroup && !(centre || spreads_differ(gram))) continue;
        // m is passed only when centred, and keep_group_curvature copies it into ge.means, so
        // reusing m for the next group is harmless.
        keep_group_curvature(out.eigen, g, std::move(gram),
                             centre ? std::span<const double>(m) : std::span<const double>());
    }
    return out;
}

Vector group_lipschitz_cache(const design::DesignMatrix& X, const Groups& groups) {
    return group_curvature_cache(X, groups, false).lipschitz;
}

bool exact_group_steps_apply(const datafit::Datafit& datafit, const GroupEigen* eigen) {
    // A GroupEigen built for one model serves only that same datafit object, compared by address.
    if (eigen && eigen->model) return eigen->model == &datafit;
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    // Without a bound model, exact steps apply only to least squares with no sample weights.
    return ls != nullptr && !ls->sample_weights();
}

// Flags the candidate groups from column norms and means alone, without forming any group's gram.
ExactStepCandidates exact_step_candidates(const design::DesignMatrix& X, const Groups& groups,
                                          VecView unweighted) {
    const std::size_t G = groups.n_groups(), n = X.n_samples();
    DUNMO_CHECK_EQ(unweighted.size(), G, "one unweighted constant per group expected");
    ExactStepCandidates out;
    out.ill.assign(G, 0);
    out.centre.assign(G, 0);
    if (n == 0) return out;
    const double nf = static_cast<double>(n);
    const Vector ones(n, 1.0);
    out.intercept_group = intercept_group_of(X, groups, ones);
    if (out.intercept_group != GroupEigen::kNone)
        out.intercept = groups.members(out.intercept_group)[0];
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        // The intercept's group is never a candidate.
        if (k == 0 || g == out.intercept_group) continue;
        // low counts zero columns while low_pos skips them, so a group holding a zero column meets
        // the first test whenever its unweighted constant is positive.
        double low = std::numeric_limits<double>::infinity(), low_pos = low, high = 0.0;
        for (std::size_t j : members) {
            const double sq = X.col_sq_norm(j) / nf;
            low = std::fmin(low, sq);
            if (sq > 0.0) low_pos = std::fmin(low_pos, sq);
            high = std::fmax(high, sq);
            const double m = out.intercept != GroupEigen::kNone ? X.col_dot(j, ones) / nf : 0.0;
            if (design::far_from_zero(m, sq - m * m)) out.centre[g] = 1;
        }
        // a group past kExactStepMaxGroup members only where its columns' spreads differ
        // (standardized columns never do, however correlated: their top curvature may exceed
        // kIllConditioned, and their proximal steps do not crawl)
        out.ill[g] = k > 1 && kIllConditioned * low < unweighted[g] &&
                     (k <= kExactStepMaxGroup || kIllConditioned * low_pos < high);
        // any lets model_group_eigen return at once when no group is flagged.
        out.any = out.any || out.ill[g] || out.centre[g];
    }
    return out;
}

std::size_t every_exact_max_group(std::size_t n_samples, bool kept) {
    // With zero samples the cap is 0 instead of wrapping below zero; n = 50 gives 49, further
    // capped by kEveryExactMaxGroup unless kept.
    const std::size_t below_n = n_samples > 0 ? n_samples - 1 : 0;
    return kept ? below_n : std::min(below_n, kEveryExactMaxGroup);
}

ExactStepCandidates every_group_candidates(ExactStepCandidates candidates, const Groups& groups,
                                           std::size_t n_samples, bool kept) {
    candidates.every_max = every_exact_max_group(n_samples, kept);
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const std::size_t k = groups.members(g).size();
        // Every group of 2 up to every_max members, other than the intercept's, is flagged
        // regardless of its column spreads.
        if (k < 2 || k > candidates.every_max || g == candidates.intercept_group) continue;
        candidates.ill[g] = 1;
        candidates.any = true;
    }
    // every makes model_group_eigen keep such groups even where ill_conditioned is false.
    candidates.every = true;
    return candidates;
}

std::optional<GroupEigen> model_group_eigen(const CurvatureOf& curvature_of, const Groups& groups,
                                            std::span<const std::size_t> which,
                                            const ExactStepCandidates& candidates,
                                            VecView lipschitz, const datafit::Datafit& model,
                                            bool decompose) {
    // The candidates are checked first so no GroupEigen is built when no group is flagged.
    if (!candidates.any) return std::nullopt;
    const std::size_t G = groups.n_groups();
    GroupEigen ge;
    ge.decomposed = decompose;
    ge.offset.assign(G, GroupEigen::kNone);
    ge.vector_offset.assign(G, GroupEigen::kNone);
    ge.mean_offset.assign(G, GroupEigen::kNone);
    ge.model = &model;
    const std::size_t c0 = candidates.intercept;
    // the intercept's own curvature, from the first centred group's matrix
    double s = 0.0;
    bool kept = false;
    IndexVector cols;
    Vector m;
    for (std::size_t g : which) {
        // Indices past G and groups whose constant is zero or NaN are skipped silently.
        if (g >= G || !(candidates.ill[g] || candidates.centre[g]) || !(lipschitz[g] > 0.0))
            continue;
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        cols.assign(members.begin(), members.end());
        const bool with_intercept = candidates.centre[g] != 0;
        // The intercept column is appended last, so in M it is row and column k and M(a, k) is its
        // cross term with member a.
        if (with_intercept) cols.push_back(c0);
        const Matrix M = curvature_of(cols);
        Matrix H(k, k);
        for (std::size_t b = 0; b < k; ++b)
            for (std::size_t a = 0; a < k; ++a) H(a, b) = M(a, b);
        bool centre = false;
        if (with_intercept && M(k, k) > 0.0) {
            if (s == 0.0) s = M(k, k);
            m.resize(k);
            for (std::size_t a = 0; a < k; ++a) {
                // Since M(a, k) = s m[a], dividing by s recovers member a's weighted mean.
                m[a] = M(a, k) / s;
                centre = centre || design::far_from_zero(m[a], H(a, a) / s - m[a] * m[a]);
            }
        }
        // A group is kept when it is centred, or when it has several members and is either within
        // the every cap or ill conditioned against its constant.
        if (!centre && !(k > 1 && ((candidates.every && k <= candidates.every_max) ||
                                   ill_conditioned(H.data(), k, lipschitz[g]))))
            continue;
        // Set before keep_group_curvature, which reads it for the rank-one downdate.
        if (centre) ge.intercept_curvature = s;
        keep_group_curvature(ge, g, std::move(H),
                             centre ? std::span<const double>(m) : std::span<const double>());
        kept = true;
    }
    // With nothing kept the caller gets no GroupEigen at all, not an empty one.
    if (!kept) return std::nullopt;
    // The intercept is recorded only if some group had a positive intercept curvature.
    if (s > 0.0) {
        ge.intercept = c0;
        ge.intercept_group = candidates.intercept_group;
    }
    return ge;
}

namespace {

// largest accepted ratio of the cheap group constant to the weighted column curvature
constexpr double kLoose = 2.0;

}  // namespace

Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted) {
    // The overload covers every group by passing the indices 0 to G-1.
    IndexVector all(groups.n_groups());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return weighted_group_constants(X, model, groups, unweighted, all);
}

Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted,
                                std::span<const std::size_t> which,
                                const CurvatureOf* curvature_of) {
    const std::size_t G = groups.n_groups();
    DUNMO_CHECK_EQ(unweighted.size(), G, "one unweighted constant per group expected");
    for (std::size_t g : which) DUNMO_CHECK(g < G, "group {} out of range for {} groups", g, G);
    Vector lip(G, 0.0);
    const std::optional<VecView> w = model.sample_weights();
    // Without weights both extremes stay at 1, so the equal-weights branch returns the unweighted
    // constants unchanged.
    double wmin = 1.0, wmax = 1.0;
    if (w && !w->empty()) {
        wmin = wmax = (*w)[0];
        for (std::size_t i = 1; i < w->size(); ++i) {
            wmin = std::fmin(wmin, (*w)[i]);
            wmax = std::fmax(wmax, (*w)[i]);
        }
    }
    if (model.tied_samples() != 0) {  // the tied model's own curvature, exact per group
        // (a multitask design's groups share the samples' weight sums: taken once)
        const std::size_t m = model.tied_samples();
        const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
        // The tied inverse sums are computed once for all groups when the design is multitask and
        // its inner rows match the tied samples; otherwise the vector is empty and group_gram
        // takes the other path.
        const Vector inv_s = mt && w && mt->inner().n_samples() == m
                                 ? detail::tied_inverse_sums(*w, mt->n_tasks(), m)
                                 : Vector{};
        for (std::size_t g : which) {
            const auto members = groups.members(g);
            if (members.empty()) continue;
            const Matrix gram =
                curvature_of ? (*curvature_of)(members)
                             : group_gram(X, members, w, m, inv_s.empty() ? nullptr : &inv_s);
            const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram));
            lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
        }
        return lip;
    }
    // With equal weights c, X^T diag(w) X equals c X^T X, so the constant scales exactly; all
    // weights 2 double every constant.
    if (wmin == wmax) {  // equal weights: a rescaling
        for (std::size_t g : which) lip[g] = wmax * unweighted[g];
        return lip;
    }
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        // A singleton's exact weighted constant comes from the model directly.
        if (k == 1) {
            lip[g] = model.coord_lipschitz(X, members[0]);
            continue;
        }
        // the cheap bound max_i w_i * L_g is kept while it is within a factor kLoose of the
        // largest weighted column curvature, itself a lower bound of the exact constant
        const double cheap = wmax * unweighted[g];
        double diag = 0.0;
        for (std::size_t j : members) diag = std::fmax(diag, model.coord_lipschitz(X, j));
        // Because w_i <= wmax, the cheap value bounds the truth from above; wmax = 10 and
        // unweighted = 1 give 10, kept when the largest weighted column curvature is at least 5.
        if (cheap <= kLoose * diag) {
            lip[g] = cheap;
            continue;
        }
        const Matrix gram = curvature_of ? (*curvature_of)(members) : group_gram(X, members, w);
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram));
        // a hair above the computed eigenvalue, so rounding never leaves it below the truth
        lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
    }
    return lip;
}

Vector WeightedConstantsCache::operator()(const design::DesignMatrix& X,
                                          const datafit::LeastSquares& model, const Groups& groups,
                                          VecView unweighted, std::span<const std::size_t> which,
                                          const CurvatureOf* curvature_of) {
    const std::optional<VecView> w = model.sample_weights();
    // Without weights, or for tied models, the constants are computed directly and the cache is
    // left untouched.
    if (!w || model.tied_samples() != 0)
        return weighted_group_constants(X, model, groups, unweighted, which, curvature_of);
    const std::size_t G = groups.n_groups(), n = w->size();
    // the weights' largest and smallest ratio to w0 (NaN: rebuild)
    double hi = std::numeric_limits<double>::infinity(), lo = hi;
    if (w0_.size() == n && lip0_.size() == G) {
        hi = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = (*w)[i] / w0_[i];  // 0 / 0: NaN, a rebuild
            hi = std::fmax(hi, r);
            lo = std::fmin(lo, r);
            // A NaN ratio forces a rebuild because fmin and fmax would otherwise ignore it.
            if (std::isnan(r)) {
                hi = std::numeric_limits<double>::infinity();
                break;
            }
        }
    }
    // Reuse needs every ratio within [1 / kReuseRatio, kReuseRatio] of the stored weights;
    // otherwise the constants and the stored weights are replaced.
    if (!(hi <= kReuseRatio && lo * kReuseRatio >= 1.0)) {
        Vector lip = weighted_group_constants(X, model, groups, unweighted, which, curvature_of);
        w0_.resize(n);
        for (std::size_t i = 0; i < n; ++i) w0_[i] = (*w)[i];
        // Groups outside which stay NaN, marking them to be filled on a later reuse.
        lip0_.assign(G, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t g : which) lip0_[g] = lip[g];
        return lip;
    }
    missing_.clear();
    for (std::size_t g : which)
        if (std::isnan(lip0_[g])) missing_.push_back(g);
    if (!missing_.empty()) {
        // The base model carries the stored weights w0 with zero targets, so newly filled
        // constants match the weights the others were computed for.
        const datafit::LeastSquares base(Vector(n, 0.0), w0_);
        const Vector lip = weighted_group_constants(X, base, groups, unweighted, missing_);
        for (std::size_t g : missing_) lip0_[g] = lip[g];
    }
    Vector lip(G, 0.0);
    // Since w_i <= hi * w0_i, each weighted curvature is at most hi times its stored one; weights
    // all doubled give hi = 2 and twice each stored constant.
    for (std::size_t g : which) lip[g] = lip0_[g] * hi;
    return lip;
}

}  // namespace dunmo::solver
