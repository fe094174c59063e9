/*
 * Checks the CSV parser on texts in memory, then the file reader's limits, and last that the CSV
 * and workbook readers refuse the same unsuitable paths. Most failures are compared with the exact
 * message, so a change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "formats/csv_reader.hpp"
#include "formats/sheet.hpp"
#include "support/harness.hpp"

namespace quorin::formats {
namespace {

using Records = std::vector<CsvRecord>;

// A quote opens quoting only at the start of a field, and a comma at the end of a line adds an
// empty last field: two commas give three fields. An empty line gives no record at all.
TEST(CsvReader, QuotingLineEndsAndRecordShapes) {
    struct Case {
        const char* name;
        std::string text;
        Records records;
    } cases[] = {
        {"bom and crlf", "\xEF\xBB\xBF" "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"lone cr", "a\rb\rc", {{"a"}, {"b"}, {"c"}}},
        {"mixed ends, no final newline", "a\nb\r\nc\rd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"first line is data", "名称,数量\n牛奶,3\n", {{"名称", "数量"}, {"牛奶", "3"}}},
        {"quoted comma, quote, line breaks", "\"a,b\",\"say \"\"hi\"\"\",\"x\r\ny\nz\"\n", {{"a,b", "say \"hi\"", "x\r\ny\nz"}}},
        {"blanks kept", " a , 12 ,x", {{" a ", " 12 ", "x"}}},
        {"varying lengths", "1,2\n3,4,5\n6", {{"1", "2"}, {"3", "4", "5"}, {"6"}}},
        {"empty fields", ",,\n,\"\",", {{"", "", ""}, {"", "", ""}}},
        {"empty lines skipped", "\n\r\n\ra\n\n", {{"a"}}},
        {"quote inside unquoted text", "ab\"c,d", {{"ab\"c", "d"}}},
        {"text after closing quote", "\"ab\"cd,e", {{"abcd", "e"}}},
        {"unclosed quote runs to end", "\"ab,\ncd", {{"ab,\ncd"}}},
        {"only a bom", "\xEF\xBB\xBF", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_csv(c.text), c.records) << c.name;
    }
}

// Records count from 1 with no header set apart. The byte C3 needs a continuation byte after it,
// and FB is not one.
TEST(CsvReader, InvalidUtf8NamesTheRecordAndReturnsNothing) {
    // "名称" in GBK on the second record.
    std::string text = "ok,1\n\xC3\xFB\xB3\xC6,2\n";
    try {
        parse_csv(text);
        FAIL() << "no error";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "第 2 条记录不是有效的 UTF-8 文本");
    }
}

TEST(CsvReader, FileCapsAndMissingFile) {
    test::TempDataDir dir;
    auto path = dir.root() / "t.csv";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(path, std::ios::binary) << "a,b\n1,2\n";
    EXPECT_EQ(read_csv_file(path), (Records{{"a", "b"}, {"1", "2"}}));

    ReadLimits small;
    // The file has 8 bytes, one more than this limit.
    small.max_csv_bytes = 7;
    try {
        read_csv_file(path, small);
        FAIL() << "no error";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "CSV 文件超过 7 字节 上限");
    }
    ReadLimits fields;
    // Each record has two fields, so a limit of 3 is passed only when fields are counted across
    // the whole file.
    fields.max_cells = 3;
    EXPECT_THROW(read_csv_file(path, fields), FormatError);
    try {
        read_csv_file(dir.root() / "missing.csv");
        FAIL() << "no error";
    } catch (const FormatError& e) {
        // Only the start of the message is fixed.
        EXPECT_EQ(std::string(e.what()).rfind("无法打开文件：", 0), 0u) << e.what();
    }
}

TEST(Readers, OnlyPlainFilesAreOpened) {
    test::TempDataDir dir;
    auto fifo = dir.root() / "x.csv";
    // Opening a FIFO that has no writer normally blocks, so a reader that opened first and checked
    // afterwards would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Must exist for the last case: cut at its NUL byte, that path would name this file and open.
    std::ofstream(dir.root() / "real.csv") << "a\n";
    struct Case {
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {fifo, "不是普通文件"},
        {"/dev/zero", "不是普通文件"},
        {dir.root(), "不是普通文件"},
        {std::filesystem::path((dir.root() / "real.csv").string() + std::string(1, '\0') + ".csv"), "文件路径无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        for (int reader = 0; reader < 2; ++reader) {
            try {
                if (reader == 0) read_csv_file(c.path);
                else open_workbook(c.path);
                ADD_FAILURE() << "opened";
            } catch (const FormatError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

}  // namespace
}  // namespace quorin::formats
