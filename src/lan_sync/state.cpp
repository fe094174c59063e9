/*
 * One mutex guards the token, the database handle and the store check, and each is copied out
 * under it, so a caller keeps what it got while another thread replaces it. The process's one
 * instance is built on first use, its port read from the environment then. Its token starts empty
 * and matches nothing until ensure_token() or set_token() fills it.
 */
#include "lan_sync/state.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorin::lan_sync {

std::string LanSyncState::token() const {
    std::lock_guard<std::mutex> g(mutex_);
    return token_;
}

void LanSyncState::set_token(std::string token) {
    std::lock_guard<std::mutex> g(mutex_);
    token_ = std::move(token);
}

void LanSyncState::ensure_token() {
    std::lock_guard<std::mutex> g(mutex_);
    // Generated under the lock, so threads calling at once settle on one token; a token set to
    // empty text counts as none.
    if (token_.empty()) token_ = new_sync_token();
}

std::shared_ptr<core::DatabaseState> LanSyncState::database() const {
    std::lock_guard<std::mutex> g(mutex_);
    return database_;
}

void LanSyncState::set_database(std::shared_ptr<core::DatabaseState> database) {
    std::lock_guard<std::mutex> g(mutex_);
    database_ = std::move(database);
}

bool LanSyncState::token_matches(std::string_view sent) const {
    std::string current = token();
    // CRYPTO_memcmp reads the same count from both texts, so their lengths must agree first.
    return !current.empty() && sent.size() == current.size() &&
           CRYPTO_memcmp(sent.data(), current.data(), current.size()) == 0;
}

LanSyncState& lan_sync_state() {
    static LanSyncState state(configured_lan_port());
    return state;
}

int configured_lan_port() {
    const char* env = std::getenv("QUORIN_LAN_PORT");
    if (!env || !*env) return kLanSyncPort;
    std::string_view text(env);
    auto n = core::parse_int(text);
    // Refuses signs, so "-1" fails here; the upper-bound test alone would let it through.
    bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || !n || *n > 65535) {
        core::log_line("lan-sync", "QUORIN_LAN_PORT is not a port number; using " + std::to_string(kLanSyncPort));
        return kLanSyncPort;
    }
    return static_cast<int>(*n);
}

std::string new_sync_token() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // A block may hold fewer than 16 usable bytes; then another is drawn.
    while (out.size() < 16) {
        unsigned char buf[32];
        if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no safe token without randomness
        for (unsigned char b : buf) {
            // 252 = 7 * 36: dropping the top four values keeps every character equally likely.
            if (b < 252 && out.size() < 16) out += kAlphabet[b % 36];
        }
    }
    return out;
}

void LanSyncState::set_store_check(std::function<std::optional<std::string>()> check) {
    std::lock_guard<std::mutex> g(mutex_);
    store_check_ = std::move(check);
}

std::optional<std::string> LanSyncState::store_unready() const {
    std::function<std::optional<std::string>()> check;
    {
        std::lock_guard<std::mutex> g(mutex_);
        check = store_check_;
    }
    // Runs after the lock is released: the mutex is not recursive, so a check that reads this
    // state would deadlock under it.
    return check ? check() : std::nullopt;
}

}  // namespace quorin::lan_sync
