#include "records/table_import.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "formats/csv_reader.hpp"

namespace quorin::records {

namespace {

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


// The answer {"fileName": name, "ok": true, "rows": [...]} written row by row as the table
// is read, exactly as the tree would be written: held as a tree, a large table's rows would
// take several times the memory of their text.
class RowsText {
public:
    explicit RowsText(const std::string& file_name) {
        text_ = core::to_json_text(core::reply_ok_with(json{{"fileName", file_name}}));
        text_.pop_back();  // the closing brace; "rows" sorts after the other two keys
        text_ += ",\"rows\":[";
        head_ = text_.size();
    }
    void add(const json& row) {
        if (count_++ > 0) text_ += ',';
        text_ += core::to_json_text(row);
    }
    bool empty() const { return count_ == 0; }
    // For a writer that puts rows' text in place itself: the text so far, and the rows in it.
    std::string& text() { return text_; }
    // At least `bytes` of room past the text.
    void make_room(std::size_t bytes) { core::make_room_for(text_, bytes); }
    std::size_t rows() const { return count_; }
    void count_row() { ++count_; }
    // Back to no rows.
    void drop_rows() {
        text_.resize(head_);
        count_ = 0;
    }
    core::JsonText finish() {
        text_ += "]}";
        return {std::move(text_)};
    }

private:
    std::string text_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// A text that JSON writes as itself between quotes: valid UTF-8 with nothing to escape.
bool plain_json_text(std::string_view t) {
    for (unsigned char ch : t) {
        if (ch < 0x20 || ch == '"' || ch == '\\') return false;
    }
    return core::is_valid_utf8(t);
}

// A cell's number as a table's value: a whole number in the 64-bit range is an integer.
std::optional<std::int64_t> whole_number(double v) {
    if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) return std::int64_t(v);
    return std::nullopt;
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
                core::append_json_string(out, serial);
                return serial.empty();
            }
            if (!std::isfinite(v)) {
                out += "null";
                return true;
            }
            if (auto whole = whole_number(v)) core::append_json_integer(out, *whole);
            else core::append_json_number(out, v);
            return false;
        }
        case CellKind::text:
        case CellKind::error:  // a formula's error reads as the spreadsheet shows it (#DIV/0!)
            core::append_json_text(out, cell.text);
            return core::trim_ws(cell.text).empty();
        case CellKind::boolean:
            out += cell.boolean() ? "true" : "false";
            return false;
        case CellKind::empty:
        case CellKind::iso_date: out += "\"\""; return true;
    }
    out += "\"\"";
    return true;
}

// Writes a worksheet's rows into the answer as they are read, each as wide as the used
// area, leaving blank rows out. The used area's columns are known only at the end when
// rows are streamed: rows are written as wide as the rows so far, and when a later row
// reaches further, the rows written before are widened in one pass over the text. A sheet
// that keeps widening stops the stream, and is read whole instead.
class SheetRowsText final : public formats::RowSink {
public:
    SheetRowsText(RowsText& out, const formats::ReadLimits& limits) : out_(out), limits_(limits) {}

    void columns(std::uint32_t left, std::uint32_t right) override {
        left_ = left;
        right_ = right;
        known_ = true;
    }

    bool row(std::uint32_t, std::span<const formats::PlacedCell> cells) override {
        if (!known_) {
            columns(cells.front().col, cells.back().col);
        } else if (cells.front().col < left_ || cells.back().col > right_) {
            if (!widen(std::min(left_, cells.front().col), std::max(right_, cells.back().col))) return false;
        }
        std::size_t room = 4 + 3 * (std::size_t(right_) - left_ + 1);
        for (const formats::PlacedCell& p : cells) room += 32 + 6 * p.cell.text.size();
        out_.make_room(room);  // what the row takes at most, but for very long numbers
        std::string& text = out_.text();
        const std::size_t start = text.size();
        if (out_.rows() > 0) text += ',';
        text += '[';
        bool blank = true;
        std::uint32_t col = left_;
        for (const formats::PlacedCell& p : cells) {
            for (; col < p.col; ++col) text += "\"\",";
            if (p.shared == formats::PlacedCell::kNotShared) blank = append_cell_text(text, p.cell) && blank;
            else blank = append_shared_text(text, p.shared, p.cell.text) && blank;
            text += ',';
            ++col;
        }
        for (; col <= right_; ++col) text += "\"\",";
        text.back() = ']';
        if (blank) {
            text.resize(start);  // left out; its cells still count for the used area
        } else {
            starts_.push_back(start + (out_.rows() > 0 ? 1 : 0));
            out_.count_row();
        }
        return true;
    }

    // Back to no rows at all, for a second read of the same sheet.
    void clear() {
        out_.drop_rows();
        starts_.clear();
        known_ = false;
        widened_ = 0;
    }

private:
    // A shared string is shown by many cells: whether it is written as itself and whether it
    // is blank are worked out once.
    bool append_shared_text(std::string& text, std::uint32_t index, std::string_view value) {
        if (index >= shared_facts_.size()) shared_facts_.resize(std::size_t(index) + 1, 0);
        std::uint8_t& facts = shared_facts_[index];
        if (facts == 0) {
            facts = kKnown | (plain_json_text(value) ? kPlain : 0) | (core::trim_ws(value).empty() ? kBlank : 0);
        }
        if (facts & kPlain) {
            text += '"';
            text += value;
            text += '"';
        } else {
            core::append_json_text(text, value);
        }
        return facts & kBlank;
    }
    static constexpr std::uint8_t kKnown = 1, kPlain = 2, kBlank = 4;

    // A handful of widenings costs a pass each over the text so far; beyond that, or when the
    // widened rows would pass the cell cap, reading the sheet whole is cheaper and refuses
    // what it must.
    static constexpr int kMaxWidenings = 8;

    bool widen(std::uint32_t left, std::uint32_t right) {
        const std::uint64_t width = std::uint64_t(right) - left + 1;
        if (starts_.empty()) {  // nothing written yet
            left_ = left;
            right_ = right;
            return true;
        }
        if (++widened_ > kMaxWidenings || starts_.size() * width > limits_.max_cells) return false;
        const std::size_t before = left_ - left, after = right - right_;
        std::string& text = out_.text();
        std::string wider;
        wider.reserve(text.size() + starts_.size() * 3 * (before + after));
        wider.append(text, 0, starts_.empty() ? text.size() : starts_.front());
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            const std::size_t open = starts_[i];
            const std::size_t close = i + 1 < starts_.size() ? starts_[i + 1] - 2 : text.size() - 1;  // "],[" between rows
            if (i > 0) wider += ',';
            starts_[i] = wider.size();
            wider += '[';
            for (std::size_t k = 0; k < before; ++k) wider += "\"\",";
            wider.append(text, open + 1, close - open - 1);
            for (std::size_t k = 0; k < after; ++k) wider += ",\"\"";
            wider += ']';
        }
        text.swap(wider);
        left_ = left;
        right_ = right;
        return true;
    }

    RowsText& out_;
    const formats::ReadLimits& limits_;
    std::vector<std::size_t> starts_;  // where each row written begins (its '[')
    std::vector<std::uint8_t> shared_facts_;  // by shared string index: kKnown | kPlain | kBlank
    std::uint32_t left_ = 0, right_ = 0;
    bool known_ = false;
    int widened_ = 0;
};

constexpr std::uintmax_t kMostRoomAtOnce = std::uintmax_t(512) << 20;

// Each reader adds the rows that are not blank; a FormatError means nothing it added counts.
// The rows stream into the answer as the sheet is read; a sheet whose cells are stored out
// of order is read again, whole.
void add_workbook_rows(core::RegularFile file, const formats::ReadLimits& limits, RowsText& out) {
    const std::uintmax_t packed = file.size;
    auto book = formats::open_workbook(std::move(file), limits);
    if (book->sheet_names().empty()) throw formats::FormatError("无工作表");
    // Room for the answer at once (a copy of a large text as it doubles costs a fresh page for
    // every page copied): a sheet's rows as JSON have come to two or three times the size of
    // the packed file. Pages of it never written take no memory.
    out.make_room(std::size_t(std::min<std::uintmax_t>(packed * 4, kMostRoomAtOnce)));
    SheetRowsText rows(out, limits);
    if (book->read_rows(0, rows)) return;
    rows.clear();
    formats::Sheet sheet = book->read_sheet(0);
    book.reset();
    formats::emit_rows(sheet, rows);
}

void add_csv_rows(core::RegularFile file, const formats::ReadLimits& limits, RowsText& out) {
    // Each record becomes row text as it is parsed, so its fields are never held twice over.
    formats::read_csv_file(std::move(file), limits, [&](formats::CsvRecord&& record) {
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
            if (auto whole = whole_number(v)) return *whole;
            return v;
        }
        case CellKind::text:
        case CellKind::error: return std::string(cell.text);
        case CellKind::boolean: return cell.boolean();
        case CellKind::empty:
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

ChosenTable choose_table_file(platform::Dialogs& dialogs, const std::optional<std::string>& file_path) {
    ChosenTable out;
    auto refuse = [&out](const std::string& text) {
        out.answer = core::reply_error_text(text);
        return std::move(out);
    };
    std::string path;
    if (file_path && !file_path->empty()) {
        path = *file_path;
    } else {
        platform::OpenRequest request;
        request.title = "选择新品任务计划表（.xlsx / .csv）";
        request.filters = {{"表格文件", {"xlsx", "xls", "csv"}}};
        auto chosen = dialogs.open(request);
        if (!chosen && dialogs.refusal()) return refuse(*dialogs.refusal());
        if (!chosen) {
            out.answer = core::JsonText{core::to_json_text(json{{"canceled", true}, {"ok", false}})};
            return out;
        }
        path = core::utf8_lossy(chosen->string());
    }
    // The system would open the path only up to a NUL, whatever extension follows it.
    if (path.find('\0') != std::string::npos) return refuse("解析失败: 文件路径无效");
    const std::string lower = core::ascii_lower(path);
    if (!lower.ends_with(".xlsx") && !lower.ends_with(".xls") && !lower.ends_with(".csv")) {
        return refuse("仅支持 .xlsx / .xls / .csv 文件");
    }
    // A FIFO or a device would hold the caller until someone writes to it, or forever.
    out.file = core::open_regular_file(path);
    if (out.file.open_error == ENOENT) return refuse("文件不存在：" + path);
    if (out.file.open_error) return refuse("无法打开文件：" + path + "（" + core::os_error_text(out.file.open_error) + "）");
    if (!out.file.fd) return refuse("解析失败: 不是普通文件");
    out.name = std::filesystem::path(path).filename().string();
    out.csv = lower.ends_with(".csv");
    return out;
}

core::JsonText parse_table_file(ChosenTable&& chosen, const formats::ReadLimits& limits) {
    // Read through the descriptor just judged, never opened again by its name.
    RowsText rows(chosen.name);
    try {
        if (chosen.csv) add_csv_rows(std::move(chosen.file), limits, rows);
        else add_workbook_rows(std::move(chosen.file), limits, rows);
    } catch (const formats::FormatError& e) {
        return core::reply_error_text(std::string("解析失败: ") + e.what());
    }
    if (rows.empty()) return core::reply_error_text("表格为空");
    return rows.finish();
}

core::JsonText import_parse_file(platform::Dialogs& dialogs, const std::optional<std::string>& file_path,
                                 const formats::ReadLimits& limits) {
    ChosenTable chosen = choose_table_file(dialogs, file_path);
    if (chosen.answer) return std::move(*chosen.answer);
    return parse_table_file(std::move(chosen), limits);
}

}  // namespace quorin::records
