// The program's registrations against the command table: every command the page may call
// has exactly one body, in the table's mode and with the table's arguments (registration
// refuses anything else, a second body for a name included).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "support/harness.hpp"

namespace quorin {
void register_all_commands(core::Dispatcher& d, core::Services& s);
}

namespace {

TEST(Registry, EveryCommandOfTheTableHasOneBodyInTheProgram) {
    quorin::test::CoreHarness h;
    ASSERT_NO_THROW(quorin::register_all_commands(*h.dispatcher, *h.services));
    std::vector<std::string> table;
    for (const auto& c : quorin::core::command_table()) table.push_back(c.name);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(h.dispatcher->registered(), table);  // in name order, as the dispatcher keeps them
}

}  // namespace
