#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "sales/fetch_status.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kCsvHeader = kBom + "期间,首次抓取时间,是否已抓取";

class FetchStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.data());
        conn.emplace(core::Connection::open(dir.data() / "customers.db"));
        core::ensure_core_tables(*conn);
        core::set_clock(&clock);
    }
    void TearDown() override { core::set_clock(nullptr); }
    static std::string read(const fs::path& p) {
        std::string s;
        EXPECT_TRUE(core::read_file(p, s)) << p;
        return s;
    }
    static void write(const fs::path& p, const std::string& s) { ASSERT_TRUE(core::atomic_write(p, s)); }
    void add_sales_period(const char* period) {
        core::Stmt st(*conn, "INSERT INTO sales (period, customer) VALUES (?1, 'x')");
        st.bind(1, period);
        st.run();
    }
    test::TempDataDir dir;
    test::FixedClock clock{1759302003120};  // 2025-10-01T07:00:03.120Z
    std::optional<core::Connection> conn;
};

TEST_F(FetchStatusTest, MarkingWritesBothFilesByteForByte) {
    mark_period_fetched("2025-09");
    clock.set(1759388400005);  // 2025-10-02T07:00:00.005Z
    mark_period_fetched("2025-08");
    mark_period_fetched("2025-09");  // already there: keeps its first time, files rewritten
    mark_period_fetched("2025\"7,\n");
    mark_period_fetched("2025\r06");

    EXPECT_EQ(read(fetch_status_path()),
              "{\n"
              "  \"2025\\r06\": \"2025-10-02T07:00:00.005Z\",\n"
              "  \"2025\\\"7,\\n\": \"2025-10-02T07:00:00.005Z\",\n"
              "  \"2025-08\": \"2025-10-02T07:00:00.005Z\",\n"
              "  \"2025-09\": \"2025-10-01T07:00:03.120Z\"\n"
              "}");
    EXPECT_EQ(read(fetch_periods_path()), kCsvHeader +
                                              "\r\n2025\r06,2025-10-02T07:00:00.005Z,已抓取"
                                              "\r\n\"2025\"\"7,\n\",2025-10-02T07:00:00.005Z,已抓取"
                                              "\r\n2025-08,2025-10-02T07:00:00.005Z,已抓取"
                                              "\r\n2025-09,2025-10-01T07:00:03.120Z,已抓取");
}

TEST_F(FetchStatusTest, ForeignContentOfTheStatusFile) {
    struct Case {
        const char* name;
        std::string before;
        std::string json_after;
        std::string csv_after;
    };
    const std::string marked = "{\n  \"2025-09\": \"2025-10-01T07:00:03.120Z\"\n}";
    const std::string marked_csv = kCsvHeader + "\r\n2025-09,2025-10-01T07:00:03.120Z,已抓取";
    const Case cases[] = {
        {"not JSON", "{oops", marked, marked_csv},
        {"not UTF-8", "{\"a\xff\": \"x\"}", marked, marked_csv},
        {"byte-order mark", kBom + "{}", marked, marked_csv},
        {"array kept", "[1, {\"a\": []}, {}]", "[\n  1,\n  {\n    \"a\": []\n  },\n  {}\n]", kCsvHeader},
        {"string kept", "\"x\"", "\"x\"", kCsvHeader},
        {"non-string values", "{\"2025-01\": 5, \"2025-02\": null, \"ü\": \"t\"}",
         "{\n  \"2025-01\": 5,\n  \"2025-02\": null,\n  \"2025-09\": \"2025-10-01T07:00:03.120Z\",\n  \"ü\": \"t\"\n}",
         kCsvHeader + "\r\n2025-01,,已抓取\r\n2025-02,,已抓取\r\n2025-09,2025-10-01T07:00:03.120Z,已抓取\r\nü,t,已抓取"},
        {"too deep", std::string(300, '[') + std::string(300, ']'), marked, marked_csv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(fetch_status_path(), c.before);
        mark_period_fetched("2025-09");
        EXPECT_EQ(read(fetch_status_path()), c.json_after);
        EXPECT_EQ(read(fetch_periods_path()), c.csv_after);
    }
}

TEST_F(FetchStatusTest, EmptyObjectLayout) {
    EXPECT_EQ(status_file_text(json::object()), "{}");
    EXPECT_EQ(fetch_periods_csv_text(json::object()), kCsvHeader);
    EXPECT_EQ(csv_escape_cell(""), "");
    EXPECT_EQ(csv_escape_cell("a\rb"), "a\rb");
    EXPECT_EQ(csv_escape_cell("a\"b"), "\"a\"\"b\"");
}

TEST_F(FetchStatusTest, FetchedSetFromFileOrFromSales) {
    add_sales_period("2025-07");
    add_sales_period("2025-07");
    add_sales_period("");
    conn->exec("INSERT INTO sales (period) VALUES (NULL), (X'35')");  // a blob is not a period

    // no file: the periods of sales
    EXPECT_EQ(load_fetched_periods(*conn), (PeriodSet{"2025-07"}));
    // file not JSON, or JSON that is not an object: still sales
    write(fetch_status_path(), "nope");
    EXPECT_EQ(load_fetched_periods(*conn), (PeriodSet{"2025-07"}));
    write(fetch_status_path(), "[\"2025-01\"]");
    EXPECT_EQ(load_fetched_periods(*conn), (PeriodSet{"2025-07"}));
    // an object, even an empty one, is the whole answer
    write(fetch_status_path(), " {} \n");
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
    write(fetch_status_path(), "{\"2025-09\": \"t\", \"2025-10\": 1}");
    EXPECT_EQ(load_fetched_periods(*conn), (PeriodSet{"2025-09", "2025-10"}));

    // nothing at all
    fs::remove(fetch_status_path());
    conn->exec("DELETE FROM sales");
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
    conn->exec("DROP TABLE sales");
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
}

TEST_F(FetchStatusTest, CreatesTheDataFolderOrLeavesEverythingAlone) {
    fs::remove_all(dir.data());
    mark_period_fetched("2025-09");
    EXPECT_TRUE(fs::exists(fetch_status_path()));
    EXPECT_TRUE(fs::exists(fetch_periods_path()));

    // a data folder that cannot be created: nothing is written
    fs::remove_all(dir.data());
    write(dir.data(), "a file in the folder's place");
    mark_period_fetched("2025-09");
    EXPECT_EQ(read(dir.data()), "a file in the folder's place");
}

TEST_F(FetchStatusTest, ConcurrentMarkingsLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) mark_period_fetched("p" + std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto v = json::parse(read(fetch_status_path()));
    EXPECT_EQ(v.size(), 20u);
}

}  // namespace
}  // namespace quorin::sales
