#include "records/health.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "records/fields.hpp"
#include "records/regions.hpp"
#include "sales/kept_sums.hpp"
#include "sales/master_copy.hpp"

namespace quorin::records {

using core::DbError;
using core::Stmt;

namespace {

// A database without one of the tables is a database without those findings; any other
// database error ends the check with its text, so a broken file never looks healthy.
using core::unless_missing_table;

// The stored dealers, each found by one seek in the (dealer, region) index, and each
// dealer's distinct regions (none empty) the same way: a few seeks a dealer, where reading
// the lines for them took seconds on a large store and held back every view opened meanwhile.
const std::string kDealers =
    "WITH RECURSIVE c(n) AS (SELECT MIN(customer) FROM sales WHERE customer IS NOT NULL UNION ALL "
    "SELECT (SELECT MIN(customer) FROM sales WHERE customer > c.n) FROM c WHERE c.n IS NOT NULL)";
const std::string kDealerRegions =
    kDealers +
    ", r(n, region) AS (SELECT n, (SELECT MIN(region) FROM sales WHERE customer = c.n AND region != '') FROM c WHERE n "
    "IS NOT NULL UNION ALL SELECT n, (SELECT MIN(region) FROM sales WHERE customer = r.n AND region > r.region) FROM r "
    "WHERE r.region IS NOT NULL)";
// The dealers whose lines carry more than one region.
const std::string kConflictingDealers =
    kDealerRegions + " SELECT n, COUNT(*) d FROM r WHERE region IS NOT NULL GROUP BY n HAVING d > 1";

std::vector<std::string> read_texts(core::Connection& conn, const char* sql, const std::string* param = nullptr) {
    std::vector<std::string> out;
    Stmt st(conn, sql);
    if (param) st.bind(1, *param);
    while (st.step()) {
        if (auto t = utf8_text(st, 0)) out.push_back(std::move(*t));
    }
    return out;
}

std::vector<std::pair<std::string, std::int64_t>> read_text_counts(core::Connection& conn, const char* sql) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    Stmt st(conn, sql);
    while (st.step()) {
        auto t = utf8_text(st, 0);
        auto n = st.opt_int64(1);
        if (t && n) out.emplace_back(std::move(*t), *n);
    }
    return out;
}

std::int64_t read_count(core::Connection& conn, const char* sql, const std::string* param = nullptr) {
    Stmt st(conn, sql);
    if (param) st.bind(1, *param);
    if (!st.step()) throw DbError(SQLITE_DONE, "Query returned no rows");
    return st.int64(0);
}

// The first five names joined by "、", and " 等" when there are six or more.
std::string first_five(const std::vector<std::string>& names) {
    return core::join(names, "、", 5) + (names.size() >= 6 ? " 等" : "");
}

std::string num(std::int64_t n) { return std::to_string(n); }

void add_issue(json& issues, const char* key, const char* title, const char* level, const std::string& detail,
               std::int64_t count, bool fixable) {
    issues.push_back(json{{"canAutoFix", fixable}, {"count", count}, {"detail", detail}, {"key", key}, {"level", level}, {"title", title}});
}

// The regions the customers' own records know: their districts and the hand-made matches.
struct KnownRegions {
    std::set<std::string> districts, overrides;
};

KnownRegions read_known_regions(core::Connection& conn) {
    KnownRegions known;
    unless_missing_table([&] {
        for (auto& d : read_texts(conn, "SELECT DISTINCT district FROM customers WHERE district IS NOT NULL AND district != ''"))
            known.districts.insert(std::move(d));
    });
    unless_missing_table([&] {
        for (auto& r : read_texts(conn, "SELECT DISTINCT region FROM customer_region_override WHERE region IS NOT NULL AND region != ''"))
            known.overrides.insert(std::move(r));
    });
    return known;
}

// Sales rows without a region, fixable where the customer's record has a district.
void check_region_missing(core::Connection& conn, json& issues) {
    unless_missing_table([&] {
        auto missing = read_text_counts(conn,
            (kDealers + " SELECT n, cnt FROM (SELECT n, (SELECT COUNT(*) FROM sales WHERE customer = c.n AND region IS "
                        "NULL) + (SELECT COUNT(*) FROM sales WHERE customer = c.n AND region = '') AS cnt FROM c WHERE n IS "
                        "NOT NULL) WHERE cnt > 0 ORDER BY cnt DESC, n")
                .c_str());
        if (missing.empty()) return;
        std::int64_t rows = 0, fixable_rows = 0;
        std::vector<std::string> without;
        for (const auto& entry : missing) {
            const std::string& customer = entry.first;  // a name the lambda below can use
            const std::int64_t n = entry.second;
            rows += n;
            std::optional<std::string> district;
            unless_missing_table([&] { district = usable_district(conn, customer); });
            if (district) fixable_rows += n;
            else without.push_back(customer);
        }
        std::string detail = num(std::int64_t(missing.size())) + " 家客户共 " + num(rows) + " 行区域为空；";
        if (without.empty()) detail += "这些客户在客户凭证中有区域，可一键自动修复";
        else detail += "其中 " + num(std::int64_t(without.size())) + " 家客户凭证中也没有区域：" + first_five(without);
        add_issue(issues, "region-missing", "区域缺失", without.empty() ? "warn" : "error", detail,
                  std::int64_t(missing.size()), fixable_rows > 0);
    });
}

// Customers whose sales rows carry more than one region.
void check_region_conflict(core::Connection& conn, json& issues) {
    unless_missing_table([&] {
        auto conflicts = read_text_counts(conn, kConflictingDealers.c_str());
        if (conflicts.empty()) return;
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < conflicts.size() && i < 5; ++i) {
            const std::string& customer = conflicts[i].first;
            // in the order the lines first name them, read from the (dealer, region) index alone
            auto regions = read_texts(conn,
                "SELECT region FROM sales WHERE customer = ?1 AND region IS NOT NULL AND region != '' "
                "GROUP BY region ORDER BY MIN(rowid)", &customer);
            entries.push_back(customer + "（" + core::join(regions, "/") + "）");
        }
        std::string detail = num(std::int64_t(conflicts.size())) + " 家客户在不同期间的区域不一致：" + core::join(entries, "；") +
                             (conflicts.size() >= 6 ? " 等" : "") + "。凭证有区域的将按凭证统一，无凭证的请手动指定";
        add_issue(issues, "region-conflict", "区域不一致", "error", detail, std::int64_t(conflicts.size()), true);
    });
}

// Customer records without a district.
void check_credential_missing(core::Connection& conn, json& issues) {
    unless_missing_table([&] {
        std::int64_t n = read_count(conn, "SELECT COUNT(*) FROM customers WHERE (district IS NULL OR district = '')");
        if (n == 0) return;
        auto names = read_texts(conn, "SELECT name FROM customers WHERE (district IS NULL OR district = '') LIMIT 10");
        std::string detail = num(n) + " 家客户在『客户数据』中未填写区域：" + (names.empty() ? std::string("—") : core::join(names, "、")) +
                             "。请到客户数据页补录区域，之后会自动修复";
        add_issue(issues, "credential-missing", "客户凭证缺少区域", "warn", detail, n, false);
    });
}

// Customer names in the sales rows that no customer record carries.
void check_customer_unmatched(core::Connection& conn, json& issues) {
    unless_missing_table([&] {
        auto customers = read_texts(conn, (kDealers + " SELECT n FROM c WHERE n IS NOT NULL").c_str());
        std::vector<std::string> unmatched;
        for (const auto& customer : customers) {
            std::int64_t n = 0;
            unless_missing_table([&] { n = read_count(conn, "SELECT COUNT(*) FROM customers WHERE name = ?1", &customer); });
            if (n == 0) unmatched.push_back(customer);
        }
        if (unmatched.empty()) return;
        std::string detail = num(std::int64_t(unmatched.size())) +
                             " 个销售数据中的客户名在客户凭证中找不到。此类客户的数据不会被写入总表（凭证校验拦截）：" +
                             first_five(unmatched) + "。如确需收录，请先在「客户数据」页添加凭证后重新抓取/导入";
        add_issue(issues, "customer-unmatched", "客户名未匹配凭证", "warn", detail, std::int64_t(unmatched.size()), false);
    });
}

// Sales regions that neither a district nor a hand-made match knows.
void check_region_anomaly(core::Connection& conn, const KnownRegions& known, json& issues) {
    if (known.districts.empty() && known.overrides.empty()) return;
    unless_missing_table([&] {
        std::vector<std::string> anomalies;
        for (auto& region : read_texts(
                 conn, (kDealerRegions + " SELECT DISTINCT region FROM r WHERE region IS NOT NULL ORDER BY region").c_str())) {
            if (!known.districts.count(region) && !known.overrides.count(region)) anomalies.push_back(std::move(region));
        }
        if (anomalies.empty()) return;
        std::string detail = "存在不在任何客户凭证/手动匹配中的区域值：" + core::join(anomalies, "、") +
                             "。请核对是否错别字（如「河泽」应为「菏泽」），可手动匹配纠正";
        add_issue(issues, "region-anomaly", "区域值疑似异常", "warn", detail, std::int64_t(anomalies.size()), false);
    });
}

// Names that more than one register row carries (white space around them aside). Each
// such name's history is one history for all of them, so their crawls overwrite each
// other; which row is meant only the user can say, so nothing is merged.
void check_duplicate_names(core::Connection& conn, json& issues) {
    unless_missing_table([&] {
        std::vector<std::pair<std::string, std::int64_t>> groups;  // in the order first met
        std::map<std::string, std::size_t> at;
        for (const auto& name : read_texts(conn, "SELECT name FROM customers WHERE name IS NOT NULL ORDER BY id")) {
            std::string key = core::clean_name(name);
            if (key.empty()) continue;
            auto [it, fresh] = at.try_emplace(key, groups.size());
            if (fresh) groups.emplace_back(key, 0);
            ++groups[it->second].second;
        }
        std::vector<std::string> entries;
        for (const auto& [name, n] : groups)
            if (n > 1) entries.push_back(name + "（" + num(n) + " 条）");
        if (entries.empty()) return;
        std::string detail = num(std::int64_t(entries.size())) + " 个客户名称被多条客户记录共用：" + first_five(entries) +
                             "。同名记录的销售数据存在一起，抓取时会相互覆盖；请在「凭证管理」中改名或删除多余的记录，系统不会自动合并";
        add_issue(issues, "duplicate-name", "重名客户", "error", detail, std::int64_t(entries.size()), false);
    });
}

// Portal accounts that more than one register row carries (compared without surrounding
// white space, as the portal reads them): every crawl signs the account in once per row
// and stores its months under each name, so totals count it twice.
void check_duplicate_accounts(core::Connection& conn, json& issues) {
    unless_missing_table([&] {
        std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // account, names; in the order first met
        std::map<std::string, std::size_t> at;
        Stmt st(conn, "SELECT account, coalesce(name, '') FROM customers WHERE account IS NOT NULL ORDER BY id");
        while (st.step()) {
            auto account = utf8_text(st, 0), name = utf8_text(st, 1);
            if (!account) continue;
            std::string key = core::clean_name(*account);
            if (key.empty()) continue;
            auto [it, fresh] = at.try_emplace(key, groups.size());
            if (fresh) groups.emplace_back(key, std::vector<std::string>{});
            groups[it->second].second.push_back(name.value_or(""));
        }
        std::vector<std::string> accounts, entries;
        for (const auto& [account, names] : groups) {
            if (names.size() < 2) continue;
            accounts.push_back(account);
            if (entries.size() < 5) entries.push_back(account + "（" + core::join(names, "、") + "）");
        }
        if (accounts.empty()) return;
        std::string detail = num(std::int64_t(accounts.size())) + " 个客户账号被多条客户记录共用：" + core::join(entries, "；") +
                             (accounts.size() >= 6 ? " 等" : "") +
                             "。每次抓取会把同一账号的数据记在每条记录名下，合计重复计算；请在「凭证管理」中删除多余的记录，系统不会自动合并";
        add_issue(issues, "duplicate-account", "重复账号", "error", detail, std::int64_t(accounts.size()), false);
    });
}

// The workbook people open that fell behind the store (a rewrite that failed, or one a
// stop cut short): the views are right, the file is not until it is written again.
void check_master_copy(core::Connection& conn, json& issues) {
    auto reason = sales::master_stale_reason(conn);
    if (!reason) return;
    std::string detail = "销售数据总表.xlsx 未随本地数据更新" + (reason->empty() ? std::string("（正在重写或上次重写未完成）") : "（上次重写失败：" + *reason + "）") +
                         "。各视图直接读取本地数据库，显示不受影响；程序会在下次启动或写入数据时重写该文件";
    add_issue(issues, "stale-master", "总表待重写", "warn", detail, 1, false);
}

}  // namespace

// Read beside the executor: on a large store the scans take seconds, which must not hold
// every other command of the program (a view's lists, a save) behind them.
json health_check(core::Db& db) {
    auto conn = core::read_db(db);
    if (!conn) return conn.failure();
    json issues = json::array();
    try {
        const KnownRegions known = read_known_regions(*conn);
        check_region_missing(*conn, issues);
        check_region_conflict(*conn, issues);
        check_credential_missing(*conn, issues);
        check_customer_unmatched(*conn, issues);
        check_region_anomaly(*conn, known, issues);
        check_duplicate_names(*conn, issues);
        check_duplicate_accounts(*conn, issues);
        check_master_copy(*conn, issues);
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    std::int64_t fixable = 0;
    for (const auto& issue : issues) fixable += issue["canAutoFix"].get<bool>() ? 1 : 0;
    bool healthy = issues.empty();
    return core::reply_ok_with(json{{"fixable", fixable}, {"healthy", healthy}, {"issues", std::move(issues)}});
}

core::Outcome health_fix(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    std::string error;
    std::int64_t missing = backfill_sales_regions(*conn, &error);
    std::int64_t conflict = 0;
    try {
        unless_missing_table([&] {
            auto customers = read_texts(*conn, kConflictingDealers.c_str());
            for (const auto& customer : customers) {
                auto district = usable_district(*conn, customer);
                if (!district) continue;
                // The dealer's kept sums follow its lines' regions, or neither changes.
                core::Savepoint sp(*conn, "region_fix");
                Stmt st(*conn, "UPDATE sales SET region = ?1 WHERE customer = ?2");
                st.bind(1, *district).bind(2, customer);
                st.run();
                const std::int64_t fixed = conn->changes();
                if (fixed > 0) sales::KeptSums(*conn).refresh_dealers({customer});
                sp.release();
                conflict += fixed;
            }
        });
    } catch (const DbError& e) {
        if (error.empty()) error = core::db_failure_text(e);
    }
    // A fix that could not write must not look like a fix with nothing to do.
    if (!error.empty()) {
        core::log_line("app", "health_fix: " + error);
        return core::reply_error(error);
    }
    const json fixed = {{"fixed", {{"regionConflict", conflict}, {"regionMissing", missing}}}};
    if (missing > 0 || conflict > 0)
        return sales::answer_after_master_rewrite(*conn, [fixed](const std::optional<std::string>& failed) {
            return failed ? core::reply_error("区域已修复，但" + *failed) : core::reply_ok_with(fixed);
        });
    return core::reply_ok_with(fixed);
}

}  // namespace quorin::records
