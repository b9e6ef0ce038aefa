// The multinomial (tied multitask) curvature's pieces (tied_gram.cpp): a multitask design of T
// tasks whose tied samples are its m inner rows, row t m + i sample i of task t, weights w.
#pragma once

#include <cstddef>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver::detail {

// 1 / s_i, s_i = sum_t w[t m + i] the weight of sample i over its T tied rows (a zero sum gives
// inf, as the tied model's own).
Vector tied_inverse_sums(VecView w, std::size_t T, std::size_t m);

// design::fused_wdot(c, w[a], w[b], m) for every pair a <= b (in the order (0, 0), (0, 1), ...,
// (1, 1), ...), each summed as fused_wdot sums it, bit for bit, from one pass over c and the w[a].
Vector pair_wdots(const double* c, const std::vector<const double*>& w, std::size_t m);

// N G_ab = sum_i z_ia z_ib ([t_a = t_b] w_{t_a i} - w_{t_a i} w_{t_b i} / s_i) of the members
// a, b (inner column inner_cols[a], task rows from off[a] = t_a m), from the distinct inner
// columns of `inner` (m rows); inv_s from tied_inverse_sums, nf = N = T m. One q x q product
// Z^T diag(c_tu) Z per pair of distinct tasks over blocks of rows that stay in cache across the
// pairs (q distinct columns): the products of the stacked members (a multinomial working set
// holds every column T times) read each column T times and cost 2 T / (T - 1) times as much.
Matrix tied_gram_by_task_pairs(const design::DesignMatrix& inner, const IndexVector& inner_cols,
                               const IndexVector& off, VecView w, const Vector& inv_s,
                               std::size_t T, double nf);

}  // namespace dunmo::solver::detail
