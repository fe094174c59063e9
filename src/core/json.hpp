// JSON as the whole back end uses it: nlohmann::json with its std::map objects, so
// every object is written with its keys in ascending byte order.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {
using json = nlohmann::json;

namespace core {

// Nesting far beyond anything the program reads. Copying or writing out a value nested many
// thousands deep runs out of stack, so text from outside that nests deeper counts as not JSON.
inline constexpr int kMaxJsonDepth = 128;

// The JSON value of `text`, or nothing when it is not JSON or nests arrays and objects
// deeper than `max_levels`. Use it for every text that comes from outside the program.
std::optional<json> parse_json_bounded(std::string_view text, int max_levels = kMaxJsonDepth);
// The same; when it is not JSON, `where` says where it stops being JSON, for a person who
// mends the text by hand: "第 3 行第 1 列有语法错误" (lines and characters counted from 1),
// or "嵌套超过 128 层".
std::optional<json> parse_json_bounded(std::string_view text, int max_levels, std::string* where);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string to_json_text(const json& value);

// The length of the string literal to_json_text writes for `utf8` (valid UTF-8), quotes
// and escapes included: a control character takes six bytes, a quote or a backslash two.
std::size_t json_string_size(std::string_view utf8);

// The pieces of to_json_text for a body that writes a large answer straight from stored
// values, byte for byte as to_json_text writes the same value: a string literal of `utf8`
// (valid UTF-8: repair other text first), a number (one that is not finite as null), an
// integer.
void append_json_string(std::string& out, std::string_view utf8);
void append_json_number(std::string& out, double value);
void append_json_integer(std::string& out, std::int64_t value);
// A string literal of any bytes, invalid UTF-8 replaced as to_json_text replaces it.
void append_json_text(std::string& out, std::string_view bytes);

// Makes room in `text` for `extra` more bytes. A large answer (the rows of a table) grows
// by doubling into a fresh block whose pages the system is asked to give as huge pages:
// written 4 KB page by 4 KB page, the faults on a new block of tens of megabytes cost more
// than writing the rows into it, on a virtual machine several times more.
void make_room_for(std::string& text, std::size_t extra);

// Rows written as text whose number is known beforehand: once `written` of `total` rows
// stand in `text` after its first `head` bytes, room is made at once for the rest at the
// size of those so far (and a little more). One block of the answer's size is touched once,
// where a chain of doublings touches twice as much and copies it; two such answers built
// side by side stall each other on the system's map of the memory at every new block.
void room_for_rows(std::string& text, std::size_t head, std::size_t written, std::size_t total);
// How many rows are written before the rest is judged by them.
inline constexpr std::size_t kRowsToJudgeBy = 256;

// A value already written as compact JSON text (as to_json_text writes it). A body whose
// answer is large, such as the rows of a table, writes it this way as it goes: held as a
// tree, every small value would cost several times its text.
struct JsonText {
    std::string text;
};

// ---- reading loose JSON ----
// The page, plugin packages and other machines send values of any kind. Each reader says
// exactly what counts and what stands in for the rest, so a body's rules read as a list of
// calls: text_or_empty(member(payload, "name")).

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
const json& member(const json& obj, std::string_view key);

// One reader per rule, each named for what it does with the empty string:
// A JSON string as is (the empty one too), anything else the empty text.
std::string text_or_empty(const json& value);
// The same reading without a copy: a view into `value`, valid while `value` is unchanged.
inline std::string_view text_view_or_empty(const json& value) {
    const auto* text = value.get_ptr<const std::string*>();
    return text ? std::string_view(*text) : std::string_view();
}
// A JSON string as is (the empty one too), anything else `fallback`.
std::string text_or(const json& value, const std::string& fallback);
// A JSON string as is (the empty one too), anything else nothing.
std::optional<std::string> text_if_string(const json& value);
// The text of `value` when it is a non-empty JSON string, else `fallback`.
std::string non_empty_text_or(const json& value, const std::string& fallback);
// Whether `value` is a non-empty JSON string.
bool non_empty_text(const json& value);

// A JSON integer within the signed 64-bit range, anything else 0 (3.0, "3", 2^63 too).
std::int64_t int_or_zero(const json& value);
// A JSON number as a double, anything else 0 (numeric texts and true too).
inline double number_or_zero(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A text read as a number: trimmed of Unicode white space, then a decimal number in full
// (optional sign, digits with at most one point and at least one digit, optional exponent),
// finite. Empty text, "inf", "nan", "1,000", "12%" and overflowing texts give nothing.
std::optional<double> text_number(std::string_view text);
// The loose numeric reading of a JSON value: a number as itself, true 1, false 0, a text
// by `text_number`; null, arrays and objects give nothing.
std::optional<double> json_number(const json& value);
// The loose reading where a number is needed whatever the value: `json_number`, else 0.
double lenient_number(const json& value);

// A double for a reply: null when not finite.
json finite_or_null(double value);

// Standard padded base64 of a password's UTF-8 text when `value` is a non-empty JSON
// string; empty text otherwise. The customers' `credential` column stores this.
std::string encode_credential(const json& value);

// The usual reply envelopes.
json reply_ok();
json reply_ok(json data);                  // {"data": data, "ok": true}
json reply_ok_with(json members);          // members plus "ok": true
json reply_error(const std::string& message);  // {"error": message, "ok": false}
// The same, as the text a body that writes its reply as text answers with.
JsonText reply_error_text(const std::string& message);

}  // namespace core
}  // namespace quorin
