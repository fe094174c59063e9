#include "sales/master_reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "formats/xlsx_reader.hpp"
#include "sales/master_writer.hpp"
#include "sales/store_query.hpp"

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
            std::string t(core::trim_ws(cell.text));
            core::repair_utf8(t);
            return {std::move(t), std::nullopt};
        }
        default:
            return {};
    }
}

bool is_summary_text(std::string_view text) {
    return text.find("合计") != std::string::npos || text.find("小计") != std::string::npos ||
           text.find("正在处理") != std::string::npos;
}

}  // namespace

namespace {


// The rows of the sheet written as the answer's JSON text as they are read, one record at
// a time, exactly as {"data": rows, "ok": true, "path": path} would be written whole: held
// as a tree (or as the whole sheet), each small value of a hundred thousand records costs
// several times its text.
class MasterRecords final : public formats::RowSink {
public:
    explicit MasterRecords(std::string& text) : text_(text), head_(text.size()) {
        for (std::size_t f = 0; f < kFields; ++f) record_[kKeys[f]] = nullptr;
    }

    bool row(std::uint32_t, std::span<const formats::PlacedCell> cells) override {
        if (!header_found_) {
            // Positions of the twelve headers within a row; a position found in an earlier
            // row stays until a later row overwrites it.
            for (std::size_t f = 0; f < kFields; ++f) {
                for (const auto& placed : cells) {
                    if (placed.cell.kind == formats::CellKind::text && core::trim_ws(placed.cell.text) == kHeaderTexts[f]) {
                        position_[f] = placed.col;
                        break;
                    }
                }
            }
            bool all_known = true;
            for (const auto& p : position_) all_known = all_known && p.has_value();
            if (all_known) {
                header_found_ = true;
                return true;  // the header row is no record
            }
        }

        std::array<CellValue, kFields> values;
        bool any_text = false, summary = false;
        for (std::size_t f = 0; f < kFields; ++f) {
            if (position_[f])
                if (const formats::Cell* cell = at(cells, *position_[f])) values[f] = cell_value(*cell);
            any_text = any_text || !values[f].text.empty();
            summary = summary || is_summary_text(values[f].text);
        }
        if (!any_text || summary) return true;

        // One object reused: its twelve keys stay, only the values change.
        for (std::size_t f = 0; f < kFields; ++f) {
            json& slot = record_[kKeys[f]];
            if (f < kFirstNumberField) slot = std::move(values[f].text);
            else slot = values[f].number ? json(*values[f].number) : json(nullptr);
        }
        if (!first_) text_ += ',';
        first_ = false;
        text_ += core::to_json_text(record_);
        return true;
    }

    // Back to no records, for reading the sheets again from their start.
    void clear() {
        text_.resize(head_);
        next_sheet();
        first_ = true;
    }
    // A sheet that continues the rows has a header row of its own.
    void next_sheet() {
        position_ = {};
        header_found_ = false;
    }

private:
    // The row's cell in worksheet column `col`; the cells come left to right.
    static const formats::Cell* at(std::span<const formats::PlacedCell> cells, std::uint32_t col) {
        auto it = std::lower_bound(cells.begin(), cells.end(), col,
                                   [](const formats::PlacedCell& c, std::uint32_t v) { return c.col < v; });
        return it != cells.end() && it->col == col ? &it->cell : nullptr;
    }

    std::string& text_;
    std::size_t head_;
    std::array<std::optional<std::uint32_t>, kFields> position_{};
    bool header_found_ = false;
    bool first_ = true;
    json record_ = json::object();
};

// Room for the answer made once: grown by doubling, the last copy would hold the old and
// the new text at once, half again the answer's size. A master workbook's records as JSON
// come to about four times its packed size; pages of the room never written take no memory.
constexpr std::uintmax_t kRoomPerPackedByte = 6;
constexpr std::uintmax_t kMostRoomAtOnce = std::uintmax_t(1) << 30;

}  // namespace

core::JsonText read_master_workbook() {
    const fs::path path = master_path();
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return core::reply_error_text("销售数据总表不存在，请先抓取数据");
    std::string path_text = path.string();
    core::repair_utf8(path_text);

    std::optional<formats::XlsxWorkbook> book;
    try {
        book.emplace(path);
    } catch (const formats::FormatError& e) {
        return core::reply_error_text(std::string("打开总表失败: ") + e.what());
    }
    std::string text = "{\"data\":[";
    const std::uintmax_t packed = fs::file_size(path, ec);
    if (!ec) text.reserve(std::size_t(std::min(packed * kRoomPerPackedByte, kMostRoomAtOnce)));
    try {
        if (book->sheet_names().empty()) return core::reply_error_text("总表无可用工作表");
        MasterRecords records(text);
        // The first sheet, then the sheets the rows past its last row went on.
        std::vector<std::size_t> sheets = {0};
        const auto& names = book->sheet_names();
        for (std::size_t n = 2;; ++n) {
            auto it = std::find(names.begin(), names.end(), master_sheet_name(n));
            if (it == names.end()) break;
            sheets.push_back(std::size_t(it - names.begin()));
        }
        auto read_all = [&](bool whole) {
            for (std::size_t k : sheets) {
                records.next_sheet();
                if (!whole) {
                    if (!book->read_rows(k, records)) return false;
                    continue;
                }
                formats::Sheet sheet = book->read_sheet(k);
                formats::emit_rows(sheet, records);
            }
            return true;
        };
        // A sheet whose cells are stored out of order is read again, whole.
        if (!read_all(false)) {
            records.clear();
            read_all(true);
        }
    } catch (const formats::FormatError&) {
        return core::reply_error_text("总表无可用工作表");
    }
    book.reset();
    text += "],\"ok\":true,\"path\":";
    text += core::to_json_text(json(path_text));
    text += '}';
    // The workbook's strings went back to the allocator in many pieces; hand the free memory
    // back to the system, so one read of a large workbook does not keep it for good.
    core::give_back_free_memory();
    return {std::move(text)};
}


namespace {

// The stored text of a text column as the workbook's round trip gives it: text only
// (anything else, NULL included, is empty), invalid UTF-8 replaced, a text longer than a
// cell holds left out, surrounding white space trimmed. A view into the statement's row,
// or into `repaired` when the text had to be mended.
std::string_view store_text(sqlite3_stmt* st, int i, std::string& repaired) {
    if (sqlite3_column_type(st, i) != SQLITE_TEXT) return {};
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    std::string_view t(p ? p : "", std::size_t(sqlite3_column_bytes(st, i)));
    t = core::repaired_utf8(t, repaired);
    if (!fits_in_cell(t)) return {};
    return core::trim_ws(t);
}
std::string store_text(sqlite3_stmt* st, int i) {
    std::string repaired;
    return std::string(store_text(st, i, repaired));
}

// A number column as the round trip gives it: reals and integers as numbers, NULL, text
// and blobs as 0; a value that is not finite (no cell holds it) is written as null.
double store_number(sqlite3_stmt* st, int i) {
    int type = sqlite3_column_type(st, i);
    if (type == SQLITE_INTEGER) return double(sqlite3_column_int64(st, i));
    if (type == SQLITE_FLOAT) return sqlite3_column_double(st, i);
    return 0;
}

// The twelve members of a row record in the byte order of their keys, as every reply
// writes an object: the key's text with its colon, and the field (the statement's column).
struct Member {
    std::string key;
    std::size_t field;
};
const std::array<Member, kFields>& members_in_key_order() {
    static const std::array<Member, kFields> members = [] {
        std::array<Member, kFields> m;
        for (std::size_t f = 0; f < kFields; ++f) m[f] = {core::to_json_text(json(kKeys[f])) + ':', f};
        std::sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        return m;
    }();
    return members;
}

}  // namespace

bool StoreLine::read(sqlite3_stmt* st) {
    static_assert(kTexts == kFirstNumberField && kTexts + kNumbers == kFields);
    bool any = false, summary = false;
    for (std::size_t f = 0; f < kTexts; ++f) {
        texts[f] = store_text(st, int(f), mended_[f]);
        any = any || !texts[f].empty();
        summary = summary || is_summary_text(texts[f]);
    }
    for (std::size_t f = 0; f < kNumbers; ++f) {
        numbers[f] = store_number(st, int(kTexts + f));
        any = any || std::isfinite(numbers[f]);
    }
    return any && !summary;
}

namespace {

// Appends the line as its record, written straight from the row as to_json_text writes
// the record's object.
void append_record(std::string& text, const StoreLine& line, bool first) {
    const auto& texts = line.texts;
    const auto& numbers = line.numbers;
    core::make_room_for(text, std::size_t(1) << 16);
    text += first ? "{" : ",{";
    bool first_member = true;
    for (const Member& m : members_in_key_order()) {
        if (!first_member) text += ',';
        first_member = false;
        text += m.key;
        if (m.field < kFirstNumberField) core::append_json_string(text, texts[m.field]);
        else core::append_json_number(text, numbers[m.field - kFirstNumberField]);
    }
    text += '}';
}

}  // namespace

StoreLists read_store_lists(core::Connection& conn) {
    StoreLists lists;
    core::Stmt names(conn,
                     "WITH RECURSIVE c(n) AS (SELECT MIN(customer) FROM sales WHERE customer IS NOT NULL UNION ALL "
                     "SELECT (SELECT MIN(customer) FROM sales WHERE customer > c.n) FROM c WHERE c.n IS NOT NULL) "
                     "SELECT n FROM c WHERE typeof(n) = 'text'");
    // Spellings of one dealer padded with white space sort apart (a space before every
    // letter): each is listed once, where it first stands.
    std::set<std::string> seen;
    while (names.step()) {
        std::string name = store_text(names.raw(), 0);
        if (name.empty() || is_summary_text(name)) continue;  // no dealer, as its rows are none
        if (seen.insert(name).second) lists.dealers.push_back(std::move(name));
    }
    core::Stmt stored(conn,
                      "WITH RECURSIVE m(p) AS (SELECT MAX(period) FROM sales UNION ALL "
                      "SELECT (SELECT MAX(period) FROM sales WHERE period < m.p) FROM m WHERE m.p IS NOT NULL) "
                      "SELECT p FROM m WHERE typeof(p) = 'text'");
    while (stored.step()) lists.months.push_back(store_text(stored.raw(), 0));
    return lists;
}

namespace {

// Appends the records of the rows `q` asks for to `text`, whose list of records begins at
// `head`, in the workbook's order. Throws DbError.
void append_asked_records(core::Connection& conn, const StoreQuery& q, std::string& text, std::size_t head) {
    core::Stmt count(conn, "SELECT COUNT(*) FROM sales" + q.where());
    q.bind(count);
    const std::size_t expected = count.step() ? std::size_t(count.int64(0)) : 0;
    bool first = true;
    std::size_t written = 0;
    StoreLine line;
    auto append = [&](core::Stmt& st) {
        if (!line.read(st.raw())) return;
        append_record(text, line, first);
        first = false;
        if (++written == core::kRowsToJudgeBy) core::room_for_rows(text, head, written, expected);
    };
    // Month by month, newest first: each month's rows come in the index's order, which is
    // the rest of the workbook's order.
    q.read_each_month(
        conn, std::string("SELECT ") + kMasterColumns + " FROM sales",
        [&](core::Stmt& st) {
            while (st.step()) append(st);
        },
        "customer, materialCode");
}

}  // namespace

core::JsonText sales_read_master(core::Db& db, const std::optional<json>& periods,
                                 const std::optional<std::string>& customer) {
    auto query = parse_store_query(periods, customer);
    if (auto* refusal = std::get_if<std::string>(&query)) return core::reply_error_text(*refusal);
    StoreQuery& q = std::get<StoreQuery>(query);

    std::string path_text = master_path().string();
    core::repair_utf8(path_text);

    // A connection of its own: months of rows are read beside the other commands.
    auto conn = core::read_db(db);
    if (!conn) return {core::to_json_text(conn.failure())};
    // The lists, the count and the rows from one read transaction: on a connection of its
    // own, separate statements would each see the store as it was when they began, and a
    // rename or a crawl committed between them would answer a dealer list of one moment
    // and rows of another.
    std::optional<core::Tx> snapshot;
    StoreLists lists;
    try {
        snapshot.emplace(*conn, "BEGIN");
        q.resolve_customer(*conn);
        lists = read_store_lists(*conn);
    } catch (const core::DbError& e) {
        return {core::to_json_text(core::reply_db_error(e))};
    }
    // The members in the byte order of their keys, as every reply writes them.
    std::string text = "{\"customers\":" + core::to_json_text(lists.dealers) + ",\"data\":[";
    try {
        append_asked_records(*conn, q, text, text.size());
    } catch (const core::DbError& e) {
        return {core::to_json_text(core::reply_db_error(e))};
    }
    text += "],\"ok\":true,\"path\":";
    text += core::to_json_text(json(path_text));
    text += ",\"periods\":";
    text += core::to_json_text(lists.months);
    text += '}';
    return {std::move(text)};
}

}  // namespace quorin::sales
