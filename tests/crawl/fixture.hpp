// The crawl commands on a real database and dispatcher, against the fake portal on
// 127.0.0.1 with short pauses between requests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crawl/commands.hpp"
#include "crawler/profile.hpp"
#include "fakes/fakes.hpp"
#include "fakes/portal.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin::crawl::testing {

// The fake portal's first two dealers, as it names them.
inline const char* const kHeze = "菏泽鲜达商贸有限公司";  // kd1001
inline const char* const kCaoxian = "曹县乳品配送中心";    // kd1002

using quorin::json;

// Installs a clock for the process for the scope, at a time of the portal's calendar (the
// current month of the crawls).
struct ClockGuard {
    test::FixedClock clock;
    explicit ClockGuard(const std::string& portal = "") {
        if (!portal.empty()) clock.set_portal(portal);
        core::set_clock(&clock);
    }
    ~ClockGuard() { core::set_clock(nullptr); }
};

class CrawlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(fakes.start(), 0);
        profile = *crawler::brand_profile_for("molbrant");
        profile.base_url = fakes.base_url();
        profile.request_interval_ms = 2;
        profile.backoff_base_ms = 2;
        profile.timeout_ms = 3000;
        h.services->provide(profile);
        register_crawl_commands(*h.dispatcher, *h.services);
        register_sales_commands(*h.dispatcher, *h.services);
    }

    // A customer with a portal account; the password is stored as the register stores it.
    void add_customer(const std::string& name, const std::string& account, const std::string& password,
                      const std::string& brand = "", const std::string& alias = "") {
        auto conn = h.open();
        core::Stmt st(conn, "INSERT INTO customers (name, account, credential, brand, alias) VALUES (?1,?2,?3,?4,?5)");
        st.bind(1, name).bind(2, account).bind(3, core::base64_encode(password)).bind(4, brand).bind(5, alias);
        st.run();
    }

    std::int64_t count(const std::string& sql) {
        auto conn = h.open();
        core::Stmt st(conn, sql);
        st.step();
        return st.int64(0);
    }

    // A dealer's sales month as the portal serves it to `account`, and as the store holds
    // it for `customer`: "code:EA" lines in order.
    std::string portal_month(const std::string& account, const std::string& period) {
        std::lock_guard<std::mutex> g(portal().mutex);
        std::string out;
        for (const auto& l : fakes::portal_sales(portal().accounts[account], account, period))
            out += (out.empty() ? "" : " ") + l.material_code + ":" + std::to_string(l.qty_ea);
        return out;
    }
    std::string stored_month(const std::string& customer, const std::string& period) {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT materialCode, CAST(qtyEA AS INTEGER) FROM sales WHERE customer = ?1 AND period = ?2 "
                            "ORDER BY id");
        st.bind(1, customer).bind(2, period);
        std::string out;
        while (st.step()) out += (out.empty() ? "" : " ") + st.text(0) + ":" + std::to_string(st.int64(1));
        return out;
    }

    std::vector<json> progress() const {
        std::vector<json> out;
        for (const auto& e : h.shell.events())
            if (e.name == "crawler-progress") out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> data_updates() const {
        std::vector<std::string> out;
        for (const auto& e : h.shell.events())
            if (e.name == "data-updated") out.push_back(e.payload["message"].get<std::string>());
        return out;
    }

    // Starts a command without waiting for its answer.
    std::future<test::CallResult> start(const std::string& cmd, const json& args) {
        auto p = std::make_shared<std::promise<test::CallResult>>();
        auto f = p->get_future();
        auto reply = std::make_shared<core::Reply>([p](bool resolved, std::string text) {
            p->set_value(test::CallResult{resolved, std::move(text)});
        });
        h.dispatcher->invoke(cmd, args, reply);
        return f;
    }

    static json months(std::initializer_list<int> list, const char* year = "2025") {
        json out = json::array();
        for (int m : list) out.push_back({{"y", year}, {"mo", m}});
        return out;
    }

    test::CoreHarness h;
    fakes::Fakes fakes;
    crawler::BrandProfile profile;
    fakes::PortalState& portal() { return fakes.portal(); }
};

inline bool has_line(const json& logs, const std::string& line) {
    for (const auto& l : logs)
        if (l == line) return true;
    return false;
}

// The periods fetch_status.json marks as read by every account, in key order; none when
// the file is missing or unreadable.
inline std::vector<std::string> fetch_status_marks(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "fetch_status.json");
    json j = in ? json::parse(in, nullptr, false) : json::object();
    std::vector<std::string> keys;
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace quorin::crawl::testing
