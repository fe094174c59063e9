#include <gtest/gtest.h>

#include <sys/stat.h>


#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "sales/fetch_log_upgrade.hpp"
#include "sales/fetch_periods_csv.hpp"
#include "sales/fetch_status.hpp"
#include "sales/older_folder.hpp"
#include "sales/periods_read.hpp"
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
    std::int64_t count_rows(const char* sql) {
        core::Stmt st(*conn, sql);
        st.step();
        return st.int64(0);
    }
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

TEST_F(FetchStatusTest, FetchedSetFromFileOrFromSalesOfAnOlderFolder) {
    add_sales_period("2025-07");
    add_sales_period("2025-07");
    add_sales_period("");
    conn->exec("INSERT INTO sales (period) VALUES (NULL), (X'35')");  // a blob is not a period
    // An older version's fetch log: entries without the time they were written.
    conn->exec("INSERT INTO fetch_log (period, customer, kind, status) VALUES ('2025-07', 'x', 'sale', 'ok')");
    core::ensure_program_tables(*conn);
    ASSERT_TRUE(fetch_log_predates_times(*conn));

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

    // A folder of this version (entries with their time, or none yet) that has marked
    // nothing has fetched nothing, whatever rows some accounts stored.
    fs::remove(fetch_status_path());
    conn->exec("UPDATE fetch_log SET written_at = '2025-08-02 07:00:00'");
    EXPECT_FALSE(fetch_log_predates_times(*conn));
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
    conn->exec("DELETE FROM fetch_log");
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
    // A log table without the time column at all is an older version's.
    conn->exec("DROP TABLE fetch_log; CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, period TEXT, customer TEXT, "
               "kind TEXT, status TEXT); INSERT INTO fetch_log (period) VALUES ('2025-07')");
    EXPECT_EQ(load_fetched_periods(*conn), (PeriodSet{"2025-07"}));

    // nothing at all
    conn->exec("DELETE FROM sales");
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
    conn->exec("DROP TABLE sales");
    EXPECT_EQ(load_fetched_periods(*conn), PeriodSet{});
    conn->exec("DROP TABLE fetch_log");
    EXPECT_FALSE(fetch_log_predates_times(*conn));
}

// Whether a dealer has read a period: the latest entry holding its current name and
// account, written after the period ended; an older version's entries fall back to the
// folder's old record.
TEST_F(FetchStatusTest, PeriodsReadPerAccountFromTheirOwnEntries) {
    core::ensure_program_tables(*conn);
    EXPECT_EQ(period_end_portal("2025-09"), "2025-10-01 00:00:00");
    EXPECT_EQ(period_end_portal("2025-12"), "2026-01-01 00:00:00");
    EXPECT_EQ(period_end_portal("25-03"), "0025-04-01 00:00:00");
    EXPECT_EQ(period_end_portal("2025-13"), "");
    EXPECT_EQ(period_end_portal("2025"), "");
    EXPECT_EQ(period_settles_portal("2025-09"), "2025-10-08 00:00:00");
    EXPECT_EQ(period_settles_portal("2025-12"), "2026-01-08 00:00:00");
    EXPECT_EQ(period_settles_portal("25-03"), "0025-04-08 00:00:00");
    EXPECT_EQ(period_settles_portal("9999-12"), "");
    EXPECT_EQ(period_settles_portal("2025"), "");

    struct Case {
        const char* what;
        const char* status;
        const char* written_at;  // nullptr: an older version's entry
        bool legacy_marked;      // the period is in the old record (sales rows)
        bool read;
    };
    const Case cases[] = {
        {"ok after the end", "ok", "2025-10-01 00:00:00", false, true},
        {"no data after the end", "no_data", "2025-11-20 07:00:00", false, true},
        {"ok on the last evening", "ok", "2025-09-30 21:00:00", true, false},
        {"failed after the end", "fail", "2025-10-02 07:00:00", true, false},
        {"an empty time", "ok", "", true, false},
        {"old ok, period in the old record", "ok", nullptr, true, true},
        {"old ok, period not in it", "ok", nullptr, false, false},
        {"old failure", "fail", nullptr, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn->exec("DELETE FROM fetch_log; DELETE FROM sales");
        if (c.legacy_marked) add_sales_period("2025-09");
        core::Stmt st(*conn, "INSERT INTO fetch_log (period, customer, account, kind, status, written_at) "
                             "VALUES ('2025-09', '甲商行', '甲', 'sale', ?1, ?2)");
        st.bind(1, c.status);
        if (c.written_at) st.bind(2, c.written_at);
        st.run();
        // Without a current month an older version's entries cannot be given their time.
        const PeriodsRead reads = load_periods_read(*conn, "sale", std::nullopt, "");
        const Reader dealer{"甲商行", "甲"};
        EXPECT_EQ(reads.has_read(dealer, "2025-09"), c.read);
        EXPECT_EQ(reads.read_by_all({dealer}), c.read ? PeriodSet{"2025-09"} : PeriodSet{});
        // Another account's entry, the same account's under another name, or the other
        // kind's, says nothing of this one.
        EXPECT_FALSE(reads.has_read({"甲商行", "乙"}, "2025-09") && c.written_at);
        EXPECT_FALSE(reads.has_read({"乙商行", "甲"}, "2025-09") && c.written_at);
        EXPECT_EQ(reads.read_by_all({dealer, {"甲商行", "乙"}}).empty(), !!c.written_at || !c.read);
        EXPECT_FALSE(load_periods_read(*conn, "invoice", std::nullopt, "").has_read(dealer, "2025-09") && c.written_at);
    }

    // An older folder's entries are given their time once, by the month they name: months
    // that ended before the previous month as read after their end and settled (the 8th of
    // the month after), the previous and the
    // current month as read before it (so they are read once more), and so is an entry
    // saying `no_data` (older versions wrote it when the page failed). A status file
    // written afterwards changes nothing of what they say.
    conn->exec("DELETE FROM fetch_log; DELETE FROM sales");
    add_sales_period("2025-08");
    conn->exec("INSERT INTO fetch_log (period, customer, kind, status) VALUES ('2025-08', '甲', 'sale', 'ok'), "
               "('2025-10', '甲', 'sale', 'no_data'), ('2025-11', '甲', 'sale', 'ok'), ('2025-12', '甲', 'sale', 'ok'), "
               "('2025-08', '乙', 'sale', 'fail'), ('2025-11', '甲', 'invoice', 'ok'), ('汇总', '甲', 'sale', 'ok')");
    settle_untimed_entries(*conn, core::YearMonth{"2025", 12});
    EXPECT_FALSE(fetch_log_predates_times(*conn));
    core::Stmt st(*conn, "SELECT period || ' ' || customer || ' ' || kind || ' ' || written_at FROM fetch_log ORDER BY id");
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(st.text(0));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "2025-08 甲 sale 2025-09-08 00:00:00", "2025-10 甲 sale 2025-10-01 00:00:00",
                        "2025-11 甲 sale 2025-11-01 00:00:00", "2025-12 甲 sale 2025-12-01 00:00:00",
                        "2025-08 乙 sale 2025-09-08 00:00:00", "2025-11 甲 invoice 2025-11-01 00:00:00", "汇总 甲 sale "}));
    write(fetch_status_path(), "{\"2025-09\": \"t\"}");
    // The entries carry no account either: each counts for the account registered under its
    // name at the first crawl (乙's account k2); a name two accounts share gives each a copy.
    conn->exec("INSERT INTO customers (name, account) VALUES ('甲', 'k1'), ('乙', 'k2'), ('丙', 'k3'), ('丙', 'k4');"
               "INSERT INTO fetch_log (period, customer, kind, status, written_at) VALUES "
               "('2025-10', '丙', 'sale', 'ok', '2025-11-02 00:00:00')");
    const PeriodsRead after = load_periods_read(*conn, "sale", core::YearMonth{"2025", 12}, "2025-12-10 09:00:00");
    const Reader jia{"甲", "k1"}, yi{"乙", "k2"};
    EXPECT_EQ(after.read_by_all({jia}), PeriodSet{"2025-08"});
    EXPECT_EQ(after.read_by_all({jia, yi}), PeriodSet{});  // 乙's 2025-08 failed
    EXPECT_FALSE(after.has_read(yi, "2025-08"));
    EXPECT_TRUE(after.has_read({"丙", "k3"}, "2025-10") && after.has_read({"丙", "k4"}, "2025-10"));
    EXPECT_FALSE(after.has_read({"甲", "甲"}, "2025-08") || after.has_read({"丙", "k1"}, "2025-10"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM fetch_log WHERE account IS NULL OR account = ''"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM fetch_log WHERE customer = '丙'"), 2);
    // Read again by the automatic crawls: what was read before its end, or failed.
    EXPECT_EQ(after.to_read_again(jia), (PeriodSet{"2025-10", "2025-11", "2025-12"}));
    EXPECT_EQ(after.to_read_again(yi), PeriodSet{"2025-08"});
    // Given once: 丙's entries stay with their accounts though another account takes the
    // name later.
    conn->exec("DELETE FROM customers WHERE name = '丙'; INSERT INTO customers (name, account) VALUES ('丙', 'k5')");
    EXPECT_FALSE(load_periods_read(*conn, "sale", core::YearMonth{"2025", 12}, "").has_read({"丙", "k5"}, "2025-10"));
}

// December, read after its end: settled only by a read begun on or after January 8th; until
// then the automatic crawls read it again, though not twice a day, and it counts as read.
TEST_F(FetchStatusTest, AMonthReadInTheWeekAfterItsEndIsReadAgainUntilItSettles) {
    core::ensure_program_tables(*conn);
    struct Case {
        const char* status;
        const char* written_at;
        const char* now;
        bool unsettled;
    };
    const Case cases[] = {
        {"ok", "2027-01-01 07:00:00", "2027-01-02 07:00:00", true},
        {"no_data", "2027-01-07 23:59:59", "2027-01-08 07:00:00", true},
        {"ok", "2027-01-02 07:00:00", "2027-01-02 21:00:00", false},  // read today
        {"ok", "2027-01-08 00:00:00", "2027-01-09 07:00:00", false},
        {"ok", "2027-03-05 07:00:00", "2027-04-01 07:00:00", false},
        {"fail", "2027-01-02 07:00:00", "2027-01-03 07:00:00", false},  // not read: asked as failed
        {"ok", "2026-12-31 21:00:00", "2027-01-01 07:00:00", false},  // not read: asked as read before its end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.written_at + " at " + c.now);
        conn->exec("DELETE FROM fetch_log");
        core::Stmt st(*conn, "INSERT INTO fetch_log (period, customer, account, kind, status, written_at) "
                             "VALUES ('2026-12', '甲', 'k1', 'invoice', ?1, ?2)");
        st.bind(1, c.status).bind(2, c.written_at);
        st.run();
        const PeriodsRead reads = load_periods_read(*conn, "invoice", core::YearMonth{"2027", 1}, c.now);
        const Reader jia{"甲", "k1"};
        EXPECT_EQ(reads.unsettled(jia, "2026-12"), c.unsettled);
        EXPECT_EQ(reads.to_settle(jia), c.unsettled ? PeriodSet{"2026-12"} : PeriodSet{});
        EXPECT_EQ(reads.has_read(jia, "2026-12"), std::string(c.status) != "fail" && std::string(c.written_at) >= "2027");
        EXPECT_FALSE(reads.unsettled({"甲", "k2"}, "2026-12"));
        EXPECT_FALSE(reads.unsettled({"乙", "k1"}, "2026-12"));
    }
}

// Entries stamped while the clock was ahead are given the time of the next reading, so a
// month "read after its end" a day early is read again once it truly ends.
TEST_F(FetchStatusTest, EntriesFromAClockThatWasAheadAreReadAgain) {
    core::ensure_program_tables(*conn);
    conn->exec("INSERT INTO fetch_log (period, customer, account, kind, status, written_at) VALUES "
               "('2027-02', '甲', 'k1', 'sale', 'ok', '2027-03-01 07:00:00'), "
               "('2027-01', '甲', 'k1', 'sale', 'ok', '2027-02-27 07:00:00')");
    const PeriodsRead ahead = load_periods_read(*conn, "sale", core::YearMonth{"2027", 3}, "2027-03-01 08:00:00");
    EXPECT_TRUE(ahead.has_read({"甲", "k1"}, "2027-02"));
    const PeriodsRead corrected = load_periods_read(*conn, "sale", core::YearMonth{"2027", 2}, "2027-02-28 07:05:00");
    EXPECT_FALSE(corrected.has_read({"甲", "k1"}, "2027-02"));
    EXPECT_TRUE(corrected.has_read({"甲", "k1"}, "2027-01"));
    // Still not read after its end once the clock has passed the old stamp.
    const PeriodsRead later = load_periods_read(*conn, "sale", core::YearMonth{"2027", 3}, "2027-03-01 09:00:00");
    EXPECT_FALSE(later.has_read({"甲", "k1"}, "2027-02"));
    EXPECT_EQ(later.to_read_again({"甲", "k1"}), PeriodSet{"2027-02"});
}

// Times carry their offset, so a folder written in one zone and opened in another means the
// same: each is compared as an instant in the portal's calendar, none is rewritten but one
// still ahead of now (a clock set back).
TEST_F(FetchStatusTest, StoredTimesKeepTheirMeaningAcrossZones) {
    core::ensure_program_tables(*conn);
    conn->exec("INSERT INTO fetch_log (period, customer, account, kind, status, written_at) VALUES "
               "('2026-11', '甲', 'k1', 'sale', 'ok', '2026-12-16 01:41:20+08:00'), "   // Shanghai
               "('2026-11', '乙', 'k2', 'sale', 'ok', '2026-12-15 09:41:20-08:00'), "   // Los Angeles, the same instant
               "('2026-11', '丙', 'k3', 'sale', 'ok', '2026-12-01 03:00:00+14:00'), "   // Kiritimati: still November in China
               "('2026-11', '丁', 'k4', 'sale', 'ok', '2026-12-10 09:00:00'), "         // before times had an offset
               "('2026-12', '甲', 'k1', 'sale', 'ok', '2026-12-17 00:00:00+08:00')");  // ahead of now
    auto times = [&] {
        std::vector<std::string> out;
        core::Stmt st(*conn, "SELECT written_at FROM fetch_log ORDER BY id");
        while (st.step()) out.push_back(st.opt_text(0).value_or("-"));
        return out;
    };
    const auto before = times();
    const PeriodsRead reads = load_periods_read(*conn, "sale", core::YearMonth{"2026", 12}, "2026-12-16 01:41:20");
    EXPECT_EQ(reads.read_by_all({{"甲", "k1"}, {"乙", "k2"}, {"丁", "k4"}}), PeriodSet{"2026-11"});
    EXPECT_FALSE(reads.has_read({"丙", "k3"}, "2026-11"));
    EXPECT_EQ(reads.to_read_again({"丙", "k3"}), PeriodSet{"2026-11"});
    auto after = times();
    EXPECT_EQ(after.back(), "2026-12-16 01:41:20+08:00");
    after.back() = before.back();
    EXPECT_EQ(after, before);
    // Read again later the same day, nothing moves.
    (void)load_periods_read(*conn, "sale", core::YearMonth{"2026", 12}, "2026-12-16 03:00:00");
    EXPECT_EQ(times().front(), before.front());
}

// Only a log without the time column is read the older version's way: a log whose times
// cannot be read is a failed read, never taken for an older log.
TEST_F(FetchStatusTest, AFetchLogWhoseTimesCannotBeReadIsAFailure) {
    core::ensure_program_tables(*conn);
    sqlite3_set_authorizer(
        conn->raw(), [](void*, int action, const char* table, const char* column, const char*, const char*) {
            const bool times = action == SQLITE_READ && table && column && std::string_view(table) == "fetch_log" &&
                               std::string_view(column) == "written_at";
            return times ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    EXPECT_THROW(load_periods_read(*conn, "sale", std::nullopt, ""), core::DbError);
    sqlite3_set_authorizer(conn->raw(), nullptr, nullptr);
    EXPECT_NO_THROW(load_periods_read(*conn, "sale", std::nullopt, ""));
}

TEST_F(FetchStatusTest, CreatesTheDataFolderOrLeavesEverythingAlone) {
    fs::remove_all(dir.data());
    EXPECT_EQ(mark_period_fetched("2025-09"), std::nullopt);
    EXPECT_TRUE(fs::exists(fetch_status_path()));
    EXPECT_TRUE(fs::exists(fetch_periods_path()));

    // a file that cannot be written (a folder in its place): the failure is answered
    fs::remove(fetch_periods_path());
    fs::create_directories(fetch_periods_path() / "in the way");
    auto failed = mark_period_fetched("2025-10");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("抓取记录未能写入（2025-10）：")) << *failed;

    // a data folder that cannot be created: nothing is written, and that is said
    fs::remove_all(dir.data());
    write(dir.data(), "a file in the folder's place");
    EXPECT_EQ(mark_period_fetched("2025-09"), std::optional<std::string>("抓取记录未能写入（2025-09）：无法创建数据文件夹"));
    EXPECT_EQ(read(dir.data()), "a file in the folder's place");
}

// A file that cannot be written is said, naming it, and the table never lists other
// periods than the record: the record that cannot be written leaves both as they were;
// a table that cannot be written (a file-size limit stands in for a full disk) is removed.
TEST_F(FetchStatusTest, TheTableNeverDisagreesWithTheRecord) {
    ASSERT_EQ(mark_period_fetched("2025-09"), std::nullopt);
    const std::string record = read(fetch_status_path()), table = read(fetch_periods_path());

    fs::remove(fetch_status_path());
    fs::create_directories(fetch_status_path() / "in the way");
    auto failed = mark_period_fetched("2025-10");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("抓取记录未能写入（2025-10）：fetch_status.json 写入失败（")) << *failed;
    EXPECT_TRUE(failed->ends_with("），两个文件保持原样")) << *failed;
    EXPECT_EQ(read(fetch_periods_path()), table);
    fs::remove_all(fetch_status_path());
    write(fetch_status_path(), record);

    // The record fits under the limit, the table (its header and a longer line) does not.
    {
        test::FileSizeLimit limit(100);
        failed = mark_period_fetched("2025-10");
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "抓取记录未能写入（2025-10）：fetch_periods.csv 写入失败（" + core::os_error_text(EFBIG) +
                           "），旧的 fetch_periods.csv 已删除，下次抓取时重写");
    EXPECT_EQ(status_file_periods(), (PeriodSet{"2025-09", "2025-10"}));
    EXPECT_FALSE(fs::exists(fetch_periods_path()));

    // The next marking writes both again from one record.
    ASSERT_EQ(mark_period_fetched("2025-10"), std::nullopt);
    EXPECT_EQ(read(fetch_periods_path()), fetch_periods_csv_text(json::parse(read(fetch_status_path()))));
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
