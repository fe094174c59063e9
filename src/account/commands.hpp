// The nine account commands (all asynchronous: each waits on the network or the file).
#pragma once
#include "core/dispatcher.hpp"

namespace quorin {
void register_account_commands(core::Dispatcher& d, core::Services& s);
}
