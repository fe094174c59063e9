// A tray host for the window tests: a StatusNotifierWatcher owning its well-known name
// on the session bus, on a connection and thread of its own, so it answers while the
// test's own thread waits or runs the GTK loop. Items that register are remembered and
// announced, as a desktop panel's watcher does.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace quorin::test {

class TrayHost {
public:
    TrayHost();  // returns once the name is owned (or owning it failed: see owned())
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool owned() const { return owned_; }
    std::vector<std::string> items() const;
    // Waits up to `ms` for an item to register: the moment the host announces it. A busy
    // machine may take long to start the program whose item it is.
    bool wait_for_item(int ms = 300000) const;

    // For the bus callbacks: false when the item was known already.
    bool add_item(const std::string& item);

private:
    void serve();

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    unsigned registration_ = 0;
    bool owned_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    std::vector<std::string> items_;
};

}  // namespace quorin::test
