#include "core/json.hpp"

#include "core/text.hpp"

namespace quorin::core {

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse_json_bounded(std::string_view text, int max_levels) {
    struct NestedTooDeep {};
    try {
        // Stop at the first level too deep, before the deep value is ever built.
        return json::parse(text, [max_levels](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= max_levels)
                throw NestedTooDeep{};
            return true;
        });
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const NestedTooDeep&) {
        return std::nullopt;
    }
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
