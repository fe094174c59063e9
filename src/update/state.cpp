/*
 * Holds one process-wide snapshot of the update behind a single mutex, and sends the events that
 * report on it. A check enters through update_state_begin_check, moves the status on to idle,
 * downloading, ready or a failure, and leaves through update_state_end_check. Readers get a copy,
 * so they work without the lock.
 */
#include "update/state.hpp"

#include <mutex>

#include "core/text.hpp"

namespace quorin::update {

namespace {
std::mutex g_mutex;
UpdateSnapshot g_state;
// Kept apart from the status, so that ending a check can clear it without disturbing the outcome
// the check has just recorded.
bool g_check_running = false;
}  // namespace

UpdateSnapshot update_state_snapshot() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_state;
}

void update_state_checking() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "checking";
    g_state.error.clear();
}

void update_state_idle() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "idle";
}

void update_state_idle_error(const std::string& error) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "idle";
    g_state.error = error;
}

void update_state_idle_version(const std::string& version) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "idle";
    g_state.version = version;
    g_state.percent = 0;
}

// The path and sha512 of an earlier installer stay until update_state_ready replaces them.
void update_state_downloading(const std::string& version) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "downloading";
    g_state.version = version;
    g_state.percent = 0;
    g_state.error.clear();
}

void update_state_progress(std::int64_t percent) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.percent = percent;
}

void update_state_failed(const std::string& error) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "download-error";
    g_state.error = error;
}

// Path and digest change under one lock, so no snapshot can pair a new file with an old digest.
void update_state_ready(const std::string& installer_path, const std::string& sha512) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "ready";
    g_state.percent = 100;
    g_state.path = core::utf8_lossy(installer_path);
    g_state.sha512 = sha512;
}

bool update_state_begin_check() {
    std::lock_guard<std::mutex> g(g_mutex);
    // "locked" and "download-error" do not block, so a later check can fetch the installer again.
    if (g_check_running || g_state.status == "ready" || g_state.status == "downloading") return false;
    g_check_running = true;
    g_state.status = "checking";
    g_state.error.clear();
    return true;
}

void update_state_end_check() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_check_running = false;
}

// The path is kept, since update_state_command reports it while locked.
UpdateSnapshot update_state_lock_missing_installer() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state.status = "locked";
    g_state.error = kInstallerMissingText;
    return g_state;
}

void update_state_reset_for_tests() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_state = UpdateSnapshot{};
    g_check_running = false;
}

// Runs without holding g_mutex, so a slow delivery cannot block the state functions.
void emit_update_event(const core::App& app, const json& payload) {
    try {
        app.emit("update-event", payload);
    } catch (...) {
        // The page may be gone; the update goes on regardless.
    }
}

json sample_update_event(const std::string& type) {
    if (type == "checking") return json{{"type", "checking"}};
    if (type == "downloading") return json{{"type", "downloading"}, {"version", "0.2.0"}, {"percent", 0}};
    if (type == "progress") return json{{"type", "progress"}, {"version", "0.2.0"}, {"percent", 42}};
    if (type == "ready") return json{{"type", "ready"}, {"version", "0.2.0"}};
    if (type == "error") return json{{"type", "error"}, {"message", "模拟下载失败（网络中断）"}};
    if (type == "check-error") return json{{"type", "check-error"}, {"message", "无法连接更新服务器"}};
    return json{{"type", "none"}};
}

json update_state_command() {
    // One copy supplies every field, so the reply cannot mix two moments of a running download.
    // "dir" carries the installer's path while locked and is empty otherwise.
    UpdateSnapshot s = update_state_snapshot();
    json data = {{"state", s.status},
                 {"version", s.version},
                 {"percent", s.percent},
                 {"error", s.error},
                 {"dir", s.status == "locked" ? s.path : std::string()}};
    return core::reply_ok(std::move(data));
}

// Only the event is simulated: the stored state stays as it was, and the reply repeats the payload
// sent.
json update_emit_test(core::App& app, const std::string& update_type) {
    json ev = sample_update_event(update_type);
    emit_update_event(app, ev);
    return json{{"ev", ev}, {"ok", true}};
}

}  // namespace quorin::update
