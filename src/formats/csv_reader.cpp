/*
 * Turns CSV bytes into records of strings and throws FormatError on too many bytes, too many
 * fields or invalid UTF-8. A path is opened and handed to the descriptor overload, which reads the
 * content into memory under the byte cap and passes it to the sink form of parse_csv; that runs
 * parse_records once, or twice when the field cap may be exceeded. The overloads that return a
 * vector only wrap the sink forms with a collecting lambda. A sink gets records one by one, so it
 * may already hold earlier ones when a later record fails.
 */
#include "formats/csv_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "formats/sheet_builder.hpp"

namespace quorin::formats {

namespace {

void parse_records(std::string_view text, const ReadLimits& limits, const CsvRecordSink& each) {
    std::size_t i = 0;
    std::uint64_t records = 0;
    // Left in place, the mark would join the first field and keep a quote right after it from
    // opening a quoted field.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    const std::size_t n = text.size();
    std::uint64_t fields_seen = 0;

    while (i < n) {
        // An empty line is no record.
        if (text[i] == '\n') { ++i; continue; }
        if (text[i] == '\r') { i += (i + 1 < n && text[i + 1] == '\n') ? 2 : 1; continue; }

        const std::size_t record_start = i;
        CsvRecord record;
        std::string field;
        bool record_done = false;
        while (!record_done) {
            field.clear();
            // A quote opens a quoted field only as the field's first byte; in a"b it is plain
            // data.
            if (i < n && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= n) break;  // an unclosed quote runs to the end of the file
                    std::size_t q = text.find('"', i);
                    if (q == std::string_view::npos) {
                        field.append(text.substr(i));
                        i = n;
                        break;
                    }
                    field.append(text.substr(i, q - i));
                    // For "a""b" this appends a, then one quote, and resumes at b, giving a"b.
                    if (q + 1 < n && text[q + 1] == '"') {
                        field.push_back('"');
                        i = q + 2;
                    } else {
                        i = q + 1;
                        break;
                    }
                }
            }
            // Unquoted text, or what follows a closing quote, runs to the next separator.
            std::size_t stop = i;
            while (stop < n && text[stop] != ',' && text[stop] != '\n' && text[stop] != '\r') ++stop;
            // After a closing quote this adds to the same field, so "ab"cd yields abcd.
            field.append(text.substr(i, stop - i));
            i = stop;
            if (++fields_seen > limits.max_cells) {
                throw FormatError("CSV 超过 " + std::to_string(limits.max_cells) + " 个字段上限");
            }
            record.push_back(field);
            if (i >= n) {
                record_done = true;
            } else if (text[i] == ',') {
                ++i;
                // The text a, ends as two fields, a and an empty one. With a line break after the
                // comma, the next turn of the loop adds the empty field instead.
                if (i >= n) record.emplace_back();  // a trailing comma ends with an empty field
                if (i >= n) record_done = true;
            } else {
                i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
                record_done = true;
            }
        }
        // The raw slice is checked before the record is handed over. It is cut at ASCII bytes, so
        // no multibyte character is split; the number reported starts at 1 and skips empty lines.
        if (!core::is_valid_utf8(text.substr(record_start, i - record_start))) {
            throw FormatError("第 " + std::to_string(records + 1) + " 条记录不是有效的 UTF-8 文本");
        }
        ++records;
        each(std::move(record));
    }
}

}  // namespace

void parse_csv(std::string_view text, const ReadLimits& limits, const CsvRecordSink& each) {
    // Every field ends at a separator or at the end, so this bounds the field count from
    // above; only a text that may be over the cap is counted exactly, record by record
    // thrown away, before any is kept.
    std::uint64_t at_most = 1;
    // For a,b CRLF this gives 4 though there are 2 fields: CR and LF count separately, as do
    // separators inside quotes.
    for (char c : text) at_most += c == ',' || c == '\n' || c == '\r';
    if (at_most > limits.max_cells) parse_records(text, limits, [](CsvRecord&&) {});
    parse_records(text, limits, each);
}

std::vector<CsvRecord> parse_csv(std::string_view text, const ReadLimits& limits) {
    std::vector<CsvRecord> records;
    parse_csv(text, limits, [&](CsvRecord&& r) { records.push_back(std::move(r)); });
    return records;
}

std::vector<CsvRecord> read_csv_file(const std::filesystem::path& path, const ReadLimits& limits) {
    std::vector<CsvRecord> records;
    read_csv_file(path, limits, [&](CsvRecord&& r) { records.push_back(std::move(r)); });
    return records;
}

void read_csv_file(const std::filesystem::path& path, const ReadLimits& limits, const CsvRecordSink& each) {
    read_csv_file(open_input_file(path), limits, each);
}

void read_csv_file(core::RegularFile file, const ReadLimits& limits, const CsvRecordSink& each) {
    if (file.size > limits.max_csv_bytes) {
        throw FormatError("CSV 文件超过 " + size_limit_text(limits.max_csv_bytes) + " 上限");
    }
    std::string bytes;
    bytes.reserve(std::size_t(file.size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t got = ::read(file.fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FormatError("读取文件失败：" + core::os_error_text(errno));
        if (got == 0) break;
        // The size is checked again while reading, since the file can grow after it was opened.
        if (bytes.size() + std::size_t(got) > limits.max_csv_bytes) {
            throw FormatError("CSV 文件超过 " + size_limit_text(limits.max_csv_bytes) + " 上限");
        }
        bytes.append(buf, std::size_t(got));
    }
    parse_csv(bytes, limits, each);
}

}  // namespace quorin::formats
