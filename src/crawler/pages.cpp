/*
 * Makes a signed-in session usable and settles the customer name for its rows. The page requests
 * run through portal_request, which spaces them out and stores their cookies in the session; name
 * detection fetches one session page again and reads it with the profile's pattern.
 */
#include "crawler/pages.hpp"

#include "core/text.hpp"
#include "crawler/regex.hpp"
#include "crawler/request.hpp"
#include "crawler/table.hpp"

namespace quorin::crawler {

PortalStatus visit_session_pages(PortalSession& session) {
    const BrandProfile& p = *session.profile;
    for (const auto& page : p.session_pages) {
        auto r = portal_request(session, "GET", p.base_url + page);
        // Fails only when no whole response was obtained: a 404 page has ok set and counts as
        // visited.
        if (!r.ok) return PortalStatus::failure(r.error);
    }
    return {};
}

std::string detect_customer_name(PortalSession& session) {
    const BrandProfile& p = *session.profile;
    if (p.user_name_regex.empty() || p.session_pages.empty()) return "";
    // Case is ignored and the first hit in profile order wins: "method=enter" does not match, so
    // "/sale/jsp/m-index.jsp" is chosen.
    static const auto choice = Regex::compile("(?i)index|main|home");
    std::string chosen = p.session_pages.front();
    for (const auto& page : p.session_pages) {
        if (choice->search(page)) {
            chosen = page;
            break;
        }
    }
    auto r = portal_request(session, "GET", p.base_url + chosen);
    if (!r.ok) return "";
    auto pattern = Regex::compile(p.user_name_regex);
    if (!pattern) return "";
    auto m = pattern->find(r.body);
    if (!m || m->groups.empty() || !m->groups[0]) return "";
    // Read as a report page's cell is: the portal writes "A&amp;B" for A&B.
    return cell_text(*m->groups[0]);
}

std::string row_customer(PortalSession& session) {
    std::string name = !session.name.empty() ? session.name : session.customer_name;
    auto it = session.aliases.find(name);
    // One lookup only: with A → B and B → C, A is filed under B.
    if (it != session.aliases.end() && it->second != name) {
        session.write_log("客户名归一化：" + name + " → " + it->second);
        return it->second;
    }
    return name;
}

}  // namespace quorin::crawler
