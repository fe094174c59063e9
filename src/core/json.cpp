#include "core/json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace quorin::core {

std::size_t json_string_size(std::string_view utf8) {
    std::size_t n = 2;
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else n += 1;
    }
    return n;
}

void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // the start of the bytes copied as they are
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(utf8.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(utf8.data() + run, utf8.size() - run);
    out += '"';
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // A whole number below 10^15 is written by the library as its digits and ".0"; most
    // quantities and amounts are, and integer digits cost a fraction of the shortest-form
    // search.
    if (std::abs(value) < 1e15 && value == std::trunc(value)) {
        if (value == 0) {
            out += std::signbit(value) ? "-0.0" : "0.0";
            return;
        }
        append_json_integer(out, static_cast<std::int64_t>(value));
        out += ".0";
        return;
    }
    // Else the library's own shortest form, as dump writes it.
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, std::size_t(end - buffer));
}

void append_json_integer(std::string& out, std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, std::size_t(end - buffer));
}

void append_json_text(std::string& out, std::string_view bytes) {
    std::string scratch;
    append_json_string(out, repaired_utf8(bytes, scratch));
}

void make_room_for(std::string& text, std::size_t extra) {
    if (text.capacity() - text.size() >= extra) return;
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    std::string bigger;
    bigger.reserve(std::max({text.size() + extra, text.capacity() * 2, std::size_t(1) << 16}));
    if (bigger.capacity() >= 2 * kHugePage) {
        // Only the whole huge pages inside the block; a refusal (no such pages on this
        // system) leaves the small ones, as without the advice.
        const auto start = (reinterpret_cast<std::uintptr_t>(bigger.data()) + kHugePage - 1) & ~(kHugePage - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(bigger.data()) + bigger.capacity()) & ~(kHugePage - 1);
        if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    bigger.append(text);
    text.swap(bigger);
}

void room_for_rows(std::string& text, std::size_t head, std::size_t written, std::size_t total) {
    if (written == 0 || total <= written || text.size() <= head) return;
    const double per_row = double(text.size() - head) / double(written);
    make_room_for(text, std::size_t(per_row * double(total - written) * 1.05) + (std::size_t(1) << 16));
}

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
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // `position` counts the bytes read, the one the parse failed on included (the end of
        // the text counting as one).
        failed_ = true;
        error_at_ = position - std::min<std::size_t>(position, 1);
        return false;
    }
    // The offset of the byte the parse failed on; nothing when the nesting limit stopped it.
    std::optional<std::size_t> error_at() const { return failed_ ? std::optional<std::size_t>(error_at_) : std::nullopt; }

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
    bool failed_ = false;
    std::size_t error_at_ = 0;
};

// "第 {line} 行第 {column} 列" of the byte at `offset`, the column counted in characters.
std::string line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // a continuation byte belongs to the character before it
        }
    }
    return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
}

}  // namespace

std::optional<json> parse_json_bounded(std::string_view text, int max_levels) {
    return parse_json_bounded(text, max_levels, nullptr);
}

std::optional<json> parse_json_bounded(std::string_view text, int max_levels, std::string* where) {
    json root;
    BoundedBuilder builder(root, max_levels);
    bool parsed = false;
    try {
        parsed = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    } catch (const json::exception&) {
    }
    if (parsed) return root;
    if (where) {
        if (auto at = builder.error_at()) {
            // A string is read whole before the parse finds it misplaced: point at its start.
            std::size_t start = *at;
            if (start < text.size() && text[start] == '"') {
                for (std::size_t i = start; i-- > 0;) {
                    std::size_t slashes = 0;
                    while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
                    if (text[i] == '"' && slashes % 2 == 0) {
                        start = i;
                        break;
                    }
                }
            }
            *where = line_and_column(text, start) + "有语法错误";
        }
        else *where = "嵌套超过 " + std::to_string(max_levels) + " 层";
    }
    return std::nullopt;
}

const json& member(const json& obj, std::string_view key) {
    static const json kNull;
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string text_or(const json& value, const std::string& fallback) {
    return value.is_string() ? value.get<std::string>() : fallback;
}

std::optional<std::string> text_if_string(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::string non_empty_text_or(const json& value, const std::string& fallback) {
    return non_empty_text(value) ? value.get<std::string>() : fallback;
}

bool non_empty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }


std::int64_t int_or_zero(const json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(u) : 0;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

std::optional<double> text_number(std::string_view text) {
    std::string_view t = trim_ws(text);
    if (t.empty()) return std::nullopt;
    auto v = parse_number(t);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<double> json_number(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case json::value_t::number_integer: return double(value.get<std::int64_t>());
        case json::value_t::number_unsigned: return double(value.get<std::uint64_t>());
        case json::value_t::number_float: return value.get<double>();
        case json::value_t::string: return text_number(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

double lenient_number(const json& value) { return json_number(value).value_or(0.0); }

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(); }

std::string encode_credential(const json& value) {
    return non_empty_text(value) ? base64_encode(value.get_ref<const std::string&>()) : "";
}

json reply_ok() { return json{{"ok", true}}; }

json reply_ok(json data) { return json{{"data", std::move(data)}, {"ok", true}}; }

json reply_ok_with(json members) {
    if (!members.is_object()) members = json::object();
    members["ok"] = true;
    return members;
}

json reply_error(const std::string& message) { return json{{"error", message}, {"ok", false}}; }
JsonText reply_error_text(const std::string& message) { return {to_json_text(reply_error(message))}; }

}  // namespace quorin::core
