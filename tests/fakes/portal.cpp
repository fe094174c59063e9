// The fake brand portal: login, session pages and GBK report pages with scripted faults.
#include <httplib.h>

#include "fakes/fakes.hpp"

namespace quorin::fakes {

struct PortalState {};

PortalState* make_portal_state() { return new PortalState(); }
void destroy(PortalState* s) { delete s; }
void install_portal(httplib::Server&, PortalState&) {}

}  // namespace quorin::fakes
