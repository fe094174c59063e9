// A real database in a temp folder with the record commands registered, plus small
// helpers to seed rows and read them back through a second connection.
#pragma once
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "sales/master_copy.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin::test {

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        h = std::make_unique<CoreHarness>();
        register_records_commands(*h->dispatcher, *h->services);
        // A write answers once the workbook's rewrite ended, however busy the machine.
        sales::set_master_wait_limit(std::chrono::minutes(5));
        side = std::make_unique<core::Connection>(h->open());
    }
    void TearDown() override {
        sales::wait_master_idle();
        side.reset();
        h.reset();
    }

    json call(const std::string& cmd, const json& args = json::object()) { return h->value(cmd, args); }

    void exec(const std::string& sql) { side->exec(sql); }
    // Every row of a query as a JSON array of arrays (for compact expectations).
    json query(const std::string& sql) {
        json out = json::array();
        core::Stmt st(*side, sql);
        while (st.step()) {
            json row = json::array();
            for (int i = 0; i < st.column_count(); ++i) {
                switch (st.column_type(i)) {
                    case SQLITE_NULL: row.push_back(nullptr); break;
                    case SQLITE_INTEGER: row.push_back(st.int64(i)); break;
                    case SQLITE_FLOAT: row.push_back(st.number(i)); break;
                    default: row.push_back(st.raw_bytes(i)); break;
                }
            }
            out.push_back(std::move(row));
        }
        return out;
    }
    json scalar(const std::string& sql) { return query(sql).at(0).at(0); }

    // Makes every later command see a poisoned Db.
    void poison() { quorin::test::poison_db(*h->db); }

    // Holds the database file's write lock from the side connection; the shared
    // connection gives up after `ms` instead of the usual five seconds.
    void lock_file(int ms = 50) {
        {
            auto conn = core::lock_db(*h->db);
            sqlite3_busy_timeout(conn->raw(), ms);
        }
        exec("BEGIN EXCLUSIVE");
    }
    void unlock_file() { exec("ROLLBACK"); }

    std::unique_ptr<CoreHarness> h;
    std::unique_ptr<core::Connection> side;
};

inline const json kPoisoned = json{{"error", "poisoned lock: another task failed inside"}, {"ok", false}};

}  // namespace quorin::test
