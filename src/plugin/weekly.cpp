#include "plugin/weekly.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "core/clock.hpp"
#include "core/period.hpp"
#include "core/schema.hpp"
#include "core/sort.hpp"
#include "core/text.hpp"
#include "plugin_engine/report.hpp"
#include "records/task_groups.hpp"
#include "sales/month_reads.hpp"
#include "sales/view_sums.hpp"

namespace quorin::plugin {

using core::finite_or_null;
using core::member;

using core::DbError;
using core::Stmt;

double achievement_ratio(const json& row) {
    auto task = core::json_number(member(row, "task"));
    if (!task || *task == 0) return -1;
    return core::lenient_number(member(row, "actual")) / *task;
}

void sort_reach_rows(std::vector<json>& rows) {
    if (rows.size() < 2) return;
    // The ratio of each row once, not once per comparison.
    std::vector<std::pair<double, json>> keyed;
    keyed.reserve(rows.size());
    for (auto& r : rows) keyed.emplace_back(achievement_ratio(r), std::move(r));
    core::stable_sort_rows(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].second);
}

void sort_region_blocks(std::vector<RegionBlock>& blocks) {
    if (blocks.size() < 2) return;
    std::vector<std::pair<double, RegionBlock>> keyed;
    keyed.reserve(blocks.size());
    for (auto& b : blocks) {
        double sum = 0;
        for (const auto& r : b.rows) sum += core::lenient_number(member(r, "actual"));
        keyed.emplace_back(sum, std::move(b));
    }
    core::stable_sort_rows(keyed, [](const auto& a, const auto& b) {
        if (a.second.region == kNoRegion) return false;
        if (b.second.region == kNoRegion) return true;
        return a.first > b.first;  // NaN compares false both ways: equal
    });
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = std::move(keyed[i].second);
}

const std::vector<std::string>& reach_row_fields() {
    static const std::vector<std::string> fields{"actual",           "customer",       "prev",          "region",
                                                 "sales",            "same",           "target",        "task",
                                                 "actualFailed",     "prevFailed",     "sameFailed",    "actualNotCurrent",
                                                 "prevNotCurrent",   "sameNotCurrent"};
    return fields;
}

std::optional<NeighbourPeriods> neighbour_periods(std::string_view period) {
    auto pieces = core::split_to_vec(period, '-');
    if (pieces.size() != 2) return std::nullopt;
    auto y = core::parse_int32(pieces[0]), m = core::parse_int32(pieces[1]);
    if (!y || !m) return std::nullopt;
    // A month outside 1-12 names no month of the store: it has no neighbours to compare.
    const core::YearMonth month{core::to_text(std::int64_t(*y)), *m};
    auto previous = core::add_months(month, -1), last_year = core::add_months(month, -12);
    if (!previous || !last_year) return std::nullopt;
    return NeighbourPeriods{core::period_label(*previous), core::period_label(*last_year)};
}

namespace {

// Runs one statement and hands each row to `on_row`. A database made without the table
// contributes nothing; any other failure, a damaged page half-way through included, is
// thrown: the rows read before it are never given as the whole.
void each_row(core::Connection& conn, const char* sql, const std::string* param, const std::function<void(Stmt&)>& on_row) {
    core::unless_missing_table([&] {
        Stmt st(conn, sql);
        if (param) st.bind(1, *param);
        while (st.step()) on_row(st);
    });
}

// A summed money or quantity column: SUM over only NULLs is NULL, which counts as 0 so a
// customer whose amounts are missing keeps its row; text where a number belongs does not read.
std::optional<double> sum_column(const Stmt& st, int col) {
    if (st.is_null(col)) return 0.0;
    return st.opt_number(col);
}

struct SalesEntry {
    double actual = 0;
    std::optional<std::string> region;
    double quantity = 0;
};

std::map<std::string, double> revenue_by_customer(core::Connection& conn, const std::string& period) {
    std::map<std::string, double> out;
    each_row(conn,
             "SELECT customer, SUM(netRevenue) FROM sales WHERE period = ?1 AND customer IS NOT NULL AND customer != '' "
             "GROUP BY customer",
             &period, [&](Stmt& st) {
                 auto customer = core::utf8_text(st, 0);
                 auto sum = sum_column(st, 1);
                 if (customer && sum) out[*customer] = *sum / 10000;
             });
    return out;
}

// The customers whose latest sales fetch of `period` failed, with its reason ("抓取失败"
// when the log gives none).
std::map<std::string, std::string> failed_fetches(core::Connection& conn, const std::string& period) {
    std::map<std::string, std::string> out;
    each_row(conn, "SELECT customer, status, reason FROM fetch_log WHERE kind = 'sale' AND period = ?1 ORDER BY id",
             &period, [&](Stmt& st) {
                 auto customer = core::utf8_text(st, 0), status = core::utf8_text(st, 1);
                 if (!customer || customer->empty()) return;
                 if (!status || *status != "fail") {
                     out.erase(*customer);
                     return;
                 }
                 auto reason = core::utf8_text(st, 2);
                 out[*customer] = reason && !reason->empty() ? *reason : std::string(plugin_engine::kFetchFailedText);
             });
    return out;
}

// The customers whose latest sales fetch of `period` found it empty: without rows of it,
// their month is 0, not unknown.
std::set<std::string> read_empty_fetches(core::Connection& conn, const std::string& period) {
    std::set<std::string> out;
    each_row(conn, "SELECT customer, status FROM fetch_log WHERE kind = 'sale' AND period = ?1 ORDER BY id", &period,
             [&](Stmt& st) {
                 auto customer = core::utf8_text(st, 0), status = core::utf8_text(st, 1);
                 if (!customer || customer->empty()) return;
                 if (status && *status == "no_data") out.insert(*customer);
                 else out.erase(*customer);
             });
    return out;
}

// The customers whose latest sales read of `period` failed, judged as the views judge it
// (sales/month_reads.hpp), with what their stored figures, read before it, say beside them.
std::map<std::string, std::string> not_current_of(core::Connection& conn, const std::string& period) {
    std::map<std::string, std::string> out;
    for (const auto& [key, read] : sales::latest_reads(conn, std::vector<std::string>{period}, std::nullopt))
        if (read.sale.status == "fail") out[key.first] = sales::not_current_text(read.sale);
    return out;
}

// Marks the row's figure `key` as read before a later failed read, when the customer has
// one of that month (`has`).
void mark_not_current(json& row, const char* key, const std::map<std::string, std::string>& marks, const std::string& customer,
                      bool has) {
    if (!has) return;
    if (auto m = marks.find(customer); m != marks.end()) row[key] = m->second;
}

// A compared month read empty is 0 for the customers it lacks.
void add_read_empty(std::map<std::string, double>& revenue, const std::set<std::string>& read) {
    for (const auto& customer : read) revenue.emplace(customer, 0.0);
}

// A compared month the portal failed to give a customer (who has no rows of it).
void mark_failure(json& row, const char* key, const std::map<std::string, std::string>& failures,
                  const std::string& customer) {
    if (auto f = failures.find(customer); f != failures.end()) row[key] = f->second;
}

json optional_amount(const std::map<std::string, double>& m, const std::string& customer) {
    auto it = m.find(customer);
    return it == m.end() ? json() : finite_or_null(it->second);
}

// `failed`: the customers whose month failed and has no rows, with the reason.
json weekly_groups(core::Connection& conn, const std::string& period, const std::map<std::string, std::string>& failed) {
    json groups = json::array();
    std::optional<Stmt> ids;
    if (!core::unless_missing_table([&] {
            ids.emplace(conn, "SELECT id FROM task_groups WHERE period = ?1 ORDER BY id DESC");
            ids->bind(1, period);
        }))
        return groups;
    std::map<std::string, std::map<std::string, double>> by_material;
    each_row(conn,
             "SELECT materialName, customer, SUM(netRevenue) FROM sales WHERE period = ?1 AND customer IS NOT NULL AND "
             "customer != '' AND materialName IS NOT NULL AND materialName != '' GROUP BY materialName, customer",
             &period, [&](Stmt& st) {
                 auto material = core::utf8_text(st, 0), customer = core::utf8_text(st, 1);
                 auto sum = sum_column(st, 2);
                 if (material && customer && sum) by_material[*material][*customer] = *sum / 10000;
             });
    std::vector<std::int64_t> group_ids;
    while (ids->step()) {
        if (ids->column_type(0) == SQLITE_INTEGER) group_ids.push_back(ids->int64(0));
    }
    ids.reset();

    for (std::int64_t id : group_ids) {
        auto group = records::load_task_group(conn, id);
        if (!group) continue;
        json items = json::array();
        const json& source_items = member(*group, "items");
        if (source_items.is_array()) {
            for (const auto& item : source_items) {
                const json& material = member(item, "material");
                std::string material_text = core::text_or_empty(material);
                auto revenue = by_material.find(material_text);
                json customers = json::array();
                const json& entries = member(item, "customers");
                if (entries.is_array()) {
                    for (const auto& entry : entries) {
                        const json& customer = member(entry, "customer");
                        double actual = 0;
                        if (customer.is_string() && revenue != by_material.end()) {
                            auto hit = revenue->second.find(customer.get<std::string>());
                            if (hit != revenue->second.end()) actual = hit->second;
                        }
                        json one{{"actual", finite_or_null(actual)},
                                 {"customer", customer.is_null() ? json("") : customer},
                                 {"target", finite_or_null(core::lenient_number(member(entry, "target")))}};
                        if (customer.is_string()) {
                            if (auto f = failed.find(customer.get<std::string>()); f != failed.end()) {
                                one["actual"] = nullptr;
                                one["actualFailed"] = f->second;
                            }
                        }
                        customers.push_back(std::move(one));
                    }
                }
                json label = member(item, "label");
                items.push_back(json{{"customers", std::move(customers)},
                                     {"label", label.is_null() ? json("") : label},
                                     {"material", material.is_null() ? json("") : material}});
            }
        }
        json gid = member(*group, "id"), name = member(*group, "name");
        groups.push_back(json{{"id", gid.is_null() ? json(0) : gid},
                              {"items", std::move(items)},
                              {"name", name.is_null() ? json("新品任务") : name}});
    }
    return groups;
}

}  // namespace

namespace {

// The period's plan per customer: (task, target). Keyed by name in byte order, so the
// customer list (and with it the order of rows that compare equal) is the same in the
// preview, the export and every plugin run.
std::map<std::string, std::pair<double, double>> plans_of(core::Connection& conn, const std::string& period) {
    std::map<std::string, std::pair<double, double>> plan;
    each_row(conn,
             "SELECT customer, task, target FROM sales_plan WHERE period = ?1 AND customer IS NOT NULL AND customer != ''",
             &period, [&](Stmt& st) {
                 auto customer = core::utf8_text(st, 0);
                 auto task = st.opt_number(1), target = st.opt_number(2);
                 if (customer && task && target) plan[*customer] = {*task, *target};
             });
    return plan;
}

// The period's revenue (万), region and quantity per customer.
std::map<std::string, SalesEntry> sales_of(core::Connection& conn, const std::string& period) {
    std::map<std::string, SalesEntry> sales;
    each_row(conn,
             "SELECT customer, SUM(netRevenue), MAX(region), SUM(qtyEA) FROM sales WHERE period = ?1 AND customer IS NOT "
             "NULL AND customer != '' GROUP BY customer",
             &period, [&](Stmt& st) {
                 auto customer = core::utf8_text(st, 0);
                 auto sum = sum_column(st, 1), quantity = sum_column(st, 3);
                 // A NULL region only means the portal gave none; the row still counts.
                 std::optional<std::string> region;
                 if (!st.is_null(2)) {
                     region = core::utf8_text(st, 2);
                     if (!region) return;
                 }
                 if (customer && sum && quantity) sales[*customer] = SalesEntry{*sum / 10000, std::move(region), *quantity};
             });
    return sales;
}

// The bills of one period, each as (customer, day of its bill date, receivable); a
// receivable that is not a number counts 0.
void each_bill(core::Connection& conn, const std::string& period,
               const std::function<void(const std::string&, std::optional<std::int64_t>, double)>& on_bill) {
    each_row(conn, "SELECT customer, billDate, receivable FROM sales_invoice WHERE period = ?1", &period, [&](Stmt& st) {
        auto customer = core::utf8_text(st, 0);
        auto date = core::utf8_text(st, 1);
        const int type = st.column_type(2);
        double receivable = type == SQLITE_INTEGER || type == SQLITE_FLOAT ? st.number(2) : 0.0;
        if (!std::isfinite(receivable)) receivable = 0;
        // the day as every view reads it, one rule (sales/view_sums.hpp)
        const auto day = sales::bill_day(date ? core::trim_ws(*date) : std::string_view());
        on_bill(customer ? *customer : std::string(), day ? std::optional<std::int64_t>(*day) : std::nullopt, receivable);
    });
}

// One compared month (the previous month, or the same month of last year): its revenue
// per customer, a month read and found empty counting 0, and the customers whose read of
// it failed and who have no rows of it.
//
// With `cutoff` (the selected month is the current one, not over yet), a customer's
// compared revenue is cut to the same days: the month's receivable billed up to that day,
// times its revenue per unit billed. A customer with rows but no receivable billed that
// month cannot be cut and has no figure. The page's views estimate the same way, so one
// dealer-month has one figure everywhere.
struct ComparedMonth {
    std::map<std::string, double> revenue;
    std::map<std::string, std::string> failed;
};
ComparedMonth compared_month(core::Connection& conn, const std::string& month, std::optional<std::int64_t> cutoff) {
    ComparedMonth out{revenue_by_customer(conn, month), failed_fetches(conn, month)};
    for (const auto& [customer, _] : out.revenue) out.failed.erase(customer);
    if (cutoff) {
        struct Billed {
            double total = 0, to_cutoff = 0;
        };
        std::map<std::string, Billed> billed;
        each_bill(conn, month, [&](const std::string& customer, std::optional<std::int64_t> day, double receivable) {
            auto it = out.revenue.find(customer);
            if (it == out.revenue.end()) return;
            Billed& b = billed[customer];
            b.total += receivable;
            if (day && *day <= *cutoff) b.to_cutoff += receivable;
        });
        for (auto it = out.revenue.begin(); it != out.revenue.end();) {
            auto b = billed.find(it->first);
            const double total = b == billed.end() ? 0.0 : std::fabs(b->second.total);
            if (total == 0) {
                it = out.revenue.erase(it);
                continue;
            }
            it->second = std::fabs(b->second.to_cutoff) * it->second / total;
            ++it;
        }
    }
    add_read_empty(out.revenue, read_empty_fetches(conn, month));
    return out;
}

// Each customer's region: the override first, else the register's district.
std::map<std::string, std::string> regions_of_customers(core::Connection& conn) {
    std::map<std::string, std::string> regions;
    each_row(conn, "SELECT customer, region FROM customer_region_override", nullptr, [&](Stmt& st) {
        auto customer = core::utf8_text(st, 0), region = core::utf8_text(st, 1);
        if (!customer || !region) return;
        std::string trimmed = core::trim_ws_copy(*region);
        if (!trimmed.empty() && !customer->empty()) regions[*customer] = trimmed;
    });
    each_row(conn, "SELECT name, district FROM customers WHERE district IS NOT NULL AND district != ''", nullptr,
             [&](Stmt& st) {
                 auto name = core::utf8_text(st, 0), district = core::utf8_text(st, 1);
                 if (!name || !district) return;
                 std::string trimmed = core::trim_ws_copy(*district);
                 if (!trimmed.empty() && !name->empty()) regions.emplace(*name, trimmed);
             });
    return regions;
}

// The rows' customers: the planned ones in name order, then the others that sold or whose
// month failed, in name order.
std::vector<std::string> customers_of(const std::map<std::string, std::pair<double, double>>& plan,
                                      const std::map<std::string, SalesEntry>& sales,
                                      const std::map<std::string, std::string>& failed_now) {
    std::vector<std::string> customers;
    customers.reserve(plan.size() + sales.size());
    for (const auto& [name, _] : plan) customers.push_back(name);
    std::set<std::string> unplanned;
    for (const auto& [name, _] : sales) unplanned.insert(name);
    for (const auto& [name, _] : failed_now) unplanned.insert(name);
    for (const auto& name : unplanned) {
        if (!plan.count(name)) customers.push_back(name);
    }
    return customers;
}

}  // namespace

json weekly_dataset(core::Connection& conn, const std::string& period) {
    return weekly_dataset(conn, period, core::portal_today(core::clock()));
}

json weekly_dataset(core::Connection& conn, const std::string& period, const std::string& today) {
    const auto plan = plans_of(conn, period);
    const auto sales = sales_of(conn, period);
    // The current month is compared up to its cut-off day; a month that is over, whole.
    std::optional<std::int64_t> cutoff;
    if (today.size() >= 10 && period == today.substr(0, 7)) {
        if (auto day = core::parse_int(today.substr(8, 2))) cutoff = sales::cutoff_day(conn, period, int(*day));
    }
    ComparedMonth previous, last_year;
    std::map<std::string, std::string> previous_marks, last_year_marks;
    if (auto neighbours = neighbour_periods(period)) {
        previous = compared_month(conn, neighbours->previous_month, cutoff);
        last_year = compared_month(conn, neighbours->last_year, cutoff);
        previous_marks = not_current_of(conn, neighbours->previous_month);
        last_year_marks = not_current_of(conn, neighbours->last_year);
    }
    const auto marks = not_current_of(conn, period);
    // A customer whose month failed has no rows of it: its figures read as that failure,
    // and it has a row though neither a plan nor a sale names it.
    std::map<std::string, std::string> failed_now = failed_fetches(conn, period);
    for (auto it = failed_now.begin(); it != failed_now.end();)
        it = sales.count(it->first) ? failed_now.erase(it) : std::next(it);
    const auto regions = regions_of_customers(conn);

    std::vector<RegionBlock> blocks;
    std::map<std::string, std::size_t> block_of;
    for (const auto& name : customers_of(plan, sales, failed_now)) {
        auto p = plan.find(name);
        auto s = sales.find(name);
        std::string region;
        if (auto r = regions.find(name); r != regions.end()) region = r->second;
        else if (s != sales.end() && s->second.region) region = *s->second.region;
        json row{{"actual", finite_or_null(s != sales.end() ? s->second.actual : 0.0)},
                 {"customer", name},
                 {"prev", optional_amount(previous.revenue, name)},
                 {"region", region},
                 {"sales", finite_or_null(s != sales.end() ? s->second.quantity : 0.0)},
                 {"same", optional_amount(last_year.revenue, name)},
                 {"target", finite_or_null(p != plan.end() ? p->second.second : 0.0)},
                 {"task", finite_or_null(p != plan.end() ? p->second.first : 0.0)}};
        if (auto f = failed_now.find(name); f != failed_now.end()) {
            row["actual"] = nullptr;
            row["sales"] = nullptr;
            row["actualFailed"] = f->second;
        }
        mark_failure(row, "prevFailed", previous.failed, name);
        mark_failure(row, "sameFailed", last_year.failed, name);
        // Figures read before a later failed read of their month say so (a month read
        // empty has none to mark).
        mark_not_current(row, "actualNotCurrent", marks, name, s != sales.end());
        mark_not_current(row, "prevNotCurrent", previous_marks, name, row["prev"].is_number() && previous.revenue.count(name));
        mark_not_current(row, "sameNotCurrent", last_year_marks, name, row["same"].is_number() && last_year.revenue.count(name));
        std::string key = region.empty() ? kNoRegion : region;
        auto [it, added] = block_of.emplace(key, blocks.size());
        if (added) blocks.push_back(RegionBlock{key, {}});
        blocks[it->second].rows.push_back(std::move(row));
    }
    sort_region_blocks(blocks);
    json reach = json::array();
    for (auto& block : blocks) {
        sort_reach_rows(block.rows);
        for (auto& row : block.rows) reach.push_back(std::move(row));
    }
    return json{{"groups", weekly_groups(conn, period, failed_now)}, {"reach", std::move(reach)}};
}

}  // namespace quorin::plugin
