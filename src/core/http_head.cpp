#include "core/http_head.hpp"

#include <charconv>

#include "core/text.hpp"

namespace quorin::core {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

std::optional<HeaderField> read_header_field(std::string_view line) {
    auto colon = line.find(':');
    // No name, white space before the colon, or a folded line: all refused, since two
    // readers could take them differently.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    HeaderField field;
    field.name.reserve(colon);
    for (char c : line.substr(0, colon)) {
        if (!is_token_char(c)) return std::nullopt;
        field.name += ascii_lower(c);
    }
    field.value = trim_ows(line.substr(colon + 1));
    for (unsigned char c : field.value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    return field;
}

void BodyLength::add(const HeaderField& field) {
    if (refusal_) return;
    if (field.name == "transfer-encoding") {
        refusal_ = 501;
        return;
    }
    if (field.name != "content-length") return;
    // Two lengths, even equal ones, leave a reader in front of us free to pick another.
    if (seen_) {
        refusal_ = 400;
        return;
    }
    seen_ = true;
    const std::string_view v = field.value;
    if (v.empty()) {
        refusal_ = 400;
        return;
    }
    for (char c : v) {
        if (c < '0' || c > '9') {
            refusal_ = 400;
            return;
        }
    }
    if (v.size() > 18) {
        refusal_ = 413;
        return;
    }
    std::from_chars(v.data(), v.data() + v.size(), length_);  // 18 digits stay below 2^64
}

}  // namespace quorin::core
