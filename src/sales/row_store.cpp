#include "sales/row_store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/schema.hpp"
#include "sales/kept_sums.hpp"

namespace quorin::sales {

namespace {

using core::Connection;
using core::DbError;
using core::member;
using core::number_or_zero;
using core::Stmt;
using core::text_or_empty;

// Lookups are reset as soon as they are read: a statement left part way keeps the
// database open for reading, and a write that follows it outside a transaction could then
// no longer wait for another writer's lock but would fail busy at once.
// A table that does not exist yet gives no statement; any other failure is thrown.
std::optional<Stmt> try_prepare(Connection& conn, const char* sql) {
    std::optional<Stmt> st;
    core::unless_missing_table([&] { st.emplace(conn, sql); });
    return st;
}

// A lookup the store could not make: logged, and answered as the group's failure in the
// user's words, never as an answer ("not registered", "nothing stored").
std::string lookup_failure(const char* what, const DbError& e) {
    core::log_line("app", std::string("rows not stored: ") + what + ": " + e.what());
    return core::db_failure_text(e);
}

bool in_transaction(Connection& conn) { return sqlite3_get_autocommit(conn.raw()) == 0; }

// How one pass over the rows runs.
enum class Pass {
    OwnTransaction,     // inside the transaction this call opened
    CallerTransaction,  // inside a transaction the caller holds
    Autocommit,         // no surrounding transaction: every unit stands on its own
};

// What became of one unit run under a savepoint.
struct UnitResult {
    bool ok = false;           // the unit's work succeeded and is kept; else all it wrote was undone
    std::string error;         // why it failed, when the database said
};

// Runs one unit (a row's write, an invoice group) under a savepoint, so that `work`
// returning false undoes everything the unit wrote; `work` may say why in the unit's
// `error`. A unit whose savepoint cannot be made is refused unrun: a replace is a delete
// and then inserts, and without a way back a failure half-way would lose the stored lines.
UnitResult in_savepoint(Connection& conn, const char* name, const std::function<bool(std::string&)>& work) {
    const bool outer_tx = in_transaction(conn);
    UnitResult result;
    {
        // A unit of its own takes the write lock first, waiting for another writer: a unit
        // that reads before it writes could not wait for the lock once it has read.
        std::optional<core::Tx> own;
        if (!outer_tx) {
            try {
                own.emplace(conn, "BEGIN IMMEDIATE");
            } catch (const DbError& e) {
                // The savepoint below then opens the transaction itself, without waiting.
                core::log_line("app", std::string("a group of rows is stored without the write lock first: ") + e.what());
            }
        }
        std::optional<core::Savepoint> sp;
        try {
            sp.emplace(conn, name);
        } catch (const DbError& e) {
            core::log_line("app", std::string("a group of rows was not stored: no savepoint: ") + e.what());
            result.error = std::string("无法建立保存点：") + core::db_failure_text(e);
        }
        if (sp) result.ok = work(result.error);
        if (sp && !result.ok && !result.error.empty())
            core::log_line("app", "a group of rows was not stored: " + result.error);
        if (sp && result.ok) {
            try {
                sp->release();
            } catch (const DbError& e) {
                // Outside a transaction RELEASE commits; when that fails the guard rolls
                // the unit back, so it did not happen.
                result.ok = false;
                result.error = core::db_failure_text(e);
                core::log_line("app", std::string("a group of rows was not stored: ") + e.what());
            }
        }
        if (own && result.ok) {
            try {
                own->commit();
            } catch (const DbError& e) {
                result.ok = false;  // rolled back by the guard
                result.error = core::db_failure_text(e);
                core::log_line("app", std::string("a group of rows was not stored: ") + e.what());
            }
        }
    }
    // A savepoint opened outside any transaction that could neither commit nor roll back
    // cleanly must not leave the shared connection inside a transaction.
    if (!outer_tx && in_transaction(conn)) sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}

// Runs `pass` inside one transaction; if it cannot begin, loses its transaction
// midway (`pass` answers nothing) or cannot commit, everything is rolled back and
// the rows are stored again one unit at a time.
json run_batched(Connection& conn, const std::function<std::optional<json>(Pass)>& pass) {
    if (in_transaction(conn)) {
        if (auto r = pass(Pass::CallerTransaction)) return *r;
        return *pass(Pass::Autocommit);
    }
    try {
        // The write lock is taken (waiting for another writer) when the transaction begins:
        // a deferred transaction that has read cannot wait for it later, and every write
        // of the call would fail busy at once and be dropped.
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        if (auto r = pass(Pass::OwnTransaction)) {
            tx.commit();
            return *r;
        }
    } catch (const DbError& e) {
        core::log_line("app", std::string("rows stored one group at a time: the shared transaction failed: ") + e.what());
    }
    // The transaction is gone, with nothing of this call kept: store unit by unit.
    return *pass(Pass::Autocommit);
}

// A transaction this call relies on was rolled back by the database (disk full, an
// I/O error, a ROLLBACK conflict rule): the units stored before are gone with it.
bool transaction_lost(Connection& conn, Pass pass) {
    return pass == Pass::OwnTransaction && !in_transaction(conn);
}

// A group that could not be stored, as the summaries list it.
json failed_group(std::string_view period, std::string_view customer, const std::string& reason) {
    return json{{"period", period}, {"customer", customer}, {"reason", reason}};
}

struct Registration {
    std::string name;
    bool registered = false;
    std::string error;  // the register could not be read: why, in the user's words
};

// The stored values of one sales line that a crawled line is compared with or filled from.
struct SalesLine {
    std::string material_code, material_name, region, owner, series, category, subcategory;
    double qty = 0, gift = 0, weight = 0, taxable = 0, tax = 0, net = 0;
    bool operator==(const SalesLine&) const = default;
};

// The line's columns by key, in the order the group's stored lines are read.
constexpr std::pair<std::string SalesLine::*, const char*> kTextColumns[] = {
    {&SalesLine::material_code, "materialCode"}, {&SalesLine::material_name, "materialName"},
    {&SalesLine::region, "region"},              {&SalesLine::owner, "owner"},
    {&SalesLine::series, "productSeries"},       {&SalesLine::category, "productCategory"},
    {&SalesLine::subcategory, "productSubcategory"}};
constexpr std::pair<double SalesLine::*, const char*> kNumberColumns[] = {
    {&SalesLine::qty, "qtyEA"},          {&SalesLine::gift, "qtyGiftEA"}, {&SalesLine::weight, "qtyNetWeight"},
    {&SalesLine::taxable, "taxableRevenue"}, {&SalesLine::tax, "tax"},     {&SalesLine::net, "netRevenue"}};

// A stored line from a row of the stored-lines query (columns in table order).
SalesLine stored_line(const Stmt& st) {
    SalesLine l;
    int i = 0;
    for (const auto& [field, key] : kTextColumns) l.*field = st.opt_text(i++).value_or("");
    for (const auto& [field, key] : kNumberColumns) l.*field = st.opt_number(i++).value_or(0);
    return l;
}

// An empty crawled region, owner or product column keeps what the group held for the
// material: the crawl brings none of them, a fix or an import may have filled them.
void fill_from(SalesLine& line, const SalesLine& stored) {
    for (auto [mine, theirs] : {std::pair{&line.region, &stored.region}, std::pair{&line.owner, &stored.owner},
                                std::pair{&line.series, &stored.series}, std::pair{&line.category, &stored.category},
                                std::pair{&line.subcategory, &stored.subcategory}})
        if (mine->empty()) *mine = *theirs;
}

// Where the store reads each member of a crawled row: the line columns in the order of
// kTextColumns and kNumberColumns (the stored-lines query's order), then the row's customer
// and period.
constexpr std::size_t kTexts = std::size(kTextColumns);
constexpr std::size_t kLineColumns = kTexts + std::size(kNumberColumns);
constexpr std::size_t kCustomer = kLineColumns, kPeriod = kLineColumns + 1, kRowMembers = kLineColumns + 2;
using RowMembers = std::array<const json*, kRowMembers>;
constexpr std::size_t kCode = 0, kName = 1;  // the two line columns never filled

constexpr auto kMemberKeys = [] {
    std::array<std::string_view, kRowMembers> keys{};
    std::size_t i = 0;
    for (const auto& [field, key] : kTextColumns) keys[i++] = key;
    for (const auto& [field, key] : kNumberColumns) keys[i++] = key;
    keys[kCustomer] = "customer";
    keys[kPeriod] = "period";
    return keys;
}();
static_assert(kMemberKeys[kCode] == "materialCode" && kMemberKeys[kName] == "materialName");

// Per key length, the members whose key has that length (kRowMembers ends the list).
constexpr std::size_t kLongestKey = 18, kSameLength = 4;
constexpr auto kMembersByLength = [] {
    std::array<std::array<std::size_t, kSameLength>, kLongestKey + 1> by{};
    for (auto& slots : by) slots.fill(kRowMembers);
    for (std::size_t m = 0; m < kRowMembers; ++m) {
        auto& slots = by.at(kMemberKeys[m].size());
        std::size_t i = 0;
        while (slots.at(i) != kRowMembers) ++i;
        slots.at(i) = m;
        (void)slots.at(i + 1);  // one place left to end the list
    }
    return by;
}();

// The members of a crawled row that the store reads (null where the row has none, or is no
// object), found in one walk over its members: each key is told by its length and one or two
// comparisons instead of being searched for.
void read_members(const json& row, RowMembers& out) {
    static const json kNone;
    out.fill(&kNone);
    if (!row.is_object()) return;
    for (const auto& [key, value] : row.get_ref<const json::object_t&>()) {
        if (key.size() > kLongestKey) continue;
        for (std::size_t m : kMembersByLength[key.size()]) {
            if (m == kRowMembers) break;
            if (key == kMemberKeys[m]) {
                out[m] = &value;
                break;
            }
        }
    }
}

// The crawled lines of one group, copied out of their rows once while the rows are walked in
// their order: each line's texts one after another in `texts` (in the order of kTextColumns;
// the empty text where the row has none) and its numbers. A group read again is compared
// from here, laid out group by group, instead of from members scattered over the rows.
constexpr std::size_t kNumbers = kLineColumns - kTexts;
struct CrawledLine {
    std::size_t text_at = 0;                   // where its first text starts in `texts`
    std::array<std::uint32_t, kTexts> size{};  // each text's length
    std::array<double, kNumbers> number{};
};

struct CrawledLines {
    std::string texts;
    std::vector<CrawledLine> lines;

    void add(const RowMembers& row) {
        CrawledLine& line = lines.emplace_back();
        line.text_at = texts.size();
        for (std::size_t c = 0; c < kTexts; ++c) {
            const std::string_view text = core::text_view_or_empty(*row[c]);
            line.size[c] = std::uint32_t(text.size());
            texts.append(text);
        }
        for (std::size_t k = 0; k < kNumbers; ++k) line.number[k] = number_or_zero(*row[kTexts + k]);
    }

    std::array<std::string_view, kTexts> texts_of(const CrawledLine& line) const {
        std::array<std::string_view, kTexts> out;
        const char* at = texts.data() + line.text_at;
        for (std::size_t c = 0; c < kTexts; ++c) {
            out[c] = std::string_view(at, line.size[c]);
            at += line.size[c];
        }
        return out;
    }
};

SalesLine crawled_line(const CrawledLines& group, const CrawledLine& crawled) {
    SalesLine l;
    const auto texts = group.texts_of(crawled);
    std::size_t i = 0;
    for (const auto& [field, key] : kTextColumns) l.*field = texts[i++];
    i = 0;
    for (const auto& [field, key] : kNumberColumns) l.*field = crawled.number[i++];
    return l;
}

// How the lines of one group compare with what the group held.
struct GroupCounts {
    std::int64_t inserted = 0, updated = 0, skipped = 0;
};

// One pass over sales rows: its prepared statements and the steps made of them. A
// statement that could not be prepared makes its step find nothing, or fail the group.
class SalesGroupWriter {
public:
    explicit SalesGroupWriter(Connection& conn)
        : conn_(conn),
          alias_(try_prepare(conn,
                             "SELECT name FROM customers WHERE alias = ?1 AND alias IS NOT NULL AND alias != '' LIMIT 1")),
          count_(try_prepare(conn, "SELECT COUNT(*) FROM customers WHERE name = ?1")),
          stored_(try_prepare(conn,
                              "SELECT materialCode, materialName, region, owner, productSeries, productCategory, "
                              "productSubcategory, qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue "
                              "FROM sales WHERE period = ?1 AND customer = ?2 ORDER BY id")),
          delete_(try_prepare(conn, "DELETE FROM sales WHERE period = ?1 AND customer = ?2")),
          insert_(try_prepare(
              conn,
              "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
              "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)")),
          kept_(conn) {}

    // The customer a portal name stands for (the one whose alias it is, else the name
    // itself) and whether that customer is registered. The register does not change during
    // the call, so each portal name is resolved once; `customer` must outlive the writer.
    const Registration& resolve(std::string_view customer) {
        auto it = resolved_.find(customer);
        if (it != resolved_.end()) return it->second;
        Registration r{std::string(customer), false, {}};
        if (!customer.empty() && alias_) {
            try {
                alias_->reset();
                alias_->bind(1, customer);
                if (alias_->step())
                    if (auto n = alias_->opt_text(0); n && !n->empty()) r.name = *n;
            } catch (const DbError& e) {
                r.error = lookup_failure("the aliases could not be read", e);
            }
            alias_->reset();
        }
        if (count_ && r.error.empty()) {
            try {
                count_->reset();
                count_->bind(1, r.name);
                r.registered = count_->step() && count_->int64(0) >= 1;
            } catch (const DbError& e) {
                r.error = lookup_failure("the register could not be read", e);
            }
            count_->reset();
        }
        return resolved_.emplace(customer, std::move(r)).first->second;
    }

    // Makes `crawled` the customer's lines of the period under one savepoint: the stored
    // lines go, every crawled line goes in. Any failure undoes the whole group. A group that
    // holds exactly those lines already is left as it is: nothing is written.
    UnitResult replace(std::string_view period, const std::string& customer, const CrawledLines& crawled,
                       GroupCounts& counts) {
        return in_savepoint(conn_, "sales_group", [&](std::string& error) {
            if (!stored_ || !delete_ || !insert_) return false;
            try {
                if (holds_exactly(period, customer, crawled)) {
                    counts = GroupCounts{0, 0, std::int64_t(crawled.lines.size())};
                    return true;
                }
                std::vector<SalesLine> held;  // the group's stored lines, in id order
                stored_->reset();
                stored_->bind(1, period).bind(2, customer);
                while (stored_->step()) held.push_back(stored_line(*stored_));
                stored_->reset();
                delete_->reset();
                delete_->bind(1, period).bind(2, customer);
                delete_->run();

                // Per material, its stored lines not yet matched by an equal crawled one.
                std::map<std::string, std::vector<const SalesLine*>> by_material;
                for (const auto& h : held) by_material[h.material_code].push_back(&h);
                std::map<std::string, const SalesLine*> first_held;
                for (const auto& [code, lines] : by_material) first_held[code] = lines.front();
                GroupCounts group;
                for (const CrawledLine& values : crawled.lines) {
                    SalesLine line = crawled_line(crawled, values);
                    auto first = first_held.find(line.material_code);
                    if (first == first_held.end()) {
                        ++group.inserted;
                    } else {
                        fill_from(line, *first->second);
                        auto& unmatched = by_material[line.material_code];
                        auto same = std::find_if(unmatched.begin(), unmatched.end(),
                                                 [&](const SalesLine* h) { return *h == line; });
                        if (same != unmatched.end()) {
                            unmatched.erase(same);
                            ++group.skipped;
                        } else {
                            ++group.updated;
                        }
                    }
                    insert_->reset();
                    insert_->bind(1, period).bind(2, line.region).bind(3, customer).bind(4, line.owner);
                    insert_->bind(5, line.material_code).bind(6, line.material_name).bind(7, line.qty);
                    insert_->bind(8, line.gift).bind(9, line.weight).bind(10, line.taxable).bind(11, line.tax);
                    insert_->bind(12, line.net).bind(13, line.series).bind(14, line.category).bind(15, line.subcategory);
                    insert_->run();
                }
                // The month's kept sums follow its lines in the same savepoint: a group
                // whose sums cannot be written is not stored either.
                kept_.refresh_month(period, customer);
                counts = group;
                return true;
            } catch (const DbError& e) {
                if (stored_) stored_->reset();
                error = core::db_failure_text(e);
                return false;
            }
        });
    }

private:
    // Whether the group's stored lines are, in id order, the lines replacing it with
    // `crawled` would write: the same values of the same types, an empty crawled region,
    // owner or product column standing for the group's first stored line of the material. A
    // month read again unchanged is the common case, so the stored values are compared where
    // the statement holds them, in its column order. Until a stored line holds a filled
    // column, every material's first line holds none and an empty crawled column stands for
    // the empty text; only from the first filled one on are the fills of each material's first
    // line kept.
    bool holds_exactly(std::string_view period, const std::string& customer, const CrawledLines& crawled) {
        constexpr std::size_t kFills = kTexts - 2;  // region and the columns after it fill
        sqlite3_stmt* st = stored_->raw();
        stored_->reset();
        stored_->bind(1, period).bind(2, customer);
        const auto& lines = crawled.lines;
        bool keeping_fills = false;
        std::size_t n = 0;
        bool same = true;
        while (same && stored_->step()) {
            if (n == lines.size()) {
                same = false;
                break;
            }
            const auto mine = crawled.texts_of(lines[n]);
            // Each column is read through its value, one call to reach it instead of one per
            // question asked of it; the connection is the caller's alone for the whole call.
            std::string_view held[kTexts];
            for (std::size_t c = 0; c < kTexts && same; ++c) {
                sqlite3_value* value = sqlite3_column_value(st, int(c));
                same = sqlite3_value_type(value) == SQLITE_TEXT;
                if (!same) break;
                const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
                held[c] = std::string_view(p ? p : "", std::size_t(sqlite3_value_bytes(value)));
            }
            // The code and name are never filled: compared first, the code then keys the fills.
            same = same && mine[kCode] == held[kCode] && mine[kName] == held[kName];
            if (!same) break;
            if (!keeping_fills &&
                std::any_of(held + 2, held + kTexts, [](std::string_view text) { return !text.empty(); })) {
                // The lines before held no fills: their materials' first lines fill nothing.
                keeping_fills = true;
                first_of_.clear();
                fills_.clear();
                fills_.emplace_back();
                for (std::size_t before = 0; before < n; ++before)
                    first_of_.try_emplace(crawled.texts_of(lines[before])[kCode], 0);
            }
            const std::array<std::string, kFills>* fills = nullptr;
            if (keeping_fills) {
                auto [first, fresh] = first_of_.try_emplace(mine[kCode], fills_.size());
                if (fresh) {
                    auto& kept = fills_.emplace_back();
                    for (std::size_t f = 0; f < kFills; ++f) kept[f] = held[f + 2];
                }
                fills = &fills_[first->second];
            }
            for (std::size_t c = 2; c < kTexts && same; ++c) {
                const std::string_view fill = fills ? std::string_view((*fills)[c - 2]) : std::string_view();
                same = (mine[c].empty() ? fill : mine[c]) == held[c];
            }
            const CrawledLine& line = lines[n++];
            for (std::size_t c = kTexts; c < kLineColumns && same; ++c) {
                sqlite3_value* value = sqlite3_column_value(st, int(c));
                const int type = sqlite3_value_type(value);
                same = (type == SQLITE_FLOAT || type == SQLITE_INTEGER) &&
                       sqlite3_value_double(value) == line.number[c - kTexts];
            }
        }
        stored_->reset();
        return same && n == lines.size();
    }

    Connection& conn_;
    std::optional<Stmt> alias_, count_, stored_, delete_, insert_;
    KeptSums kept_;
    std::unordered_map<std::string_view, Registration> resolved_;
    // Kept between groups so that comparing one allocates only for materials it adds.
    std::unordered_map<std::string_view, std::size_t> first_of_;
    std::vector<std::array<std::string, kTexts - 2>> fills_;
};

// A group of sales rows: one period's lines of one registered name.
struct SalesGroup {
    std::string_view period;
    const std::string* name;  // resolved, held by the writer
    CrawledLines lines;
};

struct GroupKeyHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
        const std::hash<std::string_view> h;
        return h(k.first) * 31 + h(k.second);
    }
};

// Invoice rows by (period, customer): the groups in order of first appearance, each group's
// rows in their input order.
struct InvoiceGroups {
    std::vector<std::pair<std::string, std::string>> keys;
    std::map<std::pair<std::string, std::string>, std::vector<const json*>> rows;
};

InvoiceGroups group_invoice_rows(const std::vector<json>& rows) {
    InvoiceGroups groups;
    for (const json& row : rows) {
        auto key = std::make_pair(text_or_empty(member(row, "period")), text_or_empty(member(row, "customer")));
        auto [it, fresh] = groups.rows.try_emplace(key);
        if (fresh) groups.keys.push_back(key);
        it->second.push_back(&row);
    }
    return groups;
}

// How many invoice lines the store holds for a group, or why they could not be counted.
struct StoredCount {
    std::int64_t lines = 0;
    std::string error;  // in the user's words
};

// One pass over invoice groups: its prepared statements and the steps made of them. Without
// the table a group holds no lines, and writing it fails.
class InvoiceGroupWriter {
public:
    explicit InvoiceGroupWriter(Connection& conn)
        : conn_(conn),
          count_(try_prepare(conn, "SELECT COUNT(*) FROM sales_invoice WHERE period = ?1 AND customer = ?2")),
          insert_(try_prepare(conn,
                              "INSERT INTO sales_invoice (period, billDate, region, customer, invoiceNos, materialCode, "
                              "materialName, qtyEA, totalAmount, receivable) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)")) {}

    // The group's stored lines: none without the table, a failed count the group's failure.
    StoredCount stored_lines(const std::string& period, const std::string& customer) {
        StoredCount stored;
        if (!count_) return stored;
        try {
            count_->reset();
            count_->bind(1, period).bind(2, customer);
            if (count_->step()) stored.lines = count_->int64(0);
        } catch (const DbError& e) {
            // Taken as "no stored lines" the group's old lines would stay beside the new.
            stored.error = lookup_failure("the stored invoice lines could not be counted", e);
        }
        count_->reset();
        return stored;
    }

    // Makes `rows` the group's lines under one savepoint, the stored ones deleted first when
    // `delete_stored`; any failure undoes the whole group. `inserted` counts the lines written.
    UnitResult replace(const std::string& period, const std::string& customer, const std::vector<const json*>& rows,
                       bool delete_stored, std::int64_t& inserted) {
        return in_savepoint(conn_, "invoice_group", [&](std::string& error) {
            try {
                if (!insert_) {
                    // A folder made before bills were kept: say so rather than fail without a word.
                    error = "本地数据中没有开票对账表（sales_invoice），未能存入";
                    return false;
                }
                // Lines left beside the new ones would count the month twice: a delete
                // that fails fails the group.
                if (delete_stored) {
                    Stmt del(conn_, "DELETE FROM sales_invoice WHERE period = ?1 AND customer = ?2");
                    del.bind(1, period).bind(2, customer);
                    del.run();
                }
                for (const json* row : rows) {
                    insert_line(period, customer, *row);
                    ++inserted;
                }
                return true;
            } catch (const DbError& e) {
                // Half a group would replace the stored lines with fewer than the
                // report holds: the whole group is rolled back instead.
                error = core::db_failure_text(e);
                return false;
            }
        });
    }

private:
    void insert_line(const std::string& period, const std::string& customer, const json& row) {
        insert_->reset();
        insert_->bind(1, period).bind(2, text_or_empty(member(row, "billDate")));
        insert_->bind(3, text_or_empty(member(row, "region")));
        insert_->bind(4, customer).bind(5, text_or_empty(member(row, "invoiceNos")));
        insert_->bind(6, text_or_empty(member(row, "materialCode"))).bind(7, text_or_empty(member(row, "materialName")));
        insert_->bind(8, number_or_zero(member(row, "qtyEA")));
        insert_->bind(9, number_or_zero(member(row, "totalAmount")));
        insert_->bind(10, number_or_zero(member(row, "receivable")));
        insert_->run();
    }

    Connection& conn_;
    std::optional<Stmt> count_, insert_;
};

}  // namespace

json import_sales_rows(Connection& conn, const std::vector<json>& rows) {
    core::ensure_sales_indexes(conn);
    auto pass = [&](Pass mode) -> std::optional<json> {
        SalesGroupWriter writer(conn);
        std::int64_t inserted = 0, updated = 0, skipped = 0;
        json blocked = json::array();
        json failed = json::array();
        std::map<std::string, bool> blocked_seen;

        // The (period, registered name) groups in order of first appearance; rows keep
        // their order inside a group. Groups are keyed on views into the rows; each
        // (period, name as crawled) is resolved to its group once.
        using Key = std::pair<std::string_view, std::string_view>;
        constexpr std::size_t kRefused = SIZE_MAX;
        std::vector<SalesGroup> groups;
        std::unordered_map<Key, std::size_t, GroupKeyHash> group_of;          // by registered name
        std::unordered_map<Key, std::size_t, GroupKeyHash> crawled_group_of;  // by name as crawled
        RowMembers members;
        for (const json& row : rows) {
            read_members(row, members);
            const std::string_view customer = core::text_view_or_empty(*members[kCustomer]);
            if (customer.empty() && core::text_view_or_empty(*members[kName]).empty()) continue;

            const std::string_view period = core::text_view_or_empty(*members[kPeriod]);
            auto [known, fresh] = crawled_group_of.try_emplace({period, customer}, kRefused);
            if (fresh) {
                const Registration& reg = writer.resolve(customer);
                if (!reg.error.empty()) {
                    failed.push_back(failed_group(period, customer, reg.error));
                } else if (reg.registered) {
                    auto [it, new_group] = group_of.try_emplace({period, reg.name}, groups.size());
                    if (new_group) groups.push_back(SalesGroup{period, &reg.name, {}});
                    known->second = it->second;
                } else if (!reg.name.empty() && blocked_seen.emplace(reg.name, true).second) {
                    blocked.push_back(reg.name);
                }
            }
            if (known->second != kRefused) groups[known->second].lines.add(members);
        }

        for (const auto& group : groups) {
            GroupCounts counts;
            UnitResult written = writer.replace(group.period, *group.name, group.lines, counts);
            if (transaction_lost(conn, mode)) return std::nullopt;
            if (!written.ok) {
                failed.push_back(failed_group(group.period, *group.name, written.error));
                continue;
            }
            inserted += counts.inserted;
            updated += counts.updated;
            skipped += counts.skipped;
        }

        return json{{"inserted", inserted},
                    {"updated", updated},
                    {"skipped", skipped},
                    {"total", static_cast<std::int64_t>(rows.size())},
                    {"blockedCount", static_cast<std::int64_t>(blocked.size())},
                    {"blocked", std::move(blocked)},
                    {"failed", std::move(failed)}};
    };
    return run_batched(conn, pass);
}

json import_invoice_rows(Connection& conn, const std::vector<json>& rows, bool overwrite) {
    core::ensure_sales_indexes(conn);
    const InvoiceGroups groups = group_invoice_rows(rows);
    auto pass = [&](Pass mode) -> std::optional<json> {
        InvoiceGroupWriter writer(conn);
        std::int64_t inserted = 0, skipped = 0;
        json failed = json::array();
        for (const auto& key : groups.keys) {
            const auto& [period, customer] = key;
            const auto& group = groups.rows.at(key);
            const StoredCount stored = writer.stored_lines(period, customer);
            if (!stored.error.empty()) {
                failed.push_back(failed_group(period, customer, stored.error));
                continue;
            }
            if (stored.lines >= 1 && !overwrite) {
                skipped += static_cast<std::int64_t>(group.size());
                continue;
            }
            std::int64_t group_inserted = 0;
            UnitResult written = writer.replace(period, customer, group, stored.lines >= 1, group_inserted);
            if (transaction_lost(conn, mode)) return std::nullopt;
            if (written.ok) inserted += group_inserted;
            else failed.push_back(failed_group(period, customer, written.error));
        }
        return json{{"inserted", inserted}, {"skipped", skipped}, {"failed", std::move(failed)}};
    };
    return run_batched(conn, pass);
}

}  // namespace quorin::sales
