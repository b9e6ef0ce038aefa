// Exact curvature models in the block Newton path: group step constants from their group
// curvature, and Newton's method on a step's support (exact_group_model.hpp).
#include "solver/newton/exact_group_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/linalg/dense_solve.hpp"

namespace dunmo::solver::detail {

namespace {
// the largest support polished, and the polish's Newton steps
constexpr std::size_t kMaxPolishColumns = 400;
constexpr int kPolishSteps = 20;
// supports wider than the sample: the largest polished, and the polish's steps on one factor
constexpr std::size_t kMaxWidePolishColumns = 800;
constexpr int kWidePolishSteps = 10;

// One damped step of a polish along d over cols: the first of t = 1, 1/2, ... (30 halvings)
// whose point `keeps` holds at and lowers the objective f; b, r (the model's residual) and f
// move there. Returns the length t taken, 0 when none lowers f.
template <class Objective, class Keeps>
double polish_step(const design::DesignMatrix& X, const IndexVector& cols, const Vector& d,
                   const Objective& objective, const Keeps& keeps, Vector& b, Vector& r,
                   double& f) {
    // the residual moves along X d: one pass over the columns, then O(n) per trial
    Vector dr(r.size(), 0.0), cand_b, cand_r(r.size());
    for (std::size_t c = 0; c < cols.size(); ++c) X.col_axpy(cols[c], d[c], dr);
    double t = 1.0;
    for (int h = 0; h < 30; ++h, t *= 0.5) {
        cand_b = b;
        for (std::size_t c = 0; c < cols.size(); ++c) cand_b[cols[c]] += t * d[c];
        for (std::size_t i = 0; i < r.size(); ++i) cand_r[i] = r[i] + t * dr[i];
        const double fc = keeps(cand_b) ? objective(cand_b, cand_r) : f;
        if (fc < f) {
            b.swap(cand_b);
            r.swap(cand_r);
            f = fc;
            return t;
        }
    }
    return 0.0;
}

// Whether every group of act keeps more than half its norm at cand (a group on its way to
// zero is left to block descent).
bool groups_keep(const Groups& groups, const IndexVector& act, const Vector& b,
                 const Vector& cand) {
    for (std::size_t g : act)
        if (!(penalty::group_norm(cand, groups.members(g)) >
              0.5 * penalty::group_norm(b, groups.members(g))))
            return false;
    return true;
}

// polish_on_support on the penalty's smooth piece (GroupPenalty::smooth_part), for a support
// of at least n columns or a penalty with more than its group norms (an L1 term, re-weighted
// steps). On a wide support the model alone is singular, and the penalty's curvature (across
// each group's direction, none along it or for an L1 term) leaves directions that the factor
// drops (its least-norm solve moves nothing along them). The members an L1 term holds at zero
// stay there; the others keep their signs and every group more than half its norm. The system
// is factored once, at the first point: its later steps reuse it (a chord method; each factor
// of up to 800 columns costs as much as hundreds of sweeps, and the penalty's curvature moves
// little over a polish).
void polish_smooth_piece(const design::DesignMatrix& X, const datafit::CurvatureModel& m,
                         const penalty::GroupPenalty& pen, const Groups& groups,
                         std::span<const std::size_t> working_groups, const IndexVector& act,
                         double tol, Vector& b, Vector& r, WidePolishFactor* kept) {
    // the free members, group by group, and the kinds smooth_part gives them
    IndexVector cols, first;  // first[i]: position in cols of act[i]'s first free member
    IndexVector slot;         // slot[c]: the member of its group that cols[c] is
    std::vector<char> kind;
    std::vector<char> fr;
    Vector bg, pg, ph;
    const auto smooth = [&](std::size_t g, const Vector& at) {
        const auto members = groups.members(g);
        const std::size_t mk = members.size();
        bg.resize(mk);
        fr.assign(mk, 0);
        pg.assign(mk, 0.0);
        ph.assign(mk * mk, 0.0);
        for (std::size_t a = 0; a < mk; ++a) bg[a] = at[members[a]];
        return pen.smooth_part(g, bg, fr, pg, ph);
    };
    for (std::size_t g : act) {
        if (!smooth(g, b)) return;
        first.push_back(cols.size());
        const auto members = groups.members(g);
        for (std::size_t a = 0; a < members.size(); ++a)
            if (fr[a] != 0) {
                cols.push_back(members[a]);
                slot.push_back(a);
                kind.push_back(fr[a]);
            }
    }
    first.push_back(cols.size());
    const std::size_t k = cols.size();
    if (k == 0 || k > kMaxWidePolishColumns) return;
    const auto objective = [&](const Vector& bb, const Vector& rr) {
        return m.value(rr) + pen.partial_value(bb, groups, working_groups);
    };
    const auto keeps = [&](const Vector& cand) {
        for (std::size_t c = 0; c < k; ++c)
            if ((kind[c] & penalty::GroupPenalty::kMemberKink) &&
                !(cand[cols[c]] * b[cols[c]] > 0.0))
                return false;
        return groups_keep(groups, act, b, cand);
    };
    double f = objective(b, r);
    Vector grad(k);
    WidePolishFactor own;
    WidePolishFactor& fac = kept ? *kept : own;
    const bool reuse = !fac.cols.empty() && fac.cols == cols;
    for (int it = 0; it < kWidePolishSteps; ++it) {
        m.settle(r);
        for (std::size_t c = 0; c < k; ++c) grad[c] = m.coord_grad(X, cols[c], r);
        const bool build = it == 0 && !reuse;
        Matrix H = build ? m.group_curvature(X, cols) : Matrix();
        // (the free set stays the first point's: a member held at zero stays held, the
        // others keep their signs)
        for (std::size_t i = 0; i < act.size(); ++i) {
            if (!smooth(act[i], b)) return;
            const std::size_t mk = bg.size();
            for (std::size_t c = first[i]; c < first[i + 1]; ++c) {
                grad[c] += pg[slot[c]];
                if (build)
                    for (std::size_t e = first[i]; e < first[i + 1]; ++e)
                        H(c, e) += ph[slot[e] * mk + slot[c]];
            }
        }
        if (build) {
            fac.cols.clear();
            if (fac.chol.factor(std::span<const double>(H.data(), k * k), k, 1e-13, true) !=
                linalg::SemidefiniteCholesky::Outcome::kFactored)
                return;
            fac.cols = cols;
        }
        Vector d(k);
        for (std::size_t c = 0; c < k; ++c) d[c] = -grad[c];
        fac.chol.solve(d);
        const double t = polish_step(X, cols, d, objective, keeps, b, r, f);
        if (t == 0.0) break;
        double step = 0.0;
        for (double v : d) step = std::fmax(step, std::fabs(v));
        if (t * step <= 0.1 * tol) break;
    }
    m.settle(r);
}

}  // namespace

Vector curvature_group_constants(const design::DesignMatrix& X,
                                 const datafit::CurvatureModel& model, const Groups& groups,
                                 std::span<const std::size_t> which) {
    Vector lip(groups.n_groups(), 0.0);
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        if (members.empty()) continue;
        if (members.size() == 1) {
            lip[g] = model.coord_lipschitz(X, members[0]);
            continue;
        }
        const Matrix gram = model.group_curvature(X, members);
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram));
        lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
    }
    return lip;
}

Vector CurvatureConstantsCache::operator()(const design::DesignMatrix& X,
                                           const datafit::CurvatureModel& model,
                                           const Groups& groups,
                                           std::span<const std::size_t> which) {
    const std::size_t G = groups.n_groups();
    const std::span<const double> eta = model.linear_predictor();
    std::optional<double> c;
    if (!eta.empty() && eta0_.size() == eta.size() && lip0_.size() == G) {
        // (the model they were built for: no bound needed, under any ties)
        c = std::equal(eta.begin(), eta.end(), eta0_.begin()) ? std::optional<double>(1.0)
                                                              : model.curvature_ratio(eta0_);
        for (std::size_t g : which) c = c && !std::isnan(lip0_[g]) ? c : std::nullopt;
    }
    if (!c || !(*c <= kReuseRatio)) {
        Vector lip = curvature_group_constants(X, model, groups, which);
        eta0_.assign(eta.begin(), eta.end());
        lip0_.assign(G, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t g : which) lip0_[g] = lip[g];
        return lip;
    }
    Vector lip(G, 0.0);
    for (std::size_t g : which) lip[g] = lip0_[g] * *c;
    return lip;
}

Vector ExactModelReuse::operator()(const design::DesignMatrix& X,
                                   const datafit::CurvatureModel& model, const Groups& groups,
                                   std::span<const std::size_t> which,
                                   const ExactStepCandidates& candidates, bool rescale,
                                   std::optional<GroupEigen>& eigen) {
    const std::size_t G = groups.n_groups();
    const std::span<const double> eta = model.linear_predictor();
    // the factor from the point the kept blocks majorize to this model's (NaN: none known)
    double c = std::numeric_limits<double>::quiet_NaN();
    bool fresh = false;     // a group of `which` with nothing kept
    double inflated = 1.0;  // the largest factor a kept block carries
    if (!eta.empty() && eta0_.size() == eta.size() && lip0_.size() == G && inflation_.size() == G) {
        // (the model they were built for: no bound needed, under any ties)
        if (std::equal(eta.begin(), eta.end(), eta0_.begin())) {
            c = 1.0;
        } else if (rescale) {
            if (const std::optional<double> r = model.curvature_ratio(eta0_)) c = *r;
        }
        for (std::size_t g : which) {
            fresh = fresh || std::isnan(lip0_[g]);
            if (!std::isnan(lip0_[g])) inflated = std::fmax(inflated, inflation_[g]);
        }
        if (!(c * inflated <= kReuseRatio)) c = std::numeric_limits<double>::quiet_NaN();
    }
    if (!std::isnan(c) && !fresh) {
        Vector lip(G, 0.0);
        for (std::size_t g : which) lip[g] = lip0_[g] * c;
        eigen = eigen0_;
        if (eigen) {
            for (double& v : eigen->values) v *= c;
            for (double& v : eigen->grams) v *= c;
            eigen->model = &model;
        }
        return lip;
    }
    // each group's block formed once for its constant and its decomposition; where only groups
    // new to `which` lack a block and the others' are within kReuseRatio, those are kept scaled
    // by c (a block B_g majorizing the curvature at eta0_ gives c B_g majorizing it at eta,
    // and at any later point c' times that, c' its ratio to eta): a working set that gains a
    // group forms that group's block alone
    std::map<IndexVector, Matrix> blocks;
    Vector inflation(G, 1.0);
    if (!std::isnan(c) && eigen0_ && eigen0_->intercept == GroupEigen::kNone)
        for (std::size_t g : which) {
            const auto members = groups.members(g);
            const std::size_t k = members.size();
            if (std::isnan(lip0_[g]) || k < 2 || !eigen0_->has(g) || eigen0_->centred(g)) continue;
            Matrix M(k, k);
            const double* at = &eigen0_->grams[eigen0_->vector_offset[g]];
            for (std::size_t e = 0; e < k * k; ++e) M.data()[e] = c * at[e];
            blocks.emplace(IndexVector(members.begin(), members.end()), std::move(M));
            inflation[g] = inflation_[g] * c;
        }
    const CurvatureOf block = [&](std::span<const std::size_t> cols) {
        IndexVector key(cols.begin(), cols.end());
        auto it = blocks.find(key);
        if (it == blocks.end()) it = blocks.emplace(key, model.group_curvature(X, cols)).first;
        return it->second;
    };
    // (the trace first: a bound that lets model_group_eigen keep every candidate with curvature)
    Vector lip(G, 0.0);
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        if (members.size() == 1) lip[g] = model.coord_lipschitz(X, members[0]);
        if (members.size() < 2) continue;
        const Matrix M = block(members);
        double trace = 0.0;
        for (std::size_t a = 0; a < members.size(); ++a) trace += M(a, a);
        lip[g] = std::fmax(trace, 0.0);
    }
    eigen = model_group_eigen(block, groups, which, candidates, lip, model);
    // (a sweep reads each group's columns over n rows: the sparse-group kinds' proximal steps
    // on correlated members took 60 sweeps per Newton step on AR(1) columns, groups of 8)
    if (eigen) eigen->exact_l1 = true;
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k < 2) continue;
        if (eigen && eigen->has_spectrum(g) && !eigen->centred(g)) {
            const double* d = &eigen->values[eigen->offset[g]];
            const double top = *std::max_element(d, d + k);
            lip[g] = top > 0.0 ? top * (1.0 + 1e-10) : 0.0;
            continue;
        }
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(block(members)));
        lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
    }
    eta0_.assign(eta.begin(), eta.end());
    lip0_.assign(G, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t g : which) lip0_[g] = lip[g];
    inflation_ = std::move(inflation);
    eigen0_ = eigen;
    return lip;
}

void polish_on_support(const design::DesignMatrix& X, const datafit::CurvatureModel& m,
                       const penalty::GroupPenalty& pen, const Groups& groups,
                       std::span<const std::size_t> working_groups, double tol, Vector& b,
                       Vector& r, WidePolishFactor* kept) {
    IndexVector act, cols;
    bool norms_only = true;
    for (std::size_t g : working_groups) {
        const auto members = groups.members(g);
        bool nz = false;
        for (std::size_t j : members) nz = nz || b[j] != 0.0;
        if (!nz) continue;
        norms_only = norms_only && pen.norm_derivatives(g, 1.0).has_value();
        act.push_back(g);
        cols.insert(cols.end(), members.begin(), members.end());
    }
    const std::size_t k = cols.size();
    // (a narrow support of re-weighted or sparse-group steps too: block descent alone crawled
    // there on raw columns, a Cox group MCP on 80 x 150 moving 1e-5 per sweep for the whole
    // sweep budget at supports of 75-78 columns, and 0.89-0.93 of its lambdas converged)
    if (k >= X.n_samples() || (!norms_only && k <= kMaxPolishColumns)) {
        polish_smooth_piece(X, m, pen, groups, working_groups, act, tol, b, r, kept);
        return;
    }
    if (k == 0 || k > kMaxPolishColumns) return;
    const Matrix M = m.group_curvature(X, cols);
    const auto objective = [&](const Vector& bb, const Vector& rr) {
        return m.value(rr) + pen.partial_value(bb, groups, working_groups);
    };
    const auto keeps = [&](const Vector& cand) { return groups_keep(groups, act, b, cand); };
    double f = objective(b, r);
    Vector grad(k);
    for (int it = 0; it < kPolishSteps; ++it) {
        Matrix H = M;
        m.settle(r);
        for (std::size_t c = 0; c < k; ++c) grad[c] = m.coord_grad(X, cols[c], r);
        // + the penalty's gradient p'(u) b/u and Hessian p'/u (I - b b^T/u^2) + p'' b b^T/u^2
        std::size_t o = 0;
        for (std::size_t g : act) {
            const auto members = groups.members(g);
            const double u = penalty::group_norm(b, members);
            const auto nd = pen.norm_derivatives(g, u);
            if (!nd || !(u > 0.0)) return;
            for (std::size_t a = 0; a < members.size(); ++a) {
                const double ba = b[members[a]] / u;
                grad[o + a] += nd->first * ba;
                for (std::size_t c = 0; c < members.size(); ++c) {
                    const double bc = b[members[c]] / u;
                    H(o + a, o + c) +=
                        (nd->first / u) * ((a == c ? 1.0 : 0.0) - ba * bc) + nd->second * ba * bc;
                }
            }
            o += members.size();
        }
        Vector rhs(k);
        for (std::size_t c = 0; c < k; ++c) rhs[c] = -grad[c];
        const std::optional<Vector> d = linalg::solve_small(std::move(H), std::move(rhs));
        if (!d) return;
        const double t = polish_step(X, cols, *d, objective, keeps, b, r, f);
        if (t == 0.0) break;
        double step = 0.0;
        for (double v : *d) step = std::fmax(step, std::fabs(v));
        if (t * step <= 0.1 * tol) break;
    }
    m.settle(r);
}

}  // namespace dunmo::solver::detail
