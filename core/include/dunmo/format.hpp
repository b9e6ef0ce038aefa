// Message formatting with the library's number conventions: integers in decimal, float64 as
// the shortest decimal that reads back to the same value without exponent (1, 0.5), NaN as
// "NaN", infinities as "inf" / "-inf". format("x {} y {}", a, b) replaces each {} in turn.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace dunmo {

std::string format_number(double v);

// The debug form of a text: enclosed in double quotes, with `"` and `\` escaped by a backslash,
// \0 \t \n \r for those controls, every other control character (U+0001-U+001F, U+007F,
// U+0080-U+009F) as \u{hex} in lowercase without leading zeros, and a byte that is not part of
// valid UTF-8 as \xNN (two lowercase hex digits). Every other character is kept as it is.
std::string debug_quoted(std::string_view text);

inline std::string to_text(double v) { return format_number(v); }
inline std::string to_text(float v) { return format_number(static_cast<double>(v)); }
inline std::string to_text(bool v) { return v ? "true" : "false"; }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return s; }
template <std::integral T>
requires(!std::same_as<T, bool>) std::string to_text(T v) { return std::to_string(v); }

namespace detail {
void format_append(std::string& out, std::string_view& fmt, const std::string& arg);
}

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    (detail::format_append(out, fmt, to_text(args)), ...);
    out.append(fmt);
    return out;
}

}  // namespace dunmo
