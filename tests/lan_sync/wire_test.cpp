// The request head and the query as the server reads them.
#include <gtest/gtest.h>

#include "lan_sync/wire.hpp"
#include "shell/http/request_head.hpp"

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

}

// The framings of a body, each read as the loopback door reads it: the door refuses the
// same heads with the same statuses, since both read lines and lengths through one reader.
TEST(Wire, BodiesAreFramedOnlyByOneContentLengthOfDigitsAsTheDoorReadsThem) {
    struct Case {
        const char* fields;
        std::uint64_t length;
        int refusal;
    } cases[] = {
        {"Content-Length: 7\r\n", 7, 0},
        {"", 0, 0},
        {"Content-Length: 000012\r\nX-Other: +1\r\n", 12, 0},
        {"Content-Length: +123\r\n", 0, 400},
        {"Content-Length: -7\r\n", 0, 400},
        {"Content-Length: 7a\r\n", 0, 400},
        {"Content-Length: 7 7\r\n", 0, 400},
        {"Content-Length:\r\n", 0, 400},
        {"Content-Length: 5\r\nContent-Length: 100\r\n", 0, 400},
        {"Content-Length: 5\r\ncontent-length: 5\r\n", 0, 400},
        {"Transfer-Encoding: chunked\r\n", 0, 501},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 0, 501},
        {"Transfer-Encoding: identity\r\nContent-Length: 5\r\n", 0, 501},
        {"Content-Length: 1234567890123456789\r\n", 0, 413},
        {"Content Length: 5\r\n", 0, 400},  // no header line
        {" Content-Length: 5\r\n", 0, 400},  // a folded line
        {"X-A: 1\nContent-Length: 3\r\n", 0, 400},  // a line ends in CR LF, never a bare LF
        {"Content-Length: 3\n", 0, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string head = std::string("POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n") + c.fields;
        RequestHead lan = parse_head(head);
        EXPECT_EQ(lan.refusal, c.refusal);
        if (!c.refusal) {
            EXPECT_EQ(lan.content_length, c.length);
        }
        auto door = shell_http::parse_request_head(head + "\r\n");
        EXPECT_EQ(door.status, c.refusal);
        if (!c.refusal) {
            EXPECT_EQ(door.head->content_length, c.length);
        }
    }
}

}  // namespace
}  // namespace quorin::lan_sync
