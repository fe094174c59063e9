#include "plugin/sales_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "core/schema.hpp"
#include "core/text.hpp"
#include "plugin_engine/bounded_memo.hpp"

namespace quorin::plugin {

using core::DbError;
using core::Stmt;
using plugin_engine::Cell;
using plugin_engine::Table;

namespace {

const char* const kSalesColumns[16] = {"id",           "period",         "region", "customer",   "owner",
                                       "materialCode", "materialName",   "qtyEA",  "qtyGiftEA",  "qtyNetWeight",
                                       "taxableRevenue", "tax",          "netRevenue", "productSeries",
                                       "productCategory", "productSubcategory"};
// What a plugin reads of a sales column. A row whose series or category is stored empty
// takes the product-series dictionary's for its material, as every view shows it, so a
// series plugin groups by the series the user imported; a stored value is kept.
std::string sales_column_expr(int col) {
    const std::string name = kSalesColumns[col];
    const char* entry = name == "productSeries" ? "series" : name == "productCategory" ? "l1" : nullptr;
    if (!entry) return name;
    const std::string e = entry;
    return "CASE WHEN " + name + " IS NULL OR " + name + " = '' THEN COALESCE((SELECT " + e +
           " FROM product_series WHERE material = sales.materialName AND typeof(" + e + ") = 'text' AND " + e +
           " != '' LIMIT 1), " + name + ") ELSE " + name + " END";
}

enum class ColumnKind { integer, text, amount };
ColumnKind sales_column_kind(int col) {
    if (col == 0) return ColumnKind::integer;
    if (col >= 7 && col <= 12) return ColumnKind::amount;
    return ColumnKind::text;
}

// A sales column's texts repeat a few values over a million rows (periods, customers,
// regions, materials): each value the table keeps is checked for UTF-8 and copied into the
// table when it is first met, and then remembered, so a row repeating a remembered value
// costs one comparison. The memory is an open-addressed table keyed by the length and the
// ends of the text; a value that finds no place within a few slots of its own (too many
// values share them) is judged and kept anew each time.
class DistinctTexts {
public:
    // The table's cell for `bytes`, or nothing when they are not UTF-8.
    std::optional<Cell> kept(Table& table, std::string_view bytes) {
        const std::uint64_t tag = tag_of(bytes);
        auto* slot = memo_.find(tag, [&](const Entry& e) { return e.bytes == bytes; });
        if (slot && slot->tag) return slot->entry.cell;
        if (!core::is_valid_utf8(bytes)) return std::nullopt;
        Cell cell = table.text(bytes);
        if (slot) memo_.remember(slot, tag, Entry{cell.text(), cell});
        return cell;
    }
private:
    struct Entry {
        std::string_view bytes;  // the table's copy
        Cell cell;
    };
    static std::uint64_t tag_of(std::string_view s) {
        std::uint64_t head = 0, tail = 0;
        const std::size_t n = std::min<std::size_t>(s.size(), 8);
        if (n) {
            std::memcpy(&head, s.data(), n);
            std::memcpy(&tail, s.data() + s.size() - n, n);
        }
        const std::uint64_t mixed = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ s.size();
        return ((mixed ^ (mixed >> 29)) * 0xBF58476D1CE4E5B9ull) | 1;
    }
    plugin_engine::BoundedMemo<Entry> memo_;
};

// Whether a value of SQLite type `type` may stand in a column of `kind` (NULL may stand
// anywhere: a column the portal left empty does not take the row out of the sales).
bool kind_holds(ColumnKind kind, int type) {
    if (type == SQLITE_NULL) return true;
    switch (kind) {
    case ColumnKind::integer: return type == SQLITE_INTEGER;
    case ColumnKind::amount: return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    case ColumnKind::text: return type == SQLITE_TEXT;
    }
    return false;
}

// The columns a pipeline does not read still decide whether their row is listed. SQLite
// judges them itself, through this function in the query's WHERE: the values never come
// out one by one through the column calls, which cost more than the judging.
struct UnreadJudge {
    std::vector<ColumnKind> kinds;

    static void call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
        auto* self = static_cast<UnreadJudge*>(sqlite3_user_data(ctx));
        for (int i = 0; i < argc; ++i) {
            const int type = sqlite3_value_type(argv[i]);
            bool ok = kind_holds(self->kinds[std::size_t(i)], type);
            if (ok && type == SQLITE_TEXT) {
                auto bytes = static_cast<const char*>(sqlite3_value_blob(argv[i]));
                ok = core::is_valid_utf8(std::string_view(bytes ? bytes : "", std::size_t(sqlite3_value_bytes(argv[i]))));
            }
            if (!ok) {
                sqlite3_result_int(ctx, 0);
                return;
            }
        }
        sqlite3_result_int(ctx, 1);
    }
};

constexpr const char* kJudgeFunction = "quorin_sales_row_readable";
// The most rows room is reserved for before the first is read (9 bytes a cell).
constexpr std::int64_t kReservedRows = std::int64_t(1) << 24;

// Registers the judge on the connection for as long as it lives, then removes it again so
// the connection keeps no pointer to it. `ok` is false when SQLite refused the function.
class RegisteredJudge {
public:
    RegisteredJudge(core::Connection& conn, UnreadJudge& judge) : conn_(conn) {
        ok = sqlite3_create_function_v2(conn.raw(), kJudgeFunction, -1, SQLITE_UTF8, &judge, &UnreadJudge::call, nullptr,
                                        nullptr, nullptr) == SQLITE_OK;
    }
    ~RegisteredJudge() {
        if (ok) sqlite3_create_function_v2(conn_.raw(), kJudgeFunction, -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    RegisteredJudge(const RegisteredJudge&) = delete;
    RegisteredJudge& operator=(const RegisteredJudge&) = delete;
    bool ok = false;

private:
    core::Connection& conn_;
};

}  // namespace

namespace {

// The columns of `sales` a run reads out, each with its place in the table, and those it
// only judges (their values must still be readable for the row to count).
struct ColumnPlan {
    struct Read {
        int source;  // the column of `sales`
        int col;     // the table's column; -1 when only judged here
    };
    std::vector<Read> read;
    std::vector<int> unread;
    UnreadJudge judge;
};

ColumnPlan plan_columns(Table& table, const std::optional<std::vector<std::string>>& keep) {
    ColumnPlan plan;
    for (int i = 0; i < 16; ++i) {
        if (!keep || std::find(keep->begin(), keep->end(), kSalesColumns[i]) != keep->end()) {
            plan.read.push_back({i, table.add_column(kSalesColumns[i])});
        } else {
            plan.unread.push_back(i);
            plan.judge.kinds.push_back(sales_column_kind(i));
        }
    }
    return plan;
}

// The statement: the read columns, in id order, with the judge over the unread ones.
std::string select_sql(const ColumnPlan& plan) {
    std::string sql = "SELECT ";
    for (std::size_t k = 0; k < plan.read.size(); ++k)
        sql += std::string(k ? ", " : "") + sales_column_expr(plan.read[k].source);
    if (plan.read.empty()) sql += "1";
    sql += " FROM sales";
    if (!plan.unread.empty()) {
        sql += std::string(" WHERE ") + kJudgeFunction + "(";
        for (std::size_t k = 0; k < plan.unread.size(); ++k) sql += std::string(k ? ", " : "") + kSalesColumns[plan.unread[k]];
        sql += ")";
    }
    return sql + " ORDER BY id";
}

// Room for every row at once, so the columns never move while they grow. The ids bound the
// count without reading the table (a COUNT reads all of it); the room is only reserved, so
// ids far apart cost no memory, and past the cap, or where the system refuses the room,
// the columns grow as rows come.
void reserve_rows(core::Connection& conn, Table& table) {
    Stmt span(conn, "SELECT (SELECT MAX(id) FROM sales) - (SELECT MIN(id) FROM sales) + 1");
    if (span.step() && span.column_type(0) == SQLITE_INTEGER && span.int64(0) > 0) {
        try {
            table.reserve(std::size_t(std::min<std::int64_t>(span.int64(0), kReservedRows)));
        } catch (const std::bad_alloc&) {
            // Nothing is lost: the room is only a hint, and a column not given it grows as
            // rows come. Where memory runs out for the rows themselves, the append throws on
            // to the command, which answers that it ran out of memory.
        }
    }
}

// Reads the statement's current row into `cells`, each value at its table column; false
// when a value is not of its column's kind (or a text not UTF-8), and the row does not count.
bool read_row(sqlite3_stmt* raw, const ColumnPlan& plan, Table& table, std::vector<Cell>& cells,
              std::vector<DistinctTexts>& texts) {
    for (std::size_t k = 0; k < plan.read.size(); ++k) {
        const int i = int(k);
        const int type = sqlite3_column_type(raw, i);
        const ColumnKind kind = sales_column_kind(plan.read[k].source);
        if (!kind_holds(kind, type)) return false;
        if (plan.read[k].col < 0) {
            // Judged only (the function was refused): its texts must still be UTF-8.
            if (type == SQLITE_TEXT) {
                auto bytes = static_cast<const char*>(sqlite3_column_blob(raw, i));
                if (!core::is_valid_utf8(std::string_view(bytes ? bytes : "", std::size_t(sqlite3_column_bytes(raw, i)))))
                    return false;
            }
            continue;
        }
        Cell& cell = cells[std::size_t(plan.read[k].col)];
        if (type == SQLITE_NULL) {
            cell = Cell::null();
        } else if (kind == ColumnKind::integer) {
            cell = Cell::integer(sqlite3_column_int64(raw, i));
        } else if (kind == ColumnKind::amount) {
            double v = sqlite3_column_double(raw, i);
            cell = std::isfinite(v) ? Cell::real(v) : Cell::null();
        } else {
            // The bytes as stored (the database is UTF-8): unlike sqlite3_column_text, no
            // terminated copy is made of each value first.
            auto bytes = static_cast<const char*>(sqlite3_column_blob(raw, i));
            auto kept = texts[k].kept(table, std::string_view(bytes ? bytes : "", std::size_t(sqlite3_column_bytes(raw, i))));
            if (!kept) return false;
            cell = *kept;
        }
    }
    return true;
}

}  // namespace

namespace {

// The rows of `sales` a plugin can read, appended to a table as they are stepped through, in
// one go or a part at a time. Texts the table keeps stay in its storage while it lives, so
// a table whose rows are cleared between parts keeps the texts remembered for them.
class SalesRows {
public:
    // Adds the columns read to `table`. A database made without the table has no rows.
    SalesRows(core::Connection& conn, const std::optional<std::vector<std::string>>& keep, Table& table)
        : conn_(conn), table_(table), plan_(plan_columns(table, keep)) {
        if (!plan_.unread.empty()) {
            registered_.emplace(conn, plan_.judge);
            // Without the function every column is read out and judged here instead.
            if (!registered_->ok) {
                registered_.reset();
                for (int i : plan_.unread) plan_.read.push_back({i, -1});
                plan_.unread.clear();
            }
        }
        core::unless_missing_table([&] { st_.emplace(conn, select_sql(plan_)); });
        cells_.resize(table.columns());
        texts_.resize(plan_.read.size());
    }
    // Every row at once, room for them all made first.
    void read_all() {
        if (!st_) return;
        reserve_rows(conn_, table_);
        while (read(std::size_t(-1))) {
        }
    }
    // Appends rows until `limit` were stepped through; false once none are left. A failure
    // half-way (a damaged page) is thrown: never the rows read before it as the whole.
    bool read(std::size_t limit) {
        if (!st_) return false;
        // Steps run on an earlier part may have added columns: absent in the rows read.
        cells_.resize(table_.columns());
        for (std::size_t n = 0; n < limit; ++n) {
            if (!st_->step()) {
                st_.reset();
                return false;
            }
            if (read_row(st_->raw(), plan_, table_, cells_, texts_)) table_.append_row(cells_);
        }
        return true;
    }

private:
    core::Connection& conn_;
    Table& table_;
    ColumnPlan plan_;
    std::optional<RegisteredJudge> registered_;  // before the statement, which it outlives
    std::optional<Stmt> st_;
    std::vector<Cell> cells_;
    std::vector<DistinctTexts> texts_;
};

// Rows read and run at a time when the steps can run part by part: small enough to stay in
// the processor's caches, large enough that a part's fixed costs do not count.
constexpr std::size_t kPartRows = 8192;

}  // namespace

plugin_engine::TableRun run_on_sales(core::Connection& conn, const json& steps) {
    Table table;
    const auto keep = plugin_engine::pipeline_input_columns(steps);
    SalesRows rows(conn, keep, table);
    if (table.columns() > 0 && plugin_engine::PartwiseRun::group_step(steps)) {
        plugin_engine::PartwiseRun run(steps, table);
        table.reserve(kPartRows);
        for (bool more = true; more;) {
            more = rows.read(kPartRows);
            run.add(table);
            table.clear_rows();
        }
        return run.finish(table);
    }
    rows.read_all();
    return plugin_engine::run_pipeline(steps, std::move(table));
}

Table sales_total_rows(core::Connection& conn, const std::optional<std::vector<std::string>>& keep) {
    Table table;
    SalesRows(conn, keep, table).read_all();
    return table;
}

}  // namespace quorin::plugin
