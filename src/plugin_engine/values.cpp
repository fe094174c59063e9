/*
 * Turns numbers and JSON values into text, rounds numbers, and walks UTF-8 text by characters. The
 * functions hold no state; `utf8_length` and `utf8_prefix` both step through `utf8_next`, so they
 * agree on what one character is.
 */
#include "plugin_engine/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorin::plugin_engine {

std::string plain_number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation without a precision is the shortest text that reads back as the same
    // double, never with an exponent; negative zero keeps its sign.
    char buf[400];
    // The longest results run to a little over 300 characters, so the buffer suffices and `ec`
    // needs no check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, end);
}

std::int64_t round_to_int64(double value) {
    double r = std::round(value);
    if (std::isnan(r)) return 0;
    // As a double this literal is 2^63, one past the largest int64, so `>=` stops the first value
    // whose cast would be undefined.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(r);
}

double round_half_up(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    const double scale = std::pow(10.0, decimals);
    char buf[64];
    // For 1.005 at two decimals the product is 100.49999999999999; fifteen digits read it as
    // 100.5, which rounds to 101 and gives 1.01. The sign is put back at the end, so negatives
    // mirror positives.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value) * scale, std::chars_format::general, 15);
    double scaled = std::fabs(value) * scale;
    if (res.ec == std::errc()) std::from_chars(buf, res.ptr, scaled);
    const double r = std::round(scaled) / scale;
    return std::signbit(value) ? -r : r;
}

std::string json_float_text(double value) { return core::to_json_text(json(value)); }

std::string value_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return core::to_json_text(value);
}

// `i` must be below `s.size()`. It moves by at least one byte per call, so loops over a text end.
char32_t utf8_next(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (len == 0 || i + std::size_t(len) > s.size()) { ++i; return 0xFFFD; }
    // Keeps the lead byte's payload bits: for C3 A9, C3 gives 3, and adding the six bits of A9
    // gives U+00E9.
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + std::size_t(k)]);
        // Only the lead byte is skipped, so a valid character right after it is still read: C3 41
        // gives U+FFFD, then "A".
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += std::size_t(len);
    return cp;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) utf8_next(text, i);
    return n;
}

// The cut falls between decoded characters. A shorter text comes back whole, and the result points
// into `text`'s bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) utf8_next(text, i);
    return text.substr(0, i);
}

}  // namespace quorin::plugin_engine
