/*
 * Remembers the header cells of report tables in one JSON file, grouped by brand and then by kind.
 * A refresh extracts the header from a page, loads the file, replaces one entry and writes the
 * file back; a hint reads that entry again. One mutex guards the file within the process, and the
 * *_unlocked helpers expect their caller to hold it.
 */
#include "crawler/fingerprints.hpp"

#include <mutex>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "crawler/login.hpp"
#include "crawler/table.hpp"

namespace quorin::crawler {

namespace {

std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

json load_unlocked() {
    std::string text;
    if (!core::read_data_file(fingerprints_path(), text, "crawler")) return json::object();
    if (!core::is_valid_utf8(text)) return json::object();
    auto doc = core::parse_json_bounded(text);
    if (!doc) return json::object();
    return std::move(*doc);
}

void save_unlocked(const json& doc) {
    if (!core::ensure_private_dir(sessions_dir())) return;
    std::string text;
    try {
        // Invalid UTF-8 in a header cell is replaced instead of making dump throw.
        text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return;
    }
    core::atomic_write(fingerprints_path(), text, nullptr, 0600);
}

}  // namespace

std::filesystem::path fingerprints_path() { return sessions_dir() / "brand_fingerprints.json"; }

json load_fingerprints() {
    std::lock_guard<std::mutex> lock(file_mutex());
    return load_unlocked();
}

void save_fingerprints(const json& doc) {
    std::lock_guard<std::mutex> lock(file_mutex());
    save_unlocked(doc);
}

std::vector<std::string> extract_header_row(std::string_view html, const std::string& anchor) {
    for (const auto& table : html_tables(html)) {
        // An empty anchor accepts any table, and below it matches the first cell found.
        if (!anchor.empty() && table.find(anchor) == std::string::npos) continue;
        auto rows = table_rows(table);
        if (rows.empty()) continue;
        for (const auto& row : rows) {
            auto cells = row_cells(row);
            for (const auto& c : cells)
                if (c.find(anchor) != std::string::npos) return cells;
        }
        // The anchor is in the table's HTML but in no single cell, for example inside an
        // attribute, so the first row is taken as the header.
        return row_cells(rows.front());
    }
    return {};
}

std::vector<std::string> json_string_list(const json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& v : array)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Each level is checked for its type, since the file may hold any JSON. An empty "headers" array
// gives an empty list, not nullopt.
std::optional<std::vector<std::string>> fingerprint_hint(const std::string& brand, const std::string& kind) {
    json doc = load_fingerprints();
    if (!doc.is_object()) return std::nullopt;
    auto b = doc.find(brand);
    if (b == doc.end() || !b->is_object()) return std::nullopt;
    auto k = b->find(kind);
    if (k == b->end() || !k->is_object()) return std::nullopt;
    auto h = k->find("headers");
    if (h == k->end() || !h->is_array()) return std::nullopt;
    return json_string_list(*h);
}

void refresh_fingerprint(const std::string& brand, const std::string& kind, std::string_view html,
                         const std::string& anchor) {
    auto header = extract_header_row(html, anchor);
    // A page without a header row leaves the remembered one in place.
    if (header.empty()) return;
    std::lock_guard<std::mutex> lock(file_mutex());
    // Uses the unlocked helpers because std::mutex is not recursive: calling load_fingerprints
    // here would lock it twice.
    json doc = load_unlocked();
    if (doc.is_object()) {
        if (!doc.contains(brand)) doc[brand] = json::object();
        // Replaces this kind only; the brand's other kinds stay.
        if (doc[brand].is_object()) doc[brand][kind] = json{{"headers", header}};
    }
    save_unlocked(doc);
}

}  // namespace quorin::crawler
