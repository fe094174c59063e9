#include "records/regions.hpp"

#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "records/fields.hpp"
#include "sales/kept_sums.hpp"
#include "sales/master_copy.hpp"

namespace quorin::records {

using core::DbError;
using core::Stmt;

namespace {

constexpr const char* kFillSql = "UPDATE sales SET region = ?1 WHERE customer = ?2 AND (region IS NULL OR region = '')";

std::int64_t fill_empty_regions(core::Connection& conn, const std::string& region, const std::string& customer) {
    // The dealer's kept sums follow its lines' regions, or neither changes.
    core::Savepoint sp(conn, "region_fill");
    Stmt st(conn, kFillSql);
    st.bind(1, region).bind(2, customer);
    st.run();
    const std::int64_t filled = conn.changes();
    if (filled > 0) sales::KeptSums(conn).refresh_dealers({customer});
    sp.release();
    return filled;
}

}  // namespace

std::optional<std::string> usable_district(core::Connection& conn, const std::string& customer) {
    Stmt st(conn, "SELECT district FROM customers WHERE name = ?1");
    st.bind(1, customer);
    if (!st.step()) return std::nullopt;
    auto district = utf8_text(st, 0);
    if (!district) return std::nullopt;
    std::string trimmed = core::clean_name(*district);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::int64_t backfill_sales_regions(core::Connection& conn, std::string* error) {
    auto note = [&](const DbError& e) {
        if (error && error->empty() && !is_missing_table(e)) *error = core::db_failure_text(e);
    };
    // The customer list is read whole before any update touches `sales`.
    std::vector<std::string> customers;
    try {
        Stmt st(conn, "SELECT DISTINCT customer FROM sales WHERE (region IS NULL OR region = '')");
        while (st.step()) {
            if (auto c = utf8_text(st, 0)) customers.push_back(std::move(*c));
        }
    } catch (const DbError& e) {
        note(e);
        if (customers.empty()) return 0;
    }
    std::int64_t total = 0;
    for (const auto& customer : customers) {
        try {
            auto district = usable_district(conn, customer);
            if (!district) continue;
            total += fill_empty_regions(conn, *district, customer);
        } catch (const DbError& e) {
            note(e);
        }
    }
    return total;
}

json region_get_all(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    json list = json::array();
    // A missing table reads as no overrides. Any other failure must not pass for the whole
    // list: the page saves the list it read back in full, so a partial answer would wipe
    // every override it missed.
    try {
        core::unless_missing_table([&] {
            Stmt st(*conn, "SELECT customer, region FROM customer_region_override ORDER BY customer");
            while (st.step()) {
                auto customer = utf8_text(st, 0);
                auto region = utf8_text(st, 1);
                if (customer && region) list.push_back(json{{"customer", *customer}, {"region", *region}});
            }
        });
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    return core::reply_ok(std::move(list));
}

core::Outcome region_save(core::Db& db, const json& list) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    struct Item {
        std::string customer, region;
    };
    // Saving replaces every override: anything but a list would wipe them all.
    if (!list.is_array()) return core::reply_error("区域匹配应为列表，未保存");
    std::vector<Item> items;
    {
        for (const json& it : list) {
            std::string customer = core::clean_name(text_or_empty(member(it, "customer")));
            std::string region = core::clean_name(text_or_empty(member(it, "region")));
            if (!customer.empty() && !region.empty()) items.push_back({std::move(customer), std::move(region)});
        }
    }
    try {
        core::Tx tx(*conn);
        Stmt(*conn, "DELETE FROM customer_region_override").run();
        Stmt insert(*conn, "INSERT INTO customer_region_override (customer, region) VALUES (?1,?2)");
        for (const auto& item : items) {
            insert.reset();
            insert.bind(1, item.customer).bind(2, item.region);
            insert.run();
        }
        tx.commit();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    // The register's districts come first; the overrides fill only what is still empty.
    std::string fill_error;
    const std::int64_t backfilled = backfill_sales_regions(*conn, &fill_error);
    std::int64_t synced = 0;
    for (const auto& item : items) {
        try {
            synced += fill_empty_regions(*conn, item.region, item.customer);
        } catch (const DbError& e) {
            // A failing fill adds nothing; the others still run, and the reply says so.
            if (fill_error.empty()) fill_error = core::db_failure_text(e);
        }
    }
    if (!fill_error.empty()) core::log_line("app", "区域已保存，销售记录的区域未能补全：" + fill_error);
    auto answer = [fill_error, count = std::int64_t(items.size()), synced](const std::optional<std::string>& failed) {
        if (failed) return core::reply_error("区域已保存，但" + *failed);
        if (!fill_error.empty()) return core::reply_error("区域已保存，但销售记录的区域未能补全：" + fill_error);
        return core::reply_ok_with(json{{"count", count}, {"synced", synced}});
    };
    if (backfilled > 0 || synced > 0) return sales::answer_after_master_rewrite(*conn, answer);
    return answer(std::nullopt);
}

}  // namespace quorin::records
