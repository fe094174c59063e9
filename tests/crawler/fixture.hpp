// A fake portal on 127.0.0.1 and a profile pointing at it with short intervals.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crawler/profile.hpp"
#include "crawler/session.hpp"
#include "fakes/fakes.hpp"
#include "fakes/portal.hpp"
#include "support/harness.hpp"

namespace quorin::crawler::testing {

// Each test gets its own fake portal, data folder and profile copy. The server has to start before
// its base URL is read, and a failed start ends SetUp, so the test body does not run.
class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(fakes.start(), 0);
        // A copy, so the overrides below leave the built-in profile unchanged.
        profile = *brand_profile_for("molbrant");
        profile.base_url = fakes.base_url();
        profile.request_interval_ms = 5;
        profile.backoff_base_ms = 5;
        profile.timeout_ms = 5000;
        fakes::PortalAccount a;
        // The space and "&" must be escaped in form data, so signing in also exercises the
        // encoding.
        a.password = "secret pw&1";
        a.customer = "菏泽鲜达商贸有限公司";
        portal().add_account("kd2001", a);
    }

    PortalSession session(const std::string& user = "kd2001", const std::string& password = "secret pw&1",
                          const std::string& name = "") {
        // Both callbacks capture this, so a session must not be used after the fixture is gone.
        return new_portal_session(
            profile, user, password, name, [this](const std::string& l) { logs.push_back(l); },
            [this](const std::string& stage, const std::string& msg) { progress.emplace_back(stage, msg); });
    }

    fakes::PortalState& portal() { return fakes.portal(); }

    bool logged(const std::string& line) const {
        for (const auto& l : logs)
            if (l == line) return true;
        return false;
    }
    size_t count_logs_starting(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : logs)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    // Declared before the server, so it is created first and destroyed last.
    test::TempDataDir dir;
    fakes::Fakes fakes;
    BrandProfile profile;
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, std::string>> progress;
};

}  // namespace quorin::crawler::testing
