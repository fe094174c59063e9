// Workbooks written and read back: the layout of one worksheet (title, header, formulas with
// cached results, totals, subtotals, formats, widths), worksheet names, the export's retry on
// a locked file, and the report built from a weekly data set end to end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "formats/xlsx_reader.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_engine/values.hpp"
#include "plugin_engine/workbook.hpp"
#include "sheet_xml.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;
namespace fs = std::filesystem;

namespace {

std::string cell_text(const formats::Sheet& s, std::size_t r, std::size_t c) {
    // r, c as the sheet shows them from the top-left corner A1 (0-based).
    if (r < s.top() || c < s.left() || r - s.top() >= s.rows() || c - s.left() >= s.cols()) return "";
    auto cell = s.at(r - s.top(), c - s.left());
    // Numbers are turned into plain text, so a total of 200 compares as "200" whatever its stored
    // type.
    if (cell.kind == formats::CellKind::number) return plugin_engine::plain_number_text(cell.number);
    return std::string(cell.text);
}

// The rows mix the inputs a writer meets: an amount as text, a zero and an empty 上期, a boolean, a
// numeric region and an unreadable amount. The totals match the shown cells: 10 + 0 + 4 = 14 and
// 12.35 + 5 + 1 = 18.35.
json customer_sheet() {
    return json::parse(R"({"name":"客户/达成","columns":[
        {"key":"region","name":"区域","kind":"text"},{"key":"prev","name":"上期","kind":"num"},
        {"key":"actual","name":"实际","kind":"num"},{"key":"mom","name":"环比","kind":"pct","expr":"({actual}-{prev})/{prev}"}],
      "rows":[{"region":"东","prev":10,"actual":"12.345","mom":0.235},{"region":"西","prev":0,"actual":5,"mom":null},
              {"region":"南","prev":"","actual":true,"mom":"—"},{"region":7,"prev":4,"actual":"abc","mom":"—"}],
      "totalRow":{"region":"—","prev":14,"actual":18.35,"mom":0.31071}})");
}

class Workbooks : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so this member is set up anew for each one.
    test::TempDataDir dir;
    fs::path out(const std::string& name) const { return dir.root() / name; }
};

}  // namespace

TEST_F(Workbooks, CustomerSheetLayout) {
    fs::path path = out("r.xlsx");
    ASSERT_FALSE(build_workbook(json::array({customer_sheet()}), "2025-09", path));
    auto book = test::read_xml_book(path);
    // The worksheet name has "/" replaced, as a spreadsheet does not allow it there, while the
    // title below keeps the name as given.
    ASSERT_EQ(book.names, std::vector<std::string>{"客户_达成"});
    const auto& s = book.sheets[0];
    EXPECT_EQ(s.merges, std::vector<std::string>{"A1:D1"});
    EXPECT_EQ(s.at("A1").value, "每日周报 · 客户/达成（2025-09）单位：万元");
    // Two rows are frozen, the title and the header, so both stay in view while the data scrolls.
    EXPECT_EQ(s.frozen_split, "2");
    EXPECT_DOUBLE_EQ(s.row_heights.at(1), 26.25);
    EXPECT_DOUBLE_EQ(s.row_heights.at(2), 21.75);
    EXPECT_EQ(s.at("D2").value, "环比");
    // Values by kind, then the live formula over them with its cached text.
    EXPECT_EQ(s.at("C3").value, "12.35");
    EXPECT_EQ(s.at("C3").num_format, "#,##0.00");
    // A boolean in an amount column is written as the number 1, so that SUM counts it.
    EXPECT_EQ(s.at("C5").value, "1");
    // a figure without a value reads "—", as in the preview, never an empty cell
    EXPECT_EQ(s.at("C6").value, "—");
    EXPECT_EQ(s.at("A6").value, "7");
    // Placeholders turn into references to the same row: prev is column B and actual column C. The
    // expression appears twice, once to test for an empty result and once to give it, and IFERROR
    // turns a division by zero into the dash.
    EXPECT_EQ(s.at("D3").formula, R"(IFERROR(IF((C3-B3)/B3="","—",(C3-B3)/B3),"—"))");
    // The cached result agrees with the written cells: (12.35 − 10) / 10 = 0.235. Programs that
    // read the file without recalculating see this value.
    EXPECT_EQ(s.at("D3").value, "0.235");
    EXPECT_EQ(s.at("D3").num_format, "+0.0%;-0.0%");  // a change rate with its sign
    // Here 上期 is 0 and the row carries null, so the cached result is the dash that the formula
    // would also give.
    EXPECT_EQ(s.at("D4").value, "—");
    // Cached results keep their type: numbers as numbers, texts as texts.
    EXPECT_EQ(s.at("D3").type, "");
    EXPECT_EQ(s.at("D4").type, "str");
    EXPECT_EQ(s.at("D6").formula, R"(IFERROR(IF((C6-B6)/B6="","—",(C6-B6)/B6),"—"))");
    EXPECT_EQ(s.at("D6").value, "—");
    // The total row on row 7.
    EXPECT_EQ(s.at("A7").value, "合计");
    // The sum runs over the data rows alone, 3 to 6. The dash in a cell of that range does no
    // harm, since SUM skips text.
    EXPECT_EQ(s.at("B7").formula, "SUM(B3:B6)");
    EXPECT_EQ(s.at("B7").value, "14");
    EXPECT_EQ(s.at("B7").type, "");
    EXPECT_EQ(s.at("C7").formula, "SUM(C3:C6)");
    EXPECT_EQ(s.at("C7").num_format, "#,##0.00");
    EXPECT_EQ(s.at("D7").formula, R"(IFERROR(IF((C7-B7)/B7="","—",(C7-B7)/B7),"—"))");
    // The cached total is worked out from the totals beside it, (18.35 − 14) / 14 = 0.310714. The
    // 0.31071 handed in with the total row would miss this tolerance.
    EXPECT_NEAR(std::stod(s.at("D7").value), 0.310714, 1e-6);
    // Widths by kind: text 14 (30 for the name columns), numbers 10, percentages 9.
    EXPECT_NEAR(s.col_widths.at(0), 14, 1);
    EXPECT_NEAR(s.col_widths.at(1), 10, 1);
    EXPECT_NEAR(s.col_widths.at(3), 9, 1);
}

TEST_F(Workbooks, NewProductSubtotalsAndRowsWithoutData) {
    // The columns land on A to G, with goal on D, actual on E, rate on F and the custom field on
    // G. The rows leave out the three text columns, and "aggr":"sum" marks the amounts to be
    // summed.
    json spec = json::parse(R"({"name":"新品","columns":[
        {"key":"groupName","name":"任务组","kind":"text"},{"key":"customer","name":"客户","kind":"text"},
        {"key":"material","name":"物料","kind":"text"},{"key":"goal","name":"目标","kind":"num","aggr":"sum"},
        {"key":"actual","name":"实际","kind":"num","aggr":"sum"},{"key":"rate","name":"达成率","kind":"pct","expr":"{actual}/{goal}"},
        {"key":"cf","name":"自定义","kind":"num","custom":true,"expr":"{actual}*2"}],
      "rows":[{"goal":100,"actual":50,"rate":0.5,"cf":100},{"goal":200,"actual":100,"rate":0.5,"cf":200},
              {"goal":100,"actual":25,"rate":0.25,"cf":50}],
      "subtotalRows":[{"__range":[0,3],"groupName":"组一","goal":400,"actual":175,"rate":0.4375,"cf":"—"},
                      {"__range":[1],"groupName":"组二","goal":5,"actual":"x"}]})");
    // A sheet without rows still carries totals, which must appear as plain values because there
    // is no range to sum.
    json empty = json::parse(R"({"name":"空","emptyText":"当前期间暂无客户达成数据","columns":[
        {"key":"region","kind":"text"},{"key":"sales","kind":"int","aggr":"sum"},{"key":"rate","kind":"pct","expr":"{a}/{b}"}],
      "rows":[],"totalRow":{"sales":1234.5,"rate":0.5}})");
    fs::path path = out("n.xlsx");
    ASSERT_FALSE(build_workbook(json::array({spec, empty}), "", path));
    auto book = test::read_xml_book(path);
    const auto& s = book.sheets[0];
    // An empty period is written as 全部 in the title.
    EXPECT_EQ(s.at("A1").value, "每日周报 · 新品（全部）单位：万元");
    EXPECT_NEAR(s.col_widths.at(0), 30, 1);
    EXPECT_EQ(s.at("F3").formula, R"(IFERROR(IF(E3/D3="","—",E3/D3),"—"))");
    // A custom field gets a simpler guard than the built-in rate above: it checks for an error
    // only, not for an empty result.
    EXPECT_EQ(s.at("G3").formula, R"(IF(ISERROR(E3*2),"—",E3*2))");
    EXPECT_EQ(s.at("G3").value, "100");
    EXPECT_EQ(s.at("G3").num_format, "#,##0.00");
    // The subtotal follows straight after the three rows of its range, on row 6, and the second
    // subtotal takes row 7.
    EXPECT_EQ(s.at("A6").value, "组一");
    EXPECT_EQ(s.at("B6").value, "小计");
    EXPECT_EQ(s.at("C6").value, "—");  // no figure, as the preview shows it
    // The range [0,3] counts data rows from 0 with the end left out. Shifted by the two rows on
    // top it becomes sheet rows 3 to 5.
    EXPECT_EQ(s.at("D6").formula, "SUM(D3:D5)");
    EXPECT_EQ(s.at("E6").formula, "SUM(E3:E5)");
    // A subtotal rate tests its divisor for 0 as well as for an error. Its value is 175 / 400 =
    // 0.4375.
    EXPECT_EQ(s.at("F6").formula, R"(IF(OR(D6=0,ISERROR(E6/D6)),"—",E6/D6))");
    EXPECT_EQ(s.at("F6").value, "0.4375");
    // A custom column shows the dash given with the subtotal, and its formula is not repeated
    // there.
    EXPECT_EQ(s.at("G6").value, "—");
    // A range with one end is no range: its own values, no formulas.
    EXPECT_EQ(s.at("D7").formula, "");
    EXPECT_EQ(s.at("D7").value, "5");
    // The text "x" is no figure, so the summed column shows a dash, as does the rate, for which
    // the subtotal holds no value.
    EXPECT_EQ(s.at("E7").value, "—");
    EXPECT_EQ(s.at("F7").value, "—");

    // No data rows: the total row sits on row 3 with its own values, then the empty text.
    const auto& e = book.sheets[1];
    // The empty text takes the first cell of row 3, where a total row would otherwise read 合计.
    EXPECT_EQ(e.at("A3").value, "当前期间暂无客户达成数据");
    EXPECT_EQ(e.at("B3").formula, "");
    // An "int" column is rounded when written: 1234.5 becomes 1235.
    EXPECT_EQ(e.at("B3").value, "1235");
    EXPECT_EQ(e.at("B3").num_format, "#,##0");
    EXPECT_EQ(e.at("C3").value, "0.5");
    // A column without a name leaves its header cell empty.
    EXPECT_EQ(e.at("A2").value, "");
}

TEST_F(Workbooks, FormulasTheSpreadsheetCannotReadStayValues) {
    // The formulas that must stay values use "==", single quotes, "and", the spelling "Round",
    // ROUND with one argument, "!=", an unclosed brace and a reference to the column itself. The
    // last column is the counterpart that can be written live. The raw string needs the delimiter
    // j, because the text contains a bracket followed by a quote, which would end a plain one.
    json spec = json::parse(R"j({"name":"s","columns":[{"key":"a","kind":"num"},{"key":"b","kind":"num"},
        {"key":"eq","kind":"num","expr":"{a}=={b}"},{"key":"q","kind":"num","expr":"IF({a}>1,'x','y')"},
        {"key":"w","kind":"num","expr":"{a} > 1 and {b} > 1"},{"key":"r","kind":"num","expr":"Round({a}, 1)"},
        {"key":"r1","kind":"num","expr":"ROUND({a})"},{"key":"ok","kind":"num","expr":"round({a}, 1) + ABS({b}) != 0"},
        {"key":"u","kind":"num","expr":"{a"},{"key":"own","kind":"num","expr":"{own}"},
        {"key":"sum","kind":"num","expr":"round({a}, 1) + abs({b})"}],
      "rows":[{"a":2,"b":3,"eq":0,"q":"x","w":1,"r":2,"r1":null,"ok":1,"u":null,"own":4,"sum":5}]})j");
    fs::path path = out("d.xlsx");
    ASSERT_FALSE(build_workbook(json::array({spec}), "p", path));
    auto book = test::read_xml_book(path);
    const auto& s = book.sheets[0];
    // A comparison the spreadsheet reads gives TRUE where the engine gives 1: a value too.
    for (const char* ref : {"C3", "D3", "E3", "F3", "G3", "H3", "I3", "J3"}) EXPECT_EQ(s.at(ref).formula, "") << ref;
    // What gets written in place of a formula is the value the row already holds, so the sheet
    // still shows the engine's result.
    EXPECT_EQ(s.at("C3").value, "0");
    EXPECT_EQ(s.at("H3").value, "1");
    EXPECT_EQ(s.at("J3").value, "4");
    // Function names are written in capitals: round becomes ROUND and abs becomes ABS.
    EXPECT_EQ(s.at("K3").formula, R"(IF(ISERROR(ROUND(A3, 1) + ABS(B3)),"—",ROUND(A3, 1) + ABS(B3)))");
    EXPECT_EQ(s.at("K3").value, "5");
}

TEST_F(Workbooks, ManyColumnsAndSingleColumns) {
    json cols = json::array();
    // Column 27 is the first past Z, so the merge, the header and the widths all have to cope with
    // two-letter references. It is a percentage to make its width differ from the others.
    for (int i = 0; i < 27; ++i) cols.push_back({{"key", "k" + std::to_string(i)}, {"name", "n"}, {"kind", i == 26 ? "pct" : "num"}});
    json wide = {{"name", "wide"}, {"columns", cols}, {"rows", json::array({{{"k26", 0.5}}})}};
    json one = {{"name", "one"}, {"columns", json::array({{{"key", "a"}, {"name", "A"}}})}, {"rows", json::array()}};
    json none = {{"name", "none"}};
    fs::path path = out("w.xlsx");
    ASSERT_FALSE(build_workbook(json::array({wide, one, none}), "p", path));
    auto book = test::read_xml_book(path);
    EXPECT_EQ(book.sheets[0].merges, std::vector<std::string>{"A1:AA1"});
    EXPECT_EQ(book.sheets[0].at("AA2").value, "n");
    EXPECT_EQ(book.sheets[0].at("AA3").value, "0.5");
    EXPECT_NEAR(book.sheets[0].col_widths.at(26), 9, 1);
    // A single column gets no merge, since a merged range needs at least two cells. The title is
    // still written to A1.
    EXPECT_TRUE(book.sheets[1].merges.empty());
    EXPECT_EQ(book.sheets[1].at("A1").value, "每日周报 · one（p）单位：万元");
    // A sheet without columns still exists under its name but holds no cells, not even a title.
    EXPECT_TRUE(book.sheets[2].cells.empty());
    // Indexes count from 0. There are 26 one-letter and 26 × 26 = 676 two-letter names, 702
    // together, so index 701 is the last of them and 702 starts the three-letter ones.
    EXPECT_EQ(column_letters(701), "ZZ");
    EXPECT_EQ(column_letters(702), "AAA");
}

TEST_F(Workbooks, WorksheetNames) {
    // Each name aims at one rule: forbidden characters, the limit of 31 characters, names equal
    // but for case, Chinese text, an empty name and a name that is no string.
    json specs = json::array({{{"name", "2025/09"}}, {{"name", std::string(40, 'x')}}, {{"name", std::string(40, 'X')}},
                              {{"name", "一二三四五六七八九十一二三四五六七八九十"}}, {{"name", ""}}, {{"name", 5}},
                              {{"name", "[]:*?/\\"}}, {{"name", "sheet"}}});
    fs::path path = out("names.xlsx");
    ASSERT_FALSE(build_workbook(specs, "p", path));
    auto names = test::read_xml_book(path).names;
    // Names are compared without regard to case, but keep their own. The second long name is cut
    // to 27 characters so that " (2)" still fits into 31. The Chinese name has 20 characters and
    // stays whole although it takes 60 bytes. The empty name becomes "Sheet", so the number 5 gets
    // "Sheet (2)" and "sheet" becomes "sheet (3)".
    std::vector<std::string> expected = {"2025_09", std::string(31, 'x'), std::string(27, 'X') + " (2)",
                                         "一二三四五六七八九十一二三四五六七八九十", "Sheet", "Sheet (2)", "_______",
                                         "sheet (3)"};
    EXPECT_EQ(names, expected);
    // The title keeps the given name.
    EXPECT_EQ(test::read_xml_book(path).sheets[0].at("A1").value, "");  // no columns: nothing written

    // An apostrophe at either end is not replaced like the forbidden characters. It is an error,
    // and no file is made.
    auto err = build_workbook(json::array({{{"name", "'quoted'"}}}), "p", out("q.xlsx"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "工作表名「'quoted'」不能以单引号开头或结尾（Worksheet name ''quoted'' cannot start or end with an apostrophe.）");
    EXPECT_FALSE(fs::exists(out("q.xlsx")));

    // A workbook must hold at least one sheet, so an empty list yields a single "Sheet1".
    ASSERT_FALSE(build_workbook(json::array(), "p", out("empty.xlsx")));
    EXPECT_EQ(test::read_xml_book(out("empty.xlsx")).names, std::vector<std::string>{"Sheet1"});
}

TEST_F(Workbooks, AFailedSheetWritesNoFile) {
    fs::path path = out("keep.xlsx");
    { std::ofstream(path) << "old"; }
    json good = {{"name", "a"}, {"columns", json::array({{{"key", "t"}, {"kind", "text"}}, {{"key", "u"}}})},
                 {"rows", json::array({{{"t", "x"}}})}};
    json bad = good;
    bad["name"] = "b/c";
    // One character more than a cell may hold.
    bad["rows"][0]["t"] = std::string(32768, 'x');
    // The failing sheet is third, after two that were fine, so the error comes when part of the
    // work is already done. The message uses the given name "b/c", not the cleaned worksheet name.
    auto err = build_workbook(json::array({good, good, bad, good}), "p", path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "写入 Sheet「b/c」失败：单元格文字超过 Excel 的上限 32,767 个字符（String exceeds Excel's limit of 32,767 characters.）");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The earlier file must survive a failed build, so the target may be replaced only once the
    // new workbook is complete.
    EXPECT_EQ(text, "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.root()), fs::directory_iterator()), 1);  // no temporary left

    json wide = {{"name", "wide"}, {"columns", json::array()}};
    // One column more than the 16,384 a sheet can have.
    for (int i = 0; i < 16385; ++i) wide["columns"].push_back({{"key", "k"}});
    err = build_workbook(json::array({wide}), "p", path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "写入 Sheet「wide」失败：行或列超出 Excel 的范围 1,048,576 行 × 16,384 列（Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).）");
}

TEST_F(Workbooks, ExportRetriesUnderNumberedNamesWhileLocked) {
    json sheets = json::array({customer_sheet()});
    // The spreadsheet program's lock file beside the target marks it as open.
    fs::path chosen = out("周报.xlsx");
    { std::ofstream(out(".~lock.周报.xlsx#")) << "user"; }
    auto r = export_workbook(sheets, "2025-09", chosen);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.path, out("周报 (1).xlsx"));
    // A target marked as open is not created either; the numbered name is used in its place.
    EXPECT_FALSE(fs::exists(chosen));
    formats::XlsxWorkbook book(r.path);
    EXPECT_EQ(book.sheet_names(), std::vector<std::string>{"客户_达成"});

    // Names of the attempts, and the message after the tenth locked one.
    std::vector<std::string> tried;
    auto locked = [&](const fs::path& p) -> std::optional<WorkbookError> {
        tried.push_back(p.string());
        return WorkbookError{"The process cannot access the file: it is LOCKED", 0};
    };
    r = export_with_retry("/out/周报.XLSX", locked);
    EXPECT_FALSE(r);
    // The message names the file the user chose, not the last numbered one tried.
    EXPECT_EQ(r.error, "文件被占用，请关闭正在打开的 Excel 后重试：/out/周报.XLSX");
    // Ten attempts are the chosen name and the numbers 1 to 9.
    ASSERT_EQ(tried.size(), 10u);
    // The number goes before the extension. An extension in capitals is recognised and comes back
    // in lower case on the numbered names.
    EXPECT_EQ(tried[1], "/out/周报 (1).xlsx");
    EXPECT_EQ(tried[9], "/out/周报 (9).xlsx");
    tried.clear();
    r = export_with_retry("/out/report", locked);
    // Without the extension the number simply goes at the end, and none is added.
    EXPECT_EQ(tried[1], "/out/report (1)");

    // "denied" in any case and "占用" count as locks; other texts and the system's own
    // refusals answer at once.
    struct Case {
        // The code outranks the text: "Permission denied" contains "denied", yet with EACCES it is
        // answered after one attempt, because another name in the same folder would hardly fare
        // better.
        WorkbookError error;
        std::size_t attempts;
    } cases[] = {
        {{"Access DENIED by the other program", 0}, 10},
        {{"文件被其他程序占用", 0}, 10},
        {{"disk full", 0}, 1},
        {{"Error creating output xlsx file '/x': Permission denied (os error 13)", EACCES}, 1},
        {{"Read-only file system (os error 30)", EROFS}, 1},
    };
    for (const auto& c : cases) {
        std::size_t n = 0;
        r = export_with_retry("/out/a.xlsx", [&](const fs::path&) { ++n; return std::optional<WorkbookError>(c.error); });
        EXPECT_EQ(n, c.attempts) << c.error.text;
        // An error that is not retried reaches the caller word for word.
        if (c.attempts == 1) { EXPECT_EQ(r.error, c.error.text); }
    }
    // Locked once, then written.
    int calls = 0;
    r = export_with_retry("/out/a.xlsx", [&](const fs::path&) -> std::optional<WorkbookError> {
        if (calls++ == 0) return WorkbookError{"locked", 0};
        return std::nullopt;
    });
    // The result carries the name that worked, which callers must use in place of the one they
    // asked for.
    EXPECT_EQ(r.path, "/out/a (1).xlsx");
}

TEST_F(Workbooks, ExportFailuresCarryTheirText) {
    // What the system refuses is said in Chinese of the folder or the file.
    { std::ofstream(out("plain")) << "x"; }
    fs::create_directories(out("ro"));
    // Read and execute without write lets the folder be entered but no file be made in it.
    fs::permissions(out("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;  // the superuser writes anywhere
    struct Case {
        fs::path target;
        std::string error;
    } cases[] = {
        {out("missing/dir/a.xlsx"), "目标文件夹不存在：" + out("missing/dir").string()},
        {out("plain/a.xlsx"), "目标路径中有一段不是文件夹：" + out("plain").string()},
        {out("ro/a.xlsx"), root ? "" : "没有权限在该文件夹中保存文件：" + out("ro").string()},
    };
    for (const auto& c : cases) {
        // For the superuser the read-only folder is no obstacle, so the case with no expected
        // error is skipped.
        if (c.error.empty()) continue;
        auto r = export_workbook(json::array({customer_sheet()}), "p", c.target);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error, c.error);
    }
    fs::permissions(out("ro"), fs::perms::owner_all);
    {
        // The hidden file is made, then the writer cannot open it to save: one descriptor
        // more is all this process may open.
        const int lowest_free = ::dup(0);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        rlimit one_more = files;
        // The limit is one above the highest number allowed, so with lowest_free at 5, say, a
        // limit of 6 leaves exactly descriptor 5.
        one_more.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one_more), 0);
        // The result is kept and the limit restored before anything is checked, because the folder
        // listing below needs a descriptor of its own.
        auto r = export_workbook(json::array({customer_sheet()}), "p", out("full.xlsx"));
        ::setrlimit(RLIMIT_NOFILE, &files);
        // The message names the chosen file, not the hidden one the writer was working on.
        EXPECT_EQ(r.error, "无法保存文件 " + out("full.xlsx").string() + "：Too many open files (os error 24)");
        EXPECT_FALSE(fs::exists(out("full.xlsx")));
        for (const auto& e : fs::directory_iterator(out("full.xlsx").parent_path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".full.xlsx")) << e.path();  // no hidden file left
    }
    ExportResult r;
    json one = customer_sheet();
    // Well over the 32,767 characters a cell may hold, so the error of a sheet must come through
    // the export unchanged and without a retry.
    one["rows"][0]["region"] = std::string(40000, 'y');
    r = export_workbook(json::array({one}), "p", out("x.xlsx"));
    EXPECT_EQ(r.error, "写入 Sheet「客户/达成」失败：单元格文字超过 Excel 的上限 32,767 个字符（String exceeds Excel's limit of 32,767 characters.）");
    // An existing file that is not locked is replaced.
    { std::ofstream(out("x.xlsx")) << "old"; }
    r = export_workbook(json::array({customer_sheet()}), "p", out("x.xlsx"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.path, out("x.xlsx"));
    EXPECT_EQ(formats::XlsxWorkbook(r.path).sheet_names().size(), 1u);
}

TEST(WorkbookText, CachedTextsByKind) {
    struct Case {
        json value;
        const char* kind;
        const char* text;
    } cases[] = {
        {0.12345, "pct", "0.1235"}, {2.5, "int", "3"},    {-2.5, "int", "-3"},   {12.001, "num", "12"},
        {"—", "num", "—"},          {"", "pct", ""},      {" 8.5 ", "num", "8.5"}, {"abc", "num", "abc"},
        {nullptr, "int", "—"},      {true, "pct", "1"},   {json::array(), "num", ""}, {123456789.125, "num", "123456789.13"},
        {-0.001, "num", "-0"},
    };
    // These texts are unrounded by type but not by value: 2.5 as "int" is "3", and trailing zeros
    // are dropped, so 12.001 is "12". Null gives the dash while an empty string stays empty, and a
    // list gives nothing. A tiny negative amount keeps its sign as "-0", and large amounts are
    // written out without an exponent.
    for (const auto& c : cases) EXPECT_EQ(format_cell_text(c.value, c.kind), c.text) << c.value.dump();
    // The seven characters a worksheet name may not contain are replaced one for one, so the
    // length stays the same.
    EXPECT_EQ(sanitize_sheet_name("a[b]c:d*e?f/g\\h"), "a_b_c_d_e_f_g_h");
}

TEST_F(Workbooks, ReportFromAWeeklyDataSet) {
    json dataset = json::parse(R"({"reach":[
        {"region":"东区","customer":"甲","task":100,"target":90,"actual":50,"prev":40,"same":25,"sales":10},
        {"region":"东区","customer":"乙","task":200,"target":180,"actual":150,"sales":5}],
      "groups":[{"name":"新品一","items":[{"material":"酸奶","customers":[{"customer":"甲","target":100,"actual":50},
        {"customer":"乙","target":300,"actual":100}]}]}]})");
    json layout = default_report_config();
    // The two added columns become K and L, after the ten of the default layout.
    layout["sheets"][0]["columns"].push_back("customerCount");
    layout["sheets"][0]["columns"].push_back("cf");
    // The column "cf" means something only through this definition, so both must be in the layout
    // before the sheets are built.
    layout["sheets"][0]["customFields"] = json::parse(R"([{"key":"cf","name":"差额","expr":"{actual}-{task}"}])");
    json sheets = build_report_sheets(dataset, layout);
    auto r = export_workbook(sheets, "2025-09", out("每日周报_2025-09.xlsx"));
    ASSERT_TRUE(r) << r.error;
    auto xml = test::read_xml_book(r.path);
    ASSERT_EQ(xml.names, (std::vector<std::string>{"客户任务达成", "新品任务"}));
    const auto& c = xml.sheets[0];
    // region dealer task target actual rate prev mom lastYear yoy customerCount cf
    EXPECT_EQ(c.at("F3").formula, R"(IFERROR(IF(E3/C3="","—",E3/C3),"—"))");
    EXPECT_EQ(c.at("F3").value, "0.5");
    // The cached total rate is 200 / 300 at full precision, not the four decimals of the built
    // sheet.
    EXPECT_NEAR(std::stod(c.at("F5").value), 2.0 / 3, 1e-12);
    // The number of dealers is no sum: both rows show 2 for the same region, and adding them would
    // give 4. The total is therefore a plain value.
    EXPECT_EQ(c.at("K5").formula, "");
    EXPECT_EQ(c.at("K5").value, "2");
    // In the total row a custom formula stays live and works on the totals: 200 − 300 = −100.
    EXPECT_EQ(c.at("L5").formula, R"(IF(ISERROR(E5-C5),"—",E5-C5))");
    EXPECT_EQ(c.at("L5").value, "-100");
    EXPECT_EQ(c.at("E5").formula, "SUM(E3:E4)");
    const auto& n = xml.sheets[1];
    EXPECT_EQ(n.at("F3").formula, R"(IFERROR(IF(E3/D3="","—",E3/D3),"—"))");
    EXPECT_EQ(n.at("F5").formula, R"(IF(OR(D5=0,ISERROR(E5/D5)),"—",E5/D5))");
    // The subtotal rate is (50 + 100) / (100 + 300) = 0.375, not the mean of the two row rates.
    EXPECT_EQ(n.at("F5").value, "0.375");

    // The value reader sees the cached results.
    formats::XlsxWorkbook book(r.path);
    auto sheet = book.read_sheet(0);
    // Rows and columns count from 0 here, so 2 and 1 mean B3, the dealer of the first data row.
    EXPECT_EQ(cell_text(sheet, 2, 1), "甲");
    EXPECT_EQ(cell_text(sheet, 4, 0), "合计");
    // E5 holds a SUM formula, and the reader returns its cached 200 without calculating anything.
    EXPECT_EQ(cell_text(sheet, 4, 4), "200");
}
