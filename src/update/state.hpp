// Where the auto-update stands, for the whole process, and the "update-event" it sends.
#pragma once
#include <cstdint>
#include <string>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::update {

struct UpdateSnapshot {
    std::string status = "idle";  // idle, checking, downloading, download-error, ready, locked
    std::string version;
    std::int64_t percent = 0;
    std::string error;
    std::string path;  // the downloaded installer; written when a download completes
    std::string sha512;  // the digest `path` was verified against, checked again before it starts
};

// Each operation is one acquisition of the update-state lock.
UpdateSnapshot update_state_snapshot();
void update_state_checking();
void update_state_idle();
void update_state_idle_error(const std::string& error);
void update_state_idle_version(const std::string& version);
void update_state_downloading(const std::string& version);
void update_state_progress(std::int64_t percent);
void update_state_failed(const std::string& error);
void update_state_ready(const std::string& installer_path, const std::string& sha512);
// A check begins: answers false, changing nothing, while another check runs or the status
// is "ready" or "downloading"; otherwise the same as update_state_checking. Testing and
// setting in one acquisition is what keeps two checks from downloading into one file.
bool update_state_begin_check();
void update_state_end_check();
// The installer file is gone: "locked" with the fixed text; answers the snapshot after it.
UpdateSnapshot update_state_lock_missing_installer();
void update_state_reset_for_tests();

inline constexpr const char* kInstallerMissingText = "安装包被安全软件删除或隔离";

// Sends "update-event"; a failure to deliver is ignored.
void emit_update_event(const core::App& app, const json& payload);

// The sample payload update_emit_test sends for a type (unknown types give {"type":"none"}).
json sample_update_event(const std::string& type);

// Commands.
json update_state_command();
json update_emit_test(core::App& app, const std::string& update_type);

}  // namespace quorin::update
