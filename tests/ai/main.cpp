// The AI tests' program. A table question runs its statement in the program built beside
// `quorin`; this program is elsewhere, so it says where that one is.
#include <gtest/gtest.h>

#include "ai/query_child.hpp"

int main(int argc, char** argv) {
    quorin::ai::set_query_program(QUORIN_QUERY_PROGRAM);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
