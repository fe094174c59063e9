// The views' sums as the reply's text: written straight from the sums, byte for byte as the
// same value written from a tree, and asked only with arguments that mean something.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.hpp"
#include "sales/store_query.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin {
namespace {

// A small seeded store is asked for `sales_view_sums` through the harness, and the raw reply or
// its parsed value is checked. SetUp registers the sales commands and fills customers, sales and
// one bill through a second connection to the harness's database, so each test starts from the
// same 30 sales lines. One test parses the reply's text and writes it again, under several
// groupings; the other sends month lists and days at and beyond their limits and compares the
// refusals whole.
class ViewSumsReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_sales_commands(*h.dispatcher, *h.services);
        conn.exec("INSERT INTO customers (name, account) VALUES ('甲', 'a1'), ('引\"号\\商行', 'b1')");
        core::Stmt ins(conn,
                       "INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, qtyEA, "
                       "taxableRevenue, tax, netRevenue) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        // Names a JSON writer must escape (a quote, a backslash, a control character), numbers
        // with fractions and exponents.
        const char* dealers[] = {"甲", "引\"号\\商行"};
        const char* months[] = {"2026-01", "2026-02", "2026-03"};
        int n = 0;
        for (const char* m : months)
            for (const char* d : dealers)
                for (int l = 0; l < 5; ++l, ++n) {
                    // SQLite takes new bindings only once a statement that has run is reset; all
                    // ten parameters are bound anew each round, so no value carries over.
                    ins.reset();
                    // Code and name vary apart: l = 1 and l = 4 share code M1 but are named with 1
                    // and 4, so grouping by material meets one code under two names.
                    ins.bind(1, m).bind(2, l % 2 ? "东区" : "西\x01区").bind(3, d).bind(4, "M" + std::to_string(l % 3));
                    ins.bind(5, l % 3 ? "奶\t" + std::to_string(l) : std::string("奶")).bind(6, l % 2 ? "常温" : "低温");
                    // Doubles near 1e21 lie 131072 apart, so adding at most 100.07 * 29 leaves
                    // each netRevenue at exactly 1e21, while the taxable revenue keeps a long
                    // fraction.
                    ins.bind(7, 1.0 + n).bind(8, 1e-7 * n + 113.13).bind(9, 13.01 * n).bind(10, 1e21 + 100.07 * n).run();
                }
        conn.exec("INSERT INTO sales_invoice (period, billDate, customer, receivable) VALUES ('2026-03', '2026-03-05', '甲', 50.5)");
    }

    test::CoreHarness h;
    // Declared after `h`, which opens it, so it is also destroyed before `h`.
    core::Connection conn = h.open();
};

TEST_F(ViewSumsReplyTest, TheReplyIsTheTextATreeOfTheSameValueWouldBe) {
    const json months = {"2026-01", "2026-02", "2026-03"};
    // Null stands for leaving "by" out. It is in parentheses because json{nullptr} would be the
    // array [null], just as json{"series"} is a one-element array.
    const std::vector<json> groupings = {json(nullptr), json{"series"}, json{"material"}, json{"region"},
                                         json{"series", "region", "material"}, json{"ownSeries", "material"}};
    for (const bool across : {false, true})
        for (const json& by : groupings) {
            SCOPED_TRACE(by.dump() + (across ? " across" : ""));
            json args = {{"periods", months}, {"today", "2026-03-15"}, {"readMonths", {"2026-01"}}, {"acrossMonths", across}};
            if (!by.is_null()) args["by"] = by;
            const auto r = h.call("sales_view_sums", args);
            ASSERT_TRUE(r.resolved) << r.text;
            const json value = json::parse(r.text);
            EXPECT_EQ(value["ok"], true) << r.text;
            // Compares bytes, not values: a different escape, number format, key order or space
            // fails here even though both texts parse alike.
            EXPECT_EQ(core::to_json_text(value), r.text);
            // Across months the cells come as columns, so one column stands for the rows.
            const json& rows = across ? value["cells"]["customer"] : value["data"];
            EXPECT_FALSE(rows.empty());
            if (!across) {
                EXPECT_TRUE(value.contains("bills") && value.contains("cutoff") && value.contains("materials") &&
                            value.contains("reads") && value.contains("read"));
                // one group per dealer and month at least, each with its count of lines
                EXPECT_GE(rows.size(), 6u);
                // 3 months x 2 dealers x 5 lines = 30 however they are grouped; whole counts add
                // exactly as doubles.
                double lines = 0;
                for (const json& row : rows) lines += row["lines"].get<double>();
                EXPECT_EQ(lines, 30);
            }
        }
}

// Every argument means what it says, or the read is refused in Chinese before it begins.
TEST_F(ViewSumsReplyTest, ArgumentsOutsideWhatTheyMeanAreRefused) {
    json too_many = json::array();
    // The size is checked once a year, so whole years are added: with a limit of 1200, the list
    // ends at 2000-12 with 1212 months.
    for (int y = 1900; too_many.size() <= sales::kMaxAskedMonths; ++y)
        for (int m = 1; m <= 12; ++m) too_many.push_back(std::to_string(y) + (m < 10 ? "-0" : "-") + std::to_string(m));
    const std::string bad_month = "查询的月份应为 YYYY-MM 形式的列表，未读取数据";
    const std::string bad_day = "今天的日期应为 YYYY-MM-DD 形式的真实日期，未读取数据";
    const std::string too_long = "一次查询的月份不能超过 1200 个，未读取数据";
    struct Case {
        json args;
        std::string refusal;  // empty: answered
    };
    const Case cases[] = {
        {{{"periods", {"2026-13"}}}, bad_month},
        {{{"periods", {"2026-00"}}}, bad_month},
        {{{"periods", {"2026-01", "2026-99"}}}, bad_month},
        {{{"periods", too_many}}, too_long},
        {{{"periods", {"2026-01"}}, {"readMonths", {"0000-00"}}}, bad_month},
        {{{"periods", {"2026-01"}}, {"readMonths", too_many}}, too_long},
        {{{"periods", {"2026-01"}}, {"today", "2026-13-01"}}, bad_day},
        {{{"periods", {"2026-01"}}, {"today", "2026-12-99"}}, bad_day},
        {{{"periods", {"2026-01"}}, {"today", "2026-02-29"}}, bad_day},
        {{{"periods", {"2026-01"}}, {"today", "2026-04-00"}}, bad_day},
        {{{"periods", {"2024-02"}}, {"today", "2024-02-29"}}, ""},
        {{{"periods", {"2026-12"}}, {"today", "2026-12-31"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump().substr(0, 120));
        const json r = h.value("sales_view_sums", c.args);
        if (c.refusal.empty()) {
            EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 200);
        } else {
            // The whole reply is compared, so a refusal may carry nothing besides its error.
            EXPECT_EQ(r, (json{{"ok", false}, {"error", c.refusal}}));
        }
    }
    // A list of the most months one may ask is still read.
    json most(too_many.begin(), too_many.begin() + std::ptrdiff_t(sales::kMaxAskedMonths));
    EXPECT_EQ(h.value("sales_view_sums", json{{"periods", most}})["ok"], true);
}

}  // namespace
}  // namespace quorin
