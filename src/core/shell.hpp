// What a front door (the window or the loopback HTTP server) offers the back end.
#pragma once
#include <string>

#include "core/json.hpp"

namespace quorin::core {

class Shell {
public:
    virtual ~Shell() = default;
    // Sends an event to every page that listens for it. Never blocks; callable from any thread.
    virtual void emit(const std::string& event, const json& payload) = 0;
    // Shows, restores and focuses the main window (nothing without a window).
    virtual void show_main_window() {}
    // Ends the event loop; the process exits with `code`.
    virtual void request_quit(int code) = 0;
};

}  // namespace quorin::core
