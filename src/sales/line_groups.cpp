/*
 * Loads the product-series table into a map once, then groups lines from memory: classify goes
 * through find, and the views it returns last only as long as the dictionary and the caller's
 * stored text.
 */
#include "sales/line_groups.hpp"

#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::sales {

namespace {

// Any value as its text (NULL empty), mended and trimmed.
std::string text_of(const core::Stmt& st, int i) {
    sqlite3_stmt* raw = st.raw();
    if (sqlite3_column_type(raw, i) == SQLITE_NULL) return {};
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    // The byte count is asked after the text, since fetching the text may convert the value to
    // UTF-8 and change its length.
    std::string_view t(p ? p : "", std::size_t(sqlite3_column_bytes(raw, i)));
    std::string mended;
    return std::string(core::trim_ws(core::repaired_utf8(t, mended)));
}

}  // namespace

SeriesDictionary SeriesDictionary::read(core::Connection& conn) {
    SeriesDictionary d;
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT material, coalesce(series, ''), coalesce(l1, '') FROM product_series "
                            "WHERE typeof(material) = 'text' AND material != ''");
        while (st.step()) d.entries_.emplace(st.text(0), std::make_pair(text_of(st, 1), text_of(st, 2)));
    });
    return d;
}

const std::pair<std::string, std::string>* SeriesDictionary::find(std::string_view name) const {
    if (name.empty()) return nullptr;
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

SeriesDictionary::LineSeries SeriesDictionary::classify(std::string_view name, std::string_view stored_series) const {
    if (entries_.empty()) return {stored_series, {}, stored_series};
    if (const auto* e = find(name)) return {e->first, e->second, e->first};
    // A stored series "A" gives an empty series and own_series "A" here; with an empty dictionary
    // both would be "A".
    return {{}, {}, stored_series};
}

}  // namespace quorin::sales
