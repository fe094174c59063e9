#include "records/fields.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace quorin::records {

const json& member(const json& obj, std::string_view key) {
    static const json kNull;
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::int64_t int_or_zero(const json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(u) : 0;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

double number_or_zero(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

std::optional<std::string> utf8_text(const core::Stmt& st, int col) {
    auto t = st.opt_text(col);
    if (!t || !core::is_valid_utf8(*t)) return std::nullopt;
    return t;
}

bool is_missing_table(const core::DbError& e) { return std::string_view(e.what()).rfind("no such table", 0) == 0; }

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(); }

}  // namespace quorin::records
