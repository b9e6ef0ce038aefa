// The contract between the scalar coordinate sweeps and the column forms that serve them
// (column_routes.hpp, centred_columns.hpp): what every form offers, what a form may add, and
// the gradient read that uses the best of it.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>

#include "dunmo/array.hpp"

namespace dunmo::solver::detail {

// Coordinate access of the sweeps: the loss gradient in beta_j, its Lipschitz constant and the
// residual update r += d * X[:, j]. The interface form serves every design and loss; the dense
// least-squares form reads contiguous columns directly (the interface's numbers to rounding,
// each update fused into the next column's read, without three virtual calls per coordinate).
// The members every form has: the coordinate Lipschitz constant L_j, the gradient in beta_j
// at residual r, the update r += d * X[:, j] and a hint that column j comes next. The sweeps use
// these where a form has them: grad_and_lipschitz(j, r, L) (the gradient and L_j from one read)
// with fuses_lipschitz() (whether the first sweep takes L_j that way), entries(j) (the stored
// entries of a sparse column), sweep_axpy(j, d, r) with flush(r) (an update whose shared part
// is applied once when the sweep ends), kCentred (updates that keep a centred residual
// centred), grad(j, r, next) with grad_and_lipschitz(j, r, L, next) (the same numbers,
// column `next` brought into cache by the read of column j itself: see read_gradient), and
// update_then_grad(prev, d, j, r, next, L): the sweep's update of column prev by d (sweep_axpy
// where the form has it, else axpy), then read_gradient(j, r, next, L), with the numbers of
// those two calls (to rounding where the form says so) from one pass over r where it can. The
// sweeps then keep each update pending until the next gradient read (see CoordinateOps).
template <class C>
concept SweepColumns = requires(const C& c, std::size_t j, double d, const Vector& r, Vector& out) {
    { c.lipschitz(j) } -> std::convertible_to<double>;
    { c.grad(j, r) } -> std::convertible_to<double>;
    c.axpy(j, d, out);
    c.prefetch(j);
};

// No column comes next (read_gradient).
inline constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

// The gradient of column j at r, and with `L` its constant too (grad_and_lipschitz: the form
// must fuse them), while column `next` (kNoColumn: none) is brought into cache for the read
// that follows: by the read of j itself where the form streams it alongside, else by its
// prefetch hint first.
template <SweepColumns C>
double read_gradient(const C& cols, std::size_t j, const Vector& r, std::size_t next, double* L) {
    constexpr bool streams = requires(double& l) {
        cols.grad(j, r, next);
        cols.grad_and_lipschitz(j, r, l, next);
    };
    if constexpr (streams) {
        return L ? cols.grad_and_lipschitz(j, r, *L, next) : cols.grad(j, r, next);
    } else {
        if (next != kNoColumn) cols.prefetch(next);
        if (L) {
            if constexpr (requires(double& l) { cols.grad_and_lipschitz(j, r, l); })
                return cols.grad_and_lipschitz(j, r, *L);
            else
                *L = cols.lipschitz(j);
        }
        return cols.grad(j, r);
    }
}

}  // namespace dunmo::solver::detail
