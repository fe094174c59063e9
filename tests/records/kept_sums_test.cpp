// The month views' sums the store keeps: after every write of lines they equal the sums of
// the lines themselves, and a view's sums read from them are the sums read from the lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "lan_sync/sync_data.hpp"
#include "records/customers.hpp"
#include "core/paths.hpp"
#include "core/preparation.hpp"
#include "records/product_series.hpp"
#include "records_fixture.hpp"
#include "sales/kept_sums.hpp"
#include "sales/row_store.hpp"

namespace quorin::test {
namespace {

// Each test starts from sales lines put in by plain SQL, whose sums are then built once. The
// writes under test go through the commands or the store functions on the shared connection h->db.
// The check then compares the sums those writes left with sums rebuilt from the lines, so a write
// that does not carry its change into the sums shows up as a differing row.
class KeptSumsTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        h->services->provide(setup);
        preparation = std::make_unique<core::StorePreparation>(core::db_path());
        h->services->provide(*preparation);  // the start's preparation, run by the test
        register_sales_commands(*h->dispatcher, *h->services);
        // 乙 is the alias of 乙商行, so lines under either name belong to one dealer. Later steps find
        // these rows by key: id 1 is 甲 for the rename, account d1 is 丁 for both imports.
        exec("INSERT INTO customers (id, name, account, alias, district) VALUES (1, '甲', 'a1', '', '济南'), "
             "(2, '乙商行', 'b1', '乙', ''), (3, '丙', 'c1', '', '菏泽'), (4, '丁', 'd1', '', '')");
        // 奶0 and 奶3 get no entry, so lines with and without a dictionary series stand side by
        // side. The update and delete steps below address these two rows as id 1 and id 2; keep
        // their order.
        exec("INSERT INTO product_series (material, series, l1) VALUES ('奶1', '常温系列', '液奶'), ('奶2', '低温系列', ' 酸奶 ')");
        // Four months of four dealers (one partly under its alias, one padded with white
        // space), regions on most lines, returns, a line with no revenue, a gift line.
        core::Stmt ins(*side,
                       "INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, qtyEA, "
                       "qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
        const char* dealers[] = {"甲", "乙", "乙商行", " 丙 ", "丁"};
        const char* months[] = {"2025-06", "2025-07", "2025-08", "2026-07"};
        int n = 0;
        // 4 months by 5 names by 7 lines give 140 lines. n runs on through all three loops, so the
        // amounts taken from it vary between months and dealers, while l alone picks region,
        // material and series.
        for (const char* m : months)
            for (const char* d : dealers)
                for (int l = 0; l < 7; ++l, ++n) {
                    ins.reset();
                    ins.bind(1, m).bind(2, l % 3 == 2 ? "" : (l % 2 ? "菏泽-东区" : "菏泽-西区 ")).bind(3, d);
                    ins.bind(4, "M" + std::to_string(l % 4)).bind(5, "奶" + std::to_string(l % 4));
                    // A line is a return when n % 9 is 4. For n = 4 the quantity is -(1 + 4) = -5,
                    // and the net revenue is -(100.07 * 2 + 0.005) = -200.145, as 4 * 3 % 11 is 1.
                    ins.bind(6, l % 3 ? "常温" : "低温").bind(7, (n % 9 == 4 ? -1.0 : 1.0) * (1 + n % 5));
                    ins.bind(8, double(l % 5 == 0)).bind(9, 0.25 * l).bind(10, 113.13 * (1 + n % 5));
                    ins.bind(11, 13.01 * (n % 3));
                    if (l == 6) ins.run();  // no revenue
                    else ins.bind(12, (n % 9 == 4 ? -1 : 1) * (100.07 * (1 + n * 3 % 11) + 0.005)).run();
                }
        // A summary line, numbers stored as text, a region that is not UTF-8, a dealer stored as
        // bytes and a line without a month: each counted as the views count it.
        exec("INSERT INTO sales (period, customer, materialName, netRevenue) VALUES ('2025-07', '甲', '小计', 999)");
        exec("INSERT INTO sales (period, region, customer, materialCode, materialName, netRevenue, qtyEA, tax) VALUES "
             "('2025-07', CAST(X'E88F8FFF' AS TEXT), '甲', 'M1', '奶1', '12.5', 'abc', '1'), "
             "('2025-07', '菏泽-东区', X'E794B2', 'M1', '奶1', 4, 1, 0), (NULL, '', '甲', 'M2', '奶2', 8, 2, 0)");
        auto conn = core::lock_db(*h->db);
        // Built rather than AlreadyKept shows that the sums were made by this call, from all the
        // rows above.
        ASSERT_EQ(sales::prepare_kept_sums(*conn), sales::KeptSumsOutcome::Built);
    }

    core::SetupHooks setup;
    // Made in SetUp, after the base fixture is set up, because it takes the database path; it does
    // no work until start_program plans and launches it.
    std::unique_ptr<core::StorePreparation> preparation;

    // What a start does: looks at what the store needs, then prepares it on its own thread.
    void start_program() {
        {
            // The guard ends with this block, so the test does not hold the shared connection
            // while it waits for the preparation's thread.
            auto conn = core::lock_db(*h->db);
            preparation->plan(*conn, {});
        }
        preparation->launch();
        preparation->wait_settled();
        ASSERT_EQ(preparation->phase(), core::StorePreparation::Phase::Ready) << preparation->status().dump();
    }

    // A JSON null stands for an argument not given. periods and by are handed on in whatever shape
    // they have, so that malformed questions reach the function too; customer has to be a string
    // or null.
    json kept(const json& periods, const json& customer, const json& by) {
        std::optional<json> p, b;
        std::optional<std::string> c;
        if (!periods.is_null()) p = periods;
        if (!by.is_null()) b = by;
        if (!customer.is_null()) c = customer.get<std::string>();
        return json::parse(sales::kept_view_sums(*h->db, p, c, b).text);
    }

    // The kept sums as the rows of their table, in one order.
    json kept_rows() {
        // quote() keeps NULL, text and bytes apart, which matters for the line without a month and
        // the dealer stored as bytes. The sort columns give both readings one order, as the rows
        // are compared by position.
        return query("SELECT quote(period), quote(customer), line_period, line_customer, region, series, category, own_series, "
                     "least_code, first_row, qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue, lines "
                     "FROM sales_sums ORDER BY 1, 2, 5, 6, 7, 8");
    }

    // The kept sums equal the lines' sums: the table as a whole rebuild from the lines leaves
    // it, and every view's question answered from it as the lines answer it.
    void expect_kept_equal_to_lines(const std::string& after) {
        SCOPED_TRACE(after);
        // Read before the rebuild, which writes into the same table.
        const json held = kept_rows();
        // The rebuild is rolled back so that the next write again starts from the sums the earlier
        // writes left. If the rebuilt sums stayed, each check would mend an error that should
        // carry on into later steps.
        exec("BEGIN");
        ASSERT_EQ(sales::rebuild_kept_sums(*side), sales::KeptSumsOutcome::Built);
        const json rebuilt = kept_rows();
        exec("ROLLBACK");
        expect_rows_near(held, rebuilt);

        const json month_sets[] = {nullptr, json{"2025-07", "2026-07"}, json{"2025-06"}};
        // 新甲 is the name 甲 gets in a later step. Until then it asks for a dealer the register does
        // not have, and both ways must agree on that answer as well.
        const json dealers[] = {nullptr, "乙商行", "丙", "新甲"};
        const json groupings[] = {nullptr, json{"series"}, json{"ownSeries"}, json{"region"}, json{"series", "region"}};
        // 3 month sets by 4 dealers by 5 groupings make 60 questions for each call of this check.
        for (const json& periods : month_sets)
            for (const json& customer : dealers)
                for (const json& by : groupings) {
                    // Arguments not asked for are left out rather than sent as null, matching the
                    // empty optionals that kept() passes.
                    json args = json::object();
                    if (!periods.is_null()) args["periods"] = periods;
                    if (!customer.is_null()) args["customer"] = customer;
                    if (!by.is_null()) args["by"] = by;
                    SCOPED_TRACE(args.dump());
                    const json lines = call("sales_view_sums", args);
                    const json sums = kept(periods, customer, by);
                    ASSERT_EQ(sums["ok"], true) << sums;
                    EXPECT_EQ(sums["customers"], lines["customers"]);
                    EXPECT_EQ(sums["periods"], lines["periods"]);
                    expect_rows_near(sums["data"], lines["data"]);
                }
    }

    // The same rows in the same order, texts alike and figures equal but for the rounding
    // of sums added in another order.
    static void expect_rows_near(const json& got, const json& want) {
        // The sizes are asserted first because the loops below index got by the positions of want.
        ASSERT_EQ(got.size(), want.size()) << got.dump() << "\n" << want.dump();
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].size(), want[i].size()) << got[i] << " " << want[i];
            // The tolerance grows with the figure: 1e-9 around 0, about 1e-6 around 999. A number
            // against a null or a text goes to the exact comparison and fails.
            auto expect_near = [&](const json& g, const json& w, const std::string& where) {
                if (w.is_number() && g.is_number())
                    EXPECT_NEAR(g.get<double>(), w.get<double>(), 1e-9 * (1 + std::abs(w.get<double>()))) << where;
                else EXPECT_EQ(g, w) << where << ": " << got[i] << " " << want[i];
            };
            // View rows are objects and table rows are arrays. A key that got lacks reads as null,
            // and the equal sizes checked above rule out an extra key beside a full set.
            if (want[i].is_object())
                for (auto it = want[i].begin(); it != want[i].end(); ++it)
                    expect_near(got[i].value(it.key(), json()), it.value(), "row " + std::to_string(i) + " " + it.key());
            else
                for (std::size_t c = 0; c < want[i].size(); ++c)
                    expect_near(got[i][c], want[i][c], "row " + std::to_string(i) + " column " + std::to_string(c));
        }
    }

    // The lock is released on return, before the comparison that follows asks its questions.
    json store(const std::vector<json>& rows) {
        auto conn = core::lock_db(*h->db);
        return sales::import_sales_rows(*conn, rows);
    }

    static json line(const char* period, const char* customer, const char* code, const char* name, double net,
                     const char* region = "") {
        // The taxed amount is net plus tax: a net of 50.5 gives 57.065 and 6.565. Gift quantity
        // and weight are left out of the row.
        return {{"period", period}, {"customer", customer}, {"materialCode", code}, {"materialName", name},
                {"region", region}, {"productSeries", "常温"}, {"qtyEA", 2}, {"taxableRevenue", net * 1.13},
                {"tax", net * 0.13}, {"netRevenue", net}};
    }
};

TEST_F(KeptSumsTest, EveryWriteOfLinesLeavesTheKeptSumsEqualToTheLines) {
    expect_kept_equal_to_lines("a store whose sums were built at start");
    struct Path {
        const char* what;
        std::function<void()> write;
    };
    // The steps run in this order on one store, and several need what an earlier one left: the
    // unchanged month repeats the 丁 line of the first step, and the import that renames 丁 back
    // follows the one that renamed it.
    const Path paths[] = {
        {"a crawl stores a month read again with other lines (a series gone, a material new, one by its alias)",
         [&] {
             // 乙 is given by its alias, 甲 gets a return of -20.25, and 2026-08 is a month the
             // store did not have.
             json r = store({line("2025-07", "甲", "M9", "奶9", 50.5, "菏泽-东区"), line("2025-07", "甲", "M1", "奶1", -20.25),
                             line("2025-07", "乙", "M2", "奶2", 7), line("2026-08", "丁", "M1", "奶1", 1.5)});
             ASSERT_TRUE(r["failed"].empty()) << r;
         }},
        {"a crawl stores a month read again unchanged", [&] { store({line("2026-08", "丁", "M1", "奶1", 1.5)}); }},
        {"a crawl stores a month of a dealer with a padded name",
         [&] { store({line("2025-08", " 丙 ", "M3", "奶3", 12), line("2025-08", "丙", "M1", "奶1", 3)}); }},
        {"the register renames a dealer",
         [&] { ASSERT_EQ(call("db_update", {{"payload", {{"id", 1}, {"data", {{"name", "新甲"}}}}}})["ok"], true); }},
        {"the phone's import renames a dealer by its account",
         [&] {
             auto r = lan_sync::import_sync_credentials(
                 json{{"credentials", {{{"account", "d1"}, {"name", "丁二"}}}}}.dump());
             ASSERT_TRUE(std::holds_alternative<lan_sync::ImportCounts>(r));
         }},
        {"a table's import renames a dealer back (the identity moves)",
         [&] {
             // Account d1 still finds the dealer, although its name is 丁二 since the step before.
             json r = call("db_bulk_import", {{"payload", {{"rows", {{{"account", "d1"}, {"name", "丁"}}}}}}});
             ASSERT_EQ(r["ok"], true) << r;
         }},
        {"region rules fill the empty regions",
         [&] {
             // 丁 has lines without a region in each seeded month, at l = 2 and l = 5.
             json r = call("region_save", {{"list", {{{"customer", "丁"}, {"region", "聊城"}}}}});
             ASSERT_EQ(r["ok"], true) << r;
         }},
        {"the health fix mends a dealer of two regions",
         [&] {
             // 乙商行 was seeded without a district, while its lines carry both the east and the west
             // region.
             exec("UPDATE customers SET district = '菏泽' WHERE name = '乙商行'");
             json r = call("health_fix");
             ASSERT_EQ(r["ok"], true) << r;
         }},
        {"the dictionary gains an entry",
         [&] { ASSERT_EQ(call("product_series_add", {{"payload", {{"material", "奶3"}, {"series", "奶粉"}, {"l1", "粉"}}}})["ok"], true); }},
        {"the dictionary changes an entry",
         [&] {
             ASSERT_EQ(call("product_series_update",
                            {{"payload", {{"id", 1}, {"material", "奶1"}, {"series", "高端系列"}, {"l1", "液奶"}}}})["ok"],
                       true);
         }},
        {"the dictionary loses an entry", [&] { ASSERT_EQ(call("product_series_delete", {{"payload", {{"id", 2}}}})["ok"], true); }},
        {"the dictionary is replaced whole",
         [&] {
             // 奶2 comes back after its deletion, now without an l1, while 奶1 and the added 奶3 go
             // because they are not in the list.
             json r = call("product_series_bulk_replace",
                           {{"payload", {{"deleteMissing", true}, {"products", {{{"material", "奶2"}, {"series", "低温"}}}}}}});
             ASSERT_EQ(r["ok"], true) << r;
         }},
        {"the cloud's dictionary is stored",
         [&] {
             // This one calls the store function directly, so it takes the lock itself; the guard
             // ends with the lambda, before the comparison.
             auto conn = core::lock_db(*h->db);
             auto r = records::upsert_product_series(*conn, json{{{"material", "奶0"}, {"series", "云系列"}, {"l1", "云"}}});
             ASSERT_FALSE(r.error) << *r.error;
         }},
        {"the dictionary empties, so stored series count again",
         [&] { ASSERT_EQ(call("product_series_bulk_replace", {{"payload", {{"deleteMissing", true}, {"products", json::array()}}}})["ok"], true); }},
    };
    for (const Path& p : paths) {
        p.write();
        expect_kept_equal_to_lines(p.what);
        // A failed ASSERT leaves only the lambda or helper it stands in. Without this return the
        // later steps would run on a store that is already wrong.
        if (HasFatalFailure()) return;
    }
}

// The kept sums hold no materials: a question by material, or one the views could not ask,
// is refused in Chinese, never answered with other groups.
TEST_F(KeptSumsTest, AQuestionTheKeptSumsCannotAnswerIsRefused) {
    struct Case {
        json periods, customer, by, error;
    };
    // One bad element refuses the whole list, even beside a valid series. The others are a number
    // in the list, a bare string instead of a list, and a month without its leading zero.
    const Case cases[] = {
        {nullptr, nullptr, json{"series", "material"}, "汇总方式应为 series、region 组成的列表，未读取数据"},
        {nullptr, nullptr, json{"region", 3}, "汇总方式应为 series、region 组成的列表，未读取数据"},
        {nullptr, nullptr, "series", "汇总方式应为 series、region 组成的列表，未读取数据"},
        {json{"2025-7"}, nullptr, nullptr, "查询的月份应为 YYYY-MM 形式的列表，未读取数据"},
    };
    // Comparing the whole answer also proves that it has no data key beside the error.
    for (const Case& c : cases)
        EXPECT_EQ(kept(c.periods, c.customer, c.by), (json{{"error", c.error}, {"ok", false}})) << c.by << c.periods;
}

// A store made before the sums were kept (an older folder) gets them at start, once; a stop
// while they are built leaves it as it was, and until they stand no write keeps any.
TEST_F(KeptSumsTest, AStoreWithoutKeptSumsGetsThemOnceAtStartAndAStoppedBuildLeavesNothing) {
    // Both tables go, so the store looks as it did before sums were kept.
    exec("DROP TABLE sales_sums; DROP TABLE sales_sums_state");
    // enough lines for the build to look at its stop more than once on the way
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
         "INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, qtyEA, netRevenue) "
         "SELECT '2024-0' || (1 + i % 9), '区' || (i % 3), '丁', 'M' || (i % 5), '奶' || (i % 5), '常温', 1, i * 0.5 FROM n");
    const json not_kept = {{"error", "本地汇总尚未建立，未读取数据"}, {"ok", false}};
    EXPECT_EQ(kept(nullptr, nullptr, nullptr), not_kept);
    // A write has to succeed without the sums, and the count below shows that it does not create
    // their tables on its own.
    ASSERT_TRUE(store({line("2025-07", "甲", "M9", "奶9", 50.5)})["failed"].empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sales_sums%'"), 0);

    const std::int64_t total = scalar("SELECT count(*) FROM sales").get<std::int64_t>();
    // Returning false stops the build. With 0 the first look, at 0 lines done, already stops it;
    // with 8000 the looks below that pass, and the one at 8192 stops it with lines still to read.
    for (std::int64_t stop_after : {std::int64_t(0), std::int64_t(8000)}) {
        std::vector<std::int64_t> seen;
        auto conn = core::lock_db(*h->db);
        const auto outcome = sales::rebuild_kept_sums(*conn, [&](std::int64_t done, std::int64_t all) {
            EXPECT_EQ(all, total);
            seen.push_back(done);
            return done < stop_after;
        });
        EXPECT_EQ(outcome, sales::KeptSumsOutcome::Stopped);
        EXPECT_EQ(seen.back(), stop_after == 0 ? 0 : 8192);
        // SQLite reports autocommit as 0 while a transaction is open, so a value other than 0 is
        // wanted here.
        EXPECT_FALSE(sqlite3_get_autocommit(conn->raw()) == 0) << "the stopped build left a transaction open";
    }
    // The tables themselves must be gone, not just empty: creating them belongs to the transaction
    // that the stop undoes.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sales_sums%'"), 0);
    EXPECT_EQ(kept(nullptr, nullptr, nullptr), not_kept);

    start_program();
    expect_kept_equal_to_lines("the start built the sums of an older store");
    // Damages the sums on purpose. The prepare below still answers AlreadyKept without one
    // progress call, so it does not compare the sums with the lines; the rebuild after it has to
    // bring 丁 back, which the last check confirms.
    exec("DELETE FROM sales_sums WHERE customer = '丁'");
    {
        auto conn = core::lock_db(*h->db);
        std::vector<std::int64_t> seen;
        EXPECT_EQ(sales::prepare_kept_sums(*conn, [&](std::int64_t done, std::int64_t) {
                      seen.push_back(done);
                      return true;
                  }),
                  sales::KeptSumsOutcome::AlreadyKept);
        EXPECT_TRUE(seen.empty());
        // Built whole, the progress runs from nothing to every line, never back.
        EXPECT_EQ(sales::rebuild_kept_sums(*conn, [&](std::int64_t done, std::int64_t) {
                      seen.push_back(done);
                      return true;
                  }),
                  sales::KeptSumsOutcome::Built);
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front(), 0);
        EXPECT_EQ(seen.back(), total);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
    expect_kept_equal_to_lines("a rebuild");
}

}  // namespace
}  // namespace quorin::test
