/*
 * Checks how a response body becomes UTF-8 text and which portal address is used. The charset
 * parameter is cut from the content type, its label is mapped to an encoding name, and the body is
 * decoded by that encoding unless a byte order mark says otherwise. The last test changes a
 * process-wide environment variable and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "crawler/charset.hpp"
#include "crawler/profile.hpp"
#include "fakes/portal.hpp"

using namespace quorin::crawler;

// The parameter name matches in either case, spaces around "=" and quotes are dropped, and the
// value keeps its own case. Without a charset the result is an empty string.
TEST(Charset, ContentTypeParameter) {
    struct Case {
        const char* ct;
        const char* charset;
    } cases[] = {
        {"text/html;charset=GBK", "GBK"},
        {"text/html; Charset=\"gb2312\"", "gb2312"},
        {"application/vnd.ms-excel; name=x; charset = utf-8 ", "utf-8"},
        {"text/html", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.ct), c.charset) << c.ct;
}

TEST(Charset, LabelsOfTheEncodingStandard) {
    EXPECT_EQ(encoding_for_label("GB2312"), "gbk");
    EXPECT_EQ(encoding_for_label(" x-gbk "), "gbk");
    EXPECT_EQ(encoding_for_label("latin1"), "windows-1252");
    EXPECT_EQ(encoding_for_label("utf8"), "utf-8");
    EXPECT_EQ(encoding_for_label("big5-hkscs"), "big5");
    EXPECT_FALSE(encoding_for_label("gbk2"));
    EXPECT_FALSE(encoding_for_label(""));
}

TEST(Charset, DecodesByLabelBomAndReplacesInvalidBytes) {
    const std::string text = "物料号 交货数量（EA） 1,234";
    const std::string gbk = quorin::fakes::to_gbk(text);
    // If the conversion had changed nothing, the GBK rows below would pass without proving any
    // decoding.
    ASSERT_NE(gbk, text);
    // Literals such as "\x80" "5" are split because a hex escape would otherwise take in the next
    // digit. The UTF-16 rows pass a length of 6 because the text holds a zero byte, where a plain
    // literal would end.
    struct Case {
        std::string body;
        std::string content_type;
        std::string expected;
    } cases[] = {
        {gbk, "text/html;charset=GBK", text},
        {gbk, "text/html; charset=gb2312", text},
        {gbk, "text/html; charset=\"GB2312\"", text},
        {text, "text/html", text},                       // no label: UTF-8
        {text, "text/html;charset=no-such", text},       // unknown label: UTF-8
        {"a\xFF" "b", "text/html", "a\xEF\xBF\xBD" "b"},  // invalid UTF-8 -> U+FFFD
        {"\xEF\xBB\xBF" + text, "text/html;charset=GBK", text},        // the BOM decides and goes
        {std::string("\xFF\xFE" "A\0\x2D\x4E", 6), "text/html", "A\xE4\xB8\xAD"},       // UTF-16LE BOM
        {std::string("\xFE\xFF" "\0A\x4E\x2D", 6), "text/html;charset=utf-8", "A\xE4\xB8\xAD"},  // UTF-16BE BOM
        {"caf\xE9", "text/html;charset=iso-8859-1", "caf\xC3\xA9"},     // latin1 is windows-1252
        {"\x80", "text/html;charset=windows-1252", "\xE2\x82\xAC"},
        {"", "text/html;charset=GBK", ""},
        {"\x80" "5", "text/html;charset=GBK", "\xE2\x82\xAC" "5"},               // a lone 0x80 is the euro sign
        {"\xA2\xE3\x80", "text/html;charset=gb18030", "\xE2\x82\xAC\xE2\x82\xAC"},
        {"\x81\x80", "text/html;charset=gbk", "\xE4\xBA\x90"},          // 0x80 as a trail byte stays one
        {"\x81\x30\x81\x30\x80", "text/html;charset=gbk", "\xC2\x80\xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.expected) << c.content_type;
    // A GBK lead byte without its trail byte becomes U+FFFD, the rest stays readable.
    std::string broken = quorin::fakes::to_gbk("甲").substr(0, 1) + " ok";
    std::string decoded = decode_body(broken, "text/html;charset=gbk");
    EXPECT_NE(decoded.find("\xEF\xBF\xBD"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("ok"), std::string::npos) << decoded;
}

// A trailing slash is removed, but a path rejects the override. The loopback host must match as a
// whole, so "127.0.0.1.evil.example" does not count as 127.0.0.1.
TEST(PortalAddress, OverrideMustBeHttpsOrLoopbackHttp) {
    struct Case {
        const char* value;
        const char* expected;  // nullptr: the built-in address
    } cases[] = {
        {"https://portal.example.net", "https://portal.example.net"},
        {"https://portal.example.net/", "https://portal.example.net"},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
        {"http://localhost:9", "http://localhost:9"},
        {"http://portal.example.net", nullptr},
        {"http://127.0.0.1.evil.example", nullptr},
        {"https://portal.example.net/sale", nullptr},
        {"ftp://127.0.0.1", nullptr},
        {"", nullptr},
    };
    const char* old = std::getenv("QUORIN_PORTAL_URL");
    // The value is copied because setenv may invalidate the pointer from getenv; afterwards "old"
    // only tells set from unset.
    std::string saved = old ? old : "";
    for (const auto& c : cases) {
        setenv("QUORIN_PORTAL_URL", c.value, 1);
        // EXPECT rather than ASSERT keeps the loop going after a mismatch, so the restore below is
        // still reached.
        EXPECT_EQ(portal_base_url(), c.expected ? c.expected : kDefaultPortalBaseUrl) << c.value;
    }
    if (old) setenv("QUORIN_PORTAL_URL", saved.c_str(), 1);
    else unsetenv("QUORIN_PORTAL_URL");
}
