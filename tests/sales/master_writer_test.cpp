#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "formats/xlsx_reader.hpp"
#include "sales/master_writer.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

namespace fs = std::filesystem;

TEST(MasterWriter, FailuresLeaveTheOldWorkbookInPlace) {
    test::TempDataDir dir;
    auto conn = core::Connection::open(dir.root() / "t.db");

    // no data folder: the file cannot be created, and the folder is not created
    auto r = write_sales_master(conn);
    core::ensure_core_tables(conn);
    r = write_sales_master(conn);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dir.data()));

    fs::create_directories(dir.data());
    ASSERT_TRUE(core::atomic_write(master_path(), "old workbook"));
    conn.exec("DROP TABLE sales");
    r = write_sales_master(conn);
    EXPECT_EQ(r.error, "no such table: sales");
    std::string kept;
    ASSERT_TRUE(core::read_file(master_path(), kept));
    EXPECT_EQ(kept, "old workbook");
    // no temporary file is left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.data()), fs::directory_iterator()), 1);

    core::ensure_core_tables(conn);
    r = write_sales_master(conn);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.path, master_path().string());
    EXPECT_EQ(fs::path(r.path).filename().string(), "销售数据总表.xlsx");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.data()), fs::directory_iterator()), 1);
    ASSERT_TRUE(core::read_file(master_path(), kept));
    EXPECT_EQ(kept.substr(0, 2), "PK");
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
    EXPECT_EQ(sheet.at(1, 6).number, 4);
    EXPECT_EQ(sheet.at(1, 10).kind, formats::CellKind::empty);
    EXPECT_EQ(sheet.at(1, 12).number, 4);
}

}  // namespace
}  // namespace quorin::sales
