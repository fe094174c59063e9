// The command registrations a test calls to put a subsystem's bodies on its dispatcher.
// Each is defined in its folder's commands.cpp and otherwise only called by the generated
// registry; account, crawl and desktop declare theirs in their own headers.
#pragma once
#include "core/dispatcher.hpp"

namespace quorin {
void register_ai_commands(core::Dispatcher& d, core::Services& s);
void register_lan_sync_commands(core::Dispatcher& d, core::Services& s);
void register_plugin_commands(core::Dispatcher& d, core::Services& s);
void register_records_commands(core::Dispatcher& d, core::Services& s);
void register_sales_commands(core::Dispatcher& d, core::Services& s);
void register_update_commands(core::Dispatcher& d, core::Services& s);
}  // namespace quorin
