// The SHA-512 of an installer, read from disk in pieces (an installer is never held in
// memory whole), and its check against the feed's base64 text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest.hpp"

namespace quorin::update {

// The digest of a file's bytes; nullopt when it cannot be read.
std::optional<std::string> sha512_of_file(const std::filesystem::path& path);

// Whether `digest` is the one written as base64 in `expected_base64` (a text
// that is not strict base64 of 64 bytes matches nothing).
bool digest_matches(const std::string& digest, std::string_view expected_base64);

}  // namespace quorin::update
