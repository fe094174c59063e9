// Turning a response body into text by the charset of its Content-Type, as browsers do:
// labels of the WHATWG Encoding Standard (GBK/gb2312 pages decode as GBK), UTF-8 when
// there is no label or an unknown one, a byte-order mark decides over the label, and
// bytes that are not valid in the encoding become U+FFFD.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorin::crawler {

// The charset parameter of a Content-Type value ("" when none), unquoted.
std::string content_type_charset(std::string_view content_type);

// The canonical WHATWG encoding name for a label ("gbk", "utf-8", "windows-1252", ...),
// or nullopt when the label names no encoding. Case and surrounding ASCII white space
// of the label are ignored.
std::optional<std::string> encoding_for_label(std::string_view label);

// Decodes `body` to UTF-8 text.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace quorin::crawler
