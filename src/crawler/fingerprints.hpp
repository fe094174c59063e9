// The header row last seen on each brand's report pages, kept in
// crawler-sessions/brand_fingerprints.json as a hint for finding the header row of the
// next page when the portal changes its column titles.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quorin::crawler {

std::filesystem::path fingerprints_path();
// The parsed file, whatever its type; {} when missing, unreadable, not UTF-8 or not JSON.
json load_fingerprints();
// Writes the whole file (pretty, sorted keys, atomic); failures are silent.
void save_fingerprints(const json& doc);
// The cells of the first row holding the anchor in the first table whose HTML holds it
// (that table's first row when no cell does); empty when no table gives a row.
std::vector<std::string> extract_header_row(std::string_view html, const std::string& anchor);
// The string elements of a JSON array, in order.
std::vector<std::string> json_string_list(const json& array);

// The remembered header texts of brand/kind, when the document holds a "headers" array.
std::optional<std::vector<std::string>> fingerprint_hint(const std::string& brand, const std::string& kind);
// After a parse that gave rows: remembers the page's header row for brand/kind. The
// read-modify-write runs under one process-wide lock.
void refresh_fingerprint(const std::string& brand, const std::string& kind, std::string_view html,
                         const std::string& anchor);

}  // namespace quorin::crawler
