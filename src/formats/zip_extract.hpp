// Expands a zip package (a table-processing plugin, the AI package) into a folder on disk.
//
// Packages come from the market or from anywhere the user picked them, so nothing in
// them is trusted: an entry may only land inside the destination folder, never through
// a symbolic link, and the inflated bytes are counted rather than taken from what the
// archive declares, so a zip bomb stops at the cap instead of filling the disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::formats {

// Caps on the inflated content of one package: a table-processing plugin holds a
// manifest, a pipeline and small assets; the AI package carries a large model file.
inline constexpr std::uint64_t kPluginPackageMaxBytes = 1ull << 30;
inline constexpr std::uint64_t kAiPackageMaxBytes = 16ull << 30;
// Caps on the shape of any package: a zip of many empty entries or of folders nested
// thousands deep costs time and disk out of all proportion to its size.
inline constexpr std::uint64_t kPackageMaxEntries = 100000;
inline constexpr std::size_t kPackageMaxDepth = 64;

// Expands `zip_path` into `dest`, which is created with any missing parents.
//
// Entry names read "\" as "/". The whole archive is checked before anything is written,
// and refused when an entry names an absolute path, a drive ("C:"), a ".." component or
// a symbolic link, is encrypted, lies more than kPackageMaxDepth folders deep, when the
// archive holds more than kPackageMaxEntries entries, or when the declared sizes add up
// to more than `max_total_bytes`. While writing, an entry whose inflated size differs from what it
// declares stops the expansion. Folders are created and entered one at a time without
// following links, so a link already inside `dest` cannot lead a write outside it.
// Entries named twice are written twice, the later one winning. Files are written with
// mode 0644 and folders with 0755 (before the umask); stored permissions are ignored.
//
// Answers nothing on success, else an error text that begins "解压失败：". After a
// failure `dest` may hold part of the tree; the caller removes it.
std::optional<std::string> expand_zip_archive(const std::filesystem::path& zip_path,
                                              const std::filesystem::path& dest,
                                              std::uint64_t max_total_bytes);

}  // namespace quorin::formats
