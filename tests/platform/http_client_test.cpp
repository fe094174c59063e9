#include <gtest/gtest.h>

#include "platform/http_client.hpp"

TEST(HttpStatusText, NamesTheStandardPhraseOrSaysItIsUnknown) {
    EXPECT_EQ(quorin::platform::http_status_text(404), "404 Not Found");
    EXPECT_EQ(quorin::platform::http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(quorin::platform::http_status_text(299), "299 <unknown status code>");
}
