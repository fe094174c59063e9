#include "crawl/commands.hpp"

#include <algorithm>
#include <limits>

#include "core/app.hpp"
#include "crawl/crawl_lock.hpp"
#include "crawl/scheduler.hpp"
#include "crawler/login.hpp"
#include "crawler/pages.hpp"
#include "crawler/report.hpp"
#include "sales/store.hpp"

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

json wrap(const core::Outcome& outcome) {
    if (outcome.value) return json{{"Ok", *outcome.value}};
    return json{{"Err", outcome.rejection}};
}

}  // namespace

json crawler_test_login(const crawler::BrandProfile& profile, const json& payload) {
    const std::string brand = brand_member(payload);
    if (brand != profile.code) return core::reply_error("品牌适配器尚未配置：" + brand);
    const std::string username = text_member(payload, "username"), password = text_member(payload, "password");
    if (username.empty() || password.empty()) return core::reply_error("请输入账号和密码");

    std::vector<std::string> logs;
    auto session = crawler::new_portal_session(profile, username, password, text_member(payload, "name"),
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
    const std::string username = text_member(payload, "username"), password = text_member(payload, "password");
    // An empty account would only earn a refusal from the portal after a full sign-in.
    if (username.empty() || password.empty()) return core::reply_error("请输入账号和密码");

    std::vector<core::YearMonth> months;
    for (auto& [y, mo] : core::recent_months(history_months(payload), core::today_local(clock)))
        months.push_back({y, mo});

    std::map<std::string, std::string> aliases;
    {
        auto conn = core::lock_db(db);
        if (!conn) return core::Outcome::reject(kDbLockedText);
        aliases = load_alias_map(*conn);
    }

    std::vector<std::string> logs;
    auto session = crawler::new_portal_session(profile, username, password, text_member(payload, "name"),
                                               push_crawl_log(logs), no_progress());
    session.aliases = std::move(aliases);
    auto fetched = crawler::fetch_sales_report(session, months);
    if (!fetched.ok) return json{{"ok", false}, {"error", fetched.error}, {"logs", json(logs)}};
    return json{{"ok", true}, {"rows", fetched.rows}, {"logs", json(logs)}};
}

json crawler_prefetch(const json& payload) {
    json marked = json::array();
    const json months = payload.is_object() ? payload.value("months", json()) : json();
    if (months.is_array()) {
        for (const auto& item : months) {
            auto month = core::parse_year_month(item);
            if (!month || !month_in_range(*month)) continue;
            std::string label = core::period_label(*month);
            sales::mark_period_fetched(label);
            marked.push_back(label);
        }
    }
    return core::reply_ok(json{{"marked", marked}});
}

core::Outcome auto_crawl(const CrawlEnv& env) {
    CrawlLockGuard hold(crawl_lock());
    bool any_account = false;
    sales::PeriodSet fetched;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return core::Outcome::reject(kDbLockedText);
        any_account = !sales::load_crawl_accounts(*conn).empty();
        fetched = sales::load_fetched_periods(*conn);
    }
    if (!any_account)
        return json{{"ok", true}, {"data", {{"message", "暂无客户账号凭证，自动抓取跳过"}}}, {"logs", json::array()}};

    // The month just ended is asked for again until a crawl after its end has read it for
    // every account: deliveries of its last evening and late corrections arrive that way.
    json months = json::array();
    if (auto month = current_month(env.clock)) {
        if (auto previous = previous_month(*month); previous && !fetched.count(core::period_label(*previous)))
            months.push_back({{"y", previous->y}, {"mo", previous->mo}});
        months.push_back({{"y", month->y}, {"mo", month->mo}});
    }
    const json request = {{"months", months}};
    auto sale = run_period_crawl(env, request, CrawlKind::Sales, LockMode::Held);
    auto invoice = run_period_crawl(env, request, CrawlKind::Invoice, LockMode::Held);
    return json{{"ok", true}, {"sale", wrap(sale)}, {"invoice", wrap(invoice)}, {"logs", json::array()}};
}

}  // namespace quorin::crawl

namespace quorin {

void register_crawl_commands(core::Dispatcher& d, core::Services& services) {
    using crawl::CrawlEnv;
    // Tests hand in a profile aimed at the fake portal with short pauses; the program
    // uses the built-in one.
    const crawler::BrandProfile* given = services.find<crawler::BrandProfile>();
    const crawler::BrandProfile* profile = given ? given : &crawl::default_env(services.app()).profile;
    auto env = [profile](const core::App& app) { return CrawlEnv{app, *profile, core::clock()}; };

    d.async("crawler_test_login", [profile](json payload) { return crawl::crawler_test_login(*profile, payload); });
    d.async("crawler_run", [profile](core::Db& db, json payload) {
        return crawl::crawler_run(*profile, core::clock(), db, payload);
    });
    d.async("crawler_prefetch", [](json payload) { return crawl::crawler_prefetch(payload); });
    d.async("crawler_run_period", [env](core::App& app, core::Db&, json payload) {
        return crawl::run_period_crawl(env(app), payload, crawl::CrawlKind::Sales, crawl::LockMode::Take);
    });
    d.async("crawler_run_invoice_period", [env](core::App& app, core::Db&, json payload) {
        return crawl::run_period_crawl(env(app), payload, crawl::CrawlKind::Invoice, crawl::LockMode::Take);
    });
    d.async("crawler_auto_run", [env](core::App& app, core::Db&) { return crawl::auto_crawl(env(app)); });

    if (auto* hooks = services.find<core::SetupHooks>()) {
        core::App& app = services.app();
        hooks->add(20, [&app] { crawl::start_scheduler(app); });
    }
}

}  // namespace quorin
