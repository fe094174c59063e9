// A fresh program database in the run's data folder (APPDATA), opened as the program opens
// it (`open_database`: a private file in write-ahead-log mode) with the core tables made,
// so a benchmark measures the design the program runs; nothing when it cannot be opened.
#pragma once
#include <filesystem>
#include <optional>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"

namespace quorin::bench {

inline std::optional<core::Connection> fresh_program_database() {
    const auto file = core::db_path();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    auto conn = core::open_database();
    if (conn) core::ensure_core_tables(*conn);
    return conn;
}

}  // namespace quorin::bench
