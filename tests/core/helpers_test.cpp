#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/rows.hpp"
#include "core/sort.hpp"
#include "core/text.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;
namespace fs = std::filesystem;

TEST(Base64, DecodesCanonicalTextAndNamesTheFirstFault) {
    struct Case {
        const char* in;
        const char* bytes;  // nullptr when decoding fails
        const char* error;
    };
    const Case cases[] = {
        {"", "", ""},
        {"YWJj", "abc", ""},
        {"YWI=", "ab", ""},
        {"YQ==", "a", ""},
        {"5L2g5aW9", "你好", ""},
        {"YW Jj", nullptr, "Invalid symbol 32, offset 2."},
        {"YWJj\n", nullptr, "Invalid symbol 10, offset 4."},
        {"Y=Jj", nullptr, "Invalid symbol 61, offset 1."},
        {"YQ==YWJj", nullptr, "Invalid symbol 61, offset 2."},
        {"YWJjZ", nullptr, "Invalid input length: 5"},
        {"YR==", nullptr, "Invalid last symbol 82, offset 1."},
        {"YWJ=x", nullptr, "Invalid symbol 61, offset 3."},
        {"YQ", nullptr, "Invalid padding"},
        {"YWI", nullptr, "Invalid padding"},
        {"YQ=", nullptr, "Invalid padding"},
        {"-_8=", nullptr, "Invalid symbol 45, offset 0."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.in);
        if (c.bytes) {
            ASSERT_TRUE(r) << c.in << ": " << r.error;
            EXPECT_EQ(*r.bytes, c.bytes) << c.in;
        } else {
            EXPECT_FALSE(r) << c.in;
            EXPECT_EQ(r.error, c.error) << c.in;
        }
    }
    for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
        EXPECT_EQ(*base64_decode(base64_encode(s)).bytes, s);
    }
}

TEST(Utf8, ReplacesEachMaximalInvalidSequenceOnce) {
    EXPECT_TRUE(is_valid_utf8("abc 你好"));
    EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));
    EXPECT_EQ(utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("a\xE4\xB8" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The quick paths for ASCII runs and common three-byte characters judge as the general rule
// does (a text is valid when its lossy copy is itself), wherever in the text a piece falls:
// every sequence of four pieces, valid, cut, surrogate, overlong or stray.
TEST(Utf8, QuickPathsJudgeAsTheGeneralRule) {
    const char* const pieces[] = {"a", "abcdefgh", "\xE7\xBA\xAF", "\xE7\xBA", "\xED\xA0\x80", "\xED\x9F\xBF", "\xE0\x80\x80",
                                  "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xC2\xA9", "\x80", "\xFF"};
    const std::size_t n = std::size(pieces);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t c = 0; c < n; ++c)
                for (std::size_t d = 0; d < n; ++d) {
                    const std::string s = std::string(pieces[a]) + pieces[b] + pieces[c] + pieces[d];
                    ASSERT_EQ(is_valid_utf8(s), utf8_lossy(s) == s) << a << b << c << d;
                }
}

TEST(TrimWs, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_ws("  a b \t\n"), "a b");
    EXPECT_EQ(trim_ws("\xE3\x80\x80" "客户\xC2\xA0"), "客户");  // ideographic space, no-break space
    EXPECT_EQ(trim_ws("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
    EXPECT_EQ(trim_ws("   "), "");
    // Texts that end in no white space, in a broken sequence, or in a character of four bytes.
    EXPECT_EQ(trim_ws(" 纯牛奶250ml*24"), "纯牛奶250ml*24");
    EXPECT_EQ(trim_ws("a\xE4\xB8"), "a\xE4\xB8");
    EXPECT_EQ(trim_ws("客\x80 \xE3\x80\x80"), "客\x80");
    EXPECT_EQ(trim_ws("\xE2\x80\x8B"), "\xE2\x80\x8B");
    EXPECT_EQ(trim_ws("\t\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(trim_ws("\xE3\x80\x80"), "");
}

// A name as stored: the controls that turn or hide text are gone wherever they stand, and
// white space (with U+FEFF) is trimmed at the ends, also where a control stood between the
// space and the text.
TEST(CleanName, DropsInvisibleControlsAndTrims) {
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"经销商\u202Egnp.exe", "经销商gnp.exe"},                      // right-to-left override
        {"\u202A\u202B\u202C\u202D甲\u2066\u2067\u2068\u2069", "甲"},  // embeddings and isolates
        {"经销商\u200B", "经销商"},                                    // zero-width space
        {"经\u200D销\u200C商\u2060", "经销商"},                       // joiners, word joiner
        {"\uFEFF经销商\uFEFF", "经销商"},                               // byte-order marks, at the ends and inside
        {"\u200E左\u200F右\u061C", "左右"},                            // marks
        {" \u200B\u3000甲 乙\u00A0\u202E\t", "甲 乙"},                // space behind a control is still at the end
        {"\u200B\u200B", ""},
        {"纯牛奶250ml*24", "纯牛奶250ml*24"},
        {"=1+1", "=1+1"},
        {"a\xE2\x80", "a\xE2\x80"},  // a broken sequence stays as it is
        {"\xEF\xBB\xBF" "客\x80", "客\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.given), c.stored) << c.given;
    EXPECT_EQ(clean_name("经销商\u200B"), clean_name("\u3000经销商"));
    for (char32_t cp : {0x200Bu, 0x200Cu, 0x200Du, 0x200Eu, 0x200Fu, 0x202Au, 0x202Eu, 0x2060u, 0x2066u, 0x2069u, 0xFEFFu, 0x061Cu})
        EXPECT_TRUE(is_invisible_control(cp)) << std::hex << unsigned(cp);
    for (char32_t cp : {0x200Au, 0x2010u, 0x2029u, 0x202Fu, 0x2065u, 0x206Au, 0xFEFEu, 0x3000u, 0x41u})
        EXPECT_FALSE(is_invisible_control(cp)) << std::hex << unsigned(cp);
}

TEST(Numbers, ParseAndPrintWithoutTheLocale) {
    EXPECT_EQ(parse_number("3"), 3.0);
    EXPECT_EQ(parse_number("+2.5"), 2.5);
    EXPECT_EQ(parse_number("-1e3"), -1000.0);
    EXPECT_EQ(parse_number("1e-400"), 0.0);  // underflow reads as 0
    EXPECT_EQ(parse_number("1e400"), std::nullopt);  // overflow is no number
    for (const char* bad : {"", " 1", "1 ", "abc", "1,5", "+-1", "++1", "inf", "nan", "0x10", "1e"})
        EXPECT_EQ(parse_number(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_int("+42"), 42);
    EXPECT_EQ(parse_int("9223372036854775808"), std::nullopt);
    EXPECT_EQ(to_text(3.0), "3");
    EXPECT_EQ(to_text(0.5), "0.5");
    EXPECT_EQ(to_text(-0.0), "0");
    EXPECT_EQ(to_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(to_text(std::int64_t(-7)), "-7");
}

TEST(JsonHelpers, StrOrAndCredentialEncoding) {
    EXPECT_EQ(non_empty_text_or(json(" "), "正常"), " ");
    EXPECT_EQ(non_empty_text_or(json(5), "正常"), "正常");
    EXPECT_EQ(non_empty_text_or(json(""), "正常"), "正常");
    EXPECT_EQ(non_empty_text_or(json(), "正常"), "正常");
    EXPECT_EQ(encode_credential(json("abc")), "YWJj");
    EXPECT_EQ(encode_credential(json("ab")), "YWI=");
    EXPECT_EQ(encode_credential(json("密码")), "5a+G56CB");
    EXPECT_EQ(encode_credential(json(123)), "");
    EXPECT_EQ(encode_credential(json("")), "");
    // Keys are written in ascending byte order whatever order they were set in.
    EXPECT_EQ(to_json_text(reply_error("x")), R"({"error":"x","ok":false})");
}

// The readers every subsystem shares. Each row reads one member of one object by every
// reader, so the places where their rules part (an empty text, a number sent as text,
// false, a missing member, an object that is no object) stand side by side.
TEST(JsonReaders, EachReaderKeepsItsOwnRuleForLooseValues) {
    const json obj = {{"text", "abc"},  {"empty", ""},     {"numtext", " 2.5 "}, {"int", 7},
                      {"real", 1.5},    {"big", 9223372036854775808ULL},          {"yes", true},
                      {"no", false},    {"null", nullptr}, {"arr", json::array({"a"})}};
    struct Case {
        const char* key;
        std::string text;                 // text_or_empty (and its view) of the member
        std::optional<std::string> maybe;  // text_if_string
        std::string non_empty_or;         // non_empty_text_or(…, "fb")
        std::int64_t integer;             // int_or_zero
        double strict;                    // number_or_zero: JSON numbers only
        std::optional<double> loose;      // json_number: numbers, numeric texts, booleans
    };
    const std::vector<Case> cases{
        {"text", "abc", "abc", "abc", 0, 0, std::nullopt},
        {"empty", "", "", "fb", 0, 0, std::nullopt},
        {"numtext", " 2.5 ", " 2.5 ", " 2.5 ", 0, 0, 2.5},
        {"int", "", std::nullopt, "fb", 7, 7, 7},
        {"real", "", std::nullopt, "fb", 0, 1.5, 1.5},
        {"big", "", std::nullopt, "fb", 0, 9223372036854775808.0, 9223372036854775808.0},
        {"yes", "", std::nullopt, "fb", 0, 0, 1},
        {"no", "", std::nullopt, "fb", 0, 0, 0},
        {"null", "", std::nullopt, "fb", 0, 0, std::nullopt},
        {"arr", "", std::nullopt, "fb", 0, 0, std::nullopt},
        {"missing", "", std::nullopt, "fb", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const json& m = member(obj, c.key);
        EXPECT_EQ(text_or_empty(member(obj, c.key)), c.text);
        EXPECT_EQ(text_view_or_empty(member(obj, c.key)), c.text);
        EXPECT_EQ(text_or_empty(m), c.text);
        EXPECT_EQ(text_or(member(obj, c.key), "fb"), c.maybe.value_or("fb"));
        EXPECT_EQ(text_if_string(m), c.maybe);
        EXPECT_EQ(non_empty_text_or(m, "fb"), c.non_empty_or);
        EXPECT_EQ(int_or_zero(m), c.integer);
        EXPECT_EQ(number_or_zero(m), c.strict);
        EXPECT_EQ(json_number(m), c.loose);
        EXPECT_EQ(lenient_number(m), c.loose.value_or(0));
    }
    // A value that is no object has no members: every reader takes its fallback.
    for (const json& not_object : {json(), json("text"), json(3), json::array({json{{"text", "abc"}}})}) {
        SCOPED_TRACE(not_object.dump());
        EXPECT_TRUE(member(not_object, "text").is_null());
        EXPECT_EQ(text_or(member(not_object, "text"), "fb"), "fb");
        EXPECT_EQ(text_view_or_empty(member(not_object, "text")), "");
    }
}

TEST(JsonReaders, NumericTextsReadOnlyWhenWrittenInFull) {
    for (const char* bad : {"", "   ", "abc", "1,000", "12%", "inf", "-nan", "1e400", "0x10"})
        EXPECT_EQ(text_number(bad), std::nullopt) << bad;
    EXPECT_EQ(text_number("\xE3\x80\x80-3e2\t"), -300.0);  // ideographic space and a tab trimmed
    EXPECT_EQ(text_number("+.5"), 0.5);
    EXPECT_TRUE(finite_or_null(std::nan("")).is_null());
    EXPECT_TRUE(finite_or_null(HUGE_VAL).is_null());
    EXPECT_EQ(finite_or_null(2.5), json(2.5));
}

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"&=+", "%26%3D%2B"},
        {"中", "%E4%B8%AD"},
        {"p@ss/w?rd%", "p%40ss%2Fw%3Frd%25"},
        {"\n", "%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::percent_encode(c.in), c.out) << c.in;
}

TEST(Ipv4, OnlyFourPlainPartsUpTo255) {
    using Quad = std::array<int, 4>;
    struct Case {
        const char* in;
        std::optional<Quad> out;
    } cases[] = {
        {"127.0.0.1", Quad{127, 0, 0, 1}},
        {"255.255.255.255", Quad{255, 255, 255, 255}},
        {"0.0.0.0", Quad{0, 0, 0, 0}},
        {"256.0.0.1", std::nullopt},
        {"127.0.0.01", std::nullopt},  // a leading zero reads as octal elsewhere
        {"127.0.0", std::nullopt},
        {"127.0.0.1.5", std::nullopt},
        {"127..0.1", std::nullopt},
        {"127.0.0.+1", std::nullopt},
        {"127.0.0.1 ", std::nullopt},
        {"127.0.0.\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
        {"1000.0.0.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.in), c.out) << c.in;
}

TEST(HttpStatusText, NamesTheStandardPhraseOrSaysItIsUnknown) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(413), "413 Payload Too Large");
    EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
    EXPECT_EQ(http_reason_phrase(299), nullptr);
}

TEST(Join, SeparatesEveryTwoItemsUpToTheLimit) {
    EXPECT_EQ(join({}, "、"), "");
    EXPECT_EQ(join({"", "b", ""}, ","), ",b,");  // an empty first item keeps its separator
    EXPECT_EQ(join({"a", "b", "c"}, "；", 2), "a；b");
}

TEST(SizeText, WholeMegabytesElseBytesOrRoundedUp) {
    using core::SizeText;
    struct Case {
        std::uint64_t bytes;
        SizeText how;
        const char* text;
    } cases[] = {
        {0, SizeText::exact, "0 字节"},          {1000, SizeText::exact, "1000 字节"},
        {1 << 20, SizeText::exact, "1 MB"},       {(1 << 20) + 1, SizeText::exact, "1048577 字节"},
        {0, SizeText::megabytes_up, "0 MB"},      {1, SizeText::megabytes_up, "1 MB"},
        {1 << 20, SizeText::megabytes_up, "1 MB"}, {(1 << 20) + 1, SizeText::megabytes_up, "2 MB"},
        {UINT64_MAX, SizeText::megabytes_up, "17592186044416 MB"},  // no overflow on the way up
    };
    for (const auto& c : cases) EXPECT_EQ(core::size_limit_text(c.bytes, c.how), c.text) << c.bytes;
}

TEST(AsciiLower, LowersOnlyAsciiLettersAndKeepsOtherBytes) {
    EXPECT_EQ(ascii_lower("Content-TYPE: Text/HTML; Charset=GBK"), "content-type: text/html; charset=gbk");
    EXPECT_EQ(ascii_lower("ÄÖ客户.XLSX"), "ÄÖ客户.xlsx");  // UTF-8 bytes are never bent
    EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
}

TEST(JsonHelpers, BoundedParseRefusesTextNestedPastTheLimit) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(parse_json_bounded(nested(kMaxJsonDepth)));
    EXPECT_FALSE(parse_json_bounded(nested(kMaxJsonDepth + 1)));
    EXPECT_FALSE(parse_json_bounded(nested(300000)));  // would exhaust the stack when copied
    EXPECT_TRUE(parse_json_bounded(nested(256), 256));
    EXPECT_FALSE(parse_json_bounded("{\"a\":"));
    EXPECT_FALSE(parse_json_bounded(""));
    EXPECT_EQ(*parse_json_bounded(R"({"b":[1,{"c":null}],"a":"x"})"), json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

TEST(JsonHelpers, BoundedParseBuildsWhatAPlainParseBuilds) {
    std::string many = "[";
    for (int i = 0; i < 2000; ++i) many += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"v\":[[],{}]}";
    many += "]";
    for (std::string text : {std::string(R"({"a":1,"a":2})"), std::string(R"([[1,[2,[3]]],{"x":{"y":[{}]}},[]])"),
                             std::string(R"("\u4e2d\ud83d\ude00")"), std::string("-0.5e-3"), std::string("18446744073709551615"),
                             std::string(" true "), std::string("null"), many}) {
        SCOPED_TRACE(text.substr(0, 60));
        auto bounded = parse_json_bounded(text);
        ASSERT_TRUE(bounded);
        EXPECT_EQ(*bounded, json::parse(text));
    }
    for (std::string text : {"[1,]", "{\"a\" 1}", "[1] x", "\"\xff\"", "1e999", "[\"a\",", "{\"a\":[1,{\"b\":}]}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json_bounded(text));
    }
}

// Where a text stops being JSON, as a person mending it by hand counts: lines from 1, columns
// in characters (a Chinese character is one), at the character the parse failed on.
TEST(JsonHelpers, BoundedParseSaysWhereTheTextGoesWrong) {
    struct Case {
        std::string text;
        std::string where;
    } cases[] = {
        {"[1,]", "第 1 行第 4 列有语法错误"},
        {"{\n  \"a\": 1,\n}", "第 3 行第 1 列有语法错误"},
        {"{\"名称\": \"区域\" \"b\": 1}", "第 1 行第 13 列有语法错误"},
        {"[1] x", "第 1 行第 5 列有语法错误"},
        {"[\"a\",\n tru]", "第 2 行第 5 列有语法错误"},
        {"{\"a\": 1 \"b\\\"c\"}", "第 1 行第 9 列有语法错误"},  // a misplaced string: where it starts
        {"[1,", "第 1 行第 4 列有语法错误"},
        {"", "第 1 行第 1 列有语法错误"},
        {std::string(200, '['), "嵌套超过 128 层"},
    };
    for (const auto& c : cases) {
        std::string where;
        EXPECT_FALSE(parse_json_bounded(c.text, kMaxJsonDepth, &where)) << c.text;
        EXPECT_EQ(where, c.where) << c.text;
    }
    std::string untouched = "kept";
    EXPECT_TRUE(parse_json_bounded("[1]", kMaxJsonDepth, &untouched));
    EXPECT_EQ(untouched, "kept");
}

TEST(RowsToJson, MapsEveryStorageClass) {
    auto conn = Connection::open_memory();
    Stmt st(conn,
            "SELECT 3 AS i, 0.5 AS r, 9e999 AS inf, -9e999 AS ninf, CAST(X'E4B8' AS TEXT) AS cut, "
            "X'010203' AS b3, X'0102' AS b2, X'' AS b0, NULL AS n, 'a' AS x, 'b' AS x");
    auto r = rows_to_json(st);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.rows.size(), 1u);
    const json& row = r.rows[0];
    EXPECT_EQ(to_json_text(row["i"]), "3");
    EXPECT_EQ(to_json_text(row["r"]), "0.5");
    EXPECT_TRUE(row["inf"].is_null());
    EXPECT_TRUE(row["ninf"].is_null());
    EXPECT_EQ(row["cut"], "\xEF\xBF\xBD");
    EXPECT_EQ(row["b3"], "AQID");
    EXPECT_EQ(row["b2"], "AQI=");
    EXPECT_EQ(row["b0"], "");
    EXPECT_TRUE(row["n"].is_null());
    EXPECT_EQ(row["x"], "b");  // the later column of a name wins
    EXPECT_EQ(row.size(), 10u);
}

// Rows written straight as text read exactly as the tree of the same rows written whole.
TEST(RowsToJson, RowsWrittenAsTextEqualTheTreeWrittenWhole) {
    auto conn = Connection::open_memory();
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v, w)");
    conn.exec("INSERT INTO t (v, w) VALUES (1.0, -0.0), (0.1, 5e-324), (1e300, 1e21), (9e999, 123456789.125), "
              "(-9223372036854775807 - 1, 9223372036854775807), ('\"\\/' || char(1, 8, 9, 10, 12, 13, 31, 127), '中文 é'), "
              "(CAST(X'61FF62E4B8' AS TEXT), X'00FF10'), (NULL, ''), (x'', 2), (74.0, -74.0), "
              "(999999999999999.0, -999999999999999.0), (1e15, 4503599627370497.0), (0.0, 8732.5)");
    Stmt tree(conn, "SELECT *, w AS a, v AS w FROM t ORDER BY id");
    auto rows = rows_to_json(tree);
    ASSERT_TRUE(rows.ok()) << rows.error;
    Stmt text(conn, "SELECT *, w AS a, v AS w FROM t ORDER BY id");
    EXPECT_EQ(bound_rows_text(text).text, to_json_text(reply_ok(rows.rows)));
    Stmt none(conn, "SELECT * FROM t WHERE id < 0");
    EXPECT_EQ(bound_rows_text(none).text, "{\"data\":[],\"ok\":true}");
}

// An answer far past its first block, whatever number of rows the caller expected: the
// text is the tree's still, and a right guess makes room for it once.
TEST(RowsToJson, ALongAnswerWrittenAsTextEqualsTheTreeWhateverRowsWereExpected) {
    auto conn = Connection::open_memory();
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v, w, x)");
    conn.exec("WITH RECURSIVE n(i) AS (SELECT 10000 UNION ALL SELECT i + 1 FROM n WHERE i < 28999) "
              "INSERT INTO t SELECT i, i * 0.5, '客户 \"' || i || '\"' || char(10), "
              "CASE WHEN i % 7 = 0 THEN CAST(X'61FF' AS TEXT) ELSE zeroblob(i % 3) END FROM n");
    Stmt tree(conn, "SELECT * FROM t ORDER BY id");
    auto rows = rows_to_json(tree);
    ASSERT_TRUE(rows.ok()) << rows.error;
    const std::string whole = to_json_text(reply_ok(rows.rows));
    ASSERT_GT(whole.size(), std::size_t(8) << 16);
    for (std::size_t expected : {std::size_t(0), std::size_t(19000), std::size_t(300), std::size_t(50000)}) {
        SCOPED_TRACE(expected);
        Stmt st(conn, "SELECT * FROM t ORDER BY id");
        const std::string text = bound_rows_text(st, expected).text;
        EXPECT_EQ(text, whole);
        if (expected == 19000) {
            EXPECT_LT(text.capacity(), text.size() + text.size() / 10 + (std::size_t(1) << 17));
        }
    }
}

// Text of any bytes is written as the library writes it, invalid UTF-8 replaced the same way.
TEST(JsonText, AnyBytesAreWrittenAsTheLibraryWritesThem) {
    const std::string cases[] = {
        "", "plain", "客户\t\"引号\"\\", std::string("nul\0mid", 7), "\x7F\x1F",
        "\xE4\xB8", "a\xE4\xB8" "b", "\xFF\xFE", "\xED\xA0\x80", "\xE0\x80\xAF", "\xF4\x90\x80\x80",
        "\xC0\xAF", "\x80\x80客", "\xF0\x9F\x98", "\xF0\x9F\x98\x80\xF0", "\xE7\xBA\"",
    };
    for (const std::string& bytes : cases) {
        std::string out;
        append_json_text(out, bytes);
        EXPECT_EQ(out, to_json_text(json(bytes))) << testing::PrintToString(bytes);
        std::string repaired = bytes;
        repair_utf8(repaired);
        std::string scratch;
        EXPECT_EQ(repaired, utf8_lossy(bytes));
        EXPECT_EQ(repaired_utf8(bytes, scratch), utf8_lossy(bytes));
    }
}

TEST(RowsToJson, EmptyResultParametersAndStepErrors) {
    auto conn = Connection::open_memory();
    conn.exec("CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, period TEXT)");
    Stmt empty(conn, "SELECT * FROM fetch_log ORDER BY id");
    auto r = rows_to_json(empty);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.rows.empty());

    Stmt params(conn, "SELECT ?1");
    auto p = rows_to_json(params);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.error, "Wrong number of parameters passed to query. Got 0, needed 1");

    // An error while stepping drops the rows already read.
    Stmt failing(conn, "SELECT CASE WHEN value = 3 THEN abs(-9223372036854775807 - 1) ELSE value END FROM (WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 5) SELECT value FROM s)");
    auto f = rows_to_json(failing);
    EXPECT_FALSE(f.ok());
    EXPECT_TRUE(f.rows.empty());
}

TEST(Dates, TodayLocalFollowsTheClockAndRecentMonthsCrossYearEnds) {
    test::FixedClock clock;
    clock.set_local("2025-03-15 10:00:00");
    EXPECT_EQ(today_local(clock), "2025-03-15");
    EXPECT_EQ(local_hour(clock), 10);
    clock.set_local("2025-12-31 23:59:59");
    EXPECT_EQ(today_local(clock), "2025-12-31");

    auto m = recent_months(13, "2025-03-15");
    ASSERT_EQ(m.size(), 13u);
    EXPECT_EQ(m[0], (std::pair<std::string, int>{"2025", 3}));
    EXPECT_EQ(m[3], (std::pair<std::string, int>{"2024", 12}));
    EXPECT_EQ(m[12], (std::pair<std::string, int>{"2024", 3}));
    auto two = recent_months(2, "2025-01-31");
    EXPECT_EQ(two, (std::vector<std::pair<std::string, int>>{{"2025", 1}, {"2024", 12}}));
    auto far = recent_months(26, "2025-01-01");
    EXPECT_EQ(far.back(), (std::pair<std::string, int>{"2022", 12}));
    EXPECT_TRUE(recent_months(0, "2025-01-31").empty());
    EXPECT_TRUE(recent_months(-3, "2025-01-31").empty());
    EXPECT_TRUE(recent_months(5, "").empty());
    EXPECT_EQ(utc_iso_ms(1741334462345), "2025-03-07T08:01:02.345Z");
}

TEST(DaysFromCivil, KnownDates) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
    EXPECT_EQ(days_from_civil(-1, 1, 1), -719893);
    // A tampered savedAt reaches the formula unchecked: it wraps, never overflows.
    const std::int64_t max = INT64_MAX, min = INT64_MIN;
    EXPECT_EQ(days_from_civil(max, max, max), 2236667718936563297);
    EXPECT_EQ(days_from_civil(min, min, min), 2236667718936562962);
    EXPECT_EQ(days_from_civil(min, 1, 1), -6986704317918212203);
    EXPECT_EQ(days_from_civil(2000, -5, min), -9223372036854765036);
}

TEST(Dates, RecentMonthsReadsTodayFromTheProcessClock) {
    test::FixedClock clock;
    set_clock(&clock);
    struct Case {
        const char* now;
        std::int64_t n;
        std::vector<std::pair<std::string, int>> months;
    };
    const Case cases[] = {
        {"2025-01-01 00:00:00", 3, {{"2025", 1}, {"2024", 12}, {"2024", 11}}},
        {"2024-12-31 23:59:59", 2, {{"2024", 12}, {"2024", 11}}},
        {"2025-03-15 10:00:00", 1, {{"2025", 3}}},
        {"2025-03-15 10:00:00", 0, {}},
    };
    for (const auto& c : cases) {
        clock.set_portal(c.now);
        EXPECT_EQ(recent_months(c.n), c.months) << c.now << " n=" << c.n;
    }
    set_clock(nullptr);
}

// One instant in four zones: the portal's calendar (UTC+8) is the same in each, the local
// hour is the machine's.
TEST(Dates, ThePortalsCalendarIsTheSameInEveryZone) {
    struct Case {
        const char* tz;
        int local_hour;
    };
    const Case zones[] = {{"Asia/Shanghai", 1}, {"UTC", 17}, {"America/Los_Angeles", 9}, {"Pacific/Kiritimati", 7}};
    test::FixedClock clock;
    clock.set_portal("2026-12-16 01:41:20");  // 2026-12-15 17:41:20 UTC
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        test::ZoneScope zone(z.tz);
        EXPECT_EQ(portal_today(clock), "2026-12-16");
        EXPECT_EQ(portal_now_datetime(clock), "2026-12-16 01:41:20");
        EXPECT_EQ(stored_time_now(clock), "2026-12-16 01:41:20+08:00");
        EXPECT_EQ(local_hour(clock), z.local_hour);
    }
}

TEST(Dates, StoredTimesReadInThePortalsCalendar) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2026-12-16 09:41:20", "2026-12-16 09:41:20"},         // before times carried an offset
        {"2026-12-16 09:41:20+08:00", "2026-12-16 09:41:20"},
        {"2026-12-15T17:41:20-08:00", "2026-12-16 09:41:20"},   // written in Los Angeles
        {"2026-12-16T15:41:20+1400", "2026-12-16 09:41:20"},    // in Kiritimati
        {"2026-12-31 20:00:00Z", "2027-01-01 04:00:00"},         // across a year's end
        {"2024-02-28 23:30:00.250-01:00", "2024-02-29 08:30:00"},
        {"2026-12-16", std::nullopt},
        {"2026-13-16 09:41:20", std::nullopt},
        {"2026-12-16 09:41:20+8", std::nullopt},
        {"now", std::nullopt},
    };
    for (const auto& [stored, portal] : cases) EXPECT_EQ(portal_time_of(stored), portal) << stored;
}

// The desktop's own Downloads folder: the variable when it holds an absolute path, else the
// user-dirs file, else ~/Downloads; a relative or foreign path is never taken.
TEST(Paths, DownloadsFolderIsTheDesktops) {
    test::TempDataDir dir;
    const fs::path home = dir.root() / "home", config = dir.root() / "config";
    fs::create_directories(config);
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct Case {
        const char* variable;   // XDG_DOWNLOAD_DIR, nullptr: unset
        const char* user_dirs;  // the file's text, nullptr: no file
        fs::path expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, home / "Downloads"},
        {nullptr, "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
         home / "下载"},
        {nullptr, "XDG_DOWNLOAD_DIR=\"/srv/共享 下载/\"\r\n", "/srv/共享 下载"},
        {nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", home / "a\"b"},
        {nullptr, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", home / "Downloads"},     // relative: ignored
        {nullptr, "XDG_DOWNLOAD_DIR=$HOME/下载\n", home / "Downloads"},           // unquoted: ignored
        {nullptr, "#XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "Downloads"},
        {"/data/dl", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/data/dl"},
        {"C:\\Users\\x\\Downloads", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
        {"C:\\Users\\x\\Downloads", nullptr, home / "Downloads"},
        {"\xff\xfe/dl", nullptr, home / "Downloads"},
        {"/data/\xff", nullptr, home / "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "-") + " | " + (c.user_dirs ? c.user_dirs : "-"));
        if (c.variable) ::setenv("XDG_DOWNLOAD_DIR", c.variable, 1);
        else ::unsetenv("XDG_DOWNLOAD_DIR");
        fs::remove(config / "user-dirs.dirs");
        if (c.user_dirs) std::ofstream(config / "user-dirs.dirs") << c.user_dirs;
        EXPECT_EQ(downloads_dir(), c.expected);
    }
    for (const auto& s : saved)
        if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        else ::unsetenv(s.name);
}

TEST(StableSortRows, KeepsEveryRowEvenWithAnInconsistentComparator) {
    // Numbers mixed with texts: "less" is not a strict weak order here.
    std::vector<json> rows = {json(3), json("b"), json(1), json("a"), json(2), json(nullptr), json(3)};
    auto less = [](const json& a, const json& b) {
        if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
        if (a.is_string() && b.is_string()) return a.get<std::string>() < b.get<std::string>();
        return a.is_string();  // a string before anything that is not, and vice versa: inconsistent
    };
    auto copy = rows;
    stable_sort_rows(rows, less);
    ASSERT_EQ(rows.size(), copy.size());
    std::multiset<std::string> before, after;
    for (auto& r : copy) before.insert(r.dump());
    for (auto& r : rows) after.insert(r.dump());
    EXPECT_EQ(before, after);

    std::vector<std::pair<int, int>> stable = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}};
    stable_sort_rows(stable, [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(stable, (std::vector<std::pair<int, int>>{{0, 4}, {1, 1}, {1, 3}, {2, 0}, {2, 2}}));
}

// Hidden temporary files of whole-file writers: those of a process that is gone go, those
// of a running process, other hidden files and ordinary files stay.
TEST(LeftoverTemps, OnlyFilesOfGoneWritersAreRemoved) {
    quorin::test::TempDataDir dir;
    const auto root = dir.root();
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {".销售数据总表.xlsx.tmp" + dead + ".0", true},
        {".销售数据总表.xlsx.sheet" + dead + ".3", true},
        {".weekly.xlsx.tmp" + dead + ".aB3xZ9", true},
        {".销售数据总表.xlsx.tmp" + alive + ".1", false},
        {".weekly.xlsx.tmp" + alive + ".Qw12Er", false},
        {"销售数据总表.xlsx", false},
        {".weekly.xlsx.tmp.1", false},
        {".hidden", false},
        {".weekly.xlsx.tmp" + dead + ".", false},
        {"..tmp" + dead + ".1", false},
        {".weekly.xlsx.tmp" + dead + "x.1", false},
        {".weekly.xlsx.tmp" + dead + ".1-2", false},
    };
    for (const auto& c : cases) std::ofstream(root / c.name) << "x";
    std::filesystem::create_directory(root / (".folder.tmp" + dead + ".1"));

    // Only the names that start with the prefix asked for.
    EXPECT_EQ(remove_stale_temps(root, ".weekly.xlsx."), 1);
    EXPECT_FALSE(std::filesystem::exists(root / (".weekly.xlsx.tmp" + dead + ".aB3xZ9")));
    EXPECT_TRUE(std::filesystem::exists(root / (".销售数据总表.xlsx.tmp" + dead + ".0")));

    EXPECT_EQ(remove_stale_temps(root), 2);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(root / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(root / (".folder.tmp" + dead + ".1")));
    EXPECT_EQ(remove_stale_temps(root / "missing"), 0);
}
