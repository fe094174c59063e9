#include "sales/kept_sums.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "core/schema.hpp"
#include "sales/master_reader.hpp"
#include "sales/master_writer.hpp"
#include "sales/store_query.hpp"

namespace quorin::sales {

namespace {

// What the kept sums' rules are: a store marked with other rules (or none) builds them
// again wholly. Raised whenever what a line is grouped by or what is summed changes.
constexpr std::int64_t kRules = 1;

// `period` and `customer` hold the lines' own values (any type, as stored), so a month and
// a dealer are found and replaced by the same conditions as their lines. `line_period` and
// `line_customer` are the texts the views read there (trimmed, mended), NULL where they are
// the stored texts themselves; `own_series` NULL where it is `series`. `least_code` and
// `first_row` are where the group's lines stand (the least material code, the first line),
// by which the views order a dealer's rows of a month.
constexpr const char* kSchemaSql = R"(
CREATE TABLE IF NOT EXISTS sales_sums (
    period TEXT,
    customer TEXT,
    line_period TEXT,
    line_customer TEXT,
    region TEXT NOT NULL,
    series TEXT NOT NULL,
    category TEXT NOT NULL,
    own_series TEXT,
    least_code TEXT NOT NULL,
    first_row INTEGER NOT NULL,
    qtyEA REAL NOT NULL,
    qtyGiftEA REAL NOT NULL,
    qtyNetWeight REAL NOT NULL,
    taxableRevenue REAL NOT NULL,
    tax REAL NOT NULL,
    netRevenue REAL NOT NULL,
    lines INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sales_sums_month ON sales_sums (period, customer);
CREATE INDEX IF NOT EXISTS sales_sums_by_customer ON sales_sums (customer);
CREATE TABLE IF NOT EXISTS sales_sums_state (id INTEGER PRIMARY KEY CHECK (id = 1), rules INTEGER NOT NULL);
)";

// The lines as the views read them, with their place and their own month and dealer values
// last: columns 0-11 a StoreLine, 12 the rowid, 13 and 14 the stored period and customer.
const std::string kLinesSelect = std::string("SELECT ") + kMasterColumns + ", rowid, period, customer FROM sales";
constexpr int kRowid = 12, kRawPeriod = 13, kRawCustomer = 14;


struct ValueFree {
    void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

Value copy_of(sqlite3_value* v) {
    Value c(sqlite3_value_dup(v));
    if (!c) throw std::bad_alloc();
    return c;
}

// Whether two stored values are one value as the store's order holds them together.
bool same_value(sqlite3_value* a, sqlite3_value* b) {
    const int type = sqlite3_value_type(a);
    if (type != sqlite3_value_type(b)) return false;
    if (type == SQLITE_NULL) return true;
    if (type == SQLITE_INTEGER) return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    if (type == SQLITE_FLOAT) return sqlite3_value_double(a) == sqlite3_value_double(b);
    const void* pa = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
    const int na = sqlite3_value_bytes(a);
    const void* pb = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
    const int nb = sqlite3_value_bytes(b);
    return na == nb && (na == 0 || std::memcmp(pa, pb, std::size_t(na)) == 0);
}

// Whether a stored value is the text `read` itself.
bool is_text(sqlite3_value* v, std::string_view read) {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", std::size_t(sqlite3_value_bytes(v))) == read;
}

struct Stopped {};

// Sums lines, month and dealer by month and dealer (as the lines store them, one after
// another), into rows of the kept sums.
class Summing {
public:
    Summing(core::Connection& conn, const SeriesDictionary& dictionary)
        : dictionary_(dictionary),
          insert_(conn,
                  "INSERT INTO sales_sums (period, customer, line_period, line_customer, region, series, category, "
                  "own_series, least_code, first_row, qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue, "
                  "lines) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)") {}

    // Steps `st` (kLinesSelect ordered by period and customer) to its end, `tick` after each line.
    void pass(core::Stmt& st, const std::function<void()>& tick = {}) {
        sqlite3_stmt* raw = st.raw();
        while (st.step()) {
            sqlite3_value* period = sqlite3_column_value(raw, kRawPeriod);
            sqlite3_value* customer = sqlite3_column_value(raw, kRawCustomer);
            if (!period_ || !same_value(period_.get(), period) || !same_value(customer_.get(), customer)) {
                flush();
                period_ = copy_of(period);
                customer_ = copy_of(customer);
            }
            if (line_.read(raw)) add(line_, sqlite3_column_int64(raw, kRowid));
            if (tick) tick();
        }
        flush();
        period_.reset();
        customer_.reset();
    }

private:
    struct Sum {
        std::string least_code;
        std::int64_t first_row = 0;
        std::array<double, StoreLine::kNumbers> numbers{};
        std::int64_t lines = 0;
    };
    using Key = std::array<std::string, 4>;  // region, series, category, own series

    void add(const StoreLine& line, std::int64_t row) {
        const auto& t = line.texts;  // period, region, customer, code, name, series
        if (groups_.empty()) {
            line_period_.assign(t[0]);
            line_customer_.assign(t[2]);
        }
        const SeriesDictionary::LineSeries s = dictionary_.classify(t[4], t[5]);
        key_[0].assign(t[1]);
        key_[1].assign(s.series);
        key_[2].assign(s.category);
        key_[3].assign(s.own_series);
        auto [it, added] = groups_.try_emplace(key_);
        Sum& sum = it->second;
        if (added) {
            sum.least_code.assign(t[3]);
            sum.first_row = row;
        } else {
            if (t[3] < sum.least_code) sum.least_code.assign(t[3]);
            sum.first_row = std::min(sum.first_row, row);
        }
        for (std::size_t f = 0; f < StoreLine::kNumbers; ++f) {
            const double v = line.numbers[f];
            sum.numbers[f] += std::isfinite(v) ? v : 0;  // a value no cell holds counts as 0
        }
        ++sum.lines;
    }

    void flush() {
        if (groups_.empty()) return;
        sqlite3_stmt* raw = insert_.raw();
        for (const auto& [key, sum] : groups_) {
            insert_.reset();
            sqlite3_bind_value(raw, 1, period_.get());
            sqlite3_bind_value(raw, 2, customer_.get());
            if (is_text(period_.get(), line_period_)) insert_.bind_null(3);
            else insert_.bind(3, line_period_);
            if (is_text(customer_.get(), line_customer_)) insert_.bind_null(4);
            else insert_.bind(4, line_customer_);
            insert_.bind(5, key[0]).bind(6, key[1]).bind(7, key[2]);
            if (key[3] == key[1]) insert_.bind_null(8);
            else insert_.bind(8, key[3]);
            insert_.bind(9, sum.least_code).bind(10, sum.first_row);
            for (std::size_t f = 0; f < StoreLine::kNumbers; ++f) insert_.bind(int(11 + f), sum.numbers[f]);
            insert_.bind(17, sum.lines);
            insert_.run();
        }
        groups_.clear();
    }

    const SeriesDictionary& dictionary_;
    core::Stmt insert_;
    StoreLine line_;
    Value period_, customer_;  // the month and dealer being summed, as stored
    std::string line_period_, line_customer_;
    std::map<Key, Sum> groups_;
    Key key_;
};

}  // namespace

bool keeps_sums(core::Connection& conn) {
    bool kept = false;
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT rules FROM sales_sums_state WHERE id = 1");
        kept = st.step() && st.opt_int64(0) == kRules;
    });
    return kept;
}

std::uint64_t kept_sums_bytes_estimate(core::Connection& conn) {
    // Measured: a dealer's month of 120 lines keeps about 24 rows of sums, some 35 bytes of
    // file per line; the rows are counted by the highest row id, as an index's are.
    core::Stmt st(conn, "SELECT max(rowid) FROM sales");
    const std::int64_t lines = st.step() && !st.is_null(0) ? st.int64(0) : 0;
    return lines > 0 ? std::uint64_t(lines) * 40 + 64 * 1024 : 0;
}

struct KeptSums::Writing {
    explicit Writing(core::Connection& conn)
        : dictionary(SeriesDictionary::read(conn)),
          summing(conn, dictionary),
          delete_month(conn, "DELETE FROM sales_sums WHERE period = ?1 AND customer = ?2"),
          lines_of_month(conn, kLinesSelect + " WHERE period = ?1 AND customer = ?2 ORDER BY period, customer"),
          delete_dealer(conn, "DELETE FROM sales_sums WHERE customer = ?1"),
          lines_of_dealer(conn, kLinesSelect + " WHERE customer = ?1 ORDER BY period, customer") {}
    const SeriesDictionary dictionary;
    Summing summing;
    core::Stmt delete_month, lines_of_month, delete_dealer, lines_of_dealer;
};

KeptSums::KeptSums(core::Connection& conn) : conn_(conn), kept_(keeps_sums(conn)) {}
KeptSums::~KeptSums() = default;

KeptSums::Writing& KeptSums::writing() {
    if (!writing_) writing_ = std::make_unique<Writing>(conn_);
    return *writing_;
}

void KeptSums::refresh_month(std::string_view period, std::string_view customer) {
    if (!kept_) return;
    Writing& w = writing();
    w.delete_month.reset();
    w.delete_month.bind(1, period).bind(2, customer).run();
    w.lines_of_month.reset();
    w.lines_of_month.bind(1, period).bind(2, customer);
    w.summing.pass(w.lines_of_month);
    w.lines_of_month.reset();  // a statement left part way would hold the read open
}

void KeptSums::refresh_dealers(const std::vector<std::string>& customers) {
    if (!kept_ || customers.empty()) return;
    Writing& w = writing();
    for (const std::string& customer : customers) {
        w.delete_dealer.reset();
        w.delete_dealer.bind(1, customer).run();
        w.lines_of_dealer.reset();
        w.lines_of_dealer.bind(1, customer);
        w.summing.pass(w.lines_of_dealer);
        w.lines_of_dealer.reset();
    }
}

KeptSumsOutcome rebuild_kept_sums(core::Connection& conn, const KeptSumsProgress& progress) {
    core::Savepoint sp(conn, "kept_sums_rebuild");
    conn.exec(kSchemaSql);
    conn.exec("DELETE FROM sales_sums");
    const SeriesDictionary dictionary = SeriesDictionary::read(conn);
    std::int64_t total = 0, done = 0;
    bool has_lines = true;
    if (!core::unless_missing_table([&] {
            core::Stmt count(conn, "SELECT count(*) FROM sales");
            if (count.step()) total = count.int64(0);
        }))
        has_lines = false;
    if (progress && !progress(0, total)) return KeptSumsOutcome::Stopped;
    if (has_lines) {
        core::Stmt lines(conn, kLinesSelect + " ORDER BY period, customer");
        Summing summing(conn, dictionary);
        try {
            summing.pass(lines, [&] {
                // a look at the clock and the stop every few thousand lines
                if (++done % 4096 == 0 && progress && !progress(std::min(done, total), total)) throw Stopped{};
            });
        } catch (const Stopped&) {
            return KeptSumsOutcome::Stopped;  // the savepoint undoes what was written
        }
    }
    core::Stmt mark(conn, "INSERT INTO sales_sums_state (id, rules) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET rules = excluded.rules");
    mark.bind(1, kRules).run();
    if (progress && !progress(total, total)) return KeptSumsOutcome::Stopped;
    sp.release();
    return KeptSumsOutcome::Built;
}

KeptSumsOutcome prepare_kept_sums(core::Connection& conn, const KeptSumsProgress& progress) {
    if (keeps_sums(conn)) return KeptSumsOutcome::AlreadyKept;
    return rebuild_kept_sums(conn, progress);
}

void dictionary_changed(core::Connection& conn) {
    if (keeps_sums(conn)) rebuild_kept_sums(conn);
}

namespace {


}  // namespace

core::JsonText kept_view_sums(core::Db& db, const std::optional<json>& periods, const std::optional<std::string>& customer,
                              const std::optional<json>& by) {
    auto query = parse_store_query(periods, customer);
    if (auto* refusal = std::get_if<std::string>(&query)) return core::reply_error_text(*refusal);
    StoreQuery q = std::get<StoreQuery>(query);
    bool series = false, own_series = false, region = false;
    if (by && !by->is_null()) {
        bool ok = by->is_array();
        for (const json& v : ok ? *by : json::array()) {
            const std::string s = v.is_string() ? v.get<std::string>() : std::string();
            if (s == "series") series = true;
            else if (s == "ownSeries") series = own_series = true;
            else if (s == "region") region = true;
            else ok = false;
        }
        if (!ok) return core::reply_error_text("汇总方式应为 series、region 组成的列表，未读取数据");
    }

    auto conn = core::read_db(db);
    if (!conn) return {core::to_json_text(conn.failure())};
    json reply = json::object();
    try {
        core::Tx snapshot(*conn, "BEGIN");
        if (!keeps_sums(*conn)) return core::reply_error_text("本地汇总尚未建立，未读取数据");
        // one dealer's every stored spelling, as the month views count them
        if (q.customer) q.resolve_customer(*conn);
        StoreLists lists = read_store_lists(*conn);
        reply["customers"] = std::move(lists.dealers);
        reply["periods"] = std::move(lists.months);

        struct Sum {
            std::string least_code;
            std::int64_t first_row = 0;
            std::array<double, StoreLine::kNumbers> numbers{};
            std::int64_t lines = 0;
        };
        // customer, period, region, series, category: the groups the views read
        using Key = std::array<std::string, 5>;
        std::map<Key, Sum> groups;
        Key key;
        auto pass = [&](core::Stmt& st) {
            while (st.step()) {
                key[0] = st.raw_bytes(0);
                key[1] = st.raw_bytes(1);
                key[2] = region ? st.raw_bytes(2) : std::string();
                key[3] = series ? st.raw_bytes(own_series ? 4 : 3) : std::string();
                key[4] = series ? st.raw_bytes(5) : std::string();
                auto [it, added] = groups.try_emplace(key);
                Sum& s = it->second;
                std::string code = st.raw_bytes(6);
                const std::int64_t row = st.int64(7);
                if (added || code < s.least_code) s.least_code = std::move(code);
                s.first_row = added ? row : std::min(s.first_row, row);
                for (std::size_t f = 0; f < StoreLine::kNumbers; ++f) s.numbers[f] += st.number(int(8 + f));
                s.lines += st.int64(14);
            }
        };
        q.read_each_month(*conn,
                          "SELECT coalesce(line_customer, customer), coalesce(line_period, period), region, series, "
                          "coalesce(own_series, series), category, least_code, first_row, qtyEA, qtyGiftEA, qtyNetWeight, "
                          "taxableRevenue, tax, netRevenue, lines FROM sales_sums",
                          pass);

        // As the views order them: the later month first, then by dealer, then by where the
        // group's lines stand.
        std::vector<const std::pair<const Key, Sum>*> order;
        order.reserve(groups.size());
        for (const auto& g : groups) order.push_back(&g);
        std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
            if (a->first[1] != b->first[1]) return a->first[1] > b->first[1];
            return std::tie(a->first[0], a->second.least_code, a->second.first_row) <
                   std::tie(b->first[0], b->second.least_code, b->second.first_row);
        });
        // the figures' names in the order of a line's numbers
        constexpr const char* kNames[] = {"qtyEA", "qtyGiftEA", "qtyNetWeight", "taxableRevenue", "tax", "netRevenue"};
        json data = json::array();
        for (const auto* g : order) {
            json row = {{"customer", g->first[0]}, {"period", g->first[1]}};
            if (region) row["region"] = g->first[2];
            if (series) {
                row["productSeries"] = g->first[3];
                row["productCategory"] = g->first[4];
            }
            for (std::size_t f = 0; f < StoreLine::kNumbers; ++f) row[kNames[f]] = g->second.numbers[f];
            row["lines"] = g->second.lines;
            data.push_back(std::move(row));
        }
        reply["data"] = std::move(data);
    } catch (const core::DbError& e) {
        return {core::to_json_text(core::reply_db_error(e))};
    }
    reply["ok"] = true;
    return {core::to_json_text(reply)};
}

}  // namespace quorin::sales
