// The request head and the query as the server reads them.
#include <gtest/gtest.h>

#include "lan_sync/wire.hpp"

namespace quorin::lan_sync {
namespace {

TEST(Wire, TokenComesFromTheLastExactTokenPieceUndecoded) {
    struct Case {
        const char* target;
        const char* path;
        const char* token;
    } cases[] = {
        {"/api/credentials?token=abc", "/api/credentials", "abc"},
        {"/api/credentials", "/api/credentials", ""},
        {"/a?x=1&token=abc&y=2", "/a", "abc"},
        {"/a?token=abc&token=", "/a", ""},          // the last one counts, even empty
        {"/a?token=one&token=two", "/a", "two"},
        {"/a?TOKEN=abc", "/a", ""},                 // the name is case-sensitive
        {"/a?token", "/a", ""},                     // no equals sign
        {"/a?xtoken=abc", "/a", ""},                // something before the name
        {"/a?token=%61b+c#d", "/a", "%61b+c#d"},    // nothing is decoded
        {"/a?b?token=c", "/a", ""},                 // only the first "?" splits
        {"?token=t", "", "t"},
    };
    for (const auto& c : cases) {
        auto parts = token_from_query(c.target);
        EXPECT_EQ(parts.path, c.path) << c.target;
        EXPECT_EQ(parts.token, c.token) << c.target;
    }
}

TEST(Wire, RequestLineSplitsAtAnyWhiteSpaceAndHeadersMatchCaseBlind) {
    auto head = parse_head("POST\t /x?token=1 \xe3\x80\x80HTTP/1.1\r\ncOnTeNt-LeNgTh:\t 12 \r\nX: y");
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/x?token=1");  // U+3000 is white space too
    EXPECT_EQ(head.content_length, 12u);

    auto bare = parse_head("GET");
    EXPECT_EQ(bare.method, "GET");
    EXPECT_EQ(bare.target, "");

    struct Case {
        const char* value;
        std::uint64_t length;
    } values[] = {{"7", 7},   {"+7", 7}, {"-7", 0}, {"", 0}, {"+", 0}, {"7a", 0}, {"0x10", 0},
                  {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
    for (const auto& v : values) EXPECT_EQ(read_content_length(v.value), v.length) << v.value;
}

}  // namespace
}  // namespace quorin::lan_sync
