#include "plugin_engine/workbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/atomic_file.hpp"
#include "core/locale.hpp"
#include "core/text.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_engine/values.hpp"

namespace quorin::plugin_engine {

namespace fs = std::filesystem;

namespace {


using core::text_or;
using core::text_or_empty;

std::string fold_case(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))).foldCase().toUTF8String(out);
    return out;
}

std::string lower_case(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

std::string sanitize_sheet_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos) c = '_';
    return out;
}

std::string column_letters(std::size_t p) {
    std::string out(1, char('A' + p % 26));
    while (p >= 26) {
        p = p / 26 - 1;
        out.insert(out.begin(), char('A' + p % 26));
    }
    return out;
}

LetterMap letter_map(const json& columns) {
    LetterMap map;
    if (!columns.is_array()) return map;
    for (std::size_t i = 0; i < columns.size(); ++i) map[text_or_empty(core::member(columns[i], "key"))] = column_letters(i);
    return map;
}

std::string format_cell_text(const json& value, std::string_view kind) {
    double x;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty() || s == kNoValue) return s;
        auto n = text_number(s);
        if (!n) return s;
        x = *n;
    } else if (value.is_null()) {
        return kNoValue;
    } else if (value.is_boolean() || value.is_number()) {
        x = *json_number(value);
    } else {
        return "";
    }
    if (kind == "pct") return plain_number_text(round_half_up(x, 4));
    if (kind == "int") return std::to_string(round_to_int64(x));
    return plain_number_text(round_half_up(x, 2));
}

bool spreadsheet_can_parse(std::string_view expr, std::string_view f, const LetterMap& letters) {
    Formula parsed(expr);
    if (!parsed.ok()) return false;
    // Argument counts the spreadsheet insists on.
    for (const auto& call : parsed.calls()) {
        if (call.name == "IF" && (call.args < 2 || call.args > 3)) return false;
        if (call.name == "ROUND" && call.args != 2) return false;
        if (call.name == "ABS" && call.args != 1) return false;
        if (call.args > 255) return false;
    }
    if (f.find("==") != std::string_view::npos) return false;
    std::set<std::string, std::less<>> columns;
    for (const auto& [key, letter] : letters) columns.insert(letter);
    auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_word = [&](char c) { return (c >= 'a' && c <= 'z') || is_upper(c) || is_digit(c) || c == '_'; };
    for (std::size_t i = 0; i < f.size();) {
        const char c = f[i];
        if (std::string_view(" +-*/(),<>=").find(c) != std::string_view::npos) { ++i; continue; }
        if (is_digit(c) || c == '.') {
            std::size_t j = i, points = 0;
            while (j < f.size() && (is_digit(f[j]) || f[j] == '.')) points += f[j++] == '.';
            if (points > 1 || (j < f.size() && is_word(f[j]))) return false;
            i = j;
            continue;
        }
        if (!is_word(c)) return false;  // quotes, braces, "!", characters beyond ASCII
        std::size_t j = i;
        while (j < f.size() && is_word(f[j])) ++j;
        std::string_view word = f.substr(i, j - i);
        i = j;
        if (word == "IF" || word == "ABS" || word == "MAX" || word == "MIN" || word == "ROUND") {
            if (i >= f.size() || f[i] != '(') return false;
            continue;
        }
        // A cell reference to one of the sheet's columns.
        std::size_t k = 0;
        while (k < word.size() && is_upper(word[k])) ++k;
        if (k == 0 || k == word.size() || !columns.count(word.substr(0, k))) return false;
        for (std::size_t d = k; d < word.size(); ++d)
            if (!is_digit(word[d])) return false;
    }
    return true;
}

// ------------------------------------------------------------------ the sheet writer

namespace {

// The workbook writer's refusal as a Chinese sentence, its own text kept in brackets.
std::string writer_error_text(lxw_error e) {
    switch (e) {
        case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
            return "单元格文字超过 Excel 的上限 32,767 个字符（String exceeds Excel's limit of 32,767 characters.）";
        case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
            return "行或列超出 Excel 的范围 1,048,576 行 × 16,384 列（Row or column exceeds Excel's allowed limits (1,048,576 x "
                   "16,384).）";
        default: break;
    }
    std::string what;
    switch (e) {
        case LXW_ERROR_MEMORY_MALLOC_FAILED: what = "内存不足"; break;
        case LXW_ERROR_CREATING_XLSX_FILE: what = "无法创建 xlsx 文件"; break;
        case LXW_ERROR_CREATING_TMPFILE: what = "无法创建临时文件"; break;
        case LXW_ERROR_READING_TMPFILE: what = "无法读取临时文件"; break;
        case LXW_ERROR_ZIP_FILE_OPERATION:
        case LXW_ERROR_ZIP_PARAMETER_ERROR:
        case LXW_ERROR_ZIP_BAD_ZIP_FILE:
        case LXW_ERROR_ZIP_INTERNAL_ERROR:
        case LXW_ERROR_ZIP_FILE_ADD:
        case LXW_ERROR_ZIP_CLOSE: what = "写入 xlsx 压缩包失败"; break;
        case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED: what = "工作表名超过 31 个字符"; break;
        case LXW_ERROR_INVALID_SHEETNAME_CHARACTER: what = "工作表名含有不允许的字符 [ ] : * ? / \\"; break;
        case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE: what = "工作表名不能以单引号开头或结尾"; break;
        case LXW_ERROR_SHEETNAME_ALREADY_USED: what = "工作表名重复"; break;
        case LXW_ERROR_32_STRING_LENGTH_EXCEEDED:
        case LXW_ERROR_128_STRING_LENGTH_EXCEEDED:
        case LXW_ERROR_255_STRING_LENGTH_EXCEEDED: what = "文字超过 Excel 允许的长度"; break;
        default: what = "Excel 文件写入出错"; break;
    }
    return what + "（" + lxw_strerror(e) + "）";
}

// A workbook that could not be saved at `path`: what the system refused, said of the folder
// or the file. `err` is the system's error number, `detail` its text.
std::string save_failure_text(const fs::path& path, int err, const std::string& detail) {
    const std::string folder = (path.has_parent_path() ? path.parent_path() : fs::path(".")).string();
    switch (err) {
        case ENOENT: return "目标文件夹不存在：" + folder;
        case ENOTDIR: return "目标路径中有一段不是文件夹：" + folder;
        case EACCES:
        case EPERM: return "没有权限在该文件夹中保存文件：" + folder;
        case EROFS: return "目标位置只读，无法保存：" + folder;
        case ENOSPC: return "磁盘空间不足，无法保存：" + path.string();
        case ENAMETOOLONG: return "文件名或路径过长，无法保存：" + path.string();
        case EISDIR: return "目标是一个文件夹，无法保存为文件：" + path.string();
        default: return "无法保存文件 " + path.string() + "：" + detail;
    }
}

enum class Style { title, header, cell, total, subtotal };

// The workbook's formats: the five row styles, each with or without a number format.
class Styles {
public:
    explicit Styles(lxw_workbook* wb) : wb_(wb) {}
    lxw_format* get(Style s, const char* num_format = nullptr) {
        auto key = std::make_pair(int(s), std::string(num_format ? num_format : ""));
        auto it = made_.find(key);
        if (it != made_.end()) return it->second;
        lxw_format* f = workbook_add_format(wb_);
        switch (s) {
            case Style::title:
                format_set_bold(f);
                format_set_font_color(f, 0xFFFFFF);
                format_set_font_size(f, 12);
                format_set_pattern(f, LXW_PATTERN_SOLID);
                format_set_bg_color(f, 0x2563EB);
                break;
            case Style::header: fill(f, true, 0x1E3A8A, 0xEEF2FF); break;
            case Style::cell: fill(f, false, 0, 0); break;
            case Style::total: fill(f, true, 0x1E3A8A, 0xE8F0FE); break;
            case Style::subtotal: fill(f, true, 0x374151, 0xF5F7FA); break;
        }
        if (num_format) format_set_num_format(f, num_format);
        made_.emplace(key, f);
        return f;
    }

private:
    static void fill(lxw_format* f, bool bold, lxw_color_t font, lxw_color_t bg) {
        if (bold) {
            format_set_bold(f);
            format_set_font_color(f, font);
        }
        format_set_font_size(f, 11);
        if (bg) {
            format_set_pattern(f, LXW_PATTERN_SOLID);
            format_set_bg_color(f, bg);
        }
        format_set_border(f, LXW_BORDER_THIN);
        format_set_border_color(f, 0xD8DEE7);
        format_set_align(f, LXW_ALIGN_CENTER);
        format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    }
    lxw_workbook* wb_;
    std::map<std::pair<int, std::string>, lxw_format*> made_;
};

struct Col {
    std::string key, kind, expr;
    bool custom = false;
    bool counts_reach_rows = false;  // the report's customer count: its total is a value
    // A plan column (task, target): a dealer without a plan holds 0, which the cell shows
    // as "—" like the preview, while formulas over it still read a number.
    bool plan = false;
    const json* spec = nullptr;
    // The expression, when the column's cells may become formulas.
    std::optional<Formula> formula;
    std::vector<std::size_t> refs;  // the column each referenced field is written to
    bool live = false;              // its formulas show the engine's values on every row
    // Its total row formula shows the engine's total. A change rate's total compares only
    // the dealers that have both figures, which a formula over the column sums does not, so
    // that total is written as its value while the dealers' rows keep their formulas.
    bool total_live = true;
};

// Amounts as the preview prints them: group separators and two decimals ("79,584.00").
constexpr const char* kAmountFormat = "#,##0.00";

// A change rate carries its sign, as the preview shows it ("+14.6%").
bool signed_rate(const std::string& key) { return key == "mom" || key == "yoy"; }

// A plan of 0 reads "—" (no plan), as the preview and the achievement view show it.
constexpr const char* kPlanFormat = "#,##0.00;-#,##0.00;\"\u2014\"";

const char* num_format_of(const std::string& kind, const std::string& key = {}, bool plan = false) {
    if (plan) return kPlanFormat;
    if (kind == "pct") return signed_rate(key) ? "+0.0%;-0.0%" : "0.0%";
    if (kind == "int") return "#,##0";
    if (kind == "text") return nullptr;
    return kAmountFormat;
}

double rounded(double x, const std::string& kind) {
    if (kind == "pct") return round_half_up(x, 4);
    if (kind == "int") return std::round(x);
    return round_half_up(x, 2);
}

bool has_no_value(const json* v) {
    return !v || v->is_null() || (v->is_string() && (v->get_ref<const std::string&>().empty() ||
                                                     v->get_ref<const std::string&>() == kNoValue));
}

// What a number shows under the column's number format, as a whole count of its last digit:
// a percent is its value times 100 with one decimal, an amount has two, a whole number none.
// Both the preview and the report's values round half up as the decimal value reads.
std::optional<double> shown_units(double y, const std::string& kind) {
    const int decimals = kind == "pct" ? 1 : kind == "int" ? 0 : 2;
    if (kind == "pct") y *= 100;
    if (!std::isfinite(y) || std::fabs(y) >= 1e15) return std::nullopt;
    return std::round(round_half_up(y, decimals) * std::pow(10.0, decimals));
}

// Whether a formula cell's result, as the spreadsheet computes it, shows what the engine
// computed for that cell (`v`, the preview's value).
bool shows_engine_value(const SheetValue& result, const json* v, const std::string& kind) {
    switch (result.kind) {
        case SheetValue::Kind::number: {
            if (kind == "text" || has_no_value(v)) return false;
            auto y = json_number(*v);
            if (!y || !std::isfinite(result.number)) return false;
            auto preview = shown_units(*y, kind), sheet = shown_units(result.number, kind);
            return preview && sheet && *preview == *sheet;
        }
        case SheetValue::Kind::text:
            if (result.text.empty()) return has_no_value(v) && kind != "pct";
            if (result.text == kNoValue) return has_no_value(v);
            return v && v->is_string() && v->get_ref<const std::string&>() == result.text;
        default: return false;  // TRUE/FALSE, blanks, errors and what is not known
    }
}

// The guarded formulas' results: an error shows "—" (a percent column also shows "—" for
// an empty result); a formula that ends on an empty cell shows 0.
SheetValue guard_result(SheetValue e, const std::string& kind) {
    using K = SheetValue::Kind;
    if (e.kind == K::unknown) return e;
    if (kind == "pct") {
        if (e.kind == K::error || e.kind == K::blank || (e.kind == K::text && e.text.empty())) return SheetValue::str(kNoValue);
    } else {
        if (e.kind == K::error) return SheetValue::str(kNoValue);
        if (e.kind == K::blank) return SheetValue::num(0);
    }
    e.ref = false;
    return e;
}

class SheetWriter {
public:
    SheetWriter(lxw_worksheet* ws, Styles& styles) : ws_(ws), st_(styles) {}

    // Returns the first refusal of the workbook writer.
    std::optional<std::string> write(const json& spec, std::string_view label) {
        const json& columns = spec.is_object() && spec.contains("columns") && spec["columns"].is_array()
                                  ? spec["columns"]
                                  : empty_;
        if (columns.empty()) return std::nullopt;
        for (const json& c : columns) {
            Col col;
            col.key = text_or_empty(core::member(c, "key"));
            col.kind = text_or(core::member(c, "kind"), "num");
            col.expr = text_or_empty(core::member(c, "expr"));
            col.custom = c.is_object() && c.contains("custom") && c["custom"] == true;
            col.counts_reach_rows = !col.custom && col.key == "customerCount" && text_or_empty(core::member(c, "aggr")) == "sum";
            col.plan = !col.custom && col.kind == "num" && (col.key == "task" || col.key == "target");
            col.spec = &c;
            cols_.push_back(std::move(col));
        }
        letters_ = letter_map(columns);
        for (std::size_t c = 0; c < cols_.size(); ++c) column_of_[cols_[c].key] = c;
        for (auto& col : cols_) prepare_formula(col);
        const std::string name = text_or(core::member(spec, "name"), "Sheet");
        // A sheet whose rows are not the period's own names what they cover instead.
        const std::string period = core::non_empty_text_or(core::member(spec, "periodText"),
                                                           label.empty() ? std::string("全部") : std::string(label));
        const std::string title = "每日周报 · " + name + "（" + period + "）单位：万元";
        const lxw_col_t last = lxw_col_t(cols_.size() - 1);

        worksheet_freeze_panes(ws_, 2, 0);
        // A single column has nothing to merge the title across.
        if (cols_.size() > 1) check(worksheet_merge_range(ws_, 0, 0, 0, last, title.c_str(), st_.get(Style::title)));
        else check(worksheet_write_string(ws_, 0, 0, title.c_str(), st_.get(Style::title)));
        check(worksheet_set_row_pixels(ws_, 0, 35, nullptr));
        check(worksheet_set_row_pixels(ws_, 1, 29, nullptr));
        for (std::size_t c = 0; c < cols_.size(); ++c)
            check(text(2, c, text_or_empty(core::member(*cols_[c].spec, "name")), st_.get(Style::header)));
        if (error_) return error_;

        static const json no_rows = json::array();
        rows_ = spec.contains("rows") && spec["rows"].is_array() ? &spec["rows"] : &no_rows;
        const std::size_t n = rows_->size();
        has_total_ = spec.contains("totalRow");
        total_ = has_total_ ? &spec["totalRow"] : nullptr;
        decide_formulas();

        for (std::size_t i = 0; i < n && !error_; ++i) data_row(i);
        std::size_t next = n + 3;
        if (has_total_ && !error_) total_row(next++);
        if (spec.contains("subtotalRows") && spec["subtotalRows"].is_array())
            for (const json& s : spec["subtotalRows"]) {
                if (error_) break;
                subtotal_row(s, next++);
            }
        if (n == 0 && !error_) {
            std::string empty = text_or(core::member(spec, "emptyText"), "当前期间暂无数据");
            check(text(3, 0, empty, st_.get(Style::cell)));
        }
        for (std::size_t c = 0; c < cols_.size() && !error_; ++c) {
            const Col& col = cols_[c];
            double width = col.kind == "pct" ? 9
                           : col.kind == "text"
                               ? (col.key == "dealer" || col.key == "material" || col.key == "customer" ||
                                          col.key == "groupName"
                                      ? 30
                                      : 14)
                               : 10;
            check(worksheet_set_column(ws_, lxw_col_t(c), lxw_col_t(c), width, nullptr));
        }
        return error_;
    }

private:
    static inline const json empty_ = json::array();
    lxw_worksheet* ws_;
    Styles& st_;
    std::vector<Col> cols_;
    LetterMap letters_;
    std::map<std::string, std::size_t> column_of_;  // key to column; a later column wins
    std::optional<std::string> error_;
    const json* rows_ = nullptr;
    bool has_total_ = false;
    const json* total_ = nullptr;
    // What each data cell and each total cell holds once the spreadsheet has calculated.
    std::vector<std::vector<SheetValue>> data_;
    std::vector<SheetValue> total_cells_;

    void check(lxw_error e) {
        if (e != LXW_NO_ERROR && !error_) error_ = writer_error_text(e);
    }
    // Rows and columns are counted from 1 and 0 here; the writer counts rows from 0.
    lxw_error text(std::size_t row, std::size_t col, const std::string& s, lxw_format* f) {
        if (row - 1 > LXW_ROW_MAX - 1 || col >= LXW_COL_MAX) return LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
        return worksheet_write_string(ws_, lxw_row_t(row - 1), lxw_col_t(col), s.c_str(), f);
    }
    lxw_error number(std::size_t row, std::size_t col, double x, lxw_format* f) {
        if (row - 1 > LXW_ROW_MAX - 1 || col >= LXW_COL_MAX) return LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
        return worksheet_write_number(ws_, lxw_row_t(row - 1), lxw_col_t(col), x, f);
    }
    // A formula with its result as the spreadsheet computes it, typed: a number stays a
    // number (shown through the cell's number format) in a program that does not recalculate.
    lxw_error formula(std::size_t row, std::size_t col, const std::string& f, lxw_format* fmt, const SheetValue& result) {
        if (row - 1 > LXW_ROW_MAX - 1 || col >= LXW_COL_MAX) return LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
        if (result.kind == SheetValue::Kind::number)
            return worksheet_write_formula_num(ws_, lxw_row_t(row - 1), lxw_col_t(col), f.c_str(), fmt, result.number);
        return worksheet_write_formula_str(ws_, lxw_row_t(row - 1), lxw_col_t(col), f.c_str(), fmt, result.text.c_str());
    }

    static const json* member(const json& row, const std::string& key) {
        if (!row.is_object()) return nullptr;
        auto it = row.find(key);
        return it == row.end() ? nullptr : &*it;
    }
    const json* data_value(std::size_t i, std::size_t c) const { return member((*rows_)[i], cols_[c].key); }
    const json* total_value(std::size_t c) const { return total_ ? member(*total_, cols_[c].key) : nullptr; }

    // ---------------------------------------------------------------- what cells hold

    // The plain value of a cell by kind, as the value pass writes it.
    SheetValue value_model(std::size_t c, const json* v) const {
        const Col& col = cols_[c];
        // A cell without a value shows "—" as the preview does, never an empty cell.
        if (col.kind == "text") {
            if (has_no_value(v)) return SheetValue::str(kNoValue);
            std::string t = value_text(*v);
            return t.empty() ? SheetValue::str(kNoValue) : SheetValue::str(std::move(t));
        }
        std::optional<double> x = has_no_value(v) ? std::nullopt : json_number(*v);
        if (!x && col.plan && v && v->is_string() && v->get_ref<const std::string&>() == kNoValue) x = 0.0;
        if (x) return SheetValue::num(rounded(*x, col.kind));
        // A figure of a month the portal failed to give says so in place of a number.
        if (auto t = failure_text(v)) return SheetValue::str(*t);
        return SheetValue::str(kNoValue);
    }
    // A total or subtotal cell written as its own value: a sum that lacks failed months
    // says so, and a summed column whose rows have no value shows "—".
    SheetValue own_model(std::size_t c, const json* v) const {
        if (auto t = failure_text(v)) return SheetValue::str(*t);
        if (summed_without_value(c, v)) return SheetValue::str(kNoValue);
        auto x = has_no_value(v) ? std::nullopt : json_number(*v);
        if (x) return SheetValue::num(rounded(*x, cols_[c].kind == "int" ? "int" : "num"));
        return SheetValue::str(kNoValue);
    }
    static std::optional<std::string> failure_text(const json* v) {
        if (!v || !v->is_string() || !fetch_failure_text(v->get_ref<const std::string&>())) return std::nullopt;
        return v->get<std::string>();
    }
    bool summed_without_value(std::size_t c, const json* v) const {
        const Col& col = cols_[c];
        return !col.custom && (col.kind == "num" || col.kind == "int") && v && v->is_string() &&
               v->get_ref<const std::string&>() == kNoValue;
    }
    // A total the engine gave as a text instead of a sum.
    bool total_is_text(std::size_t c) const {
        const json* v = total_value(c);
        return failure_text(v) || summed_without_value(c, v);
    }
    // SUM over data rows first..last (sheet rows): numbers count, texts and blanks do not.
    SheetValue sum_model(std::size_t c, std::size_t first, std::size_t last) const {
        double sum = 0;
        for (std::size_t r = std::max<std::size_t>(first, 3); r <= last && r - 3 < data_.size(); ++r)
            if (data_[r - 3][c].kind == SheetValue::Kind::number) sum += data_[r - 3][c].number;
        return SheetValue::num(sum);
    }

    bool sums_in_total(std::size_t c) const {
        const Col& col = cols_[c];
        return col.kind != "text" && col.kind != "pct" && !col.custom && !col.counts_reach_rows && !data_.empty() &&
               !total_is_text(c);
    }
    // The total row writes the column's own expression (translated for that row).
    bool expression_in_total(std::size_t c) const {
        const Col& col = cols_[c];
        return col.formula && !data_.empty() && (col.kind == "pct" || (col.custom && col.kind != "text"));
    }
    // The total cell is the column's expression over the total row, live.
    bool total_formula(std::size_t c) const { return cols_[c].live && cols_[c].total_live && expression_in_total(c); }
    SheetValue total_model_as_value(std::size_t c) const {
        const Col& col = cols_[c];
        if (col.kind == "text") {
            // The label in the first text column; the other text columns have no total.
            for (std::size_t k = 0; k < c; ++k)
                if (cols_[k].kind == "text") return SheetValue::str(kNoValue);
            return SheetValue::str("合计");
        }
        if (col.kind == "pct") return value_model(c, total_value(c));
        if (sums_in_total(c)) return sum_model(c, 3, data_.size() + 2);
        return own_model(c, total_value(c));
    }

    // ---------------------------------------------------------------- live formulas

    // A column's cells may become formulas when its expression refers to the sheet's columns
    // only and the spreadsheet can read its translation.
    void prepare_formula(Col& col) const {
        if (!column_formula(*col.spec, letters_)) return;
        std::string probe = expr_to_excel_formula(col.expr, 3, letters_);
        if (!spreadsheet_can_parse(col.expr, probe, letters_)) return;
        Formula f(col.expr);
        std::vector<std::size_t> refs;
        for (const auto& field : f.fields()) {
            auto it = column_of_.find(field);
            if (it == column_of_.end()) return;
            refs.push_back(it->second);
        }
        col.formula = std::move(f);
        col.refs = std::move(refs);
    }

    SheetValue evaluate(const Col& col, const std::vector<SheetValue>& row_cells) const {
        std::vector<SheetValue> args;
        args.reserve(col.refs.size());
        for (std::size_t r : col.refs) args.push_back(row_cells[r]);
        return guard_result(col.formula->run_in_sheet(args.data()), col.kind);
    }

    // Which formula columns go live: those whose formulas give, on every data row and on the
    // total row, what the engine computed there. A formula that refers to formula columns is
    // judged once those are settled; formulas that refer to each other in a ring are not
    // written. Every column's cells then hold their final results for the formulas that
    // refer to them and for the sums.
    void decide_formulas() {
        const std::size_t n = rows_->size(), m = cols_.size();
        data_.assign(n, std::vector<SheetValue>(m));
        total_cells_.assign(m, SheetValue::blank());
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < m; ++c) data_[i][c] = value_model(c, data_value(i, c));
        std::vector<bool> settled(m);
        auto settle = [&](std::size_t c) {
            settled[c] = true;
            if (has_total_ && !(total_formula(c))) total_cells_[c] = total_model_as_value(c);
        };
        for (std::size_t c = 0; c < m; ++c)
            if (!cols_[c].formula || n == 0) settle(c);
        for (bool progress = true; progress;) {
            progress = false;
            for (std::size_t c = 0; c < m; ++c) {
                if (settled[c]) continue;
                Col& col = cols_[c];
                bool ready = true;
                for (std::size_t r : col.refs) ready = ready && settled[r] && r != c;
                if (!ready) continue;
                std::vector<SheetValue> results;
                bool live = true;
                for (std::size_t i = 0; i < n && live; ++i) {
                    results.push_back(evaluate(col, data_[i]));
                    live = shows_engine_value(results.back(), data_value(i, c), col.kind);
                }
                SheetValue total_result;
                if (live && has_total_ && expression_in_total(c)) {
                    total_result = evaluate(col, total_cells_);
                    col.total_live = shows_engine_value(total_result, total_value(c), col.kind);
                }
                col.live = live;
                if (live) {
                    for (std::size_t i = 0; i < n; ++i) data_[i][c] = results[i];
                    if (has_total_ && total_formula(c)) total_cells_[c] = total_result;
                }
                settle(c);
                progress = true;
            }
        }
        for (std::size_t c = 0; c < m; ++c)
            if (!settled[c]) settle(c);  // a ring of references: written as values
    }

    // An error in the expression (a figure without a value among its operands) shows "—",
    // as the preview shows a figure it could not compute.
    static std::string guarded(const std::string& e) { return "IF(ISERROR(" + e + "),\"" + std::string(kNoValue) + "\"," + e + ")"; }
    // An error in the expression (a division by zero among them) shows "—", as does an
    // empty result; IFERROR catches the error wherever it arises.
    static std::string guarded_pct(const std::string& e) {
        return std::string("IFERROR(IF(") + e + "=\"\",\"" + kNoValue + "\"," + e + "),\"" + kNoValue + "\")";
    }
    std::string column_sum(const Col& col, std::size_t first, std::size_t last) const {
        const std::string& l = letters_.at(col.key);
        return "SUM(" + l + std::to_string(first) + ":" + l + std::to_string(last) + ")";
    }
    std::string translated(const Col& col, std::size_t r) const {
        return expr_to_excel_formula(col.expr, std::int64_t(r), letters_);
    }

    // ---------------------------------------------------------------- writing

    void write_value(std::size_t r, std::size_t c, const SheetValue& v, lxw_format* f) {
        if (v.kind == SheetValue::Kind::number) check(number(r, c, v.number, f));
        else check(text(r, c, v.kind == SheetValue::Kind::text ? v.text : std::string(), f));
    }

    void data_row(std::size_t i) {
        const std::size_t r = i + 3;
        for (std::size_t c = 0; c < cols_.size(); ++c) {
            const Col& col = cols_[c];
            lxw_format* fmt = st_.get(Style::cell, num_format_of(col.kind, col.key, col.plan));
            if (col.live) {
                std::string f = translated(col, r);
                check(formula(r, c, col.kind == "pct" ? guarded_pct(f) : guarded(f), fmt, data_[i][c]));
            } else {
                write_value(r, c, data_[i][c], fmt);
            }
        }
    }

    void total_row(std::size_t t) {
        const std::size_t n = data_.size();
        for (std::size_t c = 0; c < cols_.size(); ++c) {
            const Col& col = cols_[c];
            const SheetValue& cell = total_cells_[c];
            if (col.kind == "text") {
                check(text(t, c, cell.text, st_.get(Style::total)));
            } else if (col.kind == "pct") {
                lxw_format* fmt = st_.get(Style::total, num_format_of(col.kind, col.key));
                if (total_formula(c)) check(formula(t, c, guarded_pct(translated(col, t)), fmt, cell));
                else write_value(t, c, cell, fmt);
            } else {
                lxw_format* fmt = st_.get(Style::total, col.plan ? kPlanFormat : num_format_of(col.kind == "int" ? "int" : "num"));
                // A custom column is its expression over the total row, never a sum.
                if (total_formula(c)) check(formula(t, c, guarded(translated(col, t)), fmt, cell));
                else if (sums_in_total(c)) check(formula(t, c, column_sum(col, 3, n + 2), fmt, cell));
                else write_value(t, c, cell, fmt);
            }
        }
    }

    static std::optional<std::pair<std::size_t, std::size_t>> range_of(const json& s) {
        if (!s.is_object() || !s.contains("__range")) return std::nullopt;
        const json& r = s["__range"];
        // A range needs both ends; one end alone covers nothing.
        if (!r.is_array() || r.size() < 2) return std::nullopt;
        auto end = [](const json& e) -> std::size_t {
            if (e.is_number_unsigned()) return std::size_t(e.get<std::uint64_t>());
            if (e.is_number_integer() && e.get<std::int64_t>() >= 0) return std::size_t(e.get<std::int64_t>());
            return 0;
        };
        return std::make_pair(end(r[0]) + 3, end(r[1]) + 2);
    }

    // What a subtotal cell of a number column holds.
    SheetValue subtotal_model(std::size_t c, const json& s, const std::optional<std::pair<std::size_t, std::size_t>>& range) const {
        const Col& col = cols_[c];
        if (col.kind == "text") {
            // the group and "小计", then no figure in the other text columns, as the preview
            std::string shown = c == 0 ? text_or_empty(core::member(s, "groupName")) : c == 1 ? "小计" : kNoValue;
            return shown.empty() ? SheetValue::blank() : SheetValue::str(shown);
        }
        if (col.kind == "pct") return value_model(c, member(s, col.key));
        if (col.custom) return SheetValue::str(kNoValue);
        if (range && !failure_text(member(s, col.key))) return sum_model(c, range->first, range->second);
        return own_model(c, member(s, col.key));
    }

    // IF(OR(goal=0,ISERROR(actual/goal)),"—",actual/goal) over the subtotal row's cells.
    static SheetValue group_rate(const SheetValue& goal, const SheetValue& actual) {
        using K = SheetValue::Kind;
        auto as_number = [](const SheetValue& v) -> std::optional<double> {
            if (v.kind == K::number) return v.number;
            if (v.kind == K::blank) return 0.0;
            return std::nullopt;  // "—" and other texts: an error in the division
        };
        auto g = as_number(goal), a = as_number(actual);
        if (!g || !a || *g == 0) return SheetValue::str(kNoValue);
        return SheetValue::num(*a / *g);
    }

    void subtotal_row(const json& s, std::size_t q) {
        auto range = range_of(s);
        for (std::size_t c = 0; c < cols_.size(); ++c) {
            const Col& col = cols_[c];
            SheetValue cell = subtotal_model(c, s, range);
            if (col.kind == "text") {
                check(text(q, c, cell.text, st_.get(Style::subtotal)));
            } else if (col.kind == "pct") {
                lxw_format* fmt = st_.get(Style::subtotal, "0.0%");
                bool rate = !col.custom && col.key == "rate" && letters_.count("goal") && letters_.count("actual") && range;
                if (rate) {
                    const std::string g = letters_.at("goal") + std::to_string(q);
                    const std::string a = letters_.at("actual") + std::to_string(q);
                    std::string f = "IF(OR(" + g + "=0,ISERROR(" + a + "/" + g + ")),\"" + kNoValue + "\"," + a + "/" + g + ")";
                    SheetValue result = group_rate(subtotal_model(column_of_.at("goal"), s, range),
                                                   subtotal_model(column_of_.at("actual"), s, range));
                    check(formula(q, c, f, fmt, result));
                } else {
                    write_value(q, c, cell, fmt);
                }
            } else {
                lxw_format* fmt = st_.get(Style::subtotal, num_format_of(col.kind == "int" ? "int" : "num"));
                if (!col.custom && range && !failure_text(member(s, col.key)))
                    check(formula(q, c, column_sum(col, range->first, range->second), fmt, cell));
                else write_value(q, c, cell, fmt);
            }
        }
    }
};

// Worksheet names: cleaned, cut to 31 characters, "Sheet" when nothing is left, and made
// unique regardless of letter case with " (2)", " (3)", …
std::string worksheet_name(const json& spec, std::set<std::string>& used) {
    std::string given = text_or(core::member(spec, "name"), "Sheet");
    std::string name(utf8_prefix(sanitize_sheet_name(given), 31));
    if (name.empty()) name = "Sheet";
    std::string unique = name;
    for (int n = 2; used.count(fold_case(unique)); ++n) {
        std::string suffix = " (" + std::to_string(n) + ")";
        unique = std::string(utf8_prefix(name, 31 - suffix.size())) + suffix;
    }
    used.insert(fold_case(unique));
    return unique;
}

// The Linux stand-in for a workbook held open by a spreadsheet program: the lock file that
// LibreOffice keeps beside a document it is editing.
bool held_open_by_spreadsheet(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path.parent_path() / (".~lock." + path.filename().string() + "#"), ec);
}

}  // namespace

std::optional<WorkbookError> build_workbook(const json& sheets, std::string_view label, const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A writer killed part-way leaves its hidden file; the next export of the same report
    // clears those. The process id in the name tells a dead writer's file from a live one.
    core::remove_stale_temps(folder, "." + path.filename().string() + ".");
    core::AtomicFile out(path);
    if (!out.ok()) return WorkbookError{save_failure_text(path, out.error_code(), out.error()), out.error_code()};
    // A report is an ordinary document, not a secret: readable like any file the user saves.
    ::fchmod(out.fd(), 0644);

    // The writer prints numbers, widths and margins with the C library.
    core::CNumbersOnThisThread c_numbers;
    lxw_workbook* wb = workbook_new(out.temp_path().c_str());
    if (!wb) return WorkbookError{writer_error_text(LXW_ERROR_MEMORY_MALLOC_FAILED), 0};
    Styles styles(wb);
    std::set<std::string> used;
    std::optional<WorkbookError> failure;
    if (sheets.is_array()) {
        for (const json& spec : sheets) {
            std::string name = worksheet_name(spec, used);
            if (name.front() == '\'' || name.back() == '\'') {
                failure = WorkbookError{"工作表名「" + name + "」不能以单引号开头或结尾（Worksheet name '" + name +
                                            "' cannot start or end with an apostrophe.）",
                                        0};
                break;
            }
            if (lxw_error e = workbook_validate_sheet_name(wb, name.c_str()); e != LXW_NO_ERROR) {
                failure = WorkbookError{"工作表名「" + name + "」无效：" + writer_error_text(e), 0};
                break;
            }
            lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
            if (!ws) {
                failure = WorkbookError{writer_error_text(LXW_ERROR_MEMORY_MALLOC_FAILED), 0};
                break;
            }
            if (auto e = SheetWriter(ws, styles).write(spec, label)) {
                failure = WorkbookError{"写入 Sheet「" + text_or(core::member(spec, "name"), "Sheet") + "」失败：" + *e, 0};
                break;
            }
        }
    }
    if (failure) {
        // Nothing reaches the disk: the workbook is dropped unsaved.
        workbook_close(wb);
        return failure;
    }
    if (held_open_by_spreadsheet(path)) {
        workbook_close(wb);
        return WorkbookError{"文件被占用，表格程序正打开着它：" + path.string(), 0};
    }
    errno = 0;
    if (lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) {
        // Said of the file the user chose (the writer only knows the hidden one), with the
        // system's reason after it rather than the writer's guess at one.
        const int err = errno;
        if (!err) return WorkbookError{"无法保存文件 " + path.string() + "：" + writer_error_text(e), 0};
        const std::string words = core::os_error_text(err);
        std::string text = save_failure_text(path, err, words);
        if (!text.ends_with(words)) text += "（" + words + "）";
        return WorkbookError{text, err};
    }
    if (!out.commit()) return WorkbookError{save_failure_text(path, out.error_code(), out.error()), out.error_code()};
    return std::nullopt;
}

bool is_lock_message(std::string_view message) {
    std::string lower = lower_case(message);
    return lower.find("denied") != std::string::npos || lower.find("locked") != std::string::npos ||
           lower.find("占用") != std::string::npos;
}

ExportResult export_with_retry(const fs::path& path, const WorkbookSave& save) {
    // A refusal of the operating system itself (no right to write there, a read-only file
    // system) does not go away under another name: it answers at once.
    auto final_refusal = [](const WorkbookError& e) {
        return e.os_error == EACCES || e.os_error == EPERM || e.os_error == EROFS || !is_lock_message(e.text);
    };
    auto first = save(path);
    if (!first) return {path, ""};
    if (final_refusal(*first)) return {{}, first->text};
    std::string chosen = path.string();
    const bool xlsx = chosen.size() >= 5 && core::ascii_lower(chosen.substr(chosen.size() - 5)) == ".xlsx";
    for (int i = 1; i <= 9; ++i) {
        fs::path next = xlsx ? chosen.substr(0, chosen.size() - 5) + " (" + std::to_string(i) + ").xlsx"
                             : chosen + " (" + std::to_string(i) + ")";
        auto e = save(next);
        if (!e) return {next, ""};
        if (final_refusal(*e)) return {{}, e->text};
    }
    return {{}, "文件被占用，请关闭正在打开的 Excel 后重试：" + chosen};
}

ExportResult export_workbook(const json& sheets, std::string_view period, const fs::path& path) {
    return export_with_retry(path, [&](const fs::path& p) { return build_workbook(sheets, period, p); });
}

}  // namespace quorin::plugin_engine
