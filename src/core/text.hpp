// Small text helpers that must exist exactly once: strict base64, lower-case hexadecimal,
// percent-encoding, Unicode white-space trimming, ASCII character classes, lower case and
// comparison, UTF-8 checks, joining, and locale-free number <-> text conversion.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// ---- percent-encoding ----
// Every byte but the unreserved A-Z a-z 0-9 - _ . ~ becomes "%XX" with upper-case digits
// (a blank is "%20"), for query strings and form bodies alike.
std::string percent_encode(std::string_view text);

// ---- UTF-8 ----
bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid sequence becomes one U+FFFD (the WHATWG / "lossy" rule).
std::string utf8_lossy(std::string_view bytes);
// The same repair where the text is mostly valid: in place, valid text left alone...
void repair_utf8(std::string& text);
// ...or `bytes` itself when it is valid UTF-8, else its repair, held in `scratch`.
std::string_view repaired_utf8(std::string_view bytes, std::string& scratch);
// Appends the UTF-8 bytes of one Unicode scalar value (the caller has checked it is one).
void append_utf8(std::string& out, char32_t cp);

// ---- white space ----
// Trims characters with the Unicode White_Space property, and U+FEFF, from both ends.
std::string_view trim_ws(std::string_view text);
std::string trim_ws_copy(std::string_view text);
bool is_unicode_white_space(char32_t c);

// ---- names ----
// Characters that change how a text is drawn or compared without being seen: the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the
// zero-width ones (U+200B-U+200D, U+2060, U+FEFF).
bool is_invisible_control(char32_t c);
// A name (a dealer, an account, an alias, a region, a material) as stored and compared:
// without invisible controls anywhere and without white space at either end, so two names
// that look alike are one name. Invalid UTF-8 is kept as it is. The one rule for every
// path a name enters by and every comparison of names.
std::string clean_name(std::string_view text);
// The same text with the invisible controls removed and nothing trimmed, for the few
// stores that keep a name's surrounding white space as given.
std::string without_invisible_controls(std::string_view text);

// ---- ASCII character classes ----
// Never the C library's isdigit/isalpha/isalnum: they follow the locale the window sets,
// and a plain char from 0x80 up is negative, which they are not defined for.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

// "256 MB", or a byte count when the size is not whole megabytes; for cap messages.
// `megabytes_up`: always in megabytes, rounded up (a size or free space told roughly).
enum class SizeText { exact, megabytes_up };
std::string size_limit_text(std::uint64_t bytes, SizeText how = SizeText::exact);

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
// parse_int, and nothing for a value outside the signed 32-bit range.
std::optional<std::int64_t> parse_int32(std::string_view text);

// A dotted-quad IPv4 address: four parts of one to three digits, none with a leading zero,
// each at most 255.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view text);

// Shortest text that reads back as the same double ("3", "0.5", "1e+21").
std::string to_text(double value);
std::string to_text(std::int64_t value);

// ---- lists ----
// The first `limit` items with `sep` between each two, an empty item included.
std::string join(const std::vector<std::string>& items, std::string_view sep, std::size_t limit = SIZE_MAX);
// The pieces of `text` between separators, empty pieces kept: "" gives {""}.
std::vector<std::string> split_to_vec(std::string_view text, char separator);

}  // namespace quorin::core
