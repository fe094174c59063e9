/*
 * Drives the table import from file on disk to JSON answer, along two routes. Tests of path rules,
 * dialogs and cell values mostly go through the dispatched command, as the page does; those that
 * need small limits or the exact answer text call the parser function directly. Each test writes
 * its own input into the harness's folder, apart from one stored .xls, and compares whole answers,
 * error texts included. Workbooks and CSV files share the answer shape of fileName, ok and rows,
 * so the expectations read alike. The last test checks the conversion of a single CSV field on its
 * own.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "formats/xls_fixture.hpp"
#include "formats/xlsx_fixture.hpp"
#include "platform/fakes.hpp"
#include "records/records_fixture.hpp"
#include "records/table_import.hpp"

namespace quorin::test {
namespace {

// The answer of a direct call, as the page receives it.
json import_file(const std::string& path, const formats::ReadLimits& limits) {
    // The function takes a dialog provider even when a path is given; this one is a throwaway,
    // since callers here pass a path. Going round the dispatcher is what lets a test choose its
    // own ReadLimits.
    platform::FakeDialogs none;
    return json::parse(records::import_parse_file(none, path, limits).text);
}

// Adds dialogs and file helpers to the records fixture. Paths are built under the harness's
// folder, so files of one test can be named plainly.
class TableImport : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // Without this the command answers that a file cannot be chosen, as the test without a
        // window shows. The service refers to the member itself, so an answer set later in a test
        // reaches the command.
        h->services->provide<platform::Dialogs>(dialogs);
    }
    std::string path(const std::string& name) const { return (h->dir.root() / name).string(); }
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the next call reads them. Binary mode keeps CR, LF and invalid UTF-8 as given.
    void write(const std::string& name, const std::string& bytes) { std::ofstream(path(name), std::ios::binary) << bytes; }
    // Takes JSON instead of a string so that a test can also send null, which asks for the dialog.
    json parse(const json& file_path) { return call("import_parse_file", {{"filePath", file_path}}); }

    // Left without an answer it acts as a cancelled dialog. It records each request in opens, so
    // tests can check both what was asked and that nothing was.
    platform::FakeDialogs dialogs;
};

TEST(TableImportWithoutWindow, ChoosingAFileIsRefusedWithTheReason) {
    CoreHarness h;  // no dialogs provided, as under --serve
    register_records_commands(*h.dispatcher, *h.services);
    // A null path means "let the user choose". The refusal is an ordinary resolved value with ok
    // false, not a rejected call.
    EXPECT_EQ(h.value("import_parse_file", {{"filePath", nullptr}}),
              (json{{"error", "无窗口模式下无法选择本地文件，请在程序窗口中操作"}, {"ok", false}}));
}

// The extension is judged before the disk is looked at: data.txt exists and is still refused for
// its type, and "a.csv " with its trailing space gets the same answer though no such file exists.
// Case does not matter, so a.CSV is read, and a bare ".csv" passes as an extension and then fails
// as a missing file.
TEST_F(TableImport, PathRulesComeBeforeReading) {
    write("a.CSV", "x,1\n");
    write("data.txt", "x,1\n");
    struct Case {
        std::string file;
        json reply;
    } cases[] = {
        {path("data.txt"), json{{"error", "仅支持 .xlsx / .xls / .csv 文件"}, {"ok", false}}},
        {path("a.csv "), json{{"error", "仅支持 .xlsx / .xls / .csv 文件"}, {"ok", false}}},
        {path("gone.csv"), json{{"error", "文件不存在：" + path("gone.csv")}, {"ok", false}}},
        {".csv", json{{"error", "文件不存在：.csv"}, {"ok", false}}},
        // Only a file that is not there is "not there": any other open error says what it was.
        {path("a.CSV") + "/x.csv",
         json{{"error", "无法打开文件：" + path("a.CSV") + "/x.csv（Not a directory (os error 20)）"}, {"ok", false}}},
        {path("a.CSV"), json{{"fileName", "a.CSV"}, {"ok", true}, {"rows", json::array({json::array({"x", 1})})}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.file), c.reply) << c.file;
    // A path that fails is answered with its error; it must not fall back to asking the user.
    EXPECT_TRUE(dialogs.opens.empty());
}

TEST_F(TableImport, RefusesPathsThatAreNotPlainFiles) {
    write("ok.csv", "x,1\n");
    // A FIFO blocks a plain read-only open until a writer appears, so a reader that opened first
    // and checked the file type later would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(path("pipe.csv").c_str(), 0600), 0);
    std::filesystem::create_directory(path("folder.xlsx"));
    struct Case {
        std::string file;
        const char* error;
    } cases[] = {
        // The system would open only what comes before the NUL: a file that is no table.
        {std::string("/etc/passwd") + '\0' + ".csv", "解析失败: 文件路径无效"},
        {path("ok.csv") + '\0' + ".csv", "解析失败: 文件路径无效"},
        // No writer ever comes: answered at once instead of waiting for one.
        {path("pipe.csv"), "解析失败: 不是普通文件"},
        {path("folder.xlsx"), "解析失败: 不是普通文件"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.file), (json{{"error", c.error}, {"ok", false}})) << c.file;
    }
}

TEST_F(TableImport, CapsTheTextAReadHandsBack) {
    // One 64 KB shared string shown by 40 cells: a small file that unfolds into 2.5 MB.
    std::string cells;
    // All 40 cells point at shared string 0, so the text is stored once but counted per cell: 40 ×
    // 65,536 = 2,621,440 bytes.
    for (int r = 1; r <= 40; ++r) cells += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
    write_xlsx(path("unfolds.xlsx"), {{"S", cells}}, {"<t>" + std::string(64 * 1024, 'a') + "</t>"});
    write("long.csv", std::string(3000, 'y') + "\n");
    formats::ReadLimits limits;
    // 2 MB is 2,097,152 bytes, which 32 of the 40 cells already fill. The cap therefore has to
    // count unfolded text, not the size of the file or of the string table.
    limits.max_text_bytes = 2 << 20;
    limits.max_csv_bytes = 2 << 20;
    EXPECT_EQ(import_file(path("unfolds.xlsx"), limits),
              json::parse(R"({"error": "解析失败: 表格文本超过 2 MB 上限", "ok": false})"));
    // At 3 MB, 3,145,728 bytes, the same file fits, which shows that the text cap alone refused it
    // before.
    limits.max_text_bytes = 3 << 20;
    auto read = import_file(path("unfolds.xlsx"), limits);
    ASSERT_EQ(read["rows"].size(), 40u) << read.dump().substr(0, 200);
    EXPECT_EQ(read["rows"][39][0], std::string(64 * 1024, 'a'));
    EXPECT_EQ(import_file(path("long.csv"), limits)["rows"][0][0], std::string(3000, 'y'));
}

TEST_F(TableImport, DialogWhenNoPathIsGiven) {
    // Null and the empty string both open the dialog, and so does a payload without the member
    // below; with no answer set, each comes back as canceled and carries no error text.
    for (json none : {json(), json("")}) {
        EXPECT_EQ(parse(none), json::parse(R"({"canceled": true, "ok": false})"));
    }
    EXPECT_EQ(call("import_parse_file", json::object()), json::parse(R"({"canceled": true, "ok": false})"));
    // Two requests from the loop and one from the empty payload. ASSERT guards the indexing that
    // follows.
    ASSERT_EQ(dialogs.opens.size(), 3u);
    EXPECT_EQ(dialogs.opens[0].title, "选择新品任务计划表（.xlsx / .csv）");
    ASSERT_EQ(dialogs.opens[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.opens[0].filters[0].label, "表格文件");
    EXPECT_EQ(dialogs.opens[0].filters[0].extensions, (std::vector<std::string>{"xlsx", "xls", "csv"}));

    write("计划.csv", "甲,2\n");
    dialogs.answer = path("计划.csv");
    EXPECT_EQ(parse(nullptr), (json{{"fileName", "计划.csv"}, {"ok", true}, {"rows", json::array({json::array({"甲", 2})})}}));
    // The file went away between choosing and reading.
    dialogs.answer = path("vanished.xlsx");
    EXPECT_EQ(parse(nullptr), (json{{"error", "文件不存在：" + path("vanished.xlsx")}, {"ok", false}}));
}

TEST_F(TableImport, WorkbookRowsFromTheUsedArea) {
    // The used area is B3:E7, so the answer starts at B3 and has four columns, with gaps as empty
    // strings. The styled serials in D3, E3 and C5 come back as text such as "45292", while C6
    // with style 3 stays the number 0.5. Formula cells give their stored value, the ISO date cell
    // C7 becomes empty and -0 becomes 0. Rows 4 and 5 keep their spaces because another cell in
    // each holds a value.
    std::string rows =
        R"(<row r="3"><c r="B3" t="s"><v>0</v></c><c r="C3"><v>3</v></c><c r="D3" s="1"><v>45292</v></c><c r="E3" s="2"><v>45292.5</v></c></row>)"
        R"(<row r="4"><c r="B4" t="inlineStr"><is><t>   </t></is></c><c r="E4" t="e"><v>#N/A</v></c></row>)"
        R"(<row r="5"><c r="B5" t="inlineStr"><is><t>   </t></is></c><c r="C5" s="1"><f>D3+1</f><v>45293</v></c></row>)"
        R"(<row r="6"><c r="B6" t="e"><v>#N/A</v></c><c r="C6" s="3"><v>0.5</v></c><c r="D6" t="b"><v>0</v></c><c r="E6"><v>2.25</v></c></row>)"
        R"(<row r="7"><c r="B7" t="str"><v> 公式 </v></c><c r="C7" t="d"><v>2024-01-01T00:00:00</v></c><c r="D7"><v>-0</v></c></row>)";
    // The second sheet's 9 must not appear in the answer: the first sheet alone is imported.
    write_xlsx(path("plan.xlsx"), {{"计划", rows}, {"别的", R"(<row r="1"><c r="A1"><v>9</v></c></row>)"}}, {"<t>牛奶</t>"});
    EXPECT_EQ(parse(path("plan.xlsx")), json::parse(R"({"fileName": "plan.xlsx", "ok": true, "rows": [
        ["牛奶", 3, "45292", "45292.5"],
        ["   ", "", "", "#N/A"],
        ["   ", "45293", "", ""],
        ["#N/A", 0.5, false, 2.25],
        [" 公式 ", "", 0, ""]]})"));

    // An empty first sheet is an empty table, whatever the later sheets hold.
    write_xlsx(path("first-empty.xlsx"), {{"空", R"(<row r="1"><c r="A1" s="1"/></row>)"}, {"数据", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}});
    EXPECT_EQ(parse(path("first-empty.xlsx")), json::parse(R"({"error": "表格为空", "ok": false})"));
    write_xlsx(path("none.xlsx"), {});
    EXPECT_EQ(parse(path("none.xlsx")), json::parse(R"({"error": "解析失败: 无工作表", "ok": false})"));
}

TEST_F(TableImport, LegacyAndMislabelledWorkbooks) {
    write_xls(path("old.xls"));
    EXPECT_EQ(parse(path("old.xls")), json::parse(R"({"fileName": "old.xls", "ok": true, "rows": [
        ["名称", "数量"], ["牛奶", 7], ["45292", 12.5], [1, ""]]})"));  // FreeXL hands truth values out as 1/0
    // The content decides, not the extension: plain text named .xlsx is no workbook at all, while
    // the next file starts with the ZIP signature and so fails later, as a broken xlsx.
    write("fake.xlsx", "name,qty\n");
    EXPECT_EQ(parse(path("fake.xlsx")), json::parse(R"({"error": "解析失败: 不是 xlsx 或 xls 工作簿", "ok": false})"));
    // The space after \x04 also ends the hex escape; a "b" directly behind it would be taken as
    // another hex digit.
    write("half.xlsx", "PK\x03\x04 broken");
    std::string err = parse(path("half.xlsx"))["error"];
    // rfind with position 0 is a prefix test. What follows the prefix is left open, so a change in
    // the detail text does not break this.
    EXPECT_EQ(err.rfind("解析失败: 不是有效的 xlsx 文件", 0), 0u) << err;
}

// A task plan saved as .xls by LibreOffice whose quarter target is a formula (=C2*3): the
// import gives what the spreadsheet shows, as it does for the same plan saved as .xlsx.
TEST_F(TableImport, XlsFormulaCellsGiveWhatTheSpreadsheetShows) {
    json r = parse(std::string(QUORIN_FORMATS_TEST_DATA) + "/lo_formulas.xls");
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The rows below are indexed on a const reference, where an index past the end is undefined,
    // so too short an answer has to stop the test here.
    ASSERT_GE(r["rows"].size(), 2u);
    const json& header = r["rows"][0];
    EXPECT_EQ(header[3], "季度目标");
    const json& row = r["rows"][1];
    EXPECT_EQ(row[0], "100211");
    EXPECT_EQ(row[1], "泰安副食");
    // C2 holds 40, so the quarter target in the next column must be 40 × 3 = 120 and the
    // comparison with 10 must be true.
    EXPECT_EQ(row[2], 40);
    EXPECT_EQ(row[3], 120);
    EXPECT_EQ(row[4], "泰安副食-100211");
    EXPECT_EQ(row[5], true);  // =C2>10
    EXPECT_EQ(row[6], "#DIV/0!");  // =1/0: an error reads as the spreadsheet shows it
    EXPECT_EQ(r["rows"][2][6], "#N/A");
    // Compared exactly, not within a tolerance: the stored result must arrive as the full double,
    // without rounding to displayed digits.
    EXPECT_EQ(r["rows"][2][3], 7.0 / 3);

    write_xls(path("locked.xls"), true);
    EXPECT_EQ(parse(path("locked.xls")),
              json({{"error", "解析失败: 工作簿已加密，请在表格程序中取消密码后另存再导入"}, {"ok", false}}));
}

TEST_F(TableImport, OverTheCapsIsAParseFailure) {
    // Two stored cells span A1:Z500, that is 26 × 500 = 13,000 cells against a cap of 1000. The
    // area is what counts, since the answer would have to fill the gaps.
    write_xlsx(path("wide.xlsx"), {{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="500"><c r="Z500"><v>2</v></c></row>)"}});
    write("big.csv", std::string(2000, 'x'));
    formats::ReadLimits limits;
    limits.max_cells = 1000;
    limits.max_csv_bytes = 1000;
    EXPECT_EQ(import_file(path("wide.xlsx"), limits),
              json::parse(R"({"error": "解析失败: 工作表使用区域超过 1000 个单元格上限", "ok": false})"));
    EXPECT_EQ(import_file(path("big.csv"), limits),
              json::parse(R"({"error": "解析失败: CSV 文件超过 1000 字节 上限", "ok": false})"));
}

TEST_F(TableImport, CsvRecordsAndFieldConversion) {
    // The literal is split after \xBF because the "a" would extend the hex escape. CRLF, LF and a
    // lone CR each end a record, but a line break inside quotes does not. The empty line, " , "
    // and ",," are dropped as blank records. Of the rest, 007 becomes 7, the quoted 1,5 stays
    // text, nan becomes null, and the last record needs no line end.
    write("t.csv", "\xEF\xBB\xBF" "a, 12 ,x\r\n007,\"1,5\",\"say \"\"hi\"\"\"\r\n\r\n , ,\n,,\n\"line\nbreak\",nan,-0\r3.50,1e3,+7");
    EXPECT_EQ(parse(path("t.csv")), json::parse(R"({"fileName": "t.csv", "ok": true, "rows": [
        ["a", 12, "x"], [7, "1,5", "say \"hi\""], ["line\nbreak", null, 0], [3.5, 1000.0, 7]]})"));
    write("blank.csv", "\n , \n,,,\n");
    EXPECT_EQ(parse(path("blank.csv")), json::parse(R"({"error": "表格为空", "ok": false})"));
    // These bytes are not valid UTF-8. The file is refused with the number of the record, counted
    // from 1, instead of being guessed at in another encoding.
    write("gbk.csv", "\xC3\xFB\xB3\xC6,1\n");
    EXPECT_EQ(parse(path("gbk.csv")), json::parse(R"({"error": "解析失败: 第 1 条记录不是有效的 UTF-8 文本", "ok": false})"));
}

// The answer is written as the rows are read; it must be the very text the answer's value
// would be written as, so the page sees no difference.
TEST_F(TableImport, AnswerTextIsTheValuesOwnText) {
    // Covers what a hand-written JSON writer can get wrong: a tab, quotes, a backslash, a control
    // byte, a number too large for a double and non-ASCII text. The literal is split before "ctl"
    // because c is a hex digit.
    write("t.csv", "tab\there,\"say \"\"hi\"\" \\ \",\x01" "ctl,1.25,-3,1e400,中文 \n,,x\n , \n");
    // A file name that is not valid UTF-8 cannot go into JSON as it is; the answer shows U+FFFD
    // for the bad byte, while the file is still opened by its real name.
    write("\xFF名.csv", "a\n");
    write_xls(path("old.xls"));
    write_xlsx(path("new.xlsx"), {{"S", R"(<row r="2"><c r="B2" t="inlineStr"><is><t>"引号"</t></is></c><c r="C2"><v>0.1</v></c></row>)"}});
    // Cells whose text needs escaping, numbers beyond the integers, a date, a truth value.
    write_xlsx(path("escapes.xlsx"), {{"S",
        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>tab&#9;"q" \ _x0001_</t></is></c><c r="B1"><v>1e20</v></c>)"
        R"(<c r="C1"><v>-0</v></c><c r="D1"><v>1e300</v></c><c r="E1" s="1"><v>45292.25</v></c><c r="F1" t="b"><v>1</v></c>)"
        R"(<c r="G1"><v>-9007199254740993</v></c><c r="H1" t="s"><v>0</v></c></row>)"}}, {"<t>共享 </t>"});
    write("blank.csv", ",\n");
    for (const char* name : {"t.csv", "\xFF名.csv", "old.xls", "new.xlsx", "escapes.xlsx", "blank.csv", "missing.csv"}) {
        SCOPED_TRACE(name);
        platform::FakeDialogs none;
        std::string text = records::import_parse_file(none, path(name)).text;
        // Parsing and writing again gives the same text just when key order, spacing, escapes and
        // number forms already match the ordinary writer. The blank and the missing file put error
        // answers through the same check.
        EXPECT_EQ(text, core::to_json_text(json::parse(text)));
    }
    EXPECT_EQ(import_file(path("t.csv"), {}), (json{{"fileName", "t.csv"}, {"ok", true}, {"rows", json::parse(R"([
        ["tab\there", "say \"hi\" \\ ", "\u0001ctl", 1.25, -3, null, "中文 "], ["", "", "x"]])")}}));
    EXPECT_EQ(import_file(path("\xFF名.csv"), {})["fileName"], "\xEF\xBF\xBD名.csv");
    // -9007199254740993 lies one beyond -2^53 and has no double of its own, so it arrives as
    // -9007199254740992. The escape _x0001_ is decoded to the control character.
    EXPECT_EQ(import_file(path("escapes.xlsx"), {})["rows"], json::parse(R"([
        ["tab\t\"q\" \\ \u0001", 1e20, 0, 1e300, "45292.25", true, -9007199254740992, "共享 "]])"));
}

// A sheet whose rows as JSON outgrow the room first made for them (packed, they take a few
// kilobytes) is answered as the tree of its values written whole.
TEST_F(TableImport, ALongSheetAnswersAsTheTreeWrittenWhole) {
    const std::string wide(300, 'w');  // shared: a few bytes a cell packed, 300 in the answer
    std::string cells;
    json rows = json::array();
    for (int r = 1; r <= 20000; ++r) {
        const std::string n = std::to_string(r);
        cells += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\"><v>" + n +
                 ".25</v></c><c r=\"C" + n + "\" t=\"inlineStr\"><is><t>客户 \"" + n + "\"\\</t></is></c><c r=\"D" + n +
                 "\" t=\"s\"><v>" + std::to_string(r % 2) + "</v></c><c r=\"E" + n + "\"><v>-" + n + "e20</v></c></row>";
        // Must mirror the XML above cell by cell: odd rows show shared string 1 and even rows
        // string 0, and the &#9; in string 1 is the \t here.
        rows.push_back({r, r + 0.25, "客户 \"" + n + "\"\\", r % 2 ? "乙\t" + wide : "甲" + wide, -r * 1e20});
    }
    write_xlsx(path("long.xlsx"), {{"S", cells}}, {"<t>甲" + wide + "</t>", "<t>乙&#9;" + wide + "</t>"});
    platform::FakeDialogs none;
    const std::string text = records::import_parse_file(none, path("long.xlsx")).text;
    // Checks the premise of the test. If the file were no longer small beside its answer, the
    // growth would not be exercised and the comparison below would prove little.
    ASSERT_GT(text.size(), 4 * std::filesystem::file_size(path("long.xlsx")));  // past the first room made
    EXPECT_EQ(text, core::to_json_text(json{{"fileName", "long.xlsx"}, {"ok", true}, {"rows", rows}}));
}

// Rows are written into the answer as the sheet is read; whatever order the cells are stored
// in and however the used area grows, the answer is the one the whole sheet gives.
TEST_F(TableImport, StreamedRowsAnswerAsTheWholeSheet) {
    std::string stairs, stairs_rows;  // every row one column further right: too many widenings
    for (int r = 1; r <= 12; ++r) {
        // Row r has its one value in column r, from A1 to L12, so each row after the first widens
        // the used area by one column.
        std::string ref = std::string(1, char('A' + r - 1)) + std::to_string(r);
        stairs += "<row r=\"" + std::to_string(r) + "\"><c r=\"" + ref + "\"><v>" + std::to_string(r) + "</v></c></row>";
        std::string row;
        // The expected row has all 12 columns, with the number on the diagonal and "" elsewhere;
        // rows read early must be filled up to the final width.
        for (int c = 1; c <= 12; ++c) row += std::string(c > 1 ? "," : "") + (c == r ? std::to_string(r) : "\"\"");
        stairs_rows += std::string(r > 1 ? "," : "") + "[" + row + "]";
    }
    // answer_rows is literal JSON. Blank rows are left out of it but still count for the width:
    // with spaces in A1 and D1, 5 in B2 and an empty text in E3, the answer is one row of five
    // columns.
    struct Case {
        const char* name;
        std::string rows;
        std::string answer_rows;
    } cases[] = {
        {"a later row reaches right", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c><c r="C2" t="s"><v>0</v></c></row>)",
         R"([[1,"",""],[2,"","共享"]])"},
        {"a later row reaches left", R"(<row r="1"><c r="C1"><v>1</v></c></row><row r="2"><c r="A2" t="b"><v>1</v></c></row>)",
         R"([["","",1],[true,"",""]])"},
        {"a blank row sets the width", R"(<row r="1"><c r="A1" t="inlineStr"><is><t> </t></is></c><c r="D1" t="inlineStr"><is><t>  </t></is></c></row>)"
                                       R"(<row r="2"><c r="B2"><v>5</v></c></row><row r="3"><c r="E3" t="inlineStr"><is><t/></is></c></row>)",
         R"([["",5,"","",""]])"},
        {"both sides, then more rows", R"(<row r="1"><c r="B1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c><c r="D2"><v>3</v></c></row>)"
                                       R"(<row r="3"><c r="C3"><v>4.5</v></c></row>)",
         R"([["",1,"",""],[2,"","",3],["","",4.5,""]])"},
        {"rows stored upside down", R"(<row r="3"><c r="A3"><v>3</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>)",
         R"([["",2],[3,""]])"},
        {"a later cell wins", R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>9</v></c><c r="A1"><v>2</v></c></row>)", R"([[2,9]])"},
        {"too many widenings", stairs, "[" + stairs_rows + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_xlsx(path("s.xlsx"), {{"S", c.rows}}, {"<t>共享</t>"});
        platform::FakeDialogs none;
        std::string text = records::import_parse_file(none, path("s.xlsx")).text;
        // Compared as text, since parsing would hide differences in key order, spacing or number
        // form.
        EXPECT_EQ(text, R"({"fileName":"s.xlsx","ok":true,"rows":)" + c.answer_rows + "}");
    }
    // Widened rows past the cell cap are not written: the whole sheet's read refuses the area.
    std::string tall;
    // The 400 rows of one cell stay under the cap of 1000. Row 401 then reaches column Z and makes
    // the area 401 × 26 = 10,426 cells, so the refusal has to come after rows were already read.
    for (int r = 1; r <= 400; ++r) tall += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>1</v></c></row>";
    write_xlsx(path("tall.xlsx"), {{"S", tall + R"(<row r="401"><c r="Z401"><v>2</v></c></row>)"}});
    formats::ReadLimits limits;
    limits.max_cells = 1000;
    EXPECT_EQ(import_file(path("tall.xlsx"), limits),
              json::parse(R"({"error": "解析失败: 工作表使用区域超过 1000 个单元格上限", "ok": false})"));
}

// A file is parsed off the main executor: a command sent while a large file is being read
// answers before the import does.
TEST_F(TableImport, OtherCommandsAnswerWhileAFileIsRead) {
    {
        // The inner block closes the stream, so the whole file is written before the import
        // starts.
        std::ofstream out(path("large.csv"), std::ios::binary);
        for (int i = 0; i < 400000; ++i) out << "经销商" << i << ",100211," << i << ".25,备注文字\n";
    }
    // Shared with the reply callback, so the promise outlives this function if an ASSERT returns
    // before the import has answered.
    auto import_answer = std::make_shared<std::promise<CallResult>>();
    auto imported = import_answer->get_future();
    h->dispatcher->invoke("import_parse_file", {{"filePath", path("large.csv")}},
                          std::make_shared<core::Reply>([import_answer](bool resolved, std::string text) {
                              // A promise takes one value and throws on a second, so a command
                              // that replied twice would not go unnoticed here.
                              import_answer->set_value(CallResult{resolved, std::move(text)});
                          }));
    EXPECT_EQ(call("db_get_all")["ok"], true);
    // A wait of zero seconds just polls. The file must be large enough that reading it outlasts
    // the call above; if this fails on a fast machine, more lines are needed.
    EXPECT_NE(imported.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the import answered first: the read proves nothing, or it held the executor";
    ASSERT_EQ(imported.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const CallResult r = imported.get();
    ASSERT_TRUE(r.resolved) << r.text;
    const json v = json::parse(r.text);
    ASSERT_EQ(v["ok"], true);
    EXPECT_EQ(v["rows"].size(), 400000u);
    EXPECT_EQ(v["rows"][399999], json::array({"经销商399999", 100211, 399999.25, "备注文字"}));
}

// Fields are trimmed to decide whether they are numbers, but text keeps its spaces: " 12 " gives
// 12 and " abc " stays as it is. Infinities, NaN and overflow become null because JSON has no such
// numbers. Grouped digits, hex, full-width digits and unfinished exponents stay text.
TEST(CsvField, ConversionTable) {
    struct Case {
        const char* field;
        json value;
    } cases[] = {
        {"", ""},           {"   ", ""},          {"\u3000", ""},        {" 12 ", 12},         {"-0", 0},
        {"+7", 7},          {"007", 7},           {"3.50", 3.5},         {"1e3", 1000.0},      {"5.", 5.0},
        {".5", 0.5},        {"-1.5E-2", -0.015},  {"1e400", nullptr},    {"inf", nullptr},     {"-Infinity", nullptr},
        {"NaN", nullptr},   {" abc ", " abc "},   {"1,000", "1,000"},    {"0x10", "0x10"},     {"5 箱", "5 箱"},
        {"-", "-"},         {".", "."},           {"１２", "１２"},      {"1e", "1e"},         {"+-1", "+-1"},
        {"infinit", "infinit"},
    };
    for (const auto& c : cases) EXPECT_EQ(records::csv_field_to_json(c.field), c.value) << c.field;
    json big = records::csv_field_to_json("12345678901234567890");
    // Checked separately because JSON values compare equal across integer and float. The number
    // exceeds the signed 64-bit range and becomes a double, although it would fit an unsigned one;
    // INT64_MAX below keeps its exact value.
    EXPECT_TRUE(big.is_number_float());
    EXPECT_EQ(big.get<double>(), 12345678901234567890.0);
    EXPECT_EQ(records::csv_field_to_json("9223372036854775807"), INT64_MAX);
}

}  // namespace
}  // namespace quorin::test
