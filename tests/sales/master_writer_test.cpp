/*
 * These tests fill a SQLite sales table in a temporary data folder, run write_sales_master and
 * check the workbook it puts at master_path(), either by reading it back or by comparing the file
 * that was there before. The tables must exist before rows go in, and the temporary folder must
 * outlive the write and the checks, since master_path() takes no argument and resolves into that
 * folder. In sheets read back, rows and columns count from 0 and row 0 is the header, so data row
 * i is found at i + 1. Some checks bypass the project's reader and use the raw zip entry or
 * openpyxl, so that an error shared by writer and reader would still show.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "formats/xlsx_reader.hpp"
#include "sales/master_writer.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

namespace fs = std::filesystem;

// Runs /usr/bin/python3 with `args` and answers its standard output, or "" with a
// failure recorded when it does not exit with 0.
std::string run_python(const std::vector<std::string>& args) {
    // out[0] is the end read here, out[1] the end the child writes to.
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output goes into the pipe. A Python traceback goes to the test's own standard
    // error, so the failure message below holds just what the script printed before it stopped.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all{"/usr/bin/python3"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `all`, so that vector must be complete before this
    // loop and stay unchanged until the spawn; adding to it later could move the strings.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // read() answers 0 only once no process holds the write end, which is why this process closed
    // its own copy first; otherwise the loop would wait forever. When the spawn failed, rc stops
    // the loop before any read.
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child whose output fills the pipe blocks until
    // someone reads, and would never exit if it were waited for first.
    if (rc == 0) ::waitpid(pid, &status, 0);
    // rc has to be tested as well, because after a failed spawn status is still 0, which would
    // pass for a normal exit with code 0.
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "python3 failed: " << text;
        return {};
    }
    return text;
}

// A real database in a data folder that exists.
struct Store {
    // Declared before conn, so it is destroyed after it: the database is closed before the folder
    // object goes away.
    test::TempDataDir dir;
    // Optional because the connection can only be opened in the constructor's body, after the
    // folder has been created.
    std::optional<core::Connection> conn;
    Store() {
        fs::create_directories(dir.data());
        conn.emplace(core::Connection::open(dir.data() / "customers.db"));
        core::ensure_core_tables(*conn);
    }
};

TEST(MasterWriter, FailuresLeaveTheOldWorkbookInPlace) {
    test::TempDataDir dir;
    // The database lies outside dir.data(), so that folder can be missing while the database
    // works, and the later entry counts of 1 see the workbook alone.
    auto conn = core::Connection::open(dir.root() / "t.db");

    // no data folder: the file cannot be created, and the folder is not created
    auto r = write_sales_master(conn);
    core::ensure_core_tables(conn);
    // The tables exist now, so what fails this time is creating the file.
    r = write_sales_master(conn);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dir.data()));

    fs::create_directories(dir.data());
    ASSERT_TRUE(core::atomic_write(master_path(), "old workbook"));
    // Without the table the query fails, while the folder and the old workbook are both there.
    conn.exec("DROP TABLE sales");
    r = write_sales_master(conn);
    EXPECT_EQ(r.error, "数据库操作失败（no such table: sales）");
    std::string kept;
    ASSERT_TRUE(core::read_file(master_path(), kept));
    EXPECT_EQ(kept, "old workbook");
    // no temporary file is left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.data()), fs::directory_iterator()), 1);

    // The table is back but empty, which is still a successful write.
    core::ensure_core_tables(conn);
    r = write_sales_master(conn);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.path, master_path().string());
    EXPECT_EQ(fs::path(r.path).filename().string(), "销售数据总表.xlsx");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.data()), fs::directory_iterator()), 1);
    ASSERT_TRUE(core::read_file(master_path(), kept));
    // "PK" opens a zip file, so the placeholder text really was replaced.
    EXPECT_EQ(kept.substr(0, 2), "PK");
}

// A write that fails part way (here the file size limit of the process) is reported with
// the system's words, and the old workbook and the data folder stay as they were.
TEST(MasterWriter, WriteFailureKeepsTheOldWorkbook) {
    Store s;
    // Random hex hardly compresses below half its length. Each row carries 8 + 16 random bytes, so
    // 3000 rows hold about 72,000 bytes that cannot be squeezed out, well over the 16,384 allowed
    // below.
    s.conn->exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
                    INSERT INTO sales (period, customer, materialCode, materialName, qtyEA)
                    SELECT '2025-09', hex(randomblob(8)), printf('M%05d', i), hex(randomblob(16)), random() FROM n)");
    ASSERT_TRUE(core::atomic_write(master_path(), "old workbook"));

    struct FileSizeLimit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        explicit FileSizeLimit(rlim_t bytes) {
            // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, whose
            // system text "File too large" is what the test looks for.
            old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write over the limit fails instead
            ::getrlimit(RLIMIT_FSIZE, &old);
            rlimit lim = old;
            // Only the soft limit is lowered. The hard limit stays, so the destructor may raise
            // the soft one again without privileges.
            lim.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            // Restored after the limit, so the default action is never in force while the low
            // limit still applies.
            std::signal(SIGXFSZ, old_handler);
        }
    };
    MasterWriteResult r;
    {
        // The limit covers the whole process, so the rows are inserted before this block, and it
        // ends before the second write.
        FileSizeLimit limit(16 * 1024);
        r = write_sales_master(*s.conn);
    }
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("File too large"), std::string::npos) << r.error;
    std::string kept;
    ASSERT_TRUE(core::read_file(master_path(), kept));
    EXPECT_EQ(kept, "old workbook");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.dir.data())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Exactly these two names: the failed write left no partial file beside them.
    EXPECT_EQ(names, (std::vector<std::string>{"customers.db", "销售数据总表.xlsx"}));

    // without the limit the same rows are written
    r = write_sales_master(*s.conn);
    ASSERT_TRUE(r.ok()) << r.error;
    // 3000 data rows and the header.
    EXPECT_EQ(formats::XlsxWorkbook(master_path()).read_sheet(0).rows(), 3001u);
}

TEST(MasterWriter, CellTheSheetCannotTakeIsSkipped) {
    test::TempDataDir dir;
    fs::create_directories(dir.data());
    auto conn = core::Connection::open(dir.data() / "customers.db");
    core::ensure_core_tables(conn);
    core::Stmt ins(conn, "INSERT INTO sales (period, region, customer, qtyEA, tax) VALUES ('2025-09', ?1, '甲', 4, ?2)");
    ins.bind(1, std::string(40000, 'x')).bind(2, 1e308 * 10);  // over the cell text limit; infinity
    ins.run();

    auto r = write_sales_master(conn);
    ASSERT_TRUE(r.ok()) << r.error;
    formats::XlsxWorkbook book(master_path());
    formats::Sheet sheet = book.read_sheet(0);
    ASSERT_EQ(sheet.rows(), 2u);
    EXPECT_EQ(sheet.at(1, 0).text, "2025-09");
    EXPECT_EQ(sheet.at(1, 1).kind, formats::CellKind::empty);
    EXPECT_EQ(sheet.at(1, 2).text, "甲");
    // Column 6 is the quantity without gifts and column 12 the sum with gifts: 4 plus a NULL gift
    // counted as 0 gives 4. The skipped cells at 1 and 10 do not shift their neighbours.
    EXPECT_EQ(sheet.at(1, 6).number, 4);
    EXPECT_EQ(sheet.at(1, 10).kind, formats::CellKind::empty);
    EXPECT_EQ(sheet.at(1, 12).number, 4);
}

TEST(MasterWriter, TextsComeBackExactlyWhateverTheyHold) {
    Store s;
    using namespace std::string_literals;
    struct Case {
        std::string stored;
        std::string read;  // what the sheet holds
    };
    // The s suffix keeps the text after an embedded NUL, which a plain literal would lose. "\x01"
    // "ctl" is split because a hex escape takes every hex digit that follows, so "\x01ctl" would
    // swallow the c. In the last case FF and FE become one U+FFFD each, and the cut-off sequence
    // E4 B8 becomes a single one.
    const std::vector<Case> cases = {
        {"a&b<c>d\"e'f ]]>", "a&b<c>d\"e'f ]]>"},
        {"\x01" "ctl\x1f\x0b", "\x01" "ctl\x1f\x0b"},               // control characters XML cannot carry
        {"nul\0inside"s, "nul\0inside"s},
        {"line1\r\nline2\rend", "line1\r\nline2\rend"},       // a carriage return is not turned into a line feed
        {"\ttab and\nnewline\n", "\ttab and\nnewline\n"},
        {"  both ends  ", "  both ends  "},
        {"_x0041_", "_x0041_"},                                     // looks like an escape: stays literal
        {"a_x005F_b__x00e9__", "a_x005F_b__x00e9__"},
        {"_x12_ a_xZZZZ_b _x", "_x12_ a_xZZZZ_b _x"},             // no escape: untouched
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},  // U+FFFE, U+FFFF
        {"😀纯牛奶", "😀纯牛奶"},
        {"bad\xFF\xFE bytes \xE4\xB8", "bad\xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD"},  // invalid UTF-8 replaced
    };
    core::Stmt ins(*s.conn, "INSERT INTO sales (period, region, materialCode, materialName) VALUES ('2025-09', ?1, ?2, ?3)");
    for (size_t i = 0; i < cases.size(); ++i) {
        char code[24];
        // Zero-padded codes sort in insertion order, and the sheet orders rows of one period and
        // customer by material code, so case i lands on row i + 1. Two digits are enough for up to
        // 100 cases.
        std::snprintf(code, sizeof code, "M%02zu", i);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ins.reset();
        ins.bind(1, cases[i].stored).bind(2, code).bind(3, cases[i].stored).run();
    }
    auto r = write_sales_master(*s.conn);
    ASSERT_TRUE(r.ok()) << r.error;
    formats::XlsxWorkbook book(master_path());
    formats::Sheet sheet = book.read_sheet(0);
    ASSERT_EQ(sheet.rows(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sheet.at(i + 1, 1).text, cases[i].read) << i;  // region
        EXPECT_EQ(sheet.at(i + 1, 4).text, cases[i].read) << i;  // material name
    }
}

TEST(MasterWriter, NumbersComeBackAsTheSameDouble) {
    Store s;
    // The values include the smallest and largest positive doubles, and 0.30000000000000004, which
    // needs all 17 significant digits to come back unchanged.
    const std::vector<double> values = {0.1,     0.30000000000000004, 100.45, -3, 1e21, 1e-7, 5e-324,
                                        std::numeric_limits<double>::max(), 123456789.123, 45292};
    core::Stmt ins(*s.conn, "INSERT INTO sales (period, materialCode, qtyNetWeight, qtyEA) VALUES ('2025-09', ?1, ?2, ?3)");
    for (size_t i = 0; i < values.size(); ++i) {
        char code[24];
        std::snprintf(code, sizeof code, "M%02zu", i);
        ins.reset();
        // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; it rounds
        // to 9007199254740992. Odd i stores the negative, and the check below builds its
        // expectation with the same sign rule.
        ins.bind(1, code).bind(2, values[i]).bind(3, std::int64_t(9007199254740993) * (i % 2 ? -1 : 1)).run();
    }
    auto r = write_sales_master(*s.conn);
    ASSERT_TRUE(r.ok()) << r.error;
    formats::XlsxWorkbook book(master_path());
    formats::Sheet sheet = book.read_sheet(0);
    ASSERT_EQ(sheet.rows(), values.size() + 1);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(sheet.at(i + 1, 8).kind, formats::CellKind::number) << i;
        EXPECT_EQ(sheet.at(i + 1, 8).number, values[i]) << i;
        // an integer beyond a double's exact range is written as the nearest double
        EXPECT_EQ(sheet.at(i + 1, 6).number, double(std::int64_t(9007199254740993) * (i % 2 ? -1 : 1))) << i;
    }
}

TEST(MasterWriter, TextLimitCountsSpreadsheetCharacters) {
    Store s;
    auto code_of = [](size_t i) {
        char code[24];
        std::snprintf(code, sizeof code, "M%02zu", i);
        return std::string(code);
    };
    // n counts characters, not bytes: 32767 times "中" is 98,301 bytes of UTF-8 yet fits. 16383
    // emoji take 32766 units and the "x" makes 32767; 16384 emoji make 32768, one too many.
    auto repeat = [](const std::string& unit, size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i) t += unit;
        return t;
    };
    // the limit is 32767 UTF-16 units: a character beyond the basic plane counts twice
    const std::vector<std::pair<std::string, bool>> cases = {
        {repeat("x", 32767), true},         {repeat("x", 32768), false},
        {repeat("中", 32767), true},        {repeat("中", 32768), false},
        {repeat("😀", 16383) + "x", true},  {repeat("😀", 16384), false},
    };
    core::Stmt ins(*s.conn, "INSERT INTO sales (period, materialCode, region) VALUES ('2025-09', ?1, ?2)");
    for (size_t i = 0; i < cases.size(); ++i) {
        ins.reset();
        ins.bind(1, code_of(i)).bind(2, cases[i].first).run();
    }
    auto r = write_sales_master(*s.conn);
    ASSERT_TRUE(r.ok()) << r.error;
    formats::XlsxWorkbook book(master_path());
    formats::Sheet sheet = book.read_sheet(0);
    ASSERT_EQ(sheet.rows(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        formats::Cell cell = sheet.at(i + 1, 1);
        if (cases[i].second) {
            EXPECT_EQ(cell.text, cases[i].first) << i;
        } else {
            // A text over the limit is left out whole, not cut to length.
            EXPECT_EQ(cell.kind, formats::CellKind::empty) << i;
        }
        EXPECT_EQ(sheet.at(i + 1, 3).text, code_of(i));  // the rest of the row is written
    }
}

// The sheet ends at row 1048576: the header and 1048575 data rows fit, the next row is left out.
// The first sheet ends at the spreadsheet programs' last row; the row past it opens the next sheet.
TEST(MasterWriter, RowsBeyondTheSheetsLastRowGoOnTheNextSheet) {
    Store s;
    // One row more than the 1048575 that fit under the first header. Seven-digit codes keep text
    // order equal to number order, so M1048576 is the row carried over.
    s.conn->exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1048576)
                    INSERT INTO sales (period, materialCode, qtyEA) SELECT '2025-09', printf('M%07d', i), i FROM n)");
    auto r = write_sales_master(*s.conn);
    ASSERT_TRUE(r.ok()) << r.error;

    // The sheet is too large to load whole here; its end is enough.
    int err = 0;
    zip_t* z = zip_open(r.path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    zip_file_t* f = zip_fopen(z, "xl/worksheets/sheet1.xml", 0);
    ASSERT_NE(f, nullptr);
    std::string tail;
    std::vector<char> buf(1 << 20);
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) {
        tail.append(buf.data(), size_t(n));
        // Keeps just the last 4096 bytes between reads, so memory stays small however long the
        // sheet is, while the final row and closing tags remain.
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
    zip_fclose(f);
    zip_close(z);
    size_t last = tail.rfind("<row ");
    ASSERT_NE(last, std::string::npos);
    std::string last_row = tail.substr(last);
    // rfind with position 0 tests for a prefix. The header takes row 1, so data row n stands at
    // row n + 1 and row 1048576 holds M1048575.
    EXPECT_EQ(last_row.rfind(R"(<row r="1048576">)", 0), 0u) << last_row;
    EXPECT_NE(last_row.find(">M1048575<"), std::string::npos) << last_row;
    EXPECT_NE(last_row.find("</row></sheetData></worksheet>"), std::string::npos) << last_row;

    formats::XlsxWorkbook book(r.path);
    ASSERT_EQ(book.sheet_names(), (std::vector<std::string>{"销售明细", "销售明细 (2)"}));
    formats::Sheet next = book.read_sheet(1);
    // The next sheet repeats the header above its single row.
    ASSERT_EQ(next.rows(), 2u);
    EXPECT_EQ(next.at(0, 0).text, "期间");
    EXPECT_EQ(next.at(1, 3).text, "M1048576");
}

// Another program opens the workbook: one sheet "销售明细", the header bold and centred and
// nothing else formatted, every value where it belongs.
TEST(MasterWriter, OpenpyxlReadsTheWorkbook) {
    Store s;
    s.conn->exec(R"(INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries,
                   qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue) VALUES
        ('2025-08', '菏泽-东区', '乙', 'M2', '纯牛奶 <&> ', '常温奶', 5, NULL, 2.5, 113.5, 13.05, 100.45),
        ('2025-09', '', '甲', 'M1', 'ctl' || char(1) || char(13) || '_x0041_', NULL, 1, 2, 0.1, 1e21, -3, 1e-7))");
    auto r = write_sales_master(*s.conn);
    ASSERT_TRUE(r.ok()) << r.error;

    // The script undoes the _xHHHH_ escapes itself through unescape. data_style is a set of
    // distinct styles, so a single entry means that every cell below the header shares it.
    const char* script = R"(
import json, sys
from openpyxl import load_workbook
from openpyxl.utils.escape import unescape
wb = load_workbook(sys.argv[1])
ws = wb.worksheets[0]
rows = [[unescape(v) if isinstance(v, str) else v for v in row] for row in ws.iter_rows(values_only=True)]
header = [[c.font.b, c.alignment.horizontal] for c in ws[1]]
data_style = sorted({(bool(c.font.b), c.alignment.horizontal, c.number_format) for row in ws.iter_rows(min_row=2) for c in row})
print(json.dumps({"sheets": wb.sheetnames, "rows": rows, "header": header, "data_style": data_style}))
)";
    // With -c, the path after the script arrives as sys.argv[1].
    std::string out = run_python({"-c", script, r.path});
    ASSERT_FALSE(out.empty());
    json got = json::parse(out);
    EXPECT_EQ(got["sheets"], json::array({"销售明细"}));
    // The delimiter J is needed because the headings contain )" as in "净重(KG)", which would end a
    // plain raw string. Newest period comes first, and the last column is 1 + 2 = 3 and 5 + 0 = 5.
    EXPECT_EQ(got["rows"], json::parse(R"J([
      ["期间","区域","客户","物料编码","物料描述","产品系列","不含赠数量(EA)","赠品数量(EA)","净重(KG)","含税收入","税额",
       "不含税收入","含赠数量(EA)"],
      ["2025-09",null,"甲","M1","ctl\u0001\r_x0041_",null,1,2,0.1,1e21,-3,1e-7,3],
      ["2025-08","菏泽-东区","乙","M2","纯牛奶 <&> ","常温奶",5,0,2.5,113.5,13.05,100.45,5]])J"));
    EXPECT_EQ(got["header"], json(std::vector<json>(13, json::array({true, "center"}))));
    EXPECT_EQ(got["data_style"], json::parse(R"([[false, null, "General"]])"));
}

}  // namespace
}  // namespace quorin::sales
