// Reading the update feed and naming what it announces.
//
// The feed ("app-latest.yml") is a text of lines; two of them matter, each the first line
// that, trimmed, begins with its key (exact case): "version:" and "sha512:". The value is
// the rest of the line, trimmed, then with leading and trailing "'" removed, then with
// leading and trailing '"' removed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorin::update {

// The program's own version, compared with the feed's.
inline constexpr std::string_view kAppVersion = "0.2.28";

std::string feed_version(std::string_view feed);  // "" when no line names one
std::string feed_sha512(std::string_view feed);   // the installer's base64 SHA-512, or ""

using VersionTriple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
// "0.3" is (0, 3, 0), "1.0.0-beta" is (1, 0, 0); "release-0.3" and "7" are nothing.
std::optional<VersionTriple> parse_version(std::string_view text);
// Whether the feed names a version greater than the program's own.
bool is_newer(std::string_view feed_version, std::string_view current = kAppVersion);
// The version goes into a file name and an address unescaped, so only letters, digits,
// ".", "+" and "-" may appear in it, and never "..".
bool version_is_safe(std::string_view version);

// "varen-workbench-Setup-{version}.AppImage", and the partial name a browser-style
// download would have left beside it.
std::string installer_file_name(std::string_view version);
std::string partial_file_name(std::string_view version);

// The folder "updates" in the data folder; creates nothing.
std::filesystem::path updates_dir();

}  // namespace quorin::update
