// After sign-in or restore: the pages that make a portal session usable, and the
// customer (delivery party) name that the portal shows for the signed-in account.
#pragma once
#include <string>

#include "crawler/login.hpp"
#include "crawler/session.hpp"

namespace quorin::crawler {

// GETs each session page of the profile in order; the first failing request ends it.
PortalStatus visit_session_pages(PortalSession& session);
// The name read with the profile's user-name pattern from the first session page whose
// path looks like an index/main/home page; "" when anything fails. Never logs.
std::string detect_customer_name(PortalSession& session);
// The name the rows of an accepted month are filed under: the given name, else the
// detected one, mapped once through the alias map (logging the mapping).
std::string row_customer(PortalSession& session);

}  // namespace quorin::crawler
