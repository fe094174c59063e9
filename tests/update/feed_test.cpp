// Reading the feed: the version and digest lines, version triples, and which feed
// versions count as newer or may be used at all.
#include <gtest/gtest.h>

#include "update/feed.hpp"

using namespace quorin::update;

TEST(Feed, TheFirstMatchingLineTrimmedAndUnquotedGivesTheValue) {
    struct Case {
        const char* feed;
        const char* version;
        const char* sha512;
    };
    // Indentation is ignored: in the row with "files:", the nested "sha512: first" comes before
    // the top-level one and wins. Keys must match in case, both layers of quotes in '"1.0"' come
    // off, and a missing key gives an empty string.
    const Case cases[] = {
        {"version: 0.2.29\nsha512: abc==\n", "0.2.29", "abc=="},
        {"  version: '0.2.28'\r\n", "0.2.28", ""},
        {"version: \"0.2.29\"\n", "0.2.29", ""},
        {"version: '\"1.0\"'\n", "1.0", ""},
        {"files:\n  - url: a\n    sha512: first\nsha512: second\nversion: 2.0\nversion: 3.0", "2.0", "first"},
        {"Version: 9.9.9\nSHA512: x\n", "", ""},
        {"<html>not a feed</html>", "", ""},
        {"", "", ""},
        {"\xe3\x80\x80version:\t0.3\xe3\x80\x80\n", "0.3", ""},  // Unicode white space around
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feed_version(c.feed), c.version) << c.feed;
        EXPECT_EQ(feed_sha512(c.feed), c.sha512) << c.feed;
    }
}

// is_newer takes only the feed's text, so these rows pin the program's own version: 0.2.28 is not
// newer and 0.2.29 is. They have to move along with that version.
TEST(Feed, VersionTriplesAndWhatIsNewerThanTheProgram) {
    struct Case {
        const char* text;
        std::optional<VersionTriple> triple;
        bool newer;
    };
    const Case cases[] = {
        {"0.2.28", VersionTriple{0, 2, 28}, false},
        {"0.2.29", VersionTriple{0, 2, 29}, true},
        {"0.3", VersionTriple{0, 3, 0}, true},
        {"1.0.0-beta", VersionTriple{1, 0, 0}, true},
        {"0.2.28.1", VersionTriple{0, 2, 28}, false},
        {"0.2", VersionTriple{0, 2, 0}, false},
        {"+0.+3", VersionTriple{0, 3, 0}, true},
        {"0.-3", VersionTriple{0, -3, 0}, false},
        {"release-0.3", std::nullopt, false},
        {"7", std::nullopt, false},
        {"1..2", std::nullopt, false},
        {"+-1.0", std::nullopt, false},
        {"1.0 .0", std::nullopt, false},
        {"99999999999999999999.0", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.triple) << c.text;
        EXPECT_EQ(is_newer(c.text), c.newer) << c.text;
    }
}

TEST(Feed, OnlyPlainVersionTextsMayNameAFile) {
    for (const char* ok : {"0.2.29", "1.0.0-beta+build.7", "2.0.0-RC1"}) EXPECT_TRUE(version_is_safe(ok)) << ok;
    // The last two rows are a full-width digit one and a trailing line break.
    for (const char* bad : {"../1.0", "1.0;rm", "9.9.9/../../x", "1..0", "1.0 beta", "", "１.0", "1.0\n"})
        EXPECT_FALSE(version_is_safe(bad)) << bad;
    EXPECT_EQ(installer_file_name("0.2.29"), "varen-workbench-Setup-0.2.29.AppImage");
    EXPECT_EQ(partial_file_name("0.2.29"), "varen-workbench-Setup-0.2.29.AppImage.part");
}
