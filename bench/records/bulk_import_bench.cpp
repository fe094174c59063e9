// Importing 10,000 customers through db_bulk_import (one transaction) against the same
// INSERT committed row by row, on the same kind of file, in the same run. Run:
//   build/bench/records/bench_records_bulk_import [ROUNDS]
// The two take turns, ROUNDS times (3 by default), each on a fresh file; the last lines
// print both rates and their ratio, which must be at least 20. A side that leaves another
// number of customers, or a missed goal, fails the run. The database is opened as the
// program opens it (`open_database`: its file mode and write-ahead log).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/db.hpp"
#include "records/customers.hpp"
#include "support/harness.hpp"
#include "support/program_db.hpp"
#include "support/verdict.hpp"

using namespace quorin;
using core::Connection;
using core::Stmt;

namespace {

constexpr int kRows = 10000;

// What the credentials view sends for a 10,000-line customer sheet.
const json& import_payload() {
    static const json payload = [] {
        json rows = json::array();
        for (int i = 0; i < kRows; ++i) {
            rows.push_back(json{{"account", "88" + std::to_string(1000000 + i)},
                                {"credential", "Pw" + std::to_string(i * 7919)},
                                {"name", "示例经销商" + std::to_string(i)},
                                {"contact_name", "联系人" + std::to_string(i % 97)},
                                {"contact_info", "138" + std::to_string(10000000 + i)},
                                {"status", "正常"},
                                {"balance", (i % 1000) * 1.25},
                                {"district", i % 2 ? "济宁" : "菏泽"},
                                {"brand", "molbrant"}});
        }
        return json{{"rows", rows}};
    }();
    return payload;
}

// The former way: the same statement and binds, each row committed on its own.
bool one_commit_a_row(Connection& conn) {
    const json& rows = import_payload()["rows"];
    Stmt ins(conn,
             "INSERT INTO customers (name, alias, district, owner, orders, kg, amt, status, account, credential, "
             "contact_name, contact_info, balance, brand) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    for (const json& r : rows) {
        ins.reset();
        ins.bind(1, r["name"].get<std::string>()).bind(2, "").bind(3, r["district"].get<std::string>()).bind(4, "");
        ins.bind(5, std::int64_t(0)).bind(6, 0.0).bind(7, 0.0).bind(8, r["status"].get<std::string>());
        ins.bind(9, r["account"].get<std::string>()).bind(10, core::encode_credential(r["credential"]));
        ins.bind(11, r["contact_name"].get<std::string>()).bind(12, r["contact_info"].get<std::string>());
        ins.bind(13, r["balance"].get<double>()).bind(14, r["brand"].get<std::string>());
        ins.run();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 3, "bench_records_bulk_import [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    test::TempDataDir dir;
    import_payload();  // built once, before anything is measured
    std::optional<core::Db> db;
    auto fresh = [&] {
        db.reset();
        auto conn = quorin::bench::fresh_program_database();
        if (conn) db.emplace(std::move(*conn));
        return conn.has_value();
    };
    auto all_stored = [&] {
        auto conn = core::lock_db(*db);
        if (!conn) return false;
        Stmt count(*conn, "SELECT COUNT(*) FROM customers");
        return count.step() && count.int64(0) == kRows;
    };
    auto with_connection = [&](auto body) {
        auto conn = core::lock_db(*db);
        return conn && body(*conn);
    };
    std::vector<quorin::bench::Side> sides{
        {.name = "one commit a row",
         .run = [&] { return with_connection([](Connection& c) { return one_commit_a_row(c); }); },
         .prepare = fresh,
         .check = all_stored},
        {.name = "db_bulk_import",
         .run =
             [&] {
                 // New customers carry no history: the answer is at once, not after a rewrite.
                 const core::Outcome outcome = records::db_bulk_import(*db, import_payload());
                 const json* answer = outcome.value();
                 return answer && (*answer)["data"]["count"] == kRows;
             },
         .prepare = fresh,
         .check = all_stored},
    };
    // Wall time: the cost of a commit is the wait for the disk, which CPU time leaves out.
    quorin::bench::Verdict verdict;
    std::printf("%d customers a run, %d rounds, the two sides taking turns; ms min / median / max\n", kRows, rounds);
    if (!quorin::bench::alternate(sides, rounds, verdict, false)) return verdict.exit_code();
    for (const auto& side : sides)
        std::printf("  %-18s %s ms\n", side.name.c_str(), quorin::bench::min_median_max(side.ms).c_str());
    std::vector<double> speedup;
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) speedup.push_back(sides[0].ms[i] / sides[1].ms[i]);
    std::printf("db_bulk_import: %.0f rows/s, one commit a row: %.0f rows/s (medians); speed-up per round %sx\n",
                kRows / quorin::bench::median(sides[1].ms) * 1000, kRows / quorin::bench::median(sides[0].ms) * 1000,
                quorin::bench::min_median_max(speedup).c_str());
    verdict.goal(quorin::bench::median(speedup) >= 20, "db_bulk_import >= 20x one commit a row (median round)");
    return verdict.exit_code();
}
