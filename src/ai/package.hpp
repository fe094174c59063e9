// The AI package as the program sees it: the folder it is installed into, the one
// market entry the program can download, and the test of a valid installed manifest.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::ai {

inline constexpr const char* kAiPluginId = "ai-analysis";

// The folder "plugins" in the data folder: the AI module's own, holding the installed
// package and the temporary folders of downloads and installs.
std::filesystem::path ai_plugins_root();
// ai_plugins_root() / "ai-analysis". Worked out on every call; creates nothing.
std::filesystem::path ai_plugin_dir();

// The market list: an array with the one package entry. `mirror` and `sha256` come from
// AI_PLUGIN_MIRROR and AI_PLUGIN_SHA256 when those are set, read anew on every call.
json ai_plugin_descriptor();

// The installed manifest when it is a JSON object with `id` "ai-analysis" and a text
// `version`; nothing otherwise (no file, unreadable, not UTF-8, not JSON, wrong keys).
// `refusal` gets the reason when a file there was refused unread (too large, not a
// regular file, unreadable).
std::optional<json> read_ai_manifest(std::string* refusal = nullptr);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read in chunks; nothing
// when the file cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
// Whether `expected` is that digest, letters compared without regard to case; any other
// character, blank or length makes it false.
bool sha256_hex_matches(const std::string& actual_hex, const std::string& expected);
bool file_sha256_matches(const std::filesystem::path& path, const std::string& expected);

// JSON from outside the program: a leading byte-order mark is not JSON, and nesting is
// bounded (core::parse_json_bounded).
std::optional<json> parse_outside_json(std::string_view text);
// Why parse_outside_json gave nothing: the JSON reader's message (nothing is built from
// the text), or the byte-order mark, or "nesting too deep".
std::string json_error_text(const std::string& text);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// What the AI's downloads, unpacks and statements leave free on a disk of `disk_bytes`
// (0: unknown), so the database and the program's other writes still have room: 1 GiB,
// or 5% of a smaller disk.
std::uint64_t disk_reserve_bytes(std::uint64_t disk_bytes);
// AI_DEV_MOCK is exactly "1".
bool ai_mock_mode();

}  // namespace quorin::ai
