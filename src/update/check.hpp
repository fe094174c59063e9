// One update check: the feed, and when it names a newer version, the installer download
// with progress events and its verification. Also the loop that checks in the background.
#pragma once
#include <cstdint>
#include <string>

#include "core/clock.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::platform {
class HttpClient;
}

namespace quorin::update {

struct CheckSettings {
    std::string base_url;             // the program server; "" means server_base_url()
    platform::HttpClient* client = nullptr;  // nullptr means the default client
    long feed_timeout_ms = 8000;
    long installer_timeout_ms = 600000;
    // The most an installer download may bring, declared length or not.
    std::uint64_t installer_max_bytes = std::uint64_t(2) << 30;
};

// Runs one check and answers its reply object; sends "update-event" along the way.
// Answers {"ok": true, "skipped": true} without an event while another check runs or an
// installer is downloading or ready.
json check_and_download_update(const core::App& app, const CheckSettings& settings = {});

inline constexpr std::int64_t kFirstCheckDelayMs = 3000;
inline constexpr std::int64_t kCheckPauseMs = 600000;

// Waits 3 seconds, checks, then checks again 600 seconds after each check has finished.
// It never ends on its own; it returns only when the clock's sleep is cut short.
void update_loop(const core::App& app, const core::Clock& clock, const CheckSettings& settings = {});

}  // namespace quorin::update
