#include "records/table_import.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/text.hpp"
#include "formats/csv_reader.hpp"

namespace quorin::records {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool is_float_literal(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == t.size();
}

bool is_special_word(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    std::string w = core::ascii_lower(t);
    return w == "inf" || w == "infinity" || w == "nan";
}

bool blank_value(const json& v, bool null_is_blank) {
    if (v.is_null()) return null_is_blank;
    return v.is_string() && core::trim_ws(v.get_ref<const std::string&>()).empty();
}

core::JsonText failure(const std::string& text) { return {core::to_json_text(core::reply_error(text))}; }

// The answer {"fileName": name, "ok": true, "rows": [...]} written row by row as the table
// is read, exactly as the tree would be written: held as a tree, a large table's rows would
// take several times the memory of their text.
class RowsText {
public:
    explicit RowsText(const std::string& file_name) {
        text_ = core::to_json_text(core::reply_ok_with(json{{"fileName", file_name}}));
        text_.pop_back();  // the closing brace; "rows" sorts after the other two keys
        text_ += ",\"rows\":[";
    }
    void add(const json& row) {
        if (count_++ > 0) text_ += ',';
        text_ += core::to_json_text(row);
    }
    // A row already written as JSON text.
    void add_text(std::string_view row) {
        if (count_++ > 0) text_ += ',';
        text_ += row;
    }
    bool empty() const { return count_ == 0; }
    // Room for `bytes` more text, made at once rather than by doubling; pages of it that are
    // never written take no memory.
    void reserve_more(std::size_t bytes) { text_.reserve(text_.size() + bytes); }
    core::JsonText finish() {
        text_ += "]}";
        return {std::move(text_)};
    }

private:
    std::string text_;
    std::size_t count_ = 0;
};

// A text that JSON writes as itself between quotes: valid UTF-8 with nothing to escape.
bool plain_json_text(std::string_view t) {
    for (unsigned char ch : t) {
        if (ch < 0x20 || ch == '"' || ch == '\\') return false;
    }
    return core::is_valid_utf8(t);
}

void append_json_string(std::string& out, std::string_view t) {
    if (plain_json_text(t)) {
        out += '"';
        out += t;
        out += '"';
    } else {
        out += core::to_json_text(json(std::string(t)));
    }
}

// Appends the JSON text of xlsx_cell_to_json(cell), exactly as the value would be written,
// without making the value; answers whether that value is blank (null or blank text).
bool append_cell_text(std::string& out, const formats::Cell& cell) {
    using formats::CellKind;
    switch (cell.kind) {
        case CellKind::number: {
            double v = cell.number;
            if (cell.date_format) {
                std::string serial = formats::plain_number_text(v);
                append_json_string(out, serial);
                return serial.empty();
            }
            if (!std::isfinite(v)) {
                out += "null";
                return true;
            }
            out += core::to_json_text(xlsx_cell_to_json(cell));  // a number: no allocation but the text
            return false;
        }
        case CellKind::text:
            append_json_string(out, cell.text);
            return core::trim_ws(cell.text).empty();
        case CellKind::boolean:
            out += cell.boolean() ? "true" : "false";
            return false;
        case CellKind::empty:
        case CellKind::error:
        case CellKind::iso_date: out += "\"\""; return true;
    }
    out += "\"\"";
    return true;
}

// Each reader adds the rows that are not blank; a FormatError means nothing it added counts.
void add_workbook_rows(const std::filesystem::path& path, const formats::ReadLimits& limits, RowsText& out) {
    auto book = formats::open_workbook(path, limits);
    if (book->sheet_names().empty()) throw formats::FormatError("无工作表");
    formats::Sheet sheet = book->read_sheet(0);
    book.reset();
    // At most: every cell a number of 24 characters or a text escaped at worst, with commas
    // and brackets.
    std::size_t bound = 0;
    for (std::size_t r = 0; r < sheet.rows(); ++r) {
        bound += 3;
        for (std::size_t c = 0; c < sheet.cols(); ++c) bound += 27 + 6 * sheet.at(r, c).text.size();
    }
    out.reserve_more(bound);
    // Each row is written straight to text: a JSON value per cell took a fifth of the read.
    std::string row;
    for (std::size_t r = 0; r < sheet.rows(); ++r) {
        row.assign(1, '[');
        bool blank = true;
        for (std::size_t c = 0; c < sheet.cols(); ++c) {
            if (c > 0) row += ',';
            blank = append_cell_text(row, sheet.at(r, c)) && blank;
        }
        row += ']';
        if (!blank) out.add_text(row);
    }
}

void add_csv_rows(const std::filesystem::path& path, const formats::ReadLimits& limits, RowsText& out) {
    // Each record becomes row text as it is parsed, so its fields are never held twice over.
    formats::read_csv_file(path, limits, [&](formats::CsvRecord&& record) {
        json row = json::array();
        bool blank = true;
        for (const auto& field : record) {
            json v = csv_field_to_json(field);
            blank = blank && blank_value(v, false);
            row.push_back(std::move(v));
        }
        if (!blank) out.add(row);
    });
}

}  // namespace

json xlsx_cell_to_json(const formats::Cell& cell) {
    using formats::CellKind;
    switch (cell.kind) {
        case CellKind::number: {
            double v = cell.number;
            if (cell.date_format) return formats::plain_number_text(v);
            if (!std::isfinite(v)) return json();
            if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) return std::int64_t(v);
            return v;
        }
        case CellKind::text: return std::string(cell.text);
        case CellKind::boolean: return cell.boolean();
        case CellKind::empty:
        case CellKind::error:
        case CellKind::iso_date: return "";
    }
    return "";
}

json csv_field_to_json(std::string_view field) {
    std::string_view t = core::trim_ws(field);
    if (t.empty()) return "";
    std::string_view digits = t;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
        if (auto n = core::parse_int(t)) return *n;
    }
    if (is_float_literal(t)) {
        auto v = core::parse_number(t);
        if (v && std::isfinite(*v)) return *v;
        return json();  // beyond the double range
    }
    if (is_special_word(t)) return json();
    return std::string(field);
}

core::JsonText import_parse_file(platform::Dialogs& dialogs, const std::optional<std::string>& file_path,
                                 const formats::ReadLimits& limits) {
    std::string path;
    if (file_path && !file_path->empty()) {
        path = *file_path;
    } else {
        platform::OpenRequest request;
        request.title = "选择新品任务计划表（.xlsx / .csv）";
        request.filters = {{"表格文件", {"xlsx", "xls", "csv"}}};
        auto chosen = dialogs.open(request);
        if (!chosen && dialogs.refusal()) return failure(*dialogs.refusal());
        if (!chosen) return {core::to_json_text(json{{"canceled", true}, {"ok", false}})};
        path = core::utf8_lossy(chosen->string());
    }
    // The system would open the path only up to a NUL, whatever extension follows it.
    if (path.find('\0') != std::string::npos) return failure("解析失败: 文件路径无效");
    const std::string lower = core::ascii_lower(path);
    if (!ends_with(lower, ".xlsx") && !ends_with(lower, ".xls") && !ends_with(lower, ".csv")) {
        return failure("仅支持 .xlsx / .xls / .csv 文件");
    }
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return failure("文件不存在：" + path);
    // A FIFO or a device would hold the caller until someone writes to it, or forever.
    if (!std::filesystem::is_regular_file(path, ec)) return failure("解析失败: 不是普通文件");

    RowsText rows(std::filesystem::path(path).filename().string());
    try {
        if (ends_with(lower, ".csv")) add_csv_rows(path, limits, rows);
        else add_workbook_rows(path, limits, rows);
    } catch (const formats::FormatError& e) {
        return failure(std::string("解析失败: ") + e.what());
    }
    if (rows.empty()) return failure("表格为空");
    return rows.finish();
}

}  // namespace quorin::records
