// Load on the LAN sync server: the server runs here over a data folder with a realistic
// register (200 customers, 300 product-series rows); the phone side runs as a second
// process (bench_lan_sync_client) over loopback. Two runs of 10,000 authenticated
// exports at 32 connections: alone, and with 500 idle connections held open.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "lan_sync/server.hpp"
#include "support/child_run.hpp"
#include "support/harness.hpp"

int main() {
    using namespace quorin;
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        core::ensure_core_tables(conn);
        core::ensure_program_tables(conn);
        core::Tx tx(conn);
        for (int i = 0; i < 200; ++i) {
            core::Stmt st(conn, "INSERT INTO customers (name, alias, district, account, credential, brand) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            st.bind(1, "客户" + std::to_string(i)).bind(2, "别名").bind(3, "华东").bind(4, "acct" + std::to_string(i));
            st.bind(5, "cGFzc3dvcmQ=").bind(6, "molbrant").run();
        }
        for (int i = 0; i < 300; ++i) {
            core::Stmt st(conn, "INSERT INTO product_series (material, series, l1) VALUES (?1, ?2, ?3)");
            st.bind(1, "M" + std::to_string(i)).bind(2, "系列" + std::to_string(i % 20)).bind(3, "常温").run();
        }
        tx.commit();
    }

    lan_sync::LanSyncState state;
    state.set_token("benchtoken012345");
    lan_sync::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    lan_sync::SyncServer server(state, options);
    if (auto err = server.bind()) {
        std::fprintf(stderr, "bind failed: %s\n", err->c_str());
        return 1;
    }
    std::thread serving([&] { server.run(); });

    int failures = 0;
    for (int idle : {0, 500}) {
        int status = 0;
        std::string out = bench::run_child_output({LOAD_CLIENT, std::to_string(server.port()), state.token(), "10000", "32",
                                      std::to_string(idle)},
                                     status);
        std::printf("idle %3d: %s", idle, out.empty() ? "client failed\n" : out.c_str());
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++failures;
    }
    server.stop();
    serving.join();
    return failures ? 1 : 0;
}
