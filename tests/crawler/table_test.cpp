#include <gtest/gtest.h>

#include "crawler/profile.hpp"
#include "crawler/table.hpp"

using namespace quorin::crawler;
using quorin::json;

TEST(CellText, TagsBlanksAndCharacterReferences) {
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"A&nbsp;&nbsp;B", "A  B"},
        {"&lt;b&gt;", "<b>"},                     // decoded, and no tag removed afterwards
        {"&amp;lt;", "&lt;"},                     // one pass only
        {"AT&D;T", "AT&D;T"},                     // no such name: unchanged
        {"&#65;&#x41;&#X41;&#+65;", "AAAA"},
        {"&#xD800;", "&#xD800;"},                  // a surrogate is no character
        {"&#x110000;", "&#x110000;"},
        {"&#;&#x;&;", "&#;&#x;&;"},
        {"&Amp;", "&Amp;"},                        // names are case-sensitive
        {"a & b", "a & b"},                        // no ";" follows
        {"&quot;&apos;", "\"'"},
        {"\n   <span class=\"n\">1,234</span>\n  ", "1,234"},
        {"a<br/>b", "a b"},
        {"x\xE3\x80\x80\xC2\xA0y", "x y"},           // Unicode white space runs become one blank
        // Controls that turn or hide text are gone, written raw or as references, as a
        // name is stored by every other entry.
        {"经销商&#8238;gnp.exe", "经销商gnp.exe"},
        {"经\u200D销商\u200B", "经销商"},
        {"&#xFEFF; 商行 &#x2066;", "商行"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_text(c.html), c.text) << c.html;
}

// Inputs that sit at the edges of the one-pass scans: references whose ";" is far away or
// belongs to a later reference, tags without an end, cells and rows without a closing tag.
TEST(CellText, EdgesOfTheOnePassScans) {
    const std::string many(2000, '&');
    struct Case {
        std::string html, text;
    } cases[] = {
        {"&&&amp;", "&&&"},
        {"&&lt;", "&<"},
        {"&#65&#66;", "&#65B"},                    // the first "&" spans to the only ";": no reference
        {"&#0000000065;", "A"},
        {"a&b&c;d", "a&b&c;d"},
        {"&amp", "&amp"},
        {"&;;&amp;", "&;;&"},
        {"&#x41;&", "A&"},
        {"x&#x41", "x&#x41"},
        {"&#99999999999;", "&#99999999999;"},
        {many + "amp;", many},
        {many, many},
        {"<>a<>", "<>a<>"},
        {"a<b", "a<b"},
        {"<b>x</b", "x</b"},
        {"1<2 and 3>2", "1 2"},
        {"<<b>>", ">"},
        {"<b\n class=x>y", "y"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_text(c.html), c.text) << c.html.substr(0, 40);

    struct Rows {
        std::string html;
        std::vector<std::string> cells;
    } rows[] = {
        {"<td>a</td", {}},
        {"<tdx>a</TH>", {"a"}},
        {"<td", {}},
        {"<t>x</td>", {}},
        {"<th>a</td><td>b", {"a"}},
        {"<td>a</tdx><td>b</td>", {"a</tdx><td>b"}},
        {"<tr><td>1</td><TD>2</Td></tr>", {"1", "2"}},
    };
    for (auto& r : rows) {
        auto got = row_cells(r.html);
        // cell_text of the raw inner text is what a cell reads as
        std::vector<std::string> want;
        for (auto& c : r.cells) want.push_back(cell_text(c));
        EXPECT_EQ(got, want) << r.html;
    }
    EXPECT_EQ(html_tables("<table><tr>a</tr></table><TABLE x>b</Table><table>open"),
              (std::vector<std::string>{"<table><tr>a</tr></table>", "<TABLE x>b</Table>"}));
    EXPECT_TRUE(html_tables("<table <tr></table>").size() == 1u);
    EXPECT_TRUE(html_tables("<table").empty());
    EXPECT_EQ(table_rows("<tr>a</tr><TR>b</TR><tr>c"), (std::vector<std::string>{"<tr>a</tr>", "<TR>b</TR>"}));
    EXPECT_EQ(table_rows("<track></tr>"), (std::vector<std::string>{"<track></tr>"}));
}

TEST(RowCells, TdAndThCellsLeftToRight) {
    EXPECT_EQ(row_cells("<tr><TD class=a>1</td><th colspan=\"3\">二</TH><td></td></tr>"),
              (std::vector<std::string>{"1", "二", ""}));
    // An unclosed cell runs to the next closing cell tag.
    EXPECT_EQ(row_cells("<tr><td>a<td>b</td></tr>"), (std::vector<std::string>{"a b"}));
    EXPECT_TRUE(row_cells("<tr><td>never closed</tr>").empty());
}

TEST(ReadNumber, KeepsDigitsSignsAndPoints) {
    struct Case {
        const char* cell;
        json value;
    } cases[] = {
        {"1,234", 1234},
        {"1,234.50", 1234.5},
        {"12%", 12},
        {"(1,234)", 1234},
        {"(1,234.50)", 1234.5},
        {"¥ 58.50", 58.5},
        {"-7", -7},
        {"+7", 7},
        {"0", 0},
        {"-", nullptr},
        {"N/A", nullptr},
        {"1.2.3", nullptr},
        {"2025-01-02", nullptr},
        {"", nullptr},
        {"  ", nullptr},
        {".", nullptr},
        {".5", 0.5},
        {"12345678901234567890", 12345678901234567890.0},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        json v = read_number(c.cell);
        EXPECT_EQ(v, c.value) << c.cell << " -> " << v.dump();
        if (c.value.is_number_integer()) {
            EXPECT_TRUE(v.is_number_integer()) << c.cell;
        }
        if (c.value.is_number_float()) {
            EXPECT_TRUE(v.is_number_float()) << c.cell;
        }
    }
}

TEST(HeaderScore, AnchorWidthAndLikeness) {
    std::vector<std::string> remembered = {"物料号", "物料名称", "交货数量（EA）", "交货数量（件）", "交货净重",
                                           "交货数量（赠品EA）", "交货数量（赠品件）", "交货净重（赠品）", "净销量",
                                           "含税收入", "税额", "不含税收入"};
    std::vector<std::string> twenty_other(20, "x");
    EXPECT_DOUBLE_EQ(header_score(remembered, "", &remembered), 5.6);
    EXPECT_DOUBLE_EQ(header_score(twenty_other, "", &remembered), 1.0);
    EXPECT_DOUBLE_EQ(header_score(remembered, "物料号", nullptr), 10.6);
    std::vector<std::string> thirty(30, "y");
    EXPECT_DOUBLE_EQ(header_score(thirty, "", nullptr), 1.0);  // width counts up to 20
    // Same texts, shifted by one: no position matches, every text is present.
    std::vector<std::string> shifted = {"序号"};
    shifted.insert(shifted.end(), remembered.begin(), remembered.end());
    EXPECT_DOUBLE_EQ(header_score(shifted, "", &remembered), 13.0 / 20 + 5 * (0.5 * 12 / 13));
    // Texts are compared trimmed; a repeated text counts each time.
    std::vector<std::string> a = {" A ", "A", "B"};
    std::vector<std::string> b = {"A", "C"};
    EXPECT_DOUBLE_EQ(header_score(a, "", &b), 3.0 / 20 + 5 * (0.5 * 1 / 2 + 0.5 * 2 / 3));
}

namespace {

std::vector<ColumnSpec> small_columns() {
    return {{"code", "编号", 0, false}, {"name", "名称", 1, false}, {"qty", "数量", 2, true}};
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::string h = "<table>";
    for (const auto& r : rows) {
        h += "<tr>";
        for (const auto& c : r) h += "<td>" + c + "</td>";
        h += "</tr>";
    }
    return h + "</table>";
}

}  // namespace

TEST(ParseReportRows, PicksTheTableAndRowByScore) {
    // A wide title row loses to the narrower row holding the anchor.
    std::string html = table({{"标题"},
                              {"a", "b", "c", "d", "e", "f", "g", "h"},
                              {"编号", "名称", "数量"},
                              {"001", "甲", "1,000"},
                              {"合计", "", "1,000"}});
    auto rows = parse_report_rows(html, small_columns(), "(合计)", "编号", std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (json{{"code", "001"}, {"name", "甲"}, {"qty", 1000}}));

    // Two tables holding the anchor: the wider header row wins; at equal width the first.
    std::string narrow = table({{"编号", "名称", "数量"}, {"N1", "n", "1"}});
    std::string wide = table({{"编号", "名称", "数量", "备注"}, {"W1", "w", "2", ""}});
    EXPECT_EQ(parse_report_rows(narrow + wide, small_columns(), "x^", "编号", std::nullopt).at(0)["code"], "W1");
    std::string other = table({{"编号", "名称", "数量"}, {"N2", "n", "3"}});
    EXPECT_EQ(parse_report_rows(narrow + other, small_columns(), "x^", "编号", std::nullopt).at(0)["code"], "N1");
}

TEST(ParseReportRows, RememberedHeaderFindsRenamedColumns) {
    // The anchor text is gone; the row most like the remembered header wins over a wider one.
    std::vector<std::string> remembered = {"编码", "品名", "件数"};
    std::string html = table({{"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10"},
                              {"编码", "品名", "件数"},
                              {"A1", "甲", "5"}});
    auto rows = parse_report_rows(html, small_columns(), "x^", "编号", remembered);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["code"], "A1");
    // Without the hint the wide row is the header and "A1" lands under code via its index.
    auto plain = parse_report_rows(html, small_columns(), "x^", "编号", std::nullopt);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]["code"], "编码");
}

TEST(ParseReportRows, LocatesColumnsByHeaderTextElseByIndex) {
    std::vector<ColumnSpec> cols = {{"code", "编号", 0, false},
                                    {"qty", "数量", 1, true},
                                    {"note", "", 2, false},        // empty header: by index
                                    {"missing", "不存在", 5, true},  // not in the header: by index
                                    {"dup", "名称", 9, false},
                                    {"dup", "编号", 9, false}};     // the later entry of a key wins
    std::string html = table({{"名称", "数量", "编号", "数量"}, {"甲", "7", "C1", "8"}});
    auto rows = parse_report_rows(html, cols, "x^", "编号", std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (json{{"code", "C1"}, {"qty", 7}, {"note", "C1"}, {"missing", nullptr}, {"dup", "C1"}}));
}

TEST(ParseReportRows, SkipFilterShortRowsAndEmptyRows) {
    std::string html = table({{"编号", "名称", "数量"},
                              {"A", "B"},                 // two cells: always left out
                              {"001", "小计", "1"},
                              {"002", "TOTAL", "2"},      // the filter ignores case
                              {"", "", ""},               // all empty: matched by ^\s*$
                              {"003", "丙", "0"},          // a lone 0 keeps the row
                              {"004", "丁"}});
    auto rows = parse_report_rows(html, small_columns(), "(小计|total|^\\s*$)", "编号", std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (json{{"code", "003"}, {"name", "丙"}, {"qty", 0}}));
    // A pattern that does not compile leaves out nothing by pattern; empty rows still go.
    auto unfiltered = parse_report_rows(html, small_columns(), "(unclosed", "编号", std::nullopt);
    EXPECT_EQ(unfiltered.size(), 3u);
}

TEST(ParseReportRows, TablesThatYieldNothing) {
    EXPECT_TRUE(parse_report_rows("<p>no table</p>", small_columns(), "x^", "编号", std::nullopt).empty());
    EXPECT_TRUE(parse_report_rows(table({{"one"}, {"two"}}), small_columns(), "x^", "编号", std::nullopt).empty());
    EXPECT_TRUE(parse_report_rows(table({{"a", "b", "c"}, {"编号", "名称", "数量"}}), small_columns(), "x^", "编号",
                                  std::nullopt)
                    .empty());  // the header row is the last row
    // A header after the 8th row is never found: the best of the first 8 rows is taken.
    std::vector<std::vector<std::string>> rows(8, {"p", "q", "r"});
    rows.push_back({"编号", "名称", "数量"});
    rows.push_back({"X", "y", "1"});
    auto late = parse_report_rows(table(rows), small_columns(), "x^", "编号", std::nullopt);
    ASSERT_EQ(late.size(), 9u);
    EXPECT_EQ(late[0]["code"], "p");
}

TEST(ParseReportRows, NestedTableEndsTheOuterOne) {
    std::string html =
        "<table><tr><td>编号</td><td>名称</td><td>数量</td></tr>"
        "<tr><td><table><tr><td>in</td></tr></table></td><td>n</td><td>1</td></tr>"
        "<tr><td>after</td><td>m</td><td>2</td></tr></table>";
    // The outer table's text ends at the inner "</table>": the row after it is not read.
    auto rows = parse_report_rows(html, small_columns(), "x^", "编号", std::nullopt);
    EXPECT_TRUE(rows.empty());
}

TEST(ParseReportRows, LargePageKeepsEveryRow) {
    // A year of deliveries for a big dealer: the lazy table and row patterns must not give
    // up part-way through a long page.
    std::string html = "<html><body><table><tr><td>编号</td><td>名称</td><td>数量</td></tr>";
    const int n = 30000;
    for (int i = 0; i < n; ++i)
        html += "<tr>\n<td>" + std::to_string(100000 + i) + "</td><td>纯牛奶 &amp; 酸奶</td><td>1,2" + std::to_string(i % 10) +
                "</td></tr>\n";
    html += "</table></body></html>";
    auto rows = parse_report_rows(html, small_columns(), "(合计)", "编号", std::nullopt);
    ASSERT_EQ(rows.size(), size_t(n));
    EXPECT_EQ(rows.back()["code"], std::to_string(100000 + n - 1));
    EXPECT_EQ(rows.back()["qty"], 129);
}
