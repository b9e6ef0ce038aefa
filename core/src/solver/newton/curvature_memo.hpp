// The weighted curvature blocks of one model's column sets, each formed once: the group step's
// constants, its exact steps' cache and its stationarity test read the same blocks.
#pragma once

#include <map>
#include <optional>
#include <span>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "dunmo/solver/gram/group_gram.hpp"

namespace dunmo::solver::detail {

// The weighted curvatures X_S^T W X_S / n of one model, each column set's formed once: the
// step constants, the exact steps' cache and the stationarity test read the same blocks. A
// centre candidate's curvature is formed with the intercept's column (the exact steps read it
// so) and its members' block read from it.
class CurvatureMemo {
public:
    CurvatureMemo(const DesignMatrix& X, const datafit::LeastSquares& model, const Groups& groups,
                  std::span<const std::size_t> which, const ExactStepCandidates* candidates)
        : of([this, &X, &model](std::span<const std::size_t> cols) {
              IndexVector key(cols.begin(), cols.end());
              if (auto it = kept_.find(key); it != kept_.end()) return it->second;
              if (intercept_ != GroupEigen::kNone) {
                  key.push_back(intercept_);
                  if (auto it = kept_.find(key); it != kept_.end()) return leading(it->second);
                  key.pop_back();
              }
              // (the rows' scales under the model's weights, taken once for all its groups)
              const std::optional<VecView> w = model.sample_weights();
              if (w && model.tied_samples() == 0 && scales_.empty())
                  scales_ = row_scales(*w, X.n_samples());
              Matrix M = group_gram(X, cols, w, model.tied_samples(), nullptr,
                                    scales_.empty() ? nullptr : &scales_);
              return kept_.emplace(std::move(key), std::move(M)).first->second;
          }) {
        if (!candidates || !candidates->any || candidates->intercept == GroupEigen::kNone) return;
        IndexVector cols;
        for (std::size_t g : which) {
            if (g >= candidates->centre.size() || !candidates->centre[g]) continue;
            const auto members = groups.members(g);
            cols.assign(members.begin(), members.end());
            cols.push_back(candidates->intercept);
            (void)of(cols);
        }
        intercept_ = candidates->intercept;
    }
    CurvatureMemo(const CurvatureMemo&) = delete;
    CurvatureMemo& operator=(const CurvatureMemo&) = delete;
    const CurvatureOf of;

private:
    // the leading (k - 1) x (k - 1) block of a k x k curvature
    static Matrix leading(const Matrix& M) {
        const std::size_t k = M.rows() - 1;
        Matrix H(k, k);
        for (std::size_t b = 0; b < k; ++b)
            for (std::size_t a = 0; a < k; ++a) H(a, b) = M(a, b);
        return H;
    }
    std::map<IndexVector, Matrix> kept_;
    Vector scales_;
    std::size_t intercept_ = GroupEigen::kNone;
};

}  // namespace dunmo::solver::detail
