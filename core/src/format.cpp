// Number formatting for messages: shortest round-trip decimal without exponent.
#include "dunmo/format.hpp"

#include <charconv>
#include <cmath>

namespace dunmo {

std::string format_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The shortest digits that read back to v, d.ddd * 10^e, written out in positional
    // notation. (Fixed-notation to_chars is shortest only after the point: 1e23 would print
    // all 23 digits of the binary value, 99999999999999991611392.)
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = s.find('e');
    std::string out = s[0] == '-' ? "-" : "";
    std::string digits;
    for (std::size_t i = out.size(); i < e_pos; ++i)
        if (s[i] != '.') digits += s[i];
    const char* exp_begin = s.data() + e_pos + 1;
    if (*exp_begin == '+') ++exp_begin;
    int exp = 0;
    std::from_chars(exp_begin, s.data() + s.size(), exp);
    const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
    const auto k = static_cast<long>(digits.size());
    if (point <= 0)
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= k)
        out += digits + std::string(static_cast<std::size_t>(point - k), '0');
    else
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    return out;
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
