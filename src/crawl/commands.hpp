// The six crawler commands: the form's one-account sign-in test and fetch, the period
// crawls of every stored account, the automatic crawl and the prefetch mark. Their bodies
// live beside the crawls they run (account_crawl, period_crawl, scheduler).
#pragma once
#include "core/dispatcher.hpp"

namespace quorin {
void register_crawl_commands(core::Dispatcher& d, core::Services& services);
}
