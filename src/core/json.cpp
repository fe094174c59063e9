#include "core/json.hpp"

#include "core/text.hpp"

namespace quorin::core {

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_str_or(const json& value, const std::string& fallback) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (!s.empty()) return s;
    }
    return fallback;
}

std::string encode_credential(const json& value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (!s.empty()) return base64_encode(s);
    }
    return "";
}

json reply_ok() { return json{{"ok", true}}; }

json reply_ok(json data) { return json{{"data", std::move(data)}, {"ok", true}}; }

json reply_ok_with(json members) {
    if (!members.is_object()) members = json::object();
    members["ok"] = true;
    return members;
}

json reply_error(const std::string& message) { return json{{"error", message}, {"ok", false}}; }

}  // namespace quorin::core
