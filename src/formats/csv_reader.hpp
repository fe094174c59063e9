// CSV as people export it from spreadsheets: comma separated, fields optionally in
// double quotes (inside which commas, line breaks and doubled quotes are data), records
// ending at CR, LF or CRLF, no header row, records of any length, fields untrimmed,
// UTF-8 with an optional byte-order mark.
#pragma once
#include <filesystem>
#include <functional>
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

// The same, handing each record over as it is parsed, so a caller that turns records into
// something else never holds both whole. A file with more fields than the cap is refused
// before any record is handed over.
using CsvRecordSink = std::function<void(CsvRecord&&)>;
void parse_csv(std::string_view text, const ReadLimits& limits, const CsvRecordSink& each);
void read_csv_file(const std::filesystem::path& path, const ReadLimits& limits, const CsvRecordSink& each);
// The same of a file already opened (see open_input_file), read only through its descriptor.
void read_csv_file(core::RegularFile file, const ReadLimits& limits, const CsvRecordSink& each);

}  // namespace quorin::formats
