#include "sales/view_sums.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/period.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "sales/fetch_log.hpp"
#include "sales/periods_read.hpp"
#include "sales/store_query.hpp"

namespace quorin::sales {

namespace {

core::JsonText refuse(const std::string& text) { return {core::to_json_text(core::reply_error(text))}; }

// A stored number as every view counts it: reals and integers as they are, anything else
// (NULL, text, a value no cell holds) as 0.
std::string number_of(const char* column) {
    return std::string("CASE WHEN typeof(") + column + ") IN ('integer', 'real') AND " + column +
           " BETWEEN -1.7976931348623157e308 AND 1.7976931348623157e308 THEN " + column + " ELSE 0 END";
}

// The text columns a row holding 合计, 小计 or 正在处理 in marks as a portal's summary, no sale.
constexpr const char* kSummaryColumns[] = {"period", "region", "customer", "materialCode", "materialName", "productSeries"};

// The summary test for those of kSummaryColumns (of table `alias`) that `keep` picks: each
// " AND NOT ..." clause tests one column.
template <typename Keep>
std::string no_summary(const char* alias, Keep keep) {
    std::string out;
    for (const char* column : kSummaryColumns) {
        if (!keep(std::string_view(column))) continue;
        const std::string c = std::string(alias) + "." + column;
        out += " AND NOT (typeof(" + c + ") = 'text' AND (instr(" + c + ", '合计') > 0 OR instr(" + c +
               ", '小计') > 0 OR instr(" + c + ", '正在处理') > 0))";
    }
    return out;
}

// A text column as the views read it: text only, mended and trimmed.
std::string text_of(const core::Stmt& st, int i) {
    auto t = st.opt_text(i);
    if (!t) return {};
    core::repair_utf8(*t);
    return std::string(core::trim_ws(*t));
}

// A text column as the views read it, in SQL: trimmed of the characters with the
// White_Space property, as core::trim_ws trims, so two spellings that differ only in white
// space at either end are one dealer, material or region.
std::string trimmed(const std::string& column) {
    return "trim(" + column +
           ", char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, "
           "8202, 8232, 8233, 8239, 8287, 12288))";
}

// The day of a bill date "YYYY-M-D" as the estimate counts it: 0 when it has no day, none
// (never counted) when its day is not a number.
std::optional<int> bill_day(const std::string& date) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        auto at = date.find('-', from);
        parts.push_back(date.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    if (parts.size() < 3) return 0;
    std::string t(core::trim_ws(parts[2]));
    if (t.empty()) return 0;
    int day = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        day = day > 1000 ? day : day * 10 + (c - '0');
    }
    return day;
}

struct Groups {
    bool series = false, material = false, region = false;
    bool own_series = false;  // a material the dictionary lacks keeps the series stored with it
};

std::optional<Groups> parse_groups(const std::optional<json>& by) {
    Groups g;
    if (!by || by->is_null()) return g;
    if (!by->is_array()) return std::nullopt;
    for (const json& v : *by) {
        if (!v.is_string()) return std::nullopt;
        const auto& s = v.get_ref<const std::string&>();
        if (s == "series") g.series = true;
        else if (s == "ownSeries") g.series = g.own_series = true;
        else if (s == "material") g.material = true;
        else if (s == "region") g.region = true;
        else return std::nullopt;
    }
    return g;
}

// The sums grouped across the months as columns: each text once in `texts`, a text column a
// list of indexes into it, a figure column a list of numbers, row i the i-th of every list.
// A table of tens of thousands of cells repeats a few hundred dealers and materials: sent
// as objects, every cell would carry its names and keys again (at 300 dealers × 120
// materials 7.6 MB of reply, against about a third of that as columns), and the page would
// hold a copy of each.
// The text columns of a row of sums, in the query's order (the month, where there is one,
// stands after the customer), and its figures, the count of lines last.
std::vector<const char*> text_columns_of(const Groups& groups) {
    std::vector<const char*> columns = {"customer"};
    if (groups.region) columns.push_back("region");
    if (groups.material) columns.insert(columns.end(), {"materialCode", "materialName"});
    if (groups.series) columns.insert(columns.end(), {"productSeries", "productCategory"});
    return columns;
}
constexpr const char* kFigures[] = {"netRevenue", "taxableRevenue", "qtyEA", "qtyGiftEA", "qtyNetWeight", "tax", "lines"};

json cells_of(core::Stmt& sums, const Groups& groups) {
    const auto text_columns = text_columns_of(groups);
    const auto& figures = kFigures;
    std::vector<json> indexes(text_columns.size(), json::array()), numbers(std::size(figures), json::array());
    json texts = json::array();
    std::unordered_map<std::string, std::size_t> at;
    while (sums.step()) {
        // the row's texts: the customer at 0, the month (none across months) at 1, then the groups
        int i = 0;
        for (std::size_t c = 0; c < text_columns.size(); ++c) {
            std::string t = text_of(sums, i++);
            if (c == 0) ++i;
            auto [it, added] = at.emplace(std::move(t), at.size());
            if (added) texts.push_back(it->first);
            indexes[c].push_back(it->second);
        }
        for (std::size_t f = 0; f + 1 < std::size(figures); ++f) numbers[f].push_back(sums.number(i++));
        numbers.back().push_back(sums.int64(i++));
    }
    json out = json::object();
    out["texts"] = std::move(texts);
    for (std::size_t c = 0; c < text_columns.size(); ++c) out[text_columns[c]] = std::move(indexes[c]);
    for (std::size_t f = 0; f < std::size(figures); ++f) out[figures[f]] = std::move(numbers[f]);
    return out;
}

// The dealer's reads of the asked months, one entry per kind: the latest of its name with
// its current account, or of its name alone when it has no account.
json reads_of(core::Connection& conn, const StoreQuery& q) {
    const bool has_account = core::has_column(conn, "fetch_log", "account");
    std::map<std::string, std::set<std::string>> accounts;  // register name -> its accounts
    {
        core::Stmt st(conn, "SELECT name, account FROM customers WHERE typeof(name) = 'text' AND typeof(account) = 'text'");
        while (st.step()) {
            std::string name(core::trim_ws(st.text(0))), account(core::trim_ws(st.text(1)));
            if (!name.empty() && !account.empty()) accounts[name].insert(account);
        }
    }
    struct Status {
        std::string sale, sale_reason, invoice, invoice_reason;
    };
    std::map<std::pair<std::string, std::string>, Status> out;  // (name, period)
    auto take = [&](const std::string& name, const std::string& period, const std::string& kind, std::string status,
                    std::string reason) {
        Status& s = out[{name, period}];
        if (kind == "sale") {
            s.sale = std::move(status);
            s.sale_reason = s.sale == "fail" ? std::move(reason) : std::string();
        } else {
            s.invoice = std::move(status);
            s.invoice_reason = s.invoice == "fail" ? std::move(reason) : std::string();
        }
    };
    const bool has_reason = core::has_column(conn, "fetch_log", "reason");
    std::string sql = std::string("SELECT customer, period, kind, status, ") + (has_reason ? "reason" : "NULL") + ", " +
                      (has_account ? "account" : "NULL") + " FROM fetch_log WHERE kind IN ('sale', 'invoice')";
    if (q.periods) sql += " AND period IN (SELECT value FROM json_each(?1))";
    sql += " ORDER BY id";
    core::unless_missing_table([&] {
        core::Stmt st(conn, sql);
        if (q.periods) st.bind(1, *q.periods);
        while (st.step()) {
            std::string name = text_of(st, 0), period = text_of(st, 1);
            if (name.empty() || period.empty()) continue;
            if (q.customer && name != *q.customer) continue;
            auto account = st.opt_text(5);
            auto known = accounts.find(name);
            // An entry of another account under this name is that account's reading, not the
            // dealer's as it is now; an entry from before entries named their account is the name's.
            if (known != accounts.end() && account && !known->second.count(std::string(core::trim_ws(*account)))) continue;
            take(name, period, st.text(2), st.opt_text(3).value_or(""), st.opt_text(4).value_or(""));
        }
    });
    // A failure the log could not take stands over the entry it would have replaced.
    for (const char* kind : {"sale", "invoice"})
        for (const auto& f : unwritten_failures(conn, kind)) {
            if (q.customer && f.customer != *q.customer) continue;
            if (q.periods && std::find(q.months.begin(), q.months.end(), f.period) == q.months.end()) continue;
            auto known = accounts.find(f.customer);
            if (known != accounts.end() && !known->second.count(f.account)) continue;
            take(f.customer, f.period, kind, "fail", f.reason);
        }
    json list = json::array();
    for (auto& [key, s] : out) {
        json e = {{"customer", key.first}, {"period", key.second}, {"sale", s.sale}, {"invoice", s.invoice}};
        if (s.sale == "fail" && !s.sale_reason.empty()) e["saleReason"] = s.sale_reason;
        if (s.invoice == "fail" && !s.invoice_reason.empty()) e["invoiceReason"] = s.invoice_reason;
        list.push_back(std::move(e));
    }
    return list;
}

// Of every registered dealer with an account, the asked months it has read after they ended,
// of each kind, as the crawls judge it: the months a crawl of it would not ask again.
json read_after_end(core::Connection& conn, const std::vector<std::string>& months) {
    const core::Clock& clock = core::clock();
    const std::string now = core::portal_now_datetime(clock);
    const auto current = core::parse_period_label(core::portal_today(clock).substr(0, 7));
    const PeriodsRead sale = judge_periods_read(conn, "sale", current, now);
    const PeriodsRead invoice = judge_periods_read(conn, "invoice", current, now);
    std::set<Reader> readers;
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT name, account FROM customers WHERE typeof(name) = 'text' AND typeof(account) = 'text'");
        while (st.step()) {
            Reader who{core::trim_ws_copy(st.text(0)), core::trim_ws_copy(st.text(1))};
            if (!who.name.empty() && !who.account.empty()) readers.insert(std::move(who));
        }
    });
    json list = json::array();
    for (const Reader& who : readers) {
        json e = {{"customer", who.name}, {"account", who.account}, {"sale", json::array()}, {"invoice", json::array()}};
        // oldest first, as the page lists months
        for (auto it = months.rbegin(); it != months.rend(); ++it) {
            if (sale.has_read(who, *it)) e["sale"].push_back(*it);
            if (invoice.has_read(who, *it)) e["invoice"].push_back(*it);
        }
        list.push_back(std::move(e));
    }
    return list;
}

}  // namespace

core::JsonText sales_view_sums(core::Db& db, const std::optional<json>& periods, const std::optional<std::string>& customer,
                               const std::optional<json>& by, const std::optional<std::string>& today,
                               const std::optional<json>& read_months, const std::optional<json>& across_months) {
    auto query = parse_store_query(periods, customer);
    if (auto* refusal = std::get_if<std::string>(&query)) return refuse(*refusal);
    const StoreQuery& q = std::get<StoreQuery>(query);
    auto groups = parse_groups(by);
    if (!groups) return refuse("汇总方式应为 series、material、region 组成的列表，未读取数据");
    std::optional<int> today_day;
    std::string current;
    if (today) {
        const std::string& t = *today;
        bool ok = t.size() == 10 && t[4] == '-' && t[7] == '-';
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && t[i] >= '0' && t[i] <= '9';
        if (!ok) return refuse("今天的日期应为 YYYY-MM-DD，未读取数据");
        current = t.substr(0, 7);
        today_day = std::stoi(t.substr(8, 2));
    }

    if (across_months && !across_months->is_null() && !across_months->is_boolean())
        return refuse("是否合并月份应为 true 或 false，未读取数据");
    const bool across = across_months && across_months->is_boolean() && across_months->get<bool>();

    std::vector<std::string> asked_read;
    if (read_months && !read_months->is_null()) {
        auto months = parse_store_query(read_months, std::nullopt);
        if (auto* refusal = std::get_if<std::string>(&months)) return refuse(*refusal);
        asked_read = std::get<StoreQuery>(months).months;
    }

    auto conn = core::read_db(db);  // of its own: read beside the other commands
    if (!conn) return {core::to_json_text(conn.failure())};
    json reply = json::object();
    try {
        // The sums, the bills and the reads of one moment of the store.
        core::Tx snapshot(*conn, "BEGIN");
        json dealers = json::array(), months = json::array();
        {
            core::Stmt names(*conn,
                             "WITH RECURSIVE c(n) AS (SELECT MIN(customer) FROM sales WHERE customer IS NOT NULL UNION ALL "
                             "SELECT (SELECT MIN(customer) FROM sales WHERE customer > c.n) FROM c WHERE c.n IS NOT NULL) "
                             "SELECT n FROM c WHERE typeof(n) = 'text'");
            std::set<std::string> seen;
            while (names.step()) {
                std::string name = text_of(names, 0);
                if (name.empty() || name.find("合计") != std::string::npos || name.find("小计") != std::string::npos ||
                    name.find("正在处理") != std::string::npos)
                    continue;
                if (seen.insert(name).second) dealers.push_back(std::move(name));
            }
            core::Stmt stored(*conn,
                              "WITH RECURSIVE m(p) AS (SELECT MAX(period) FROM sales UNION ALL "
                              "SELECT (SELECT MAX(period) FROM sales WHERE period < m.p) FROM m WHERE m.p IS NOT NULL) "
                              "SELECT p FROM m WHERE typeof(p) = 'text'");
            while (stored.step()) months.push_back(text_of(stored, 0));
        }
        reply["customers"] = std::move(dealers);
        reply["periods"] = std::move(months);

        // The dictionary decides a material's series only when it holds any entry.
        bool dictionary = false;
        core::unless_missing_table([&] {
            core::Stmt any(*conn, "SELECT 1 FROM product_series WHERE typeof(material) = 'text' AND material != '' LIMIT 1");
            dictionary = any.step();
        });
        // The dictionary is keyed by the name as the views read it, trimmed.
        const std::string dictionary_join =
            " LEFT JOIN product_series ps ON ps.material = " + trimmed("s.materialName") + " AND s.materialName != ''";
        // Without an entry a material has no series, or with "ownSeries" the one stored with it.
        const std::string unknown_series = groups->own_series ? trimmed("coalesce(s.productSeries, '')") : "''";
        auto dictionary_cols = [](const std::string& unknown) {
            return ", CASE WHEN ps.id IS NULL THEN " + unknown + " ELSE coalesce(ps.series, '') END AS k_series, " +
                   "CASE WHEN ps.id IS NULL THEN '' ELSE coalesce(ps.l1, '') END AS k_category";
        };
        // Grouped by the texts as the views read them: trimmed, so a dealer stored once with a
        // padded name is still one dealer.
        // Summed across the months, a row stands for its groups over every asked month.
        //
        // In two steps, because a large store has hundreds of thousands of lines in a month: the
        // lines are grouped by the stored texts, which costs each line only its numbers, and the
        // groups (a few per dealer and month) are then trimmed and grouped again. A summary test
        // of a column the groups are keyed by runs once per group; of any other column, per line.
        std::vector<std::string_view> raw_keys{"customer"};
        std::string inner = "s.customer AS r_customer", outer = trimmed("r_customer") + " AS k_customer";
        std::string group_by = "k_customer";
        if (across) {
            outer += ", '' AS k_period";
        } else {
            raw_keys.push_back("period");
            inner += ", s.period AS r_period";
            outer += ", r_period AS k_period";
            group_by += ", k_period";
        }
        if (groups->region) {
            raw_keys.push_back("region");
            inner += ", s.region AS r_region";
            outer += ", " + trimmed("r_region") + " AS k_region";
            group_by += ", k_region";
        }
        if (groups->material) {
            raw_keys.insert(raw_keys.end(), {"materialCode", "materialName"});
            inner += ", s.materialCode AS r_code, s.materialName AS r_name";
            outer += ", " + trimmed("r_code") + " AS k_code, " + trimmed("r_name") + " AS k_name";
            group_by += ", k_code, k_name";
        }
        std::string join;
        if (groups->series) {
            if (dictionary) {
                // The dictionary answers by the material's name, line by line.
                join = dictionary_join;
                inner += dictionary_cols(unknown_series);
                outer += ", k_series, k_category";
            } else {
                raw_keys.push_back("productSeries");
                inner += ", s.productSeries AS r_series";
                outer += ", " + trimmed("r_series") + " AS k_series, '' AS k_category";
            }
            group_by += ", k_series, k_category";
        }
        const std::string inner_group = [&] {
            std::string g;
            for (const auto& k : raw_keys) g += std::string(g.empty() ? "" : ", ") + "s." + std::string(k);
            if (groups->series && dictionary) g += ", k_series, k_category";
            return g;
        }();
        auto keyed = [&](std::string_view column) { return std::find(raw_keys.begin(), raw_keys.end(), column) != raw_keys.end(); };
        // The query names its columns bare: the dictionary has none of those names.
        const std::string where = q.where();
        const std::string filter = where.empty() ? " WHERE 1" : where;
        // In the order the lines come in (newest month first, then by dealer and material
        // code), each group where its first line stands: ties the views break by the order
        // they met them in.
        core::Stmt sums(*conn, "SELECT " + outer + ", SUM(n1), SUM(n2), SUM(n3), SUM(n4), SUM(n5), SUM(n6), SUM(lines) FROM (SELECT " +
                                   inner + ", SUM(" + number_of("s.netRevenue") + ") AS n1, SUM(" + number_of("s.taxableRevenue") +
                                   ") AS n2, SUM(" + number_of("s.qtyEA") + ") AS n3, SUM(" + number_of("s.qtyGiftEA") +
                                   ") AS n4, SUM(" + number_of("s.qtyNetWeight") + ") AS n5, SUM(" + number_of("s.tax") +
                                   ") AS n6, COUNT(*) AS lines, MIN(s.materialCode) AS first_code, MIN(s.rowid) AS first_row FROM sales s" +
                                   join + filter + no_summary("s", [&](std::string_view c) { return !keyed(c); }) + " GROUP BY " +
                                   inner_group + " HAVING 1" + no_summary("s", keyed) + ") GROUP BY " + group_by +
                                   " ORDER BY k_period DESC, k_customer, MIN(first_code), MIN(first_row)");
        q.bind(sums);
        if (across) {
            reply["cells"] = cells_of(sums, *groups);
        } else {
            const auto text_columns = text_columns_of(*groups);
            json data = json::array();
            while (sums.step()) {
                int i = 0;
                json row = json::object();
                for (std::size_t c = 0; c < text_columns.size(); ++c) {
                    row[text_columns[c]] = text_of(sums, i++);
                    if (c == 0) row["period"] = text_of(sums, i++);
                }
                for (std::size_t f = 0; f + 1 < std::size(kFigures); ++f) row[kFigures[f]] = sums.number(i++);
                row["lines"] = sums.int64(i++);
                data.push_back(std::move(row));
            }
            reply["data"] = std::move(data);
        }

        // Summed across the months, the sums are a table's cells alone: the bills, the reads
        // and the materials of those months come with their own sums, which the view reads
        // beside them.
        if (!across) {
            // The materials of the asked months, whatever the sums are grouped by: the filter
            // offers them, narrowed by the category and series chosen.
            {
                // Grouped by the stored texts first, as the sums are: the dictionary then answers
                // once per material, not per line.
                auto material_key = [](std::string_view c) {
                    return c == "materialCode" || c == "materialName" || c == "productSeries";
                };
                core::Stmt st(*conn, "SELECT DISTINCT s.materialCode, s.materialName" +
                                         (dictionary ? dictionary_cols("''") : ", s.productSeries, ''") +
                                         " FROM (SELECT materialCode, materialName, productSeries FROM sales s" + filter +
                                         no_summary("s", [&](std::string_view c) { return !material_key(c); }) +
                                         " GROUP BY s.materialCode, s.materialName, s.productSeries HAVING 1" +
                                         no_summary("s", material_key) + ") s" + (dictionary ? dictionary_join : ""));
                q.bind(st);
                std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
                while (st.step()) seen.emplace(text_of(st, 1), text_of(st, 0), text_of(st, 2), text_of(st, 3));
                json materials = json::array();
                for (const auto& [name, code, series, category] : seen)
                    materials.push_back(
                        {{"materialCode", code}, {"materialName", name}, {"productSeries", series}, {"productCategory", category}});
                reply["materials"] = std::move(materials);
            }

            // Bills by dealer, month and date; the estimate cuts the compared months at the
            // current month's latest bill day up to today (else today).
            struct Billed {
                double receivable = 0;
                std::vector<std::pair<std::optional<int>, double>> days;
            };
            std::map<std::pair<std::string, std::string>, Billed> bills;
            {
                core::Stmt st(*conn, "SELECT customer, period, billDate, SUM(" + number_of("receivable") +
                                         ") FROM sales_invoice" + where + " GROUP BY customer, period, billDate");
                q.bind(st);
                while (st.step()) {
                    Billed& b = bills[{text_of(st, 0), text_of(st, 1)}];
                    double r = st.number(3);
                    auto date = st.opt_text(2);
                    std::string d = date ? *date : st.is_null(2) ? "" : std::to_string(st.number(2));
                    b.receivable += r;
                    b.days.emplace_back(bill_day(d), r);
                }
            }
            // The cut-off day is the month's, whichever dealer or months were asked: a view of one
            // dealer cuts its compared months where every other view cuts them.
            std::optional<int> cutoff;
            if (today_day) {
                int day = -1;
                core::Stmt st(*conn, "SELECT DISTINCT billDate FROM sales_invoice WHERE period = ?1");
                st.bind(1, current);
                while (st.step()) {
                    auto date = st.opt_text(0);
                    auto d = bill_day(date ? *date : st.is_null(0) ? "" : std::to_string(st.number(0)));
                    if (d && *d <= *today_day && *d > day) day = *d;
                }
                cutoff = day < 0 ? *today_day : day;
            }
            json bill_list = json::array();
            for (const auto& [key, b] : bills) {
                json e = {{"customer", key.first}, {"period", key.second}, {"receivable", b.receivable}};
                if (cutoff) {
                    double billed = 0;
                    for (const auto& [d, r] : b.days)
                        if (d && *d <= *cutoff) billed += r;
                    e["billed"] = billed;
                }
                bill_list.push_back(std::move(e));
            }
            reply["bills"] = std::move(bill_list);
            reply["cutoff"] = cutoff ? json(*cutoff) : json(nullptr);
            reply["reads"] = reads_of(*conn, q);
        }
        if (read_months && !read_months->is_null()) reply["read"] = read_after_end(*conn, asked_read);
    } catch (const core::DbError& e) {
        return {core::to_json_text(core::reply_db_error(e))};
    }
    reply["ok"] = true;
    return {core::to_json_text(reply)};
}

}  // namespace quorin::sales
