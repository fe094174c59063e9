#include <gtest/gtest.h>

#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/schema.hpp"
#include "formats/xlsx_reader.hpp"
#include "sales/master_reader.hpp"
#include "sales/master_writer.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin {
namespace sales {
namespace {

namespace fs = std::filesystem;

class MasterReaderTest : public ::testing::Test {
protected:
    void SetUp() override { register_sales_commands(*h.dispatcher, *h.services); }
    json read_master() { return json::parse(read_master_workbook().text); }
    core::Connection& conn() { return conn_; }
    void write_master() {
        auto r = write_sales_master(conn());
        ASSERT_TRUE(r.ok()) << r.error;
    }
    test::CoreHarness h;
    // A connection of its own: the store's reads take the Db lock.
    core::Connection conn_ = h.open();
};

// A workbook written cell by cell; rows and columns 0-based.
class Fixture {
public:
    explicit Fixture(const fs::path& path, const char* first_sheet = "Sheet1") {
        wb_ = workbook_new(path.c_str());
        ws_ = workbook_add_worksheet(wb_, first_sheet);
        date_ = workbook_add_format(wb_);
        format_set_num_format(date_, "yyyy-mm-dd");
    }
    Fixture& text(int r, int c, const char* t) { worksheet_write_string(ws_, r, c, t, nullptr); return *this; }
    Fixture& num(int r, int c, double v) { worksheet_write_number(ws_, r, c, v, nullptr); return *this; }
    Fixture& boolean(int r, int c, bool v) { worksheet_write_boolean(ws_, r, c, v, nullptr); return *this; }
    Fixture& date(int r, int c) {
        lxw_datetime dt = {2025, 9, 1, 0, 0, 0};
        worksheet_write_datetime(ws_, r, c, &dt, date_);
        return *this;
    }
    lxw_worksheet* add_sheet(const char* name) { return workbook_add_worksheet(wb_, name); }
    void close() { ASSERT_EQ(workbook_close(wb_), LXW_NO_ERROR); }

private:
    lxw_workbook* wb_;
    lxw_worksheet* ws_;
    lxw_format* date_;
};

// Replaces one part of a zip file.
void replace_part(const fs::path& file, const char* part, const std::string& content) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), 0, &err);
    ASSERT_NE(z, nullptr);
    static std::string keep;
    keep = content;
    zip_source_t* src = zip_source_buffer(z, keep.data(), keep.size(), 0);
    ASSERT_GE(zip_file_add(z, part, src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(z), 0);
}

TEST_F(MasterReaderTest, RoundTripThroughTheWriter) {
    conn().exec(R"(INSERT INTO sales (period, region, customer, owner, materialCode, materialName, productSeries,
                   qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue) VALUES
        ('2025-08', '菏泽-东区', '乙', '张三', 'M2', '纯牛奶', '常温奶', 5, NULL, 2.5, 113.5, 13.05, 100.45),
        ('2025-09', '', '甲', NULL, 'M1', '酸奶 ', NULL, 1, 2, 0.1, 1000000, -3, 0),
        ('2025-09', NULL, '乙', '', 'M1', '"<&>"', '', 'abc', X'00', 7, 0.5, 1e-7, 1e21),
        ('2025-08', '菏泽', '甲', '', 'M9', '奶粉', '', 3, 4, NULL, NULL, NULL, NULL))");
    write_master();
    json r = read_master();
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["path"], master_path().string());
    // newest period first, then customer (byte order: 乙 before 甲), then material code; text "abc" and a blob
    // were written as 0; a NULL qtyGiftEA as 0
    EXPECT_EQ(r["data"], json::parse(R"([
      {"period":"2025-09","region":"","customer":"乙","materialCode":"M1","materialName":"\"<&>\"","productSeries":"",
       "qtyEA":0.0,"qtyGiftEA":0.0,"qtyNetWeight":7.0,"taxableRevenue":0.5,"tax":1e-7,"netRevenue":1e21},
      {"period":"2025-09","region":"","customer":"甲","materialCode":"M1","materialName":"酸奶","productSeries":"",
       "qtyEA":1.0,"qtyGiftEA":2.0,"qtyNetWeight":0.1,"taxableRevenue":1000000.0,"tax":-3.0,"netRevenue":0.0},
      {"period":"2025-08","region":"菏泽-东区","customer":"乙","materialCode":"M2","materialName":"纯牛奶",
       "productSeries":"常温奶","qtyEA":5.0,"qtyGiftEA":0.0,"qtyNetWeight":2.5,"taxableRevenue":113.5,"tax":13.05,
       "netRevenue":100.45},
      {"period":"2025-08","region":"菏泽","customer":"甲","materialCode":"M9","materialName":"奶粉","productSeries":"",
       "qtyEA":3.0,"qtyGiftEA":4.0,"qtyNetWeight":0.0,"taxableRevenue":0.0,"tax":0.0,"netRevenue":0.0}])"));

    // The answer is written record by record; its text is exactly the whole tree's text.
    EXPECT_EQ(read_master_workbook().text, core::to_json_text(r));

    // the sheet itself: one worksheet "销售明细", 13 columns, M = G + H, empty texts left out
    formats::XlsxWorkbook book(master_path());
    ASSERT_EQ(book.sheet_names(), std::vector<std::string>{"销售明细"});
    formats::Sheet sheet = book.read_sheet(0);
    ASSERT_EQ(sheet.rows(), 5u);
    ASSERT_EQ(sheet.cols(), 13u);
    EXPECT_EQ(sheet.at(0, 12).text, "含赠数量(EA)");
    const double m[] = {0, 3, 5, 7};
    for (size_t r = 1; r <= 4; ++r) EXPECT_EQ(sheet.at(r, 12).number, m[r - 1]) << r;
    EXPECT_EQ(sheet.at(1, 1).kind, formats::CellKind::empty);  // region ''
    EXPECT_EQ(sheet.at(1, 5).kind, formats::CellKind::empty);  // productSeries ''
}

// The views read the store: every row, value and order that the workbook's round trip
// gave them, from the table itself.
TEST_F(MasterReaderTest, StoreReadEqualsTheWorkbookRoundTrip) {
    conn().exec(R"(INSERT INTO sales (period, region, customer, owner, materialCode, materialName, productSeries,
                   qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue) VALUES
        ('2025-08', '菏泽-东区', '乙', '张三', 'M2', '纯牛奶', '常温奶', 5, NULL, 2.5, 113.5, 13.05, 100.45),
        ('2025-09', ' ', '甲 ', NULL, 'M1', '　酸奶 ', NULL, 1, 2, 0.1, 1000000, -3, 0),
        ('2025-09', NULL, '乙', '', 'M1', '"<&>" _x0041_ a' || char(13) || 'b' || char(1), '', 'abc', X'00', 7, 0.5, 1e-7, 1e21),
        ('2025-08', '菏泽', '甲', '', 'M9', '奶粉', '', 3, 4, NULL, NULL, NULL, NULL),
        ('2025-08', '', '合计', '', '', '', '', 9, 9, 9, 9, 9, 9),
        ('2025-07', '正在处理中', '丙', '', 'M3', 'x', '', 1, 1, 1, 1, 1, 1),
        ('2025-07', '', '丙', '', 'M4', '酸奶小计', '', 1, 1, 1, 1, 1, 1),
        (202507, '', '丙', '', 'M5', CAST(X'E4B8AD' || X'FF' AS TEXT), '', 1, -0.0, 12345678901234567, 1.5e300, 2, 3),
        ('2025-07', '', '', '', '', '', '', NULL, NULL, NULL, NULL, NULL, NULL),
        ('2025-06', '', '丁', '', 'M6', 'y', '', 9e999, 1, 1, 1, 1, 1))");
    conn().exec("INSERT INTO sales (period, customer, materialCode, materialName, qtyEA) VALUES ('2025-06', '丁', 'M7', "
                "printf('%.*c', 40000, 'x'), 1)");
    write_master();
    json whole = h.value("sales_read_master");
    ASSERT_EQ(whole["ok"], true) << whole;
    EXPECT_EQ(whole["periods"], (json{"202507", "2025-09", "2025-08", "2025-07", "2025-06"}));  // text affinity
    EXPECT_EQ(whole["customers"], (json{"丁", "丙", "乙", "甲"}));  // the empty name is no dealer
    json rows = whole;
    rows.erase("periods");
    rows.erase("customers");
    EXPECT_EQ(core::to_json_text(rows), read_master_workbook().text);
    EXPECT_EQ(whole["data"].size(), 8u);  // 合计, 正在处理 and 小计 rows left out; the empty row kept (numbers 0)
    // Asked month by month (in any order, a month twice), the same rows in the same order.
    json months_only = whole["data"];
    months_only.erase(std::remove_if(months_only.begin(), months_only.end(),
                                     [](const json& r) { return r["period"] == "202507"; }),
                      months_only.end());
    EXPECT_EQ(core::to_json_text(h.value("sales_read_master", {{"periods", {"2025-06", "2025-09", "2025-07", "2025-08", "2025-09"}}})["data"]),
              core::to_json_text(months_only));
    // The copy no longer matters: without it the views read the same rows.
    fs::remove(master_path());
    EXPECT_EQ(h.value("sales_read_master"), whole);
}

TEST_F(MasterReaderTest, StoreReadsAnswerTheAskedMonthsAndDealer) {
    conn().exec("INSERT INTO customers (name, alias) VALUES ('乙商行', '乙'), ('甲', '')");
    conn().exec(R"(INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES
        ('2025-07', '甲', 'M1', 1), ('2025-08', '甲', 'M1', 2), ('2025-08', '乙', 'M1', 3), ('2025-09', '乙', 'M2', 4))");
    conn().exec(R"(INSERT INTO sales_invoice (period, customer, materialCode, qtyEA) VALUES
        ('2025-07', '甲', 'M1', 1), ('2025-08', '甲', 'M1', 2), ('2025-08', '乙', 'M1', 3), ('2025-09', '乙', 'M2', 4))");
    auto qty = [&](const char* command, const json& args) {
        json r = h.value(command, args);
        EXPECT_EQ(r["ok"], true) << r;
        std::vector<double> out;
        for (const auto& row : r["data"]) out.push_back(row["qtyEA"].get<double>());
        return out;
    };
    struct Case {
        json args;
        std::vector<double> sales, invoices;  // sales newest month first, invoices in id order
    } cases[] = {
        {json::object(), {4, 3, 2, 1}, {1, 2, 3, 4}},  // 乙 before 甲 in byte order
        {{{"periods", {"2025-08", "2025-09"}}}, {4, 3, 2}, {2, 3, 4}},
        {{{"customer", "甲"}}, {2, 1}, {1, 2}},
        {{{"customer", " 乙 "}, {"periods", {"2025-08"}}}, {3}, {3}},
        {{{"customer", "乙商行"}}, {4, 3}, {3, 4}},  // with its rows stored under its alias
        {{{"periods", json::array()}}, {}, {}},
        {{{"periods", nullptr}, {"customer", nullptr}}, {4, 3, 2, 1}, {1, 2, 3, 4}},
        {{{"customer", "无此客户"}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // whatever was asked, the reply names every stored month
        EXPECT_EQ(h.value("sales_read_master", c.args)["periods"], (json{"2025-09", "2025-08", "2025-07"}));
        EXPECT_EQ(qty("sales_read_master", c.args), c.sales);
        EXPECT_EQ(qty("db_get_invoice_sales", c.args), c.invoices);
    }
    // Months that are no months are refused, naming what is expected; nothing reaches the statement.
    for (const json& bad : {json("2025-08"), json({"2025-8"}), json({"2025-08' OR 1=1 --"}), json({202508})}) {
        for (const char* command : {"sales_read_master", "db_get_invoice_sales"}) {
            EXPECT_EQ(h.value(command, {{"periods", bad}}),
                      (json{{"ok", false}, {"error", "查询的月份应为 YYYY-MM 形式的列表，未读取数据"}}))
                << command << " " << bad;
        }
    }
}

// Rows past a sheet's last row go on "销售明细 (2)", ...: the workbook read back holds
// every row of the store. A sheet of four rows stands in for 1,048,576.
TEST_F(MasterReaderTest, RowsPastASheetsLastRowGoOnFurtherSheets) {
    struct Rows {
        ~Rows() { set_master_sheet_rows(1048576); }
    } restore;
    set_master_sheet_rows(4);
    for (int n = 0; n < 8; ++n)
        conn().exec("INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES ('2025-0" + std::to_string(1 + n % 3) +
                    "', '甲', 'M" + std::to_string(n) + "', " + std::to_string(n) + ")");
    write_master();
    formats::XlsxWorkbook book(master_path());
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"销售明细", "销售明细 (2)", "销售明细 (3)"}));
    EXPECT_EQ(book.read_sheet(2).rows(), 3u);  // its own header and the last two rows
    json whole = read_master();
    ASSERT_EQ(whole["ok"], true) << whole;
    EXPECT_EQ(whole["data"].size(), 8u);
    json stored = h.value("sales_read_master");
    stored.erase("periods");
    stored.erase("customers");
    EXPECT_EQ(whole, stored);
}

TEST_F(MasterReaderTest, EmptySalesGivesHeaderOnly) {
    write_master();
    EXPECT_EQ(read_master(), (json{{"ok", true}, {"data", json::array()}, {"path", master_path().string()}}));
    EXPECT_EQ(read_master_workbook().text,
              core::to_json_text(json{{"ok", true}, {"data", json::array()}, {"path", master_path().string()}}));
}

TEST_F(MasterReaderTest, HeaderFoundWhereverItStands) {
    Fixture f(master_path(), "其他名字");
    f.text(0, 0, "2025年销售明细");  // a title row before the header
    // header at row 3, from column C, in another order, an extra column between, spaces around
    const char* header[] = {"  客户", "期间", "区域", "备注", "物料编码", "物料描述\u3000", "产品系列", "税额",
                            "不含赠数量(EA)", "赠品数量(EA)", "净重(KG)", "含税收入", "不含税收入", "含赠数量(EA)"};
    for (int c = 0; c < 14; ++c) f.text(2, 2 + c, header[c]);
    auto row = [&](int r, const char* customer, const char* period) {
        f.text(r, 2, customer).text(r, 3, period).text(r, 4, "东区").text(r, 5, "note").text(r, 6, "M1");
        f.text(r, 7, "纯牛奶").text(r, 8, "常温奶").num(r, 9, 1.5).num(r, 10, 12).num(r, 11, 1);
        f.num(r, 12, 2.5).num(r, 13, 100).num(r, 14, 98.5).num(r, 15, 999);
    };
    row(3, " 甲 ", "2025-09");
    row(4, "合计", "");                 // a total row, numbers filled: dropped
    row(5, "乙", "2025-09");
    f.text(5, 7, "纯牛奶小计");          // "小计" anywhere: dropped
    row(6, "丙", "");
    f.date(6, 3);                        // a date under 期间: empty period
    f.text(6, 10, "12.5");               // text digits under 不含赠数量(EA): null
    f.boolean(6, 11, true);              // a boolean: null
    f.num(6, 4, 0.1).num(6, 6, 45292);   // numbers under text columns: their plain text
    f.text(7, 5, "only the extra column");  // no text in a known column: dropped
    row(8, "丁", "正在处理");            // dropped
    lxw_worksheet* second = f.add_sheet("销售明细");
    worksheet_write_string(second, 0, 0, "期间", nullptr);
    f.close();

    json r = read_master();
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"], json::parse(R"([
      {"period":"2025-09","region":"东区","customer":"甲","materialCode":"M1","materialName":"纯牛奶",
       "productSeries":"常温奶","qtyEA":12.0,"qtyGiftEA":1.0,"qtyNetWeight":2.5,"taxableRevenue":100.0,"tax":1.5,
       "netRevenue":98.5},
      {"period":"","region":"0.1","customer":"丙","materialCode":"45292","materialName":"纯牛奶",
       "productSeries":"常温奶","qtyEA":null,"qtyGiftEA":null,"qtyNetWeight":2.5,"taxableRevenue":100.0,"tax":1.5,
       "netRevenue":98.5}])"));
}

TEST_F(MasterReaderTest, IncompleteHeaderReadsWithThePositionsFound) {
    Fixture f(master_path());
    // "税额" is missing: no row is ever the header, so every row is read as data with
    // the positions found so far (the header row itself included)
    f.text(0, 0, "期间").text(0, 1, "客户");
    f.text(1, 0, "2025-09").text(1, 1, "甲").num(1, 2, 5);
    f.text(2, 2, "x");  // nothing under a known header: dropped
    f.text(3, 0, "区域").text(3, 1, "物料编码");  // two more positions, sharing columns with the first two
    f.text(4, 0, "东区").text(4, 1, "M1");
    f.close();
    json r = read_master();
    ASSERT_EQ(r["ok"], true) << r;
    auto rec = [](const char* period, const char* region, const char* customer, const char* code) {
        return json{{"period", period},   {"region", region}, {"customer", customer}, {"materialCode", code},
                    {"materialName", ""}, {"productSeries", ""}, {"qtyEA", nullptr}, {"qtyGiftEA", nullptr},
                    {"qtyNetWeight", nullptr}, {"taxableRevenue", nullptr}, {"tax", nullptr},
                    {"netRevenue", nullptr}};
    };
    EXPECT_EQ(r["data"], (json{rec("期间", "", "客户", ""), rec("2025-09", "", "甲", ""),
                               rec("区域", "区域", "物料编码", "物料编码"), rec("东区", "东区", "M1", "M1")}));
}

TEST_F(MasterReaderTest, ErrorTexts) {
    EXPECT_EQ(read_master(), (json{{"ok", false}, {"error", "销售数据总表不存在，请先抓取数据"}}));

    ASSERT_TRUE(core::atomic_write(master_path(), "not a workbook"));
    json r = read_master();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("打开总表失败: ", 0), 0u) << r;
    EXPECT_GT(r["error"].get<std::string>().size(), std::string("打开总表失败: ").size());

    write_master();
    replace_part(master_path(), "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row");
    EXPECT_EQ(read_master(), (json{{"ok", false}, {"error", "总表无可用工作表"}}));

    write_master();
    replace_part(master_path(), "xl/workbook.xml",
                 R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/></workbook>)");
    EXPECT_EQ(read_master(), (json{{"ok", false}, {"error", "总表无可用工作表"}}));
}

}  // namespace
}  // namespace sales
}  // namespace quorin
