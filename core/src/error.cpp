// Error types of the core library and the always-on internal check.
#include "dunmo/error.hpp"

#include <cstdio>

namespace dunmo {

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
    return {};
}

namespace detail {
void internal_failure(const char* file, int line, const std::string& text) {
    std::fprintf(stderr, "dunmo internal error at %s:%d: %s\n", file, line, text.c_str());
    throw InternalError(text);
}
}  // namespace detail

}  // namespace dunmo
