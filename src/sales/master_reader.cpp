#include "sales/master_reader.hpp"

#include <malloc.h>

#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "core/text.hpp"
#include "formats/xlsx_reader.hpp"
#include "sales/master_writer.hpp"

namespace quorin::sales {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFields = 12;
constexpr std::array<const char*, kFields> kHeaderTexts = {"期间",     "区域",           "客户",         "物料编码",
                                                           "物料描述", "产品系列",       "不含赠数量(EA)", "赠品数量(EA)",
                                                           "净重(KG)", "含税收入",       "税额",         "不含税收入"};
constexpr std::array<const char*, kFields> kKeys = {"period",       "region",       "customer",       "materialCode",
                                                    "materialName", "productSeries", "qtyEA",          "qtyGiftEA",
                                                    "qtyNetWeight", "taxableRevenue", "tax",            "netRevenue"};
constexpr std::size_t kFirstNumberField = 6;

// What one cell gives: a text, and a number only for numeric cells. Dates, booleans,
// errors and ISO date texts give neither.
struct CellValue {
    std::string text;
    std::optional<double> number;
};

CellValue cell_value(const formats::Cell& cell) {
    switch (cell.kind) {
        case formats::CellKind::number:
            if (cell.date_format) return {};
            return {formats::plain_number_text(cell.number), cell.number};
        case formats::CellKind::text: {
            std::string_view t = core::trim_ws(cell.text);
            return {core::is_valid_utf8(t) ? std::string(t) : core::utf8_lossy(t), std::nullopt};
        }
        default:
            return {};
    }
}

bool is_summary_text(const std::string& text) {
    return text.find("合计") != std::string::npos || text.find("小计") != std::string::npos ||
           text.find("正在处理") != std::string::npos;
}

}  // namespace

namespace {

core::JsonText failure(const std::string& text) { return {core::to_json_text(core::reply_error(text))}; }

// The rows of the sheet written as the answer's JSON text, one record at a time, exactly as
// {"data": rows, "ok": true, "path": path} would be written whole: held as a tree, each
// small value of a hundred thousand records costs several times its text.
std::string records_text(const formats::Sheet& sheet) {
    // Positions of the twelve headers within a row; a position found in an earlier row
    // stays until a later row overwrites it.
    std::array<std::optional<std::size_t>, kFields> position;
    bool header_found = false;
    std::string text = "{\"data\":[";
    // Room for the longest text the records could take, made once: grown by doubling, the
    // last copy would hold the old and the new buffer at once, half again the answer's size.
    // Pages of it that are never written take no memory.
    std::size_t bound = 64;
    for (std::size_t r = 0; r < sheet.rows(); ++r) {
        bound += 512;  // braces, keys, commas and twelve numbers
        for (std::size_t c = 0; c < sheet.cols(); ++c) bound += 6 * sheet.at(r, c).text.size();  // escaped at worst
    }
    text.reserve(bound);
    bool first = true;
    json record = json::object();
    for (std::size_t f = 0; f < kFields; ++f) record[kKeys[f]] = nullptr;

    for (std::size_t r = 0; r < sheet.rows(); ++r) {
        if (!header_found) {
            for (std::size_t f = 0; f < kFields; ++f) {
                for (std::size_t c = 0; c < sheet.cols(); ++c) {
                    formats::Cell cell = sheet.at(r, c);
                    if (cell.kind == formats::CellKind::text && core::trim_ws(cell.text) == kHeaderTexts[f]) {
                        position[f] = c;
                        break;
                    }
                }
            }
            bool all_known = true;
            for (const auto& p : position) all_known = all_known && p.has_value();
            if (all_known) {
                header_found = true;
                continue;  // the header row is no record
            }
        }

        std::array<CellValue, kFields> values;
        bool any_text = false, summary = false;
        for (std::size_t f = 0; f < kFields; ++f) {
            if (position[f] && *position[f] < sheet.cols()) values[f] = cell_value(sheet.at(r, *position[f]));
            any_text = any_text || !values[f].text.empty();
            summary = summary || is_summary_text(values[f].text);
        }
        if (!any_text || summary) continue;

        // One object reused: its twelve keys stay, only the values change.
        for (std::size_t f = 0; f < kFields; ++f) {
            json& slot = record[kKeys[f]];
            if (f < kFirstNumberField) slot = std::move(values[f].text);
            else slot = values[f].number ? json(*values[f].number) : json(nullptr);
        }
        if (!first) text += ',';
        first = false;
        text += core::to_json_text(record);
    }
    return text;
}

}  // namespace

core::JsonText sales_read_master() {
    const fs::path path = master_path();
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return failure("销售数据总表不存在，请先抓取数据");
    std::string path_text = path.string();
    if (!core::is_valid_utf8(path_text)) path_text = core::utf8_lossy(path_text);

    std::optional<formats::XlsxWorkbook> book;
    try {
        book.emplace(path);
    } catch (const formats::FormatError& e) {
        return failure(std::string("打开总表失败: ") + e.what());
    }
    formats::Sheet sheet;
    try {
        if (book->sheet_names().empty()) return failure("总表无可用工作表");
        sheet = book->read_sheet(0);
    } catch (const formats::FormatError&) {
        return failure("总表无可用工作表");
    }
    book.reset();  // the shared strings stay with the sheet

    std::string text = records_text(sheet);
    sheet = formats::Sheet();
    text += "],\"ok\":true,\"path\":";
    text += core::to_json_text(json(path_text));
    text += '}';
    // The workbook's cells went back to the allocator in many pieces; hand the free memory
    // back to the system, so one read of a large workbook does not keep it for good.
    ::malloc_trim(0);
    return {std::move(text)};
}

}  // namespace quorin::sales
