// A report workbook opened by another spreadsheet program: LibreOffice converts every
// worksheet to CSV, which must hold exactly what our own reader reads from the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "formats/xlsx_reader.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_engine/values.hpp"
#include "plugin_engine/workbook.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;
namespace fs = std::filesystem;

namespace {

std::vector<std::vector<std::string>> read_csv(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') quoted = true;
        else if (c == ',') rows.back().push_back(std::move(field)), field.clear();
        else if (c == '\n') {
            rows.back().push_back(std::move(field));
            field.clear();
            rows.emplace_back();
        } else if (c != '\r') field += c;
    }
    if (!field.empty() || !rows.back().empty()) rows.back().push_back(field);
    else rows.pop_back();
    return rows;
}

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
                EXPECT_EQ(rows[r][c], our_text(sheet, r, c)) << book.sheet_names()[i] << " row " << r + 1 << " col " << c;
    }
    // A few cells as the user sees them.
    auto customer = read_csv(out / "rep-客户任务达成.csv");
    EXPECT_EQ(customer.at(0).at(0), "每日周报 · 客户任务达成（2025-09）单位：万元");
    EXPECT_EQ(customer.at(2).at(5), "0.5");
    EXPECT_EQ(customer.at(5).at(0), "合计");
    auto product = read_csv(out / "rep-新品任务.csv");
    EXPECT_EQ(product.at(5).at(1), "小计");
    EXPECT_EQ(product.at(5).at(5), "0.375");
    EXPECT_EQ(product.at(6).at(5), "—");
}
