/*
 * Drives the update state through its transition functions and reads it back through the
 * update_state command, as the user interface would receive it. The transitions write one state
 * shared by the whole process, so each step starts from what the previous one left behind. A
 * second test sends sample events through update_emit_test and checks that reply and event carry
 * the same payload while that state stays as it was.
 */
#include <gtest/gtest.h>

#include "support/commands.hpp"
#include "support/harness.hpp"
#include "update/state.hpp"

using namespace quorin;
using quorin::test::CoreHarness;

namespace {
struct UpdateFixture : ::testing::Test {
    CoreHarness h;
    UpdateFixture() {
        update::update_state_reset_for_tests();
        register_update_commands(*h.dispatcher, *h.services);
    }
    // Reset here as well, so the next test in this process does not inherit the state.
    ~UpdateFixture() override { update::update_state_reset_for_tests(); }
    std::string state() { return h.call("update_state").text; }
};
}  // namespace

TEST_F(UpdateFixture, StateFollowsTheTransitionsAndShowsTheFolderOnlyWhenLocked) {
    EXPECT_EQ(state(), R"({"data":{"dir":"","error":"","percent":0,"state":"idle","version":""},"ok":true})");
    update::update_state_checking();
    update::update_state_downloading("0.3.0");
    update::update_state_progress(57);
    update::update_state_failed("写入失败");
    // A failed download keeps the feed version and the last progress.
    EXPECT_EQ(state(),
              R"({"data":{"dir":"","error":"写入失败","percent":57,"state":"download-error","version":"0.3.0"},"ok":true})");
    update::update_state_checking();  // clears the error
    update::update_state_downloading("0.3.0");
    // Ready sets percent to 100 without a progress call. The path is kept but not shown: dir stays
    // empty until the lock below.
    update::update_state_ready("/data/morvanta/updates/setup.AppImage", "digest");
    EXPECT_EQ(state(), R"({"data":{"dir":"","error":"","percent":100,"state":"ready","version":"0.3.0"},"ok":true})");
    update::update_state_lock_missing_installer();
    EXPECT_EQ(state(),
              R"({"data":{"dir":"/data/morvanta/updates/setup.AppImage","error":"安装包被安全软件删除或隔离","percent":100,"state":"locked","version":"0.3.0"},"ok":true})");
    // Going idle replaces the version and clears percent and dir, but the error text stays.
    update::update_state_idle_version("0.2.28");
    EXPECT_EQ(state(), R"({"data":{"dir":"","error":"安装包被安全软件删除或隔离","percent":0,"state":"idle","version":"0.2.28"},"ok":true})");
}

TEST_F(UpdateFixture, EmitTestSendsTheSampleOfEachTypeWithoutTouchingTheState) {
    struct Case {
        const char* type;
        const char* payload;
    };
    // An empty, unknown or differently cased type falls back to "none", which is still sent as an
    // event.
    const Case cases[] = {
        {"checking", R"({"type":"checking"})"},
        {"downloading", R"({"percent":0,"type":"downloading","version":"0.2.0"})"},
        {"progress", R"({"percent":42,"type":"progress","version":"0.2.0"})"},
        {"ready", R"({"type":"ready","version":"0.2.0"})"},
        {"error", R"({"message":"模拟下载失败（网络中断）","type":"error"})"},
        {"check-error", R"({"message":"无法连接更新服务器","type":"check-error"})"},
        {"none", R"({"type":"none"})"},
        {"", R"({"type":"none"})"},
        {"Ready", R"({"type":"none"})"},
    };
    std::string before = state();
    size_t n = 0;
    for (const auto& c : cases) {
        auto r = h.call("update_emit_test", json{{"updateType", c.type}});
        EXPECT_EQ(r.text, std::string(R"({"ev":)") + c.payload + R"(,"ok":true})") << c.type;
        // Waiting for the nth event before the next call makes back() this case's event.
        ASSERT_EQ(h.shell.wait_for(++n), n);
        auto ev = h.shell.events().back();
        EXPECT_EQ(ev.name, "update-event");
        EXPECT_EQ(core::to_json_text(ev.payload), c.payload);
    }
    EXPECT_EQ(state(), before);
    // Leaving updateType out fails the call, unlike the empty string above.
    auto missing = h.call("update_emit_test", json::object());
    EXPECT_FALSE(missing.resolved);
}
