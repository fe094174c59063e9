// JSON as the whole back end uses it: nlohmann::json with its std::map objects, so
// every object is written with its keys in ascending byte order.
#pragma once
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

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string to_json_text(const json& value);

// A value already written as compact JSON text (as to_json_text writes it). A body whose
// answer is large, such as the rows of a table, writes it this way as it goes: held as a
// tree, every small value would cost several times its text.
struct JsonText {
    std::string text;
};

// The text of `value` when it is a non-empty JSON string, else `fallback`.
std::string json_str_or(const json& value, const std::string& fallback);

// Standard padded base64 of a password's UTF-8 text when `value` is a non-empty JSON
// string; empty text otherwise. The customers' `credential` column stores this.
std::string encode_credential(const json& value);

// The usual reply envelopes.
json reply_ok();
json reply_ok(json data);                  // {"data": data, "ok": true}
json reply_ok_with(json members);          // members plus "ok": true
json reply_error(const std::string& message);  // {"error": message, "ok": false}

}  // namespace core
}  // namespace quorin
