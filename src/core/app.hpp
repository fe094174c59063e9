// Start-up: open the database, create the tables, build the command layer, run a front door.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"

namespace quorin::core {

// A front door: the window or the loopback HTTP server.
class FrontDoor {
public:
    virtual ~FrontDoor() = default;
    virtual Shell& shell() = 0;
    virtual Executor& main_executor() = 0;
    // Runs the event loop until the program quits; returns the exit status.
    virtual int run(Dispatcher& dispatcher, Services& services) = 0;
    // Whether this door serves over loopback HTTP (its address then goes to serve-url.txt).
    virtual bool serves_http() const { return false; }
    // Another program holds the data folder: asks it to show its window, where the door
    // can; whether it was asked.
    virtual bool ask_holder_to_show() { return false; }
    // The program cannot start on its data folder: says `reason` where the user looks (the
    // window shows it in a message dialog); standard error already has it.
    virtual void refuse_to_start(const std::string& reason) { (void)reason; }
};

using RegisterAll = void (*)(Dispatcher&, Services&);

// Hooks the setup step runs once the command layer is built, in ascending `order`:
// 5 leftover query folders, 10 update loop, 20 scheduler, 30 LAN sync server, 40 tray.
struct SetupHooks {
    void add(int order, std::function<void()> hook);
    void run_all();
    std::vector<std::pair<int, std::function<void()>>> hooks;
    const char* stage = "setup";  // what a failed hook's log line names
};

// Hooks a clean stop runs once the front door's loop has ended and before the database
// is closed, in ascending `order`: each ends work that keeps the database file open
// elsewhere (a statement's process, the LAN export's reader), so that closing the shared
// connection folds the write-ahead log back into the file and removes it.
struct StopHooks : SetupHooks {
    StopHooks() { stage = "stop"; }
};

// Setup hooks that need the prepared store (a crawl of its own, the workbook copy's mend):
// run once the store's preparation has ended, on its task, in ascending `order`; never
// when the program stops before. A program without a preparation (tests) has none of
// these, and such hooks go with the setup hooks.
struct PreparedHooks : SetupHooks {
    PreparedHooks() { stage = "after preparation"; }
};

// Where a hook that needs the prepared store goes.
inline SetupHooks* hooks_needing_store(Services& services) {
    if (auto* prepared = services.find<PreparedHooks>()) return prepared;
    return services.find<SetupHooks>();
}

// Opens `db_path()`; on failure writes the reason, in Chinese and naming the file
// ("无法打开数据库 {path}：{why}"), to standard error, hands it to `refusal` when given and
// returns nullopt.
std::optional<Connection> open_database(std::string* refusal = nullptr);

// The whole program: returns the exit status (1 when another program holds the data folder
// and its window could not be shown, or the database cannot be opened).
int run(FrontDoor& door, RegisterAll register_all);

}  // namespace quorin::core
