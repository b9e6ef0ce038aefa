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

namespace {

void append_hex(std::string& out, unsigned v, int min_digits) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    for (auto k = res.ptr - buf; k < min_digits; ++k) out += '0';
    out.append(buf, res.ptr);
}

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF or a
// truncated sequence).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = utf8_length(text, i);
        if (len == 0) {  // not UTF-8: the byte itself
            out += "\\x";
            append_hex(out, b, 2);
            ++i;
            continue;
        }
        if (len == 1) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\0': out += "\\0"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (b < 0x20 || b == 0x7F) {
                        out += "\\u{";
                        append_hex(out, b, 1);
                        out += '}';
                    } else {
                        out += static_cast<char>(b);
                    }
            }
        } else if (len == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080 .. U+009F, the C1 controls
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(text[i + 1]), 1);
            out += '}';
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out + '"';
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
