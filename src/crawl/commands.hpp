// The six crawler commands and the automatic crawl behind `crawler_auto_run` and the
// scheduled job. Bodies are plain functions; register_crawl_commands wires them to the
// command layer.
#pragma once
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "crawl/period_crawl.hpp"

namespace quorin::crawl {

// Signs in once with the payload's account (username, password, name, brand) and says
// whether the portal took it: {customerName, logs, ok} or {error, logs, ok: false}.
json crawler_test_login(const crawler::BrandProfile& profile, const json& payload);

// Fetches the last `historyMonths` (1-36) months of sales for the payload's one account
// and hands the rows back without storing anything: {logs, ok, rows}.
core::Outcome crawler_run(const crawler::BrandProfile& profile, const core::Clock& clock, core::Db& db,
                          const json& payload);

// Records the payload's months as fetched without crawling: {data: {marked}, ok}.
json crawler_prefetch(const json& payload);

// The current month's sales crawl and then its invoice crawl, under one hold of the crawl
// lock: {invoice: {Ok|Err}, logs: [], ok, sale: {Ok|Err}}, or, without any stored
// account, {data: {message}, logs: [], ok}. Rejected with "数据库锁定" when Db is poisoned.
core::Outcome auto_crawl(const CrawlEnv& env);

}  // namespace quorin::crawl
