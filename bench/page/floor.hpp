// The floor a view's opening is measured against: what the page asked of the program while
// the view opened (its commands and arguments, recorded in the page), asked of SQLite alone
// on the same file with the plainest query of each: the same sums grouped by the same keys
// over the same months, the same rows for a read of rows, one ask after another on one
// connection. Commands that read no sales (settings, the plan values) are left out and named.
#pragma once
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::bench {

struct FloorRun {
    double ms = 0;
    long rows = 0;                  // rows the queries gave, summed
    std::size_t bytes = 0;          // their columns' size, every column read
    std::set<std::string> skipped;  // commands with no floor here
};

namespace floor_detail {

inline long drain(core::Stmt& st, std::size_t& bytes) {
    long rows = 0;
    while (st.step()) {
        ++rows;
        for (int i = 0; i < st.column_count(); ++i) bytes += st.column_type(i) == SQLITE_TEXT ? st.text(i).size() : 8;
    }
    return rows;
}

// " WHERE …" of the asked months and dealer, binding ?1 (the months as JSON) and ?2.
inline std::string where_of(const json& args, bool& months, bool& customer) {
    months = args.contains("periods") && args["periods"].is_array() && !args["periods"].empty();
    customer = args.contains("customer") && args["customer"].is_string();
    std::string w;
    if (months) w += " WHERE period IN (SELECT value FROM json_each(?1))";
    if (customer) w += std::string(months ? " AND" : " WHERE") + " customer = ?2";
    return w;
}

inline long query(core::Connection& conn, const std::string& sql, const json& args, std::size_t& bytes) {
    bool months = false, customer = false;
    where_of(args, months, customer);
    core::Stmt st(conn, sql);
    if (months) st.bind(1, args["periods"].dump());
    if (customer) st.bind(2, args["customer"].get<std::string>());
    return drain(st, bytes);
}

// The stored dealers and months, each distinct value found through its index, one seek a
// value, as the plainest way SQLite answers a list of a few hundred values in millions of rows.
inline long stored_lists(core::Connection& conn, std::size_t& bytes) {
    core::Stmt dealers(conn,
                       "WITH RECURSIVE c(n) AS (SELECT MIN(customer) FROM sales UNION ALL "
                       "SELECT (SELECT MIN(customer) FROM sales WHERE customer > c.n) FROM c WHERE c.n IS NOT NULL) "
                       "SELECT n FROM c WHERE n IS NOT NULL");
    core::Stmt months(conn,
                      "WITH RECURSIVE m(p) AS (SELECT MAX(period) FROM sales UNION ALL "
                      "SELECT (SELECT MAX(period) FROM sales WHERE period < m.p) FROM m WHERE m.p IS NOT NULL) "
                      "SELECT p FROM m WHERE p IS NOT NULL");
    return drain(dealers, bytes) + drain(months, bytes);
}

}  // namespace floor_detail

// Runs every ask of `asks` ([{cmd, args}]) on `conn`; the time of all of them.
inline FloorRun run_floor(core::Connection& conn, const json& asks) {
    using namespace floor_detail;
    FloorRun out;
    std::size_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& ask : asks) {
        const std::string cmd = ask.value("cmd", "");
        const json args = ask.contains("args") && ask["args"].is_object() ? ask["args"] : json::object();
        bool months = false, customer = false;
        const std::string where = where_of(args, months, customer);
        const std::string sales_cols =
            "period, region, customer, materialCode, materialName, productSeries, productCategory, qtyEA, qtyGiftEA, "
            "qtyNetWeight, taxableRevenue, tax, netRevenue";
        if (cmd == "sales_view_sums") {
            std::set<std::string> by;
            if (args.contains("by") && args["by"].is_array())
                for (const auto& b : args["by"])
                    if (b.is_string()) by.insert(b.get<std::string>());
            // summed over the asked months together, a group has no row per month
            const bool across = args.contains("acrossMonths") && args["acrossMonths"] == true;
            std::string keys = across ? "customer" : "customer, period";
            if (by.count("region")) keys += ", region";
            if (by.count("series")) keys += ", productSeries, productCategory";
            if (by.count("material")) keys += ", materialCode, materialName";
            out.rows += query(conn,
                              "SELECT " + keys +
                                  ", SUM(netRevenue), SUM(taxableRevenue), SUM(qtyEA), SUM(qtyGiftEA), SUM(qtyNetWeight), "
                                  "SUM(tax), COUNT(*) FROM sales" + where + " GROUP BY " + keys,
                              args, bytes);
            out.rows += query(conn, "SELECT customer, period, billDate, SUM(receivable) FROM sales_invoice" + where +
                                        " GROUP BY customer, period, billDate", args, bytes);
            out.rows += query(conn, "SELECT customer, period, kind, status FROM fetch_log" + where, args, bytes);
            out.rows += query(conn, "SELECT DISTINCT materialCode, materialName, productSeries, productCategory FROM sales" +
                                        where, args, bytes);
            out.rows += stored_lists(conn, bytes);
        } else if (cmd == "sales_read_master" && !months && !customer) {
            out.rows += stored_lists(conn, bytes);
        } else if (cmd == "sales_read_master") {
            out.rows += query(conn, "SELECT " + sales_cols + " FROM sales" + where, args, bytes);
        } else if (cmd == "db_get_invoice_sales") {
            out.rows += query(conn, "SELECT * FROM sales_invoice" + where, args, bytes);
        } else if (cmd == "db_get_all") {
            out.rows += query(conn, "SELECT * FROM customers", json::object(), bytes);
        } else if (cmd == "db_get_fetch_log") {
            out.rows += query(conn, "SELECT * FROM fetch_log", json::object(), bytes);
        } else {
            out.skipped.insert(cmd);
        }
    }
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    out.bytes = bytes;
    return out;
}

inline json floor_json(const FloorRun& r) {
    return json{{"ms", r.ms}, {"rows", r.rows}, {"bytes", r.bytes}, {"skipped", std::vector<std::string>(r.skipped.begin(), r.skipped.end())}};
}

}  // namespace quorin::bench
