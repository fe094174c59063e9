/*
 * Checks the files the crawler keeps in its data folder: one session file per brand and user, and
 * one fingerprint document with the header rows of reports by brand and kind. The tests that touch
 * files create a TempDataDir first, since the paths are resolved inside it. The session test
 * compares exact bytes and file modes, while the fingerprint tests go through refresh, load and
 * hint in turn. The last test covers the header row extraction that refreshing relies on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "crawler/fingerprints.hpp"
#include "crawler/login.hpp"
#include "support/harness.hpp"

using namespace quorin::crawler;
using quorin::json;
namespace fs = std::filesystem;

namespace {

// A failed read is recorded and the text returned anyway; ASSERT cannot be used in a function that
// returns a value.
std::string read(const fs::path& p) {
    std::string s;
    EXPECT_TRUE(quorin::core::read_file(p, s)) << p;
    return s;
}

unsigned mode_of(const fs::path& p) {
    // Zeroed so that a failed stat yields mode 0, which matches neither expected mode.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// A name that cannot stand as it is becomes "~" and the hex of all its bytes: "a/b" is 61 2f 62,
// so "~612f62". The "~" keeps it apart from a user really called "612f62". Dots are fine inside a
// name, but "." and ".." alone are encoded.
TEST(SessionFiles, NamesStayInsideTheFolderAndNeverCollide) {
    quorin::test::TempDataDir dir;
    const fs::path folder = dir.data() / "crawler-sessions";
    struct Case {
        const char* user;
        const char* file;
    } cases[] = {
        {"kd1001", "molbrant_kd1001.json"},
        {"a.b_c@d-e", "molbrant_a.b_c@d-e.json"},
        {"..", "molbrant_~2e2e.json"},
        {".", "molbrant_~2e.json"},
        {"../x", "molbrant_~2e2e2f78.json"},
        {"a/b", "molbrant_~612f62.json"},
        {"612f62", "molbrant_612f62.json"},  // a plain name never meets an encoded one
        {"用户", "molbrant_~e794a8e688b7.json"},
        {"", "molbrant_~.json"},
        {"a*b?", "molbrant_~612a623f.json"},
    };
    for (const auto& c : cases) {
        fs::path p = session_file_path("molbrant", c.user);
        EXPECT_EQ(p.parent_path(), folder) << c.user;
        EXPECT_EQ(p.filename().string(), c.file) << c.user;
    }
    EXPECT_NE(session_file_path("molbrant", "u"), session_file_path("other", "u"));
}

TEST(SessionFiles, SavedCompactPrivateAndReadBack) {
    quorin::test::TempDataDir dir;
    quorin::test::FixedClock clock(1709622489012);  // 2024-03-05T07:08:09.012Z
    // The clock is global and points at a local object, so it has to be reset before the test
    // returns.
    quorin::core::set_clock(&clock);
    CookieJar jar;
    jar["127.0.0.1:9"]["JSESSIONID"] = "abc";
    save_session("molbrant", "../evil", jar, "");
    quorin::core::set_clock(nullptr);

    fs::path p = session_file_path("molbrant", "../evil");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(p.parent_path()), 0700u);
    std::string text = read(p);
    // The jar is nested as base64 of its own compact JSON, so it appears as a plain string in the
    // outer document.
    std::string cookies = quorin::core::base64_encode(R"({"127.0.0.1:9":{"JSESSIONID":"abc"}})");
    EXPECT_EQ(text, R"({"cookies":")" + cookies + R"(","customerName":"","savedAt":"2024-03-05T07:08:09.012Z"})");
    EXPECT_FALSE(fs::exists(dir.data() / "evil.json"));
}

TEST(Fingerprints, FileBytesAreSortedPrettyAndUnescaped) {
    quorin::test::TempDataDir dir;
    // A missing file loads as an empty object, not as an error.
    EXPECT_EQ(load_fingerprints(), json::object());
    json doc = {{"zeta", json::array()}, {"molbrant", {{"sales", {{"headers", {"物料号", "b"}}}}}}, {"a", json::object()}};
    save_fingerprints(doc);
    EXPECT_EQ(read(fingerprints_path()),
              "{\n  \"a\": {},\n  \"molbrant\": {\n    \"sales\": {\n      \"headers\": [\n        \"物料号\",\n"
              "        \"b\"\n      ]\n    }\n  },\n  \"zeta\": []\n}");
    EXPECT_EQ(load_fingerprints(), doc);
}

TEST(Fingerprints, HintAndRefreshKeepTheRestOfTheDocument) {
    quorin::test::TempDataDir dir;
    // The title row lacks the anchor, so the second row is taken, with the spaces around its
    // second cell trimmed.
    const std::string page = "<table><tr><td>报表</td></tr><tr><th>物料号</th><th> 名称 </th></tr></table>";
    // No file: the first refresh creates it.
    EXPECT_FALSE(fingerprint_hint("molbrant", "sales"));
    refresh_fingerprint("molbrant", "sales", page, "物料号");
    EXPECT_EQ(fingerprint_hint("molbrant", "sales"), (std::vector<std::string>{"物料号", "名称"}));

    save_fingerprints({{"molbrant", {{"sales", {{"headers", {"a", 1, "b"}}, {"extra", true}}}}},
                       {"other", {{"invoice", {{"headers", {"x"}}}}}},
                       {"note", "kept"}});
    EXPECT_EQ(fingerprint_hint("molbrant", "sales"), (std::vector<std::string>{"a", "b"}));  // strings only
    refresh_fingerprint("molbrant", "invoice", page, "物料号");
    refresh_fingerprint("molbrant", "sales", page, "物料号");
    // Refreshing replaces the whole entry of one kind, so "extra" is gone, while the other kind,
    // the other brand and "note" survive.
    EXPECT_EQ(load_fingerprints(),
              (json{{"molbrant", {{"sales", {{"headers", {"物料号", "名称"}}}}, {"invoice", {{"headers", {"物料号", "名称"}}}}}},
                    {"other", {{"invoice", {{"headers", {"x"}}}}}},
                    {"note", "kept"}}));

    // A brand member that is not an object gives no hint and stays as it is.
    save_fingerprints({{"molbrant", "text"}});
    EXPECT_FALSE(fingerprint_hint("molbrant", "sales"));
    refresh_fingerprint("molbrant", "sales", page, "物料号");
    EXPECT_EQ(load_fingerprints(), (json{{"molbrant", "text"}}));
    // A top-level array is written back unchanged.
    save_fingerprints(json::array({1, 2}));
    refresh_fingerprint("molbrant", "sales", page, "物料号");
    EXPECT_EQ(load_fingerprints(), json::array({1, 2}));
    // A malformed file gives no hint and is replaced by the refreshed entry alone.
    quorin::core::atomic_write(fingerprints_path(), "{broken");
    EXPECT_FALSE(fingerprint_hint("molbrant", "sales"));
    refresh_fingerprint("molbrant", "invoice", page, "物料号");
    EXPECT_EQ(load_fingerprints(), (json{{"molbrant", {{"invoice", {{"headers", {"物料号", "名称"}}}}}}}));
}

// The anchor first picks the table and then the row. In the last case the first table has a row
// but no cell, and the result is empty: the search does not move on to the later table.
TEST(Fingerprints, ExtractHeaderRow) {
    struct Case {
        std::string html;
        std::string anchor;
        std::vector<std::string> expected;
    } cases[] = {
        // The first table whose HTML holds the anchor; the first row with a cell holding it.
        {"<table><tr><td>x</td></tr></table><table><tr><td>t</td></tr><tr><td>物料号</td><td>b</td></tr></table>",
         "物料号", {"物料号", "b"}},
        // The anchor only in the table's HTML (an attribute): the table's first row.
        {"<table title=\"物料号\"><tr><td>first</td></tr><tr><td>second</td></tr></table>", "物料号", {"first"}},
        // No table's HTML holds it: nothing.
        {"<table><tr><td>a</td></tr></table>", "物料号", {}},
        // Empty anchor: the first row with a cell in the first table that has rows.
        {"<table></table><table><tr></tr><tr><td>c</td></tr></table>", "", {"c"}},
        {"<table><tr></tr></table><table><tr><td>later</td></tr></table>", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_header_row(c.html, c.anchor), c.expected) << c.html;
}
