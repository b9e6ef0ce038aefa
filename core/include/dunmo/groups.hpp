// A partition of coefficient indices into groups, in compressed form: group g's members are
// idx[ptr[g] .. ptr[g+1]). Members need not be adjacent or sorted.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace dunmo {

class Groups {
public:
    Groups() : ptr_{0} {}
    // Throws DunmoError (InvalidParameter) when ptr is empty or ptr.back() != idx.size().
    static Groups from_csr(std::vector<std::size_t> ptr, std::vector<std::size_t> idx);
    // Consecutive blocks of block_size indices over 0 .. n_features - 1 (block_size >= 1).
    static Groups contiguous_blocks(std::size_t n_features, std::size_t block_size);

    std::size_t n_groups() const { return ptr_.size() - 1; }
    // Members of group g (checked: g in range, offsets increasing and inside idx).
    std::span<const std::size_t> members(std::size_t g) const {
        // inline: the solvers ask for it once per group visit
        if (g < ptr_.size() - 1) {
            const std::size_t lo = ptr_[g], hi = ptr_[g + 1];
            if (lo <= hi && hi <= idx_.size()) return {idx_.data() + lo, hi - lo};
        }
        return members_or_throw(g);
    }
    const std::vector<std::size_t>& ptr() const { return ptr_; }
    const std::vector<std::size_t>& idx() const { return idx_; }

private:
    // the checked path of members(): throws for an index or offsets out of range
    std::span<const std::size_t> members_or_throw(std::size_t g) const;
    Groups(std::vector<std::size_t> ptr, std::vector<std::size_t> idx)
        : ptr_(std::move(ptr)), idx_(std::move(idx)) {}
    std::vector<std::size_t> ptr_;
    std::vector<std::size_t> idx_;
};

}  // namespace dunmo
