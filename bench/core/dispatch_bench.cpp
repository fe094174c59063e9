// A command round trip with db_get_all-shaped work over 10,000 customers: called through
// the dispatcher directly, and through the loopback HTTP door. Run:
//   build/bench/core/bench_dispatch [ROUNDS]
// The two take turns, ROUNDS times (100 by default), after a warm-up round; the door's
// overhead is the ratio. The door must answer 200 with the dispatcher's very reply, or
// the run fails.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/rows.hpp"
#include "shell/http/http_door.hpp"
#include "support/harness.hpp"
#include "support/verdict.hpp"

using namespace quorin;
using namespace quorin::core;

namespace {

struct World {
    test::CoreHarness h;
    shell_http::EventHub hub;
    std::unique_ptr<shell_http::HttpServer> server;
    int port = -1;
    World() {
        {
            auto conn = lock_db(*h.db);
            Tx tx(*conn);
            Stmt ins(*conn,
                     "INSERT INTO customers (name, alias, district, owner, orders, kg, amt, status, account, credential, "
                     "contact_name, contact_info, balance, brand) VALUES (?1, ?2, '华东', '张三', ?3, ?4, ?5, '正常', "
                     "?6, 'cGFzcw==', '李四', '13800000000', 12.5, 'molbrant')");
            for (int i = 0; i < 10000; ++i) {
                ins.reset();
                ins.bind(1, "客户" + std::to_string(i)).bind(2, "别名" + std::to_string(i)).bind(3, i).bind(4, i * 1.5);
                ins.bind(5, i * 3.25).bind(6, "acct" + std::to_string(i));
                ins.run();
            }
            tx.commit();
        }
        h.dispatcher->sync("db_get_all", [](Db& db) {
            auto conn = lock_db(db);
            if (!conn) return conn.failure();
            return rows_reply(*conn, "SELECT * FROM customers ORDER BY id");
        });
        server = std::make_unique<shell_http::HttpServer>(*h.dispatcher, hub, "bench");
        port = server->bind(0);
        server->start_background();
    }
};

World& world() {
    static World w;
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 100, "bench_dispatch [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    auto& w = world();
    httplib::Client client("127.0.0.1", w.port);
    client.set_keep_alive(true);
    std::string direct, door;
    std::vector<quorin::bench::Side> sides{
        {.name = "dispatcher",
         .run =
             [&] {
                 auto r = w.h.call("db_get_all");
                 direct = std::move(r.text);
                 return r.resolved;
             },
         .check = [&] { return direct.starts_with("{\"data\":[{") && direct.find("\"ok\":true") != std::string::npos; }},
        {.name = "loopback door",
         .run =
             [&] {
                 auto r = client.Post("/__mv/invoke", {{"X-MV-Token", "bench"}}, R"({"cmd":"db_get_all","args":{}})",
                                      "application/json");
                 if (!r || r->status != 200) return false;
                 door = std::move(r->body);
                 return true;
             },
         // The door's answer is the dispatcher's, whole, in its {"r": ...} wrapping.
         .check = [&] { return door == "{\"r\":" + direct + "}"; }},
    };
    quorin::bench::Verdict verdict;
    std::printf("db_get_all over 10,000 customers, %d rounds, the two taking turns; ms min / median / max\n", rounds);
    if (!quorin::bench::alternate(sides, rounds, verdict)) return verdict.exit_code();
    for (const auto& side : sides)
        std::printf("  %-14s %s ms\n", side.name.c_str(), quorin::bench::min_median_max(side.ms, "%.2f").c_str());
    std::vector<double> ratio;
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) ratio.push_back(sides[1].ms[i] / sides[0].ms[i]);
    std::printf("reply %.1f MB; door / dispatcher per round: %sx\n", direct.size() / 1048576.0,
                quorin::bench::min_median_max(ratio, "%.2f").c_str());
    // The door adds HTTP framing and a copy of the reply to what the command costs; a large
    // reply must not cost twice its command.
    verdict.goal(quorin::bench::median(ratio) <= 2.0, "the door's reply <= 2x the dispatcher's call (median)");
    return verdict.exit_code();
}
