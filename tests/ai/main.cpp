// The AI tests' program. A table question starts a copy of the running program to run its
// statement, so this program, like the product's, runs that statement when started so.
#include <gtest/gtest.h>

#include "ai/query_child.hpp"

int main(int argc, char** argv) {
    if (quorin::ai::is_query_child(argc, argv)) return quorin::ai::query_child_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
