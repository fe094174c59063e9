// CSV as people export it from spreadsheets: comma separated, fields optionally in
// double quotes (inside which commas, line breaks and doubled quotes are data), records
// ending at CR, LF or CRLF, no header row, records of any length, fields untrimmed,
// UTF-8 with an optional byte-order mark.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/sheet.hpp"

namespace quorin::formats {

using CsvRecord = std::vector<std::string>;

// Every record of `text`; empty lines are no records. Throws FormatError naming the
// first record that is not valid UTF-8; nothing is returned then.
std::vector<CsvRecord> parse_csv(std::string_view text, const ReadLimits& limits = {});

// Reads the whole file (at most limits.max_csv_bytes) and parses it. Throws FormatError.
std::vector<CsvRecord> read_csv_file(const std::filesystem::path& path, const ReadLimits& limits = {});

}  // namespace quorin::formats
