/*
 * Binds the crawler command names to the crawl functions and, when hooks are available, adds one
 * that starts the scheduler. One brand profile is picked at registration and shared by the
 * handlers that need it. The period and automatic crawls wrap it in a new CrawlEnv on each call.
 */
#include "crawl/commands.hpp"

#include "core/app.hpp"
#include "crawl/account_crawl.hpp"
#include "crawl/period_crawl.hpp"
#include "crawl/scheduler.hpp"

namespace quorin {

void register_crawl_commands(core::Dispatcher& d, core::Services& services) {
    using crawl::CrawlEnv;
    // Tests hand in a profile aimed at the fake portal with short pauses; the program
    // uses the built-in one.
    const crawler::BrandProfile* given = services.find<crawler::BrandProfile>();
    // CrawlEnv holds its profile by reference, so this pointer stays good after the temporary
    // environment is gone.
    const crawler::BrandProfile* profile = given ? given : &crawl::default_env(services.app()).profile;
    auto env = [profile](const core::App& app) { return CrawlEnv{app, *profile, core::clock()}; };

    d.async("crawler_test_login", [profile](json payload) { return crawl::crawler_test_login(*profile, payload); });
    d.async("crawler_run", [profile](core::Db& db, json payload) {
        return crawl::crawler_run(*profile, core::clock(), db, payload);
    });
    d.async("crawler_prefetch", [](json payload) { return crawl::crawler_prefetch(payload, core::clock()); });
    d.async("crawler_run_period", [env](core::App& app, json payload) {
        return crawl::run_period_crawl(env(app), payload, crawl::CrawlKind::Sales, crawl::LockMode::Take,
                                      crawl::Asking::Unread);
    });
    d.async("crawler_run_invoice_period", [env](core::App& app, json payload) {
        // Every fetches all requested months again; Unread above skips months already read, except
        // the current one or when the payload forces them.
        return crawl::run_period_crawl(env(app), payload, crawl::CrawlKind::Invoice, crawl::LockMode::Take,
                                      crawl::Asking::Every);
    });
    d.async("crawler_auto_run", [env](core::App& app) { return crawl::auto_crawl(env(app)); });

    if (auto* hooks = core::hooks_needing_store(services)) {
        core::App& app = services.app();
        hooks->add(20, [&app] { crawl::start_scheduler(app); });
    }
}

}  // namespace quorin
