// The model's statement runs in a process of its own: a small program built and kept beside
// this one (`quorin-query`, linked with SQLite and little else, so it starts in
// milliseconds), which limits its own address space and file sizes before it reads the
// statement, opens the database read-only, and writes the rows back on a pipe. Whatever
// the statement costs -- memory, temporary files, time -- stays in that process: it is
// killed at its deadline, and the program holds no more than the reply.
#pragma once
#include <filesystem>
#include <string_view>

#include "ai/sql_guard.hpp"

namespace quorin::ai {

// The statement's program, in the folder of the running program.
inline constexpr std::string_view kQueryProgramName = "quorin-query";
// Its first argument: it refuses to run without it, so a start by hand does nothing.
inline constexpr std::string_view kQueryChildFlag = "--ai-query-child";

// The statement's program's whole body (its `main`).
int query_child_main(int argc, char** argv);

// Where the statement's program is: beside the running program, unless a program of
// another folder (a test's) said where with `set_query_program`.
std::filesystem::path query_program();
void set_query_program(const std::filesystem::path& program);

struct ChildLimits {
    std::size_t memory_bytes = std::size_t(256) << 20;  // growth of the child's address space
    std::size_t file_bytes = std::size_t(64) << 20;     // any one file the child writes
};

// The limits of a statement over `db_file`: its temporary storage may hold a sort or a
// grouping of the whole store -- the larger of `base_temp_bytes` and the database file's
// size with its log -- but never so much that less than the disk's reserve would stay free
// where it is written. A statement that only multiplies rows still meets the bound.
ChildLimits child_limits_for(const std::filesystem::path& db_file, std::size_t base_temp_bytes = std::size_t(64) << 20);

// Runs `statement` over `db_file` in a child process under `limits` (the deadline counts
// from the child's start). Errors come back in Chinese when the child ran out of memory,
// disk or time.
QueryResult run_query_in_child(const std::filesystem::path& db_file, std::string_view statement,
                               const QueryLimits& limits = {}, const ChildLimits& child = {});

// For a clean stop: ends the running statement's process, if any, refuses to start
// another, and returns once the process is gone, so that its read no longer holds the
// database file open when the program closes it.
void stop_query_children();

// Removes, from the temporary folder, the statement folders of programs that have ended
// (a program killed during a question leaves its folder behind). Returns how many.
int remove_leftover_query_folders();

}  // namespace quorin::ai
