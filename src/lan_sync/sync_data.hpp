// What the phone app reads and sends: every customer with a portal account and a stored
// credential plus the product series, and credentials to add or update. This work runs
// on connections of its own (never the shared handle), so the page keeps answering.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::lan_sync {

// The value, or the database's own error text.
template <typename T>
using Result = std::variant<T, std::string>;

// customers.db in the data folder, opened for one call (busy timeout 5 s); the folder is
// not created.
Result<std::shared_ptr<core::Connection>> open_sync_db();

// The exports of one server worker, which a phone repeats on every sync: the connection
// stays open with its statements prepared (opening one costs a schema parse), and
// version() tells whether anything was committed since, so an unchanged answer can be
// sent again as it was. One thread uses an instance at a time.
class SyncReader {
public:
    SyncReader();
    ~SyncReader();
    SyncReader(const SyncReader&) = delete;
    SyncReader& operator=(const SyncReader&) = delete;

    // Equal versions mean equal data: it changes with every commit of any connection
    // or process, and when the database file is replaced.
    struct Version {
        std::uint64_t opened = 0;  // which opening of the file
        std::int64_t data = 0;     // the connection's data version
        bool operator==(const Version&) const = default;
    };
    Result<Version> version();
    // Appends the compact JSON text of {"credentials": [...], "productSeries": [...]} to
    // `text`, made item by item without building that value; the database's error text
    // when it fails.
    std::optional<std::string> export_text(std::string& text);
    // Closes the connection, so it no longer keeps the database file open; the next call
    // opens it again.
    void close();

private:
    // Calls `each` with every credential item (list 0), then every series item (list 1),
    // in one read transaction; the database's error text when it fails.
    std::optional<std::string> read_lists(const std::function<void(int list, json item)>& each);
    struct Open;
    Result<Open*> ensure_open();
    std::unique_ptr<Open> open_;
    std::uint64_t openings_ = 0;
};

struct ImportCounts {
    std::int64_t received = 0;  // items in the body, skipped ones included
    std::int64_t added = 0;
    std::int64_t updated = 0;
    // Why the sales master workbook still shows old names, when its rewrite failed: the
    // import stands, the phone is told.
    std::string copy_failure;
};

// A body the import does not take, with the phone's text (saying nothing was imported):
// bytes that are not UTF-8, text that is not JSON, or JSON that is not an object with a
// "credentials" list.
struct BodyRefused {
    std::string message;
};

// Adds or updates customers from the body's "credentials" items, all in one write
// transaction: a failing item leaves nothing of the request behind. A refused body
// stores nothing; a failure is the database's own text. The import's connection keeps
// `database` (core::DatabaseState) when given: the program's own database's.
std::variant<ImportCounts, std::string, BodyRefused> import_sync_credentials(
    std::string_view body, std::shared_ptr<core::DatabaseState> database = {});

// The stored form of a received credential: the phone may send back the base64 it was
// given or a password typed in plain text. Base64 whose bytes are UTF-8 is taken as the
// encoded password; anything else is the password itself. Empty stays empty.
std::string stored_credential(const std::string& received);

}  // namespace quorin::lan_sync
