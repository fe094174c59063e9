/*
 * Builds the table's text in one pass, a header and then a row per member, with keys and times
 * quoted cell by cell.
 */
#include "sales/fetch_periods_csv.hpp"

namespace quorin::sales {

std::string csv_escape_cell(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // The added quote goes in ahead of the character's own: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string fetch_periods_csv_text(const json& value) {
    std::string out = "\xEF\xBB\xBF";
    out += csv_escape_cell("期间") + "," + csv_escape_cell("首次抓取时间") + "," + csv_escape_cell("是否已抓取");
    if (value.is_object()) {
        // The object's own order is ascending byte order of the keys.
        for (const auto& [key, time] : value.items()) {
            out += "\r\n";
            out += csv_escape_cell(key);
            out += ",";
            out += csv_escape_cell(core::text_or_empty(time));
            // Being a key is what counts as fetched, so this column never varies.
            out += ",已抓取";
        }
    }
    return out;
}

}  // namespace quorin::sales
