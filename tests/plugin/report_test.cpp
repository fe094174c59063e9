// The report commands over a real database: the stored layout, the preview in both modes,
// and workbooks written where asked and read back.
#include "plugin/report.hpp"

#include <clocale>
#include <map>
#include <set>

#include "plugin/registry.hpp"
#include "plugin/weekly.hpp"

#include "formats/sheet.hpp"
#include "formats/zip_archive.hpp"
#include "platform/fakes.hpp"
#include "plugin/install.hpp"
#include "plugin/run.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_fixture.hpp"
#include "../plugin_engine/libreoffice_sheets.hpp"

namespace quorin::test {
namespace {

using namespace plugin;

// The commands run on the harness's database h.db, while the tests write their rows through the
// separate connection c. Exports get the fake dialogs, which record each request and answer with a
// path or a cancel.
class ReportTest : public ::testing::Test {
protected:
    // The members are already constructed when this body runs, so dialogs can be handed over
    // although it is declared after h.
    ReportTest() { h.services->provide<platform::Dialogs>(dialogs); }
    CoreHarness h;
    // Initialised from h, so it must stay declared after it.
    core::Connection c = h.open();
    platform::FakeDialogs dialogs;

    // The amounts are shown in units of 10,000: a is 10, b is 5 and c is 2. By region that gives
    // 华东 15 from two customers and 华南 2 from one, the figures the tests below look for.
    void seed() {
        // The sales rows carry no region, so the region of each customer comes from this table.
        c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('a','华东'),('b','华东'),('c','华南');)");
        add_plan(c, "2025-06", "a", 20, 22);
        add_sale(c, "2025-06", "a", nullptr, 100000);
        add_sale(c, "2025-06", "b", nullptr, 50000);
        add_sale(c, "2025-06", "c", nullptr, 20000);
        // Puts the plugin in place by hand, without the installer: its two files in the plugin
        // folder and a row in the registry.
        fs::create_directories(plugin_dir("region"));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(plugin_dir("region") / "manifest.json") << manifest("region", "1").dump();
        std::ofstream(plugin_dir("region") / "config.json") << region_pipeline().dump();
        register_plugin(c, "region");
    }
    std::int64_t config_rows() {
        core::Stmt st(c, "SELECT COUNT(*) FROM daily_report_config");
        st.step();
        return st.int64(0);
    }
};

TEST_F(ReportTest, LayoutIsStoredWholeAndFallsBackToTheDefault) {
    const json fallback = plugin_engine::default_report_config();
    // Nothing has been saved yet, so the stored layout and the default are the same answer.
    EXPECT_EQ(report_get_config(*h.db), json({{"config", fallback}, {"ok", true}}));
    EXPECT_EQ(report_get_default_config(), json({{"config", fallback}, {"ok", true}}));

    json mine = fallback;
    // Removing a sheet makes this layout differ from the default, so a read that fell back to the
    // default would be noticed.
    mine["sheets"].erase(1);
    mine["theme"] = {{"extra", true}};  // members the report does not read are kept
    EXPECT_EQ(report_save_config(*h.db, mine), json({{"ok", true}}));
    EXPECT_EQ(report_get_config(*h.db)["config"], mine);
    mine["sheets"][0]["name"] = "第二次";
    EXPECT_EQ(report_save_config(*h.db, mine), json({{"ok", true}}));
    EXPECT_EQ(report_get_config(*h.db)["config"], mine);
    // The second save replaced the first: the table still holds a single row.
    EXPECT_EQ(config_rows(), 1);

    const json refused = {{"error", "配置无效：至少需要一个 Sheet"}, {"ok", false}};
    // No sheets member, an empty sheets array, a bare array and a plain text are all refused with
    // the same message.
    for (const json& bad : {json::object(), json{{"sheets", json::array()}}, json::array({1}), json("x")}) {
        EXPECT_EQ(report_save_config(*h.db, bad), refused) << bad;
    }
    // The refused saves have not touched the layout saved before them.
    EXPECT_EQ(report_get_config(*h.db)["config"], mine);

    // A blank text is nothing saved; a stored layout that no longer parses (here cut short
    // as a damaged overflow page leaves it) is a failed read, never the default.
    const std::string whole = core::to_json_text(mine);
    const json damaged = {{"error", "数据库文件已损坏（已保存的周报版式无法解析）"}, {"ok", false}};
    // {"sheets": []} is well-formed JSON but no usable layout, and a read reports it as damaged
    // just as it does broken text. The last payload is the first half of the real one.
    for (const std::string& payload : {std::string("   "), std::string("{broken"), std::string(R"({"sheets": []})"),
                                       std::string("[1]"), whole.substr(0, whole.size() / 2)}) {
        // Written straight into the table because the save command would refuse these texts. The
        // row with id 1 exists from the saves above.
        core::Stmt st(c, "UPDATE daily_report_config SET payload = ?1 WHERE id = 1");
        st.bind(1, payload);
        st.run();
        if (payload == "   ") {
            EXPECT_EQ(report_get_config(*h.db)["config"], fallback) << payload;
            continue;
        }
        EXPECT_EQ(report_get_config(*h.db), damaged) << payload;
        // The preview and the export do not lay the week out by the default either.
        auto preview = report_get_weekly_data(*h.db, "", std::nullopt, std::nullopt);
        EXPECT_EQ(preview, damaged) << payload;
    }
    // Left to the end, since no layout can be read or saved in this database afterwards.
    c.exec("DROP TABLE daily_report_config");
    EXPECT_EQ(report_save_config(*h.db, mine),
              json({{"error", "配置保存失败：数据库操作失败（no such table: daily_report_config）"}, {"ok", false}}));
}

TEST_F(ReportTest, FieldPoolAndFormulaChooseTheirSource) {
    // Gathers the distinct sources of the returned fields, so a set with one member shows that no
    // field of the other source is mixed in.
    auto sources = [](const json& reply) {
        std::set<std::string> out;
        for (auto& f : reply["fields"]) out.insert(f["source"]);
        return out;
    };
    EXPECT_EQ(sources(report_pool_fields(std::string("newproduct"))), std::set<std::string>{"newproduct"});
    // The source name is matched exactly: another letter case, an empty text and no value all give
    // the customer fields.
    for (const auto& other : {std::optional<std::string>("NewProduct"), std::optional<std::string>(""), std::optional<std::string>()}) {
        EXPECT_EQ(sources(report_pool_fields(other)), std::set<std::string>{"customer"});
    }
    json parsed = report_parse_formula("实际达成除以任务", std::nullopt);
    EXPECT_EQ(parsed["ok"], true);
    // Without a source the formula is read against the customer fields, as if "customer" had been
    // passed.
    EXPECT_EQ(parsed["result"], plugin_engine::translate_formula("实际达成除以任务", "customer"));
}

TEST_F(ReportTest, PreviewInBothModes) {
    seed();
    // An empty plugin id means the built-in report. The call with no id at all, further down, must
    // give the identical reply.
    json built = report_get_weekly_data(*h.db, "2025-06", std::nullopt, std::string(""));
    ASSERT_EQ(built["ok"], true);
    json dataset;
    {
        // The inner braces give up the database before the next command asks for it.
        auto conn = core::lock_db(*h.db);
        dataset = weekly_dataset(*conn, "2025-06");
    }
    EXPECT_EQ(built["data"], dataset);
    EXPECT_EQ(built["config"], plugin_engine::default_report_config());
    EXPECT_EQ(built["sheets"], plugin_engine::build_report_sheets(dataset, plugin_engine::default_report_config()));
    // Three customers have sales in the period. No task groups were seeded, so the group count is
    // 0.
    EXPECT_EQ(built["reachCount"], 3);
    EXPECT_EQ(built["groupCount"], 0);
    EXPECT_EQ(report_get_weekly_data(*h.db, "2025-06", std::nullopt, std::nullopt), built);
    // A layout passed in the call takes the place of the stored one; this one names no sheets, so
    // none are built.
    EXPECT_EQ(report_get_weekly_data(*h.db, "2025-06", json::object(), std::nullopt)["sheets"], json::array());

    // The same empty layout does not matter in plugin mode, where the sheets come from the
    // plugin's own pipeline.
    json plugin = report_get_weekly_data(*h.db, "2025-06", json::object(), std::string("region"));
    EXPECT_EQ(plugin["plugin"], true);
    EXPECT_EQ(plugin["pluginId"], "region");
    // In plugin mode this counts the rows of the output, the two regions, and not the three
    // customers.
    EXPECT_EQ(plugin["reachCount"], 2);
    EXPECT_EQ(plugin["groupCount"], 0);
    EXPECT_EQ(plugin["sheets"][0]["name"], "区域汇总");
    // Running the plugin directly must give the same sheets as the preview.
    EXPECT_EQ(plugin_run_weekly(*h.db, "2025-06", "region"), json({{"ok", true}, {"sheets", plugin["sheets"]}}));

    const json missing = {{"error", "插件未安装"}, {"ok", false}};
    EXPECT_EQ(report_get_weekly_data(*h.db, "2025-06", std::nullopt, std::string("nope")), missing);
    EXPECT_EQ(plugin_run_weekly(*h.db, "2025-06", "nope"), missing);
}

// Finds the row of the worksheet whose first cells are `label` and returns its numbers.
std::vector<double> numbers_after(const formats::Sheet& sheet, const std::string& label) {
    // The first row with the label wins, and a label that is not found gives an empty list.
    for (std::size_t r = 0; r < sheet.rows(); ++r) {
        if (sheet.at(r, 0).text != label) continue;
        std::vector<double> out;
        for (std::size_t col = 1; col < sheet.cols(); ++col) {
            // Cells that are not numbers are left out, so positions in the result are not column
            // numbers. A row of 华东, 15, 2 gives {15, 2}.
            if (sheet.at(r, col).kind == formats::CellKind::number) out.push_back(sheet.at(r, col).number);
        }
        return out;
    }
    return {};
}

TEST_F(ReportTest, ExportsWriteWhereAskedAndReadBackAsPreviewed) {
    seed();
    fs::path out = h.dir.root() / "out";
    fs::create_directories(out);

    // Only an xlsx extension counts as one: "周报.xls" is kept whole and becomes "周报.xls.xlsx".
    json written = report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", (out / "周报.xls").string(), std::nullopt, std::string("region"));
    // A plugin's sheet counts its own rows (regions here), not the period's customers.
    EXPECT_EQ(written, json({{"alt", false}, {"ok", true}, {"path", (out / "周报.xls.xlsx").string()}, {"plugin", true},
                             {"rowCount", 2}}));
    auto book = formats::open_workbook(out / "周报.xls.xlsx");
    ASSERT_EQ(book->sheet_names(), std::vector<std::string>{"区域汇总"});
    formats::Sheet sheet = book->read_sheet(0);
    EXPECT_EQ(numbers_after(sheet, "华东"), (std::vector<double>{15, 2}));
    EXPECT_EQ(numbers_after(sheet, "华南"), (std::vector<double>{2, 1}));
    // A path given in the call is used as it is, with no save dialog opened.
    EXPECT_TRUE(dialogs.saves.empty());

    // The extension is recognised in any letter case, so "r.XLSX" gets nothing appended.
    json upper = plugin_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", "region", (out / "r.XLSX").string());
    EXPECT_EQ(upper["path"], (out / "r.XLSX").string());
    EXPECT_EQ(upper["alt"], false);
    // A folder that does not exist is said so, in Chinese, by both exports.
    const json no_folder = {{"error", "目标文件夹不存在：" + (out / "gone").string()}, {"ok", false}};
    // The export does not create a missing folder. The message names the folder and not the file.
    EXPECT_EQ(plugin_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", "region", (out / "gone" / "r.xlsx").string()),
              no_folder);
    EXPECT_EQ(report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", (out / "gone" / "r").string(), std::nullopt,
                                   std::nullopt),
              no_folder);

    // Built-in mode writes one worksheet per previewed sheet.
    json builtin = report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", (out / "builtin").string(), std::nullopt, std::nullopt);
    ASSERT_EQ(builtin["ok"], true) << builtin;
    // The built-in export answers with reachCount, the number of customers, where the plugin
    // export above answered with rowCount.
    EXPECT_EQ(builtin["reachCount"], 3);
    EXPECT_EQ(formats::open_workbook(out / "builtin.xlsx")->sheet_names().size(),
              report_get_weekly_data(*h.db, "2025-06", std::nullopt, std::nullopt)["sheets"].size());
}

// Every part of a written workbook that holds numbers, by name: sheets, styles, and what
// the date stamp of the package does not touch.
std::map<std::string, std::string> number_parts(const fs::path& xlsx) {
    // Parts are read by name from the package. A name the workbook lacks is left out of the map,
    // which lets the same list serve the one-sheet plugin workbook and the built-in report.
    formats::ZipArchive zip(xlsx, formats::ReadLimits{});
    std::map<std::string, std::string> parts;
    for (const char* name : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml",
                             "xl/worksheets/sheet4.xml", "xl/styles.xml"})
        if (auto text = zip.read_all(name, 64 << 20)) parts[name] = *text;
    return parts;
}

// A desktop whose language writes a decimal comma (the window toolkit sets it at start)
// changes no byte of what the exports write: values, widths, heights and margins keep
// their full stops, so a spreadsheet reads 39.68 and not 39.
TEST_F(ReportTest, ExportsWriteFullStopsUnderADecimalCommaLocale) {
    seed();
    // Brings customer a to 396,812.37, shown as 39.68, so that the workbook holds a figure with a
    // decimal part.
    add_sale(c, "2025-06", "a", nullptr, 296812.37);
    // The month before, so the comparison columns of a have a fraction to work from too.
    add_sale(c, "2025-05", "a", nullptr, 310203.5);
    fs::path out = h.dir.root() / "out";
    fs::create_directories(out);
    // Writes both workbooks under names that begin with the tag, so the second round does not
    // overwrite the first, and returns their parts for comparison.
    auto export_all = [&](const std::string& tag) {
        std::map<std::string, std::map<std::string, std::string>> books;
        for (bool plugin : {false, true}) {
            const fs::path path = out / (tag + (plugin ? "-plugin.xlsx" : "-weekly.xlsx"));
            json reply = plugin ? plugin_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", "region", path.string())
                                : report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", path.string(),
                                                       std::nullopt, std::nullopt);
            EXPECT_EQ(reply["ok"], true) << reply;
            books[plugin ? "plugin" : "weekly"] = number_parts(path);
        }
        return books;
    };
    // The reference is written before the locale changes.
    const auto in_c = export_all("c");
    ASSERT_FALSE(in_c.at("weekly").empty());
    // Without a fractional figure in the sheet, the comparison below would pass while proving
    // nothing.
    ASSERT_NE(in_c.at("weekly").at("xl/worksheets/sheet1.xml").find("<v>39.68"), std::string::npos);
    {
        DecimalCommaLocale comma;
        // On a system without such a locale the test ends here as skipped, and the check after
        // this block does not run either.
        if (!comma.unavailable().empty()) GTEST_SKIP() << comma.unavailable();
        // Confirms that the C library really uses the comma now; otherwise both rounds would be
        // written under the same conditions.
        ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
        EXPECT_EQ(export_all("de"), in_c);
    }
    auto book = formats::open_workbook(out / "c-plugin.xlsx");
    // 华东 is a and b together: 396,812.37 + 50,000 = 446,812.37, which is 44.68 in the plugin's two
    // decimals.
    EXPECT_EQ(numbers_after(book->read_sheet(0), "华东"), (std::vector<double>{44.68, 2}));
}

// Every worksheet of `xlsx`, opened in LibreOffice recalculating on load and keeping the
// stored results, shows what the preview shows for its sheet.
void expect_workbook_shows(const fs::path& xlsx, const json& sheets, const std::string& period) {
    // The CSV files are named after the workbook's stem and the sheet, as in "p-区域汇总.csv", so the
    // stem is needed to find them.
    const std::string stem = xlsx.stem().string();
    // Recalculating tests the formulas in the workbook; keeping the stored results tests the
    // values written beside them. Either could be wrong while the other is right.
    for (bool recalc : {true, false}) {
        // Each mode gets its own folder, because both produce files with the same names.
        fs::path dir = xlsx.parent_path() / (stem + (recalc ? "-recalc" : "-stored"));
        test::libreoffice_csv(xlsx, dir, recalc);
        for (const json& spec : sheets) {
            std::string name = spec["name"];
            test::expect_shows_preview(test::read_csv(dir / (stem + "-" + name + ".csv")), spec, period,
                                       stem + " " + name + (recalc ? " recalculated" : " as stored"));
        }
    }
}

// Both exports opened in LibreOffice, recalculating on load and keeping the stored results:
// every cell shows the preview's figure with its format, the total row included. A plugin's
// total row is the sum of its amount columns; the built-in report holds empty values, zero
// divisors and a custom column that only repeats a text (which has no total).
TEST_F(ReportTest, ExportsShowThePreviewInLibreOffice) {
    seed();
    // Customers d and e have no region override, so they form a third region group: 1.2345 +
    // 2.2655 = 3.5.
    add_sale(c, "2025-06", "d", nullptr, 12345);
    add_sale(c, "2025-06", "e", nullptr, 22655);
    // A task and target of zero give the built-in report a row whose rates would divide by zero.
    // Customers c, d and e have no plan at all, which gives the empty values.
    add_plan(c, "2025-06", "b", 0, 0);
    fs::create_directories(plugin_dir("rated"));
    std::ofstream(plugin_dir("rated") / "manifest.json") << manifest("rated", "1").dump();
    register_plugin(c, "rated");
    // One computed column is an amount and the other a percentage. The total row must add up the
    // first and show "—" for the second.
    std::ofstream(plugin_dir("rated") / "config.json") << json::parse(R"({"steps": [
        {"type": "group", "by": [{"field": "region"}], "aggs": [{"fn": "sum", "field": "actual", "as": "total"},
                                                             {"fn": "count", "as": "n"}]},
        {"type": "compute", "expr": "{total} / 3", "field": "third"},
        {"type": "compute", "expr": "{total} / 40", "field": "share"},
        {"type": "format", "fields": [{"field": "share", "format": "pct", "digits": 4}]},
        {"type": "output", "sheet": "区域汇总", "columns": [{"key": "region", "name": "区域"}, {"key": "total", "name": "实际"},
                                                         {"key": "n", "name": "客户数"}, {"key": "third", "name": "三分"},
                                                         {"key": "share", "name": "占比"}]}
    ]})").dump();
    json layout = plugin_engine::default_report_config();
    // A custom column needs both entries: its key among the columns, and its definition under the
    // same key in customFields.
    layout["sheets"][0]["columns"].push_back("cf_dealer");
    layout["sheets"][0]["customFields"] = json::parse(R"([{"key": "cf_dealer", "name": "经销商", "kind": "text",
                                                         "expr": "{dealer}", "formulaText": "经销商"}])");
    fs::path out = h.dir.root() / "lo";
    fs::create_directories(out);

    json plugin = report_get_weekly_data(*h.db, "2025-06", std::nullopt, std::string("rated"));
    ASSERT_EQ(plugin["ok"], true) << plugin;
    const json sheet = plugin["sheets"][0];
    // The rows are 15, 2 and 3.5. Their thirds show as 5.00, 0.67 and 1.17, which add to 6.84,
    // while a third of the total 20.5 would round to 6.83.
    ASSERT_EQ(sheet["rows"].size(), 3u) << sheet;
    // Amounts whose cells round apart from their exact sum: the total is what the cells add to.
    EXPECT_EQ(sheet["totalRow"], json::parse(R"({"n": 5.0, "region": "—", "share": "—", "third": 6.84, "total": 20.5})"));
    json written = report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", (out / "p.xlsx").string(), std::nullopt,
                                        std::string("rated"));
    ASSERT_EQ(written["ok"], true) << written;

    // The layout is passed with the call and never saved, so the export below must be given the
    // same one for the two to agree.
    json builtin = report_get_weekly_data(*h.db, "2025-06", layout, std::nullopt);
    ASSERT_EQ(builtin["ok"], true);
    EXPECT_EQ(builtin["sheets"][0]["totalRow"]["cf_dealer"], "—");
    json exported = report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", (out / "b.xlsx").string(), layout,
                                         std::nullopt);
    ASSERT_EQ(exported["ok"], true) << exported;

    // The helper takes a list of sheets, so the single plugin sheet is wrapped in an array.
    expect_workbook_shows(out / "p.xlsx", json::array({sheet}), "2025-06");
    expect_workbook_shows(out / "b.xlsx", builtin["sheets"], "2025-06");
}

// A month the portal failed to give: "抓取失败" where its figure would be, no rate built
// from it, sums that say how many dealers they lack, "—" for a total over no value; the
// workbook shows what the preview shows, recalculated or as stored.
TEST_F(ReportTest, FailedMonthsInPreviewAndWorkbook) {
    // The failed reads are laid out to give each total a different gap: c fails in the month
    // itself, a and c in the month before, and c again in the same month a year earlier.
    c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('a','华东'),('b','华东'),('c','华南');
              INSERT INTO fetch_log (period, customer, kind, status, reason) VALUES
              ('2026-07', 'a', 'sale', 'fail', '报表导出请求失败 HTTP 500'),
              ('2026-07', 'c', 'sale', 'fail', '报表导出请求失败 HTTP 500'),
              ('2026-08', 'c', 'sale', 'fail', '登录失败：账号或密码错误'),
              ('2025-08', 'c', 'sale', 'fail', '登录失败：账号或密码错误');
              INSERT INTO task_groups (id, name, period) VALUES (1, '新品', '2026-08');
              INSERT INTO task_group_items (id, group_id, material, label, sort) VALUES (1, 1, '酸奶A', '酸奶', 1);
              INSERT INTO task_group_customers (item_id, customer, target) VALUES (1, 'a', 2), (1, 'c', 3);)");
    add_plan(c, "2026-08", "a", 20, 22);
    add_plan(c, "2026-08", "c", 10, 11);
    // Sold as 酸奶A, the material of the task group, so this amount also appears as an actual on the
    // product sheet.
    add_sale(c, "2026-08", "a", nullptr, 100000, 1, "酸奶A");
    add_sale(c, "2026-08", "b", nullptr, 50000);
    // The only sale in the month before, so the 上期 total is b's 4.00 with a and c missing.
    add_sale(c, "2026-07", "b", nullptr, 40000);

    json layout = plugin_engine::default_report_config();
    // The sales column is not in the default layout and is added to check a count beside the
    // amounts.
    layout["sheets"][0]["columns"].push_back("sales");
    json built = report_get_weekly_data(*h.db, "2026-08", layout, std::nullopt);
    ASSERT_EQ(built["ok"], true) << built;
    const json& reach = built["sheets"][0];
    std::map<std::string, json> rows;
    // Keyed by dealer, so the checks do not depend on the order of the rows.
    for (const auto& r : reach["rows"]) rows[r["dealer"].get<std::string>()] = r;
    const json& cr = rows["c"];
    // Figures that come from a failed month show the text, while the rates built on them are null.
    EXPECT_EQ(std::vector<json>({cr["actual"], cr["rate"], cr["prev"], cr["mom"], cr["lastYear"], cr["yoy"], cr["sales"]}),
              std::vector<json>({"抓取失败", nullptr, "抓取失败", nullptr, "抓取失败", nullptr, "抓取失败"}));
    EXPECT_EQ(rows["a"]["prev"], "抓取失败");
    EXPECT_EQ(rows["a"]["mom"], nullptr);
    // The rate of a needs only its current month, which was read: 10 of a task of 20. Its failed
    // month before spoils only the comparison with it.
    EXPECT_EQ(rows["a"]["rate"], 0.5);
    // 10 from a and 5 from b, with c missing. The sum is still shown, as text, because of the
    // note.
    EXPECT_EQ(reach["totalRow"]["actual"], "15.00（缺 1 家）");
    EXPECT_EQ(reach["totalRow"]["prev"], "4.00（缺 2 家）");
    EXPECT_EQ(reach["totalRow"]["lastYear"], "—（缺 1 家）");  // no value among the others
    EXPECT_EQ(reach["totalRow"]["rate"], "—");
    // The task comes from the plans, 20 + 10, and not from a fetch, so it stays a plain number
    // without a note.
    EXPECT_EQ(reach["totalRow"]["task"], 30.0);
    EXPECT_EQ(reach["totalRow"]["sales"], "2（缺 1 家）");
    const json& product = built["sheets"][1];
    // The second row of the product sheet is customer c, whose month failed; the subtotal
    // therefore holds only the 10.00 of a.
    EXPECT_EQ(product["rows"][1]["actual"], "抓取失败");
    EXPECT_EQ(product["rows"][1]["rate"], nullptr);
    EXPECT_EQ(product["subtotalRows"][0]["actual"], "10.00（缺 1 家）");
    EXPECT_EQ(product["subtotalRows"][0]["rate"], "—");

    fs::path out = h.dir.root() / "failed";
    fs::create_directories(out);
    json exported = report_export_weekly(*h.db, platform::dialogs(*h.services), "2026-08", (out / "f.xlsx").string(), layout,
                                         std::nullopt);
    ASSERT_EQ(exported["ok"], true) << exported;
    // The workbook was written with the same layout as the preview, so its cells can be compared
    // with the preview's sheets.
    expect_workbook_shows(out / "f.xlsx", built["sheets"], "2026-08");
}

// A dealer-month read before a later failed read keeps its figures, marked with when they
// were read and the failure, its 上期 built on such a month too; each sum says how many of
// its dealers are not current; the workbook shows what the preview shows.
TEST_F(ReportTest, NotCurrentFiguresInPreviewAndWorkbook) {
    // stored_at is when the kept figures were read, and written_at is when the latest attempt was
    // logged. For a the two differ in both months, since a failed attempt followed a good one; for
    // b they are equal.
    c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('a','华东'),('b','华东');
              INSERT INTO fetch_log (period, customer, kind, status, reason, written_at, stored_at) VALUES
              ('2026-08', 'a', 'sale', 'fail', '登录失败：账号或密码错误', '2026-09-04 07:00:00+08:00', '2026-09-03 08:30:00+08:00'),
              ('2026-07', 'a', 'sale', 'fail', '超时', '2026-08-05 07:00:00+08:00', '2026-08-02 21:00:00+08:00'),
              ('2026-08', 'b', 'sale', 'ok', NULL, '2026-09-03 08:30:00+08:00', '2026-09-03 08:30:00+08:00');)");
    add_sale(c, "2026-08", "a", nullptr, 100000);
    add_sale(c, "2026-07", "a", nullptr, 40000);
    add_sale(c, "2026-08", "b", nullptr, 50000);
    add_sale(c, "2026-07", "b", nullptr, 20000);

    json layout = plugin_engine::default_report_config();
    layout["sheets"][0]["columns"].push_back("sales");
    json built = report_get_weekly_data(*h.db, "2026-08", layout, std::nullopt);
    ASSERT_EQ(built["ok"], true) << built;
    const json& reach = built["sheets"][0];
    std::map<std::string, json> rows;
    for (const auto& r : reach["rows"]) rows[r["dealer"].get<std::string>()] = r;
    // The times come from stored_at, so August shows 09-03 08:30 and not the failed attempt of
    // 09-04 07:00. The note on the month before follows in the same brackets.
    const std::string a = "a（截至 09-03 08:30；之后抓取失败：登录失败：账号或密码错误；上期截至 08-02 21:00；之后抓取失败：超时）";
    // Fatal, because the map's operator[] would otherwise insert an empty value for a missing
    // dealer and the lines below would check that.
    ASSERT_TRUE(rows.count(a)) << reach["rows"];
    EXPECT_EQ(rows[a]["actual"], 10.0) << "the stored figure still shows";
    EXPECT_EQ(rows[a]["prev"], 4.0);
    EXPECT_TRUE(rows.count("b")) << "a dealer read after its failure-free month is plain";
    // 10 + 5, with only a not current. The old figure is part of the sum, unlike a failed month
    // without figures, which is left out and counted as missing.
    EXPECT_EQ(reach["totalRow"]["actual"], "15.00（含 1 家非最新数据）");
    EXPECT_EQ(reach["totalRow"]["prev"], "6.00（含 1 家非最新数据）");
    // Nobody has figures a year earlier and no failure is logged there, so the dash stands without
    // a note.
    EXPECT_EQ(reach["totalRow"]["lastYear"], "—");

    fs::path out = h.dir.root() / "stale";
    fs::create_directories(out);
    json exported = report_export_weekly(*h.db, platform::dialogs(*h.services), "2026-08", (out / "s.xlsx").string(), layout,
                                         std::nullopt);
    ASSERT_EQ(exported["ok"], true) << exported;
    expect_workbook_shows(out / "s.xlsx", built["sheets"], "2026-08");
}

// The total row of a month where some dealers have no 上期 and none failed: its change
// rates compare the actual and the 上期 of the same dealers; a total that carries a note is
// written as the dealers' rows are (group separators, two decimals); the workbook shows it.
TEST_F(ReportTest, TotalRowComparesLikeWithLikeInOneFormat) {
    struct Case {
        std::string name, month, before;
        bool stale;  // dealer a's August was read before a later failed read
        json mom, actual;
    };
    // The two cases use different years because they share one database: the rows of the first are
    // still there when the second runs.
    for (const auto& k : std::vector<Case>{
             // 上期 of a and c only: 12,345.67 + 20 against 4,000 + 10, not 17,365.67 against it
             {"plain", "2026-08", "2026-07", false, 2.0837, 17365.67},
             {"stale", "2029-08", "2029-07", true, 2.0837, "17,365.67（含 1 家非最新数据）"}}) {
        SCOPED_TRACE(k.name);
        if (k.stale)
            c.exec(R"(INSERT INTO fetch_log (period, customer, kind, status, reason, written_at, stored_at) VALUES
                      ('2029-08', 'a', 'sale', 'fail', '超时', '2029-09-04 07:00:00+08:00', '2029-09-03 08:30:00+08:00');)");
        // In units of 10,000 these are 12,345.67 for a, 5,000 for b and 20 for c, together
        // 17,365.67. Customer b has no sale in the month before.
        add_sale(c, k.month, "a", nullptr, 123456700);
        add_sale(c, k.month, "b", nullptr, 50000000);
        add_sale(c, k.month, "c", nullptr, 200000);
        add_sale(c, k.before, "a", nullptr, 40000000);
        add_sale(c, k.before, "c", nullptr, 100000);

        json layout = plugin_engine::default_report_config();
        json built = report_get_weekly_data(*h.db, k.month, layout, std::nullopt);
        ASSERT_EQ(built["ok"], true) << built;
        const json& total = built["sheets"][0]["totalRow"];
        EXPECT_EQ(total["actual"], k.actual);
        EXPECT_EQ(total["prev"], 4010.0);
        // 12,365.67 / 4,010 - 1 = 2.0837, from a and c alone. With b in the actual it would be
        // 3.3306. The rate stays a number even when the actual beside it has become text.
        EXPECT_EQ(total["mom"], k.mom);
        EXPECT_EQ(total["yoy"], nullptr) << "no dealer has a 同期";

        fs::path out = h.dir.root() / ("like-" + k.name);
        fs::create_directories(out);
        json exported = report_export_weekly(*h.db, platform::dialogs(*h.services), k.month, (out / "t.xlsx").string(),
                                             layout, std::nullopt);
        ASSERT_EQ(exported["ok"], true) << exported;
        expect_workbook_shows(out / "t.xlsx", built["sheets"], k.month);
    }
}

TEST_F(ReportTest, ExportDialogsCancelsAndUnwritableFolders) {
    seed();
    struct Case {
        std::string period;
        bool plugin;
        std::string title, name;
    };
    // The loop variable hides the fixture's connection c. An empty period is proposed as "全部" by
    // the built-in export but stays empty in the plugin's name, and for "2025/06" only the part
    // after the slash is left.
    for (const auto& c : std::vector<Case>{{"2025-06", false, "导出每日周报", "每日周报_2025-06.xlsx"},
                                           {"", false, "导出每日周报", "每日周报_全部.xlsx"},
                                           {"2025/06", false, "导出每日周报", "06.xlsx"},
                                           {"2025-06", true, "导出插件处理结果", "插件结果_2025-06.xlsx"},
                                           {"", true, "导出插件处理结果", "插件结果_.xlsx"}}) {
        // Cleared each time, so the size check below counts the dialogs of this case alone.
        dialogs.saves.clear();
        // The fake has no answer set yet, so each dialog ends as a cancel. An empty path in the
        // plugin export opens the dialog just as a missing one does in the built-in export.
        json reply = c.plugin ? plugin_export_weekly(*h.db, platform::dialogs(*h.services), c.period, "region", std::string(""))
                              : report_export_weekly(*h.db, platform::dialogs(*h.services), c.period, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(reply, json({{"canceled", true}, {"ok", false}}));
        ASSERT_EQ(dialogs.saves.size(), 1u);
        EXPECT_EQ(dialogs.saves[0].title, c.title);
        EXPECT_EQ(dialogs.saves[0].proposed_name, c.name);
        EXPECT_TRUE(dialogs.saves[0].filters.empty());
    }

    // The chosen path has no extension; the export adds .xlsx to it as it does to a path given in
    // the call.
    dialogs.answer = h.dir.root() / "chosen";
    json chosen = report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(chosen["path"], (h.dir.root() / "chosen.xlsx").string());

    dialogs.saves.clear();
    EXPECT_EQ(plugin_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", "nope", std::nullopt),
              json({{"error", "插件未安装"}, {"ok", false}}));
    // A plugin that is not installed is refused before the user is asked where to save.
    EXPECT_TRUE(dialogs.saves.empty());

    // A plain file, used below as if it were a folder, for a second kind of path that cannot be
    // written.
    std::ofstream(h.dir.root() / "a-file") << "x";
    for (const fs::path& bad : {h.dir.root() / "no-such-folder" / "r.xlsx", h.dir.root() / "a-file" / "r.xlsx"}) {
        json reply = report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", bad.string(), std::nullopt, std::nullopt);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_FALSE(reply.value("error", "").empty());
        // A failed export must leave no file at the requested place, not even a partial one.
        EXPECT_FALSE(fs::exists(bad));
    }
}

}  // namespace
}  // namespace quorin::test

namespace quorin::test {
namespace {

// After a task failed while holding the database, each command answers with its own text
// and touches no file.
TEST(PoisonedDb, EveryCommandAnswersWithoutWorking) {
    CoreHarness h;
    platform::FakeDialogs dialogs;
    // A valid package is ready to be chosen, so if the import went ahead despite the database it
    // would install something and the last check would fail.
    dialogs.answer = h.dir.root() / "pkg.zip";
    h.services->provide<platform::Dialogs>(dialogs);
    package(manifest("p", "1")).write(h.dir.root() / "pkg.zip");
    quorin::test::poison_db(*h.db);
    // Fatal, since the expectations below mean nothing unless the database is in this state.
    ASSERT_TRUE(h.db->poisoned());
    const json plain = {{"error", "poisoned lock: another task failed inside"}, {"ok", false}};
    // The report commands put their own words before the reason, while the plugin commands, the
    // plugin export among them, pass it on bare.
    const json report = {{"error", "数据库锁异常：poisoned lock: another task failed inside"}, {"ok", false}};
    EXPECT_EQ(plugin::plugin_list(*h.db), plain);
    EXPECT_EQ(plugin::plugin_toggle(*h.db, "p", true), plain);
    EXPECT_EQ(plugin::plugin_run(*h.db, "p", "2025-01"), plain);
    EXPECT_EQ(plugin::plugin_run_weekly(*h.db, "2025-01", "p"), plain);
    EXPECT_EQ(plugin::plugin_export_weekly(*h.db, platform::dialogs(*h.services), "2025-01", "p", std::nullopt), plain);
    EXPECT_EQ(plugin::plugin_import_local(*h.db, platform::dialogs(*h.services)), plain);
    EXPECT_EQ(plugin::report_get_weekly_data(*h.db, "2025-01", std::nullopt, std::nullopt), report);
    EXPECT_EQ(plugin::report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-01", std::nullopt, std::nullopt, std::nullopt), report);
    EXPECT_EQ(plugin::report_get_config(*h.db), report);
    EXPECT_EQ(plugin::report_save_config(*h.db, plugin_engine::default_report_config()), report);
    EXPECT_TRUE(dialogs.saves.empty());
    // The folder is created by none of these calls, the import included.
    EXPECT_FALSE(fs::exists(plugin::plugins_root()));
}

TEST(DialogInstall, ImportAndUpdateOpenTheirDialogsFirst) {
    CoreHarness h;
    platform::FakeDialogs dialogs;
    h.services->provide<platform::Dialogs>(dialogs);
    // No answer is set yet, so the dialog opens and is cancelled. It still counts as the first of
    // the three recorded below.
    EXPECT_EQ(plugin::plugin_import_local(*h.db, platform::dialogs(*h.services)), json({{"canceled", true}, {"ok", false}}));
    dialogs.answer = h.dir.root() / "pkg.zip";
    package(manifest("p", "1")).write(*dialogs.answer);
    EXPECT_EQ(plugin::plugin_import_local(*h.db, platform::dialogs(*h.services))["plugin"]["id"], "p");
    package(manifest("p", "2")).write(*dialogs.answer);
    // The same path now holds version 2. The update finds out which plugin it is from the package,
    // as the call names no id.
    EXPECT_EQ(plugin::plugin_update(*h.db, platform::dialogs(*h.services))["plugin"]["version"], "2");
    // The cancelled import, the import and the update, in that order, so index 2 is the update
    // with its own title.
    ASSERT_EQ(dialogs.opens.size(), 3u);
    EXPECT_EQ(dialogs.opens[0].title, "导入表格处理插件（zip 安装包）");
    EXPECT_EQ(dialogs.opens[2].title, "更新插件（选择新版本 zip 安装包）");
    ASSERT_EQ(dialogs.opens[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.opens[0].filters[0].label, "插件安装包");
    EXPECT_EQ(dialogs.opens[0].filters[0].extensions, std::vector<std::string>{"zip"});
}

// Without a window: choosing a package is refused with the reason, an export goes to
// the Downloads folder and answers where.
TEST(WithoutWindow, ChoosingIsRefusedAndExportsGoToDownloads) {
    CoreHarness h;  // no dialogs provided
    const json refused = {{"error", platform::kNoWindowRefusal}, {"ok", false}};
    EXPECT_EQ(plugin::plugin_import_local(*h.db, platform::dialogs(*h.services)), refused);
    EXPECT_EQ(plugin::plugin_update(*h.db, platform::dialogs(*h.services)), refused);

    const fs::path downloads = h.dir.root() / "dl";
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    // Both rounds export the same period. The second finds the name taken and adds " (2)" instead
    // of overwriting the first file.
    for (const char* name : {"每日周报_2025-06.xlsx", "每日周报_2025-06 (2).xlsx"}) {
        json r = plugin::report_export_weekly(*h.db, platform::dialogs(*h.services), "2025-06", std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(r["ok"], true) << r;
        EXPECT_EQ(r["path"], (downloads / name).string()) << r;
        // The test never creates the Downloads folder itself, so the file can be here only if the
        // export made the folder when needed.
        EXPECT_TRUE(fs::is_regular_file(downloads / name)) << name;
    }
    ::unsetenv("XDG_DOWNLOAD_DIR");
}

}  // namespace
}  // namespace quorin::test
