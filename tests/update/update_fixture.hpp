// The update commands over a real database and the fake program server, which the
// program reaches through QUORIN_SERVER_URL; the process-wide update state starts idle.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fakes.hpp"
#include "fakes/update_feed.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"
#include "update/state.hpp"

namespace quorin::test {

struct UpdateWithFakes : ::testing::Test {
    CoreHarness h;
    fakes::Fakes fakes;

    UpdateWithFakes() {
        update::update_state_reset_for_tests();
        register_update_commands(*h.dispatcher, *h.services);
        fakes.start();
        ::setenv("QUORIN_SERVER_URL", fakes.base_url().c_str(), 1);
    }
    ~UpdateWithFakes() override {
        ::unsetenv("QUORIN_SERVER_URL");
        update::update_state_reset_for_tests();
    }
    json state() { return h.value("update_state")["data"]; }
};

}  // namespace quorin::test
