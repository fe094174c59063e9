#include "core/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/atomic_file.hpp"
#include "core/folder_lock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/preparation.hpp"
#include "core/schema.hpp"

namespace quorin::core {

void SetupHooks::add(int order, std::function<void()> hook) { hooks.emplace_back(order, std::move(hook)); }

void SetupHooks::run_all() {
    std::stable_sort(hooks.begin(), hooks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, hook] : hooks) {
        try {
            hook();
        } catch (const std::exception& e) {
            log_line("app", std::string(stage) + ": " + e.what());
        }
    }
}

namespace {

// Takes group and other rights away from a file or folder that has them; an older
// installation or a copy made by hand may have left the data readable by others.
void make_private(const std::filesystem::path& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    if (::chmod(path.c_str(), mode) != 0) log_line("app", "cannot make " + path.string() + " private");
}

// A process killed while writing a file leaves the hidden temporary file of that write
// in the data folder or one of its own folders; nothing else would ever remove it.
void clear_leftover_temps() {
    const auto dir = data_dir();
    int removed = remove_stale_temps(dir);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) removed += remove_stale_temps(it->path());
    }
    if (removed) log_line("app", "removed " + std::to_string(removed) + " leftover temporary file(s)");
}

// Why the database file could not be opened, in the user's words: SQLite says only that
// it could not open a folder or a file it may not read.
std::string database_failure(const std::filesystem::path& path, const DbError& e) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "该位置是一个文件夹，不是数据库文件（" + std::string(e.what()) + "）";
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) return "没有读写权限（" + os_error_text(err) + "）";
    }
    return db_failure_text(e);
}

}  // namespace

std::optional<Connection> open_database(std::string* refusal) {
    auto path = db_path();
    // A fresh installation has no data folder yet; make it private to the user.
    ensure_private_dir(path.parent_path());
    make_private(path.parent_path(), 0700);
    // The database holds customers' portal passwords: a new file is readable by the user
    // alone (SQLite gives its journal the same mode).
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    make_private(path, 0600);
    try {
        auto conn = Connection::open(path);
        // A model's question, the LAN export and the views read while pages write.
        use_write_ahead_log(conn);
        return conn;
    } catch (const DbError& e) {
        const std::string text = "无法打开数据库 " + path.string() + "：" + database_failure(path, e);
        log_line("app", text);
        if (refusal) *refusal = text;
        return std::nullopt;
    }
}

int run(FrontDoor& door, RegisterAll register_all) {
    // First of all: a second program on the same folder must leave every file of the first alone.
    // A folder that cannot be made or written ends the program at once, said in words.
    if (auto refusal = check_data_folder()) {
        log_line("app", *refusal);
        door.refuse_to_start(*refusal);
        return 1;
    }
    if (auto refusal = hold_data_folder(door.serves_http())) {
        log_line("app", *refusal);
        // Starting the program again is how a user brings back its hidden window: done,
        // that start has succeeded.
        if (door.ask_holder_to_show()) {
            log_line("app", "Quorin工作台 已在运行，已显示它的窗口");
            return 0;
        }
        return 1;
    }
    std::string refusal;
    auto conn = open_database(&refusal);
    if (!conn) {
        door.refuse_to_start(refusal);
        return 1;
    }
    clear_leftover_temps();
    try {
        ensure_core_tables(*conn);
    } catch (const DbError& e) {
        log_line("app", std::string("ensure core tables: ") + e.what());
    }
    // The tables and columns are quick on any store; the indexes, which take as long as the
    // store is large, are prepared once the door is open.
    ensure_program_table_shapes(*conn);

    // These live until the process ends: tasks and loops may still be running when the
    // event loop returns, and the process exits right after.
    auto* db = new Db(std::move(*conn));
    auto* runtime = new AsyncRuntime();
    auto* app = new App(*db, door.shell(), *runtime);
    auto* services = new Services(*app);
    auto* setup = new SetupHooks();
    services->provide(*setup);
    auto* stop = new StopHooks();
    services->provide(*stop);
    auto* prepared = new PreparedHooks();
    services->provide(*prepared);
    auto* preparation = new StorePreparation(db_path());
    services->provide(*preparation);
    auto* dispatcher = new Dispatcher(*app, door.main_executor());
    register_all(*dispatcher, *services);
    // A call that reads or writes the store waits while it is prepared; the page shows how
    // far that is meanwhile.
    dispatcher->hold_while_preparing(
        [preparation](const std::string& command, std::function<void()> go, std::function<void(std::string)> refuse) {
            return needs_prepared_store(command) && preparation->hold(std::move(go), std::move(refuse));
        });
    setup->run_all();
    preparation->when_settled([prepared] { prepared->run_all(); });
    bool planned = false;
    {
        auto conn_lock = lock_db(*db);
        if (conn_lock) {
            preparation->plan(*conn_lock, [app](const json& status) { app->emit(kPreparationEvent, status); });
            planned = true;
        }
    }
    try {
        if (planned) preparation->launch();
        else preparation->skip();
    } catch (const std::exception& e) {
        log_line("app", std::string("store preparation could not start: ") + e.what());
    }
    const int code = door.run(*dispatcher, *services);
    // A step in progress is interrupted and rolled back; the next start does it again.
    preparation->stop();
    // The readers' connections go before the last one checkpoints the log into the file:
    // a reader still open would make that checkpoint wait, then give up.
    dispatcher->stop_reads();
    stop->run_all();
    close_for_exit(*db);
    return code;
}

}  // namespace quorin::core
