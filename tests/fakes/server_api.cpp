// The fake program server: account endpoints, product series, plugin market, update feed.
#include <httplib.h>

#include "fakes/fakes.hpp"

namespace quorin::fakes {

struct ServerState {};

ServerState* make_server_state() { return new ServerState(); }
void destroy(ServerState* s) { delete s; }
void install_server_api(httplib::Server&, ServerState&) {}

}  // namespace quorin::fakes
