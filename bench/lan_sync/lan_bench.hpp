// What the LAN sync benchmarks share: the register they serve, the server on loopback, and
// one run of the load client (bench_lan_sync_client) in a process of its own.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "core/db.hpp"
#include "core/json.hpp"
#include "core/schema.hpp"
#include "lan_sync/server.hpp"
#include "support/child_run.hpp"

namespace quorin::bench {

// The program's tables with a realistic register: 200 customers, 300 product-series rows.
inline void seed_register(core::Connection& conn) {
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

// The LAN sync server on 127.0.0.1 at a port it picks, with a token already set, serving on
// a thread of its own from start() until stop() or the end of its life.
class LoopbackSyncServer {
public:
    LoopbackSyncServer() {
        state_.set_token("benchtoken012345");
        lan_sync::ServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        server_.emplace(state_, options);
    }
    ~LoopbackSyncServer() { stop(); }
    LoopbackSyncServer(const LoopbackSyncServer&) = delete;
    LoopbackSyncServer& operator=(const LoopbackSyncServer&) = delete;

    // False, with the reason on standard error, when it cannot bind.
    bool start() {
        if (auto err = server_->bind()) {
            std::fprintf(stderr, "FAILED: bind: %s\n", err->c_str());
            return false;
        }
        serving_ = std::thread([this] { server_->run(); });
        return true;
    }
    void stop() {
        if (!serving_.joinable()) return;
        server_->stop();
        serving_.join();
    }
    int port() const { return server_->port(); }
    std::string token() const { return state_.token(); }

private:
    lan_sync::LanSyncState state_;
    std::optional<lan_sync::SyncServer> server_;
    std::thread serving_;
};

// One run of the load client at `client` (a path): its JSON line, or null with what it said
// in `failure` when a request failed or the client could not run. `reply_bytes` 0: a whole
// export of any size counts, for a register that changes while the client runs.
inline json run_load_client(const char* client, int port, const std::string& token, int requests, int connections,
                            int idle, std::size_t reply_bytes, std::string& failure) {
    int status = 0;
    std::string out = run_child_output({client, std::to_string(port), token, std::to_string(requests),
                                        std::to_string(connections), std::to_string(idle), std::to_string(reply_bytes)},
                                       status);
    json line = json::parse(out, nullptr, false);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || line.is_discarded()) {
        failure = out.empty() ? "client failed" : out;
        return nullptr;
    }
    return line;
}

}  // namespace quorin::bench
