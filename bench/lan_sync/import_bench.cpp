// The phone's credential import at growing sizes: 10,000, 40,000 and 140,000 items (about
// what a 4 MiB body holds), half of them accounts already in the register, half new (with
// the name a new dealer needs). The
// time per item should stay flat; the largest must also fit in the 5 s a page write waits
// for the database. Times the product's own import (parse, index, write, commit), best
// of three runs per size (the fixed cost of a commit weighs most on the smallest).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "lan_sync/sync_data.hpp"
#include "support/harness.hpp"
#include "support/verdict.hpp"

namespace {

using namespace quorin;

// One import of `items` into a fresh register holding every other account; its time in
// ms, or a negative value when it failed.
double import_once(int items) {
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        core::ensure_core_tables(conn);
        core::ensure_program_tables(conn);
        core::Tx tx(conn);
        core::Stmt st(conn, "INSERT INTO customers (name, account, credential) VALUES (?1, ?2, 'cHc=')");
        for (int i = 0; i < items; i += 2) {
            st.reset();
            st.bind(1, "客户" + std::to_string(i)).bind(2, std::to_string(i)).run();
        }
        tx.commit();
    }
    std::string body = R"({"credentials":[)";
    for (int i = 0; i < items; ++i)
        body += (i ? "," : "") + std::string(R"({"account":")") + std::to_string(i) +
                (i % 2 ? "\",\"name\":\"新" + std::to_string(i) : std::string()) + "\"}";
    body += "]}";

    auto t0 = std::chrono::steady_clock::now();
    auto r = lan_sync::import_sync_credentials(body);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto* n = std::get_if<lan_sync::ImportCounts>(&r);
    if (!n || n->added != items / 2 || n->updated != items / 2) {
        auto* failed = std::get_if<std::string>(&r);
        std::fprintf(stderr, "FAILED: import of %d items: %s\n", items,
                     n ? "wrong counts" : failed ? failed->c_str() : std::get<lan_sync::BodyRefused>(r).message.c_str());
        return -1;
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // No flags: anything given is refused with the usage line, never measured.
    if (!quorin::bench::read_count_flags(argc, argv, {}, "bench_lan_sync_import")) return 2;
    quorin::bench::Verdict verdict;
    std::vector<double> per_item;  // the best of three runs, in microseconds
    double largest_ms = 0;         // the largest import's best run
    std::printf("items   import ms (min / median / max of 3)   us/item (min)\n");
    for (int items : {10000, 40000, 140000}) {
        std::vector<double> ms;
        for (int run = 0; run < 3; ++run) {
            double t = import_once(items);
            if (t < 0) verdict.fail("import of %d items", items);
            else ms.push_back(t);
        }
        if (ms.empty()) continue;
        std::sort(ms.begin(), ms.end());
        per_item.push_back(ms.front() * 1000 / items);
        largest_ms = ms.front();
        std::printf("%6d   %9.1f / %9.1f / %9.1f              %7.2f\n", items, ms.front(), ms[ms.size() / 2], ms.back(),
                    per_item.back());
    }
    if (per_item.size() == 3) {
        auto [lo, hi] = std::minmax_element(per_item.begin(), per_item.end());
        std::printf("time per item: largest / smallest = %.2fx\n", *hi / *lo);
        verdict.goal(*hi / *lo <= 2, "time per item flat within 2x");
    }
    // The whole import, parse and staging included, is more than the time it holds the
    // write lock: under 5 s, a page write that meets it never gives up.
    std::printf("largest import: %.0f ms\n", largest_ms);
    verdict.goal(largest_ms > 0 && largest_ms <= 5000, "largest import within the 5000 ms a page write waits");
    return verdict.exit_code();
}
