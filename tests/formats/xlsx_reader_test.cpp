/*
 * Checks the xlsx reader by writing small workbooks into a temporary directory and reading them
 * back through XlsxWorkbook. Most tests build the XML parts by hand with write_xlsx or write_zip,
 * so that one oddity stands alone; one lets libxlsxwriter produce the file. A sheet is read either
 * whole, as a Sheet compared by expect_cells, or row by row into a RowSink, and the two ways are
 * held to the same rows and the same caps. Failures are judged by their FormatError text through
 * error_of. The number format and number text helpers are tested directly, without a file.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <fstream>
#include <functional>

#include "formats/number_format.hpp"
#include "formats/sheet.hpp"
#include "formats/xlsx_reader.hpp"
#include "formats/xlsx_fixture.hpp"
#include "support/harness.hpp"

namespace quorin::formats {
namespace {

using test::FixtureSheet;
using test::write_xlsx;
using test::write_zip;

// One expected cell. The row and column count from the top left of the used area, as Sheet::at
// does, not from A1. Cells are listed with positional braces, so the field order matters: text
// comes before number, and a number cell has to spell out "" first. A boolean is expected as
// number 1 or 0, and the date flag defaults to false.
struct Expect {
    std::size_t row, col;
    CellKind kind;
    std::string text;
    double number = 0;
    bool date = false;
};

// Compares all four properties of each cell, so a number cell that also carries stray text, or a
// text cell with a leftover number, fails too. Numbers are compared exactly; the values used here
// survive the trip through decimal text unchanged.
void expect_cells(const Sheet& s, const std::vector<Expect>& cells) {
    for (const auto& e : cells) {
        SCOPED_TRACE("cell " + std::to_string(e.row) + "," + std::to_string(e.col));
        Cell c = s.at(e.row, e.col);
        EXPECT_EQ(c.kind, e.kind);
        EXPECT_EQ(std::string(c.text), e.text);
        EXPECT_EQ(c.number, e.number);
        EXPECT_EQ(c.is_date(), e.date);
    }
}

// Runs f and returns the message of the FormatError it throws. Other exception types are not
// caught and fail the test by themselves. When nothing is thrown, the marker text comes back, so a
// comparison with an expected message fails and shows why.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const FormatError& e) {
        return e.what();
    }
    return "(no error)";
}

// googletest builds a new fixture object for each TEST_F, so dir is made anew every time and tests
// can reuse file names such as wide.xlsx without meeting each other's files.
class XlsxReader : public ::testing::Test {
protected:
    test::TempDataDir dir;
    // Only joins the path; the file exists once a test has written it.
    std::filesystem::path file(const std::string& name) const { return dir.root() / name; }
};

// The first value stands in B3 and the last row with one is 7, so the area is B3:F7. Row 1 has
// only styles, row 4 has no cells, and in row 8 one cell has no value element and the other an
// empty one; none of these may stretch the area. E5 before D5 and F7 before C7 also show that a
// whole-sheet read places cells by reference, not by their order in the XML.
TEST_F(XlsxReader, UsedAreaCoversValueCellsOnlyAndEveryCellType) {
    std::string rows =
        R"(<row r="1"><c r="A1" s="3"/><c r="H1" s="1"/></row>)"  // style only: no value
        R"(<row r="3"><c r="B3" t="s"><v>0</v></c><c r="C3"><v>12.5</v></c><c r="D3" t="b"><v>1</v></c><c r="E3" t="b"><v>0</v></c></row>)"
        R"(<row r="4" spans="2:6"/>)"
        R"(<row r="5"><c r="C5" t="inlineStr"><is><t xml:space="preserve">  inline </t></is></c><c r="E5" t="e"><v>#N/A</v></c>)"
        R"(<c r="D5" t="inlineStr"><is><r><rPr><b/></rPr><t>内</t></r><r><t xml:space="preserve"> 联</t></r><rPh sb="0" eb="1"><t>ナイ</t></rPh></is></c></row>)"
        R"(<row r="6"><c r="B6" t="str"><f>A1&amp;"x"</f><v>公式 &lt;结果&gt;</v></c><c r="D6" t="d"><v>2024-01-01T00:00:00</v></c>)"
        R"(<c r="E6"><f>1/0</f></c></row>)"  // a formula without a cached result holds nothing
        R"(<row r="7"><c r="F7" t="s"><v>1</v></c><c r="C7" t="s"><v>2</v></c></row>)"
        R"(<row r="8"><c r="B8" t="s"/><c r="C8" t="n"><v></v></c></row>)";
    // Item 1 joins its rich text runs and must leave out the phonetic text in rPh. Item 2 covers
    // _xHHHH_ escapes: _x000D_ and _x000A_ become CR and LF, while _x005F_ becomes an underscore.
    // That underscore must not start a second decoding with the x0041_ behind it, so the result
    // keeps a literal _x0041_ instead of turning into A.
    std::vector<std::string> shared = {
        "<t>名称</t>",
        R"(<r><rPr><b/><sz val="11"/></rPr><t>粗</t></r><r><t xml:space="preserve"> 体</t></r><rPh sb="0" eb="1"><t>ピン</t></rPh><phoneticPr fontId="1"/>)",
        "<t>a_x000D__x000A_b_x005F_x0041_</t>",
    };
    write_xlsx(file("a.xlsx"), {{"数据", rows}}, shared);

    XlsxWorkbook book(file("a.xlsx"));
    ASSERT_EQ(book.sheet_names(), std::vector<std::string>{"数据"});
    Sheet s = book.read_sheet(0);
    EXPECT_EQ(s.name(), "数据");
    EXPECT_EQ(s.top(), 2u);   // row 3
    EXPECT_EQ(s.left(), 1u);  // column B
    EXPECT_EQ(s.rows(), 5u);  // rows 3..7
    EXPECT_EQ(s.cols(), 5u);  // B..F
    // Offsets are taken from B3, so {2, 3} is E5 and {4, 4} is F7. The t="d" cell keeps its text
    // under the kind iso_date, and is_date() is expected to be false for it: that flag goes with
    // numbers shown in a date format.
    expect_cells(s, {
                        {0, 0, CellKind::text, "名称"},
                        {0, 1, CellKind::number, "", 12.5},
                        {0, 2, CellKind::boolean, "", 1},
                        {0, 3, CellKind::boolean, "", 0},
                        {1, 0, CellKind::empty, ""},
                        {2, 1, CellKind::text, "  inline "},
                        {2, 2, CellKind::text, "内 联"},
                        {2, 3, CellKind::error, "#N/A"},
                        {3, 0, CellKind::text, "公式 <结果>"},
                        {3, 2, CellKind::iso_date, "2024-01-01T00:00:00"},
                        {3, 3, CellKind::empty, ""},
                        {4, 4, CellKind::text, "粗 体"},
                        {4, 1, CellKind::text, "a\r\nb_x0041_"},
                    });
    EXPECT_EQ(s.at(99, 0).kind, CellKind::empty);  // outside the area
}

// A row without r comes after the row before it, and a cell without r stands one column right of
// the cell before it. An inline string with an empty t is still a text value, unlike a cell with
// no value at all, so B1 is expected as text rather than empty.
TEST_F(XlsxReader, EmptyTextIsAValueAndRowsOrCellsWithoutReferencesFollowOn) {
    std::string rows =
        R"(<row><c><v>1</v></c><c t="inlineStr"><is><t/></is></c></row>)"  // row 1: A1, B1
        R"(<row><c r="C2"><v>2</v></c><c><v>3</v></c></row>)";              // row 2: C2, D2
    write_xlsx(file("b.xlsx"), {{"S", rows}});
    XlsxWorkbook book(file("b.xlsx"));
    Sheet s = book.read_sheet(0);
    EXPECT_EQ(s.top(), 0u);
    EXPECT_EQ(s.left(), 0u);
    ASSERT_EQ(s.rows(), 2u);
    ASSERT_EQ(s.cols(), 4u);
    // The area is A1:D2, four columns wide only because of the unreferenced cell after C2, which
    // lands in D2.
    expect_cells(s, {{0, 0, CellKind::number, "", 1},
                     {0, 1, CellKind::text, ""},
                     {1, 2, CellKind::number, "", 2},
                     {1, 3, CellKind::number, "", 3}});
}

// The workbook part lies at /book/main.xml, so it can be found only through _rels/.rels and not by
// its customary path. The targets cover three forms: absolute from the package root, relative to
// the folder of the workbook part, and relative with a .. step. The chart sheet has no cell table
// and must not be listed.
TEST_F(XlsxReader, SheetsComeInWorkbookOrderThroughRelationships) {
    const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    // The elements carry the prefix x: here, while the other fixtures use the default namespace,
    // so the reader has to match names whatever their prefix. The relationship attribute is
    // likewise written rel:id instead of the usual r:id.
    auto sheet = [&](const std::string& value) {
        return R"(<x:worksheet xmlns:x=")" + main + R"("><x:sheetData><x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>)" + value +
               "</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>";
    };
    write_zip(file("order.xlsx"),
              {{"_rels/.rels", R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type=")" +
                                   ns + R"(/officeDocument" Target="/book/main.xml"/></Relationships>)"},
               {"book/main.xml", R"(<x:workbook xmlns:x=")" + main + R"(" xmlns:rel=")" + ns +
                                     R"("><x:sheets><x:sheet name="汇总" sheetId="1" rel:id="rId9"/><x:sheet name="图表" sheetId="2" rel:id="rId2"/>)"
                                     R"(<x:sheet name="明细 &amp; 备注" sheetId="3" rel:id="rId1"/></x:sheets></x:workbook>)"},
               {"book/_rels/main.xml.rels", R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                                            R"(<Relationship Id="rId1" Type=")" + ns + R"(/worksheet" Target="/book/sheets/a.xml"/>)"
                                            R"(<Relationship Id="rId2" Type=")" + ns + R"(/chartsheet" Target="charts/c.xml"/>)"
                                            R"(<Relationship Id="rId9" Type=")" + ns + R"(/worksheet" Target="sheets/../sheets/z.xml"/>)"
                                            R"(</Relationships>)"},
               {"book/sheets/a.xml", sheet("first part")},
               {"book/sheets/z.xml", sheet("last part")}});
    XlsxWorkbook book(file("order.xlsx"));
    // Leaving out the chart sheet shifts the indices: index 1 is the third sheet entry. Index 0
    // goes through rId9 to z.xml, which holds "last part", although a.xml comes first among the
    // parts.
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"汇总", "明细 & 备注"}));
    EXPECT_EQ(book.read_sheet(0).at(0, 0).text, "last part");
    EXPECT_EQ(book.read_sheet(1).at(0, 0).text, "first part");
    // Two sheets are listed, so index 2 is past the end and must give a FormatError.
    EXPECT_NE(error_of([&] { book.read_sheet(2); }), "(no error)");
}

TEST_F(XlsxReader, NumbersShownWithDateFormatsAreMarkedAsDates) {
    // Styles of the fixture: 0 General, 1 built-in date, 2 custom date, 3 percent, 4 [h]:mm, 5 scientific.
    std::string rows = R"(<row r="1"><c r="A1"><v>45292</v></c><c r="B1" s="1"><v>45292</v></c><c r="C1" s="2"><v>45292.5</v></c>)"
                       R"(<c r="D1" s="3"><v>0.5</v></c><c r="E1" s="4"><v>1.25</v></c><c r="F1" s="5"><v>12000</v></c><c r="G1" s="99"><v>7</v></c></row>)";
    write_xlsx(file("d.xlsx"), {{"S", rows}});
    XlsxWorkbook book(file("d.xlsx"));
    Sheet s = book.read_sheet(0);
    // The elapsed time in E1 counts as a date, while percent and scientific formats do not. G1
    // names style 99 where the fixture defines six (0 to 5); such a cell is read as a plain number
    // instead of failing the sheet.
    expect_cells(s, {{0, 0, CellKind::number, "", 45292, false},
                     {0, 1, CellKind::number, "", 45292, true},
                     {0, 2, CellKind::number, "", 45292.5, true},
                     {0, 3, CellKind::number, "", 0.5, false},
                     {0, 4, CellKind::number, "", 1.25, true},
                     {0, 5, CellKind::number, "", 12000, false},
                     {0, 6, CellKind::number, "", 7, false}});
}

// Letters such as d, m, y and h mark a date only where they act as codes. Quoted text, a character
// after a backslash, a colour in brackets and a locale tag must be passed over, so "\"day\"0" and
// "[Red]0.0" are numbers. Brackets cannot be skipped blindly, though: [h] and [mm] are elapsed
// time and do count.
TEST(NumberFormat, DateCodesAreToldFromNumberCodes) {
    struct Case {
        const char* code;
        bool date;
    } cases[] = {
        {"General", false},          {"0.00", false},           {"0%", false},
        {"0.00E+00", false},         {"#,##0.00_);(#,##0.00)", false},
        {"\"day\"0", false},         {"[Red]0.0", false},       {"[$-804]General", false},
        {"\\d0", false},             {"@", false},
        {"yyyy/m/d", true},          {"m/d/yy h:mm", true},     {"[h]:mm:ss", true},
        {"[$-F800]dddd, mmmm dd, yyyy", true},                  {"yyyy\"年\"m\"月\"", true},
        {"[mm]", true},              {"hh:mm AM/PM", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_date_format_code(c.code), c.date) << c.code;
    // The ids sit at the edges of the built-in date ranges, with the nearest ids outside them on
    // the next line: 22 is a date and 23 is not, 36 is and 37 is not, 58 is and 59 is not.
    for (int id : {14, 15, 22, 27, 36, 45, 47, 50, 58}) EXPECT_TRUE(is_builtin_date_format(id)) << id;
    for (int id : {0, 1, 9, 10, 11, 23, 37, 44, 49, 59}) EXPECT_FALSE(is_builtin_date_format(id)) << id;
}

// The text never takes an exponent, however large or small the value: 1e21 is written out with all
// its zeros. It has no more digits than the double needs, so 0.1 stays 0.1, and negative zero
// loses its sign.
TEST(PlainNumberText, ShortestFixedNotation) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{45292, "45292"}, {45292.5, "45292.5"}, {0.1, "0.1"},       {-0.0, "0"},
                 {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-3.25, "-3.25"}};
    for (const auto& c : cases) EXPECT_EQ(plain_number_text(c.v), c.text) << c.text;
}

TEST_F(XlsxReader, ReadsAWorkbookWrittenBySpreadsheetSoftware) {
    std::string path = file("w.xlsx").string();
    lxw_workbook* wb = workbook_new(path.c_str());
    // This sheet gets no cells, so it must still be listed by name and read as an empty Sheet.
    lxw_worksheet* first = workbook_add_worksheet(wb, "空表");
    (void)first;
    lxw_worksheet* ws = workbook_add_worksheet(wb, "订单");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* pct = workbook_add_format(wb);
    format_set_num_format(pct, "0%");
    // libxlsxwriter counts rows and columns from 0, so (1, 1) is B2. The cells span rows 1 to 4
    // and columns 1 to 3, which gives the four by three area with top and left at 1 expected
    // below.
    worksheet_write_string(ws, 1, 1, "客户", nullptr);
    worksheet_write_number(ws, 1, 2, 3, nullptr);
    // Noon on 2024-01-01 is serial 45292.5: 45292 for the day and a half for the time.
    lxw_datetime dt = {2024, 1, 1, 12, 0, 0};
    worksheet_write_datetime(ws, 2, 1, &dt, date);
    worksheet_write_number(ws, 2, 2, 0.5, pct);
    worksheet_write_boolean(ws, 3, 1, 1, nullptr);
    // The last argument is the result stored beside the formula; C2 holds 3, so 6 agrees with it.
    worksheet_write_formula_num(ws, 3, 2, "=C2*2", nullptr, 6);
    worksheet_write_string(ws, 4, 3, "客户", nullptr);  // the same shared string again
    // Closing is what writes the file, so it has to come before the reader opens the path. It also
    // frees the workbook with its sheets and formats, so wb, ws, date and pct must not be used
    // after it.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    XlsxWorkbook book(path);
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"空表", "订单"}));
    EXPECT_TRUE(book.read_sheet(0).empty());
    Sheet s = book.read_sheet(1);
    EXPECT_EQ(s.top(), 1u);
    EXPECT_EQ(s.left(), 1u);
    EXPECT_EQ(s.rows(), 4u);
    EXPECT_EQ(s.cols(), 3u);
    expect_cells(s, {{0, 0, CellKind::text, "客户"},
                     {0, 1, CellKind::number, "", 3},
                     {1, 0, CellKind::number, "", 45292.5, true},
                     {1, 1, CellKind::number, "", 0.5, false},
                     {2, 0, CellKind::boolean, "", 1},
                     {2, 1, CellKind::number, "", 6},
                     {3, 2, CellKind::text, "客户"}});
}

TEST_F(XlsxReader, LargeSheetReadAcrossBufferBoundaries) {
    // Several hundred kilobytes of XML in the sheet and in the shared strings, so tags,
    // entities and CDATA straddle the scanner's refills.
    std::string rows;
    std::vector<std::string> shared;
    const int n = 6000;
    for (int r = 1; r <= n; ++r) {
        std::string i = std::to_string(r);
        // Row 1 decodes to 名&AB<1> in A (named, hexadecimal and decimal references), 1.25 in B,
        // x&y<1> in C (CDATA kept as it stands) and shared string 0 in D. The growing row numbers
        // shift the byte offsets, so different pieces of the markup fall on a buffer edge.
        rows += R"(<row r=")" + i + R"("><c r="A)" + i + R"(" t="inlineStr"><is><t>名&amp;&#x41;&#66;&lt;)" + i + R"(&gt;</t></is></c>)" +
                R"(<c r="B)" + i + R"("><v>)" + i + R"(.25</v></c><c r="C)" + i + R"(" t="str"><v><![CDATA[x&y<)" + i +
                R"(>]]></v></c><c r="D)" + i + R"(" t="s"><v>)" + std::to_string(r - 1) + R"(</v></c><!-- note --></row>)";
        shared.push_back(R"(<r><rPr><b/></rPr><t>第)" + i + R"(</t></r><r><t xml:space="preserve"> &amp; 行</t></r><rPh sb="0" eb="1"><t>ダイ</t></rPh>)");
    }
    write_xlsx(file("big.xlsx"), {{"S", rows}}, shared);
    XlsxWorkbook book(file("big.xlsx"));
    Sheet s = book.read_sheet(0);
    ASSERT_EQ(s.rows(), std::size_t(n));
    ASSERT_EQ(s.cols(), 4u);
    // ASSERT stops at the first wrong row; one slip would otherwise report thousands of failures.
    // The .25 fractions are exact in binary, so the numbers can be compared with ==.
    for (int r = 0; r < n; ++r) {
        std::string i = std::to_string(r + 1);
        ASSERT_EQ(s.at(r, 0).text, "名&AB<" + i + ">") << r;
        ASSERT_EQ(s.at(r, 1).number, (r + 1) + 0.25) << r;
        ASSERT_EQ(s.at(r, 2).text, "x&y<" + i + ">") << r;
        ASSERT_EQ(s.at(r, 3).text, "第" + i + " & 行") << r;
    }
}

TEST_F(XlsxReader, CellsPastManyBlocksLandInPlaceAndALaterCellWins) {
    // More cells than the reader gathers in one block; the last row comes back to the top
    // left corner and replaces what stood there.
    std::string rows;
    const int n = 60000;
    // Row r holds r in B and -r in C, 120,000 cells in all, so any cell that lands in the wrong
    // place shows by its value.
    for (int r = 1; r <= n; ++r) {
        std::string i = std::to_string(r);
        rows += R"(<row r=")" + i + R"("><c r="B)" + i + R"("><v>)" + i + R"(</v></c><c r="C)" + i + R"("><v>-)" + i +
                R"(</v></c></row>)";
    }
    rows += R"(<row r="1"><c r="B1"><v>7.5</v></c></row>)";
    write_xlsx(file("blocks.xlsx"), {{"S", rows}});
    XlsxWorkbook book(file("blocks.xlsx"));
    Sheet s = book.read_sheet(0);
    ASSERT_EQ(s.rows(), std::size_t(n));
    ASSERT_EQ(s.cols(), 2u);
    EXPECT_EQ(s.left(), 1u);
    // The late B1 replaces 1 by 7.5, while C1 keeps its -1: the repeated row replaces only the
    // cell it names, not the whole row. The loop below therefore starts at the second row.
    EXPECT_EQ(s.at(0, 0).number, 7.5);
    EXPECT_EQ(s.at(0, 1).number, -1);
    for (int r = 1; r < n; ++r) {
        ASSERT_EQ(s.at(r, 0).number, r + 1) << r;
        ASSERT_EQ(s.at(r, 1).number, -(r + 1)) << r;
    }
}

// Rows as a sink sees them, each cell as "col:kind:text:number[:date]".
struct RecordedRows final : RowSink {
    // Turns the row into one owned string, so two sinks can be compared after their reads are
    // over. The return value tells the reader whether to go on: with stop_after at 1, the first
    // call leaves one line, 1 < 1 is false, and the read ends there.
    bool row(std::uint32_t r, std::span<const PlacedCell> cells) override {
        std::string line = std::to_string(r) + "|";
        for (const PlacedCell& p : cells) {
            line += std::to_string(p.col) + ":" + std::to_string(int(p.cell.kind)) + ":" + std::string(p.cell.text) + ":" +
                    plain_number_text(p.cell.number) + (p.cell.is_date() ? ":date" : "") + " ";
        }
        rows.push_back(line);
        return rows.size() < stop_after;
    }
    std::vector<std::string> rows;
    // The largest size_t, so by default the sink never asks to stop.
    std::size_t stop_after = std::size_t(-1);
};

// Streaming works only while each cell lies after the one before it, by row and then by column,
// since a row handed to the sink cannot be taken back. Gaps, a row split over two elements and a
// cell that names a later row than its element all keep that order. Going back up, going left or
// writing a cell twice breaks it, and read_rows answers false.
TEST_F(XlsxReader, RowsStreamWhenStoredInOrderAndStopOtherwise) {
    struct Case {
        const char* name;
        std::string rows;
        bool in_order;
    } cases[] = {
        {"every kind", R"(<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" s="1"><v>45292</v></c><c r="D2" t="b"><v>1</v></c>)"
                       R"(<c r="E2" t="inlineStr"><is><r><t>内</t></r><r><t>联</t></r></is></c><c r="F2" t="e"><v>#N/A</v></c>)"
                       R"(<c r="G2" t="d"><v>2024-01-01</v></c><c r="H2" t="str"><v>公式</v></c><c r="I2" s="3"/></row>)"
                       R"(<row r="3" spans="1:3"/><row r="5"><c r="A5"><v>-2.5</v></c><c r="J5" t="inlineStr"><is><t/></is></c></row>)",
         true},
        {"no references", R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c r="C2"><v>3</v></c><c><v>4</v></c></row>)", true},
        {"one row in two elements", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1"><c r="B1"><v>2</v></c></row>)", true},
        {"cells of a later row", R"(<row r="1"><c r="A1"><v>1</v></c><c r="B4"><v>2</v></c></row>)", true},
        {"a row above one read", R"(<row r="3"><c r="A3"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>)", false},
        {"a cell left of one read", R"(<row r="1"><c r="C1"><v>1</v></c><c r="B1"><v>2</v></c></row>)", false},
        {"a cell written twice", R"(<row r="1"><c r="A1"><v>1</v></c><c r="A1"><v>2</v></c></row>)", false},
        {"cells of an earlier row", R"(<row r="2"><c r="A2"><v>1</v></c><c r="B1"><v>2</v></c></row>)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_xlsx(file("rows.xlsx"), {{"S", c.rows}}, {"<t>共享</t>"});
        XlsxWorkbook book(file("rows.xlsx"));
        RecordedRows streamed, whole;
        // When the answer is false, the sink may already hold rows from before the break, so
        // streamed is compared only for the cases in order. The whole read must succeed for every
        // case, which makes it the fallback for a caller.
        EXPECT_EQ(book.read_rows(0, streamed), c.in_order);
        ASSERT_TRUE(emit_rows(book.read_sheet(0), whole));
        if (c.in_order) {
            EXPECT_EQ(streamed.rows, whole.rows);  // the same rows and cells as the sheet read whole
        }
    }
    // A sink that has seen enough stops the read.
    write_xlsx(file("three.xlsx"), {{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>)"
                                          R"(<row r="3"><c r="A3"><v>3</v></c></row>)"}});
    XlsxWorkbook three(file("three.xlsx"));
    RecordedRows first;
    first.stop_after = 1;
    // The answer is false here as well, though the rows are in order: a caller has to know whether
    // its own sink stopped the read or the order did.
    EXPECT_FALSE(three.read_rows(0, first));
    EXPECT_EQ(first.rows.size(), 1u);
}

// Each file passes one cap. many.xlsx holds 1,001 cells against 1,000. wide.xlsx holds only two,
// but A1 to Z1000 spans 26 * 1000 = 26,000. texts.xlsx has one shared string of 1,000 bytes, used
// by 40 cells; it passes 20,000 bytes only because the text counts for each cell that refers to
// it.
TEST_F(XlsxReader, StreamedRowsKeepTheCaps) {
    std::string many = R"(<row r="1">)";
    for (int i = 1; i <= 1001; ++i) many += "<c><v>" + std::to_string(i) + "</v></c>";
    many += "</row>";
    write_xlsx(file("many.xlsx"), {{"S", many}});
    write_xlsx(file("wide.xlsx"), {{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1000"><c r="Z1000"><v>2</v></c></row>)"}});
    std::string texts;
    for (int r = 1; r <= 40; ++r) texts += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
    write_xlsx(file("texts.xlsx"), {{"S", texts}}, {"<t>" + std::string(1000, 'a') + "</t>"});
    ReadLimits limits;
    limits.max_cells = 1000;
    limits.max_text_bytes = 20000;
    struct Case {
        const char* file;
        const char* error;
    } cases[] = {
        {"many.xlsx", "工作表超过 1000 个单元格上限"},
        {"wide.xlsx", "工作表使用区域超过 1000 个单元格上限"},
        {"texts.xlsx", "表格文本超过 20000 字节 上限"},
    };
    for (const auto& c : cases) {
        // One book serves both reads, so the whole read also shows that a streamed read broken off
        // by an error leaves the workbook usable.
        XlsxWorkbook book(file(c.file), limits);
        RecordedRows rows;
        EXPECT_EQ(error_of([&] { book.read_rows(0, rows); }), c.error) << c.file;
        EXPECT_EQ(error_of([&] { book.read_sheet(0); }), c.error) << c.file;
    }
}

TEST_F(XlsxReader, BrokenOrHostileFilesFailWithAReason) {
    // Swaps only the sheet part of a sound workbook, so the error can come from nothing but the
    // given XML.
    auto sheet_with = [&](const std::string& name, const std::string& sheet_xml) {
        auto parts = test::xlsx_parts({{"S", ""}});
        for (auto& [n, body] : parts) {
            if (n == "xl/worksheets/sheet1.xml") body = sheet_xml;
        }
        write_zip(file(name), parts);
        return file(name);
    };
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened below.
        std::ofstream(file("text.xlsx")) << "just some text, not a workbook";
        EXPECT_EQ(error_of([&] { open_workbook(file("text.xlsx")); }), "不是 xlsx 或 xls 工作簿");
        EXPECT_NE(error_of([&] { XlsxWorkbook b(file("text.xlsx")); }).find("不是有效的 xlsx 文件"), std::string::npos);
    }
    {
        write_zip(file("nowb.xlsx"), {{"hello.txt", "hi"}});
        EXPECT_EQ(error_of([&] { XlsxWorkbook b(file("nowb.xlsx")); }), "不是 xlsx 工作簿（缺少 xl/workbook.xml）");
    }
    std::string whole = test::fixture_sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
    // The two closing tags after the rows take 24 characters and </row> takes 6, so cutting 30
    // ends the text right after </c>, with the row and the cell table still open.
    std::string truncated = whole.substr(0, whole.size() - 30);
    // "ref" uses row 0, though rows start at 1. "column" uses XFE, one past XFD, the last column
    // of the format (16384). "shared" asks for item 5 in a workbook without shared strings.
    struct Case {
        const char* name;
        std::string xml;
        const char* error_part;
    } cases[] = {
        {"doctype", R"(<!DOCTYPE x [<!ENTITY a "aaaa">]><worksheet><sheetData/></worksheet>)", "不支持文档类型声明"},
        {"truncated", truncated, "文档不完整"},
        {"entity", R"(<worksheet><sheetData><row r="1"><c r="A1" t="str"><v>&bogus;</v></c></row></sheetData></worksheet>)", "未知实体"},
        {"ref", R"(<worksheet><sheetData><row r="1"><c r="A0"><v>1</v></c></row></sheetData></worksheet>)", "单元格引用无效"},
        {"column", R"(<worksheet><sheetData><row r="1"><c r="XFE1"><v>1</v></c></row></sheetData></worksheet>)", "单元格引用无效"},
        {"shared", R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>5</v></c></row></sheetData></worksheet>)", "共享字符串索引无效"},
    };
    for (const auto& c : cases) {
        auto path = sheet_with(std::string(c.name) + ".xlsx", c.xml);
        // Opening has to succeed even with a broken sheet, as it stands outside error_of: sheet
        // XML is parsed when the sheet is read.
        XlsxWorkbook book(path);
        std::string err = error_of([&] { book.read_sheet(0); });
        EXPECT_NE(err.find(c.error_part), std::string::npos) << c.name << ": " << err;
    }
}

TEST_F(XlsxReader, EveryTruncatedSheetIsRefused) {
    std::string whole = test::fixture_sheet_xml(
        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a&amp;b</t></is></c><c r="B1"><v>1.5</v></c></row>)"
        R"(<row r="2"><c r="A2" t="str"><v><![CDATA[x]]></v></c><!-- c --></row>)");
    auto parts = test::xlsx_parts({{"S", ""}});
    // Reading stops at the end of the cell table; what follows it is never looked at.
    const std::size_t table_end = whole.find("</sheetData>") + std::string("</sheetData>").size();
    // Tries every prefix from the empty part up to one character short of the end of </sheetData>.
    // Cuts therefore fall inside tags, attributes, an entity, CDATA and a comment, and each must
    // be refused instead of giving the cells read so far.
    for (std::size_t cut = 0; cut < table_end; ++cut) {
        for (auto& [n, body] : parts) {
            if (n == "xl/worksheets/sheet1.xml") body = whole.substr(0, cut);
        }
        write_zip(file("cut.xlsx"), parts);
        XlsxWorkbook book(file("cut.xlsx"));
        EXPECT_THROW(book.read_sheet(0), FormatError) << "cut at " << cut;
    }
    // The uncut sheet must read, or the loop above would prove nothing: a fixture broken in some
    // other way would throw at every cut as well.
    for (auto& [n, body] : parts) {
        if (n == "xl/worksheets/sheet1.xml") body = whole;
    }
    write_zip(file("cut.xlsx"), parts);
    EXPECT_EQ(XlsxWorkbook(file("cut.xlsx")).read_sheet(0).at(0, 0).text, "a&b");
}

TEST_F(XlsxReader, SizeCapsStopBombsAndHugeAreas) {
    // Two megabytes of white space deflate to a few kilobytes.
    std::string padding(2 << 20, ' ');
    // The padding lies inside the cell table, before the first row, so the reader has to go
    // through it to reach A1.
    write_xlsx(file("bomb.xlsx"), {{"S", padding + R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}});
    ReadLimits small;
    small.max_part_bytes = 1 << 20;
    // The cap holds for each unpacked part. Opening passes, since the parts read for it are small,
    // and the error comes with the sheet. The same file reads under the default limits just below,
    // so the cap alone is what refuses it.
    XlsxWorkbook bomb(file("bomb.xlsx"), small);
    EXPECT_EQ(error_of([&] { bomb.read_sheet(0); }), "xl/worksheets/sheet1.xml 解压后超过 1 MB 上限");
    XlsxWorkbook fine(file("bomb.xlsx"));
    EXPECT_EQ(fine.read_sheet(0).at(0, 0).number, 1);

    // Two cells far apart span a used area past the cap.
    write_xlsx(file("wide.xlsx"), {{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1000"><c r="Z1000"><v>2</v></c></row>)"}});
    ReadLimits cells;
    cells.max_cells = 1000;
    XlsxWorkbook wide(file("wide.xlsx"), cells);
    EXPECT_EQ(error_of([&] { wide.read_sheet(0); }), "工作表使用区域超过 1000 个单元格上限");

    // The same cell written over and over still counts against the cap.
    std::string repeated = R"(<row r="1">)";
    // The used area is a single cell, so the area check cannot catch this; the count of cells read
    // does, at 1,001.
    for (int i = 0; i < 1001; ++i) repeated += R"(<c r="A1"><v>1</v></c>)";
    write_xlsx(file("repeat.xlsx"), {{"S", repeated + "</row>"}});
    XlsxWorkbook rep(file("repeat.xlsx"), cells);
    EXPECT_EQ(error_of([&] { rep.read_sheet(0); }), "工作表超过 1000 个单元格上限");

    ReadLimits file_cap;
    file_cap.max_file_bytes = 100;
    // The size of the file itself is checked on opening, before any sheet is asked for.
    EXPECT_EQ(error_of([&] { XlsxWorkbook b(file("wide.xlsx"), file_cap); }), "文件超过 100 字节 上限");
}

}  // namespace
}  // namespace quorin::formats
