// Feature groups in compressed form.
#include "dunmo/groups.hpp"

#include "dunmo/error.hpp"

namespace dunmo {

// Group g holds idx[ptr[g]..ptr[g+1]). Only a non-empty ptr and its last offset are checked here;
// the offsets of each group are checked when it is read.
Groups Groups::from_csr(std::vector<std::size_t> ptr, std::vector<std::size_t> idx) {
    if (ptr.empty()) throw DunmoError::invalid_parameter("ptr must contain at least one element");
    if (ptr.back() != idx.size())
        throw DunmoError::invalid_parameter(
            format("ptr.last() = {} does not match idx.len() = {}", ptr.back(), idx.size()));
    return Groups(std::move(ptr), std::move(idx));
}

// For example, 5 features in blocks of 2 give ptr {0, 2, 4, 5}; zero features leave ptr {0},
// meaning no groups.
Groups Groups::contiguous_blocks(std::size_t n_features, std::size_t block_size) {
    DUNMO_CHECK(block_size >= 1, "contiguous_blocks: block_size must be at least 1");
    std::vector<std::size_t> ptr{0};
    std::vector<std::size_t> idx(n_features);
    for (std::size_t j = 0; j < n_features; ++j) idx[j] = j;
    for (std::size_t start = 0; start < n_features;) {
        // Comparing n_features - start with block_size avoids overflowing start + block_size, and
        // the last block takes whatever remains.
        start = n_features - start > block_size ? start + block_size : n_features;
        ptr.push_back(start);
    }
    return Groups(std::move(ptr), std::move(idx));
}

std::span<const std::size_t> Groups::members_or_throw(std::size_t g) const {
    DUNMO_CHECK(g < n_groups(), "group {} out of range for {} groups", g, n_groups());
    const std::size_t lo = ptr_[g], hi = ptr_[g + 1];
    // This catches decreasing offsets or offsets past idx that from_csr accepted.
    DUNMO_CHECK(lo <= hi && hi <= idx_.size(),
                "group {} has invalid offsets {}..{} (idx length {})", g, lo, hi, idx_.size());
    return {idx_.data() + lo, hi - lo};
}

}  // namespace dunmo
