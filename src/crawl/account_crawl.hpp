// The two crawler commands that work on the one account typed into the page's form rather
// than on the stored accounts: the sign-in test and the sales fetch that hands its rows
// back without storing them.
#pragma once
#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "crawler/profile.hpp"

namespace quorin::crawl {

// Signs in once with the payload's account (username, password, name, brand) and says
// whether the portal took it: {customerName, logs, ok} or {error, logs, ok: false}.
json crawler_test_login(const crawler::BrandProfile& profile, const json& payload);

// Fetches the last `historyMonths` (1-36) months of sales for the payload's one account
// and hands the rows back without storing anything: {logs, ok, rows}.
core::Outcome crawler_run(const crawler::BrandProfile& profile, const core::Clock& clock, core::Db& db,
                          const json& payload);

}  // namespace quorin::crawl
