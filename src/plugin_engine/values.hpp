// The readings and printings of values that every part of the plugin engine shares: the one
// rule by which a JSON value or a text counts as a number (core's loose reading), the plain
// decimal form of a number, the compact JSON text of a value, and counting text by
// characters.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::plugin_engine {

// A text or a JSON value read as a number (numbers, numeric texts, true 1, false 0), and
// the same reading where a number is needed whatever the value (else 0).
using core::json_number;
using core::lenient_number;
using core::text_number;

// The shortest decimal digits that read back as the same double, in plain positional
// notation: no exponent, no point for whole values (3, 2.5, 0.30000000000000004,
// 1e21 as twenty-two digits), negative zero as "-0", and "NaN", "inf", "-inf".
std::string plain_number_text(double value);

// Rounds to the nearest whole number, halves away from zero, and saturates to int64.
std::int64_t round_to_int64(double value);

// Rounds to `decimals` places, halves away from zero, as the decimal value reads rather
// than its binary neighbour: 59.225 gives 59.23 (and the page rounds it the same way). The
// scaled value is taken at 15 significant digits first. Not finite stays as it is.
double round_half_up(double value, int decimals);

// Compact JSON text, as replies print it (12, 12.0, true, [1,2]); a text gives itself.
std::string value_text(const json& value);
// The compact JSON text of one double as the JSON writer prints it ("3.0", "0.1").
std::string json_float_text(double value);

// UTF-8 helpers: the number of characters (scalar values; an invalid byte counts as one),
// and the first `n` characters.
std::size_t utf8_length(std::string_view text);
std::string_view utf8_prefix(std::string_view text, std::size_t n);
// Decodes the character at `i` (advancing `i`); an invalid byte gives U+FFFD and one byte.
char32_t utf8_next(std::string_view text, std::size_t& i);

}  // namespace quorin::plugin_engine
