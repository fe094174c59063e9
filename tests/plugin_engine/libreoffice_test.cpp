// A report workbook opened by another spreadsheet program: LibreOffice converts every
// worksheet to CSV, which must hold exactly what our own reader reads from the file, and
// show the preview's figures whether it recalculates the formulas or not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "formats/xlsx_reader.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_engine/values.hpp"
#include "plugin_engine/workbook.hpp"
#include "libreoffice_sheets.hpp"
#include "sheet_xml.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;
using quorin::test::read_csv;
namespace fs = std::filesystem;

namespace {

std::string our_text(const formats::Sheet& s, std::size_t r, std::size_t c) {
    if (r < s.top() || c < s.left() || r - s.top() >= s.rows() || c - s.left() >= s.cols()) return "";
    auto cell = s.at(r - s.top(), c - s.left());
    if (cell.kind == formats::CellKind::number) return plain_number_text(cell.number);
    return std::string(cell.text);
}

}  // namespace

TEST(LibreOffice, OpensTheReportWithOurValues) {
    test::TempDataDir dir;
    json dataset = json::parse(R"({"reach":[
        {"region":"东区","customer":"甲","task":100,"target":90,"actual":50,"prev":40,"same":25,"sales":10},
        {"region":"东区","customer":"乙","task":200,"target":180,"actual":150,"sales":5},
        {"region":"西区","customer":"丙","task":0,"target":0,"actual":12.345,"prev":10}],
      "groups":[{"name":"新品一","items":[{"material":"酸奶","customers":[{"customer":"甲","target":100,"actual":50},
        {"customer":"乙","target":300,"actual":100}]}]},{"name":"新品二","items":[{"material":"奶酪",
        "customers":[{"customer":"丙","target":0,"actual":3}]}]}]})");
    json layout = default_report_config();
    layout["sheets"][0]["columns"].push_back("sales");
    layout["sheets"][0]["columns"].push_back("cf");
    layout["sheets"][0]["customFields"] = json::parse(R"([{"key":"cf","name":"差额","expr":"{actual}-{task}"}])");
    fs::path path = dir.root() / "rep.xlsx";
    auto r = export_workbook(build_report_sheets(dataset, layout), "2025-09", path);
    ASSERT_TRUE(r) << r.error;

    fs::path out = dir.root() / "csv";
    std::string cmd = "soffice -env:UserInstallation=file://" + (dir.root() / "profile").string() +
                      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,"
                      "false,-1' --outdir '" + out.string() + "' '" + path.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    formats::XlsxWorkbook book(path);
    ASSERT_EQ(book.sheet_names(), (std::vector<std::string>{"客户任务达成", "新品任务"}));
    for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
        fs::path csv = out / ("rep-" + book.sheet_names()[i] + ".csv");
        ASSERT_TRUE(fs::exists(csv)) << csv;
        auto rows = read_csv(csv);
        auto sheet = book.read_sheet(i);
        ASSERT_EQ(rows.size(), sheet.top() + sheet.rows()) << csv;
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t c = 0; c < rows[r].size(); ++c)
                if (!rows[r][c].empty() && rows[r][c].back() == '%')  // a percent shows as one
                    EXPECT_NEAR(std::stod(rows[r][c]) / 100, std::stod(our_text(sheet, r, c)), 1e-12)
                        << book.sheet_names()[i] << " row " << r + 1 << " col " << c;
                else
                    EXPECT_EQ(rows[r][c], our_text(sheet, r, c)) << book.sheet_names()[i] << " row " << r + 1 << " col " << c;
    }
    // A few cells as the user sees them.
    auto customer = read_csv(out / "rep-客户任务达成.csv");
    EXPECT_EQ(customer.at(0).at(0), "每日周报 · 客户任务达成（2025-09）单位：万元");
    EXPECT_EQ(customer.at(2).at(5), "50%");
    EXPECT_EQ(customer.at(5).at(0), "合计");
    auto product = read_csv(out / "rep-新品任务.csv");
    EXPECT_EQ(product.at(5).at(1), "小计");
    EXPECT_EQ(product.at(5).at(5), "37.5%");
    EXPECT_EQ(product.at(6).at(5), "—");
}

// Custom columns over a weekly data set with empty values, zero divisors, texts used as
// conditions and comparisons: a formula is written live only where the spreadsheet's
// reading of it gives the preview's value on every row, and LibreOffice shows the preview's
// figures with their formats whether it recalculates on load or keeps the stored results.
TEST(LibreOffice, ShowsThePreviewWithAndWithoutRecalculation) {
    test::TempDataDir dir;
    json dataset = json::parse(R"({"reach":[
        {"region":"东区","customer":"甲","task":100,"target":90,"actual":42.34,"prev":40,"same":25,"sales":1234},
        {"region":"东区","customer":"乙","task":0,"target":0,"actual":150,"prev":0,"sales":5},
        {"customer":"丙","task":200,"target":80,"actual":12.5,"same":0,"sales":7},
        {"region":"西区","customer":"7","task":"","target":3,"actual":-5}],
      "groups":[{"name":"新品一","items":[{"material":"酸奶","customers":[{"customer":"甲","target":100,"actual":50},
        {"customer":"乙","target":0,"actual":20}]}]},{"name":"新品二","items":[{"material":"奶酪",
        "customers":[{"customer":"丙","target":0,"actual":0}]}]}]})");
    struct Case {
        const char* expr;
        const char* kind;
        bool live;  // written as a formula; else as the engine's values
    };
    const Case cases[] = {
        {"{target} - {prev}", "num", true},              // an empty prev: "—" in both, as the formula's error
        {"IF({region},1,2)", "num", false},              // a text as a condition
        {"{dealer} = 7", "num", false},                  // a comparison: 0/1 here, FALSE/TRUE there
        {"{actual} != {task}", "num", false},            // the same for <>
        {"IF({actual} > {task}, {actual}, {task})", "num", true},  // a comparison as a condition
        {"IF({actual} >= 100, 1)", "int", false},        // IF without else: FALSE in a sheet
        {"IF({actual} <= {target}, 1, 0)", "int", true},
        {"IF({actual} < 0, -{actual}, {actual})", "num", true},
        {"{actual} * 2 + 1", "num", true},
        {"{actual} / {task}", "num", true},               // division by zero: no value either way
        {"({actual} - {target}) / {target}", "pct", true},
        {"round({actual} / 3, 1)", "num", true},
        {"abs({actual} - {task})", "num", true},
        {"abs({prev} - {actual})", "num", true},         // empty prev again
        {"max({prev}, {lastYear})", "num", false},       // both empty: nothing here, 0 there
        {"min({task}, {target})", "num", true},
        {"-{prev}", "num", true},
        {"{sales} * 3", "int", true},
        {"{cf8} + 1", "num", false},                     // another custom column: not a field of the engine's row
        {"IF({dealer} = '甲', 1, 0)", "num", false},      // a quoted text: never written as a formula
        {"{actual} == {task}", "num", false},            // "==": never written as a formula
    };
    json layout = default_report_config();
    json& customer = layout["sheets"][0];
    customer["columns"].push_back("sales");
    customer["customFields"] = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string key = "cf" + std::to_string(i);
        customer["columns"].push_back(key);
        customer["customFields"].push_back({{"key", key}, {"name", "自定义" + std::to_string(i)}, {"expr", cases[i].expr},
                                            {"kind", cases[i].kind}});
    }
    layout["sheets"][1]["columns"].push_back("cfp");
    layout["sheets"][1]["customFields"] = json::parse(R"([{"key":"cfp","name":"差额","expr":"{goal}-{actual}","kind":"num"}])");
    json sheets = build_report_sheets(dataset, layout);
    fs::path path = dir.root() / "rep.xlsx";
    auto r = export_workbook(sheets, "2025-09", path);
    ASSERT_TRUE(r) << r.error;

    // Which cells are formulas, and that every percent and amount is stored as a number.
    auto book = test::read_xml_book(path);
    const auto& cs = book.sheets.at(0);
    const std::size_t first_custom = customer["columns"].size() - std::size(cases);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string col = column_letters(first_custom + i);
        for (int row = 3; row <= 7; ++row)
            EXPECT_EQ(!cs.at(col + std::to_string(row)).formula.empty(), cases[i].live)
                << cases[i].expr << " row " << row << ": " << cs.at(col + std::to_string(row)).formula;
    }
    EXPECT_EQ(cs.at("F4").formula, R"(IFERROR(IF(E4/C4="","—",E4/C4),"—"))");
    EXPECT_NEAR(std::stod(cs.at("F3").value), 0.4234, 1e-12);
    EXPECT_EQ(cs.at("F3").type, "");
    EXPECT_EQ(cs.at("F3").num_format, "0.0%");
    EXPECT_EQ(cs.at("C7").formula, "SUM(C3:C6)");
    EXPECT_EQ(cs.at("C7").value, "300");

    for (bool recalc : {true, false}) {
        fs::path out = dir.root() / (recalc ? "recalc" : "stored");
        test::libreoffice_csv(path, out, recalc);
        for (const json& spec : sheets) {
            std::string name = spec["name"];
            test::expect_shows_preview(read_csv(out / ("rep-" + name + ".csv")), spec, "2025-09",
                                       name + (recalc ? " recalculated" : " as stored"));
        }
    }
}
