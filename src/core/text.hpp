// Small text helpers that must exist exactly once: strict base64, lower-case hexadecimal,
// Unicode white-space trimming, ASCII lower case and comparison, UTF-8 checks, and
// locale-free number <-> text conversion.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorin::core {

// ---- base64 (standard alphabet, "=" padding) ----
std::string base64_encode(std::string_view bytes);

// Strict decoding: the standard alphabet, "=" padding to whole groups of four required,
// nothing else allowed, the unused low bits of the last symbol zero. Failure texts:
//   "Invalid symbol {byte}, offset {n}."       a byte outside the alphabet, or "=" where
//                                               no padding may stand
//   "Invalid input length: {n}"                 a last group of one symbol (n counts the
//                                               characters up to and including it)
//   "Invalid last symbol {byte}, offset {n}."  the last symbol carries bits that must be 0
//   "Invalid padding"                           padding missing or too long
struct Base64Result {
    std::optional<std::string> bytes;
    std::string error;
    explicit operator bool() const { return bytes.has_value(); }
};
Base64Result base64_decode(std::string_view text);

// ---- hexadecimal ----
// Two lower-case hexadecimal digits a byte ("0a1f..."), as digests and tokens are written.
std::string hex_lower(std::string_view bytes);

// ---- UTF-8 ----
bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid sequence becomes one U+FFFD (the WHATWG / "lossy" rule).
std::string utf8_lossy(std::string_view bytes);

// ---- white space ----
// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_ws(std::string_view text);
std::string trim_ws_copy(std::string_view text);
bool is_unicode_white_space(char32_t c);

// ---- letters ----
// Lower-cases the ASCII letters A-Z only; every other byte stays as it is.
// Never the C library's tolower: the window sets the user's locale, and a protocol word
// must not match differently there.
std::string ascii_lower(std::string_view text);
char ascii_lower(char c);
// Equal when equal after ascii_lower.
bool iequals_ascii(std::string_view a, std::string_view b);

// ---- numbers ----
// Parses a decimal number written in full (optional sign, digits, fraction, exponent).
// A leading "+" is accepted; surrounding white space is not. Overflow gives no number,
// underflow gives 0. Never depends on the locale.
std::optional<double> parse_number(std::string_view text);
std::optional<std::int64_t> parse_int(std::string_view text);

// Shortest text that reads back as the same double ("3", "0.5", "1e+21").
std::string to_text(double value);
std::string to_text(std::int64_t value);

}  // namespace quorin::core
