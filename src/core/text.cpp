/*
 * Converts and checks text byte by byte: base64, hexadecimal, UTF-8, trimming, percent-encoding,
 * lists and numbers. utf8_seq is the strict decoder the UTF-8 functions share; it also tells how
 * far to step over a malformed run, so repair, trimming and the removal of invisible characters
 * agree on where characters begin. Letter case is handled for ASCII alone, whatever the locale.
 * Number parsers answer malformed input with an empty optional and base64_decode with an error
 * text, rather than by throwing. No function keeps state between calls, but trim_ws and
 * repaired_utf8 return views whose storage the caller must keep alive.
 */
#include "core/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace quorin::core {

// ---------------------------------------------------------------- base64

static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four symbols of six bits each: "Man" gives "TWFu". The reserve rounds up to
// whole groups, so 4 bytes reserve 8 characters.
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Read as unsigned, since a negative char would spread its sign bits over the neighbouring
    // bytes when shifted and joined.
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over needs two symbols and two pads ("M" gives "TQ=="), two bytes need three
    // symbols and one pad ("Ma" gives "TWE="). The unused low bits of the last symbol are zero,
    // which base64_decode insists on.
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = b(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Maps a byte to its six-bit value, or to -1 when it is outside the alphabet. The pad sign and
// white space are outside it too, so a line break inside the input is refused.
static constexpr std::array<signed char, 256> make_decode_table() {
    std::array<signed char, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
}
static constexpr auto kDecode = make_decode_table();

static Base64Result b64_fail(std::string text) { return Base64Result{std::nullopt, std::move(text)}; }
static std::string invalid_symbol(size_t offset, unsigned char byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Padding is required: "TQ==" gives "M", while "TQ" ends as "Invalid padding". Nothing decoded
// before an error is returned.
Base64Result base64_decode(std::string_view in) {
    if (in.empty()) return Base64Result{std::string(), {}};
    // Every group but the last must be four symbols of the alphabet; the last group (the
    // final 1..4 characters) may carry padding.
    size_t rem = in.size() % 4;
    // When the length is a multiple of four, the last full group is held back, as it may be
    // padded: 8 characters split at 4, and so do 6.
    size_t suffix_start = in.size() - (rem == 0 ? 4 : rem);
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < suffix_start; i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + k]);
            int d = kDecode[c];
            if (d < 0) return b64_fail(invalid_symbol(i + k, c));
            v = (v << 6) | unsigned(d);
        }
        out += char((v >> 16) & 0xff);
        out += char((v >> 8) & 0xff);
        out += char(v & 0xff);
    }
    int morsels[4] = {0, 0, 0, 0};
    size_t count = 0, padding = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (size_t k = suffix_start; k < in.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(in[k]);
        size_t idx = k - suffix_start;
        if (c == '=') {
            // A pad in the first two places is refused, because a single symbol holds six bits and
            // cannot make up a byte.
            if (idx < 2) return b64_fail(invalid_symbol(k, c));
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        // A symbol after a pad is reported as a fault of the first pad: "TQ=A" gives "Invalid
        // symbol 61, offset 2."
        if (padding > 0) return b64_fail(invalid_symbol(first_pad, '='));
        int d = kDecode[c];
        if (d < 0) return b64_fail(invalid_symbol(k, c));
        last_symbol = c;
        morsels[count++] = d;
    }
    // One lone symbol is told apart here, before the padding is judged: "TWFuT" gives "Invalid
    // input length: 5".
    if (count < 2) return b64_fail("Invalid input length: " + std::to_string(suffix_start + count));
    if ((padding + count) % 4 != 0) return b64_fail("Invalid padding");
    // The symbols are packed from the top bit down, so the first decoded byte is always bits 31 to
    // 24, however many symbols there are.
    std::uint32_t num = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                        (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
    size_t nbytes = count * 6 / 8;
    // Covers the bits below the decoded bytes, which must be zero so that two different texts
    // cannot decode to the same bytes. For "TR==" one byte is decoded, the mask is 0x00FFFFFF, and
    // the last bit of R falls under it: "Invalid last symbol 82, offset 1."
    std::uint32_t mask = ~std::uint32_t(0) >> (nbytes * 8);
    if (num & mask) {
        return b64_fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                        std::to_string(suffix_start + count - 1) + ".");
    }
    for (size_t k = 0; k < nbytes; ++k) out += char((num >> (24 - 8 * k)) & 0xff);
    return Base64Result{std::move(out), {}};
}

// ---------------------------------------------------------------- hexadecimal

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the
    // digits.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// ---------------------------------------------------------------- UTF-8

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid; `maximal` receives
// the length of the maximal prefix of a valid sequence (at least 1) for replacement.
static size_t utf8_seq(std::string_view s, size_t i, size_t& maximal, char32_t* cp = nullptr) {
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    maximal = 1;
    if (c < 0x80) { if (cp) *cp = c; return 1; }
    size_t need;
    // Bounds for the second byte alone; later ones take the full 80 to BF. The raised lower bound
    // after E0 and F0 shuts out overlong forms, the lowered upper bound after ED shuts out
    // surrogates, and the one after F4 shuts out values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    // Lead bytes start at C2 because C0 and C1 could begin only overlong forms. Stray continuation
    // bytes and F5 upwards fall through to the final else.
    if (c >= 0xC2 && c <= 0xDF) { need = 1; v = c & 0x1F; }
    else if (c == 0xE0) { need = 2; lo = 0xA0; v = c & 0x0F; }
    else if (c >= 0xE1 && c <= 0xEC) { need = 2; v = c & 0x0F; }
    else if (c == 0xED) { need = 2; hi = 0x9F; v = c & 0x0F; }
    else if (c >= 0xEE && c <= 0xEF) { need = 2; v = c & 0x0F; }
    else if (c == 0xF0) { need = 3; lo = 0x90; v = c & 0x07; }
    else if (c >= 0xF1 && c <= 0xF3) { need = 3; v = c & 0x07; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; v = c & 0x07; }
    else return 0;
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char d = u(i + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (d < l || d > h) return 0;
        v = (v << 6) | (d & 0x3F);
        // Grows only past accepted bytes: for E4 BD 41 it ends at 2, so the caller steps over the
        // broken pair and still reads the 41 as "A".
        maximal = k + 1;
    }
    // Written on success alone; after a 0 result the caller's variable keeps its old value.
    if (cp) *cp = v;
    return need + 1;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t m;
    for (size_t i = 0; i < n;) {
        // Runs of ASCII eight bytes at a time, and the three-byte sequences that hold no
        // surrogate and no overlong form (nearly all Chinese text) without the general rule.
        if (i + 8 <= n) {
            // Copied with memcpy because the address may not be aligned for a 64-bit read. The
            // mask tests the top bit of each byte, so byte order does not matter.
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!(w & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // E0 and ED are left to utf8_seq, since their second byte has a narrower range than the 80
        // to BF tested here.
        if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
            i += 3;
            continue;
        }
        size_t len = utf8_seq(s, i, m);
        if (!len) return false;
        i += len;
    }
    return true;
}

// Picks the length by value alone: U+4E2D gives E4 B8 AD. Surrogates and values above U+10FFFF are
// not filtered, so the caller must pass a valid code point if the output is to be valid UTF-8.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Each malformed run, as utf8_seq measures it, becomes one U+FFFD. The result can be longer than
// the input, as a single bad byte turns into three.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t m;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq(s, i, m);
        if (n) { out.append(s.substr(i, n)); i += n; }
        else { out += "\xEF\xBF\xBD"; i += m; }
    }
    return out;
}

// Nearly every text is valid: it is checked first, eight ASCII bytes at a time, and kept
// as it is, rather than walked and copied character by character.
void repair_utf8(std::string& text) {
    if (!is_valid_utf8(text)) text = utf8_lossy(text);
}

// The view points into `bytes` when they are valid and into `scratch` otherwise, so both must
// outlive it. `scratch` is left untouched for valid input.
std::string_view repaired_utf8(std::string_view bytes, std::string& scratch) {
    if (is_valid_utf8(bytes)) return bytes;
    scratch = utf8_lossy(bytes);
    return scratch;
}

// ---------------------------------------------------------------- white space

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {
// What a trim takes off either end: Unicode white space, and U+FEFF (a byte-order mark a
// file or a portal page leaves at the start or end of a name).
bool trimmed_away(char32_t c) { return c == 0xFEFF || is_unicode_white_space(c); }
}  // namespace

std::string_view trim_ws(std::string_view s) {
    size_t m;
    // Leading.
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp = 0;
        size_t n = utf8_seq(s, start, m, &cp);
        // A malformed byte ends the leading trim: it counts as content and is kept.
        if (!n || !trimmed_away(cp)) break;
        start += n;
    }
    // Trailing. Nearly every stored text ends in a character that is no white space: its
    // last sequence is found from the end (a lead byte is never taken into an earlier
    // sequence, valid or not, so the forward walk would decode it the same).
    if (start < s.size()) {
        // Steps back over at most three continuation bytes, as a sequence has no more than four
        // bytes. The shortcut is taken only if the sequence found there reaches exactly to the
        // end; otherwise the forward walk decides.
        size_t lead = s.size() - 1;
        while (lead > start && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        char32_t cp = 0;
        if (size_t n = utf8_seq(s, lead, m, &cp); n && lead + n == s.size() && !trimmed_away(cp))
            return s.substr(start);
    }
    // Else walk forward remembering where the last non-space character ended.
    size_t end = start, i = start;
    // `end` moves only past characters that are kept, `i` past all of them: for "a b  " the walk
    // reaches 5 while `end` stays at 3, so the inner space survives and the last two go.
    while (i < s.size()) {
        char32_t cp = 0;
        size_t n = utf8_seq(s, i, m, &cp);
        if (!n) { i += m; end = i; continue; }
        i += n;
        if (!trimmed_away(cp)) end = i;
    }
    return s.substr(start, end - start);
}

std::string trim_ws_copy(std::string_view s) { return std::string(trim_ws(s)); }

// Apart from U+FEFF, none of these counts as white space above, so trim_ws alone leaves them in
// place.
bool is_invisible_control(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Invisible characters go first and the trim second: one standing at the end of a name would
// otherwise shield the space before it. The trimmed view points into a temporary string, which
// lives until the copy is made.
std::string clean_name(std::string_view s) {
    if (s.find_first_of("\xD8\xE2\xEF") == std::string_view::npos) return std::string(trim_ws(s));
    return std::string(trim_ws(without_invisible_controls(s)));
}

std::string without_invisible_controls(std::string_view s) {
    // Every such character is written with a lead byte of 0xD8 (U+061C), 0xE2 (U+200B..U+2069)
    // or 0xEF (U+FEFF): a text without those bytes is kept whole.
    if (s.find_first_of("\xD8\xE2\xEF") == std::string_view::npos) return std::string(s);
    std::string kept;
    kept.reserve(s.size());
    size_t m;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = utf8_seq(s, i, m, &cp);
        if (!n) {
            // Malformed bytes are copied unchanged; this function removes characters but repairs
            // nothing.
            kept.append(s.substr(i, m));
            i += m;
            continue;
        }
        if (!is_invisible_control(cp)) kept.append(s.substr(i, n));
        i += n;
    }
    return kept;
}

// Bytes above 0x7F come back as they are, so multi-byte UTF-8 characters are not damaged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string size_limit_text(std::uint64_t bytes, SizeText how) {
    // Rounds up by testing the remainder: 1048577 bytes give "2 MB", and no addition to `bytes`
    // can overflow.
    if (how == SizeText::megabytes_up) return std::to_string((bytes >> 20) + (bytes % (1ull << 20) != 0)) + " MB";
    // Megabytes are used here only when exact, so the limit is not misstated: 1572864 bytes are
    // written out in full.
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " 字节";
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------- percent-encoding

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Works on single bytes, so a character outside ASCII becomes one escape per byte: U+4E2D
        // gives %E4%B8%AD. A slash is escaped as well, so a whole path cannot be passed through
        // with its separators intact.
        if (is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// ---------------------------------------------------------------- lists

std::string join(const std::vector<std::string>& items, std::string_view sep, std::size_t limit) {
    std::string out;
    // `limit` counts items, not characters, and nothing in the result shows that items were left
    // out.
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// There is always one part more than there are separators: an empty text gives one empty part, and
// "a,,b," split at commas gives "a", "", "b", "".
std::vector<std::string> split_to_vec(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// ---------------------------------------------------------------- numbers

std::optional<double> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view t = text;
    // from_chars takes no leading plus, so one is removed here. A second sign must then be
    // refused, or "+-5" would read as -5.
    if (t.front() == '+') {
        t.remove_prefix(1);
        if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
    }
    // from_chars accepts "inf"/"nan" and hex only with flags; keep to plain decimal.
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // The whole text has to be used up: from "1.5e" the parser takes 1.5 and stops at the e, which
    // is refused here.
    if (p != t.data() + t.size()) return std::nullopt;
    // A value too small for a double becomes 0, one too large gives no number. "1e-400" has one
    // digit before the point, so its magnitude is -399 and the answer is 0; "1e400" comes to 401
    // and is refused.
    if (ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the exponent's sign and size.
        // from_chars leaves v unchanged; parse the magnitude roughly.
        auto epos = t.find_first_of("eE");
        long long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view e = t.substr(epos + 1);
            bool neg = !e.empty() && e.front() == '-';
            if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
            // Stopping past 100000 keeps a very long exponent from overflowing the sum.
            for (char c : e) { exp10 = exp10 * 10 + (c - '0'); if (exp10 > 100000) break; }
            if (neg) exp10 = -exp10;
        }
        std::string_view mant = t.substr(0, epos);
        // Position of the decimal point relative to the first significant digit.
        long long digits_before = 0;
        bool seen_point = false, seen_sig = false;
        long long leading_zeros_after_point = 0;
        for (char c : mant) {
            if (c == '-') continue;
            if (c == '.') { seen_point = true; continue; }
            if (!seen_sig && c == '0') { if (seen_point) ++leading_zeros_after_point; continue; }
            seen_sig = true;
            if (!seen_point) ++digits_before;
        }
        // Without a significant digit before the point, the zeros after it lower the magnitude:
        // 0.001e-400 comes to -402.
        long long magnitude = exp10 + (digits_before > 0 ? digits_before : -leading_zeros_after_point);
        if (magnitude < 0) return 0.0;
        return std::nullopt;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view t = text;
    if (t.front() == '+') {
        t.remove_prefix(1);
        // A minus after the removed plus would be accepted by from_chars, so "+-5" is stopped
        // here. Overflow needs no check of its own, as from_chars reports it through `ec`.
        if (t.empty() || t.front() == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// The result keeps the 64-bit type, but its value fits 32 bits and can be narrowed without loss.
std::optional<std::int64_t> parse_int32(std::string_view text) {
    auto v = parse_int(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return v;
}

std::optional<std::array<int, 4>> parse_ipv4(std::string_view text) {
    std::array<int, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails
        // at the third part, "1.2.3.4.5" at the fourth.
        if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
        const auto part = text.substr(0, dot);
        // A leading zero is refused because some address parsers read such a part as octal, taking
        // 010 as 8.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        for (char c : part)
            if (!is_ascii_digit(c)) return std::nullopt;
        const auto value = parse_int(part);
        if (!value || *value > 255) return std::nullopt;
        parts[i] = int(*value);
        // On the last part `dot` is npos, and npos + 1 would wrap to 0, so the rest of the text is
        // removed by its size.
        text.remove_prefix(i < 3 ? dot + 1 : text.size());
    }
    return parts;
}

std::string to_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Below 1e21 an integral value has at most 21 digits, which with a sign fits the 32-byte
    // buffer. Larger ones take the general form below.
    if (value == std::floor(value) && std::fabs(value) < 1e21) {
        // Integral values print without a fraction: "3", not "3.0".
        char buf[32];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
        std::string s(buf, p);
        // Negative zero passes the integral test and would otherwise print its sign.
        if (s == "-0") s = "0";
        return s;
    }
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double:
    // 0.1 gives "0.1".
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, p);
}

std::string to_text(std::int64_t value) {
    // The longest value, the most negative one, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, p);
}

}  // namespace quorin::core
