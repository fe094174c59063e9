#include "crawl/account_crawl.hpp"

#include <algorithm>
#include <limits>

#include "crawl/period_crawl.hpp"
#include "crawler/login.hpp"
#include "crawler/pages.hpp"
#include "crawler/report.hpp"

namespace quorin::crawl {

namespace {

// historyMonths: a JSON integer within the signed 64-bit range, kept within 1-36; anything
// else (a text, 3.0, null, a larger integer) asks for one month.
std::int64_t history_months(const json& payload) {
    std::int64_t n = 1;
    if (payload.is_object()) {
        auto it = payload.find("historyMonths");
        if (it != payload.end() && it->is_number_integer()) {
            if (it->is_number_unsigned())
                n = it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                        ? 1
                        : std::int64_t(it->get<std::uint64_t>());
            else
                n = it->get<std::int64_t>();
        }
    }
    return std::clamp<std::int64_t>(n, 1, 36);
}

}  // namespace

json crawler_test_login(const crawler::BrandProfile& profile, const json& payload) {
    const std::string brand = brand_member(payload);
    if (brand != profile.code) return core::reply_error("品牌适配器尚未配置：" + brand);
    const std::string username = text_or_empty(member(payload, "username")), password = text_or_empty(member(payload, "password"));
    if (username.empty() || password.empty()) return core::reply_error("请输入账号和密码");

    std::vector<std::string> logs;
    auto session = crawler::new_portal_session(profile, username, password, text_or_empty(member(payload, "name")),
                                               push_crawl_log(logs), no_progress());
    auto signed_in = crawler::portal_login(session);
    if (!signed_in.ok) return json{{"ok", false}, {"error", signed_in.error}, {"logs", json(logs)}};
    // The sign-in alone does not show whose account it is: the session pages and the
    // portal's index page do. A failure there leaves the name empty, not the sign-in failed.
    std::string customer;
    if (crawler::visit_session_pages(session).ok) customer = crawler::detect_customer_name(session);
    return json{{"ok", true}, {"customerName", customer}, {"logs", json(logs)}};
}

core::Outcome crawler_run(const crawler::BrandProfile& profile, const core::Clock& clock, core::Db& db,
                          const json& payload) {
    const std::string brand = brand_member(payload);
    if (brand != profile.code) return core::reply_error("品牌适配器尚未配置：" + brand);
    const std::string username = text_or_empty(member(payload, "username")), password = text_or_empty(member(payload, "password"));
    // An empty account would only earn a refusal from the portal after a full sign-in.
    if (username.empty() || password.empty()) return core::reply_error("请输入账号和密码");

    std::vector<core::YearMonth> months;
    for (auto& [y, mo] : core::recent_months(history_months(payload), core::portal_today(clock)))
        months.push_back({y, mo});

    std::map<std::string, std::string> aliases;
    {
        auto conn = core::lock_db(db);
        if (!conn) return core::Outcome::reject(kDbLockedText);
        aliases = load_alias_map(*conn);
    }

    std::vector<std::string> logs;
    auto session = crawler::new_portal_session(profile, username, password, text_or_empty(member(payload, "name")),
                                               push_crawl_log(logs), no_progress());
    session.aliases = std::move(aliases);
    auto fetched = crawler::fetch_sales_report(session, months);
    if (!fetched.ok) return json{{"ok", false}, {"error", fetched.error}, {"logs", json(logs)}};
    // This crawl only tests the account: what it read is handed back, never stored.
    logs.push_back("以上 " + std::to_string(fetched.rows.size()) +
                   " 行仅用于测试账号，未存入本地数据；下次拉取时存入");
    return json{{"ok", true}, {"rows", fetched.rows}, {"logs", json(logs)}};
}

}  // namespace quorin::crawl
