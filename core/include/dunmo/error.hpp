// Errors of the core library.
//   DunmoError    - an error value a caller can fix (shown to Python as ValueError, display text)
//   ValueError    - a checked caller error with a fixed text (shown as ValueError, text as is)
//   InternalError - a violated invariant (shown as the binding layer's internal-error type)
// DUNMO_CHECK is always on: it writes the text and the source location (relative to the source
// root) to stderr and throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "dunmo/format.hpp"

namespace dunmo {

class DunmoError : public std::exception {
public:
    enum class Kind : std::uint8_t { DimensionMismatch, InvalidParameter, NotConverged };

    static DunmoError dimension_mismatch(std::string text) {
        return DunmoError(Kind::DimensionMismatch, std::move(text), 0);
    }
    static DunmoError invalid_parameter(std::string text) {
        return DunmoError(Kind::InvalidParameter, std::move(text), 0);
    }
    static DunmoError not_converged(std::uint64_t iter) {
        return DunmoError(Kind::NotConverged, {}, iter);
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::uint64_t iter() const { return iter_; }
    // Display form, e.g. "invalid parameter: ptr must contain at least one element".
    const char* what() const noexcept override { return display_.c_str(); }
    // Debug form, e.g. InvalidParameter("ptr must ...") or NotConverged { iter: 3 }.
    std::string debug() const;

private:
    DunmoError(Kind kind, std::string text, std::uint64_t iter);
    Kind kind_;
    std::string text_;
    std::uint64_t iter_;
    std::string display_;
};

class ValueError : public std::runtime_error {
public:
    explicit ValueError(const std::string& text) : std::runtime_error(text), text_(text) {}
    explicit ValueError(const char* text) : ValueError(std::string(text)) {}
    // The whole text, embedded NUL bytes included (what() stops at the first one).
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class InternalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed allocation with what it was for and its size (shown as MemoryError with the text).
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Throws OutOfMemory "cannot allocate {count * elem_size} bytes for {what}".
[[noreturn]] void throw_out_of_memory(std::size_t count, std::size_t elem_size,
                                      const std::string& what);

namespace detail {
[[noreturn]] void internal_failure(const char* file, int line, const std::string& text);
}  // namespace detail

}  // namespace dunmo

// Always-on invariant check: DUNMO_CHECK(cond, "text {}", value).
#define DUNMO_CHECK(cond, ...)                                                                   \
    do {                                                                                         \
        if (!(cond)) [[unlikely]]                                                                \
            ::dunmo::detail::internal_failure(__FILE__, __LINE__, ::dunmo::format(__VA_ARGS__)); \
    } while (0)

// Equality check that reports both compared values: DUNMO_CHECK_EQ(a, b, "text").
#define DUNMO_CHECK_EQ(a, b, text)                                                      \
    do {                                                                                \
        const auto dunmo_l_ = (a);                                                      \
        const auto dunmo_r_ = (b);                                                      \
        if (!(dunmo_l_ == dunmo_r_)) [[unlikely]]                                       \
            ::dunmo::detail::internal_failure(                                          \
                __FILE__, __LINE__,                                                     \
                ::dunmo::format("{} (left: {}, right: {})", text, dunmo_l_, dunmo_r_)); \
    } while (0)
