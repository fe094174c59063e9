/*
 * Checks the cookie jar, a map from host to cookie names and values, in both directions. Cookies
 * from a response are filed under the host text of its URL, and the request header is gathered
 * from the entries that apply to the target's host. A URL without a scheme has the host "*", whose
 * cookies go to all hosts. The last test covers the built-in brand profile instead.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crawler/cookies.hpp"
#include "crawler/profile.hpp"
#include "crawler/request.hpp"

using namespace quorin::crawler;

namespace {

// Splits a Cookie header at "; " and sorts the pairs, so the tests do not depend on the order in
// which the jar is walked. Duplicates stay, which lets a test see a name sent twice.
std::vector<std::string> pairs_of(const std::string& header) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The check for an empty header makes "" give no pairs instead of one empty pair.
    while (pos <= header.size() && !header.empty()) {
        size_t end = header.find("; ", pos);
        out.push_back(header.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(UrlHost, TakesTheTextBetweenSchemeAndPathUnchanged) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://Sale.Example.com/sale/jsp/x", "Sale.Example.com"},
        {"http://127.0.0.1:8080/a?b=c", "127.0.0.1:8080"},
        {"https://host.example", "host.example"},
        {"https:///path", ""},
        {"relative/path", "*"},
        {"", "*"},
        {"http://a.b://c/d", "a.b"},
        {"http://user@h.example:1/x", "user@h.example:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

// A key applies as a parent when the host ends with "." and the key: "sale.example.com" ends with
// ".example.com", but not with ".le.com".
TEST(CookieJar, HeaderTakesStarExactHostAndParentDomainsOnly) {
    CookieJar jar;
    jar["*"]["all"] = "1";
    jar["sale.example.com"]["exact"] = "2";
    jar["example.com"]["parent"] = "3";
    jar["le.com"]["label_suffix"] = "4";          // "example.com" merely ends with "le.com"
    jar[".example.com"]["dotted"] = "5";          // a dotted key applies by equality only
    jar["sale.example.com:8443"]["ported"] = "6"; // the port is part of the host

    EXPECT_EQ(pairs_of(cookie_header_for(jar, "https://sale.example.com/x")),
              (std::vector<std::string>{"all=1", "exact=2", "parent=3"}));
    // With the port in the host, the text no longer ends with ".example.com", so the parent's
    // cookie is not sent either.
    EXPECT_EQ(pairs_of(cookie_header_for(jar, "https://sale.example.com:8443/x")),
              (std::vector<std::string>{"all=1", "ported=6"}));
    EXPECT_EQ(pairs_of(cookie_header_for(jar, "https://example.com/")),
              (std::vector<std::string>{"all=1", "parent=3"}));
    // Nothing needs to stand before the dot: ".example.com" ends with "." and the key.
    EXPECT_EQ(pairs_of(cookie_header_for(jar, "https://.example.com/")),
              (std::vector<std::string>{"all=1", "dotted=5", "parent=3"}));
    EXPECT_EQ(pairs_of(cookie_header_for(jar, "no-scheme")), (std::vector<std::string>{"all=1"}));
    EXPECT_EQ(cookie_header_for(CookieJar{}, "https://sale.example.com/"), "");
}

// Entries are not merged by name: the exact host's value does not override the one under "*".
TEST(CookieJar, SameNameUnderTwoApplyingHostsIsSentTwice) {
    CookieJar jar;
    jar["*"]["sid"] = "a";
    jar["h.example"]["sid"] = "b";
    EXPECT_EQ(pairs_of(cookie_header_for(jar, "http://h.example/")), (std::vector<std::string>{"sid=a", "sid=b"}));
}

// Name and value part at the first "=", so "token" keeps "v=with=equals". Everything from the
// first ";" on is dropped, Path included.
TEST(SetCookie, KeepsNameAndValueAndDropsMalformedLines) {
    CookieJar jar;
    store_response_cookies(jar, "http://h.example:81/p",
                           {
                               "JSESSIONID=abc123; Path=/sale; HttpOnly",
                               "token = v=with=equals ; Secure",
                               "=novalue",
                               "noequals",
                               "bad=\xE4\xB8\xAD",        // a non-ASCII byte drops the whole line
                               "ctl=\x01x",               // so does a control byte
                               "tabbed=\tx\t; Path=/",    // a tab is allowed and trimmed
                               "empty=; Path=/",
                               "JSESSIONID=second",       // a later value replaces the earlier
                               "a=1, b=2",                // never split at commas
                           });
    ASSERT_EQ(jar.size(), 1u);
    const auto& e = jar.at("h.example:81");
    EXPECT_EQ(e.at("JSESSIONID"), "second");
    EXPECT_EQ(e.at("token"), "v=with=equals");
    EXPECT_EQ(e.at("tabbed"), "x");
    // An empty value is stored as a cookie; it does not delete the name.
    EXPECT_EQ(e.at("empty"), "");
    EXPECT_EQ(e.at("a"), "1, b=2");
    // The count proves that "=novalue", "noequals" and the two lines with forbidden bytes left no
    // name behind.
    EXPECT_EQ(e.size(), 5u);
}

TEST(SetCookie, NothingUsableCreatesNoEntry) {
    CookieJar jar;
    store_response_cookies(jar, "http://h.example/", {});
    store_response_cookies(jar, "http://h.example/", {"bad=\xC3\xA9"});
    EXPECT_TRUE(jar.empty());
    // A line without "=" still creates the host's entry: only dropped lines do not.
    store_response_cookies(jar, "http://h.example/", {"noequals"});
    ASSERT_EQ(jar.count("h.example"), 1u);
    EXPECT_TRUE(jar.at("h.example").empty());
    // Stored for a URL without a scheme, the cookie applies everywhere.
    store_response_cookies(jar, "plain", {"any=1"});
    EXPECT_EQ(cookie_header_for(jar, "https://other.example/"), "any=1");
}

TEST(BrandProfile, OnlyTheExactCodeFindsTheProfile) {
    // ASSERT stops the test here on null, because the pointer is dereferenced below.
    ASSERT_NE(brand_profile_for("molbrant"), nullptr);
    for (const char* code : {"Molbrant", "MOLBRANT", " molbrant", "molbrant ", ""})
        EXPECT_EQ(brand_profile_for(code), nullptr) << code;
    const BrandProfile& p = *brand_profile_for("molbrant");
    EXPECT_EQ(p.sales_report.columns.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(p.sales_report.columns[i].index, i);
    EXPECT_EQ(p.sales_report.columns[2].header, "交货数量（EA）");
    // Six full-width characters of three bytes each plus "EA" make 20 bytes; ASCII brackets would
    // give 16.
    EXPECT_EQ(p.sales_report.columns[2].header.size(), 20u);  // full-width brackets
    std::vector<std::uint64_t> invoice_indexes;
    for (const auto& c : p.invoice_report.columns) invoice_indexes.push_back(c.index);
    EXPECT_EQ(invoice_indexes, (std::vector<std::uint64_t>{0, 1, 5, 6, 7, 8, 10, 13}));
    EXPECT_EQ(p.base_url.rfind("https://", 0), 0u);
    EXPECT_NE(p.base_url.back(), '/');
}
