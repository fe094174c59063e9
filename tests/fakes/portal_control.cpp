// JSON routes for scripting the fake portal from another process (the browser tests run
// quorin-fakes as a child): add accounts, add faults, read the request log, reset.
#include <httplib.h>

#include "core/json.hpp"
#include "fakes/portal.hpp"

namespace quorin::fakes {

namespace {

// Registers HTTP routes that let another process drive the portal state over JSON. A posted body
// is parsed without exceptions and checked for its required fields, answering 400 when they are
// missing, then turned into a plain struct and handed to a method of the state. Routes that read
// or clear the state's fields directly take its mutex first, since requests may run on several
// threads; the other routes call the state's methods without holding it. Answers go out through
// one helper as JSON with an explicit status.
std::optional<PortalFaultKind> kind_named(const std::string& name) {
    // Built once, on the first call. The keys are the exact texts a caller sends as "kind", so
    // "Stall" or "stall " is not found, and the route answers 400.
    static const std::map<std::string, PortalFaultKind> kinds = {
        {"404", PortalFaultKind::NotFound},          {"500", PortalFaultKind::TomcatError},
        {"429", PortalFaultKind::RateLimited},       {"503", PortalFaultKind::Unavailable},
        {"redirect-loop", PortalFaultKind::RedirectLoop}, {"stall", PortalFaultKind::Stall},
        {"cut-body", PortalFaultKind::CutBody},      {"stall-body", PortalFaultKind::StallBody},
        {"marker", PortalFaultKind::Marker},         {"redirect", PortalFaultKind::Redirect},
        {"status", PortalFaultKind::Status},         {"delay", PortalFaultKind::Delay},
        {"hold", PortalFaultKind::Hold},
    };
    auto it = kinds.find(name);
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// Returns void so that a handler can write `return reply(...)` to answer and leave in one
// statement.
void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(core::to_json_text(body), "application/json");
}

}  // namespace

// The handlers keep a reference to `state`, so it must outlive the server's use of them.
void install_portal_control(httplib::Server& server, PortalState& state) {
    server.Post("/__fake/portal/accounts", [&state](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so falls into the 400 below.
        json a = json::parse(req.body, nullptr, false);
        // The object check must come first, because value() throws on anything else. A missing
        // field reads as null, which fails the text check just as a number would.
        if (!a.is_object() || !a.value("account", json()).is_string() || !a.value("password", json()).is_string())
            return reply(res, 400, {{"error", "account and password are required"}});
        // Fields not set here keep their defaults: no scripted periods and `only_listed` false.
        PortalAccount account;
        account.password = a["password"].get<std::string>();
        account.customer = a.value("customer", std::string());
        state.add_account(a["account"].get<std::string>(), std::move(account));
        reply(res, 200, {{"ok", true}});
    });
    // The accounts as a user would be handed them, for scripts and tests that register
    // the customers: the listed password may be one the portal no longer takes.
    server.Get("/__fake/portal/accounts", [&state](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        // Held until the list is built, so that no account is added during the walk.
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& [user, a] : state.accounts) {
            // With password "new22" and listed password "old11", the item has password "old11" and
            // currentPassword "new22". With no listed password, or an equal one, currentPassword
            // is left out.
            json item = {{"name", a.customer}, {"account", user},
                         {"password", a.listed_password.empty() ? a.password : a.listed_password}};
            if (!a.region.empty()) item["region"] = a.region;
            if (!a.listed_password.empty() && a.listed_password != a.password) item["currentPassword"] = a.password;
            out.push_back(std::move(item));
        }
        reply(res, 200, out);
    });
    server.Post("/__fake/portal/faults", [&state](const httplib::Request& req, httplib::Response& res) {
        json f = json::parse(req.body, nullptr, false);
        if (!f.is_object() || !f.value("page", json()).is_string() || !f.value("kind", json()).is_string())
            return reply(res, 400, {{"error", "page and kind are required"}});
        auto kind = kind_named(f["kind"].get<std::string>());
        if (!kind) return reply(res, 400, {{"error", "unknown kind"}});
        PortalFault fault;
        // A missing account or period becomes "", which in a fault stands for any.
        fault.account = f.value("account", std::string());
        fault.page = f["page"].get<std::string>();
        fault.period = f.value("period", std::string());
        fault.kind = *kind;
        // {"page": "sales", "kind": "503"} alone therefore scripts one 503 answer.
        fault.times = f.value("times", 1);
        fault.marker = f.value("marker", std::string());
        fault.stall_ms = f.value("stallMs", 0);
        fault.status = f.value("status", 0);
        state.add_fault(std::move(fault));
        reply(res, 200, {{"ok", true}});
    });
    // Requests a "hold" fault keeps waiting: how many wait now, and letting every one answer.
    server.Get("/__fake/portal/held", [&state](const httplib::Request&, httplib::Response& res) {
        // Answers at once with the present count, unlike wait_held, so a caller in another process
        // has to poll.
        std::lock_guard<std::mutex> lock(state.mutex);
        reply(res, 200, {{"held", state.held}});
    });
    server.Post("/__fake/portal/release", [&state](const httplib::Request&, httplib::Response& res) {
        state.release_held();
        reply(res, 200, {{"ok", true}});
    });
    // What the portal serves an account for a sales month, for checking what a crawl stored.
    server.Get("/__fake/portal/sales", [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string account = req.get_param_value("account"), period = req.get_param_value("period");
        json out = json::array();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Brings the trial up to the portal's today before its lines are read, under the same
        // lock. When the date cannot be read, the lines are served as they stand.
        if (auto today = portal_today(state)) grow_trial(state, *today);
        auto it = state.accounts.find(account);
        if (it == state.accounts.end()) return reply(res, 404, {{"error", "no such account"}});
        for (const auto& l : portal_sales(it->second, account, period))
            out.push_back({{"materialCode", l.material_code}, {"qtyEA", l.qty_ea}});
        reply(res, 200, out);
    });
    // A correction posted to an ended month: {account, period, kind ("quantity", "return",
    // "late-bill"), materialCode, cases, billDate (optional)}.
    server.Post("/__fake/portal/corrections", [&state](const httplib::Request& req, httplib::Response& res) {
        static const std::map<std::string, PortalCorrectionKind> kinds = {
            {"quantity", PortalCorrectionKind::Quantity},
            {"return", PortalCorrectionKind::Return},
            {"late-bill", PortalCorrectionKind::LateBill}};
        json c = json::parse(req.body, nullptr, false);
        // A missing field and one of another type both read as "". It calls value(), so `c` must
        // be an object by then.
        auto text = [&](const char* key) { return c.value(key, json()).is_string() ? c[key].get<std::string>() : ""; };
        // A body that is not an object looks up "", which is no key, so the check below stops at
        // its first condition and never calls text() on it.
        auto kind = kinds.find(c.is_object() ? text("kind") : "");
        if (kind == kinds.end() || text("account").empty() || text("period").empty() ||
            text("materialCode").empty() || !c.value("cases", json()).is_number_integer())
            return reply(res, 400, {{"error", "account, period, kind, materialCode and cases are required"}});
        // The values are matched by position and must follow the field order of PortalCorrection.
        // An absent billDate stays empty, which means the month's last day.
        PortalCorrection correction{text("account"), text("period"), kind->second, text("materialCode"),
                                    c["cases"].get<std::int64_t>(), text("billDate")};
        const std::string refused = state.correct(correction);
        if (!refused.empty()) return reply(res, 400, {{"error", refused}});
        reply(res, 200, {{"ok", true}});
    });
    server.Get("/__fake/portal/requests", [&state](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        // Works on the returned copy, so no lock is held while the JSON is built. Headers and
        // bodies are left out.
        for (const auto& r : state.log())
            out.push_back({{"method", r.method}, {"page", r.page}, {"target", r.target}, {"account", r.account},
                           {"period", r.period}});
        reply(res, 200, out);
    });
    server.Post("/__fake/portal/reset", [&state](const httplib::Request&, httplib::Response& res) {
        {
            // The block ends the lock before clear_log() is called, as std::mutex cannot be locked
            // twice by one thread. Accounts, with their lines and corrections, survive a reset.
            std::lock_guard<std::mutex> lock(state.mutex);
            state.faults.clear();
            state.sessions.clear();
        }
        state.clear_log();
        reply(res, 200, {{"ok", true}});
    });
}

}  // namespace quorin::fakes
