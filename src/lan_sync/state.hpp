// The process-wide state of the LAN sync server: the pairing token the phone must send,
// whether a listener is bound, the port the phone is told to use, and the database its
// imports write to.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorin::lan_sync {

inline constexpr int kLanSyncPort = 9101;

class LanSyncState {
public:
    explicit LanSyncState(int port = kLanSyncPort) : port_(port) {}

    // The token is copied out under the lock and the lock released at once.
    std::string token() const;
    void set_token(std::string token);
    // Sets a fresh token only when none was ever set; the current one otherwise stays.
    void ensure_token();
    // True when `sent` is the current token; an empty current token admits nothing.
    // The comparison takes the same time wherever the texts differ.
    bool token_matches(std::string_view sent) const;

    bool running() const { return running_.load(); }
    // The server thread's word on its listener: bound on `port`, or gone again.
    void set_listening(int port) {
        port_.store(port);
        running_.store(true);
    }
    void set_stopped() { running_.store(false); }
    int port() const { return port_.load(); }

    // What the program keeps about the database the phone's imports write to: an import's
    // own connection keeps the same, so the workbook copy it has rewritten waits its turn
    // behind the program's own rewrites. None while no program has set it (a test's import
    // then keeps its connection's own).
    std::shared_ptr<core::DatabaseState> database() const;
    void set_database(std::shared_ptr<core::DatabaseState> database);

    // While the program prepares its store at start, the phone's reads and imports are
    // answered with the text this gives (503) instead of waiting; none: the store is ready.
    void set_store_check(std::function<std::optional<std::string>()> check);
    std::optional<std::string> store_unready() const;

private:
    mutable std::mutex mutex_;
    std::function<std::optional<std::string>()> store_check_;
    std::string token_;
    std::shared_ptr<core::DatabaseState> database_;
    std::atomic<bool> running_{false};
    std::atomic<int> port_;
};

// The one state of this process; its port starts as `configured_lan_port()`.
LanSyncState& lan_sync_state();

// 9101, or the port QUORIN_LAN_PORT names (0 to 65535; 0 lets the system pick one) so
// that several instances can run side by side in tests. Another value is logged and ignored.
int configured_lan_port();

// 16 characters of [a-z0-9] from the system's cryptographic random source: the token is
// all that stands between the customers' portal passwords and anyone on the network.
std::string new_sync_token();

}  // namespace quorin::lan_sync
