/*
 * Checks that each emit_data_updated call gives the shell one data-updated event, in call order,
 * with the message unchanged even when empty and the clock's reading at that moment, where a
 * negative reading is sent as 0.
 */
#include <gtest/gtest.h>

#include "sales/events.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

TEST(DataUpdated, EmitsMessageAndTimeOfSending) {
    test::CoreHarness h;
    test::FixedClock clock(1'700'000'000'123);
    core::set_clock(&clock);
    emit_data_updated(*h.app, "销售抓取完成：成功 2 个，失败 0 个，新增 15 行");
    clock.set(1'700'000'009'000);
    emit_data_updated(*h.app, "");
    clock.set(-5);  // before the epoch
    emit_data_updated(*h.app, "x");
    // The clock is a local object, so the pointer to it is withdrawn before it is destroyed.
    core::set_clock(nullptr);

    auto events = h.shell.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "data-updated");
    EXPECT_EQ(events[0].payload,
              (json{{"message", "销售抓取完成：成功 2 个，失败 0 个，新增 15 行"}, {"ts", 1'700'000'000'123}}));
    EXPECT_EQ(events[1].payload, (json{{"message", ""}, {"ts", 1'700'000'009'000}}));
    EXPECT_EQ(events[2].payload, (json{{"message", "x"}, {"ts", 0}}));
}

}  // namespace
}  // namespace quorin::sales
