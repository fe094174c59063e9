#include "core/json.hpp"

#include <vector>

#include "core/text.hpp"

namespace quorin::core {

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Builds the value as nlohmann's own DOM parser does, refusing the first array or object
// nested deeper than the limit before it is built. (The parser's callback form would do the
// depth check too, but it searches the parent for discarded children after every closed
// object, which makes a long array of objects quadratic.)
class BoundedBuilder {
public:
    BoundedBuilder(json& root, int max_levels) : root_(root), max_levels_(max_levels) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool key(json::string_t& k) {
        member_ = &(*open_.back())[std::move(k)];  // a repeated key keeps its last value
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Places a value where the parse stands: the root, the end of the open array, or the
    // member whose key was just read.
    json* place(json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.get_ref<json::array_t&>().push_back(std::move(v));
            return &parent.get_ref<json::array_t&>().back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json::value_t kind) {
        if (static_cast<int>(open_.size()) >= max_levels_) return false;
        open_.push_back(place(json(kind)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    int max_levels_;
    std::vector<json*> open_;  // the arrays and objects being filled, outermost first
    json* member_ = nullptr;
};

}  // namespace

std::optional<json> parse_json_bounded(std::string_view text, int max_levels) {
    json root;
    BoundedBuilder builder(root, max_levels);
    try {
        if (!json::sax_parse(text, &builder, json::input_format_t::json, true, false)) return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return root;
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
