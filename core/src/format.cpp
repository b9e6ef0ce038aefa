// Number formatting for messages: shortest round-trip decimal without exponent.
#include "dunmo/format.hpp"

#include <charconv>
#include <cmath>

namespace dunmo {

std::string format_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation, shortest digits that read back to v (up to ~330 characters for 1e308).
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

namespace detail {
void format_append(std::string& out, std::string_view& fmt, const std::string& arg) {
    const auto pos = fmt.find("{}");
    if (pos == std::string_view::npos) {  // more arguments than placeholders: append them
        out.append(fmt);
        fmt = {};
        out.append(arg);
        return;
    }
    out.append(fmt.substr(0, pos));
    out.append(arg);
    fmt.remove_prefix(pos + 2);
}
}  // namespace detail

}  // namespace dunmo
