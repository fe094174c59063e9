// Starting the LAN sync server and the page's two commands for the pairing code.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "lan_sync/state.hpp"

namespace quorin::platform {
class NetInterfaces;
}

namespace quorin::lan_sync {

// Makes sure a token exists and, unless a listener is bound, starts a server thread.
// Returns at once; a bind failure is logged by that thread and harms nothing.
void start_lan_sync();

// The server thread's body: bind (a port in use is tried again for 10 s), serve until
// the accept loop ends for good.
void lan_sync_thread_main();

// Closes the listener and waits (at most `at_most`) until its thread is gone, so another
// program, such as the new version an update starts, can bind the port. True when a
// server was listening (or binding).
bool stop_lan_sync(std::chrono::milliseconds at_most = std::chrono::seconds(3));

// {"ips": [...], "port": n, "running": b, "token": "..."}, and when not running either
// "error" (why) or "starting": true (a server thread is still binding and has not yet
// spoken); starts and changes nothing.
json lan_sync_info(platform::NetInterfaces& interfaces);
// A new token (every pairing code shown before stops working), the server started when
// it is not listening, then at once the same reply as lan_sync_info (the bind's result
// reaches lan_sync_info when the server thread has it).
json lan_sync_restart(platform::NetInterfaces& interfaces);

// The addresses a phone on the LAN could reach: strict dotted-decimal IPv4, without
// loopback (127/8), link-local (169.254/16), multicast and above (224/3 upward), each once,
// in the given order.
std::vector<std::string> lan_addresses(const std::vector<std::string>& candidates);

// Tests only: stops the server this process runs and forgets the token.
void reset_lan_sync_for_tests();

}  // namespace quorin::lan_sync
