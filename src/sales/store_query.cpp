#include "sales/store_query.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::sales {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_month_label(const json& v) {
    if (!v.is_string()) return false;
    const std::string& t = v.get_ref<const std::string&>();
    if (!(t.size() == 7 && t[4] == '-' && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
          is_digit(t[5]) && is_digit(t[6])))
        return false;
    const int month = (t[5] - '0') * 10 + (t[6] - '0');
    return month >= 1 && month <= 12;
}

}  // namespace

namespace {

// " WHERE `months`" with the dealer's condition after it when one is asked.
std::string where_clause(const char* months, bool with_customer) {
    std::string clause;
    if (months) clause = std::string(" WHERE ") + months;
    // A dealer's rows are those stored under any spelling of its name or its alias (an
    // older crawl's portal name), which every view counts as the dealer's.
    if (with_customer)
        clause += std::string(clause.empty() ? " WHERE" : " AND") + " customer IN (SELECT value FROM json_each(?2))";
    return clause;
}

}  // namespace

std::string StoreQuery::where() const {
    // The months travel as one bound JSON list, so the statement's text never depends on
    // what the page sent and any number of months takes one parameter.
    return where_clause(periods ? "period IN (SELECT value FROM json_each(?1))" : nullptr, customer.has_value());
}

std::string StoreQuery::where_month() const { return where_clause("period = ?1", customer.has_value()); }

void StoreQuery::read_each_month(core::Connection& conn, const std::string& select,
                                 const std::function<void(core::Stmt&)>& rows, const std::string& order) const {
    if (!periods) {
        core::Stmt st(conn, select + where() + (order.empty() ? "" : " ORDER BY period DESC, " + order));
        bind(st);
        rows(st);
        return;
    }
    // an index on (period, ...) gives each month's rows in its own order, without a sort
    core::Stmt st(conn, select + where_month() + (order.empty() ? "" : " ORDER BY " + order));
    for (const std::string& month : months) {
        st.reset();
        st.bind(1, month);
        if (customer) st.bind(2, spellings_or_name());
        rows(st);
    }
}

void StoreQuery::bind(core::Stmt& st) const {
    if (periods) st.bind(1, *periods);
    if (customer) st.bind(2, spellings_or_name());
}

std::string StoreQuery::spellings_or_name() const { return spellings ? *spellings : json::array({*customer}).dump(); }

void StoreQuery::resolve_customer(core::Connection& conn) {
    if (!customer) return;
    // The names the dealer's rows are stored under: its own, and the aliases of the register
    // rows of that name, each trimmed as the views trim it.
    std::set<std::string> names = {*customer};
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT name, alias FROM customers WHERE typeof(name) = 'text' AND typeof(alias) = 'text'");
        while (st.step()) {
            std::string alias = core::trim_ws_copy(st.text(1));
            if (!alias.empty() && core::trim_ws(st.text(0)) == *customer) names.insert(std::move(alias));
        }
    });
    // Every distinct stored spelling of either table, found through its dealer index without
    // reading the rows, kept where it reads as one of those names.
    std::set<std::string> found;
    for (const char* table : {"sales", "sales_invoice"})
        core::unless_missing_table([&] {
            core::Stmt st(conn, std::string("WITH RECURSIVE c(n) AS (SELECT MIN(customer) FROM ") + table +
                                    " WHERE typeof(customer) = 'text' UNION ALL SELECT (SELECT MIN(customer) FROM " + table +
                                    " WHERE customer > c.n AND typeof(customer) = 'text') FROM c WHERE c.n IS NOT NULL) "
                                    "SELECT n FROM c WHERE n IS NOT NULL");
            std::string mended;
            while (st.step()) {
                const std::string stored = st.text(0);
                if (names.count(std::string(core::trim_ws(core::repaired_utf8(stored, mended))))) found.insert(stored);
            }
        });
    json list = json::array();
    for (const auto& n : names) list.push_back(n);  // a name no row holds yet asks for none
    for (const auto& f : found) list.push_back(f);
    spellings = core::to_json_text(list);
}

std::variant<StoreQuery, std::string> parse_store_query(const std::optional<json>& periods,
                                                        const std::optional<std::string>& customer) {
    StoreQuery q;
    if (periods) {
        if (!periods->is_array()) return std::string("查询的月份应为 YYYY-MM 形式的列表，未读取数据");
        if (periods->size() > kMaxAskedMonths)
            return "一次查询的月份不能超过 " + std::to_string(kMaxAskedMonths) + " 个，未读取数据";
        for (const json& p : *periods)
            if (!is_month_label(p)) return std::string("查询的月份应为 YYYY-MM 形式的列表，未读取数据");
        q.periods = core::to_json_text(*periods);
        for (const json& p : *periods) q.months.push_back(p.get<std::string>());
        std::sort(q.months.begin(), q.months.end(), std::greater<>());
        q.months.erase(std::unique(q.months.begin(), q.months.end()), q.months.end());
    }
    // Register names are stored without surrounding white space.
    if (customer) q.customer = core::trim_ws_copy(*customer);
    return q;
}

}  // namespace quorin::sales
