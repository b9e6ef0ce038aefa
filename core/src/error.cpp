// Error types of the core library and the always-on internal check.
#include "dunmo/error.hpp"

#include <cstdio>

namespace dunmo {

// The display text is built once from the kind. For example, NotConverged with iter 50 reads
// "solver did not converge after 50 iterations", and text_ is not used.
DunmoError::DunmoError(Kind kind, std::string text, std::uint64_t iter)
    : kind_(kind), text_(std::move(text)), iter_(iter) {
    switch (kind_) {
        case Kind::DimensionMismatch: display_ = "dimension mismatch: " + text_; break;
        case Kind::InvalidParameter: display_ = "invalid parameter: " + text_; break;
        case Kind::NotConverged:
            display_ = format("solver did not converge after {} iterations", iter_);
            break;
    }
}

std::string DunmoError::debug() const {
    switch (kind_) {
        case Kind::DimensionMismatch: return "DimensionMismatch(" + debug_quoted(text_) + ")";
        case Kind::InvalidParameter: return "InvalidParameter(" + debug_quoted(text_) + ")";
        case Kind::NotConverged: return format("NotConverged { iter: {} }", iter_);
    }
    // This line is reached only when kind_ holds a value outside the three cases.
    return {};
}

// This function never returns: it always throws. When count * elem_size overflows, the message
// gives both factors instead of a byte count.
void throw_out_of_memory(std::size_t count, std::size_t elem_size, const std::string& what) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, elem_size, &bytes))
        throw OutOfMemory(
            format("cannot allocate {} values of {} bytes for {}", count, elem_size, what));
    throw OutOfMemory(format("cannot allocate {} bytes for {}", bytes, what));
}

namespace detail {
// The location and text go to stderr before the throw.
void internal_failure(const char* file, int line, const std::string& text) {
    std::fprintf(stderr, "dunmo internal error at %s:%d: %s\n", file, line, text.c_str());
    throw InternalError(text);
}
}  // namespace detail

}  // namespace dunmo
